# The extension's visual-compatibility chart requests, their lease of the main window, and the
# chart the window draws while the lease holds.
set(_vc ${CMAKE_CURRENT_LIST_DIR}/../src/visual_check)
add_library(qel_app_visual_check OBJECT ${_vc}/visual_chart.cpp ${_vc}/chart_geometry.cpp)
target_include_directories(qel_app_visual_check PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_visual_check PUBLIC qel_app_shared qel_host)
list(APPEND QEL_APP_MODULES qel_app_visual_check)

pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
add_library(qel_app_visual_check_gui OBJECT ${_vc}/chart_view.cpp)
target_link_libraries(qel_app_visual_check_gui PUBLIC qel_app_visual_check PkgConfig::IMGUI)
list(APPEND QEL_APP_MODULES qel_app_visual_check_gui)

# The link's handler slot is compiled in directly: the rest of the link is not needed here.
qel_test(app_visual_check_test
  SOURCES ${_vc}/visual_chart_test.cpp ${_vc}/chart_geometry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/ext/visual_chart_link.cpp
  LIBS qel_app_visual_check qel_app_shared qel_app_config qel_host qel_host_common)
