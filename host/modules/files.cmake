# The file-system handler (the router's default) and run_process.
set(_files ${CMAKE_CURRENT_LIST_DIR}/../src/files)
pkg_check_modules(QEL_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_library(qel_host_files OBJECT ${_files}/zfile_handler.cpp ${_files}/run_process.cpp)
target_include_directories(qel_host_files PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_files
  PUBLIC qel_host_common qel_host_context qel_platform_process PkgConfig::QEL_ICU_UC)
list(APPEND QEL_HOST_MODULES qel_host_files)

qel_test(host_zfile_test SOURCES ${_files}/zfile_handler_test.cpp ${_files}/run_process_test.cpp
  LIBS qel_host_files qel_test_support)
