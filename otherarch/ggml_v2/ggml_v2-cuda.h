#pragma once

// GPU seam of ggml_v2.
//
// The matrix-product hand-off and the start of a GPU kernel set go through these functions.
// A build without GGML_V2_USE_CUBLAS gets the CPU answers from ggml_v2.cpp: no device, no
// product is taken, no pinned memory, tensors stay in host memory. The CUDA units of a GPU build
// define the same functions; ggml_v2_cuda_device_count must not end the process on a host
// without a usable device (it answers 0), so the first ggml_v2_init can fall back to the CPU.

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

// number of usable CUDA devices; 0 when there is none or the runtime cannot be started
GGML_V2_API int  ggml_v2_cuda_device_count(void);

// kernel-set start (current set for the newer layout, legacy set for the older one)
GGML_V2_API void ggml_v2_init_cublas(void);
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

// true once the first ggml_v2_init started a kernel set on a usable device
GGML_V2_API bool ggml_v2_cuda_available(void);

GGML_V2_API bool   ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                            struct ggml_v2_tensor * dst);
// true when the F16 path (src1 crossing as halves) moves fewer bytes than the float paths
GGML_V2_API bool   ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                                struct ggml_v2_tensor * dst);
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0,
                                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
GGML_V2_API void   ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                        struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
GGML_V2_API void   ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0,
                                               const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst,
                                               void * wdata, size_t wsize);

// pinned host memory: NULL when unavailable (callers then use ordinary heap memory)
GGML_V2_API void * ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void   ggml_v2_cuda_host_free(void * ptr);

// moves a weight to the GPU; without a usable device the tensor stays in host memory
GGML_V2_API void   ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor);
// the same, answering whether the tensor moved: false (with a message on standard error) when
// the device memory is exhausted or no current kernel set runs; the tensor then stays in host
// memory, valid, and a loader can fail the load
GGML_V2_API bool   ggml_v2_cuda_try_transform_tensor(struct ggml_v2_tensor * tensor);

#ifdef __cplusplus
}
#endif
