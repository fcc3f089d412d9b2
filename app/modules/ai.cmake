# The AI provider client (libcurl).
find_package(CURL REQUIRED)
set(_ai ${CMAKE_CURRENT_LIST_DIR}/../src/ai)
add_library(qel_app_ai OBJECT ${_ai}/ai_client.cpp ${_ai}/ai_http.cpp ${_ai}/ai_images.cpp
  ${_ai}/ai_answers.cpp ${_ai}/ai_text.cpp)
target_include_directories(qel_app_ai PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_ai PUBLIC qel_host_common qel_host_images CURL::libcurl)
list(APPEND QEL_APP_MODULES qel_app_ai)

qel_test(app_ai_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/ai/ai_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/ai/fake_http_server.cpp
  LIBS qel_app_ai qel_host_common qel_host_images CURL::libcurl)

# The AI script operations (ocrRead, aiAsk, aiFind), registered with the op dispatcher.
add_library(qel_app_ai_ops OBJECT ${CMAKE_CURRENT_LIST_DIR}/../src/ai/ai_ops.cpp)
target_link_libraries(qel_app_ai_ops PUBLIC qel_app_ai qel_app_engine)
list(APPEND QEL_APP_MODULES qel_app_ai_ops)
