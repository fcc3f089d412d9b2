# Processes: posix_spawn with an argv, output capture, the /proc process table.
add_library(qel_platform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/src/process/process.cpp)
target_include_directories(qel_platform_process PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_process PUBLIC qel_platform_core Threads::Threads)

qel_test(platform_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/process/process_test.cpp
  LIBS qel_platform_process qel_test_support)
