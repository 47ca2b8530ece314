# ggml_v1: the first-generation tensor library (CPU), used by the first-generation GPT-J and
# GPT-2 runtimes.
add_library(qlmk_ggml_v1 OBJECT
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1-kernels.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1-grad.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1-opt.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1-conv.cpp)
target_include_directories(qlmk_ggml_v1 PUBLIC ${CMAKE_SOURCE_DIR}/otherarch/ggml_v1)
# the worker placement both tensor libraries share (a header of its own, nothing else)
target_include_directories(qlmk_ggml_v1 PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/threads)
# The kernels state every rounding step; keep the compiler from fusing a multiply and an add
# unless a fused multiply-add is written out.
target_compile_options(qlmk_ggml_v1 PRIVATE -ffp-contract=off)
target_link_libraries(qlmk_ggml_v1 PUBLIC Threads::Threads)
qlmk_add_unit(qlmk_ggml_v1)

qlmk_add_test(ggml_v1_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_core_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_kernels_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_mul_mat_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_block_test.cpp
  LIBS qlmk_ggml_v1)

# Split-row products against the in-order float sums they keep, bit for bit (so no contraction).
qlmk_add_test(ggml_v1_mul_mat_rows_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_mul_mat_rows_test.cpp
  LIBS qlmk_ggml_v1)
if(TARGET ggml_v1_mul_mat_rows_test)
  target_compile_options(ggml_v1_mul_mat_rows_test PRIVATE -ffp-contract=off)
endif()

# Assertion texts: every case ends the process, so they run as death tests in a program of
# their own.
qlmk_add_test(ggml_v1_assert_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_assert_test.cpp
  LIBS qlmk_ggml_v1)

# Backward graphs and the optimisers.
qlmk_add_test(ggml_v1_grad_opt_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_grad_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_opt_test.cpp
  LIBS qlmk_ggml_v1)

# Convolution, fused attention and fused feed-forward.
qlmk_add_test(ggml_v1_conv_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v1/ggml_v1_conv_test.cpp
  LIBS qlmk_ggml_v1)
