# GPT-NeoX (second and third generation) and MPT runtimes on the GPT-family loader and frame, with
# their rows of the runtime table; their writer, tests, fuzz target and benchmark.
set(QLMK_NEOX_DIR ${CMAKE_SOURCE_DIR}/otherarch/gpt)
qlmk_add_runtime(qlmk_gpt_neox_mpt FOLDER gpt
  SOURCES ${QLMK_NEOX_DIR}/neox_v2.cpp ${QLMK_NEOX_DIR}/neox_v3.cpp ${QLMK_NEOX_DIR}/neox_runtime.cpp
          ${QLMK_NEOX_DIR}/mpt_v3.cpp ${QLMK_NEOX_DIR}/mpt_runtime.cpp
  LIBS qlmk_ggml_v1 qlmk_ggml_v2 qlmk_ggml_compat llama)

add_library(neox_mpt_fixtures STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/neox_mpt_writer.cpp)
target_include_directories(neox_mpt_fixtures PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures)
target_link_libraries(neox_mpt_fixtures PUBLIC ${QLMK_GGML_V2_LIBS} llama)

# The tests link every unit of the library (the service included), so they are registered once all
# unit files have been read.
function(qlmk_neox_mpt_tests)
  qlmk_add_test(test_neox
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_neox.cpp
    LIBS ${QLMK_UNITS} neox_mpt_fixtures qlmk_fixtures llama)
  qlmk_add_test(test_mpt
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_mpt.cpp
    LIBS ${QLMK_UNITS} neox_mpt_fixtures qlmk_fixtures llama)
  qlmk_add_test(test_neox_mpt_service
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_neox_mpt_service.cpp
    LIBS qlmk neox_mpt_fixtures qlmk_fixtures)
  qlmk_add_fuzz(fuzz_neox_mpt
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_neox_mpt.cpp
    LIBS ${QLMK_UNITS} llama)
  if(QLMK_BENCH)
    add_executable(bench_neox_mpt ${CMAKE_SOURCE_DIR}/bench/bench_neox_mpt.cpp)
    target_include_directories(bench_neox_mpt PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/otherarch/seam
                               ${CMAKE_SOURCE_DIR}/otherarch/legacy ${CMAKE_SOURCE_DIR}/otherarch/gpt)
    target_compile_definitions(bench_neox_mpt PRIVATE QLMK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_include_directories(bench_neox_mpt PRIVATE ${CMAKE_SOURCE_DIR}/tools/fixtures)
    target_link_libraries(bench_neox_mpt PRIVATE ${QLMK_UNITS} neox_mpt_fixtures llama Threads::Threads)
  endif()
endfunction()
cmake_language(DEFER CALL qlmk_neox_mpt_tests)
