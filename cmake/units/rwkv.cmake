# The RWKV file format (shared by both RWKV runtimes and the quantizers), the vocabulary readers and
# the newer RWKV runtime on the current ggml.

qlmk_add_runtime(qlmk_rwkv_file FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_file.cpp
  LIBS llama)

# The newer runtime on the current ggml and its row of the runtime table (format 301).
qlmk_add_runtime(qlmk_rwkv_v3 FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_v3.cpp ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_v3_runtime.cpp
  LIBS qlmk_ggml_compat llama)

# The service reads the vocabulary files at the resource prefix the host gives; the host program
# gives the folder of the library, so the files are placed beside it.
foreach(_f rwkv_vocab.embd rwkv_world_vocab.embd rwkv_vocab-LICENSE rwkv_vocab-NOTICE.md)
  configure_file(${CMAKE_SOURCE_DIR}/models/${_f} ${CMAKE_BINARY_DIR}/${_f} COPYONLY)
endforeach()

# Test-side writer of RWKV model files (both versions, every data type; no runtime code).
add_library(qlmk_rwkv_writer STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/rwkv_writer.cpp)
target_include_directories(qlmk_rwkv_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures)
target_link_libraries(qlmk_rwkv_writer PUBLIC llama)

if(QLMK_TESTS)
  qlmk_add_test(test_rwkv_file
    SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_file.cpp
    LIBS qlmk_rwkv_file qlmk_rwkv_writer qlmk_fixtures llama)
endif()

# The vocabulary readers (and the definition of rwkv_vocab).
qlmk_add_runtime(qlmk_rwkv_vocab FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_vocab.cpp)

# The tool that makes models/rwkv_vocab.embd and models/rwkv_world_vocab.embd from the public sources.
add_executable(make_rwkv_vocab ${CMAKE_SOURCE_DIR}/tools/make_rwkv_vocab/make_rwkv_vocab.cpp)

if(QLMK_TESTS)
  qlmk_add_test(test_rwkv_vocab
    SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_vocab.cpp ${CMAKE_SOURCE_DIR}/tools/make_rwkv_vocab/make_rwkv_vocab.cpp
    LIBS qlmk_rwkv_vocab qlmk_fixtures llama)
  target_compile_definitions(test_rwkv_vocab PRIVATE MAKE_RWKV_VOCAB_NO_MAIN)
endif()

if(QLMK_TESTS)
  # The runtime's own functions, with the service's graph-compute helper compiled in.
  qlmk_add_test(test_rwkv_v3
    SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3.cpp ${CMAKE_SOURCE_DIR}/src/graph_helper.cpp
            ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_stubs.cpp
    LIBS qlmk_rwkv_v3 qlmk_ggml_compat qlmk_rwkv_file qlmk_rwkv_vocab qlmk_rwkv_writer qlmk_fixtures llama)
endif()

if(QLMK_TESTS)
  # Through the host interface of the library.
  qlmk_add_test(test_rwkv_v3_service
    SOURCES ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_service.cpp
    LIBS qlmk qlmk_rwkv_writer qlmk_fixtures)
  target_compile_definitions(test_rwkv_v3_service PRIVATE QLMK_RUN_EXE="$<TARGET_FILE:qlmk-run>")
  add_dependencies(test_rwkv_v3_service qlmk-run)
endif()

qlmk_add_fuzz(fuzz_rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_rwkv.cpp ${CMAKE_SOURCE_DIR}/src/graph_helper.cpp
          ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_stubs.cpp
  LIBS qlmk_rwkv_v3 qlmk_ggml_compat qlmk_rwkv_file qlmk_rwkv_vocab llama)

if(QLMK_BENCH)
  add_executable(bench_rwkv ${CMAKE_SOURCE_DIR}/bench/bench_rwkv.cpp ${CMAKE_SOURCE_DIR}/src/graph_helper.cpp
                 ${CMAKE_SOURCE_DIR}/tests/rwkv/test_rwkv_v3_stubs.cpp)
  target_link_libraries(bench_rwkv PRIVATE qlmk_rwkv_v3 qlmk_ggml_compat qlmk_rwkv_file qlmk_rwkv_vocab qlmk_rwkv_writer llama Threads::Threads)
endif()
