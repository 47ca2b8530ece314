# Around the LLaMA legacy runtimes: state blobs and session files, 'ggla' LoRA adapters, the
# runtimes' own samplers and grammar interface, and the quantizers; their tests and fuzz targets.
# The units join the runtime targets of the llama unit, so whoever links a runtime gets them.

target_sources(qlmk_llama_v3 PRIVATE
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-lora.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-state.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-quantize.cpp)

# The context forms of the llama_v3 samplers, on the sampling unit's filters and draws: a unit of
# their own, so the runtime alone links without the sampling unit.
qlmk_add_runtime(qlmk_llama_v3_samplers FOLDER llama
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-samplers.cpp
          ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v3-grammar-api.cpp
  LIBS qlmk_sampling llama)
target_compile_definitions(qlmk_llama_v3_samplers PRIVATE QLMK_BUILDING)

target_sources(qlmk_llama_v2 PRIVATE
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-lora.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-samplers.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-state.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-quantize.cpp)

qlmk_add_test(test_llama_lora
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_lora.cpp
  LIBS qlmk qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)

qlmk_add_test(test_llama_state
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_state.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)


qlmk_add_test(test_llama_quantize
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_quantize.cpp
  LIBS qlmk qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
if(TARGET test_llama_quantize)
  target_include_directories(test_llama_quantize PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()

qlmk_add_test(test_llama_samplers
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_samplers.cpp
  LIBS qlmk_llama_v3_samplers qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_v2 qlmk_sampling qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
if(TARGET test_llama_samplers)
  target_include_directories(test_llama_samplers PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama ${CMAKE_SOURCE_DIR}/otherarch/sampling)
endif()

qlmk_add_test(test_llama_grammar
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_grammar.cpp
  LIBS qlmk_llama_v3_samplers qlmk_llama_v3 qlmk_ggml_compat qlmk_sampling qlmk_llama_writer qlmk_fixtures llama)
if(TARGET test_llama_grammar)
  target_include_directories(test_llama_grammar PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama ${CMAKE_SOURCE_DIR}/otherarch/sampling)
endif()

qlmk_add_fuzz(fuzz_llama_session
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_session.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_writer llama)
qlmk_add_fuzz(fuzz_llama_lora
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_llama_lora.cpp
  LIBS qlmk_llama_v3 qlmk_ggml_compat qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer llama)
