qel_test(app_ai_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/ai/ai_ops_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../src/ai/fake_http_server.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_test_support LABELS x11)
