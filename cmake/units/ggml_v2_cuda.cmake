# ggml_v2_cuda: the GPU kernel sets of ggml_v2 (current and legacy).
#
# The host side (state, pool, slice uploads, predicates, order of work) is plain C++ and is
# built and tested in every build, against a recording stub of the CUDA calls; the kernel
# bodies are host-and-device functions that the tests run on the CPU. The CUDA units join the
# library in a CUDA build (QLMK_CUDA=ON). QLMK_CUDA_OBJECTS=ON compiles them with nvcc for one
# architecture without the CUDA variant of the dependency: object files, and a program that
# links them with the CUDA runtime and must run without a device.

set(_v2 ${CMAKE_SOURCE_DIR}/otherarch/ggml_v2)
set(QLMK_V2_CUDA_SOURCES ${_v2}/ggml_v2-cuda.cu ${_v2}/ggml_v2-cuda-legacy.cu)
set(QLMK_V2_CUDA_HEADERS ${_v2}/ggml_v2-cuda.h ${_v2}/ggml_v2-cuda-host.h ${_v2}/ggml_v2-cuda-kernels.h
                         ${_v2}/ggml_v2-quants.h ${_v2}/ggml_v2.h)

add_library(qlmk_ggml_v2_cuda_host OBJECT ${_v2}/ggml_v2-cuda-host.cpp)
target_link_libraries(qlmk_ggml_v2_cuda_host PUBLIC qlmk_ggml_v2)
target_compile_options(qlmk_ggml_v2_cuda_host PRIVATE -ffp-contract=off)

qlmk_add_test(test_ggml_v2_cuda_kernels
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_cuda_kernels.cpp
  LIBS qlmk_ggml_v2)
qlmk_add_test(test_ggml_v2_cuda_host
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_cuda_host.cpp
  LIBS qlmk_ggml_v2_cuda_host qlmk_ggml_v2)
if(QLMK_TESTS)
  # the emulated kernels fix their fused multiply-adds explicitly, as the device code does
  target_compile_options(test_ggml_v2_cuda_kernels PRIVATE -ffp-contract=off)
  target_compile_options(test_ggml_v2_cuda_host PRIVATE -ffp-contract=off)
endif()

if(QLMK_CUDA)
  # the CUDA language and its architectures (QLMK_CUDA_ARCHITECTURES) are set up in CMakeLists.txt
  add_library(qlmk_ggml_v2_cuda OBJECT ${QLMK_V2_CUDA_SOURCES})
  # the directory's host flags (SIMD, warnings, sanitizers) are not nvcc's
  set_target_properties(qlmk_ggml_v2_cuda PROPERTIES
    COMPILE_OPTIONS ""
    CUDA_STANDARD 17
    CUDA_ARCHITECTURES "${QLMK_CUDA_ARCHITECTURES}"
    POSITION_INDEPENDENT_CODE ON)
  target_compile_options(qlmk_ggml_v2_cuda PRIVATE -Xcompiler=-fvisibility=hidden)
  target_link_libraries(qlmk_ggml_v2_cuda PUBLIC qlmk_ggml_v2_cuda_host CUDA::cudart CUDA::cublas)
  # the CPU answers of the seam give way to the CUDA units
  target_compile_definitions(qlmk_ggml_v2 PRIVATE GGML_V2_USE_CUBLAS)
  qlmk_add_unit(qlmk_ggml_v2_cuda_host)
  qlmk_add_unit(qlmk_ggml_v2_cuda)
endif()

option(QLMK_CUDA_OBJECTS "Compile the ggml_v2 CUDA units with nvcc (one architecture) in a CPU build" OFF)
if(QLMK_CUDA_OBJECTS AND NOT QLMK_CUDA)
  find_program(QLMK_NVCC nvcc HINTS /usr/local/cuda/bin ENV CUDA_PATH PATH_SUFFIXES bin)
  if(NOT QLMK_NVCC)
    message(STATUS "ggml_v2_cuda: nvcc not found, the CUDA units are not compiled")
  else()
    set(QLMK_CUDA_OBJECTS_ARCH "75" CACHE STRING "GPU architecture of the nvcc object check")
    get_filename_component(_cuda_root "${QLMK_NVCC}" DIRECTORY)
    get_filename_component(_cuda_root "${_cuda_root}" DIRECTORY)
    set(_objs)
    foreach(src ${QLMK_V2_CUDA_SOURCES})
      get_filename_component(_name "${src}" NAME_WE)
      set(_obj ${CMAKE_BINARY_DIR}/ggml_v2_cuda_objects/${_name}.o)
      add_custom_command(OUTPUT ${_obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ggml_v2_cuda_objects
        COMMAND ${QLMK_NVCC} -std=c++17 -O2 -arch=sm_${QLMK_CUDA_OBJECTS_ARCH} -Werror all-warnings
                -Xcompiler=-fPIC,-fvisibility=hidden -I${_v2} -c ${src} -o ${_obj}
        DEPENDS ${src} ${QLMK_V2_CUDA_HEADERS}
        COMMENT "nvcc ${_name}.cu (sm_${QLMK_CUDA_OBJECTS_ARCH})"
        VERBATIM)
      list(APPEND _objs ${_obj})
    endforeach()
    add_custom_target(qlmk_ggml_v2_cuda_objects ALL DEPENDS ${_objs})

    # ggml_v2 once more with the CUDA seam, linked with the CUDA units and the CUDA runtime:
    # on a machine without a device the program must run on the CPU.
    find_library(QLMK_CUDART_LIBRARY cudart HINTS ${_cuda_root}/lib64 ${_cuda_root}/lib)
    find_library(QLMK_CUBLAS_LIBRARY cublas HINTS ${_cuda_root}/lib64 ${_cuda_root}/lib)
    if(QLMK_TESTS AND QLMK_CUDART_LIBRARY AND QLMK_CUBLAS_LIBRARY)
      get_target_property(_v2_sources qlmk_ggml_v2 SOURCES)
      add_library(qlmk_ggml_v2_cublas_check OBJECT ${_v2_sources} ${_v2}/ggml_v2-cuda-host.cpp)
      target_include_directories(qlmk_ggml_v2_cublas_check PUBLIC ${_v2})
      target_include_directories(qlmk_ggml_v2_cublas_check PRIVATE ${CMAKE_SOURCE_DIR}/otherarch/threads)
      target_compile_definitions(qlmk_ggml_v2_cublas_check PRIVATE GGML_V2_USE_CUBLAS)
      target_compile_options(qlmk_ggml_v2_cublas_check PRIVATE -ffp-contract=off)
      target_link_libraries(qlmk_ggml_v2_cublas_check PUBLIC Threads::Threads)
      qlmk_add_test(test_ggml_v2_cuda_nodevice
        SOURCES ${CMAKE_SOURCE_DIR}/tests/ggml_v2/test_ggml_v2_cuda_nodevice.cpp ${_objs}
        LIBS qlmk_ggml_v2_cublas_check ${QLMK_CUBLAS_LIBRARY} ${QLMK_CUDART_LIBRARY})
      add_dependencies(test_ggml_v2_cuda_nodevice qlmk_ggml_v2_cuda_objects)
    endif()
  endif()
endif()
