# The file-system handler (the router's default) and the process runner.
set(_files ${CMAKE_CURRENT_LIST_DIR}/../src/files)
set(_process ${CMAKE_CURRENT_LIST_DIR}/../src/process)
pkg_check_modules(QEL_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_library(qel_host_zfile OBJECT ${_files}/zfile_handler.cpp ${_process}/run_process.cpp)
target_include_directories(qel_host_zfile PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_zfile
  PUBLIC qel_host_common qel_platform_process PkgConfig::QEL_ICU_UC)
list(APPEND QEL_HOST_MODULES qel_host_zfile)

qel_test(host_zfile_test SOURCES ${_files}/zfile_handler_test.cpp ${_process}/run_process_test.cpp
  LIBS qel_host_zfile qel_test_support)
