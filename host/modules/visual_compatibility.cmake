# Visual-compatibility reports of this machine and the captures of a check.
set(_vcm ${CMAKE_CURRENT_LIST_DIR}/../src/visual_compatibility)
add_library(qel_host_visual_compatibility OBJECT ${_vcm}/visual_compatibility.cpp)
target_link_libraries(qel_host_visual_compatibility PUBLIC qel_host_common qel_host_context qel_host_screen_capture qel_host_images)
list(APPEND QEL_HOST_MODULES qel_host_visual_compatibility)

qel_test(host_visual_compatibility_test SOURCES ${_vcm}/visual_compatibility_test.cpp
  LIBS qel_host qel_test_support LABELS x11)
