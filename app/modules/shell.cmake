# The application shell: start-up, single instance, the main window (GLFW + Dear ImGui + OpenGL)
# with its panels, run control, the demo macros and the logo.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED)

set(_src ${CMAKE_CURRENT_LIST_DIR}/../src)
set(_assets ${CMAKE_CURRENT_LIST_DIR}/../assets)
add_library(qel_app_shell OBJECT
  ${_src}/shell/gui_app.cpp
  ${_src}/shell/input_queue.cpp
  ${_src}/shell/layout_report.cpp
  ${_src}/shell/single_instance.cpp
  ${_src}/shell/panel_rules.cpp
  ${_src}/shell/theme.cpp
  ${_src}/shell/logo.cpp
  ${_src}/shell/assets.cpp
  ${_src}/shell/desktop_open.cpp
  ${_src}/shell/run_control.cpp
  ${_src}/shell/demo_macros.cpp
  ${_src}/shell/main_window.cpp
  ${_src}/shell/frame.cpp
  ${_src}/shell/widgets.cpp
  ${_src}/shell/files_tab.cpp
  ${_src}/shell/macro_tab.cpp
  ${_src}/shell/logs_tab.cpp
  ${_src}/shell/startup.cpp
  ${_src}/shell/self_check.cpp
  ${_src}/shell/settings_tab.cpp)
target_include_directories(qel_app_shell PUBLIC ${_src})
target_link_libraries(qel_app_shell PUBLIC qel_host qel_app_shared qel_app_config qel_app_overlay
  qel_app_startup qel_platform_app_window PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL Threads::Threads)
# The assets are assembled in with .incbin: rebuild when one changes.
file(GLOB _main_assets CONFIGURE_DEPENDS ${_assets}/logo.png ${_assets}/demos/*.js)
# The folder is given to the one file that reads it: a path of the tree in the other files' flags
# would keep the compiler cache from serving them to a clone in another folder.
set_source_files_properties(${_src}/shell/assets.cpp PROPERTIES OBJECT_DEPENDS "${_main_assets}"
  COMPILE_DEFINITIONS QEL_ASSET_DIR="${_assets}")
list(APPEND QEL_APP_MODULES qel_app_shell)

set(QEL_SHELL_TEST_LIBS qel_app_shell qel_app_shared qel_app_config qel_app_overlay qel_host qel_test_support)
qel_test(app_main_test
  SOURCES ${_src}/shell/panel_rules_test.cpp ${_src}/shell/run_control_test.cpp
          ${_src}/shell/logo_test.cpp ${_src}/shell/input_queue_test.cpp
  LIBS ${QEL_SHELL_TEST_LIBS})
qel_test(app_settings_tab_test
  SOURCES ${_src}/shell/settings_tab_test.cpp
  LIBS ${QEL_SHELL_TEST_LIBS})
