# The matching core: template search, colour regions, colour frame and the resampler.
add_library(qel_vision_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/rgb_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/parallel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/resize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/template_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/search_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/score_maps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/rect_score_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/transformed_score_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/peaks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/check_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/coarse_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/block_means.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/score_kernel_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/score_kernel_avx512.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fft_cross.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fft_kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fft_kernel_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fft_kernel_avx512.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/color.cpp)
target_include_directories(qel_vision_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qel_vision_core PUBLIC Threads::Threads)
# The inner loops are what every finder waits for: let the compiler vectorise them. No fused
# multiply-adds: the scores must be the same bits whichever instruction set a loop was built for
# (the coarse pass's vector test and its scalar form must agree to the last bit).
# Square roots without errno (none of them is of a negative number) and choices between two values
# without regard to floating-point exception flags (nothing reads them): loops of both then go in
# vectors. Neither changes a value: the bits are those of one position at a time.
# A sanitizer build keeps its own level, the one its checks are meant for: -O3 over the checked
# code made this library's build twice as long. The options after it fix the bits, not the level.
set(_vision_core_level -O3)
if(QEL_SANITIZE)
  set(_vision_core_level "")
endif()
target_compile_options(qel_vision_core PRIVATE ${_vision_core_level} -ffp-contract=off -fno-math-errno -fno-trapping-math)
# Called only where the processor reports AVX2.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/score_kernel_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
# Called only where the processor reports AVX-512 with byte and word instructions.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/score_kernel_avx512.cpp PROPERTIES COMPILE_OPTIONS
  "-mavx2;-mavx512f;-mavx512bw")
# The transforms' values are rounded to whole numbers far from their error (see fft_cross.h): there
# fused multiply-adds change no result, and each build takes them where its instruction set has them.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/fft_kernel_avx2.cpp PROPERTIES COMPILE_OPTIONS
  "-mavx2;-mfma;-ffp-contract=fast")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/fft_kernel_avx512.cpp PROPERTIES COMPILE_OPTIONS
  "-mavx2;-mfma;-mavx512f;-mprefer-vector-width=512;-ffp-contract=fast")

qel_test(vision_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/resize_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/template_match_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/fft_cross_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/color_test.cpp
  LIBS qel_vision_core)
