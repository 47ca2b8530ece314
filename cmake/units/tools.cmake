# Command-line host program. It opens libqlmk.so at run time with dlopen, as any host does, so it
# does not link the library; it is built into the same folder so that it finds it there.
add_executable(qlmk-run ${CMAKE_SOURCE_DIR}/tools/qlmk-run.cpp)
target_include_directories(qlmk-run PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(qlmk-run PRIVATE QLMK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(qlmk-run PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(qlmk-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:qlmk>")
# The library target is defined after the unit files; a dependency on a later target is fine.
add_dependencies(qlmk-run qlmk)

qlmk_add_test(test_qlmk_run SOURCES ${CMAKE_SOURCE_DIR}/tests/tools/test_qlmk_run.cpp)
if(TARGET test_qlmk_run)
  target_compile_definitions(test_qlmk_run PRIVATE QLMK_RUN_EXE="$<TARGET_FILE:qlmk-run>")
  add_dependencies(test_qlmk_run qlmk-run)
endif()

# The host program on a pseudo-terminal.
qlmk_add_test(test_qlmk_run_terminal SOURCES ${CMAKE_SOURCE_DIR}/tests/tools/test_qlmk_run_terminal.cpp)
if(TARGET test_qlmk_run_terminal)
  target_compile_definitions(test_qlmk_run_terminal PRIVATE QLMK_RUN_EXE="$<TARGET_FILE:qlmk-run>")
  target_link_libraries(test_qlmk_run_terminal PRIVATE util)
  add_dependencies(test_qlmk_run_terminal qlmk-run)
endif()
