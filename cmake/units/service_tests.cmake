# Tests of the generation service. This file sorts last so that every unit is registered.
if(QLMK_TESTS)
  qlmk_add_test(test_service_load
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_service_load.cpp
    LIBS qlmk qlmk_fixtures)
  qlmk_add_test(test_exports
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_exports.cpp ${CMAKE_SOURCE_DIR}/tests/service/test_header_c.c)
  target_compile_definitions(test_exports PRIVATE QLMK_LIB_PATH="$<TARGET_FILE:qlmk>")
  add_dependencies(test_exports qlmk)
  qlmk_add_test(test_context_reuse
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_context_reuse.cpp
    LIBS ${QLMK_UNITS} llama)
  qlmk_add_test(test_generate
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_generate.cpp
    LIBS qlmk qlmk_fixtures)
endif()
if(QLMK_TESTS)
  qlmk_add_test(test_load_dispatch
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_load_dispatch.cpp
    LIBS ${QLMK_UNITS} qlmk_fixtures llama)
endif()
if(QLMK_TESTS)
  qlmk_add_test(test_graph_helper
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_graph_helper.cpp
    LIBS ${QLMK_UNITS} llama)
endif()
if(QLMK_TESTS)
  qlmk_add_test(test_hostile_models
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_hostile_models.cpp
    LIBS qlmk qlmk_fixtures)
endif()
if(QLMK_TESTS)
  qlmk_add_test(test_request_limits
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_request_limits.cpp
    LIBS ${QLMK_UNITS} qlmk_fixtures llama)
endif()
# Fuzz targets of the service (built with -DQLMK_FUZZ=ON under clang; scripts/fuzz.sh runs them).
qlmk_add_fuzz(fuzz_gguf_load
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_gguf_load.cpp
  LIBS ${QLMK_UNITS} qlmk_fixtures llama)
qlmk_add_fuzz(fuzz_request
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_request.cpp
  LIBS ${QLMK_UNITS} llama)
if(QLMK_TESTS)
  # Polling threads against loads and generations of every family (also the ThreadSanitizer host).
  qlmk_add_test(test_polling_threads
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_polling_threads.cpp
    LIBS qlmk qlmk_fixtures qlmk_llama_writer qlmk_gpt_fixtures neox_mpt_fixtures qlmk_rwkv_writer)
endif()
# The CUDA build without a device: the library with the CUDA runtime, and every model family
# generating on the CPU with GPU layers asked for.
if(QLMK_TESTS AND QLMK_CUDA)
  qlmk_add_test(test_cuda_variant
    SOURCES ${CMAKE_SOURCE_DIR}/tests/service/test_cuda_variant.cpp
    LIBS qlmk qlmk_fixtures qlmk_llama_writer qlmk_gpt_fixtures neox_mpt_fixtures qlmk_rwkv_writer
         CUDA::cudart ${CMAKE_DL_LIBS})
  target_compile_definitions(test_cuda_variant PRIVATE QLMK_LIB_PATH="$<TARGET_FILE:qlmk>"
                             QLMK_RUN_EXE="$<TARGET_FILE:qlmk-run>")
  add_dependencies(test_cuda_variant qlmk-run)
endif()
