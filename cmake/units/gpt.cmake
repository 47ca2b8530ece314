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

# The tests link every unit (the runtimes use the service's shared records), so they are registered
# once all unit files have been read.
function(qlmk_gpt_tests)
  qlmk_add_test(test_gpt_loader
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_gpt_loader.cpp
    LIBS ${QLMK_UNITS} qlmk_fixtures qlmk_gpt_fixtures llama)
  if(TARGET test_gpt_loader)
    target_include_directories(test_gpt_loader PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/gpt)
  endif()
  qlmk_add_test(test_gpt_crosscheck
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_gpt_crosscheck.cpp
    LIBS ${QLMK_UNITS} qlmk_fixtures qlmk_gpt_fixtures llama)
  if(TARGET test_gpt_crosscheck)
    target_include_directories(test_gpt_crosscheck PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/gpt)
  endif()
  qlmk_add_test(test_gpt_service
    SOURCES ${CMAKE_SOURCE_DIR}/tests/gpt/test_gpt_service.cpp
    LIBS qlmk qlmk_fixtures qlmk_gpt_fixtures llama)
  qlmk_add_fuzz(fuzz_gpt
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_gpt.cpp
    LIBS ${QLMK_UNITS} llama)
  if(TARGET fuzz_gpt)
    target_include_directories(fuzz_gpt PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/gpt)
  endif()
endfunction()
cmake_language(DEFER CALL qlmk_gpt_tests)
