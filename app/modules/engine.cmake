# The macro engine: run start and run thread on JavaScriptCore, the natives, the script op
# dispatcher with its ops, the wait loops, the failsafe watcher, and the embedded prelude and
# extra script.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
find_package(ICU REQUIRED COMPONENTS uc)

set(_assets ${CMAKE_CURRENT_LIST_DIR}/../assets)
file(GLOB _prelude_pieces CONFIGURE_DEPENDS ${_assets}/prelude/*.js)
list(SORT _prelude_pieces)
# The list travels to the embedding script with "|" between the files: a ";" would split the
# command line.
string(REPLACE ";" "|" _prelude_arg "${_prelude_pieces}")
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/engine_assets)
add_custom_command(
  OUTPUT ${_gen}/prelude_script.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_gen}/prelude_script.cpp -DFUNC=prelude_script
          "-DINPUTS=${_prelude_arg}" -P ${_assets}/embed_script.cmake
  DEPENDS ${_prelude_pieces} ${_assets}/embed_script.cmake
  VERBATIM
  COMMENT "Embedding the qel prelude")
add_custom_command(
  OUTPUT ${_gen}/extra_script.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_gen}/extra_script.cpp -DFUNC=extra_script
          "-DINPUTS=${_assets}/extra.js" -P ${_assets}/embed_script.cmake
  DEPENDS ${_assets}/extra.js ${_assets}/embed_script.cmake
  COMMENT "Embedding the qel extra script")

# Ops of later work plug in as app/src/script_ops/ops_*.cpp files (each registers its table entries).
file(GLOB _script_ops CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/script_ops/ops_*.cpp)
list(FILTER _script_ops EXCLUDE REGEX "_test\\.cpp$")

set(_src ${CMAKE_CURRENT_LIST_DIR}/../src)
add_library(qel_app_engine OBJECT
  ${_src}/engine/js.cpp
  ${_src}/engine/big_thread.cpp
  ${_src}/engine/engine_context.cpp
  ${_src}/engine/natives.cpp
  ${_src}/engine/run_vars.cpp
  ${_src}/engine/run.cpp
  ${_src}/script_ops/host_call.cpp
  ${_src}/script_ops/dispatcher.cpp
  ${_src}/script_ops/op_args.cpp
  ${_src}/script_ops/finder_args.cpp
  ${_src}/script_ops/capture_option.cpp
  ${_src}/script_ops/wait_loop.cpp
  ${_src}/script_ops/input_helpers.cpp
  ${_src}/script_ops/files.cpp
  ${_script_ops}
  ${_src}/failsafe/failsafe.cpp
  ${_gen}/prelude_script.cpp
  ${_gen}/extra_script.cpp)
target_include_directories(qel_app_engine PUBLIC ${_src})
target_link_libraries(qel_app_engine PUBLIC qel_host qel_app_shared qel_app_config qel_app_overlay
  qel_platform_input PkgConfig::JSC ICU::uc Threads::Threads ${CMAKE_DL_LIBS})
list(APPEND QEL_APP_MODULES qel_app_engine)

# Every object library a test of the engine needs (object libraries do not pass objects on).
set(QEL_ENGINE_TEST_LIBS qel_app_engine qel_app_shared qel_app_config qel_app_overlay qel_host
  qel_test_support)

# Tests of the ops that later work adds in app/src/script_ops declare their own targets.
qel_test(app_engine_test
  SOURCES ${_src}/engine/js_test.cpp
          ${_src}/script_ops/dispatcher_test.cpp
          ${_src}/script_ops/op_args_test.cpp
          ${_src}/script_ops/finder_args_test.cpp
          ${_src}/script_ops/wait_loop_test.cpp
          ${_src}/failsafe/failsafe_test.cpp
  LIBS ${QEL_ENGINE_TEST_LIBS} LABELS x11)

# The macro runs of tests/e2e/engine_*_test.cpp run in-process: the e2e binary links the engine.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qel_link_engine_e2e)
function(_qel_link_engine_e2e)
  if(TARGET e2e_test)
    target_link_libraries(e2e_test PRIVATE qel_app_engine qel_app_shared qel_app_config
      qel_app_overlay qel_host X11::Xtst)
  endif()
endfunction()

if(QEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(engine_bench ${PROJECT_SOURCE_DIR}/bench/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE qel_app_engine qel_app_shared qel_app_config
    qel_app_overlay qel_host benchmark::benchmark)
  add_executable(macro_screen_bench ${PROJECT_SOURCE_DIR}/bench/macro_screen_bench.cpp)
  target_link_libraries(macro_screen_bench PRIVATE qel_app_engine qel_app_shared qel_app_config
    qel_app_overlay qel_host qel_host_screen_capture qel_test_support benchmark::benchmark X11::X11)
  target_compile_definitions(macro_screen_bench PRIVATE
    QEL_SCREEN_PNG="${PROJECT_SOURCE_DIR}/bench/screens/desktop-xterm-xcalc-mousepad.png")
endif()
