# The MCP bridge client and its tools.
add_library(qel_app_mcp OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_guide.cpp)
target_include_directories(qel_app_mcp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_mcp PUBLIC qel_host qel_host_image qel_app_net Boost::headers)
list(APPEND QEL_APP_MODULES qel_app_mcp)
