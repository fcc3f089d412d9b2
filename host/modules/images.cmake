# RGB images as the host passes them around, PNG and BMP (base64 comes from qel_host_common);
# linked by every module that handles pictures.
set(_images ${CMAKE_CURRENT_LIST_DIR}/../src/images)

pkg_check_modules(QEL_LIBPNG REQUIRED IMPORTED_TARGET libpng)
add_library(qel_host_images STATIC ${_images}/image.cpp)
target_include_directories(qel_host_images PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include
  PRIVATE /usr/include/stb)
target_link_libraries(qel_host_images PUBLIC qel_host_common qel_platform_core qel_vision_core PRIVATE PkgConfig::QEL_LIBPNG stb)

qel_test(host_image_test SOURCES ${_images}/image_test.cpp LIBS qel_host_images PkgConfig::QEL_LIBPNG qel_test_support)
if(TARGET host_image_test)
  target_link_libraries(host_image_test PRIVATE qel_real_screens)
endif()
