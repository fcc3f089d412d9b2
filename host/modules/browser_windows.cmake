# Browser windows and permissions.
set(_bw ${CMAKE_CURRENT_LIST_DIR}/../src/browser_windows)
add_library(qel_host_browser_windows OBJECT ${_bw}/browser_windows.cpp)
target_link_libraries(qel_host_browser_windows
  PUBLIC qel_host_common qel_host_context qel_host_browser_recognition qel_platform_windows qel_platform_process
         qel_platform_capture)
list(APPEND QEL_HOST_MODULES qel_host_browser_windows)

qel_test(host_browser_windows_test SOURCES ${_bw}/browser_windows_test.cpp
  LIBS qel_host_browser_windows qel_test_support LABELS x11)
