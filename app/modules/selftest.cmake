# The capture and input self-test and its selfTest script operation.
set(_st ${CMAKE_CURRENT_LIST_DIR}/../src/selftest)
add_library(qel_app_selftest OBJECT ${_st}/self_test.cpp ${_st}/self_test_util.cpp
  ${_st}/color_regions.cpp ${_st}/self_test_verdict.cpp ${_st}/beacon_strip.cpp
  ${_st}/measurement.cpp ${_st}/locate_beacon.cpp ${_st}/measure_capture.cpp
  ${_st}/measure_keys.cpp ${_st}/ops_selftest.cpp)
target_include_directories(qel_app_selftest PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_selftest PUBLIC qel_app_engine qel_app_shared qel_app_config qel_host)
list(APPEND QEL_APP_MODULES qel_app_selftest)

qel_test(app_selftest_test
  SOURCES ${_st}/self_test_test.cpp
  LIBS qel_app_selftest qel_app_engine qel_app_shared qel_app_config qel_app_overlay qel_host
       qel_host_common qel_test_support)

# The self-test's drawing in the main window (the window's slots, gui_hooks.h).
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
add_library(qel_app_selftest_gui OBJECT ${_st}/selftest_gui.cpp)
target_link_libraries(qel_app_selftest_gui PUBLIC qel_app_selftest qel_app_shared PkgConfig::IMGUI
  PkgConfig::GLFW)
list(APPEND QEL_APP_MODULES qel_app_selftest_gui)
