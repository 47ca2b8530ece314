# ggml_v2: the second-generation tensor library (CPU kernels; the CUDA kernel sets come later).

add_library(qlmk_ggml_v2 OBJECT
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-ops.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-compute.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-quants.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-f16mm.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-quantize-file.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-grad.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-opt.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2-conv.cpp
)
target_include_directories(qlmk_ggml_v2 PUBLIC ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
# the worker placement both tensor libraries share (a header of its own, nothing else)
target_include_directories(qlmk_ggml_v2 PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/threads)
# The row functions and kernels fix their fused multiply-adds explicitly; no other contraction,
# so the scalar and the vector forms give the same bits.
target_compile_options(qlmk_ggml_v2 PRIVATE -ffp-contract=off)
target_link_libraries(qlmk_ggml_v2 PUBLIC Threads::Threads)
qlmk_add_unit(qlmk_ggml_v2)

qlmk_add_test(test_ggml_v2_core
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_core.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_quants
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_quants.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_ops
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_ops.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_mul_mat_tiles
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_mul_mat_tiles.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_f16_mul_mat
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_f16_mul_mat.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_quantize_file
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_quantize_file.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_conv
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_conv.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_grad_opt
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_grad.cpp
          ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_opt.cpp
  LIBS qlmk_ggml_v2)
if(QLMK_TESTS)
  foreach(t test_ggml_v2_core test_ggml_v2_quants test_ggml_v2_ops test_ggml_v2_mul_mat_tiles
            test_ggml_v2_f16_mul_mat)
    target_compile_options(${t} PRIVATE -ffp-contract=off)
  endforeach()
endif()

if(QLMK_BENCH)
  add_executable(bench_ggml_v2 ${CMAKE_SOURCE_DIR}/bench/bench_ggml_v2.cpp)
  target_link_libraries(bench_ggml_v2 PRIVATE ${QLMK_GGML_V2_LIBS} qlmk_ggml_v1 ggml::ggml ggml::ggml-cpu ggml::ggml-base Threads::Threads)
endif()
