# Calls between desktop and browser macros.
set(_calls ${CMAKE_CURRENT_LIST_DIR}/../src/calls)
add_library(qel_app_calls OBJECT
  ${_calls}/macro_names.cpp
  ${_calls}/browser_calls.cpp
  ${_calls}/macro_calls.cpp
  ${_calls}/browser_run_op.cpp)
target_include_directories(qel_app_calls PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_calls PUBLIC qel_host_common qel_app_engine qel_app_shared
  qel_app_config)
list(APPEND QEL_APP_MODULES qel_app_calls)

# Object libraries pass no objects on: the test lists every one the calls reach.
qel_test(app_calls_test
  SOURCES ${_calls}/macro_names_test.cpp ${_calls}/browser_calls_test.cpp
          ${_calls}/macro_calls_test.cpp
  LIBS qel_app_calls qel_app_engine qel_app_shared qel_app_config qel_app_overlay qel_host
       qel_host_common qel_test_support
  LABELS x11)
