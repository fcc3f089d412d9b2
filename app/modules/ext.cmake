# The browser-extension link: the loopback WebSocket endpoint, its sessions and messages, the
# status message and the clean-up of closed connections.
find_package(Boost 1.74 REQUIRED)
set(_ext ${CMAKE_CURRENT_LIST_DIR}/../src/ext)
add_library(qel_app_ext OBJECT
  ${_ext}/ext_endpoint.cpp
  ${_ext}/ext_session.cpp
  ${_ext}/ext_messages.cpp
  ${_ext}/ext_status.cpp
  ${_ext}/ext_release.cpp
  ${_ext}/visual_chart_link.cpp)
target_include_directories(qel_app_ext PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_ext PUBLIC qel_host qel_app_net qel_app_calls qel_app_engine
  qel_app_shared qel_app_config Boost::headers Threads::Threads)
list(APPEND QEL_APP_MODULES qel_app_ext)

# The link's end-to-end tests (tests/e2e/ext_*_test.cpp, and the demo played through a desktop
# call) play the extension with the WebSocket client of the net module.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qel_link_ext_e2e)
function(_qel_link_ext_e2e)
  foreach(t e2e_test e2e_demo_test)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE qel_app_net)
    endif()
  endforeach()
endfunction()
