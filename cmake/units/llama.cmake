# LLaMA legacy file layer (otherarch/llama/llama-util.h, llama_v2-util.h), the llama_v3 runtime on
# the current ggml, its writers for tests, its tests, fuzz target and benchmark.

# Writer of LLaMA legacy files (and the same weights as GGUF) for tests, fuzz seeds and benchmarks.
add_library(qlmk_llama_writer STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/llama_writer.cpp)
target_include_directories(qlmk_llama_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures)
target_link_libraries(qlmk_llama_writer PUBLIC llama)

qlmk_add_runtime(qlmk_llama_v3 FOLDER llama
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3.cpp ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3_runtime.cpp
  LIBS qlmk_ggml_compat llama)
target_compile_definitions(qlmk_llama_v3 PRIVATE QLMK_BUILDING)

qlmk_add_test(test_llama_file
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_file.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
if(TARGET test_llama_file)
  target_include_directories(test_llama_file PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()

qlmk_add_test(test_llama_v3
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v3.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_writer qlmk_fixtures llama)

# Through the host interface: links the shared library (which holds the runtime) and, for the
# llama.cpp comparison, the runtime unit and llama.cpp directly.
qlmk_add_test(test_llama_v3_service
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v3_service.cpp
  LIBS qlmk qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_writer qlmk_fixtures llama)

# GGUF weights in the dependency's AMX buffer type against plain CPU buffers (skips without AMX).
qlmk_add_test(test_llama_amx
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_amx.cpp
  LIBS qlmk_llama_writer qlmk_fixtures llama)

qlmk_add_fuzz(fuzz_llama_file
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_file.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_ggml_v2 llama)
if(TARGET fuzz_llama_file)
  target_include_directories(fuzz_llama_file PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()

if(QLMK_BENCH)
  add_executable(bench_llama_v3 ${CMAKE_SOURCE_DIR}/bench/bench_llama_v3.cpp)
  target_include_directories(bench_llama_v3 PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tools/fixtures)
  target_compile_definitions(bench_llama_v3 PRIVATE QLMK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_llama_v3 PRIVATE qlmk qlmk_llama_writer llama Threads::Threads)
endif()
