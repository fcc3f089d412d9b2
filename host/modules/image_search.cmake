# The image search: its building blocks and the cv handler (image search, capture_desktop, image
# info, the display list).
set(_src ${CMAKE_CURRENT_LIST_DIR}/../src)

add_library(qel_host_image_search OBJECT ${_src}/image_search/image_search.cpp ${_src}/image_search/cv_handler.cpp)
target_link_libraries(qel_host_image_search PUBLIC qel_host_context qel_host_screen_capture qel_vision_core)
list(APPEND QEL_HOST_MODULES qel_host_image_search)

qel_test(host_cv_test
  SOURCES ${_src}/image_search/image_search_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/browser_recognition/browser_recognition_test.cpp
  LIBS qel_host_image_search qel_host_screen_capture)
# Screenshots of real programs on a private Xvfb (bench/screens/make_screens.sh), read the same way
# by the image search's tests and its benchmark.
if(QEL_BUILD_TESTS OR QEL_BUILD_BENCH)
  add_library(qel_real_screens STATIC ${CMAKE_SOURCE_DIR}/bench/screens/real_screens.cpp)
  target_include_directories(qel_real_screens PUBLIC ${CMAKE_SOURCE_DIR}/bench/screens)
  target_link_libraries(qel_real_screens PUBLIC qel_host_images qel_vision_core)
  target_compile_definitions(qel_real_screens PRIVATE QEL_SCREENS_DIR="${CMAKE_SOURCE_DIR}/bench/screens")
endif()
if(TARGET host_cv_test)
  target_link_libraries(host_cv_test PRIVATE qel_real_screens)
endif()
qel_test(host_screen_match_test SOURCES ${_src}/image_search/screen_match_test.cpp
  LIBS qel_host_image_search qel_host_screen_capture qel_test_support LABELS x11)
