# The application's main window on X11: mapping, raising and frame reads without waiting, and the
# key-press times of the window library's connection.
pkg_check_modules(QEL_GLFW REQUIRED IMPORTED_TARGET glfw3)
add_library(qel_platform_app_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/app_window/glfw_x11_window.cpp)
target_include_directories(qel_platform_app_window PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_app_window PUBLIC qel_platform_core PRIVATE qel_platform_capture PkgConfig::QEL_GLFW X11::X11)
