# Benchmarks (programs, not tests): the generation service against a plain llama.cpp loop, and the
# GPT-family runtimes against llama.cpp, each other and the memory bandwidth.
if(QLMK_BENCH)
  # qlmk_add_bench(name SOURCES ... LIBS ...): a benchmark program that drives the library.
  function(qlmk_add_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/bench)
    target_compile_definitions(${name} PRIVATE QLMK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE qlmk qlmk_fixtures ${B_LIBS} llama Threads::Threads)
  endfunction()
  qlmk_add_bench(bench_generate SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_generate.cpp)
  qlmk_add_bench(bench_gpt SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_gpt.cpp LIBS qlmk_gpt_fixtures)
endif()
