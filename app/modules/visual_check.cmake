# The extension's visual-compatibility chart requests and their lease of the main window.
set(_vc ${CMAKE_CURRENT_LIST_DIR}/../src/visual_check)
add_library(qel_app_visual_check OBJECT ${_vc}/visual_chart.cpp)
target_include_directories(qel_app_visual_check PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_visual_check PUBLIC qel_app_shared qel_host)
list(APPEND QEL_APP_MODULES qel_app_visual_check)

# The link's handler slot is compiled in directly: the rest of the link is not needed here.
qel_test(app_visual_check_test
  SOURCES ${_vc}/visual_chart_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/ext/visual_chart_link.cpp
  LIBS qel_app_visual_check qel_app_shared qel_app_config qel_host qel_host_common)
