# The input module, the zclick handler: desktop input (key sequences, inject_input and the input
# methods) and the screen probes it routes (src/screen_probe).
set(_input ${CMAKE_CURRENT_LIST_DIR}/../src/input)

# The input pipeline on its own, for the application's key release and for tests with a fake.
add_library(qel_host_input_pipeline STATIC ${_input}/key_sequence.cpp ${_input}/inject_input.cpp)
target_link_libraries(qel_host_input_pipeline PUBLIC qel_host_common qel_platform_input)

add_library(qel_host_input OBJECT ${_input}/zclick_handler.cpp)
target_include_directories(qel_host_input PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_input PUBLIC qel_host_context qel_host_input_pipeline qel_host_screen_probe)
list(APPEND QEL_HOST_MODULES qel_host_input)

qel_test(host_input_test
  SOURCES ${_input}/key_sequence_test.cpp ${_input}/inject_input_test.cpp
  LIBS qel_host_input_pipeline)
qel_test(host_pointer_hold_test
  SOURCES ${_input}/pointer_hold_test.cpp
  LIBS qel_host_input_pipeline qel_test_support LABELS x11)
qel_test(host_zclick_test
  SOURCES ${_input}/zclick_handler_test.cpp
  LIBS qel_host_input qel_host_screen_probe qel_host_image_search qel_host_browser_windows qel_test_support LABELS x11)
qel_test(host_click_focus_test
  SOURCES ${_input}/click_focus_test.cpp
  LIBS qel_host_input qel_host_screen_probe qel_host_image_search qel_host_browser_windows qel_test_support LABELS x11 SERIAL)
qel_test(host_multi_click_test
  SOURCES ${_input}/multi_click_test.cpp
  LIBS qel_host_input qel_host_screen_probe qel_host_image_search qel_host_browser_windows qel_test_support LABELS x11 SERIAL)
