# Calls between desktop and browser macros.
add_library(qel_app_calls OBJECT ${CMAKE_CURRENT_LIST_DIR}/../src/calls/macro_names.cpp)
target_include_directories(qel_app_calls PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_calls PUBLIC qel_host_common)
list(APPEND QEL_APP_MODULES qel_app_calls)

qel_test(app_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/calls/macro_names_test.cpp
  LIBS qel_app_calls qel_host_common)
