# The shared application state, its accessors and the run log with log.txt.
find_package(ICU REQUIRED COMPONENTS uc)

add_library(qel_app_shared OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../src/shared/app_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/shared/run_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/shared/log_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/shared/log_throttle.cpp)
target_include_directories(qel_app_shared PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_shared PUBLIC qel_host Threads::Threads)
list(APPEND QEL_APP_MODULES qel_app_shared)

qel_test(app_shared_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/shared/app_state_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/shared/run_log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/shared/log_throttle_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/shared/log_file_test.cpp
  LIBS qel_app_shared qel_app_config qel_test_support)
