# The generation service: host interface, load dispatcher, generation loop.
add_library(qlmk_service OBJECT
  ${CMAKE_SOURCE_DIR}/src/expose.cpp
  ${CMAKE_SOURCE_DIR}/src/gpttype_adapter.cpp
  ${CMAKE_SOURCE_DIR}/src/context_reuse.cpp
  ${CMAKE_SOURCE_DIR}/src/gguf_runtime.cpp
  ${CMAKE_SOURCE_DIR}/src/gguf_precheck.cpp
  ${CMAKE_SOURCE_DIR}/src/runtime_table.cpp
  ${CMAKE_SOURCE_DIR}/src/graph_helper.cpp)
target_include_directories(qlmk_service PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${QLMK_RUNTIME_INCLUDES} ${CMAKE_SOURCE_DIR}/otherarch/sampling
                           ${CMAKE_SOURCE_DIR}/otherarch/seam)
target_compile_definitions(qlmk_service PRIVATE QLMK_BUILDING)
target_link_libraries(qlmk_service PUBLIC llama)
qlmk_add_unit(qlmk_service)
