// ggml_v2 GPU matrix products, current kernel set (newer nibble layout), and the CUDA runtime
// and cuBLAS calls that both kernel sets make.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2-cuda"

#include "ggml_v2-cuda.h"
#include "ggml_v2-cuda-host.h"
#include "ggml_v2-cuda-kernels.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>

// ---------------------------------------------------------------------------------------------
// the CUDA runtime and cuBLAS behind ggml_v2_cuda_api

namespace {

cudaMemcpyKind v2_kind(ggml_v2_cuda_copy_kind kind) {
    return kind == GGML_V2_CUDA_H2D ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
}

int v2_get_device_count(int * count) { return (int)cudaGetDeviceCount(count); }

int v2_stream_create(ggml_v2_cuda_stream_t * stream) {
    cudaStream_t s = nullptr;
    const cudaError_t err = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    *stream = s;
    return (int)err;
}

int v2_event_create(ggml_v2_cuda_event_t * event) {
    cudaEvent_t e = nullptr;
    const cudaError_t err = cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
    *event = e;
    return (int)err;
}

int v2_device_malloc(void ** ptr, size_t size) { return (int)cudaMalloc(ptr, size); }
int v2_device_free(void * ptr) { return (int)cudaFree(ptr); }
int v2_host_malloc(void ** ptr, size_t size) { return (int)cudaMallocHost(ptr, size); }
int v2_host_free(void * ptr) { return (int)cudaFreeHost(ptr); }

int v2_memcpy_async(void * dst, const void * src, size_t size, ggml_v2_cuda_copy_kind kind,
                    ggml_v2_cuda_stream_t stream) {
    return (int)cudaMemcpyAsync(dst, src, size, v2_kind(kind), (cudaStream_t)stream);
}

int v2_memcpy_2d_async(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                       ggml_v2_cuda_copy_kind kind, ggml_v2_cuda_stream_t stream) {
    return (int)cudaMemcpy2DAsync(dst, dpitch, src, spitch, width, height, v2_kind(kind), (cudaStream_t)stream);
}

int v2_event_record(ggml_v2_cuda_event_t event, ggml_v2_cuda_stream_t stream) {
    return (int)cudaEventRecord((cudaEvent_t)event, (cudaStream_t)stream);
}

int v2_stream_wait_event(ggml_v2_cuda_stream_t stream, ggml_v2_cuda_event_t event) {
    return (int)cudaStreamWaitEvent((cudaStream_t)stream, (cudaEvent_t)event, 0);
}

int v2_device_synchronize(void) { return (int)cudaDeviceSynchronize(); }
int v2_get_last_error(void) { return (int)cudaGetLastError(); }
const char * v2_error_string(int error) { return cudaGetErrorString((cudaError_t)error); }
bool v2_is_out_of_memory(int error) { return error == (int)cudaErrorMemoryAllocation; }

int v2_blas_create(ggml_v2_cublas_t * handle) {
    cublasHandle_t h = nullptr;
    const cublasStatus_t st = cublasCreate(&h);
    *handle = h;
    return (int)st;
}

int v2_blas_set_math_mode_tf32(ggml_v2_cublas_t handle) {
    return (int)cublasSetMathMode((cublasHandle_t)handle, CUBLAS_TF32_TENSOR_OP_MATH);
}

int v2_blas_set_stream(ggml_v2_cublas_t handle, ggml_v2_cuda_stream_t stream) {
    return (int)cublasSetStream((cublasHandle_t)handle, (cudaStream_t)stream);
}

int v2_blas_sgemm(ggml_v2_cublas_t handle, int m, int n, int k, const float * a, int lda, const float * b, int ldb,
                  float * c, int ldc) {
    const float alpha = 1.0f;
    const float beta = 0.0f;
    return (int)cublasSgemm((cublasHandle_t)handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, a, lda, b, ldb, &beta,
                            c, ldc);
}

int v2_blas_gemm_f16(ggml_v2_cublas_t handle, int m, int n, int k, const void * a, int lda, const void * b, int ldb,
                     float * c, int ldc) {
    const float alpha = 1.0f;
    const float beta = 0.0f;
    return (int)cublasGemmEx((cublasHandle_t)handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, a, CUDA_R_16F, lda,
                             b, CUDA_R_16F, ldb, &beta, c, CUDA_R_32F, ldc, CUBLAS_COMPUTE_32F_FAST_16F,
                             CUBLAS_GEMM_DEFAULT);
}

} // namespace

const ggml_v2_cuda_api ggml_v2_cuda_runtime_api = {
    v2_get_device_count, v2_stream_create,   v2_event_create,       v2_device_malloc,     v2_device_free,
    v2_host_malloc,      v2_host_free,       v2_memcpy_async,       v2_memcpy_2d_async,   v2_event_record,
    v2_stream_wait_event, v2_device_synchronize, v2_get_last_error, v2_error_string,      v2_is_out_of_memory,
    v2_blas_create,      v2_blas_set_math_mode_tf32, v2_blas_set_stream, v2_blas_sgemm,  v2_blas_gemm_f16,
};

// ---------------------------------------------------------------------------------------------
// kernels (internal linkage: the dependency's GPU backend has kernels of the same names)

namespace {

template <int qk, int qr, v2_kernels::dequantize_fn dequantize>
__global__ void dequantize_block(const void * vx, float * y, int k) {
    v2_kernels::dequantize_block_thread<qk, qr, dequantize>(vx, y, k, (int)blockIdx.x, (int)threadIdx.x);
}

template <int block_size, int qk, int qr, v2_kernels::dequantize_fn dequantize>
__global__ void dequantize_mul_mat_vec(const void * vx, const float * y, float * dst, int ncols) {
    const int row = (int)blockIdx.x;
    const int tid = (int)threadIdx.x;
    __shared__ float tmp[block_size];
    tmp[tid] = v2_kernels::dequantize_mul_mat_vec_thread<block_size, qk, qr, dequantize>(vx, y, ncols, row, tid);
    __syncthreads();
    for (int s = block_size / 2; s > 0; s >>= 1) {
        v2_kernels::reduce_step(tmp, s, tid);
        __syncthreads();
    }
    if (tid == 0) {
        dst[row] = tmp[0];
    }
}

template <int qk, int qr, v2_kernels::dequantize_fn dequantize>
void v2_dequantize_row_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t stream) {
    const int num_blocks = (k + CUDA_DEQUANT_THREADS - 1) / CUDA_DEQUANT_THREADS;
    dequantize_block<qk, qr, dequantize><<<num_blocks, CUDA_DEQUANT_THREADS, 0, (cudaStream_t)stream>>>(vx, y, k);
}

template <int qk, int qr, v2_kernels::dequantize_fn dequantize>
void v2_dmmv_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows, ggml_v2_cuda_stream_t stream) {
    GGML_V2_ASSERT(ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    dequantize_mul_mat_vec<CUDA_DMMV_BLOCK_SIZE, qk, qr, dequantize>
        <<<nrows, CUDA_DMMV_BLOCK_SIZE, 0, (cudaStream_t)stream>>>(vx, y, dst, ncols);
}

void dequantize_row_q4_0_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<GGML_V2_QK4_0, 2, v2_kernels::dequantize_q4_0>(vx, y, k, s);
}
void dequantize_row_q4_1_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<GGML_V2_QK4_1, 2, v2_kernels::dequantize_q4_1>(vx, y, k, s);
}
void dequantize_row_q5_0_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<GGML_V2_QK5_0, 2, v2_kernels::dequantize_q5_0>(vx, y, k, s);
}
void dequantize_row_q5_1_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<GGML_V2_QK5_1, 2, v2_kernels::dequantize_q5_1>(vx, y, k, s);
}
void dequantize_row_q8_0_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<GGML_V2_QK8_0, 1, v2_kernels::dequantize_q8_0>(vx, y, k, s);
}
void dequantize_row_f16_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_dequantize_row_cuda<32, 1, v2_kernels::convert_f16>(vx, y, k, s);
}

void dequantize_mul_mat_vec_q4_0_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                      ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<GGML_V2_QK4_0, 2, v2_kernels::dequantize_q4_0>(vx, y, dst, ncols, nrows, s);
}
void dequantize_mul_mat_vec_q4_1_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                      ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<GGML_V2_QK4_1, 2, v2_kernels::dequantize_q4_1>(vx, y, dst, ncols, nrows, s);
}
void dequantize_mul_mat_vec_q5_0_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                      ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<GGML_V2_QK5_0, 2, v2_kernels::dequantize_q5_0>(vx, y, dst, ncols, nrows, s);
}
void dequantize_mul_mat_vec_q5_1_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                      ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<GGML_V2_QK5_1, 2, v2_kernels::dequantize_q5_1>(vx, y, dst, ncols, nrows, s);
}
void dequantize_mul_mat_vec_q8_0_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                      ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<GGML_V2_QK8_0, 1, v2_kernels::dequantize_q8_0>(vx, y, dst, ncols, nrows, s);
}
void dequantize_mul_mat_vec_f16_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                     ggml_v2_cuda_stream_t s) {
    v2_dmmv_cuda<32, 1, v2_kernels::convert_f16>(vx, y, dst, ncols, nrows, s);
}

ggml_v2_cuda_to_fp32_t v2_to_fp32(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_row_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return dequantize_row_q4_1_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_row_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return dequantize_row_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return dequantize_row_q8_0_cuda;
        case GGML_V2_TYPE_F16: return dequantize_row_f16_cuda;
        default: return nullptr;
    }
}

ggml_v2_cuda_dmmv_t v2_dmmv(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_mul_mat_vec_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return dequantize_mul_mat_vec_q4_1_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_mul_mat_vec_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return dequantize_mul_mat_vec_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return dequantize_mul_mat_vec_q8_0_cuda;
        case GGML_V2_TYPE_F16: return dequantize_mul_mat_vec_f16_cuda;
        default: return nullptr;
    }
}

const ggml_v2_cuda_kernels v2_current_kernels = {v2_to_fp32, v2_dmmv};

// ---------------------------------------------------------------------------------------------
// module state of the current set

#define MAX_CUDA_BUFFERS 256

ggml_v2_cuda_buffer ggml_v2_cuda_buffer_pool[MAX_CUDA_BUFFERS];
ggml_v2_cuda_set ggml_v2_cuda_current;

ggml_v2_cuda_set & v2_set() {
    if (ggml_v2_cuda_current.path == nullptr) {
        ggml_v2_cuda_set_setup(ggml_v2_cuda_current, "otherarch/ggml_v2-cuda", &ggml_v2_cuda_runtime_api,
                               &v2_current_kernels, ggml_v2_cuda_buffer_pool, MAX_CUDA_BUFFERS);
    }
    return ggml_v2_cuda_current;
}

// the one probe of the process: -1 until asked
int v2_device_count = -1;

} // namespace

// ---------------------------------------------------------------------------------------------
// the seam of ggml_v2

int ggml_v2_cuda_device_count(void) {
    if (v2_device_count < 0) {
        v2_device_count = ggml_v2_cuda_count_devices(ggml_v2_cuda_runtime_api);
    }
    return v2_device_count;
}

void ggml_v2_init_cublas(void) {
    ggml_v2_cuda_set_start(v2_set());
}

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                              struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_can_mul_mat_impl(src0, src1, dst);
}

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                  struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_use_f16_impl(src0, src1, dst);
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_get_wsize_impl(src0, src1, dst);
}

void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                          struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    ggml_v2_cuda_set_mul_mat(v2_set(), src0, src1, dst, wdata, wsize);
}

bool ggml_v2_cuda_try_transform_tensor(struct ggml_v2_tensor * tensor) {
    ggml_v2_cuda_set & set = v2_set();
    if (set.handle == nullptr) {
        // the current set never started (no device, or the older layout): nothing moves
        return false;
    }
    return ggml_v2_cuda_set_transform_tensor(set, tensor);
}

void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor) {
    ggml_v2_cuda_try_transform_tensor(tensor);
}

void * ggml_v2_cuda_host_malloc(size_t size) {
    if (ggml_v2_cuda_device_count() <= 0) {
        return nullptr;
    }
    return ggml_v2_cuda_set_host_malloc(v2_set(), size);
}

void ggml_v2_cuda_host_free(void * ptr) {
    if (ptr != nullptr) {
        ggml_v2_cuda_set_host_free(v2_set(), ptr);
    }
}
