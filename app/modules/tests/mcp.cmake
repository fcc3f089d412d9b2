qel_test(app_mcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/mcp/mcp_tools_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/net/test_ws_server.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_test_support)
