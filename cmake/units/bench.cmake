# Benchmark of the generation service against a plain llama.cpp loop (a program, not a test).
if(QLMK_BENCH)
  add_executable(bench_generate ${CMAKE_SOURCE_DIR}/bench/bench_generate.cpp)
  target_include_directories(bench_generate PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(bench_generate PRIVATE QLMK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_generate PRIVATE qlmk qlmk_fixtures llama Threads::Threads)
endif()
