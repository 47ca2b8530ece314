# llama_v2: the older LLaMA files (formats 1 to 4) on ggml_v2, and its runtime row.
qlmk_add_runtime(qlmk_llama_v2 FOLDER llama
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2.cpp
          ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-tokenize.cpp
          ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2_runtime.cpp
  LIBS qlmk_ggml_v2 llama)

qlmk_add_test(test_llama_v2_tokenize
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_tokenize.cpp
  LIBS qlmk_llama_v2 qlmk_ggml_v2 llama)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2.cpp)
qlmk_add_test(test_llama_v2
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2.cpp
  LIBS qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
endif()
# Formats 1 to 4 through the host interface (the library target is defined after the unit files).
qlmk_add_test(test_llama_v2_service
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_service.cpp
  LIBS qlmk qlmk_llama_writer qlmk_fixtures)
if(TARGET test_llama_v2_service)
  target_include_directories(test_llama_v2_service PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama
                             ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()
qlmk_add_test(test_llama_v2_vs_v3
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_vs_v3.cpp
  LIBS qlmk_llama_v2 qlmk_llama_v3 qlmk_ggml_compat qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)

qlmk_add_fuzz(fuzz_llama_v2
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_v2.cpp
  LIBS qlmk_llama_v2 qlmk_ggml_v2 llama)
if(QLMK_TESTS)
  # Writes the seed corpus of fuzz_llama_v2 (run by hand when the file layout changes).
  add_executable(seeds_llama_v2 ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds_llama_v2.cpp)
  target_include_directories(seeds_llama_v2 PRIVATE ${CMAKE_SOURCE_DIR}/tests/llama)
  target_link_libraries(seeds_llama_v2 PRIVATE ${QLMK_GGML_V2_LIBS} qlmk_llama_writer llama)
endif()

if(QLMK_BENCH)
  add_executable(bench_llama_v2 ${CMAKE_SOURCE_DIR}/bench/bench_llama_v2.cpp)
  target_link_libraries(bench_llama_v2 PRIVATE qlmk_llama_v2 ${QLMK_GGML_V2_LIBS} llama Threads::Threads)
endif()
