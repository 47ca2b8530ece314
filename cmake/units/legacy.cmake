# Library-free pieces the runtimes share, and the one piece that knows the current ggml: weights moved
# into its interleaved (repacked) layout, for the runtimes on the current ggml that hold their weights
# in a plain ggml context.
add_library(qlmk_ggml_compat OBJECT ${CMAKE_SOURCE_DIR}/otherarch/legacy/ggml_compat.cpp)
target_include_directories(qlmk_ggml_compat PUBLIC ${QLMK_RUNTIME_INCLUDES})
target_link_libraries(qlmk_ggml_compat PUBLIC llama)
qlmk_add_unit(qlmk_ggml_compat)
