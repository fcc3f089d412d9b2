# The screen probes the zclick handler routes: pixel reads, colour-region search and waits, the
# colour-frame (rectangle) search and the backing scale.
set(_probe ${CMAKE_CURRENT_LIST_DIR}/../src/screen_probe)

add_library(qel_host_screen_probe OBJECT ${_probe}/probes.cpp)
target_include_directories(qel_host_screen_probe PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_screen_probe PUBLIC qel_host_context qel_host_screen_capture qel_vision_core)
list(APPEND QEL_HOST_MODULES qel_host_screen_probe)

qel_test(host_own_window_reads_test
  SOURCES ${_probe}/own_window_reads_test.cpp
  LIBS qel_host qel_test_support LABELS x11)
