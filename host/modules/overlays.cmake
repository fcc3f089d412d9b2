# Overlay methods and the "display-border" thread with its windows, banner and region picker.
# The thread and its queue are a library of their own, below the context that hands the desktop's
# queue to the methods.
add_library(qel_host_overlay_thread STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/border_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/border_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/overlay_pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/overlay_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/banner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/region_picker.cpp)
target_include_directories(qel_host_overlay_thread PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(qel_host_overlay_thread PUBLIC qel_host_common qel_platform_capture
  qel_platform_overlay_window)
add_library(qel_host_overlays OBJECT ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/overlay_dispatch.cpp)
target_link_libraries(qel_host_overlays PUBLIC qel_host_common qel_host_context qel_host_screen_capture
  qel_host_overlay_thread)
list(APPEND QEL_HOST_MODULES qel_host_overlays)

qel_test(host_border_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/overlay_params_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/border_worker_test.cpp
  LIBS qel_host qel_host_overlays qel_host_common qel_platform_capture qel_platform_overlay_window)
qel_test(host_border_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/overlays/border_x11_test.cpp
  LIBS qel_host qel_host_overlays qel_host_common qel_platform_capture qel_platform_overlay_window
       qel_platform_windows qel_test_support X11::Xtst
  LABELS x11)

if(QEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(overlay_capture_bench ${PROJECT_SOURCE_DIR}/bench/overlay_capture_bench.cpp)
  target_link_libraries(overlay_capture_bench PRIVATE qel_host qel_host_overlays qel_host_common
    qel_platform_capture qel_platform_overlay_window qel_test_support benchmark::benchmark)
endif()
