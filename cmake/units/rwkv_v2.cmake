# rwkv_v2: the older RWKV runtime on ggml_v2 (version 100 files), its quantizer, the quantizer of the
# newer runtime and the service row of format 300.
qlmk_add_runtime(qlmk_rwkv_v2 FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_v2.cpp ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_quantize.cpp
  LIBS qlmk_ggml_v2 qlmk_rwkv_file llama)
# The service's row of format 300 (uses the service's shared records).
qlmk_add_runtime(qlmk_rwkv_v2_row FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_v2_runtime.cpp
  LIBS qlmk_rwkv_v2 qlmk_rwkv_vocab)

qlmk_add_test(test_rwkv_v2
  SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v2.cpp
  LIBS qlmk_rwkv_v2 qlmk_ggml_v2 qlmk_rwkv_file qlmk_rwkv_writer qlmk_fixtures llama)

qlmk_add_test(test_rwkv_quantize
  SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_quantize.cpp
  LIBS qlmk_rwkv_v2 qlmk_ggml_v2 qlmk_rwkv_file qlmk_rwkv_writer qlmk_fixtures llama)

qlmk_add_test(test_rwkv_v2_service
  SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v2_service.cpp
  LIBS qlmk qlmk_rwkv_writer qlmk_fixtures)
if(TARGET test_rwkv_v2_service)
  target_include_directories(test_rwkv_v2_service PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/rwkv ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()

qlmk_add_fuzz(fuzz_rwkv_v2
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_rwkv_v2.cpp ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_stubs.cpp
  LIBS qlmk_rwkv_v2_row qlmk_rwkv_v2 qlmk_ggml_v2 qlmk_rwkv_file qlmk_rwkv_vocab llama)

if(QLMK_BENCH)
  add_executable(bench_rwkv_v2 ${CMAKE_SOURCE_DIR}/bench/bench_rwkv_v2.cpp)
  target_link_libraries(bench_rwkv_v2 PRIVATE qlmk_rwkv_writer qlmk llama Threads::Threads)
  target_include_directories(bench_rwkv_v2 PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/rwkv ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2
                             ${CMAKE_SOURCE_DIR}/tools/fixtures)
endif()

# The same weights through both RWKV runtimes.
qlmk_add_test(test_rwkv_v2_vs_v3
  SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v2_vs_v3.cpp ${CMAKE_SOURCE_DIR}/src/graph_helper.cpp
          ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_stubs.cpp
  LIBS qlmk_rwkv_v2 qlmk_ggml_v2 qlmk_rwkv_v3 qlmk_ggml_compat qlmk_rwkv_file qlmk_rwkv_vocab qlmk_rwkv_writer qlmk_fixtures llama)
