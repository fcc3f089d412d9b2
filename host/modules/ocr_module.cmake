# What the program links: the handler and the text finder, with the engines (Tesseract, OpenCV)
# in a module of their own, libqelvane-ocr.so beside the executable, loaded when a method first
# needs them (see ocr_module/ocr_module.h).
set(_ocr ${CMAKE_CURRENT_LIST_DIR}/../src/ocr)
set(_ocrm ${CMAKE_CURRENT_LIST_DIR}/../src/ocr_module)
add_library(qelvane_ocr MODULE ${_ocrm}/module_entry.cpp)
set_target_properties(qelvane_ocr PROPERTIES OUTPUT_NAME qelvane-ocr
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/app CXX_VISIBILITY_PRESET hidden)
target_link_libraries(qelvane_ocr PRIVATE qel_host_ocr_engines)
# One exported symbol; the module's copies of the host libraries stay its own.
target_link_options(qelvane_ocr PRIVATE -Wl,--version-script=${_ocrm}/module.map -Wl,--no-undefined)
set_property(TARGET qelvane_ocr APPEND PROPERTY LINK_DEPENDS ${_ocrm}/module.map)

add_library(qel_host_ocr_module OBJECT ${_ocr}/ocr.cpp ${QEL_OCR_TEXT_FIND_SOURCES} ${_ocrm}/proxy.cpp)
target_include_directories(qel_host_ocr_module PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_ocr_module PUBLIC qel_host_common qel_host_context qel_host_images qel_host_screen_capture
  PRIVATE ${CMAKE_DL_LIBS})
# On the one file that loads it (a path in every file's flags would keep the compiler cache from
# serving them to a clone in another folder).
set_source_files_properties(${_ocrm}/proxy.cpp PROPERTIES
  COMPILE_DEFINITIONS QEL_OCR_MODULE_BUILD_PATH="$<TARGET_FILE:qelvane_ocr>")
add_dependencies(qel_host_ocr_module qelvane_ocr)
list(APPEND QEL_HOST_MODULES qel_host_ocr_module)

qel_test(host_ocr_module_test SOURCES ${_ocrm}/module_log_test.cpp LIBS qel_host qel_test_support)
if(TARGET host_ocr_module_test)
  add_dependencies(host_ocr_module_test qelvane_ocr)  # loads the module the build made
endif()
