// ggml_v2 GPU matrix products, legacy kernel set (older nibble layout, q4_2 and q4_3 included):
// one thread per quant block dequantizes the whole weight slice, then a single-precision GEMM.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2-cuda-legacy"

#include "ggml_v2-cuda.h"
#include "ggml_v2-cuda-host.h"
#include "ggml_v2-cuda-kernels.h"

#include <cuda_runtime.h>

namespace {

typedef void (*v2_block_fn)(const void * vx, float * y, int b);

template <v2_block_fn body>
__global__ void dequantize_block_legacy(const void * vx, float * y) {
    body(vx, y, (int)blockIdx.x);
}

template <v2_block_fn body>
void v2_launch_legacy(const void * vx, float * y, int blocks, ggml_v2_cuda_stream_t stream) {
    dequantize_block_legacy<body><<<blocks, 1, 0, (cudaStream_t)stream>>>(vx, y);
}

void dequantize_row_q4_0_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q4_0>(vx, y, k / GGML_V2_QK4_0, s);
}
void dequantize_row_q4_1_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q4_1>(vx, y, k / GGML_V2_QK4_1, s);
}
void dequantize_row_q4_2_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q4_2>(vx, y, k / GGML_V2_QK4_2, s);
}
void dequantize_row_q5_0_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q5_0>(vx, y, k / GGML_V2_QK5_0, s);
}
void dequantize_row_q5_1_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q5_1>(vx, y, k / GGML_V2_QK5_1, s);
}
void dequantize_row_q8_0_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q8_0>(vx, y, k / GGML_V2_QK8_0, s);
}
void convert_fp16_to_fp32_cuda_legacy(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::convert_fp16_to_fp32>(vx, y, k, s);
}

} // namespace

void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    v2_launch_legacy<v2_kernels::dequantize_block_q4_3>(vx, y, k / GGML_V2_QK4_3, s);
}

namespace {

ggml_v2_cuda_to_fp32_t v2_to_fp32_legacy(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_F16: return convert_fp16_to_fp32_cuda_legacy;
        case GGML_V2_TYPE_Q4_0: return dequantize_row_q4_0_cuda_legacy;
        case GGML_V2_TYPE_Q4_1: return dequantize_row_q4_1_cuda_legacy;
        case GGML_V2_TYPE_Q4_2: return dequantize_row_q4_2_cuda_legacy;
        case GGML_V2_TYPE_Q4_3: return dequantize_row_q4_3_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_row_q5_0_cuda_legacy;
        case GGML_V2_TYPE_Q5_1: return dequantize_row_q5_1_cuda_legacy;
        case GGML_V2_TYPE_Q8_0: return dequantize_row_q8_0_cuda_legacy;
        default: return nullptr;
    }
}

// no fused matrix-vector kernel in this set: every quantized product dequantizes
const ggml_v2_cuda_kernels v2_legacy_kernels = {v2_to_fp32_legacy, nullptr};

#define MAX_CUDA_BUFFERS 16

ggml_v2_cuda_buffer ggml_v2_cuda_buffer_pool_legacy[MAX_CUDA_BUFFERS];
ggml_v2_cuda_set ggml_v2_cuda_legacy;

ggml_v2_cuda_set & v2_set_legacy() {
    if (ggml_v2_cuda_legacy.path == nullptr) {
        ggml_v2_cuda_set_setup(ggml_v2_cuda_legacy, "otherarch/ggml_v2-cuda-legacy", &ggml_v2_cuda_runtime_api,
                               &v2_legacy_kernels, ggml_v2_cuda_buffer_pool_legacy, MAX_CUDA_BUFFERS);
    }
    return ggml_v2_cuda_legacy;
}

} // namespace

void ggml_v2_init_cublas_legacy(void) {
    ggml_v2_cuda_set_start(v2_set_legacy());
}

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                 struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    ggml_v2_cuda_set_mul_mat(v2_set_legacy(), src0, src1, dst, wdata, wsize);
}
