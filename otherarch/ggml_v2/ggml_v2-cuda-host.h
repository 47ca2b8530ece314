#pragma once

// Host side of the ggml_v2 GPU kernel sets: module state, the device-buffer pool, slice
// uploads, the predicates and the order of work of a matrix product.
//
// Everything here is plain C++. The CUDA runtime and cuBLAS calls go through a table of
// function pointers (ggml_v2_cuda_api) that the CUDA units fill with the real calls; the tests
// fill it with a recording stub whose "device" memory is host memory. The kernels are reached
// through the launcher table of each set (ggml_v2_cuda_kernels).

#include "ggml_v2.h"

#include <atomic>
#include <stddef.h>

typedef void * ggml_v2_cuda_stream_t;
typedef void * ggml_v2_cuda_event_t;
typedef void * ggml_v2_cublas_t;

// direction of a copy
enum ggml_v2_cuda_copy_kind {
    GGML_V2_CUDA_H2D = 1,
    GGML_V2_CUDA_D2H = 2,
};

// The CUDA runtime and cuBLAS calls of both kernel sets. A runtime call answers 0 or a CUDA
// error code, a cuBLAS call 0 or a cuBLAS status.
struct ggml_v2_cuda_api {
    int (*get_device_count)(int * count);
    int (*stream_create)(ggml_v2_cuda_stream_t * stream); // non-blocking
    int (*event_create)(ggml_v2_cuda_event_t * event);    // timing disabled
    int (*device_malloc)(void ** ptr, size_t size);
    int (*device_free)(void * ptr);
    int (*host_malloc)(void ** ptr, size_t size); // page-locked
    int (*host_free)(void * ptr);
    int (*memcpy_async)(void * dst, const void * src, size_t size, ggml_v2_cuda_copy_kind kind,
                        ggml_v2_cuda_stream_t stream);
    int (*memcpy_2d_async)(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                           ggml_v2_cuda_copy_kind kind, ggml_v2_cuda_stream_t stream);
    int (*event_record)(ggml_v2_cuda_event_t event, ggml_v2_cuda_stream_t stream);
    int (*stream_wait_event)(ggml_v2_cuda_stream_t stream, ggml_v2_cuda_event_t event);
    int (*device_synchronize)(void);
    int (*get_last_error)(void); // answers the pending error and clears it
    const char * (*error_string)(int error);
    bool (*is_out_of_memory)(int error);

    int (*blas_create)(ggml_v2_cublas_t * handle);
    int (*blas_set_math_mode_tf32)(ggml_v2_cublas_t handle);
    int (*blas_set_stream)(ggml_v2_cublas_t handle, ggml_v2_cuda_stream_t stream);
    // c (m x n, leading dimension ldc) = transpose(a) * b, alpha 1, beta 0, column-major
    int (*blas_sgemm)(ggml_v2_cublas_t handle, int m, int n, int k, const float * a, int lda, const float * b,
                      int ldb, float * c, int ldc);
    // the same with half inputs, float output, single-precision computation with fast half products
    int (*blas_gemm_f16)(ggml_v2_cublas_t handle, int m, int n, int k, const void * a, int lda, const void * b,
                         int ldb, float * c, int ldc);
};

// the real calls (defined by the CUDA unit of the current set, used by both sets)
extern const ggml_v2_cuda_api ggml_v2_cuda_runtime_api;

typedef void (*ggml_v2_cuda_to_fp32_t)(const void * vx, float * y, int k, ggml_v2_cuda_stream_t stream);
typedef void (*ggml_v2_cuda_dmmv_t)(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                    ggml_v2_cuda_stream_t stream);

// the launchers of one kernel set, by weight type (null: not served)
struct ggml_v2_cuda_kernels {
    ggml_v2_cuda_to_fp32_t (*to_fp32)(enum ggml_v2_type type);
    ggml_v2_cuda_dmmv_t (*dmmv)(enum ggml_v2_type type); // null for a set without the fused kernel
};

#define GGML_V2_CUDA_MAX_STREAMS 8
#define GGML_V2_CUDA_MAX_EVENTS  64

struct ggml_v2_cuda_buffer {
    void * ptr;
    size_t size;
};

// The module state of one kernel set. The set is started (streams, events, cuBLAS handle) by
// ggml_v2_cuda_set_start, once; until then handle is null.
struct ggml_v2_cuda_set {
    const char * path = nullptr;                 // source path in the set's messages
    const ggml_v2_cuda_api * api = nullptr;
    const ggml_v2_cuda_kernels * kernels = nullptr;
    ggml_v2_cuda_buffer * buffer_pool = nullptr; // n_buffers entries, ptr null = empty
    int n_buffers = 0;
    std::atomic_flag pool_lock = ATOMIC_FLAG_INIT;

    ggml_v2_cublas_t handle = nullptr;
    ggml_v2_cuda_stream_t streams[GGML_V2_CUDA_MAX_STREAMS] = {};
    ggml_v2_cuda_stream_t copy_streams[GGML_V2_CUDA_MAX_STREAMS] = {};
    ggml_v2_cuda_event_t events[GGML_V2_CUDA_MAX_EVENTS] = {};
};

// set-up of a set's fields (no call of the api)
void ggml_v2_cuda_set_setup(ggml_v2_cuda_set & set, const char * path, const ggml_v2_cuda_api * api,
                            const ggml_v2_cuda_kernels * kernels, ggml_v2_cuda_buffer * pool, int n_buffers);

// creates the streams (main and copy stream j in pairs), the events and the cuBLAS handle in
// TF32 mode; nothing when the set was started before
void ggml_v2_cuda_set_start(ggml_v2_cuda_set & set);

// number of usable devices; 0 when the runtime answers an error (which is then cleared)
int ggml_v2_cuda_count_devices(const ggml_v2_cuda_api & api);

// Pool: the first free entry of at least size bytes, else a new device buffer of exactly size
// bytes; *actual_size is the size of the buffer handed out. A failing device allocation ends
// the process, unless may_fail is set: then the answer is null.
void * ggml_v2_cuda_pool_malloc(ggml_v2_cuda_set & set, size_t size, size_t * actual_size, bool may_fail = false);
void   ggml_v2_cuda_pool_free(ggml_v2_cuda_set & set, void * ptr, size_t size);

// how a slice of a tensor crosses to the device
enum ggml_v2_cuda_copy_mode {
    GGML_V2_CUDA_COPY_PACKED = 1,  // rows packed: one copy
    GGML_V2_CUDA_COPY_ROWS = 2,    // elements packed, rows padded: one two-dimensional copy
    GGML_V2_CUDA_COPY_STRIDED = 3, // one two-dimensional copy per row (element types only)
    GGML_V2_CUDA_COPY_REFUSED = 0, // a block type with an element stride other than its type size
};
ggml_v2_cuda_copy_mode ggml_v2_cuda_copy_mode_of(const struct ggml_v2_tensor * src);

// uploads slice (i3, i2) of src, packed, to dst on stream; answers the CUDA status
int ggml_v2_cuda_h2d_tensor_2d(ggml_v2_cuda_set & set, void * dst, const struct ggml_v2_tensor * src, int64_t i3,
                               int64_t i2, ggml_v2_cuda_stream_t stream);

// the predicates shared by both sets
bool   ggml_v2_cuda_can_mul_mat_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                     const struct ggml_v2_tensor * dst);
bool   ggml_v2_cuda_mul_mat_use_f16_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                         const struct ggml_v2_tensor * dst);
size_t ggml_v2_cuda_mul_mat_get_wsize_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           const struct ggml_v2_tensor * dst);

// converts slice (i03, i02) of the F32 src1 to halves at dst (ne10 x ne11 values, packed)
void ggml_v2_cuda_src1_to_f16(const struct ggml_v2_tensor * src1, int64_t i03, int64_t i02, ggml_v2_fp16_t * dst);

// dst = src0 x src1 on the set
void ggml_v2_cuda_set_mul_mat(ggml_v2_cuda_set & set, const struct ggml_v2_tensor * src0,
                              const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata,
                              size_t wsize);

// moves every slice of tensor into one device buffer of the set for good; false (the tensor
// stays in host memory, a message on standard error) when the device memory is exhausted
bool ggml_v2_cuda_set_transform_tensor(ggml_v2_cuda_set & set, struct ggml_v2_tensor * tensor);

// pinned host memory: null with GGML_V2_CUDA_NO_PINNED set or on failure (with a warning)
void * ggml_v2_cuda_set_host_malloc(ggml_v2_cuda_set & set, size_t size);
void   ggml_v2_cuda_set_host_free(ggml_v2_cuda_set & set, void * ptr);

// the q4_3 launcher of the legacy set (the one launcher with an external symbol)
void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t stream);
