# Browser windows and processes known by their window classes and executables.
add_library(qel_host_browser_recognition STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/browser_recognition/browser_recognition.cpp)
target_link_libraries(qel_host_browser_recognition PUBLIC qel_host_common qel_platform_capture)
