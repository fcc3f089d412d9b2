# Stillness and change waits, and the hand-over of rule runs to the screen-rule engine.
set(_rules ${CMAKE_CURRENT_LIST_DIR}/../src/screen_rules)

add_library(qel_host_screen_rules OBJECT ${_rules}/still.cpp ${_rules}/reflex_run.cpp
  ${_rules}/reflex_rules.cpp ${_rules}/watch_finds.cpp ${_rules}/area_look.cpp)
target_include_directories(qel_host_screen_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
# Screen rules use text recognition (through the recognition module of qel_host_ocr_module) and the
# input cue of the overlay windows.
target_link_libraries(qel_host_screen_rules PUBLIC qel_host_context qel_host_screen_capture qel_host_overlays)
list(APPEND QEL_HOST_MODULES qel_host_screen_rules)

qel_test(host_reflex_test SOURCES ${_rules}/still_test.cpp LIBS qel_host qel_test_support LABELS x11)
qel_test(host_reflex_rules_test
  SOURCES ${_rules}/reflex_rules_test.cpp ${_rules}/reflex_run_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/ocr/test_text_image.cpp
  LIBS qel_host qel_test_support LABELS x11)
if(TARGET host_reflex_rules_test)
  target_compile_definitions(host_reflex_rules_test PRIVATE
    QEL_OCR_INSTALLED_MODELS="${QEL_OCR_INSTALLED_MODELS}")
  target_link_libraries(host_reflex_rules_test PRIVATE PkgConfig::QEL_FREETYPE)
endif()
