# Screen capture and image search.
#
# qel_host_image: RGB images, PNG, BMP (base64 comes from qel_host_common); linked by every module that handles pictures.
# qel_host_browser_recognition: browser windows and processes by their classes and executables.
# qel_host_capture: displays, area and display captures, capture modes and stamps.
# qel_host_cv: the image-search building blocks and the cv handler.
set(_src ${CMAKE_CURRENT_LIST_DIR}/../src)

pkg_check_modules(QEL_LIBPNG REQUIRED IMPORTED_TARGET libpng)
add_library(qel_host_image STATIC ${_src}/images/image.cpp)
target_include_directories(qel_host_image PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include
  PRIVATE /usr/include/stb)
target_link_libraries(qel_host_image PUBLIC qel_host_common qel_platform_core qel_vision_core PRIVATE PkgConfig::QEL_LIBPNG stb)

add_library(qel_host_browser_recognition STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/browser_recognition/browser_recognition.cpp)
target_link_libraries(qel_host_browser_recognition PUBLIC qel_host_common qel_platform_capture)

add_library(qel_host_capture STATIC ${_src}/screen_capture/capture.cpp)
target_link_libraries(qel_host_capture
  PUBLIC qel_host_common qel_host_image qel_platform_capture qel_host_browser_recognition)

add_library(qel_host_cv OBJECT ${_src}/image_search/image_search.cpp ${_src}/image_search/cv_handler.cpp)
target_link_libraries(qel_host_cv PUBLIC qel_host_capture qel_vision_core)
list(APPEND QEL_HOST_MODULES qel_host_cv)

qel_test(host_image_test SOURCES ${_src}/images/image_test.cpp LIBS qel_host_image PkgConfig::QEL_LIBPNG qel_test_support)
qel_test(host_cv_test
  SOURCES ${_src}/image_search/image_search_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/browser_recognition/browser_recognition_test.cpp
  LIBS qel_host_cv qel_host_capture)
# Screenshots of real programs on a private Xvfb (bench/screens/make_screens.sh), read the same way
# by the image search's tests and its benchmark.
if(QEL_BUILD_TESTS OR QEL_BUILD_BENCH)
  add_library(qel_real_screens STATIC ${CMAKE_SOURCE_DIR}/bench/screens/real_screens.cpp)
  target_include_directories(qel_real_screens PUBLIC ${CMAKE_SOURCE_DIR}/bench/screens)
  target_link_libraries(qel_real_screens PUBLIC qel_host_image qel_vision_core)
  target_compile_definitions(qel_real_screens PRIVATE QEL_SCREENS_DIR="${CMAKE_SOURCE_DIR}/bench/screens")
endif()
qel_test(host_capture_test SOURCES ${_src}/screen_capture/capture_test.cpp
  LIBS qel_host_cv qel_host_capture qel_test_support LABELS x11)
foreach(_t host_cv_test host_capture_test host_image_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE qel_real_screens)
  endif()
endforeach()
qel_test(host_screen_match_test SOURCES ${_src}/image_search/screen_match_test.cpp
  LIBS qel_host_cv qel_host_capture qel_test_support LABELS x11)
