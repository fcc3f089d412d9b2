pkg_check_modules(QEL_APP_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
qel_test(app_text_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/script_ops/ops_text_test.cpp
          ${PROJECT_SOURCE_DIR}/host/src/ocr/test_text_image.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_host_ocr_engines qel_test_support PkgConfig::QEL_APP_FREETYPE LABELS x11)
if(TARGET app_text_ops_test)
  target_compile_definitions(app_text_ops_test PRIVATE QEL_OCR_INSTALLED_MODELS="${QEL_OCR_INSTALLED_MODELS}")
endif()
