# Token samplers, the sampler chain of the generation service and the grammar engine.
add_library(qlmk_sampling OBJECT
  ${CMAKE_SOURCE_DIR}/otherarch/sampling/llama_v3-sampling.cpp
  ${CMAKE_SOURCE_DIR}/otherarch/sampling/llama_v3-grammar.cpp
  ${CMAKE_SOURCE_DIR}/src/sampler_chain.cpp)
target_include_directories(qlmk_sampling PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${QLMK_RUNTIME_INCLUDES} ${CMAKE_SOURCE_DIR}/otherarch/sampling)
target_compile_definitions(qlmk_sampling PRIVATE QLMK_BUILDING)
target_link_libraries(qlmk_sampling PUBLIC llama)
qlmk_add_unit(qlmk_sampling)

qlmk_add_test(test_sampling_filters
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sampling/test_filters.cpp
  LIBS qlmk_sampling)
qlmk_add_test(test_sampling_chain
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sampling/test_chain.cpp
  LIBS qlmk_sampling)
qlmk_add_test(test_sampling_grammar
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sampling/test_grammar.cpp
  LIBS qlmk_sampling)
