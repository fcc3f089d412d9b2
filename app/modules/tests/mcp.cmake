qel_test(app_mcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_tools_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_bridge_owner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/tool_call_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/net/fake_ws_server.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_test_support)

qel_test(app_mcp_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_app_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/net/fake_ws_server.cpp
  LIBS qel_app_net qel_e2e_support LABELS e2e)
if(TARGET app_mcp_e2e_test)
  add_dependencies(app_mcp_e2e_test qelvane)
endif()
