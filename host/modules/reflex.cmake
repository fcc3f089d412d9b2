# Stillness and change waits, and the hand-over of rule runs to the screen-rule engine.
set(_reflex ${CMAKE_CURRENT_LIST_DIR}/../src/reflex)

add_library(qel_host_reflex OBJECT ${_reflex}/still.cpp ${_reflex}/reflex_run.cpp)
target_link_libraries(qel_host_reflex PUBLIC qel_host_capture)
list(APPEND QEL_HOST_MODULES qel_host_reflex)

qel_test(host_reflex_test SOURCES ${_reflex}/still_test.cpp LIBS qel_host qel_test_support LABELS x11)
