# Plain GPT-family vocabularies, the word splitter and greedy tokenizer, text helpers, and the
# older BPE tokenizer and piece function for GGUF models.
add_library(qlmk_tokenize OBJECT
  ${CMAKE_SOURCE_DIR}/src/utils.cpp
  ${CMAKE_SOURCE_DIR}/src/old_bpe.cpp)
target_include_directories(qlmk_tokenize PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/otherarch/legacy)
target_link_libraries(qlmk_tokenize PUBLIC llama)
qlmk_add_unit(qlmk_tokenize)

qlmk_add_test(test_gpt_vocab
  SOURCES ${CMAKE_SOURCE_DIR}/tests/tokenize/test_gpt_vocab.cpp
  LIBS qlmk_tokenize llama)
qlmk_add_test(test_text_utils
  SOURCES ${CMAKE_SOURCE_DIR}/tests/tokenize/test_text_utils.cpp
  LIBS qlmk_tokenize llama)
qlmk_add_test(test_old_bpe
  SOURCES ${CMAKE_SOURCE_DIR}/tests/tokenize/test_old_bpe.cpp
  LIBS qlmk_tokenize llama)
if(TARGET test_gpt_vocab)
  # <regex> instantiations trip a false maybe-uninitialized warning of gcc 12 under the sanitizers.
  target_compile_options(test_gpt_vocab PRIVATE -Wno-maybe-uninitialized)
endif()
