# Settings paths, the home-folder pointer, the port probe and the launch of the application.
set(_sm ${CMAKE_CURRENT_LIST_DIR}/../src/settings_methods)
add_library(qel_host_settings_methods OBJECT ${_sm}/settings_methods.cpp)
target_link_libraries(qel_host_settings_methods PUBLIC qel_host_common qel_host_context qel_platform_process)
list(APPEND QEL_HOST_MODULES qel_host_settings_methods)

qel_test(host_settings_methods_test SOURCES ${_sm}/settings_methods_test.cpp
  LIBS qel_host_settings_methods qel_test_support)
