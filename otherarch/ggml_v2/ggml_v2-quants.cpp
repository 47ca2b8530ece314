// Row quantizers, dequantizers and dot products of the ggml_v2 block types, both nibble layouts.
//
// Numerics: every function has a plain scalar form; the vector forms (AVX2/FMA/F16C) keep the
// same lane assignment and reduction order, so both give identical bits. Dot products sum exact
// integer partial sums of four quants per lane (eight lanes), scale them with one fused
// multiply-add per lane and block, and reduce ((S0+S4)+(S2+S6))+((S1+S5)+(S3+S7)).

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2-quants.h"
#include "ggml_v2-f16mm.h"

#include <vector>
#include <math.h>
#include <float.h>
#include <stdint.h>
#include <string.h>
#include <type_traits>

#if defined(__AVX2__) || defined(__AVX__) || defined(__F16C__)
#include <immintrin.h>
#endif

float          ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

// ---------------------------------------------------------------------------------------------
// fp16 conversions

float ggml_v2_fp16_to_fp32_scalar(ggml_v2_fp16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp  = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t x;
    if (exp == 0) {
        if (mant == 0) {
            x = sign;
        } else {
            int e = -1;
            do {
                e++;
                mant <<= 1;
            } while (!(mant & 0x400));
            mant &= 0x3ff;
            x = sign | ((uint32_t)(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        x = sign | 0x7f800000u | (mant << 13);
    } else {
        x = sign | ((exp + 112) << 23) | (mant << 13);
    }
    float f;
    memcpy(&f, &x, 4);
    return f;
}

ggml_v2_fp16_t ggml_v2_fp32_to_fp16_scalar(float f) {
    uint32_t x;
    memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t exp  = (x >> 23) & 0xff;
    uint32_t mant = x & 0x7fffff;
    if (exp == 0xff) {
        if (mant) {
            return (ggml_v2_fp16_t)(sign | 0x7e00 | (mant >> 13)); // NaN, made quiet
        }
        return (ggml_v2_fp16_t)(sign | 0x7c00);
    }
    const int e = (int)exp - 127 + 15;
    if (e >= 31) {
        return (ggml_v2_fp16_t)(sign | 0x7c00);
    }
    if (e <= 0) {
        if (e < -10) {
            return (ggml_v2_fp16_t)sign;
        }
        mant |= 0x800000;
        const int shift = 14 - e;
        uint32_t h = mant >> shift;
        const uint32_t rem  = mant & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (h & 1))) {
            h++;
        }
        return (ggml_v2_fp16_t)(sign | h);
    }
    uint32_t h = ((uint32_t)e << 10) | (mant >> 13);
    const uint32_t rem = mant & 0x1fff;
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) {
        h++; // a carry into the exponent gives the next binade or infinity, as it should
    }
    return (ggml_v2_fp16_t)(sign | h);
}

static inline ggml_v2_fp16_t v2_f32_to_f16(float f) {
#if defined(__F16C__)
    return (ggml_v2_fp16_t)_cvtss_sh(f, 0);
#else
    return ggml_v2_fp32_to_fp16_scalar(f);
#endif
}

static inline float v2_f16_to_f32(ggml_v2_fp16_t h) {
    return ggml_v2_table_f32_f16[h];
}

// ---------------------------------------------------------------------------------------------
// small scalar helpers

static inline float v2_rne(float x) {
    return nearbyintf(x); // default rounding mode: to nearest, ties to even
}

static inline int v2_sat_i8(float r) {
    if (r > 127.0f) return 127;
    if (r < -128.0f) return -128;
    if (r != r) return 0;
    return (int)r;
}

static inline uint32_t v2_load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static inline void v2_store_u32(uint8_t * p, uint32_t v) {
    memcpy(p, &v, 4);
}

// value of largest magnitude, first of equal magnitudes wins
static inline float v2_signed_absmax(const float * x, int n) {
    float amax = 0.0f;
    float m = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = x[j];
        if (fabsf(v) > amax) {
            amax = fabsf(v);
            m = v;
        }
    }
    return m;
}

static inline void v2_minmax(const float * x, int n, float * mn, float * mx) {
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        if (x[j] < lo) lo = x[j];
        if (x[j] > hi) hi = x[j];
    }
    *mn = lo;
    *mx = hi;
}

// packs 32 (or 16) quants into nibbles: split halves (j, j+16) or neighbour pairs (2j, 2j+1); the
// pairs are masked to four bits, or taken as they are with MASK 0xFF
static inline void v2_pack_split(const uint8_t * q, uint8_t * out) {
    for (int j = 0; j < 16; j++) {
        out[j] = (uint8_t)((q[j] & 15) | ((q[j + 16] & 15) << 4));
    }
}

template <int MASK>
static inline void v2_pack_pairs(const uint8_t * q, uint8_t * out, int nbytes) {
    for (int j = 0; j < nbytes; j++) {
        out[j] = (uint8_t)((q[2 * j] & MASK) | ((q[2 * j + 1] & MASK) << 4));
    }
}

static inline void v2_unpack_split_scalar(const uint8_t * in, uint8_t * q) {
    for (int j = 0; j < 16; j++) {
        q[j]      = in[j] & 15;
        q[j + 16] = in[j] >> 4;
    }
}

static inline void v2_unpack_pairs_scalar(const uint8_t * in, uint8_t * q, int nbytes) {
    for (int j = 0; j < nbytes; j++) {
        q[2 * j]     = in[j] & 15;
        q[2 * j + 1] = in[j] >> 4;
    }
}

static inline uint32_t v2_high_bits(const uint8_t * q) {
    uint32_t h = 0;
    for (int k = 0; k < 32; k++) {
        h |= (uint32_t)((q[k] >> 4) & 1) << k;
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// block traits shared by the quantizers, dequantizers and dot products

template <typename B>
struct v2_blk;
#define V2_BLK(B, qk, bits, has_min)                                   \
    template <>                                                       \
    struct v2_blk<B> {                                                \
        static constexpr int QK = qk;                                 \
        static constexpr int BITS = bits;                             \
        static constexpr bool MIN = has_min;                          \
        static constexpr int OFF = has_min ? 0 : 1 << (bits - 1);     \
    };
V2_BLK(ggml_v2_block_q4_0, GGML_V2_QK4_0, 4, false)
V2_BLK(ggml_v2_block_q4_1, GGML_V2_QK4_1, 4, true)
V2_BLK(ggml_v2_block_q4_2, GGML_V2_QK4_2, 4, false)
V2_BLK(ggml_v2_block_q4_3, GGML_V2_QK4_3, 4, true)
V2_BLK(ggml_v2_block_q5_0, GGML_V2_QK5_0, 5, false)
V2_BLK(ggml_v2_block_q5_1, GGML_V2_QK5_1, 5, true)
#undef V2_BLK

// scale and minimum fields, float or fp16
static inline float v2_get(float v) { return v; }
static inline float v2_get(ggml_v2_fp16_t h) { return v2_f16_to_f32(h); }
static inline void v2_put(float & field, float v) { field = v; }
static inline void v2_put(ggml_v2_fp16_t & field, float v) { field = v2_f32_to_f16(v); }

// the unsigned values of a block in value order, the fifth bit included
template <bool SPLIT, typename B>
static inline void v2_block_values(const B & b, uint8_t * q) {
    if constexpr (SPLIT) {
        v2_unpack_split_scalar(b.quants, q);
    } else {
        v2_unpack_pairs_scalar(b.quants, q, v2_blk<B>::QK / 2);
    }
    if constexpr (v2_blk<B>::BITS == 5) {
        const uint32_t h = v2_load_u32(b.high_bits);
        for (int j = 0; j < 32; j++) q[j] = (uint8_t)(q[j] | (((h >> j) & 1) << 4));
    }
}

enum v2_pack_kind { V2_PACK_SPLIT, V2_PACK_PAIRS, V2_PACK_PAIRS_RAW };

template <v2_pack_kind PACK, typename B>
static inline void v2_block_store(const uint8_t * q, B & b) {
    if constexpr (v2_blk<B>::BITS == 5) {
        v2_store_u32(b.high_bits, v2_high_bits(q));
    }
    if constexpr (PACK == V2_PACK_SPLIT) {
        v2_pack_split(q, b.quants);
    } else {
        v2_pack_pairs<PACK == V2_PACK_PAIRS ? 15 : 0xFF>(q, b.quants, v2_blk<B>::QK / 2);
    }
}

// ---------------------------------------------------------------------------------------------
// 4- and 5-bit quantizers
//
// One pass over the blocks of a row. The scale comes from the value of largest magnitude m
// (d = m / -2^(bits-1)) or, for the types with a minimum, from the range (d = (max - min) /
// (2^bits - 1)); every value t (x, or x - min) becomes round(t, 1/d) and the block is packed.

template <typename B, v2_pack_kind PACK, typename R>
static inline void v2_quantize_blocks(const float * x, void * vy, int k, R round) {
    typedef v2_blk<B> T;
    B * y = (B *)vy;
    const int nb = k / T::QK;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * T::QK;
        float mn = 0.0f;
        float d;
        if constexpr (T::MIN) {
            float mx;
            v2_minmax(xb, T::QK, &mn, &mx);
            d = (mx - mn) / (float)((1 << T::BITS) - 1);
            v2_put(y[i].min, mn);
        } else {
            d = v2_signed_absmax(xb, T::QK) * (-1.0f / (float)(1 << (T::BITS - 1)));
        }
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        v2_put(y[i].scale, d);
        uint8_t q[T::QK];
        for (int j = 0; j < T::QK; j++) {
            q[j] = (uint8_t)round(T::MIN ? xb[j] - mn : xb[j], id);
        }
        v2_block_store<PACK>(q, y[i]);
    }
}

static inline int v2_trunc_below(float v, int top) {
    const int r = (int)v;
    return r < top ? r : top;
}

static inline int v2_round_q4(float t, float id) { return v2_trunc_below(t * id + 8.5f, 15); }
static inline int v2_round_q5(float t, float id) { return v2_trunc_below(t * id + 16.5f, 31); }
static inline int v2_round_half_up(float t, float id) { return (int)(t * id + 0.5f); }

void ggml_v2_quantize_row_q4_0_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_0, V2_PACK_SPLIT>(x, y, k, v2_round_q4);
}

void ggml_v2_quantize_row_q4_0_reference_v2(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_0, V2_PACK_PAIRS>(x, y, k, [](float t, float id) {
        const int v = (int8_t)roundf(t * id) + 8;
        return v < 15 ? v : 15;
    });
}

void ggml_v2_quantize_row_q4_2_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_2, V2_PACK_PAIRS>(x, y, k, v2_round_q4);
}

void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q5_0, V2_PACK_SPLIT>(x, y, k, v2_round_q5);
}

void ggml_v2_quantize_row_q5_0_reference_v2(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q5_0, V2_PACK_PAIRS>(x, y, k, v2_round_q5);
}

void ggml_v2_quantize_row_q4_1_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_1, V2_PACK_SPLIT>(x, y, k, [](float t, float id) {
        return v2_trunc_below(t * id + 0.5f, 15);
    });
}

void ggml_v2_quantize_row_q4_1_reference_v2(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_1, V2_PACK_PAIRS_RAW>(x, y, k,
                                                              [](float t, float id) { return (int)roundf(t * id); });
}

void ggml_v2_quantize_row_q4_3_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_3, V2_PACK_PAIRS_RAW>(x, y, k, v2_round_half_up);
}

void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q5_1, V2_PACK_SPLIT>(x, y, k, v2_round_half_up);
}

void ggml_v2_quantize_row_q5_1_reference_v2(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q5_1, V2_PACK_PAIRS>(x, y, k, v2_round_half_up);
}

// fast forms: the same as the reference forms, except for the older layout's q4_0 and q4_1
void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_0_reference(x, y, k); }
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_1_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference(x, y, k); }
void ggml_v2_quantize_row_q4_2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_2_reference(x, y, k); }
void ggml_v2_quantize_row_q4_3(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_3_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference_v2(x, y, k); }
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference_v2(x, y, k); }

// older-layout q4_0: m is the maximum unless the minimum is larger in magnitude (a tie takes +a)
void ggml_v2_quantize_row_q4_0_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *)vy;
    const int nb = k / GGML_V2_QK4_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * 32;
        float mn, mx;
        v2_minmax(xb, 32, &mn, &mx);
        const float m = fabsf(mn) <= mx ? mx : mn;
        const float mul = m != 0.0f ? -8.0f / m : 0.0f;
        y[i].scale = m * (-1.0f / 8.0f);
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            const int v = v2_sat_i8(v2_rne(xb[j] * mul)) + 8;
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        v2_block_store<V2_PACK_PAIRS>(q, y[i]);
    }
}

void ggml_v2_quantize_row_q4_1_v2(const float * x, void * y, int k) {
    v2_quantize_blocks<ggml_v2_block_q4_1, V2_PACK_PAIRS_RAW>(x, y, k, [](float t, float id) {
        return v2_sat_i8(v2_rne(t * id));
    });
}

// ---------------------------------------------------------------------------------------------
// 8-bit quantizers
//
// Reference forms: scale amax/127, quants roundf(x / scale). Fast forms: multiplier 127/amax,
// round to nearest even, saturate. The partner types keep the scaled sums of their quants.

static inline void v2_set_sums(ggml_v2_block_q8_0 &, float, int, int) {}
static inline void v2_set_sums(ggml_v2_block_q8_1 & b, float d, int s0, int s1) {
    b.scaled_sum = (float)(s0 + s1) * d;
}
static inline void v2_set_sums(ggml_v2_block_q8_1b & b, float d, int s0, int s1) {
    b.scaled_sum_lo = (float)s0 * d;
    b.scaled_sum_hi = (float)s1 * d;
}

static inline float v2_absmax(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = fabsf(x[j]);
        amax = amax > v ? amax : v;
    }
    return amax;
}

template <typename B>
static void v2_quantize_q8_ref(const float * x, void * vy, int k) {
    B * y = (B *)vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * 32;
        const float amax = v2_absmax(xb, 32);
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        int s0 = 0, s1 = 0;
        for (int j = 0; j < 32; j++) {
            y[i].quants[j] = (int8_t)roundf(xb[j] * id);
            if (j < 16) s0 += y[i].quants[j]; else s1 += y[i].quants[j];
        }
        y[i].scale = d;
        v2_set_sums(y[i], d, s0, s1);
    }
}

void ggml_v2_quantize_row_q8_0_reference(const float * x, void * y, int k) {
    v2_quantize_q8_ref<ggml_v2_block_q8_0>(x, y, k);
}
void ggml_v2_quantize_row_q8_0_reference_v2(const float * x, void * y, int k) {
    v2_quantize_q8_ref<ggml_v2_block_q8_0>(x, y, k);
}
void ggml_v2_quantize_row_q8_1_reference(const float * x, void * y, int k) {
    v2_quantize_q8_ref<ggml_v2_block_q8_1>(x, y, k);
}
void ggml_v2_quantize_row_q8_1b_reference(const float * x, void * y, int k) {
    v2_quantize_q8_ref<ggml_v2_block_q8_1b>(x, y, k);
}

// Quantizes one block of 32; gives the scale and the integer sums of quants 0..15 and 16..31.
static inline float v2_q8_fast_block_scalar(const float * xb, int8_t * q, int * s0, int * s1) {
    const float amax = v2_absmax(xb, 32);
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    int a = 0, b = 0;
    for (int j = 0; j < 32; j++) {
        const int v = v2_sat_i8(v2_rne(xb[j] * id));
        q[j] = (int8_t)v;
        if (j < 16) a += v; else b += v;
    }
    *s0 = a;
    *s1 = b;
    return d;
}

#if defined(__AVX2__)
static inline float v2_hmax_ps(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

static inline int v2_hsum_epi32_128(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

static inline float v2_q8_fast_block_avx2(const float * xb, int8_t * q, int * s0, int * s1) {
    __m256 v0 = _mm256_loadu_ps(xb);
    __m256 v1 = _mm256_loadu_ps(xb + 8);
    __m256 v2 = _mm256_loadu_ps(xb + 16);
    __m256 v3 = _mm256_loadu_ps(xb + 24);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 mx = _mm256_andnot_ps(sign, v0);
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v1));
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v2));
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v3));
    const float amax = v2_hmax_ps(mx);
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);
    v0 = _mm256_round_ps(_mm256_mul_ps(v0, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256i i0 = _mm256_cvtps_epi32(v0);
    __m256i i1 = _mm256_cvtps_epi32(v1);
    __m256i i2 = _mm256_cvtps_epi32(v2);
    __m256i i3 = _mm256_cvtps_epi32(v3);
    // saturate to the signed byte range before summing, as the packs below do
    const __m256i lo = _mm256_set1_epi32(-128), hi = _mm256_set1_epi32(127);
    i0 = _mm256_min_epi32(_mm256_max_epi32(i0, lo), hi);
    i1 = _mm256_min_epi32(_mm256_max_epi32(i1, lo), hi);
    i2 = _mm256_min_epi32(_mm256_max_epi32(i2, lo), hi);
    i3 = _mm256_min_epi32(_mm256_max_epi32(i3, lo), hi);
    const __m256i a01 = _mm256_add_epi32(i0, i1);
    const __m256i a23 = _mm256_add_epi32(i2, i3);
    *s0 = v2_hsum_epi32_128(_mm_add_epi32(_mm256_castsi256_si128(a01), _mm256_extracti128_si256(a01, 1)));
    *s1 = v2_hsum_epi32_128(_mm_add_epi32(_mm256_castsi256_si128(a23), _mm256_extracti128_si256(a23, 1)));
    __m256i p01 = _mm256_packs_epi32(i0, i1);
    __m256i p23 = _mm256_packs_epi32(i2, i3);
    __m256i p = _mm256_packs_epi16(p01, p23);
    p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *)q, p);
    return d;
}
#endif

template <typename B, bool SIMD>
static void v2_quantize_q8_fast(const float * x, void * vy, int k) {
    B * y = (B *)vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++) {
        int s0, s1;
#if defined(__AVX2__)
        const float d = SIMD ? v2_q8_fast_block_avx2(x + i * 32, y[i].quants, &s0, &s1)
                             : v2_q8_fast_block_scalar(x + i * 32, y[i].quants, &s0, &s1);
#else
        const float d = v2_q8_fast_block_scalar(x + i * 32, y[i].quants, &s0, &s1);
#endif
        y[i].scale = d;
        v2_set_sums(y[i], d, s0, s1);
    }
}

void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k) { v2_quantize_q8_fast<ggml_v2_block_q8_0, true>(x, y, k); }
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k) { v2_quantize_q8_fast<ggml_v2_block_q8_1, true>(x, y, k); }
void ggml_v2_quantize_row_q8_1b(const float * x, void * y, int k) { v2_quantize_q8_fast<ggml_v2_block_q8_1b, true>(x, y, k); }
void ggml_v2_quantize_row_q8_0_v2(const float * x, void * y, int k) { v2_quantize_q8_fast<ggml_v2_block_q8_0, true>(x, y, k); }

// ---------------------------------------------------------------------------------------------
// dequantizers: value = (q - offset) * scale, or q * scale + min (product first)

template <typename B, bool SPLIT>
static void v2_dequantize_blocks(const void * vx, float * y, int k) {
    typedef v2_blk<B> T;
    const B * x = (const B *)vx;
    const int nb = k / T::QK;
    for (int i = 0; i < nb; i++) {
        const float d = v2_get(x[i].scale);
        uint8_t q[T::QK];
        v2_block_values<SPLIT>(x[i], q);
        float * yb = y + i * T::QK;
        if constexpr (T::MIN) {
            const float m = v2_get(x[i].min);
            for (int j = 0; j < T::QK; j++) yb[j] = (float)q[j] * d + m;
        } else {
            for (int j = 0; j < T::QK; j++) yb[j] = (float)((int)q[j] - T::OFF) * d;
        }
    }
}

#define V2_DEQUANTIZE(name, B, SPLIT) \
    void name(const void * x, float * y, int k) { v2_dequantize_blocks<B, SPLIT>(x, y, k); }
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_0, ggml_v2_block_q4_0, true)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_0_v2, ggml_v2_block_q4_0, false)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_1, ggml_v2_block_q4_1, true)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_1_v2, ggml_v2_block_q4_1, false)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_2, ggml_v2_block_q4_2, false)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q4_3, ggml_v2_block_q4_3, false)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q5_0, ggml_v2_block_q5_0, true)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q5_0_v2, ggml_v2_block_q5_0, false)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q5_1, ggml_v2_block_q5_1, true)
V2_DEQUANTIZE(ggml_v2_dequantize_row_q5_1_v2, ggml_v2_block_q5_1, false)
#undef V2_DEQUANTIZE

void ggml_v2_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx;
    const int nb = k / GGML_V2_QK8_0;
    for (int i = 0; i < nb; i++) {
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)x[i].quants[j] * x[i].scale;
    }
}

void ggml_v2_dequantize_row_q8_0_v2(const void * x, float * y, int k) { ggml_v2_dequantize_row_q8_0(x, y, k); }

// ---------------------------------------------------------------------------------------------
// dot products
//
// Every x block type is described by how its 32 integers a_k and its per-lane scales and
// correction come out; one scalar and one AVX2 driver per kind share these descriptions.

enum v2_xkind {
    V2_X_Q4_0_SPLIT, V2_X_Q4_0_PAIRS,
    V2_X_Q4_1_SPLIT, V2_X_Q4_1_PAIRS,
    V2_X_Q5_0_SPLIT, V2_X_Q5_0_PAIRS,
    V2_X_Q5_1_SPLIT, V2_X_Q5_1_PAIRS,
    V2_X_Q8_0,
    V2_X_Q4_2, V2_X_Q4_3,
};

enum v2_ykind { V2_Y_Q8_0, V2_Y_Q8_1, V2_Y_Q8_1B };

// the 32-value kinds with nibbles: block type and layout
template <int XK>
struct v2_xk {
    typedef typename std::conditional<(XK < V2_X_Q4_1_SPLIT), ggml_v2_block_q4_0,
            typename std::conditional<(XK < V2_X_Q5_0_SPLIT), ggml_v2_block_q4_1,
            typename std::conditional<(XK < V2_X_Q5_1_SPLIT), ggml_v2_block_q5_0,
                                      ggml_v2_block_q5_1>::type>::type>::type type;
    static constexpr bool split = XK % 2 == 0;
};

static inline const int8_t * v2_y_quants(const void * vy, v2_ykind yk, int i) {
    switch (yk) {
        case V2_Y_Q8_0: return ((const ggml_v2_block_q8_0 *)vy)[i].quants;
        case V2_Y_Q8_1: return ((const ggml_v2_block_q8_1 *)vy)[i].quants;
        default:        return ((const ggml_v2_block_q8_1b *)vy)[i].quants;
    }
}

static inline float v2_y_scale(const void * vy, v2_ykind yk, int i) {
    switch (yk) {
        case V2_Y_Q8_0: return ((const ggml_v2_block_q8_0 *)vy)[i].scale;
        case V2_Y_Q8_1: return ((const ggml_v2_block_q8_1 *)vy)[i].scale;
        default:        return ((const ggml_v2_block_q8_1b *)vy)[i].scale;
    }
}

// correction of a block with minimum m: m times the scaled sum of the y block
static inline float v2_min_corr(float m, const void * vy, v2_ykind yk, int i) {
    if (yk == V2_Y_Q8_1) {
        return m * ((const ggml_v2_block_q8_1 *)vy)[i].scaled_sum;
    }
    const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
    return (yb->scaled_sum_lo + yb->scaled_sum_hi) * m;
}

// the two 16-value blocks of q4_2 / q4_3 that face y block i: lane scales and their correction
template <int XK>
using v2_half_t = typename std::conditional<XK == V2_X_Q4_2, ggml_v2_block_q4_2, ggml_v2_block_q4_3>::type;

template <int XK>
static inline void v2_half_blocks(const void * vx, int i, const void * vy, float * s0, float * s1, float * corr) {
    const v2_half_t<XK> * x = (const v2_half_t<XK> *)vx + 2 * i;
    *s0 = v2_f16_to_f32(x[0].scale);
    *s1 = v2_f16_to_f32(x[1].scale);
    *corr = 0.0f;
    if constexpr (XK == V2_X_Q4_3) {
        const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
        *corr = v2_f16_to_f32(x[0].min) * yb->scaled_sum_lo + v2_f16_to_f32(x[1].min) * yb->scaled_sum_hi;
    }
}

// integers a_k of x block i (32 of them, in value order), lane scales for the first and the
// second half of the lanes (equal except for q4_2/q4_3), and the block's correction term
template <int XK>
static inline void v2_x_block_scalar(const void * vx, int i, int8_t * a, float * sx0, float * sx1, float * corr,
                                     const void * vy, v2_ykind yk) {
    uint8_t q[32];
    *corr = 0.0f;
    if constexpr (XK < V2_X_Q8_0) {
        typedef typename v2_xk<XK>::type B;
        typedef v2_blk<B> T;
        const B * x = (const B *)vx + i;
        v2_block_values<v2_xk<XK>::split>(*x, q);
        for (int j = 0; j < 32; j++) a[j] = (int8_t)(q[j] - T::OFF);
        *sx0 = *sx1 = v2_get(x->scale);
        if constexpr (T::MIN) {
            *corr = v2_min_corr(v2_get(x->min), vy, yk, i);
        }
    } else if constexpr (XK == V2_X_Q8_0) {
        const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx + i;
        memcpy(a, x->quants, 32);
        *sx0 = *sx1 = x->scale;
    } else {
        typedef v2_half_t<XK> B;
        const B * x = (const B *)vx + 2 * i;
        v2_block_values<false>(x[0], q);
        v2_block_values<false>(x[1], q + 16);
        for (int j = 0; j < 32; j++) a[j] = (int8_t)(q[j] - v2_blk<B>::OFF);
        v2_half_blocks<XK>(vx, i, vy, sx0, sx1, corr);
    }
}

static constexpr bool v2_has_corr(int xk) {
    return xk == V2_X_Q4_1_SPLIT || xk == V2_X_Q4_1_PAIRS || xk == V2_X_Q5_1_SPLIT || xk == V2_X_Q5_1_PAIRS ||
           xk == V2_X_Q4_3;
}

static inline float v2_reduce8(const float * S) {
    return ((S[0] + S[4]) + (S[2] + S[6])) + ((S[1] + S[5]) + (S[3] + S[7]));
}

template <int XK, int YK>
static void v2_vec_dot_scalar(int n, float * s, const void * vx, const void * vy) {
    const v2_ykind yk = (v2_ykind)YK;
    const int nb = n / 32;
    float S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float C = 0.0f;
    for (int i = 0; i < nb; i++) {
        int8_t a[32];
        float sx0, sx1, corr;
        v2_x_block_scalar<XK>(vx, i, a, &sx0, &sx1, &corr, vy, yk);
        const int8_t * b = v2_y_quants(vy, yk, i);
        const float sy = v2_y_scale(vy, yk, i);
        const float d0 = sx0 * sy;
        const float d1 = sx1 * sy;
        for (int l = 0; l < 8; l++) {
            int P = 0;
            for (int t = 0; t < 4; t++) P += (int)a[4 * l + t] * (int)b[4 * l + t];
            S[l] = fmaf((float)P, l < 4 ? d0 : d1, S[l]);
        }
        if (v2_has_corr(XK)) C = C + corr;
    }
    *s = v2_reduce8(S) + C;
}

#if defined(__AVX2__)
static inline __m256i v2_unpack_split_avx2(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *)qs);
    const __m256i v = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
}

static inline __m256i v2_unpack_pairs128_avx2(__m128i t) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(t, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(t, 4), m4);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

static inline __m256i v2_unpack_pairs_avx2(const uint8_t * qs) {
    return v2_unpack_pairs128_avx2(_mm_loadu_si128((const __m128i *)qs));
}

// byte k = 0x10 when bit k of the 32-bit word is set, else 0
static inline __m256i v2_bits_to_0x10(uint32_t w) {
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303LL, 0x0202020202020202LL, 0x0101010101010101LL, 0);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int)w), shuf);
    v = _mm256_or_si256(v, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfeLL));
    v = _mm256_cmpeq_epi8(v, _mm256_set1_epi64x(-1));
    return _mm256_and_si256(v, _mm256_set1_epi8(0x10));
}

// integer partial sums P_l of 8 lanes as floats; x signed
static inline __m256 v2_dot_i8_signed(__m256i x, __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    const __m256i d16 = _mm256_maddubs_epi16(ax, sy);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(d16, _mm256_set1_epi16(1)));
}

// x unsigned (0..31)
static inline __m256 v2_dot_u8(__m256i x, __m256i y) {
    const __m256i d16 = _mm256_maddubs_epi16(x, y);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(d16, _mm256_set1_epi16(1)));
}

static inline float v2_reduce8_avx(__m256 acc) {
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1)); // S0+S4 .. S3+S7
    r = _mm_add_ps(r, _mm_movehl_ps(r, r)); // (S0+S4)+(S2+S6), (S1+S5)+(S3+S7)
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

template <int XK, int YK>
static void v2_vec_dot_avx2(int n, float * s, const void * vx, const void * vy) {
    const v2_ykind yk = (v2_ykind)YK;
    const int nb = n / 32;
    __m256 acc = _mm256_setzero_ps();
    float C = 0.0f;
    for (int i = 0; i < nb; i++) {
        const __m256i by = _mm256_loadu_si256((const __m256i *)v2_y_quants(vy, yk, i));
        const float sy = v2_y_scale(vy, yk, i);
        __m256 p;
        __m256 d;
        if constexpr (XK < V2_X_Q8_0) {
            typedef typename v2_xk<XK>::type B;
            typedef v2_blk<B> T;
            const B * x = (const B *)vx + i;
            __m256i bx = v2_xk<XK>::split ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
            if constexpr (T::BITS == 5) {
                bx = _mm256_or_si256(bx, v2_bits_to_0x10(v2_load_u32(x->high_bits)));
            }
            if constexpr (T::MIN) {
                p = v2_dot_u8(bx, by);
            } else {
                bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(T::OFF));
                p = v2_dot_i8_signed(bx, by);
            }
            d = _mm256_set1_ps(v2_get(x->scale) * sy);
            if constexpr (T::MIN) {
                C = C + v2_min_corr(v2_get(x->min), vy, yk, i);
            }
        } else if constexpr (XK == V2_X_Q8_0) {
            const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx + i;
            const __m256i bx = _mm256_loadu_si256((const __m256i *)x->quants);
            p = v2_dot_i8_signed(bx, by);
            d = _mm256_set1_ps(x->scale * sy);
        } else {
            // q4_2 / q4_3: two 16-value blocks face one 32-value y block
            const v2_half_t<XK> * x = (const v2_half_t<XK> *)vx + 2 * i;
            uint64_t w0, w1;
            memcpy(&w0, x[0].quants, 8);
            memcpy(&w1, x[1].quants, 8);
            float s0, s1, corr;
            v2_half_blocks<XK>(vx, i, vy, &s0, &s1, &corr);
            if (XK == V2_X_Q4_3) C = C + corr;
            __m256i bx = v2_unpack_pairs128_avx2(_mm_set_epi64x((long long)w1, (long long)w0));
            if (XK == V2_X_Q4_2) {
                bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(8));
                p = v2_dot_i8_signed(bx, by);
            } else {
                p = v2_dot_u8(bx, by);
            }
            const float d0 = s0 * sy;
            const float d1 = s1 * sy;
            d = _mm256_set_m128(_mm_set1_ps(d1), _mm_set1_ps(d0));
        }
        acc = _mm256_fmadd_ps(d, p, acc);
    }
    *s = v2_reduce8_avx(acc) + C;
}
#define V2_DOT_FAST v2_vec_dot_avx2
#else
#define V2_DOT_FAST v2_vec_dot_scalar
#endif

#define V2_DOT(name, XK, YK)                                                                          \
    void name(const int n, float * s, const void * x, const void * y) { V2_DOT_FAST<XK, YK>(n, s, x, y); } \
    static void name##_scalar(const int n, float * s, const void * x, const void * y) {               \
        v2_vec_dot_scalar<XK, YK>(n, s, x, y);                                                        \
    }

V2_DOT(ggml_v2_vec_dot_q4_0_q8_0, V2_X_Q4_0_SPLIT, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q4_1_q8_1, V2_X_Q4_1_SPLIT, V2_Y_Q8_1)
V2_DOT(ggml_v2_vec_dot_q5_0_q8_0, V2_X_Q5_0_SPLIT, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q5_1_q8_1, V2_X_Q5_1_SPLIT, V2_Y_Q8_1)
V2_DOT(ggml_v2_vec_dot_q8_0_q8_0, V2_X_Q8_0, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q4_0_q8_0_v2, V2_X_Q4_0_PAIRS, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q4_1_q8_1b, V2_X_Q4_1_PAIRS, V2_Y_Q8_1B)
V2_DOT(ggml_v2_vec_dot_q4_2_q8_0, V2_X_Q4_2, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q4_3_q8_1b, V2_X_Q4_3, V2_Y_Q8_1B)
V2_DOT(ggml_v2_vec_dot_q5_0_q8_0_v2, V2_X_Q5_0_PAIRS, V2_Y_Q8_0)
V2_DOT(ggml_v2_vec_dot_q5_1_q8_1b, V2_X_Q5_1_PAIRS, V2_Y_Q8_1B)
V2_DOT(ggml_v2_vec_dot_q8_0_q8_0_v2, V2_X_Q8_0, V2_Y_Q8_0)

#undef V2_DOT
#undef V2_DOT_FAST

// The per-thread scratch of the panels (unpacked rows, scales, minima): at least need bytes from
// an address aligned to align (a power of two); it grows and is kept for the thread's later calls.
static uint8_t * v2_panel_scratch(size_t need, size_t align) {
    static thread_local std::vector<uint8_t> buf;
    if (buf.size() < need + align) buf.resize(need + align);
    return (uint8_t *)(((uintptr_t)buf.data() + align - 1) & ~(uintptr_t)(align - 1));
}

// ---------------------------------------------------------------------------------------------
// Tiles of dot products: R rows of x against C converted rows of y in one pass over the blocks,
// so that every x block is unpacked once for C columns, every y block is loaded once for R rows,
// and R·C independent accumulator chains hide the latency of the fused multiply-add. Each of the
// R·C results goes through exactly the operations of the single dot product above, lane by lane
// and block by block: the integer partial sums P_l are exact however they are formed (here the
// unsigned quants times y, less OFF times the lane's sum of y, where the single product moves the
// signs), then the same scale product, the same fused accumulation, the same correction sum and
// the same final reduction.

#if defined(__AVX2__)
// quants of x block i: unsigned (0..31) for the nibble kinds, signed bytes for q8_0; the lane
// scales of the two halves and the minima (the block's, or for q4_3 the two half blocks')
template <int XK>
static inline __m256i v2_tile_x(const void * vx, int i, float * s0, float * s1, float * m0, float * m1) {
    if constexpr (XK < V2_X_Q8_0) {
        typedef typename v2_xk<XK>::type B;
        typedef v2_blk<B> T;
        const B * x = (const B *)vx + i;
        __m256i bx = v2_xk<XK>::split ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
        if constexpr (T::BITS == 5) {
            bx = _mm256_or_si256(bx, v2_bits_to_0x10(v2_load_u32(x->high_bits)));
        }
        *s0 = *s1 = v2_get(x->scale);
        if constexpr (T::MIN) *m0 = v2_get(x->min);
        return bx;
    } else if constexpr (XK == V2_X_Q8_0) {
        const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx + i;
        *s0 = *s1 = x->scale;
        return _mm256_loadu_si256((const __m256i *)x->quants);
    } else {
        const v2_half_t<XK> * x = (const v2_half_t<XK> *)vx + 2 * i;
        uint64_t w0, w1;
        memcpy(&w0, x[0].quants, 8);
        memcpy(&w1, x[1].quants, 8);
        *s0 = v2_f16_to_f32(x[0].scale);
        *s1 = v2_f16_to_f32(x[1].scale);
        if constexpr (XK == V2_X_Q4_3) {
            *m0 = v2_f16_to_f32(x[0].min);
            *m1 = v2_f16_to_f32(x[1].min);
        }
        return v2_unpack_pairs128_avx2(_mm_set_epi64x((long long)w1, (long long)w0));
    }
}

template <int XK>
static constexpr int v2_tile_off() {
    return XK == V2_X_Q4_0_SPLIT || XK == V2_X_Q4_0_PAIRS || XK == V2_X_Q4_2 ? 8
           : XK == V2_X_Q5_0_SPLIT || XK == V2_X_Q5_0_PAIRS                ? 16
                                                                             : 0;
}

// bytes of x per 32 values, and how many such steps ahead the weights are prefetched
template <int XK>
static constexpr size_t v2_tile_bytes() {
    if constexpr (XK < V2_X_Q8_0) {
        return sizeof(typename v2_xk<XK>::type);
    } else if constexpr (XK == V2_X_Q8_0) {
        return sizeof(ggml_v2_block_q8_0);
    } else {
        return 2 * sizeof(v2_half_t<XK>);
    }
}
#define V2_TILE_PREFETCH 16

template <int XK, int YK, int R, int C>
static void v2_vec_dot_tile_avx2(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy,
                                 size_t by) {
    const v2_ykind yk = (v2_ykind)YK;
    constexpr int OFF = v2_tile_off<XK>();
    const int nb = n / 32;
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256 acc[R][C];
    float corr[R][C];
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) {
            acc[r][c] = _mm256_setzero_ps();
            corr[r][c] = 0.0f;
        }
    }
    for (int i = 0; i < nb; i++) {
        __m256i yq[C], yoff[C];
        float sy[C];
        for (int c = 0; c < C; c++) {
            const void * y = (const char *)vy + c * by;
            yq[c] = _mm256_loadu_si256((const __m256i *)v2_y_quants(y, yk, i));
            sy[c] = v2_y_scale(y, yk, i);
            if constexpr (OFF != 0) {
                const __m256i sum4 = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, yq[c]), ones16);
                yoff[c] = _mm256_slli_epi32(sum4, OFF == 8 ? 3 : 4);
            }
        }
        for (int r = 0; r < R; r++) {
            const void * x = (const char *)vx + r * bx;
            // the weights stream from memory: ask for them a few cache lines ahead of use
            _mm_prefetch((const char *)x + (size_t)(i + V2_TILE_PREFETCH) * v2_tile_bytes<XK>(), _MM_HINT_T0);
            float s0, s1, m0 = 0.0f, m1 = 0.0f;
            const __m256i xq = v2_tile_x<XK>(x, i, &s0, &s1, &m0, &m1);
            for (int c = 0; c < C; c++) {
                __m256 p;
                if constexpr (XK == V2_X_Q8_0) {
                    p = v2_dot_i8_signed(xq, yq[c]);
                } else {
                    __m256i p32 = _mm256_madd_epi16(_mm256_maddubs_epi16(xq, yq[c]), ones16);
                    if constexpr (OFF != 0) p32 = _mm256_sub_epi32(p32, yoff[c]);
                    p = _mm256_cvtepi32_ps(p32);
                }
                __m256 d;
                if constexpr (XK == V2_X_Q4_2 || XK == V2_X_Q4_3) {
                    const float d0 = s0 * sy[c];
                    const float d1 = s1 * sy[c];
                    d = _mm256_set_m128(_mm_set1_ps(d1), _mm_set1_ps(d0));
                } else {
                    d = _mm256_set1_ps(s0 * sy[c]);
                }
                acc[r][c] = _mm256_fmadd_ps(d, p, acc[r][c]);
                if constexpr (XK == V2_X_Q4_3) {
                    const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)((const char *)vy + c * by) + i;
                    corr[r][c] = corr[r][c] + (m0 * yb->scaled_sum_lo + m1 * yb->scaled_sum_hi);
                } else if constexpr (v2_has_corr(XK)) {
                    corr[r][c] = corr[r][c] + v2_min_corr(m0, (const char *)vy + c * by, yk, i);
                }
            }
        }
    }
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) s[c * ss + r] = v2_reduce8_avx(acc[r][c]) + corr[r][c];
    }
}

#endif

// ---------------------------------------------------------------------------------------------
// 512-bit forms of the tiles and panels (AVX-512 F/BW/VL with VNNI and VBMI): one register holds
// the eight lanes of two rows facing the same column, so one instruction serves two (row, column)
// pairs. The unsigned-by-signed four-product sums of VNNI give the integer lane sums directly;
// the signed kinds start them from minus OFF times the lane's sum of y (q8_0 is read with its
// sign bit flipped, that is as quant + 128), which leaves every P_l exact. Scale products,
// fused accumulation, corrections and the final reduction are the 256-bit tile's, lane by lane.

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512VNNI__) && \
    defined(__AVX512VBMI__)
#define V2_AVX512 1
// the compiler's 512-bit intrinsics start some results from a deliberately undefined register,
// which its uninitialised-use analysis reports once they are inlined here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// rows of the one-column tile
#define V2_TILE_ROWS_512 8

template <int XK>
static constexpr int v2_z_off() {
    return XK == V2_X_Q8_0 ? 128 : v2_tile_off<XK>();
}

// the kinds read two 16-value blocks per step
template <int XK>
static constexpr bool v2_z_halves() {
    return XK == V2_X_Q4_2 || XK == V2_X_Q4_3;
}

// Nibble kinds: the quant bytes of two rows sit in the two 256-bit halves (32-value kinds: the 16
// quant bytes of each row in the low 256 bits, row 0 first); the byte permutation brings to byte
// k of row h the byte that holds value k, the multishift moves its nibble to the bottom.
template <int XK>
static inline __m512i v2_z_perm() {
    alignas(64) uint8_t idx[64];
    for (int h = 0; h < 2; h++) {
        for (int k = 0; k < 32; k++) {
            int b;
            if constexpr (v2_z_halves<XK>()) {
                typedef v2_half_t<XK> B;
                const int oq = (int)offsetof(B, quants);
                b = 32 * h + (k < 16 ? oq + k / 2 : (int)sizeof(B) + oq + (k - 16) / 2);
            } else if constexpr (XK < V2_X_Q8_0 && v2_xk<XK>::split) {
                b = 16 * h + (k & 15);
            } else {
                b = 16 * h + k / 2;
            }
            idx[32 * h + k] = (uint8_t)b;
        }
    }
    return _mm512_load_si512(idx);
}

template <int XK>
static inline __m512i v2_z_shift() {
    alignas(64) uint8_t ctl[64];
    for (int j = 0; j < 64; j++) {
        const int k = j & 31;
        bool high;
        if constexpr (!v2_z_halves<XK>() && XK < V2_X_Q8_0 && v2_xk<XK>::split) {
            high = k >= 16;
        } else {
            high = k & 1;
        }
        ctl[j] = (uint8_t)(8 * (j & 7) + (high ? 4 : 0));
    }
    return _mm512_load_si512(ctl);
}

// the halves of the scales of the four 16-value blocks of two rows, spread to their lanes (words
// 0..15: four lanes per block), and for q4_3 their minima (words 16..19)
template <int XK>
static inline __m512i v2_z_half_words() {
    typedef v2_half_t<XK> B;
    constexpr int w = (int)sizeof(B) / 2;
    constexpr int ms = (int)offsetof(B, scale) / 2;
    constexpr int mm = XK == V2_X_Q4_3 ? (int)offsetof(v2_half_t<V2_X_Q4_3>, min) / 2 : 0;
    return _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16 + w + mm, 16 + mm, w + mm, mm,
                            16 + w + ms, 16 + w + ms, 16 + w + ms, 16 + w + ms, 16 + ms, 16 + ms, 16 + ms, 16 + ms,
                            w + ms, w + ms, w + ms, w + ms, ms, ms, ms, ms);
}

// block i of rows x0 and x1: the 2 x 32 unsigned quants, the lane scales (lanes 0..7 row 0,
// 8..15 row 1) and the minima (for q4_3 in *mv: the first and second half block of row 0, then
// of row 1; for the other kinds with a minimum m[0] for row 0 and m[2] for row 1). The fp16
// fields are converted by the processor: for every half that is not a NaN that is the table's
// value, and a NaN turns quiet in the first product either way.
template <int XK>
static inline __m512i v2_z_x2(const char * x0, const char * x1, int i, __m512i perm, __m512i shift, __m512 * sv,
                              float * m, __m128 * mv) {
    if constexpr (XK == V2_X_Q8_0) {
        const ggml_v2_block_q8_0 * b0 = (const ggml_v2_block_q8_0 *)x0 + i;
        const ggml_v2_block_q8_0 * b1 = (const ggml_v2_block_q8_0 *)x1 + i;
        *sv = _mm512_mask_mov_ps(_mm512_set1_ps(b0->scale), 0xFF00, _mm512_set1_ps(b1->scale));
        const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *)b0->quants)),
                                             _mm256_loadu_si256((const __m256i *)b1->quants), 1);
        return _mm512_xor_si512(q, _mm512_set1_epi8((char)0x80));
    } else if constexpr (v2_z_halves<XK>()) {
        typedef v2_half_t<XK> B;
        const B * b0 = (const B *)x0 + 2 * i;
        const B * b1 = (const B *)x1 + 2 * i;
        // the two blocks of each row, read without touching the bytes after them
        const __mmask32 mb = (__mmask32)((1u << (2 * sizeof(B))) - 1);
        const __m512i raw = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_maskz_loadu_epi8(mb, b0)),
                                               _mm256_maskz_loadu_epi8(mb, b1), 1);
        const __m512i hw = _mm512_permutexvar_epi16(v2_z_half_words<XK>(), raw);
        *sv = _mm512_cvtph_ps(_mm512_castsi512_si256(hw));
        if constexpr (XK == V2_X_Q4_3) *mv = _mm_cvtph_ps(_mm512_extracti32x4_epi32(hw, 2));
        const __m512i q = _mm512_multishift_epi64_epi8(shift, _mm512_permutexvar_epi8(perm, raw));
        return _mm512_and_si512(q, _mm512_set1_epi8(0x0F));
    } else {
        typedef typename v2_xk<XK>::type B;
        typedef v2_blk<B> T;
        const B * b0 = (const B *)x0 + i;
        const B * b1 = (const B *)x1 + i;
        *sv = _mm512_mask_mov_ps(_mm512_set1_ps(v2_get(b0->scale)), 0xFF00, _mm512_set1_ps(v2_get(b1->scale)));
        if constexpr (T::MIN) {
            m[0] = v2_get(b0->min);
            m[2] = v2_get(b1->min);
        }
        const __m256i raw = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)b1->quants),
                                             _mm_loadu_si128((const __m128i *)b0->quants));
        __m512i q = _mm512_multishift_epi64_epi8(shift, _mm512_permutexvar_epi8(perm, _mm512_castsi256_si512(raw)));
        q = _mm512_and_si512(q, _mm512_set1_epi8(0x0F));
        if constexpr (T::BITS == 5) {
            const __mmask64 hb = (__mmask64)v2_load_u32(b0->high_bits) | (__mmask64)v2_load_u32(b1->high_bits) << 32;
            q = _mm512_mask_add_epi8(q, hb, q, _mm512_set1_epi8(0x10));
        }
        return q;
    }
}

// y block i of a column in both halves, and the start of its lane sums: minus OFF times the
// lane's sum of y (zero for the kinds without offset)
template <int OFF>
static inline __m512i v2_z_y(const void * vy, v2_ykind yk, int i, __m512i * start) {
    const __m512i yq = _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)v2_y_quants(vy, yk, i)));
    const __m512i zero = _mm512_setzero_si512();
    if constexpr (OFF != 0) {
        *start = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, _mm512_set1_epi8((char)OFF), yq));
    } else {
        *start = zero;
    }
    return yq;
}

// the results of the two rows of an accumulator
static inline void v2_z_store2(float * s0, float * s1, __m512 acc, float c0, float c1) {
    *s0 = v2_reduce8_avx(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 0))) + c0;
    *s1 = v2_reduce8_avx(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1))) + c1;
}

// the running sums of two rows: eight lanes each, and their corrections (for q4_3 in lanes 0
// and 1 of c2)
struct v2_z_pair {
    __m512 acc;
    __m128 c2;
    float c0, c1;
};

// R rows against one column, read straight from the weights; the pairs of rows are named, not
// indexed, so that the compiler keeps their sums in registers
template <int XK, int YK, int R>
static void v2_vec_dot_tile_avx512(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy,
                                   size_t by) {
    static_assert(R == 8, "four pairs of rows");
    const v2_ykind yk = (v2_ykind)YK;
    constexpr int OFF = v2_z_off<XK>();
    const int nb = n / 32;
    const __m512i perm = v2_z_perm<XK>();
    const __m512i shift = v2_z_shift<XK>();
    const v2_z_pair zero = {_mm512_setzero_ps(), _mm_setzero_ps(), 0.0f, 0.0f};
    v2_z_pair q0 = zero, q1 = zero, q2 = zero, q3 = zero;
    for (int i = 0; i < nb; i++) {
        __m512i start;
        const __m512i yq = v2_z_y<OFF>(vy, yk, i, &start);
        const __m512 sy = _mm512_set1_ps(v2_y_scale(vy, yk, i));
        __m128 lohi = _mm_setzero_ps();
        if constexpr (XK == V2_X_Q4_3) {
            // scaled_sum_lo, scaled_sum_hi, twice
            const __m128 two = _mm_castsi128_ps(
                _mm_loadl_epi64((const __m128i *)&((const ggml_v2_block_q8_1b *)vy)[i].scaled_sum_lo));
            lohi = _mm_movelh_ps(two, two);
        }
        auto pair = [&](int p, v2_z_pair & q) __attribute__((always_inline)) {
            const char * x0 = (const char *)vx + 2 * p * bx;
            const char * x1 = x0 + bx;
            // the weights stream from memory: a few blocks ahead in these rows, and the same
            // place in the rows of the next tile, which the thread usually takes next (a
            // prefetch past the matrix is harmless)
            _mm_prefetch(x0 + (size_t)(i + V2_TILE_PREFETCH) * v2_tile_bytes<XK>(), _MM_HINT_T0);
            _mm_prefetch(x1 + (size_t)(i + V2_TILE_PREFETCH) * v2_tile_bytes<XK>(), _MM_HINT_T0);
            _mm_prefetch(x0 + R * bx + (size_t)i * v2_tile_bytes<XK>(), _MM_HINT_T1);
            _mm_prefetch(x1 + R * bx + (size_t)i * v2_tile_bytes<XK>(), _MM_HINT_T1);
            __m512 sv;
            float m[4];
            __m128 mv;
            const __m512i xq = v2_z_x2<XK>(x0, x1, i, perm, shift, &sv, m, &mv);
            const __m512 pl = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(start, xq, yq));
            q.acc = _mm512_fmadd_ps(_mm512_mul_ps(sv, sy), pl, q.acc);
            if constexpr (XK == V2_X_Q4_3) {
                // per row: first minimum times scaled_sum_lo, plus second minimum times scaled_sum_hi
                const __m128 t = _mm_mul_ps(mv, lohi);
                q.c2 = _mm_add_ps(q.c2, _mm_hadd_ps(t, t));
            } else if constexpr (v2_has_corr(XK)) {
                q.c0 = q.c0 + v2_min_corr(m[0], vy, yk, i);
                q.c1 = q.c1 + v2_min_corr(m[2], vy, yk, i);
            }
        };
        pair(0, q0);
        pair(1, q1);
        pair(2, q2);
        pair(3, q3);
    }
    auto store = [&](int p, v2_z_pair q) __attribute__((always_inline)) {
        if constexpr (XK == V2_X_Q4_3) {
            q.c0 = _mm_cvtss_f32(q.c2);
            q.c1 = _mm_cvtss_f32(_mm_movehdup_ps(q.c2));
        }
        v2_z_store2(s + 2 * p, s + 2 * p + 1, q.acc, q.c0, q.c1);
    };
    store(0, q0);
    store(1, q1);
    store(2, q2);
    store(3, q3);
}

// A panel's pass over C columns: the R unpacked rows (buffer as the 256-bit panel's, quants
// already unsigned) with their lane scales, eight per row and block, and minima.
template <int XK, int YK, int R, int C>
static void v2_panel_cols_avx512(int nb, float * s, size_t ss, const uint8_t * xb, const float * sl, const float * m0,
                                 const float * m1, const void * vy, size_t by, const char * pf, size_t bx) {
    const v2_ykind yk = (v2_ykind)YK;
    constexpr int OFF = v2_z_off<XK>();
    constexpr int P = R / 2;
    __m512 acc[P][C];
    __m256 corr[C];
    for (int c = 0; c < C; c++) {
        for (int p = 0; p < P; p++) acc[p][c] = _mm512_setzero_ps();
        corr[c] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        __m512i yq[C], start[C];
        if (pf != NULL) {
            // the rows of the next panel, while this one computes
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) _mm_prefetch(pf + r * bx + (size_t)i * v2_tile_bytes<XK>(), _MM_HINT_T1);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; c++) yq[c] = v2_z_y<OFF>((const char *)vy + c * by, yk, i, &start[c]);
#pragma GCC unroll 8
        for (int p = 0; p < P; p++) {
            const __m512i xq = _mm512_load_si512((const __m512i *)(xb + ((size_t)i * R + 2 * p) * 32));
            const __m512 sv = _mm512_load_ps(sl + ((size_t)i * R + 2 * p) * 8);
#pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                const __m512 pl = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(start[c], xq, yq[c]));
                const __m512 d = _mm512_mul_ps(sv, _mm512_set1_ps(v2_y_scale((const char *)vy + c * by, yk, i)));
                acc[p][c] = _mm512_fmadd_ps(d, pl, acc[p][c]);
            }
        }
        if constexpr (v2_has_corr(XK)) {
            static_assert(R == 8, "the corrections of the eight rows are one register");
            const __m256 mv0 = _mm256_load_ps(m0 + (size_t)i * R);
            for (int c = 0; c < C; c++) {
                const void * y = (const char *)vy + c * by;
                __m256 t;
                if constexpr (XK == V2_X_Q4_3) {
                    const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)y + i;
                    const __m256 mv1 = _mm256_load_ps(m1 + (size_t)i * R);
                    t = _mm256_add_ps(_mm256_mul_ps(mv0, _mm256_set1_ps(yb->scaled_sum_lo)),
                                      _mm256_mul_ps(mv1, _mm256_set1_ps(yb->scaled_sum_hi)));
                } else if constexpr (YK == V2_Y_Q8_1) {
                    t = _mm256_mul_ps(mv0, _mm256_set1_ps(((const ggml_v2_block_q8_1 *)y)[i].scaled_sum));
                } else {
                    const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)y + i;
                    t = _mm256_mul_ps(_mm256_set1_ps(yb->scaled_sum_lo + yb->scaled_sum_hi), mv0);
                }
                corr[c] = _mm256_add_ps(corr[c], t);
            }
        }
    }
    for (int c = 0; c < C; c++) {
        alignas(32) float cr[R];
        _mm256_store_ps(cr, corr[c]);
        for (int p = 0; p < P; p++) v2_z_store2(s + c * ss + 2 * p, s + c * ss + 2 * p + 1, acc[p][c], cr[2 * p], cr[2 * p + 1]);
    }
}

// columns per pass: four, the sixteen accumulators of eight rows and the four columns' y blocks
// filling the registers
#define V2_PANEL_COLS_512 4

template <int XK, int YK, int R>
static void v2_vec_dot_panel_avx512(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy,
                                    size_t by, int cols) {
    const int nb = n / 32;
    const size_t qbytes = (size_t)nb * R * 32;
    uint8_t * xb = v2_panel_scratch(2 * qbytes + 2 * (size_t)nb * R * sizeof(float), 64);
    float * sl = (float *)(xb + qbytes);
    float * m0 = sl + (size_t)nb * R * 8;
    float * m1 = m0 + (size_t)nb * R;
    // unpacked two rows at a time, as the one-column tile reads them
    const __m512i perm = v2_z_perm<XK>();
    const __m512i shift = v2_z_shift<XK>();
    for (int i = 0; i < nb; i++) {
#pragma GCC unroll 8
        for (int r = 0; r < R; r += 2) {
            const char * x0 = (const char *)vx + r * bx;
            const size_t at = (size_t)i * R + r;
            __m512 sv;
            float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            __m128 mv = _mm_setzero_ps();
            _mm512_store_si512((__m512i *)(xb + at * 32), v2_z_x2<XK>(x0, x0 + bx, i, perm, shift, &sv, m, &mv));
            _mm512_store_ps(sl + at * 8, sv);
            if constexpr (XK == V2_X_Q4_3) {
                alignas(16) float mm[4];
                _mm_store_ps(mm, mv);
                m0[at] = mm[0], m1[at] = mm[1], m0[at + 1] = mm[2], m1[at + 1] = mm[3];
            } else {
                m0[at] = m[0], m0[at + 1] = m[2];
            }
        }
    }
    // the first pass over the columns also fetches the rows of the next panel, which the thread
    // usually takes next (a prefetch past the matrix is harmless)
    const char * pf = (const char *)vx + R * bx;
    int c = 0;
    for (; c + V2_PANEL_COLS_512 <= cols; c += V2_PANEL_COLS_512, pf = NULL) {
        v2_panel_cols_avx512<XK, YK, R, V2_PANEL_COLS_512>(nb, s + c * ss, ss, xb, sl, m0, m1, (const char *)vy + c * by,
                                                           by, pf, bx);
    }
    const void * y = (const char *)vy + c * by;
    switch (cols - c) {
        case 3: v2_panel_cols_avx512<XK, YK, R, 3>(nb, s + c * ss, ss, xb, sl, m0, m1, y, by, pf, bx); break;
        case 2: v2_panel_cols_avx512<XK, YK, R, 2>(nb, s + c * ss, ss, xb, sl, m0, m1, y, by, pf, bx); break;
        case 1: v2_panel_cols_avx512<XK, YK, R, 1>(nb, s + c * ss, ss, xb, sl, m0, m1, y, by, pf, bx); break;
        default: break;
    }
}
#pragma GCC diagnostic pop
#endif

#if defined(V2_AVX512)
#define V2_TILES(XK, YK) {{v2_vec_dot_tile_avx512<XK, YK, V2_TILE_ROWS_512>, V2_TILE_ROWS_512, 1}, {v2_vec_dot_tile_avx2<XK, YK, 4, 2>, 4, 2}}
#elif defined(__AVX2__)
#define V2_TILES(XK, YK) {{v2_vec_dot_tile_avx2<XK, YK, 8, 1>, 8, 1}, {v2_vec_dot_tile_avx2<XK, YK, 4, 2>, 4, 2}}
#else
#define V2_TILES(XK, YK) {}
#endif

static const ggml_v2_tile_fns_t v2_tiles_new[GGML_V2_TYPE_COUNT] = {
    /* F32, F16 */ {}, {},
    /* Q4_0 */ V2_TILES(V2_X_Q4_0_SPLIT, V2_Y_Q8_0),
    /* Q4_1 */ V2_TILES(V2_X_Q4_1_SPLIT, V2_Y_Q8_1),
    /* Q4_2, Q4_3 */ {}, {},
    /* Q5_0 */ V2_TILES(V2_X_Q5_0_SPLIT, V2_Y_Q8_0),
    /* Q5_1 */ V2_TILES(V2_X_Q5_1_SPLIT, V2_Y_Q8_1),
    /* Q8_0 */ V2_TILES(V2_X_Q8_0, V2_Y_Q8_0),
};

static const ggml_v2_tile_fns_t v2_tiles_old[GGML_V2_TYPE_COUNT] = {
    /* F32, F16 */ {}, {},
    /* Q4_0 */ V2_TILES(V2_X_Q4_0_PAIRS, V2_Y_Q8_0),
    /* Q4_1 */ V2_TILES(V2_X_Q4_1_PAIRS, V2_Y_Q8_1B),
    /* Q4_2 */ V2_TILES(V2_X_Q4_2, V2_Y_Q8_0),
    /* Q4_3 */ V2_TILES(V2_X_Q4_3, V2_Y_Q8_1B),
    /* Q5_0 */ V2_TILES(V2_X_Q5_0_PAIRS, V2_Y_Q8_0),
    /* Q5_1 */ V2_TILES(V2_X_Q5_1_PAIRS, V2_Y_Q8_1B),
    /* Q8_0 */ V2_TILES(V2_X_Q8_0, V2_Y_Q8_0),
};
#undef V2_TILES

ggml_v2_tile_fns_t ggml_v2_row_tile_fns(enum ggml_v2_type type, bool unshuffled) {
    if ((int)type < 0 || type >= GGML_V2_TYPE_COUNT) return ggml_v2_tile_fns_t{};
    return unshuffled ? v2_tiles_new[type] : v2_tiles_old[type];
}

// ---------------------------------------------------------------------------------------------
// Panels: R rows of x against every column. The rows are unpacked once into a per-thread buffer,
// block by block (the R rows' 32 unsigned quants next to each other), with their scales and
// minima, so that a pass over C columns only loads them. Per pair and block the work is the
// tile's: the integer lane sums (the offset of the signed kinds taken off the exact 16-bit pair
// sums), the same single-precision scale product, broadcast from memory, the same fused
// accumulation, correction sum and final reduction.

#if defined(__AVX2__)
// the short loops over the registers of a tile: unrolled before the accumulators are assigned
#define V2_UNROLL _Pragma("GCC unroll 32")
// One pass of the blocks i0..i1 of the panel over C columns. The accumulators and corrections of
// every pair live in st (C·R vectors, then C·R floats) between passes, so that a long row goes in
// chunks whose unpacked rows stay in the first-level cache; each pair still sums its blocks in
// order. first: the sums start at zero; last: the results are reduced and stored.
template <int XK, int YK, int R, int C>
static void v2_panel_cols(int i0, int i1, bool first, bool last, float * s, size_t ss, const uint8_t * xb,
                          const float * sx, const float * mx, const float * sl, const float * mx1, const void * vy,
                          size_t by, float * st) {
    const v2_ykind yk = (v2_ykind)YK;
    constexpr int OFF = v2_tile_off<XK>();
    constexpr bool halves = XK == V2_X_Q4_2 || XK == V2_X_Q4_3;
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256 acc[R * C];
    float corr[R * C];
    V2_UNROLL
    for (int k = 0; k < R * C; k++) {
        acc[k] = first ? _mm256_setzero_ps() : _mm256_load_ps(st + 8 * k);
        corr[k] = first ? 0.0f : st[8 * R * C + k];
    }
    for (int i = i0; i < i1; i++) {
        __m256i yq[C], yoff[C];
        // the R scale products of each column at once (R is 8), broadcast from memory below
        alignas(32) float d[C][R];
        V2_UNROLL
        for (int c = 0; c < C; c++) {
            const void * y = (const char *)vy + c * by;
            yq[c] = _mm256_loadu_si256((const __m256i *)v2_y_quants(y, yk, i));
            if constexpr (OFF != 0) yoff[c] = _mm256_maddubs_epi16(_mm256_set1_epi8(OFF), yq[c]);
            if constexpr (!halves) {
                _mm256_store_ps(d[c], _mm256_mul_ps(_mm256_load_ps(sx + (size_t)i * R), _mm256_set1_ps(v2_y_scale(y, yk, i))));
            }
        }
        V2_UNROLL
        for (int r = 0; r < R; r++) {
            const __m256i xq = _mm256_load_si256((const __m256i *)(xb + ((size_t)i * R + r) * 32));
            V2_UNROLL
            for (int c = 0; c < C; c++) {
                __m256i d16 = _mm256_maddubs_epi16(xq, yq[c]);
                if constexpr (OFF != 0) d16 = _mm256_sub_epi16(d16, yoff[c]);
                const __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(d16, ones16));
                const void * y = (const char *)vy + c * by;
                if constexpr (halves) {
                    // q4_2/q4_3: the row's lane scales (first half block in lanes 0..3, second in
                    // 4..7) times the column's
                    const __m256 dv = _mm256_mul_ps(_mm256_load_ps(sl + ((size_t)i * R + r) * 8), _mm256_set1_ps(v2_y_scale(y, yk, i)));
                    acc[r * C + c] = _mm256_fmadd_ps(dv, p, acc[r * C + c]);
                } else {
                    acc[r * C + c] = _mm256_fmadd_ps(_mm256_broadcast_ss(&d[c][r]), p, acc[r * C + c]);
                }
                if constexpr (XK == V2_X_Q4_3) {
                    const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)y + i;
                    corr[r * C + c] = corr[r * C + c] + (mx[i * R + r] * yb->scaled_sum_lo + mx1[i * R + r] * yb->scaled_sum_hi);
                } else if constexpr (v2_has_corr(XK)) {
                    corr[r * C + c] = corr[r * C + c] + v2_min_corr(mx[i * R + r], y, yk, i);
                }
            }
        }
    }
    if (last) {
        V2_UNROLL
        for (int r = 0; r < R; r++) {
            V2_UNROLL
            for (int c = 0; c < C; c++) s[c * ss + r] = v2_reduce8_avx(acc[r * C + c]) + corr[r * C + c];
        }
    } else {
        V2_UNROLL
        for (int k = 0; k < R * C; k++) {
            _mm256_store_ps(st + 8 * k, acc[k]);
            st[8 * R * C + k] = corr[k];
        }
    }
}

// columns per pass: one, the eight rows' accumulators filling the registers
#define V2_PANEL_COLS 1
// blocks per chunk of a long row: 64 blocks of eight unpacked rows are 16 KiB
#ifndef V2_PANEL_CHUNK
#define V2_PANEL_CHUNK 64
#endif

template <int XK, int YK, int R>
static void v2_vec_dot_panel_avx2(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy,
                                  size_t by, int cols) {
    const int nb = n / 32;
    // q4_2/q4_3 keep eight lane scales per row and block and the second minimum
    constexpr bool halves = XK == V2_X_Q4_2 || XK == V2_X_Q4_3;
    const size_t qbytes = (size_t)nb * R * 32;
    // the chunks' carried sums: per column R vectors and R floats
    const size_t stfloats = (size_t)cols * R * 9;
    uint8_t * xb = v2_panel_scratch(qbytes + ((halves ? 11 : 2) * (size_t)nb * R + stfloats) * sizeof(float), 32);
    float * sx = (float *)(xb + qbytes);
    float * mx = sx + (size_t)nb * R;
    float * sl = mx + (size_t)nb * R;     // halves only: 8 per row and block
    float * mx1 = sl + (size_t)nb * R * 8; // halves only
    float * st = sx + (halves ? 11 : 2) * (size_t)nb * R; // 32-byte aligned: nb * R is a multiple of 8
    for (int i = 0; i < nb; i++) {
        for (int r = 0; r < R; r++) {
            const void * x = (const char *)vx + r * bx;
            float s0, s1, m0 = 0.0f, m1 = 0.0f;
            _mm256_store_si256((__m256i *)(xb + ((size_t)i * R + r) * 32), v2_tile_x<XK>(x, i, &s0, &s1, &m0, &m1));
            sx[i * R + r] = s0;
            mx[i * R + r] = m0;
            if constexpr (halves) {
                _mm256_store_ps(sl + ((size_t)i * R + r) * 8, _mm256_set_m128(_mm_set1_ps(s1), _mm_set1_ps(s0)));
                mx1[i * R + r] = m1;
            }
        }
    }
    for (int i0 = 0; i0 < nb; i0 += V2_PANEL_CHUNK) {
        const int i1 = std::min(nb, i0 + V2_PANEL_CHUNK);
        const bool first = i0 == 0, last = i1 == nb;
        for (int c = 0; c < cols; c += V2_PANEL_COLS) {
            float * stc = st + (size_t)c * R * 9;
            if (c + V2_PANEL_COLS <= cols) {
                v2_panel_cols<XK, YK, R, V2_PANEL_COLS>(i0, i1, first, last, s + c * ss, ss, xb, sx, mx, sl, mx1,
                                                        (const char *)vy + c * by, by, stc);
            } else {
                for (int k = c; k < cols; k++) {
                    v2_panel_cols<XK, YK, R, 1>(i0, i1, first, last, s + k * ss, ss, xb, sx, mx, sl, mx1,
                                                (const char *)vy + k * by, by, st + (size_t)k * R * 9);
                }
            }
        }
    }
}
#define V2_PANEL_ROWS 8
static_assert(V2_PANEL_ROWS == 8, "the panel forms its scale products eight rows at a time");
#if defined(V2_AVX512)
#define V2_PANEL(XK, YK) {v2_vec_dot_panel_avx512<XK, YK, V2_PANEL_ROWS>, V2_PANEL_ROWS}
// the kind that only the 512-bit panel serves (q8_0: its products do not fit the saturating
// 16-bit step of the 256-bit panel)
#define V2_PANEL_512(XK, YK) V2_PANEL(XK, YK)
#else
#define V2_PANEL(XK, YK) {v2_vec_dot_panel_avx2<XK, YK, V2_PANEL_ROWS>, V2_PANEL_ROWS}
#define V2_PANEL_512(XK, YK) {}
#endif
#else
#define V2_PANEL(XK, YK) {}
#define V2_PANEL_512(XK, YK) {}
#endif

static const ggml_v2_panel_t v2_panels_new[GGML_V2_TYPE_COUNT] = {
    /* F32, F16 */ {}, {},
    /* Q4_0 */ V2_PANEL(V2_X_Q4_0_SPLIT, V2_Y_Q8_0),
    /* Q4_1 */ V2_PANEL(V2_X_Q4_1_SPLIT, V2_Y_Q8_1),
    /* Q4_2, Q4_3 */ {}, {},
    /* Q5_0 */ V2_PANEL(V2_X_Q5_0_SPLIT, V2_Y_Q8_0),
    /* Q5_1 */ V2_PANEL(V2_X_Q5_1_SPLIT, V2_Y_Q8_1),
    /* Q8_0 */ V2_PANEL_512(V2_X_Q8_0, V2_Y_Q8_0),
};

static const ggml_v2_panel_t v2_panels_old[GGML_V2_TYPE_COUNT] = {
    /* F32, F16 */ {}, {},
    /* Q4_0 */ V2_PANEL(V2_X_Q4_0_PAIRS, V2_Y_Q8_0),
    /* Q4_1 */ V2_PANEL(V2_X_Q4_1_PAIRS, V2_Y_Q8_1B),
    /* Q4_2 */ V2_PANEL(V2_X_Q4_2, V2_Y_Q8_0),
    /* Q4_3 */ V2_PANEL(V2_X_Q4_3, V2_Y_Q8_1B),
    /* Q5_0 */ V2_PANEL(V2_X_Q5_0_PAIRS, V2_Y_Q8_0),
    /* Q5_1 */ V2_PANEL(V2_X_Q5_1_PAIRS, V2_Y_Q8_1B),
    /* Q8_0 */ V2_PANEL_512(V2_X_Q8_0, V2_Y_Q8_0),
};
#undef V2_PANEL

ggml_v2_panel_t ggml_v2_row_panel_fn(enum ggml_v2_type type, bool unshuffled) {
    if ((int)type < 0 || type >= GGML_V2_TYPE_COUNT) return ggml_v2_panel_t{};
    return unshuffled ? v2_panels_new[type] : v2_panels_old[type];
}

// ---------------------------------------------------------------------------------------------
// F32 and fp16 dot products: four 8-lane accumulators over steps of 32, reduced
// (a0+a1)+(a2+a3), lanes ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then the tail

static inline float v2_reduce_lanes(const float * l) {
    return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

void ggml_v2_vec_dot_f32_scalar(const int n, float * s, const float * x, const float * y) {
    const int np = n & ~31;
    float a[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; j++) {
            for (int l = 0; l < 8; l++) {
                a[j][l] = fmaf(x[i + 8 * j + l], y[i + 8 * j + l], a[j][l]);
            }
        }
    }
    float r[8];
    for (int l = 0; l < 8; l++) r[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    float sum = v2_reduce_lanes(r);
    for (int i = np; i < n; i++) sum += x[i] * y[i];
    *s = sum;
}

void ggml_v2_vec_dot_f16_scalar(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    const int np = n & ~31;
    float a[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; j++) {
            for (int l = 0; l < 8; l++) {
                a[j][l] = fmaf(ggml_v2_fp16_to_fp32_scalar(x[i + 8 * j + l]),
                               ggml_v2_fp16_to_fp32_scalar(y[i + 8 * j + l]), a[j][l]);
            }
        }
    }
    float r[8];
    for (int l = 0; l < 8; l++) r[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    double sum = v2_reduce_lanes(r);
    for (int i = np; i < n; i++) {
        sum += (double)(ggml_v2_fp16_to_fp32_scalar(x[i]) * ggml_v2_fp16_to_fp32_scalar(y[i]));
    }
    *s = (float)sum;
}

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
static inline float v2_reduce_acc4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 r = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1)); // l0+l4 .. l3+l7
    t = _mm_hadd_ps(t, t); // (t0+t1), (t2+t3)
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(t);
}
#endif

void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y) {
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    float sum = v2_reduce_acc4(a0, a1, a2, a3);
    for (int i = np; i < n; i++) sum += x[i] * y[i];
    *s = sum;
#else
    ggml_v2_vec_dot_f32_scalar(n, s, x, y);
#endif
}

void ggml_v2_vec_dot_f16(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
#define V2_LH(p) _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(p)))
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(V2_LH(x + i), V2_LH(y + i), a0);
        a1 = _mm256_fmadd_ps(V2_LH(x + i + 8), V2_LH(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(V2_LH(x + i + 16), V2_LH(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(V2_LH(x + i + 24), V2_LH(y + i + 24), a3);
    }
#undef V2_LH
    double sum = v2_reduce_acc4(a0, a1, a2, a3);
    for (int i = np; i < n; i++) sum += (double)(v2_f16_to_f32(x[i]) * v2_f16_to_f32(y[i]));
    *s = (float)sum;
#else
    ggml_v2_vec_dot_f16_scalar(n, s, x, y);
#endif
}

// Tiles of fp16 dot products, R rows against C columns, each result exactly that of
// ggml_v2_vec_dot_f16: accumulator j of a product only ever takes the eight lanes at 8j of every
// 32-step, so the tile makes one pass per j with R·C accumulators, keeps the four of each product
// and reduces them as the single product does, then adds the tail in double precision.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
template <int R, int C>
static void v2_vec_dot_f16_tile(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy, size_t by) {
    const int np = n & ~31;
    __m256 part[4][R][C];
    for (int j = 0; j < 4; j++) {
        __m256 acc[R][C];
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) acc[r][c] = _mm256_setzero_ps();
        }
        for (int i = 8 * j; i < np; i += 32) {
            __m256 xv[R];
            for (int r = 0; r < R; r++) {
                xv[r] = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)((const ggml_v2_fp16_t *)((const char *)vx + r * bx) + i)));
            }
            for (int c = 0; c < C; c++) {
                const __m256 yv =
                    _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)((const ggml_v2_fp16_t *)((const char *)vy + c * by) + i)));
                for (int r = 0; r < R; r++) acc[r][c] = _mm256_fmadd_ps(xv[r], yv, acc[r][c]);
            }
        }
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) part[j][r][c] = acc[r][c];
        }
    }
    for (int r = 0; r < R; r++) {
        const ggml_v2_fp16_t * x = (const ggml_v2_fp16_t *)((const char *)vx + r * bx);
        for (int c = 0; c < C; c++) {
            const ggml_v2_fp16_t * y = (const ggml_v2_fp16_t *)((const char *)vy + c * by);
            double sum = v2_reduce_acc4(part[0][r][c], part[1][r][c], part[2][r][c], part[3][r][c]);
            for (int i = np; i < n; i++) sum += (double)(v2_f16_to_f32(x[i]) * v2_f16_to_f32(y[i]));
            s[c * ss + r] = (float)sum;
        }
    }
}
#endif

ggml_v2_tile_fns_t ggml_v2_f16_tile_fns(void) {
#if defined(__AVX512F__) && defined(__FMA__) && defined(__F16C__)
    return ggml_v2_f16_tile_fns_512();
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    return {ggml_v2_f16_col_tile_256(), {v2_vec_dot_f16_tile<3, 4>, 3, 4}};
#else
    return {};
#endif
}

// ---------------------------------------------------------------------------------------------
// row-function tables: the vectorised functions, and with S = _scalar their plain scalar forms

static void ggml_v2_quantize_row_q8_0_scalar(const float * x, void * y, int k) {
    v2_quantize_q8_fast<ggml_v2_block_q8_0, false>(x, y, k);
}
static void ggml_v2_quantize_row_q8_1_scalar(const float * x, void * y, int k) {
    v2_quantize_q8_fast<ggml_v2_block_q8_1, false>(x, y, k);
}
static void ggml_v2_quantize_row_q8_1b_scalar(const float * x, void * y, int k) {
    v2_quantize_q8_fast<ggml_v2_block_q8_1b, false>(x, y, k);
}
#define ggml_v2_quantize_row_q8_0_v2_scalar ggml_v2_quantize_row_q8_0_scalar

// {dequantize, quantize, reference, quantize for the dot product, dot product, partner type}
#define V2_FNS(T, L, QDOT, DOT, VDT, S)                                                                \
    {ggml_v2_dequantize_row_##T##L, ggml_v2_quantize_row_##T##L, ggml_v2_quantize_row_##T##_reference##L, \
     ggml_v2_quantize_row_##QDOT##S, ggml_v2_vec_dot_##DOT##S, GGML_V2_TYPE_##VDT}
#define V2_FNS_Q8_0(L, S)                                                                               \
    {ggml_v2_dequantize_row_q8_0##L, ggml_v2_quantize_row_q8_0##L##S, ggml_v2_quantize_row_q8_0_reference##L, \
     ggml_v2_quantize_row_q8_0##L##S, ggml_v2_vec_dot_q8_0_q8_0##L##S, GGML_V2_TYPE_Q8_0}
#define V2_FNS_PARTNER(T, VDT, S)                                                                         \
    {NULL, ggml_v2_quantize_row_##T##S, ggml_v2_quantize_row_##T##_reference, ggml_v2_quantize_row_##T##S, NULL, \
     GGML_V2_TYPE_##VDT}

// newer layout (split halves); q4_2, q4_3 and the older partner type have no functions here
#define V2_TABLE_NEW(S)                                                                             \
    {                                                                                               \
        /* F32, F16 */ {}, {},                                                                      \
        /* Q4_0  */ V2_FNS(q4_0, , q8_0, q4_0_q8_0, Q8_0, S),                                       \
        /* Q4_1  */ V2_FNS(q4_1, , q8_1, q4_1_q8_1, Q8_1, S),                                       \
        /* Q4_2, Q4_3 */ {}, {},                                                                    \
        /* Q5_0  */ V2_FNS(q5_0, , q8_0, q5_0_q8_0, Q8_0, S),                                       \
        /* Q5_1  */ V2_FNS(q5_1, , q8_1, q5_1_q8_1, Q8_1, S),                                       \
        /* Q8_0  */ V2_FNS_Q8_0(, S),                                                               \
        /* Q8_1  */ V2_FNS_PARTNER(q8_1, Q8_1, S),                                                  \
        /* I8, I16, I32, Q8_1B */ {}, {}, {}, {},                                                   \
    }

// older layout (neighbour pairs); the newer partner type has no functions here
#define V2_TABLE_OLD(S)                                                                             \
    {                                                                                               \
        /* F32, F16 */ {}, {},                                                                      \
        /* Q4_0  */ V2_FNS(q4_0, _v2, q8_0_v2, q4_0_q8_0_v2, Q8_0, S),                              \
        /* Q4_1  */ V2_FNS(q4_1, _v2, q8_1b, q4_1_q8_1b, Q8_1B, S),                                 \
        /* Q4_2  */ V2_FNS(q4_2, , q8_0_v2, q4_2_q8_0, Q8_0, S),                                    \
        /* Q4_3  */ V2_FNS(q4_3, , q8_1b, q4_3_q8_1b, Q8_1B, S),                                    \
        /* Q5_0  */ V2_FNS(q5_0, _v2, q8_0_v2, q5_0_q8_0_v2, Q8_0, S),                              \
        /* Q5_1  */ V2_FNS(q5_1, _v2, q8_1b, q5_1_q8_1b, Q8_1B, S),                                 \
        /* Q8_0  */ V2_FNS_Q8_0(_v2, S),                                                            \
        /* Q8_1, I8, I16, I32 */ {}, {}, {}, {},                                                    \
        /* Q8_1B */ V2_FNS_PARTNER(q8_1b, Q8_1B, S),                                                \
    }

static const quantize_fns_t quantize_fns[GGML_V2_TYPE_COUNT] = V2_TABLE_NEW();
static const quantize_fns_t quantize_fns_v2[GGML_V2_TYPE_COUNT] = V2_TABLE_OLD();
static const quantize_fns_t v2_fns_new_scalar[GGML_V2_TYPE_COUNT] = V2_TABLE_NEW(_scalar);
static const quantize_fns_t v2_fns_old_scalar[GGML_V2_TYPE_COUNT] = V2_TABLE_OLD(_scalar);

quantize_fns_t ggml_v2_row_fns(enum ggml_v2_type type, bool unshuffled) {
    return unshuffled ? quantize_fns[type] : quantize_fns_v2[type];
}

quantize_fns_t ggml_v2_row_fns_scalar(enum ggml_v2_type type, bool unshuffled) {
    return unshuffled ? v2_fns_new_scalar[type] : v2_fns_old_scalar[type];
}

#undef V2_TABLE_NEW
#undef V2_TABLE_OLD
#undef V2_FNS
#undef V2_FNS_Q8_0
#undef V2_FNS_PARTNER
#undef ggml_v2_quantize_row_q8_0_v2_scalar
