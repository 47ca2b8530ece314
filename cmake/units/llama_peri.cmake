# Around the LLaMA legacy runtimes: state blobs and session files, 'ggla' LoRA adapters, the
# runtimes' own samplers and grammar interface, and the quantizers; their tests and fuzz targets.
# The units join the runtime targets of the llama unit, so whoever links a runtime gets them.

target_sources(qlmk_llama_v3 PRIVATE
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-lora.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-state.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-quantize.cpp)

target_sources(qlmk_llama_v2 PRIVATE
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-lora.cpp)

qlmk_add_test(test_llama_lora
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_lora.cpp
  LIBS qlmk qlmk_llama_v3 qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)

qlmk_add_test(test_llama_state
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_state.cpp
  LIBS qlmk_llama_v3 qlmk_llama_writer qlmk_fixtures llama)


qlmk_add_test(test_llama_quantize
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_quantize.cpp
  LIBS qlmk qlmk_llama_v3 qlmk_llama_writer qlmk_fixtures llama)

qlmk_add_fuzz(fuzz_llama_session
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_session.cpp
  LIBS qlmk_llama_v3 qlmk_llama_writer llama)
qlmk_add_fuzz(fuzz_llama_lora
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_lora.cpp
  LIBS qlmk_llama_v3 qlmk_llama_writer llama)
