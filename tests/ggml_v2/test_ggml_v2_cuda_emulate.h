#pragma once

// The GPU kernels of both ggml_v2 kernel sets run on the CPU: a loop over the grid calls the
// same per-thread bodies that the __global__ kernels call, and the shared-memory reduction of
// the fused kernel runs step by step (the threads of one step touch disjoint entries, so a
// sequential step gives the device's result).

#include "ggml_v2-cuda-kernels.h"

#include <gtest/gtest.h>

namespace v2_emulate {

typedef void (*row_fn)(const void * vx, float * y, int k);
typedef void (*dmmv_fn)(const void * vx, const float * y, float * dst, int ncols, int nrows);

template <int qk, int qr, v2_kernels::dequantize_fn f>
void dequantize_row(const void * vx, float * y, int k) {
    const int blocks = (k + CUDA_DEQUANT_THREADS - 1) / CUDA_DEQUANT_THREADS;
    for (int b = 0; b < blocks; b++) {
        for (int t = 0; t < CUDA_DEQUANT_THREADS; t++) {
            v2_kernels::dequantize_block_thread<qk, qr, f>(vx, y, k, b, t);
        }
    }
}

template <int qk, int qr, v2_kernels::dequantize_fn f>
void dequantize_mul_mat_vec(const void * vx, const float * y, float * dst, int ncols, int nrows) {
    EXPECT_EQ(ncols % CUDA_DMMV_BLOCK_SIZE, 0);
    for (int row = 0; row < nrows; row++) {
        float tmp[CUDA_DMMV_BLOCK_SIZE];
        for (int t = 0; t < CUDA_DMMV_BLOCK_SIZE; t++) {
            tmp[t] = v2_kernels::dequantize_mul_mat_vec_thread<CUDA_DMMV_BLOCK_SIZE, qk, qr, f>(vx, y, ncols, row, t);
        }
        for (int s = CUDA_DMMV_BLOCK_SIZE / 2; s > 0; s >>= 1) {
            for (int t = 0; t < CUDA_DMMV_BLOCK_SIZE; t++) {
                v2_kernels::reduce_step(tmp, s, t);
            }
        }
        dst[row] = tmp[0];
    }
}

template <void (*body)(const void *, float *, int), int per_block>
void legacy_row(const void * vx, float * y, int k) {
    const int blocks = k / per_block;
    for (int b = 0; b < blocks; b++) {
        body(vx, y, b);
    }
}

// the current set's dequantizer of a type (the launcher's choice), null when it has none
inline row_fn current_row(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_row<32, 2, v2_kernels::dequantize_q4_0>;
        case GGML_V2_TYPE_Q4_1: return dequantize_row<32, 2, v2_kernels::dequantize_q4_1>;
        case GGML_V2_TYPE_Q5_0: return dequantize_row<32, 2, v2_kernels::dequantize_q5_0>;
        case GGML_V2_TYPE_Q5_1: return dequantize_row<32, 2, v2_kernels::dequantize_q5_1>;
        case GGML_V2_TYPE_Q8_0: return dequantize_row<32, 1, v2_kernels::dequantize_q8_0>;
        case GGML_V2_TYPE_F16: return dequantize_row<32, 1, v2_kernels::convert_f16>;
        default: return nullptr;
    }
}

inline dmmv_fn current_dmmv(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_mul_mat_vec<32, 2, v2_kernels::dequantize_q4_0>;
        case GGML_V2_TYPE_Q4_1: return dequantize_mul_mat_vec<32, 2, v2_kernels::dequantize_q4_1>;
        case GGML_V2_TYPE_Q5_0: return dequantize_mul_mat_vec<32, 2, v2_kernels::dequantize_q5_0>;
        case GGML_V2_TYPE_Q5_1: return dequantize_mul_mat_vec<32, 2, v2_kernels::dequantize_q5_1>;
        case GGML_V2_TYPE_Q8_0: return dequantize_mul_mat_vec<32, 1, v2_kernels::dequantize_q8_0>;
        case GGML_V2_TYPE_F16: return dequantize_mul_mat_vec<32, 1, v2_kernels::convert_f16>;
        default: return nullptr;
    }
}

// the legacy set's dequantizer of a type: grid k / 32, k / 16 or k blocks of one thread
inline row_fn legacy_row_of(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return legacy_row<v2_kernels::dequantize_block_q4_0, GGML_V2_QK4_0>;
        case GGML_V2_TYPE_Q4_1: return legacy_row<v2_kernels::dequantize_block_q4_1, GGML_V2_QK4_1>;
        case GGML_V2_TYPE_Q4_2: return legacy_row<v2_kernels::dequantize_block_q4_2, GGML_V2_QK4_2>;
        case GGML_V2_TYPE_Q4_3: return legacy_row<v2_kernels::dequantize_block_q4_3, GGML_V2_QK4_3>;
        case GGML_V2_TYPE_Q5_0: return legacy_row<v2_kernels::dequantize_block_q5_0, GGML_V2_QK5_0>;
        case GGML_V2_TYPE_Q5_1: return legacy_row<v2_kernels::dequantize_block_q5_1, GGML_V2_QK5_1>;
        case GGML_V2_TYPE_Q8_0: return legacy_row<v2_kernels::dequantize_block_q8_0, GGML_V2_QK8_0>;
        case GGML_V2_TYPE_F16: return legacy_row<v2_kernels::convert_fp16_to_fp32, 1>;
        default: return nullptr;
    }
}

} // namespace v2_emulate
