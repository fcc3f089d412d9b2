# WebSocket connections read in turns (Boost.Beast), for the MCP bridge client and the extension link.
find_package(Boost 1.74 REQUIRED)
add_library(qel_app_net OBJECT ${CMAKE_CURRENT_LIST_DIR}/../src/net/ws_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/net/loopback_owner.cpp)
target_include_directories(qel_app_net PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_net PUBLIC qel_platform_core Boost::headers Threads::Threads)
list(APPEND QEL_APP_MODULES qel_app_net)
