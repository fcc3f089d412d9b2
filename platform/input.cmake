# Keyboard and mouse synthesis over XTest, with XKB keymap lookups and spare-keycode remapping;
# reads of the keyboard and pointer state.
add_library(qel_platform_input STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/input/utf8_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/input/x11_synthesizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/input/click_focus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/input/spare_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/input/x11_input_state.cpp)
target_include_directories(qel_platform_input PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_input
  PUBLIC qel_platform_core
  PRIVATE qel_platform_capture X11::Xtst X11::Xi)

qel_test(platform_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/input/x11_synthesizer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/input/x11_input_state_test.cpp
  LIBS qel_platform_input qel_test_support X11::X11 LABELS x11)
