# Displays and the display choice, area and display captures, capture modes and stamps.
set(_capture ${CMAKE_CURRENT_LIST_DIR}/../src/screen_capture)

add_library(qel_host_screen_capture STATIC ${_capture}/capture.cpp)
target_link_libraries(qel_host_screen_capture
  PUBLIC qel_host_common qel_host_images qel_platform_capture qel_host_browser_recognition)

qel_test(host_capture_test SOURCES ${_capture}/capture_test.cpp
  LIBS qel_host qel_test_support LABELS x11)
if(TARGET host_capture_test)
  target_link_libraries(host_capture_test PRIVATE qel_real_screens)
  add_dependencies(host_capture_test qelvane_ocr)  # its text methods load the module the build made
endif()
