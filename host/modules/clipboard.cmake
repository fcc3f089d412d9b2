# The clipboard methods.
set(_clip ${CMAKE_CURRENT_LIST_DIR}/../src/clipboard)
add_library(qel_host_clipboard OBJECT ${_clip}/clipboard.cpp)
target_link_libraries(qel_host_clipboard
  PUBLIC qel_host_common qel_host_context qel_host_images qel_platform_clipboard)
list(APPEND QEL_HOST_MODULES qel_host_clipboard)

qel_test(host_clipboard_test SOURCES ${_clip}/clipboard_test.cpp
  LIBS qel_host_clipboard qel_host_images qel_test_support LABELS x11)
