#pragma once

// Bodies of the ggml_v2 GPU kernels, both kernel sets.
//
// Every per-value device function and every per-thread kernel body is written once here as a
// host-and-device function: the .cu units wrap them in __global__ kernels, and the tests run
// the same bodies on the CPU with a loop that stands in for the grid. Compiled by a plain C++
// compiler, V2_HD is empty and this header is ordinary inline C++.

#include "ggml_v2-quants.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(__CUDACC__)
#define V2_HD __host__ __device__ __forceinline__
#else
#define V2_HD inline
#endif

#define CUDA_DEQUANT_THREADS 256
#define CUDA_DMMV_BLOCK_SIZE 32

namespace v2_kernels {

V2_HD float bits_to_float(uint32_t bits) {
#if defined(__CUDA_ARCH__)
    return __uint_as_float(bits);
#else
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
#endif
}

// exact binary16 -> binary32 (the same bits on the host and on the device)
V2_HD float half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1fu;
    const uint32_t m = h & 0x3ffu;
    if (e == 0) {
        // zero or subnormal: m * 2^-24, exact in binary32
        const float v = (float)m * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    if (e == 31) {
        return bits_to_float(sign | 0x7f800000u | (m << 13));
    }
    return bits_to_float(sign | ((e + 112u) << 23) | (m << 13));
}

// byte-wise read of the 32-bit high-bit word (the field is not 4-byte aligned)
V2_HD uint32_t load_u32(const uint8_t * p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// ---------------------------------------------------------------------------------------------
// current kernel set (newer layout: byte j holds values j and j + 16 of its block)
//
// dequantize_<type>(vx, ib, iqs, v0, v1): the pair of values that quant index iqs of block ib
// stands for; for the 4- and 5-bit types the pair is (iqs, iqs + 16), for q8_0 and F16
// (iqs, iqs + 1).

V2_HD void dequantize_q4_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx;
    const float d = x[ib].scale;
    const int b = x[ib].quants[iqs];
    v0 = (float)((b & 15) - 8) * d;
    v1 = (float)((b >> 4) - 8) * d;
}

V2_HD void dequantize_q4_1(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx;
    const float d = x[ib].scale;
    const float m = x[ib].min;
    const int b = x[ib].quants[iqs];
    v0 = fmaf((float)(b & 15), d, m);
    v1 = fmaf((float)(b >> 4), d, m);
}

V2_HD void dequantize_q5_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *)vx;
    const float d = half_to_float(x[ib].scale);
    const uint32_t h = load_u32(x[ib].high_bits);
    const int b = x[ib].quants[iqs];
    const int h0 = (int)((h >> iqs) & 1u) << 4;
    const int h1 = (int)((h >> (iqs + 16)) & 1u) << 4;
    v0 = (float)(((b & 15) | h0) - 16) * d;
    v1 = (float)(((b >> 4) | h1) - 16) * d;
}

V2_HD void dequantize_q5_1(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *)vx;
    const float d = half_to_float(x[ib].scale);
    const float m = half_to_float(x[ib].min);
    const uint32_t h = load_u32(x[ib].high_bits);
    const int b = x[ib].quants[iqs];
    const int h0 = (int)((h >> iqs) & 1u) << 4;
    const int h1 = (int)((h >> (iqs + 16)) & 1u) << 4;
    v0 = fmaf((float)((b & 15) | h0), d, m);
    v1 = fmaf((float)((b >> 4) | h1), d, m);
}

V2_HD void dequantize_q8_0(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx;
    const float d = x[ib].scale;
    v0 = (float)x[ib].quants[iqs] * d;
    v1 = (float)x[ib].quants[iqs + 1] * d;
}

V2_HD void convert_f16(const void * vx, int ib, int iqs, float & v0, float & v1) {
    const uint16_t * x = (const uint16_t *)vx;
    v0 = half_to_float(x[ib * 32 + iqs]);
    v1 = half_to_float(x[ib * 32 + iqs + 1]);
}

typedef void (*dequantize_fn)(const void * vx, int ib, int iqs, float & v0, float & v1);

// dequantize_block<qk, qr>: thread t of block b of a grid of ceil(k / 256) blocks of 256 threads
// writes the pair of value i = 256 b + 2 t (nothing when i >= k); neighbouring blocks may write
// a pair twice with the same result.
template <int qk, int qr, dequantize_fn dequantize>
V2_HD void dequantize_block_thread(const void * vx, float * y, int k, int block, int thread) {
    const int i = block * CUDA_DEQUANT_THREADS + 2 * thread;
    if (i >= k) {
        return;
    }
    const int ib = i / qk;
    const int iqs = (i % qk) / qr;
    const int base = i - i % qk;
    const int o = qr == 1 ? 1 : qk / 2;
    float v0, v1;
    dequantize(vx, ib, iqs, v0, v1);
    y[base + iqs] = v0;
    y[base + iqs + o] = v1;
}

// dequantize_mul_mat_vec<block_size, qk, qr>: the running sum of thread t of block row (one block
// of block_size threads per row); the block then reduces the sums in shared memory.
template <int block_size, int qk, int qr, dequantize_fn dequantize>
V2_HD float dequantize_mul_mat_vec_thread(const void * vx, const float * y, int ncols, int row, int thread) {
    const int o = qr == 1 ? 1 : qk / 2;
    float sum = 0.0f;
    for (int i = 0; i < ncols / block_size; i += 2) {
        const int col = i * block_size + 2 * thread;
        if (col >= ncols) {
            continue;
        }
        const int ib = (row * ncols + col) / qk;
        const int iqs = (col % qk) / qr;
        const int base = col - col % qk;
        float v0, v1;
        dequantize(vx, ib, iqs, v0, v1);
        sum = fmaf(v0, y[base + iqs], sum);
        sum = fmaf(v1, y[base + iqs + o], sum);
    }
    return sum;
}

// one halving step of the shared-memory reduction: thread t < s adds entry t + s into entry t
V2_HD void reduce_step(float * tmp, int s, int thread) {
    if (thread < s) {
        tmp[thread] += tmp[thread + s];
    }
}

// ---------------------------------------------------------------------------------------------
// legacy kernel set (older layout: byte j holds values 2j and 2j + 1): one thread per block,
// block b writes its whole block

V2_HD void dequantize_block_q4_0(const void * vx, float * y, int b) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx;
    const float d = x[b].scale;
    for (int j = 0; j < GGML_V2_QK4_0 / 2; j++) {
        const int q = x[b].quants[j];
        y[b * GGML_V2_QK4_0 + 2 * j] = (float)((q & 15) - 8) * d;
        y[b * GGML_V2_QK4_0 + 2 * j + 1] = (float)((q >> 4) - 8) * d;
    }
}

V2_HD void dequantize_block_q4_1(const void * vx, float * y, int b) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx;
    const float d = x[b].scale;
    const float m = x[b].min;
    for (int j = 0; j < GGML_V2_QK4_1 / 2; j++) {
        const int q = x[b].quants[j];
        y[b * GGML_V2_QK4_1 + 2 * j] = fmaf((float)(q & 15), d, m);
        y[b * GGML_V2_QK4_1 + 2 * j + 1] = fmaf((float)(q >> 4), d, m);
    }
}

V2_HD void dequantize_block_q4_2(const void * vx, float * y, int b) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *)vx;
    const float d = half_to_float(x[b].scale);
    for (int j = 0; j < GGML_V2_QK4_2 / 2; j++) {
        const int q = x[b].quants[j];
        y[b * GGML_V2_QK4_2 + 2 * j] = (float)((q & 15) - 8) * d;
        y[b * GGML_V2_QK4_2 + 2 * j + 1] = (float)((q >> 4) - 8) * d;
    }
}

V2_HD void dequantize_block_q4_3(const void * vx, float * y, int b) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *)vx;
    const float d = half_to_float(x[b].scale);
    const float m = half_to_float(x[b].min);
    for (int j = 0; j < GGML_V2_QK4_3 / 2; j++) {
        const int q = x[b].quants[j];
        y[b * GGML_V2_QK4_3 + 2 * j] = fmaf((float)(q & 15), d, m);
        y[b * GGML_V2_QK4_3 + 2 * j + 1] = fmaf((float)(q >> 4), d, m);
    }
}

V2_HD void dequantize_block_q5_0(const void * vx, float * y, int b) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *)vx;
    const float d = half_to_float(x[b].scale);
    const uint32_t h = load_u32(x[b].high_bits);
    for (int j = 0; j < GGML_V2_QK5_0 / 2; j++) {
        const int q = x[b].quants[j];
        const int h0 = (int)((h >> (2 * j)) & 1u) << 4;
        const int h1 = (int)((h >> (2 * j + 1)) & 1u) << 4;
        y[b * GGML_V2_QK5_0 + 2 * j] = (float)(((q & 15) | h0) - 16) * d;
        y[b * GGML_V2_QK5_0 + 2 * j + 1] = (float)(((q >> 4) | h1) - 16) * d;
    }
}

V2_HD void dequantize_block_q5_1(const void * vx, float * y, int b) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *)vx;
    const float d = half_to_float(x[b].scale);
    const float m = half_to_float(x[b].min);
    const uint32_t h = load_u32(x[b].high_bits);
    for (int j = 0; j < GGML_V2_QK5_1 / 2; j++) {
        const int q = x[b].quants[j];
        const int h0 = (int)((h >> (2 * j)) & 1u) << 4;
        const int h1 = (int)((h >> (2 * j + 1)) & 1u) << 4;
        y[b * GGML_V2_QK5_1 + 2 * j] = fmaf((float)((q & 15) | h0), d, m);
        y[b * GGML_V2_QK5_1 + 2 * j + 1] = fmaf((float)((q >> 4) | h1), d, m);
    }
}

V2_HD void dequantize_block_q8_0(const void * vx, float * y, int b) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx;
    const float d = x[b].scale;
    for (int j = 0; j < GGML_V2_QK8_0; j++) {
        y[b * GGML_V2_QK8_0 + j] = (float)x[b].quants[j] * d;
    }
}

V2_HD void convert_fp16_to_fp32(const void * vx, float * y, int b) {
    const uint16_t * x = (const uint16_t *)vx;
    y[b] = half_to_float(x[b]);
}

} // namespace v2_kernels
