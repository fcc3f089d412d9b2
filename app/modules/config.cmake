# The settings record and files, their loading and watcher, the AI provider selection, the macro
# folder and the MCP token.
find_package(ICU REQUIRED COMPONENTS uc)

add_library(qel_app_config OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../src/config/user_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config/load_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config/ai_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config/macro_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/config/settings_watcher.cpp)
target_include_directories(qel_app_config PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_app_config PUBLIC qel_host ICU::uc Threads::Threads)
list(APPEND QEL_APP_MODULES qel_app_config)

qel_test(app_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/config/user_settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/config/macro_folder_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/config/settings_watcher_test.cpp
  LIBS qel_app_config qel_app_shared qel_test_support)
