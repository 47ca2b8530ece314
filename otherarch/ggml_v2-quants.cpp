// Row quantizers, dequantizers and dot products of the ggml_v2 block types, both nibble layouts.
//
// Numerics: every function has a plain scalar form; the vector forms (AVX2/FMA/F16C) keep the
// same lane assignment and reduction order, so both give identical bits. Dot products sum exact
// integer partial sums of four quants per lane (eight lanes), scale them with one fused
// multiply-add per lane and block, and reduce ((S0+S4)+(S2+S6))+((S1+S5)+(S3+S7)).

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2-quants.h"

#include <math.h>
#include <float.h>
#include <stdint.h>
#include <string.h>

#if defined(__AVX2__) || defined(__AVX__) || defined(__F16C__)
#include <immintrin.h>
#endif

// One float for every 16-bit pattern, 256 KiB, indexed by the raw bits of the half value. Static
// storage starts as zeros, so the table has to be filled before the first dequantization or dot
// product of a type that keeps its scale as fp16.
float          ggml_v2_table_f32_f16[1 << 16];
// This table and the two below hold fp16 results, 128 KiB each, with one slot for each possible
// fp16 input.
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
            // Subnormal half: the value is mant * 2^-24 and has to be normalised, because a float
            // can hold it with an implicit leading bit. For mant = 0x200 one shift suffices, e
            // ends at 0 and the exponent field becomes 112, which is 2^-15. For mant = 1 it takes
            // ten shifts, e = 9 and the result is 2^-24.
            int e = -1;
            do {
                e++;
                mant <<= 1;
            } while (!(mant & 0x400));
            mant &= 0x3ff;
            x = sign | ((uint32_t)(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Infinity has a zero mantissa and stays infinity; a NaN keeps its payload in the upper
        // mantissa bits.
        x = sign | 0x7f800000u | (mant << 13);
    } else {
        // 112 is the difference of the exponent biases, 127 - 15. The pattern 0x3c00 has exponent
        // 15, which becomes 127, and gives 0x3f800000, that is 1.0.
        x = sign | ((exp + 112) << 23) | (mant << 13);
    }
    float f;
    // Copying the bytes is the defined way to reinterpret the bits; a pointer cast would break the
    // aliasing rules.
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
    // Exponent in the fp16 bias: 1 to 30 is a normal half, 31 and up is too large, 0 and below is
    // subnormal or zero.
    const int e = (int)exp - 127 + 15;
    // From 65536 upwards there is no finite half. Values slightly below that reach infinity
    // through the rounding carry further down.
    if (e >= 31) {
        return (ggml_v2_fp16_t)(sign | 0x7c00);
    }
    if (e <= 0) {
        // Here the magnitude is below 2^-25, less than half of the smallest subnormal 2^-24, so it
        // rounds to zero. The sign is kept.
        if (e < -10) {
            return (ggml_v2_fp16_t)sign;
        }
        // The implicit leading bit must be made explicit before shifting, since subnormal halves
        // have none. The shift runs from 14 to 24: 2^-15 has e = 0, and 0x800000 >> 14 gives
        // 0x200.
        mant |= 0x800000;
        const int shift = 14 - e;
        uint32_t h = mant >> shift;
        const uint32_t rem  = mant & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // Nearest, with ties to even. Exactly 2^-25 is a tie against h = 0 and stays zero, while
        // anything just above it becomes 1. Rounding 0x3ff up gives 0x400, which is already the
        // encoding of the smallest normal half.
        if (rem > half || (rem == half && (h & 1))) {
            h++;
        }
        return (ggml_v2_fp16_t)(sign | h);
    }
    uint32_t h = ((uint32_t)e << 10) | (mant >> 13);
    // The 13 dropped bits decide the rounding. 1 + 2^-11 is a tie with h = 0x3c00, which is even,
    // and stays 1.0; 1 + 3 * 2^-11 is a tie with h = 0x3c01 and goes up to 0x3c02. 65520 turns
    // 0x7bff into 0x7c00.
    const uint32_t rem = mant & 0x1fff;
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) {
        h++; // a carry into the exponent gives the next binade or infinity, as it should
    }
    return (ggml_v2_fp16_t)(sign | h);
}

static inline ggml_v2_fp16_t v2_f32_to_f16(float f) {
#if defined(__F16C__)
    // Rounding argument 0 selects nearest with ties to even, the rule the scalar form implements
    // by hand.
    return (ggml_v2_fp16_t)_cvtss_sh(f, 0);
#else
    return ggml_v2_fp32_to_fp16_scalar(f);
#endif
}

static inline float v2_f16_to_f32(ggml_v2_fp16_t h) {
    // The index has 16 bits and the table 65536 entries, so no range check is needed.
    return ggml_v2_table_f32_f16[h];
}

// ---------------------------------------------------------------------------------------------
// small scalar helpers

static inline float v2_rne(float x) {
    return nearbyintf(x); // default rounding mode: to nearest, ties to even
}

static inline int v2_sat_i8(float r) {
    // The limits are tested while the value is still a float, because converting one that does not
    // fit into int is undefined. A NaN fails both comparisons and is caught by the third test.
    if (r > 127.0f) return 127;
    if (r < -128.0f) return -128;
    if (r != r) return 0;
    return (int)r;
}

static inline uint32_t v2_load_u32(const uint8_t * p) {
    // The byte array carries no alignment promise, so the word is read through memcpy. On a
    // little-endian machine bit k of the word is bit k % 8 of byte k / 8.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static inline void v2_store_u32(uint8_t * p, uint32_t v) {
    memcpy(p, &v, 4);
}

// value of largest magnitude, first of equal magnitudes wins
static inline float v2_signed_absmax(const float * x, int n) {
    // Starting at zero with a strict comparison means a block of zeros gives 0, a NaN is passed
    // over, and for {-4, 4} the answer is -4. The sign matters: the callers derive the sign of the
    // scale from it.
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
    // The start values are reversed on purpose, so that the first ordinary element replaces both
    // of them.
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        if (x[j] < lo) lo = x[j];
        if (x[j] > hi) hi = x[j];
    }
    *mn = lo;
    *mx = hi;
}

// packs 32 (or 16) quants into nibbles: split halves (j, j+16) or neighbour pairs (2j, 2j+1)
static inline void v2_pack_split(const uint8_t * q, uint8_t * out) {
    // Byte j carries quants j and j + 16. A vector unpack then needs one shift and one mask, with
    // the low nibbles forming values 0 to 15 and the high nibbles values 16 to 31, already in
    // order.
    for (int j = 0; j < 16; j++) {
        out[j] = (uint8_t)((q[j] & 15) | ((q[j + 16] & 15) << 4));
    }
}

static inline void v2_pack_pairs(const uint8_t * q, uint8_t * out, int nbytes) {
    // Neighbours share a byte: quants 1 and 2 land in the high nibble of byte 0 and the low nibble
    // of byte 1. The masks drop bit 4 of 5-bit quants, which v2_high_bits stores separately.
    for (int j = 0; j < nbytes; j++) {
        out[j] = (uint8_t)((q[2 * j] & 15) | ((q[2 * j + 1] & 15) << 4));
    }
}

static inline void v2_unpack_split_scalar(const uint8_t * in, uint8_t * q) {
    // Inverse of v2_pack_split; for 5-bit types the caller still has to put bit 4 back.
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
        // Bit k belongs to quant k in value order, however the nibbles are packed. That is why
        // both layouts of the 5-bit types can share this word.
        h |= (uint32_t)((q[k] >> 4) & 1) << k;
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// reference quantizers

void ggml_v2_quantize_row_q4_0_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *)vy;
    const int nb = k / GGML_V2_QK4_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_0;
        const float m = v2_signed_absmax(xb, 32);
        // Dividing the signed extreme by -8 sends it to the lowest code, since the codes stand for
        // -8 to 7 and reach further on the negative side. A positive extreme thus yields a
        // negative scale, which is valid.
        const float d = m * (-1.0f / 8.0f);
        // A block of zeros would divide by zero. With id = 0 all quants become 8, which decodes to
        // zero.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // Adding 8.5 shifts into the positive range and turns truncation into rounding. For m
            // = -4: d = 0.5 and id = 2, so -4 gives 0.5 and code 0, 0 gives code 8, and 4 gives
            // 16.5, cut to 16.
            const int v = (int)(xb[j] * id + 8.5f);
            // A value as large as the extreme but of opposite sign reaches 16, one too many for a
            // nibble. Capped at 15 it decodes to 3.5 instead of 4 in the example above.
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        v2_pack_split(q, y[i].quants);
    }
}

void ggml_v2_quantize_row_q4_0_reference_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_0 * y = (ggml_v2_block_q4_0 *)vy;
    const int nb = k / GGML_V2_QK4_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_0;
        const float m = v2_signed_absmax(xb, 32);
        const float d = m * (-1.0f / 8.0f);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // roundf sends halves away from zero, while the truncating form above sends them
            // upwards. A product of -2.5 becomes code 5 here and 6 there, so the two reference
            // forms can differ in codes as well as in nibble order.
            const int v = (int8_t)roundf(xb[j] * id) + 8;
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        v2_pack_pairs(q, y[i].quants, 16);
    }
}

void ggml_v2_quantize_row_q4_2_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_2 * y = (ggml_v2_block_q4_2 *)vy;
    const int nb = k / GGML_V2_QK4_2;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_2;
        const float m = v2_signed_absmax(xb, 16);
        const float d = m * (-1.0f / 8.0f);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // Just the stored scale is rounded to fp16. The codes below use the unrounded d, so
        // decoding multiplies by a slightly different scale than the one that produced them.
        y[i].scale = v2_f32_to_f16(d);
        uint8_t q[16];
        for (int j = 0; j < 16; j++) {
            const int v = (int)(xb[j] * id + 8.5f);
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        // Sixteen values make eight bytes. No split form exists for this type.
        v2_pack_pairs(q, y[i].quants, 8);
    }
}

static void v2_quantize_q5_0_ref(const float * x, void * vy, int k, bool split) {
    ggml_v2_block_q5_0 * y = (ggml_v2_block_q5_0 *)vy;
    const int nb = k / GGML_V2_QK5_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK5_0;
        const float m = v2_signed_absmax(xb, 32);
        // Five bits give the codes -16 to 15, so the extreme is divided by -16 and the offset
        // below is 16.
        const float d = m * (-1.0f / 16.0f);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = v2_f32_to_f16(d);
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // For m = -4: d = 0.25 and id = 4, so -4 gives 0.5 and code 0, while 4 gives 32.5, is
            // cut to 32 and then capped at 31.
            const int v = (int)(xb[j] * id + 16.5f);
            q[j] = (uint8_t)(v < 31 ? v : 31);
        }
        // Bit 4 goes to the separate word before the nibbles are packed, because packing masks it
        // off. The code 21, binary 10101, leaves a 1 here and a 5 in its nibble.
        v2_store_u32(y[i].high_bits, v2_high_bits(q));
        if (split) {
            v2_pack_split(q, y[i].quants);
        } else {
            v2_pack_pairs(q, y[i].quants, 16);
        }
    }
}

void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k) { v2_quantize_q5_0_ref(x, y, k, true); }
void ggml_v2_quantize_row_q5_0_reference_v2(const float * x, void * y, int k) { v2_quantize_q5_0_ref(x, y, k, false); }

void ggml_v2_quantize_row_q4_1_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *)vy;
    const int nb = k / GGML_V2_QK4_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_1;
        float mn, mx;
        v2_minmax(xb, 32, &mn, &mx);
        // Sixteen codes span fifteen steps, so the smallest value gets code 0 and the largest code
        // 15. Unlike q4_0 the scale is not negative, and the position of the range is carried by
        // min.
        const float d = (mx - mn) / 15.0f;
        // A constant block has d = 0; all codes become 0, and decoding returns min, which is that
        // constant.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        y[i].min = mn;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // With mn = -3 and mx = 12 the step is 1. The value 4.6 gives 7.6 + 0.5, so code 8,
            // and decodes to 8 - 3 = 5, off by less than half a step.
            const int v = (int)((xb[j] - mn) * id + 0.5f);
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        v2_pack_split(q, y[i].quants);
    }
}

void ggml_v2_quantize_row_q4_1_reference_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *)vy;
    const int nb = k / GGML_V2_QK4_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_1;
        float mn, mx;
        v2_minmax(xb, 32, &mn, &mx);
        const float d = (mx - mn) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        y[i].min = mn;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // No cap here: the largest element maps to about 15 and rounds to 15, and differences
            // from the minimum are not negative. The packing below relies on this.
            q[j] = (uint8_t)(int)roundf((xb[j] - mn) * id);
        }
        for (int j = 0; j < 16; j++) {
            // The nibbles are joined without masks, so a code above 15 would spill into its
            // neighbour. Whoever changes the rounding above has to keep the codes within 0 to 15.
            y[i].quants[j] = (uint8_t)(q[2 * j] | (q[2 * j + 1] << 4));
        }
    }
}

void ggml_v2_quantize_row_q4_3_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q4_3 * y = (ggml_v2_block_q4_3 *)vy;
    const int nb = k / GGML_V2_QK4_3;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK4_3;
        float mn, mx;
        v2_minmax(xb, 16, &mn, &mx);
        const float d = (mx - mn) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // Scale and minimum are both rounded to fp16 for storage, while the codes are computed
        // with the full floats.
        y[i].scale = v2_f32_to_f16(d);
        y[i].min = v2_f32_to_f16(mn);
        uint8_t q[16];
        for (int j = 0; j < 16; j++) {
            q[j] = (uint8_t)(int)((xb[j] - mn) * id + 0.5f);
        }
        for (int j = 0; j < 8; j++) {
            y[i].quants[j] = (uint8_t)(q[2 * j] | (q[2 * j + 1] << 4));
        }
    }
}

static void v2_quantize_q5_1_ref(const float * x, void * vy, int k, bool split) {
    ggml_v2_block_q5_1 * y = (ggml_v2_block_q5_1 *)vy;
    const int nb = k / GGML_V2_QK5_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * GGML_V2_QK5_1;
        float mn, mx;
        v2_minmax(xb, 32, &mn, &mx);
        // Thirty-one steps for 32 codes. The largest element comes out at about 31.5 before
        // truncation, so it gets code 31 without a cap.
        const float d = (mx - mn) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = v2_f32_to_f16(d);
        y[i].min = v2_f32_to_f16(mn);
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            q[j] = (uint8_t)(int)((xb[j] - mn) * id + 0.5f);
        }
        // The split flag affects only the nibbles written next; this word is the same for both
        // layouts.
        v2_store_u32(y[i].high_bits, v2_high_bits(q));
        if (split) {
            v2_pack_split(q, y[i].quants);
        } else {
            v2_pack_pairs(q, y[i].quants, 16);
        }
    }
}

void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k) { v2_quantize_q5_1_ref(x, y, k, true); }
void ggml_v2_quantize_row_q5_1_reference_v2(const float * x, void * y, int k) { v2_quantize_q5_1_ref(x, y, k, false); }

// 8-bit reference forms: scale amax/127, quants roundf(x / scale)
static inline float v2_absmax(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = fabsf(x[j]);
        // When the comparison is unordered the new value is taken, as the vector maximum
        // instructions do with their second operand.
        amax = amax > v ? amax : v;
    }
    return amax;
}

static inline float v2_q8_ref_block(const float * xb, int8_t * q) {
    const float amax = v2_absmax(xb, 32);
    // The same scale serves both signs, so codes run from -127 to 127 and zero is represented
    // exactly.
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int j = 0; j < 32; j++) {
        // With amax = 63.5 the scale is 0.5 and id is 2. The value 10.25 gives 20.5, which roundf
        // takes away from zero to 21.
        q[j] = (int8_t)roundf(xb[j] * id);
    }
    return d;
}

void ggml_v2_quantize_row_q8_0_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_0 * y = (ggml_v2_block_q8_0 *)vy;
    const int nb = k / GGML_V2_QK8_0;
    for (int i = 0; i < nb; i++) {
        y[i].scale = v2_q8_ref_block(x + i * 32, y[i].quants);
    }
}

void ggml_v2_quantize_row_q8_0_reference_v2(const float * x, void * y, int k) {
    // One byte per value leaves no nibble order to choose, so the 8-bit type is the same in both
    // layouts.
    ggml_v2_quantize_row_q8_0_reference(x, y, k);
}

void ggml_v2_quantize_row_q8_1_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1 * y = (ggml_v2_block_q8_1 *)vy;
    const int nb = k / GGML_V2_QK8_1;
    for (int i = 0; i < nb; i++) {
        const float d = v2_q8_ref_block(x + i * 32, y[i].quants);
        int sum = 0;
        for (int j = 0; j < 32; j++) sum += y[i].quants[j];
        y[i].scale = d;
        // The sum of the block's decoded values, kept for x types with a minimum: the product of
        // (q * s + min) with y is s times the product of q and y, plus min times the sum of y.
        // Computing it once here spares each dot product the addition.
        y[i].scaled_sum = (float)sum * d;
    }
}

void ggml_v2_quantize_row_q8_1b_reference(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1b * y = (ggml_v2_block_q8_1b *)vy;
    const int nb = k / GGML_V2_QK8_1;
    for (int i = 0; i < nb; i++) {
        const float d = v2_q8_ref_block(x + i * 32, y[i].quants);
        // Two sums, because an x type with 16 values per block sets two minima against one y
        // block, and each minimum needs the sum of its own half.
        int s0 = 0, s1 = 0;
        for (int j = 0; j < 16; j++) s0 += y[i].quants[j];
        for (int j = 16; j < 32; j++) s1 += y[i].quants[j];
        y[i].scale = d;
        y[i].scaled_sum_lo = (float)s0 * d;
        y[i].scaled_sum_hi = (float)s1 * d;
    }
}

// ---------------------------------------------------------------------------------------------
// fast 8-bit quantizers: multiplier 127/amax, round to nearest even, saturate

// Quantizes one block of 32; gives the scale and the integer sums of quants 0..15 and 16..31.
static inline float v2_q8_fast_block_scalar(const float * xb, int8_t * q, int * s0, int * s1) {
    const float amax = v2_absmax(xb, 32);
    const float d = amax / 127.0f;
    // The multiplier is computed as 127 / amax and not as 1 / d, which can differ in the last bit,
    // and halves go to the even neighbour: 20.5 becomes 20, where the reference gives 21. Codes
    // may therefore differ from the reference by one.
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    int a = 0, b = 0;
    for (int j = 0; j < 32; j++) {
        // The largest element lands on about 127, so saturation seldom acts. It takes place before
        // summing so that the sums describe the codes really stored.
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
    // Folds the upper half onto the lower, then two lanes onto two, then one onto one, leaving the
    // maximum of eight.
    __m128 m = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

static inline int v2_hsum_epi32_128(__m128i v) {
    // The first shuffle swaps the 64-bit halves, the second swaps neighbours, so after two
    // additions each lane holds the total.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

static inline float v2_q8_fast_block_avx2(const float * xb, int8_t * q, int * s0, int * s1) {
    __m256 v0 = _mm256_loadu_ps(xb);
    __m256 v1 = _mm256_loadu_ps(xb + 8);
    __m256 v2 = _mm256_loadu_ps(xb + 16);
    __m256 v3 = _mm256_loadu_ps(xb + 24);
    // -0.0 has just the sign bit set, so and-not with it clears that bit and gives the absolute
    // value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 mx = _mm256_andnot_ps(sign, v0);
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v1));
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v2));
    mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v3));
    const float amax = v2_hmax_ps(mx);
    const float d = amax / 127.0f;
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);
    // The rounding mode is named explicitly here. The conversion to integers further down then
    // receives whole numbers and has nothing left to round.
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
    // i0 and i1 hold quants 0 to 15, i2 and i3 quants 16 to 31, so these two vectors lead to the
    // two separate half sums.
    const __m256i a01 = _mm256_add_epi32(i0, i1);
    const __m256i a23 = _mm256_add_epi32(i2, i3);
    *s0 = v2_hsum_epi32_128(_mm_add_epi32(_mm256_castsi256_si128(a01), _mm256_extracti128_si256(a01, 1)));
    *s1 = v2_hsum_epi32_128(_mm_add_epi32(_mm256_castsi256_si128(a23), _mm256_extracti128_si256(a23, 1)));
    // The 256-bit packs work on each 128-bit half separately. After both steps the groups of four
    // bytes stand as i0 low, i1 low, i2 low, i3 low, then the four high halves in the same order.
    __m256i p01 = _mm256_packs_epi32(i0, i1);
    __m256i p23 = _mm256_packs_epi32(i2, i3);
    __m256i p = _mm256_packs_epi16(p01, p23);
    // Puts the groups back in value order: i0 low, i0 high, i1 low, i1 high and so on. Without it
    // the quants would be stored scrambled, although the sums would still be right.
    p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *)q, p);
    return d;
}
#endif

static inline float v2_q8_fast_block(const float * xb, int8_t * q, int * s0, int * s1) {
#if defined(__AVX2__)
    return v2_q8_fast_block_avx2(xb, q, s0, s1);
#else
    return v2_q8_fast_block_scalar(xb, q, s0, s1);
#endif
}

// SIMD = true takes the best form of the build, which is the scalar one without AVX2; false forces
// the scalar form even in an AVX2 build and serves the scalar function tables.
template <bool SIMD>
static void v2_quantize_q8_0_fast(const float * x, void * vy, int k) {
    ggml_v2_block_q8_0 * y = (ggml_v2_block_q8_0 *)vy;
    const int nb = k / GGML_V2_QK8_0;
    for (int i = 0; i < nb; i++) {
        int s0, s1;
        // This block type stores no sums, yet the shared block function writes them, so the two
        // locals exist only to receive them.
        y[i].scale = SIMD ? v2_q8_fast_block(x + i * 32, y[i].quants, &s0, &s1)
                          : v2_q8_fast_block_scalar(x + i * 32, y[i].quants, &s0, &s1);
    }
}

template <bool SIMD>
static void v2_quantize_q8_1_fast(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1 * y = (ggml_v2_block_q8_1 *)vy;
    const int nb = k / GGML_V2_QK8_1;
    for (int i = 0; i < nb; i++) {
        int s0, s1;
        const float d = SIMD ? v2_q8_fast_block(x + i * 32, y[i].quants, &s0, &s1)
                             : v2_q8_fast_block_scalar(x + i * 32, y[i].quants, &s0, &s1);
        y[i].scale = d;
        // The halves are added as integers and multiplied once, so the result does not depend on
        // how the sum was split.
        y[i].scaled_sum = (float)(s0 + s1) * d;
    }
}

template <bool SIMD>
static void v2_quantize_q8_1b_fast(const float * x, void * vy, int k) {
    ggml_v2_block_q8_1b * y = (ggml_v2_block_q8_1b *)vy;
    const int nb = k / GGML_V2_QK8_1;
    for (int i = 0; i < nb; i++) {
        int s0, s1;
        const float d = SIMD ? v2_q8_fast_block(x + i * 32, y[i].quants, &s0, &s1)
                             : v2_q8_fast_block_scalar(x + i * 32, y[i].quants, &s0, &s1);
        y[i].scale = d;
        // Each half is scaled on its own. v2_x_block_scalar adds the two again for x types with a
        // single minimum.
        y[i].scaled_sum_lo = (float)s0 * d;
        y[i].scaled_sum_hi = (float)s1 * d;
    }
}

void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k) { v2_quantize_q8_0_fast<true>(x, y, k); }
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k) { v2_quantize_q8_1_fast<true>(x, y, k); }
void ggml_v2_quantize_row_q8_1b(const float * x, void * y, int k) { v2_quantize_q8_1b_fast<true>(x, y, k); }
// Same function as the entry without the suffix; the separate name just gives the second layout's
// table its own entry.
void ggml_v2_quantize_row_q8_0_v2(const float * x, void * y, int k) { v2_quantize_q8_0_fast<true>(x, y, k); }

// fast forms of the 4- and 5-bit types
void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_0_reference(x, y, k); }
// The new-layout fast entries, and those of q4_2, q4_3 and q5_x_v2, simply forward to the
// reference form. Only q4_0_v2 and q4_1_v2 below have code of their own.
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
        // For mn = -4 and mx = 4 this picks 4, so d = -0.5 and the multiplier is -2: the value 4
        // gets code 0 and -4 reaches 16, capped at 15, which decodes to -3.5. The reference form
        // would choose whichever of the two comes first in the block.
        const float m = fabsf(mn) <= mx ? mx : mn;
        const float d = m * (-1.0f / 8.0f);
        const float mul = m != 0.0f ? -8.0f / m : 0.0f;
        y[i].scale = d;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // Halves go to the even neighbour, and the offset 8 is added after the saturation, not
            // before.
            const int v = v2_sat_i8(v2_rne(xb[j] * mul)) + 8;
            q[j] = (uint8_t)(v < 15 ? v : 15);
        }
        v2_pack_pairs(q, y[i].quants, 16);
    }
}

void ggml_v2_quantize_row_q4_1_v2(const float * x, void * vy, int k) {
    ggml_v2_block_q4_1 * y = (ggml_v2_block_q4_1 *)vy;
    const int nb = k / GGML_V2_QK4_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * 32;
        float mn, mx;
        v2_minmax(xb, 32, &mn, &mx);
        const float d = (mx - mn) / 15.0f;
        const float mul = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        y[i].min = mn;
        uint8_t q[32];
        for (int j = 0; j < 32; j++) {
            // The products run from 0 to about 15, far inside the signed byte range, so the
            // saturation guards the conversion more than it limits codes. The unmasked packing
            // below needs codes of at most 15.
            q[j] = (uint8_t)v2_sat_i8(v2_rne((xb[j] - mn) * mul));
        }
        for (int j = 0; j < 16; j++) {
            y[i].quants[j] = (uint8_t)(q[2 * j] | (q[2 * j + 1] << 4));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// dequantizers: value = (q - offset) * scale, or q * scale + min (product first)

void ggml_v2_dequantize_row_q4_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx;
    const int nb = k / GGML_V2_QK4_0;
    for (int i = 0; i < nb; i++) {
        uint8_t q[32];
        // The unpack must match the layout the row was written in. Nothing in the block records
        // it, and the wrong choice gives plausible values at the wrong positions.
        v2_unpack_split_scalar(x[i].quants, q);
        // The offset is removed in integers first, so code 8 gives exactly zero whatever the
        // scale. Code 0 with scale 0.5 gives -4.
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)((int)q[j] - 8) * x[i].scale;
    }
}

void ggml_v2_dequantize_row_q4_0_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx;
    const int nb = k / GGML_V2_QK4_0;
    for (int i = 0; i < nb; i++) {
        uint8_t q[32];
        // Same arithmetic as the form above; the difference lies solely in which nibble holds
        // which value.
        v2_unpack_pairs_scalar(x[i].quants, q, 16);
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)((int)q[j] - 8) * x[i].scale;
    }
}

void ggml_v2_dequantize_row_q4_1(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx;
    const int nb = k / GGML_V2_QK4_1;
    for (int i = 0; i < nb; i++) {
        uint8_t q[32];
        v2_unpack_split_scalar(x[i].quants, q);
        // Code 0 returns min exactly, so the smallest value of a q4_1 block survives quantization
        // unchanged.
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)q[j] * x[i].scale + x[i].min;
    }
}

void ggml_v2_dequantize_row_q4_1_v2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx;
    const int nb = k / GGML_V2_QK4_1;
    for (int i = 0; i < nb; i++) {
        uint8_t q[32];
        v2_unpack_pairs_scalar(x[i].quants, q, 16);
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)q[j] * x[i].scale + x[i].min;
    }
}

void ggml_v2_dequantize_row_q4_2(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *)vx;
    const int nb = k / GGML_V2_QK4_2;
    for (int i = 0; i < nb; i++) {
        // The fp16 scale is converted once per block through ggml_v2_table_f32_f16, which has to
        // be filled by then.
        const float d = v2_f16_to_f32(x[i].scale);
        uint8_t q[16];
        v2_unpack_pairs_scalar(x[i].quants, q, 8);
        for (int j = 0; j < 16; j++) y[i * 16 + j] = (float)((int)q[j] - 8) * d;
    }
}

void ggml_v2_dequantize_row_q4_3(const void * vx, float * y, int k) {
    const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *)vx;
    const int nb = k / GGML_V2_QK4_3;
    for (int i = 0; i < nb; i++) {
        const float d = v2_f16_to_f32(x[i].scale);
        const float m = v2_f16_to_f32(x[i].min);
        uint8_t q[16];
        v2_unpack_pairs_scalar(x[i].quants, q, 8);
        // The minimum too has been through fp16, so the smallest value of the block comes back
        // rounded, unlike in q4_1.
        for (int j = 0; j < 16; j++) y[i * 16 + j] = (float)q[j] * d + m;
    }
}

static inline void v2_q5_values(const uint8_t * quants, const uint8_t * hb, bool split, uint8_t * q) {
    // The low four bits come from the nibbles, in either layout. Bit 4 is then added from the word
    // of high bits: nibble 5 with its bit set gives 21.
    if (split) v2_unpack_split_scalar(quants, q); else v2_unpack_pairs_scalar(quants, q, 16);
    const uint32_t h = v2_load_u32(hb);
    for (int j = 0; j < 32; j++) q[j] = (uint8_t)(q[j] | (((h >> j) & 1) << 4));
}

static void v2_dequantize_q5_0(const void * vx, float * y, int k, bool split) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *)vx;
    const int nb = k / GGML_V2_QK5_0;
    for (int i = 0; i < nb; i++) {
        const float d = v2_f16_to_f32(x[i].scale);
        uint8_t q[32];
        v2_q5_values(x[i].quants, x[i].high_bits, split, q);
        // Codes 0 to 31 stand for -16 to 15, so code 16 is zero.
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)((int)q[j] - 16) * d;
    }
}

static void v2_dequantize_q5_1(const void * vx, float * y, int k, bool split) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *)vx;
    const int nb = k / GGML_V2_QK5_1;
    for (int i = 0; i < nb; i++) {
        const float d = v2_f16_to_f32(x[i].scale);
        const float m = v2_f16_to_f32(x[i].min);
        uint8_t q[32];
        v2_q5_values(x[i].quants, x[i].high_bits, split, q);
        for (int j = 0; j < 32; j++) y[i * 32 + j] = (float)q[j] * d + m;
    }
}

void ggml_v2_dequantize_row_q5_0(const void * x, float * y, int k) { v2_dequantize_q5_0(x, y, k, true); }
void ggml_v2_dequantize_row_q5_0_v2(const void * x, float * y, int k) { v2_dequantize_q5_0(x, y, k, false); }
void ggml_v2_dequantize_row_q5_1(const void * x, float * y, int k) { v2_dequantize_q5_1(x, y, k, true); }
void ggml_v2_dequantize_row_q5_1_v2(const void * x, float * y, int k) { v2_dequantize_q5_1(x, y, k, false); }

void ggml_v2_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx;
    const int nb = k / GGML_V2_QK8_0;
    for (int i = 0; i < nb; i++) {
        // Signed codes need no offset and this type has no minimum, so zero is stored as 0.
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
    // SPLIT and PAIRS name the nibble order of v2_pack_split and v2_pack_pairs. The 8-bit kind has
    // no nibbles, and q4_2 and q4_3 exist just as pairs, so those have a single entry.
    V2_X_Q4_0_SPLIT, V2_X_Q4_0_PAIRS,
    V2_X_Q4_1_SPLIT, V2_X_Q4_1_PAIRS,
    V2_X_Q5_0_SPLIT, V2_X_Q5_0_PAIRS,
    V2_X_Q5_1_SPLIT, V2_X_Q5_1_PAIRS,
    V2_X_Q8_0,
    V2_X_Q4_2, V2_X_Q4_3,
};

// The y side has 32 signed bytes per block in all three kinds; they differ in what they store
// beside the scale: nothing, one sum, or one for each half.
enum v2_ykind { V2_Y_Q8_0, V2_Y_Q8_1, V2_Y_Q8_1B };

static inline const int8_t * v2_y_quants(const void * vy, v2_ykind yk, int i) {
    // The blocks have different sizes, so the index has to be applied after the cast to the right
    // type. Whatever is not Q8_0 or Q8_1 is read as Q8_1B.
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

// integers a_k of x block i (32 of them, in value order), lane scales for the first and the
// second half of the lanes (equal except for q4_2/q4_3), and the block's correction term
static inline void v2_x_block_scalar(const void * vx, v2_xkind xk, int i, int8_t * a, float * sx0, float * sx1,
                                     float * corr, const void * vy, v2_ykind yk) {
    uint8_t q[32];
    *corr = 0.0f;
    switch (xk) {
        case V2_X_Q4_0_SPLIT:
        case V2_X_Q4_0_PAIRS: {
            const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx + i;
            if (xk == V2_X_Q4_0_SPLIT) v2_unpack_split_scalar(x->quants, q); else v2_unpack_pairs_scalar(x->quants, q, 16);
            // Taking the offset off here keeps it out of the sums, so these types need no
            // correction.
            for (int j = 0; j < 32; j++) a[j] = (int8_t)(q[j] - 8);
            *sx0 = *sx1 = x->scale;
        } break;
        case V2_X_Q4_1_SPLIT:
        case V2_X_Q4_1_PAIRS: {
            const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx + i;
            if (xk == V2_X_Q4_1_SPLIT) v2_unpack_split_scalar(x->quants, q); else v2_unpack_pairs_scalar(x->quants, q, 16);
            for (int j = 0; j < 32; j++) a[j] = (int8_t)q[j];
            *sx0 = *sx1 = x->scale;
            // The kinds with a minimum need a y block that stores a sum, so they must not be
            // paired with Q8_0. For Q8_1B the two half sums are added first, since one minimum
            // covers the whole block.
            if (yk == V2_Y_Q8_1) {
                *corr = x->min * ((const ggml_v2_block_q8_1 *)vy)[i].scaled_sum;
            } else {
                const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
                *corr = (yb->scaled_sum_lo + yb->scaled_sum_hi) * x->min;
            }
        } break;
        case V2_X_Q5_0_SPLIT:
        case V2_X_Q5_0_PAIRS: {
            const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *)vx + i;
            // Restores the full 5-bit codes; subtracting 16 below makes them signed.
            v2_q5_values(x->quants, x->high_bits, xk == V2_X_Q5_0_SPLIT, q);
            for (int j = 0; j < 32; j++) a[j] = (int8_t)(q[j] - 16);
            *sx0 = *sx1 = v2_f16_to_f32(x->scale);
        } break;
        case V2_X_Q5_1_SPLIT:
        case V2_X_Q5_1_PAIRS: {
            const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *)vx + i;
            v2_q5_values(x->quants, x->high_bits, xk == V2_X_Q5_1_SPLIT, q);
            for (int j = 0; j < 32; j++) a[j] = (int8_t)q[j];
            *sx0 = *sx1 = v2_f16_to_f32(x->scale);
            const float m = v2_f16_to_f32(x->min);
            if (yk == V2_Y_Q8_1) {
                *corr = m * ((const ggml_v2_block_q8_1 *)vy)[i].scaled_sum;
            } else {
                const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
                *corr = (yb->scaled_sum_lo + yb->scaled_sum_hi) * m;
            }
        } break;
        case V2_X_Q8_0: {
            const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx + i;
            memcpy(a, x->quants, 32);
            *sx0 = *sx1 = x->scale;
        } break;
        case V2_X_Q4_2: {
            // These blocks have 16 values, so two of them face one y block, and x block i of 32
            // values starts at index 2 * i. It follows that the number of x blocks has to be even.
            const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *)vx + 2 * i;
            v2_unpack_pairs_scalar(x[0].quants, q, 8);
            v2_unpack_pairs_scalar(x[1].quants, q + 16, 8);
            for (int j = 0; j < 32; j++) a[j] = (int8_t)(q[j] - 8);
            *sx0 = v2_f16_to_f32(x[0].scale);
            *sx1 = v2_f16_to_f32(x[1].scale);
        } break;
        case V2_X_Q4_3: {
            const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *)vx + 2 * i;
            v2_unpack_pairs_scalar(x[0].quants, q, 8);
            v2_unpack_pairs_scalar(x[1].quants, q + 16, 8);
            for (int j = 0; j < 32; j++) a[j] = (int8_t)q[j];
            *sx0 = v2_f16_to_f32(x[0].scale);
            *sx1 = v2_f16_to_f32(x[1].scale);
            // Read as Q8_1B without looking at yk, because only that kind keeps the halves apart.
            // The first minimum belongs to quants 0 to 15, the second to 16 to 31.
            const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
            *corr = v2_f16_to_f32(x[0].min) * yb->scaled_sum_lo + v2_f16_to_f32(x[1].min) * yb->scaled_sum_hi;
        } break;
    }
}

static inline bool v2_has_corr(v2_xkind xk) {
    // These are the kinds that store a minimum. For the others C stays 0, and adding it at the end
    // changes nothing but the sign of a negative zero.
    return xk == V2_X_Q4_1_SPLIT || xk == V2_X_Q4_1_PAIRS || xk == V2_X_Q5_1_SPLIT || xk == V2_X_Q5_1_PAIRS ||
           xk == V2_X_Q4_3;
}

static inline float v2_reduce8(const float * S) {
    // The odd grouping repeats the halving steps of v2_reduce8_avx. Float addition is not
    // associative, so a plain loop over the lanes could give a different last bit.
    return ((S[0] + S[4]) + (S[2] + S[6])) + ((S[1] + S[5]) + (S[3] + S[7]));
}

static void v2_vec_dot_scalar(int n, float * s, const void * vx, const void * vy, v2_xkind xk, v2_ykind yk) {
    // Only whole groups of 32 values are visited; n has to be a multiple of 32, or the rest is
    // left out of the result.
    const int nb = n / 32;
    float S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float C = 0.0f;
    for (int i = 0; i < nb; i++) {
        int8_t a[32];
        float sx0, sx1, corr;
        v2_x_block_scalar(vx, xk, i, a, &sx0, &sx1, &corr, vy, yk);
        const int8_t * b = v2_y_quants(vy, yk, i);
        const float sy = v2_y_scale(vy, yk, i);
        const float d0 = sx0 * sy;
        const float d1 = sx1 * sy;
        for (int l = 0; l < 8; l++) {
            // The sum of four byte products is at most 4 * 128 * 128 = 65536 in magnitude, well
            // within the 24 bits a float holds exactly, so the conversion below loses nothing.
            int P = 0;
            for (int t = 0; t < 4; t++) P += (int)a[4 * l + t] * (int)b[4 * l + t];
            // Lane l covers quants 4l to 4l + 3, so lanes 0 to 3 belong to the first 16 values and
            // lanes 4 to 7 to the second. That is what lets two 16-value blocks use their own
            // scales.
            S[l] = fmaf((float)P, l < 4 ? d0 : d1, S[l]);
        }
        if (v2_has_corr(xk)) C = C + corr;
    }
    *s = v2_reduce8(S) + C;
}

#if defined(__AVX2__)
static inline __m256i v2_unpack_split_avx2(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *)qs);
    // The shift works on 16-bit units and drags bits across byte borders; the mask in the next
    // line removes them. The upper half receives the high nibbles, which are values 16 to 31.
    const __m256i v = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
}

static inline __m256i v2_unpack_pairs128_avx2(__m128i t) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(t, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(t, 4), m4);
    // Interleaving low and high nibbles restores the order 2j, 2j + 1: the low interleave gives
    // values 0 to 15, the high one values 16 to 31.
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

static inline __m256i v2_unpack_pairs_avx2(const uint8_t * qs) {
    return v2_unpack_pairs128_avx2(_mm_loadu_si128((const __m128i *)qs));
}

// byte k = 0x10 when bit k of the 32-bit word is set, else 0
static inline __m256i v2_bits_to_0x10(uint32_t w) {
    // The word is repeated in every 32-bit element, so each 128-bit half can pick any of its
    // bytes. Output bytes 0 to 7 take byte 0 of the word, 8 to 15 byte 1, and so on.
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303LL, 0x0202020202020202LL, 0x0101010101010101LL, 0);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int)w), shuf);
    // The constant has all bits set except, in each byte, the one that byte stands for. The OR
    // therefore gives all ones exactly when that bit of the word is set, which the comparison then
    // turns into a full mask.
    v = _mm256_or_si256(v, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfeLL));
    v = _mm256_cmpeq_epi8(v, _mm256_set1_epi64x(-1));
    return _mm256_and_si256(v, _mm256_set1_epi8(0x10));
}

// integer partial sums P_l of 8 lanes as floats; x signed
static inline __m256 v2_dot_i8_signed(__m256i x, __m256i y) {
    // The multiply below wants unsigned times signed, so the sign of x is moved over to y: x = -3
    // and y = 5 become 3 and -5, with the same product -15. Where x is 0, y becomes 0 too.
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    // Adds neighbouring products into 16 bits with saturation. For codes within -127 to 127 a pair
    // is at most 2 * 127 * 127 = 32258, below the limit of 32767, so the sums remain exact.
    const __m256i d16 = _mm256_maddubs_epi16(ax, sy);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(d16, _mm256_set1_epi16(1)));
}

// x unsigned (0..31)
static inline __m256 v2_dot_u8(__m256i x, __m256i y) {
    // Codes up to 31 can go in directly as the unsigned operand. A pair reaches at most 2 * 31 *
    // 128 = 7936, so nothing saturates.
    const __m256i d16 = _mm256_maddubs_epi16(x, y);
    // Multiplying by ones and adding neighbours widens two 16-bit sums into one 32-bit sum of four
    // products, one for each float lane.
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
    // The kinds are template arguments, so the tests inside the loop are constant in each instance
    // and need not cost anything per block.
    const v2_xkind xk = (v2_xkind)XK;
    const v2_ykind yk = (v2_ykind)YK;
    const int nb = n / 32;
    __m256 acc = _mm256_setzero_ps();
    float C = 0.0f;
    for (int i = 0; i < nb; i++) {
        const __m256i by = _mm256_loadu_si256((const __m256i *)v2_y_quants(vy, yk, i));
        const float sy = v2_y_scale(vy, yk, i);
        __m256 p;
        __m256 d;
        if (xk == V2_X_Q4_0_SPLIT || xk == V2_X_Q4_0_PAIRS) {
            const ggml_v2_block_q4_0 * x = (const ggml_v2_block_q4_0 *)vx + i;
            __m256i bx = xk == V2_X_Q4_0_SPLIT ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
            // The bytes go from 0..15 to -8..7, which is why the signed product has to be used for
            // this type.
            bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(8));
            p = v2_dot_i8_signed(bx, by);
            d = _mm256_set1_ps(x->scale * sy);
        } else if (xk == V2_X_Q4_1_SPLIT || xk == V2_X_Q4_1_PAIRS) {
            const ggml_v2_block_q4_1 * x = (const ggml_v2_block_q4_1 *)vx + i;
            const __m256i bx = xk == V2_X_Q4_1_SPLIT ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
            p = v2_dot_u8(bx, by);
            d = _mm256_set1_ps(x->scale * sy);
            if (yk == V2_Y_Q8_1) {
                // Corrections gather in a scalar beside the lanes and join after the reduction, as
                // in the scalar driver. Adding them to a lane would change the rounding order.
                C = C + x->min * ((const ggml_v2_block_q8_1 *)vy)[i].scaled_sum;
            } else {
                const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
                C = C + (yb->scaled_sum_lo + yb->scaled_sum_hi) * x->min;
            }
        } else if (xk == V2_X_Q5_0_SPLIT || xk == V2_X_Q5_0_PAIRS) {
            const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *)vx + i;
            __m256i bx = xk == V2_X_Q5_0_SPLIT ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
            // The high bit has to be merged before 16 is subtracted; the nibble leaves bit 4
            // clear, so an OR is enough.
            bx = _mm256_or_si256(bx, v2_bits_to_0x10(v2_load_u32(x->high_bits)));
            bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(16));
            p = v2_dot_i8_signed(bx, by);
            d = _mm256_set1_ps(v2_f16_to_f32(x->scale) * sy);
        } else if (xk == V2_X_Q5_1_SPLIT || xk == V2_X_Q5_1_PAIRS) {
            const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *)vx + i;
            __m256i bx = xk == V2_X_Q5_1_SPLIT ? v2_unpack_split_avx2(x->quants) : v2_unpack_pairs_avx2(x->quants);
            bx = _mm256_or_si256(bx, v2_bits_to_0x10(v2_load_u32(x->high_bits)));
            p = v2_dot_u8(bx, by);
            d = _mm256_set1_ps(v2_f16_to_f32(x->scale) * sy);
            const float m = v2_f16_to_f32(x->min);
            if (yk == V2_Y_Q8_1) {
                C = C + m * ((const ggml_v2_block_q8_1 *)vy)[i].scaled_sum;
            } else {
                const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
                C = C + (yb->scaled_sum_lo + yb->scaled_sum_hi) * m;
            }
        } else if (xk == V2_X_Q8_0) {
            const ggml_v2_block_q8_0 * x = (const ggml_v2_block_q8_0 *)vx + i;
            const __m256i bx = _mm256_loadu_si256((const __m256i *)x->quants);
            p = v2_dot_i8_signed(bx, by);
            d = _mm256_set1_ps(x->scale * sy);
        } else {
            // q4_2 / q4_3: two 16-value blocks face one 32-value y block
            uint64_t w0, w1;
            float s0, s1;
            if (xk == V2_X_Q4_2) {
                const ggml_v2_block_q4_2 * x = (const ggml_v2_block_q4_2 *)vx + 2 * i;
                memcpy(&w0, x[0].quants, 8);
                memcpy(&w1, x[1].quants, 8);
                s0 = v2_f16_to_f32(x[0].scale);
                s1 = v2_f16_to_f32(x[1].scale);
            } else {
                const ggml_v2_block_q4_3 * x = (const ggml_v2_block_q4_3 *)vx + 2 * i;
                memcpy(&w0, x[0].quants, 8);
                memcpy(&w1, x[1].quants, 8);
                s0 = v2_f16_to_f32(x[0].scale);
                s1 = v2_f16_to_f32(x[1].scale);
                const ggml_v2_block_q8_1b * yb = (const ggml_v2_block_q8_1b *)vy + i;
                // The brackets form the block's correction first and then add it to C, in the same
                // order as the scalar driver.
                C = C + (v2_f16_to_f32(x[0].min) * yb->scaled_sum_lo + v2_f16_to_f32(x[1].min) * yb->scaled_sum_hi);
            }
            // The intrinsic takes the upper half first, so w0 ends up low and its nibbles become
            // values 0 to 15.
            __m256i bx = v2_unpack_pairs128_avx2(_mm_set_epi64x((long long)w1, (long long)w0));
            if (xk == V2_X_Q4_2) {
                bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(8));
                p = v2_dot_i8_signed(bx, by);
            } else {
                p = v2_dot_u8(bx, by);
            }
            const float d0 = s0 * sy;
            const float d1 = s1 * sy;
            // Upper half first again: d0 fills lanes 0 to 3, where the quants of the first small
            // block are, and d1 lanes 4 to 7.
            d = _mm256_set_m128(_mm_set1_ps(d1), _mm_set1_ps(d0));
        }
        // One rounding for each lane and block, matching fmaf in the scalar driver.
        acc = _mm256_fmadd_ps(d, p, acc);
    }
    *s = v2_reduce8_avx(acc) + C;
}
#endif

#if defined(__AVX2__)
// Each use defines the public function and a static twin with the suffix _scalar. The twin runs
// the scalar driver on the same kinds and is what the scalar tables refer to.
#define V2_DOT(name, XK, YK)                                                                    \
    void name(const int n, float * s, const void * x, const void * y) { v2_vec_dot_avx2<XK, YK>(n, s, x, y); } \
    static void name##_scalar(const int n, float * s, const void * x, const void * y) {         \
        v2_vec_dot_scalar(n, s, x, y, XK, YK);                                                  \
    }
#else
// Without AVX2 both names lead to the scalar driver, so the tables below compile unchanged.
#define V2_DOT(name, XK, YK)                                                                    \
    void name(const int n, float * s, const void * x, const void * y) { v2_vec_dot_scalar(n, s, x, y, XK, YK); } \
    static void name##_scalar(const int n, float * s, const void * x, const void * y) {         \
        v2_vec_dot_scalar(n, s, x, y, XK, YK);                                                  \
    }
#endif

// The pairing of kinds has to agree with the partner type given in the tables below. Types with a
// minimum go with a y kind that stores sums: Q8_1 in the split layout, Q8_1B in the pair layout.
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

// ---------------------------------------------------------------------------------------------
// F32 and fp16 dot products: four 8-lane accumulators over steps of 32, reduced
// (a0+a1)+(a2+a3), lanes ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then the tail

static inline float v2_reduce_lanes(const float * l) {
    // Lanes are paired differently here than in v2_reduce8, since the vector form finishes with
    // horizontal additions. The two are not interchangeable if results are to stay bit for bit the
    // same.
    return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

void ggml_v2_vec_dot_f32_scalar(const int n, float * s, const float * x, const float * y) {
    // Largest multiple of 32 not above n: for n = 70 the lanes take 64 elements and the tail loop
    // 6. Below 32 the tail does all the work, and n = 0 gives 0.
    const int np = n & ~31;
    float a[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; j++) {
            for (int l = 0; l < 8; l++) {
                // Accumulator j takes elements 8j to 8j + 7 of each step, the way the four vector
                // registers do, with a fused operation so that each step rounds once.
                a[j][l] = fmaf(x[i + 8 * j + l], y[i + 8 * j + l], a[j][l]);
            }
        }
    }
    float r[8];
    for (int l = 0; l < 8; l++) r[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    float sum = v2_reduce_lanes(r);
    // The tail multiplies and adds in float, one element after another, on top of the reduced sum.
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
    // The lanes are reduced in float, and only the tail is summed in double. The final cast rounds
    // back once.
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
    // Horizontal addition joins neighbours, which yields (l0+l4)+(l1+l5) and (l2+l6)+(l3+l7), the
    // grouping of v2_reduce_lanes.
    t = _mm_hadd_ps(t, t); // (t0+t1), (t2+t3)
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(t);
}
#endif

void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y) {
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    const int np = n & ~31;
    // Four registers that do not depend on each other let the multiply-adds overlap, where a
    // single accumulator would make each one wait for the last.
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
// Converts eight halves to floats with the hardware instruction; loads need no alignment.
#define V2_LH(p) _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(p)))
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(V2_LH(x + i), V2_LH(y + i), a0);
        a1 = _mm256_fmadd_ps(V2_LH(x + i + 8), V2_LH(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(V2_LH(x + i + 16), V2_LH(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(V2_LH(x + i + 24), V2_LH(y + i + 24), a3);
    }
#undef V2_LH
    double sum = v2_reduce_acc4(a0, a1, a2, a3);
    // The tail reads ggml_v2_table_f32_f16, whereas the main loop does not, so a table left
    // unfilled would show up only for lengths that are not a multiple of 32. The product is formed
    // in float and widened afterwards.
    for (int i = np; i < n; i++) sum += (double)(v2_f16_to_f32(x[i]) * v2_f16_to_f32(y[i]));
    *s = (float)sum;
#else
    ggml_v2_vec_dot_f16_scalar(n, s, x, y);
#endif
}

// ---------------------------------------------------------------------------------------------
// row-function tables

static void v2_quantize_row_q8_0_scalar(const float * x, void * y, int k) { v2_quantize_q8_0_fast<false>(x, y, k); }
static void v2_quantize_row_q8_1_scalar(const float * x, void * y, int k) { v2_quantize_q8_1_fast<false>(x, y, k); }
static void v2_quantize_row_q8_1b_scalar(const float * x, void * y, int k) { v2_quantize_q8_1b_fast<false>(x, y, k); }

// Indexed by type number, so the entries must stand in the order of the type enum, and a new type
// needs its row in all four tables. An entry gives the dequantizer, quantizer, reference
// quantizer, the quantizer for the other operand, the dot product and that operand's type. Empty
// braces leave null pointers, which a caller has to expect.
static const quantize_fns_t quantize_fns[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {},
    /* F16   */ {},
    /* Q4_0  */ {ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0, ggml_v2_quantize_row_q4_0_reference,
                 ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q4_1  */ {ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1, ggml_v2_quantize_row_q4_1_reference,
                 ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q4_2  */ {},
    /* Q4_3  */ {},
    /* Q5_0  */ {ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0, ggml_v2_quantize_row_q5_0_reference,
                 ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q5_1  */ {ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1, ggml_v2_quantize_row_q5_1_reference,
                 ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q8_0  */ {ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
                 ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q8_1  */ {NULL, ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_reference, ggml_v2_quantize_row_q8_1,
                 NULL, GGML_V2_TYPE_Q8_1},
    /* I8    */ {},
    /* I16   */ {},
    /* I32   */ {},
    /* Q8_1B */ {},
};

// Counterpart for the pair layout. Here q4_2 and q4_3 are filled in, and types with a minimum use
// Q8_1B, not Q8_1, as the partner. Each row's quantizer for the other operand must produce exactly
// the block type its dot product reads.
static const quantize_fns_t quantize_fns_v2[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {},
    /* F16   */ {},
    /* Q4_0  */ {ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_reference_v2,
                 ggml_v2_quantize_row_q8_0_v2, ggml_v2_vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q4_1  */ {ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_reference_v2,
                 ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_1_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q4_2  */ {ggml_v2_dequantize_row_q4_2, ggml_v2_quantize_row_q4_2, ggml_v2_quantize_row_q4_2_reference,
                 ggml_v2_quantize_row_q8_0_v2, ggml_v2_vec_dot_q4_2_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q4_3  */ {ggml_v2_dequantize_row_q4_3, ggml_v2_quantize_row_q4_3, ggml_v2_quantize_row_q4_3_reference,
                 ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_3_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q5_0  */ {ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_reference_v2,
                 ggml_v2_quantize_row_q8_0_v2, ggml_v2_vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q5_1  */ {ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_reference_v2,
                 ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q5_1_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q8_0  */ {ggml_v2_dequantize_row_q8_0_v2, ggml_v2_quantize_row_q8_0_v2, ggml_v2_quantize_row_q8_0_reference_v2,
                 ggml_v2_quantize_row_q8_0_v2, ggml_v2_vec_dot_q8_0_q8_0_v2, GGML_V2_TYPE_Q8_0},
    /* Q8_1  */ {},
    /* I8    */ {},
    /* I16   */ {},
    /* I32   */ {},
    /* Q8_1B */ {NULL, ggml_v2_quantize_row_q8_1b, ggml_v2_quantize_row_q8_1b_reference, ggml_v2_quantize_row_q8_1b,
                 NULL, GGML_V2_TYPE_Q8_1B},
};

// Same rows as quantize_fns, with the 8-bit quantizers and the dot products replaced by their
// scalar forms. The remaining functions have no vector code of their own and are shared.
static const quantize_fns_t v2_fns_new_scalar[GGML_V2_TYPE_COUNT] = {
    {}, {},
    {ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0, ggml_v2_quantize_row_q4_0_reference,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q4_0_q8_0_scalar, GGML_V2_TYPE_Q8_0},
    {ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1, ggml_v2_quantize_row_q4_1_reference,
     v2_quantize_row_q8_1_scalar, ggml_v2_vec_dot_q4_1_q8_1_scalar, GGML_V2_TYPE_Q8_1},
    {}, {},
    {ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0, ggml_v2_quantize_row_q5_0_reference,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q5_0_q8_0_scalar, GGML_V2_TYPE_Q8_0},
    {ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1, ggml_v2_quantize_row_q5_1_reference,
     v2_quantize_row_q8_1_scalar, ggml_v2_vec_dot_q5_1_q8_1_scalar, GGML_V2_TYPE_Q8_1},
    {ggml_v2_dequantize_row_q8_0, v2_quantize_row_q8_0_scalar, ggml_v2_quantize_row_q8_0_reference,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q8_0_q8_0_scalar, GGML_V2_TYPE_Q8_0},
    {NULL, v2_quantize_row_q8_1_scalar, ggml_v2_quantize_row_q8_1_reference, v2_quantize_row_q8_1_scalar, NULL,
     GGML_V2_TYPE_Q8_1},
    {}, {}, {}, {},
};

// Scalar forms of quantize_fns_v2, row for row. The four empty entries before the last keep Q8_1B
// at its index.
static const quantize_fns_t v2_fns_old_scalar[GGML_V2_TYPE_COUNT] = {
    {}, {},
    {ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_reference_v2,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q4_0_q8_0_v2_scalar, GGML_V2_TYPE_Q8_0},
    {ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_reference_v2,
     v2_quantize_row_q8_1b_scalar, ggml_v2_vec_dot_q4_1_q8_1b_scalar, GGML_V2_TYPE_Q8_1B},
    {ggml_v2_dequantize_row_q4_2, ggml_v2_quantize_row_q4_2, ggml_v2_quantize_row_q4_2_reference,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q4_2_q8_0_scalar, GGML_V2_TYPE_Q8_0},
    {ggml_v2_dequantize_row_q4_3, ggml_v2_quantize_row_q4_3, ggml_v2_quantize_row_q4_3_reference,
     v2_quantize_row_q8_1b_scalar, ggml_v2_vec_dot_q4_3_q8_1b_scalar, GGML_V2_TYPE_Q8_1B},
    {ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_reference_v2,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q5_0_q8_0_v2_scalar, GGML_V2_TYPE_Q8_0},
    {ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_reference_v2,
     v2_quantize_row_q8_1b_scalar, ggml_v2_vec_dot_q5_1_q8_1b_scalar, GGML_V2_TYPE_Q8_1B},
    {ggml_v2_dequantize_row_q8_0_v2, v2_quantize_row_q8_0_scalar, ggml_v2_quantize_row_q8_0_reference_v2,
     v2_quantize_row_q8_0_scalar, ggml_v2_vec_dot_q8_0_q8_0_v2_scalar, GGML_V2_TYPE_Q8_0},
    {}, {}, {}, {},
    {NULL, v2_quantize_row_q8_1b_scalar, ggml_v2_quantize_row_q8_1b_reference, v2_quantize_row_q8_1b_scalar, NULL,
     GGML_V2_TYPE_Q8_1B},
};

quantize_fns_t ggml_v2_row_fns(enum ggml_v2_type type, bool unshuffled) {
    // The flag chooses the layout: true means split halves, false neighbour pairs. It has to match
    // how the data was written. The type is used as an index without a check and must be below
    // GGML_V2_TYPE_COUNT; the entry is returned by value.
    return unshuffled ? quantize_fns[type] : quantize_fns_v2[type];
}

quantize_fns_t ggml_v2_row_fns_scalar(enum ggml_v2_type type, bool unshuffled) {
    // Takes the same arguments as ggml_v2_row_fns, so the results of both can be run on the same
    // rows and compared.
    return unshuffled ? v2_fns_new_scalar[type] : v2_fns_old_scalar[type];
}
