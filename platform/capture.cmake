# Displays (XRandR monitors, Xft.dpi scale, the virtual-screen mapping) and screen capture (plain
# XShmGetImage per call, XGetImage without MIT-SHM; and the MIT-SHM + XDamage fast path).
add_library(qel_platform_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/capture/displays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/capture/x11_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/capture/plain_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/capture/ximage_rgb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/capture/own_window.cpp)
target_include_directories(qel_platform_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_capture
  PUBLIC qel_platform_core qel_vision_core qel_platform_overlay_window
  PRIVATE X11::Xrandr X11::Xext X11::Xdamage X11::Xfixes)
target_compile_options(qel_platform_capture PRIVATE -O3)

qel_test(platform_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/capture/x11_capture_test.cpp
  LIBS qel_platform_capture qel_test_support X11::X11 LABELS x11)

qel_test(platform_ximage_rgb_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/capture/ximage_rgb_test.cpp
  LIBS qel_platform_capture X11::X11)

qel_test(platform_primary_display_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/capture/primary_display_test.cpp
  LIBS qel_platform_capture qel_test_support LABELS x11)

# The plain path against a server with MIT-SHM and against one without it.
qel_test(platform_plain_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/capture/plain_capture_test.cpp
  LIBS qel_platform_capture qel_test_support X11::X11 LABELS x11)
qel_test(platform_plain_capture_noshm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/capture/plain_capture_test.cpp
  LIBS qel_platform_capture qel_test_support X11::X11 LABELS x11)
if(TARGET platform_plain_capture_noshm_test)
  target_compile_definitions(platform_plain_capture_noshm_test PRIVATE QEL_TEST_NO_MIT_SHM)
endif()
