# The desktop ops of macros against a scripted host, and the prelude through real runs.
qel_test(app_scriptops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../src/script_ops/ops_scriptops_test.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_test_support LABELS x11)
