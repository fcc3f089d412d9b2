# The file-system handler (the router's default) and the process runner.
set(_zfile ${CMAKE_CURRENT_LIST_DIR}/../src/zfile)
pkg_check_modules(QEL_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
add_library(qel_host_zfile OBJECT ${_zfile}/zfile.cpp ${_zfile}/run_process.cpp)
target_link_libraries(qel_host_zfile
  PUBLIC qel_host_common qel_platform_process PkgConfig::QEL_ICU_UC)
list(APPEND QEL_HOST_MODULES qel_host_zfile)

qel_test(host_zfile_test SOURCES ${_zfile}/zfile_test.cpp ${_zfile}/run_process_test.cpp
  LIBS qel_host_zfile)
