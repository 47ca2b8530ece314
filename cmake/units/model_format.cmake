# Model-file format detection.
add_library(qlmk_model_format OBJECT ${CMAKE_SOURCE_DIR}/src/model_format.cpp)
target_include_directories(qlmk_model_format PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/otherarch/seam)
target_link_libraries(qlmk_model_format PRIVATE llama)
qlmk_add_unit(qlmk_model_format)

# Writers of small model files (legacy headers, GGUF metadata, tiny GGUF models) for the tests.
add_library(qlmk_fixtures STATIC ${CMAKE_SOURCE_DIR}/tools/fixtures/qlmk_fixtures.cpp)
target_include_directories(qlmk_fixtures PUBLIC ${CMAKE_SOURCE_DIR}/tools/fixtures)
target_link_libraries(qlmk_fixtures PUBLIC llama)

if(QLMK_TESTS)
  qlmk_add_test(test_model_format
    SOURCES ${CMAKE_SOURCE_DIR}/tests/model_format/test_model_format.cpp
    LIBS qlmk_model_format qlmk_fixtures llama)
  qlmk_add_test(test_fixtures
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fixtures/test_fixtures.cpp
    LIBS qlmk_fixtures llama)
endif()
