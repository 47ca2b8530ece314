# The RWKV file format (shared by both RWKV runtimes and the quantizers), the vocabulary readers and
# the newer RWKV runtime on the current ggml.

qlmk_add_runtime(qlmk_rwkv_file FOLDER rwkv
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/rwkv/rwkv_file.cpp
  LIBS llama)

# Test-side writer of RWKV model files (both versions, every data type).
add_library(qlmk_rwkv_writer STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/rwkv_writer.cpp)
target_include_directories(qlmk_rwkv_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures)
target_link_libraries(qlmk_rwkv_writer PUBLIC qlmk_ggml_v2 llama)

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
