// Internal declarations shared by the ggml_v1 source files (not installed, not exported).
#pragma once

#include "ggml_v1.h"

#include <string.h>

#if defined(__F16C__) || defined(__AVX__) || defined(__AVX2__) || defined(__FMA__)
#include <immintrin.h>
#endif

// The library's invariant check: prints the condition with the library's source name and line,
// then aborts.
#define GGML_V1_SOURCE_NAME "otherarch/ggml_v1"

__attribute__((noreturn, visibility("hidden"))) void ggml_v1_assert_fail(int line, const char * cond);

#define GGML_V1_ASSERT(x)                                                                                           \
    do {                                                                                                            \
        if (!(x)) {                                                                                                 \
            ggml_v1_assert_fail(__LINE__, #x);                                                                      \
        }                                                                                                           \
    } while (0)

extern const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT];
extern const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT];

// Filled by the first ggml_v1_init of the process, read-only afterwards.
extern float ggml_v1_table_f32_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

// The accumulating constructors of the backward pass (plain, or in place on a).
struct ggml_v1_tensor * ggml_v1_add_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_sub_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace);

// Dot products of float and fp16 rows: the leading multiple of 32 elements in eight float lanes,
// the rest added one by one in double.
void ggml_v1_vec_dot_f32(const int n, float * s, const float * x, const float * y);
void ggml_v1_vec_dot_f16(const int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y);

// The fused kernels (ggml_v1-conv.cpp).
void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v,
                                            bool masked, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v,
                                            bool masked, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_ff(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * a,
                                      const struct ggml_v1_tensor * b0, const struct ggml_v1_tensor * b1,
                                      const struct ggml_v1_tensor * c0, const struct ggml_v1_tensor * c1,
                                      struct ggml_v1_tensor * dst);

// Evaluates one node for one phase and task.
void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor);

// ---- fp16 conversions (round to nearest even) -------------------------------------------------

static inline float v1_fp16_to_fp32_hw(ggml_v1_fp16_t h) {
#if defined(__F16C__)
    return _cvtsh_ss(h);
#else
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // subnormal half: mant * 2^-24
        float f = (float) mant * 5.9604644775390625e-8f;
        memcpy(&bits, &f, 4);
        bits |= sign;
    }
    float out;
    memcpy(&out, &bits, 4);
    return out;
#endif
}

static inline ggml_v1_fp16_t v1_fp32_to_fp16(float f) {
#if defined(__F16C__)
    return (ggml_v1_fp16_t) _cvtss_sh(f, 0);
#else
    uint32_t x;
    memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t a = x & 0x7fffffffu;
    if (a >= 0x7f800000u) {
        // infinity or NaN (NaN stays quiet)
        return (ggml_v1_fp16_t) (sign | 0x7c00u | (a > 0x7f800000u ? 0x200u | ((a >> 13) & 0x3ffu) : 0u));
    }
    if (a >= 0x477ff000u) {
        return (ggml_v1_fp16_t) (sign | 0x7c00u); // rounds to infinity
    }
    if (a < 0x38800000u) {
        // result is subnormal or zero: let the FPU round a + 0.5 (whose ulp is 2^-24)
        float v;
        memcpy(&v, &a, 4);
        const float t = v + 0.5f;
        uint32_t tb;
        memcpy(&tb, &t, 4);
        return (ggml_v1_fp16_t) (sign | (tb - 0x3f000000u));
    }
    const uint32_t odd = (a >> 13) & 1u;
    return (ggml_v1_fp16_t) (sign | ((a - 0x38000000u + 0xfffu + odd) >> 13));
#endif
}

// fp16 -> float through the table (exact).
static inline float v1_f16(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }
