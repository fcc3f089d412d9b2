# The application half of the overlays: the request queue, the "overlay" thread and the requests.
add_library(qel_app_overlay OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlay/overlay_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlay/overlay_requests.cpp)
target_include_directories(qel_app_overlay PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_overlay PUBLIC qel_host qel_app_shared)
list(APPEND QEL_APP_MODULES qel_app_overlay)

qel_test(app_overlay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/overlay/overlay_queue_test.cpp
  LIBS qel_app_overlay qel_app_shared qel_app_config qel_test_support)
