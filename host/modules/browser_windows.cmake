add_library(qel_host_browser_windows OBJECT ${CMAKE_CURRENT_LIST_DIR}/../src/browser_windows/browser_windows.cpp)
target_link_libraries(qel_host_browser_windows PUBLIC qel_host_common)
list(APPEND QEL_HOST_MODULES qel_host_browser_windows)
