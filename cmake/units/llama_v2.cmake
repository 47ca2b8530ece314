# llama_v2: the older LLaMA files (formats 1 to 4) on ggml_v2, and its runtime row.
qlmk_add_runtime(qlmk_llama_v2 FOLDER llama
  SOURCES ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2.cpp
          ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2-tokenize.cpp
          ${CMAKE_SOURCE_DIR}/otherarch/llama/llama_v2_runtime.cpp
  LIBS qlmk_ggml_v2 llama)

qlmk_add_test(test_llama_v2_tokenize
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_tokenize.cpp
  LIBS qlmk_llama_v2 qlmk_ggml_v2 llama)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2.cpp)
qlmk_add_test(test_llama_v2
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2.cpp
  LIBS qlmk_llama_v2 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
endif()
# Formats 1 to 4 through the host interface (the library target is defined after the unit files).
qlmk_add_test(test_llama_v2_service
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_service.cpp
  LIBS qlmk qlmk_llama_writer qlmk_fixtures)
if(TARGET test_llama_v2_service)
  target_include_directories(test_llama_v2_service PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/llama
                             ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
endif()
qlmk_add_test(test_llama_v2_vs_v3
  SOURCES ${CMAKE_SOURCE_DIR}/tests/llama/test_llama_v2_vs_v3.cpp
  LIBS qlmk_llama_v2 qlmk_llama_v3 qlmk_ggml_v2 qlmk_llama_writer qlmk_fixtures llama)
