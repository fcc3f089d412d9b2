# Top-level windows: EWMH with the core-protocol fallbacks.
add_library(qel_platform_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/src/windows/x11_windows.cpp)
target_include_directories(qel_platform_windows PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_platform_windows PUBLIC qel_platform_core)
