# The MCP bridge client and its tools. The authoring guide is the text file
# app/assets/authoring-guide.txt, embedded at build time.
set(_assets ${CMAKE_CURRENT_LIST_DIR}/../assets)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/mcp_assets)
add_custom_command(
  OUTPUT ${_gen}/authoring_guide_text.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_gen}/authoring_guide_text.cpp -DFUNC=authoring_guide_text
          "-DINPUTS=${_assets}/authoring-guide.txt" -P ${_assets}/embed_script.cmake
  DEPENDS ${_assets}/authoring-guide.txt ${_assets}/embed_script.cmake
  VERBATIM
  COMMENT "Embedding the authoring guide")
add_library(qel_app_mcp OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/mcp_guide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/mcp/tool_call_queue.cpp
  ${_gen}/authoring_guide_text.cpp)
target_include_directories(qel_app_mcp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_mcp PUBLIC qel_host qel_host_images qel_app_net Boost::headers)
list(APPEND QEL_APP_MODULES qel_app_mcp)
