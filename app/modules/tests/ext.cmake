# The extension link against a real WebSocket client on 127.0.0.1, with the whole application
# linked in (runs, settings, macro folder).
set(_ext_src ${CMAKE_CURRENT_LIST_DIR}/../../src/ext)
qel_test(app_ext_test
  SOURCES ${_ext_src}/ext_endpoint_test.cpp
          ${_ext_src}/ext_session_test.cpp
          ${_ext_src}/ext_messages_test.cpp
          ${_ext_src}/ext_status_test.cpp
          ${_ext_src}/ext_calls_test.cpp
          ${_ext_src}/ext_load_test.cpp
          ${_ext_src}/ext_room_test.cpp
          ${_ext_src}/fake_extension_client.cpp
  LIBS ${QEL_APP_MODULES} qel_host qel_test_support
  LABELS x11)
