# Overlay windows: override-redirect, XShape-cut, click-through windows kept out of the program's
# own captures through Composite redirection.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_XFT REQUIRED IMPORTED_TARGET xft)
add_library(qel_platform_overlay_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/overlay_window/overlay_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/overlay_window/capture_repair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/overlay_window/overlay_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/overlay_window/root_picture.cpp)
target_include_directories(qel_platform_overlay_window PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_overlay_window
  PUBLIC qel_platform_core qel_vision_core
  PRIVATE X11::Xext X11::Xcomposite PkgConfig::QEL_XFT)
