# GPT-family runtimes: one loader and evaluation frame for the three tensor libraries, and the GPT-J
# and GPT-2 runtimes of each generation with their rows of the runtime table.
set(QLMK_GPT_DIR ${CMAKE_SOURCE_DIR}/otherarch/gpt)
qlmk_add_runtime(qlmk_gpt FOLDER gpt
  SOURCES ${QLMK_GPT_DIR}/gpt_common.cpp
          ${QLMK_GPT_DIR}/gptj_v1.cpp ${QLMK_GPT_DIR}/gptj_v2.cpp ${QLMK_GPT_DIR}/gptj_v3.cpp
          ${QLMK_GPT_DIR}/gptj_runtime.cpp
          ${QLMK_GPT_DIR}/gpt2_v1.cpp ${QLMK_GPT_DIR}/gpt2_v2.cpp ${QLMK_GPT_DIR}/gpt2_v3.cpp
          ${QLMK_GPT_DIR}/gpt2_runtime.cpp
  LIBS qlmk_ggml_v1 qlmk_ggml_v2 llama)

# Writers of GPT-family model files for the tests (ggml_v2's block quantizers come from whatever the
# test links: the library or the tensor library's unit).
add_library(qlmk_gpt_fixtures STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/gpt_writer.cpp)
target_include_directories(qlmk_gpt_fixtures PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
target_link_libraries(qlmk_gpt_fixtures PUBLIC llama)
