// ggml_v1 forward kernels: the per-node dispatcher, element-wise kernels, normalisation, softmax,
// masking, rotary embedding, row gathering, copies and the matrix product over F32, F16 and the
// split 4-bit rows.
//
// Every floating-point step below is written in the order in which it is meant to be rounded;
// this unit is compiled without floating-point contraction, so a multiply followed by an add stays
// two roundings unless a fused multiply-add is written out.
#include "ggml_v1-impl.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---------------------------------------------------------------------------------------------
// row helpers
// ---------------------------------------------------------------------------------------------

constexpr int QK = 32; // values per 4-bit block

// Goes through memcpy since the scales and minima of a split row sit in a plain byte buffer.
// Reading them through a cast float pointer would need alignment and would break the aliasing
// rules, while memcpy needs neither.
inline float v1_load_f32(const uint8_t * p) {
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Counterpart of v1_load_f32. The quantizers use it for scales and minima, and the 4-bit matrix
// product uses it to write results into dst at a byte offset.
inline void v1_store_f32(uint8_t * p, float v) { memcpy(p, &v, sizeof(v)); }

// Dot product of two float rows: four 8-lane fused accumulators over steps of 32, a fixed
// reduction tree, and the leftover elements accumulated in double.
inline float v1_vec_dot_f32(const int n, const float * x, const float * y) {
    // Clearing the low five bits rounds n down to a multiple of 32, which works because QK is a
    // power of two. For n = 70, np is 64 and elements 64 to 69 go through the tail loop; for n
    // below 32, np is 0 and the whole row is tail.
    const int np = n & ~(QK - 1);
    float s;
#if defined(__AVX2__) && defined(__FMA__)
    // Lane l of accumulator j collects elements i + 8j + l. The portable branch keeps the same
    // assignment in a[j][l], so both branches round the same sequence of partial sums.
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += QK) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 0), _mm256_loadu_ps(y + i + 0), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    // Pairs the accumulators as (a0 + a1) + (a2 + a3), then adds the upper four lanes to the lower
    // four. Regrouping these additions changes the rounding and makes the result differ from the
    // portable branch.
    const __m256 b = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 c = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    float cl[4];
    _mm_storeu_ps(cl, c);
    s = (cl[0] + cl[1]) + (cl[2] + cl[3]);
#else
    // Stands in for the four vector registers. fmaf rounds once per step, as the fused vector
    // instruction does; a plain multiply and add here would round twice and drift from the AVX2
    // result.
    float a[4][8] = {{0}};
    for (int i = 0; i < np; i += QK) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                a[j][l] = fmaf(x[i + 8 * j + l], y[i + 8 * j + l], a[j][l]);
            }
        }
    }
    // Folds the 32 partial sums in the order of the vector branch: first across the four
    // accumulators, then lane l with lane l + 4, then the last four as two pairs.
    float b[8];
    for (int l = 0; l < 8; ++l) {
        b[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    }
    float cl[4];
    for (int l = 0; l < 4; ++l) {
        cl[l] = b[l] + b[l + 4];
    }
    s = (cl[0] + cl[1]) + (cl[2] + cl[3]);
#endif
    double sum = (double) s;
    for (int i = np; i < n; ++i) {
        // The product is formed in float and widened afterwards, so the tail rounds each product
        // to float but adds in double. Widening the operands first would give different low bits.
        sum += (double) (x[i] * y[i]);
    }
    return (float) sum;
}

// The same arithmetic over two fp16 rows, each element widened to float first.
inline float v1_vec_dot_f16(const int n, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    // Same split as in the float version: whole steps of 32 take the fused path, and the remaining
    // n % 32 elements are added in double below.
    const int np = n & ~(QK - 1);
    float s;
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
// Loads eight 16-bit values from an address of no particular alignment and widens them to eight
// floats. The macro is local to this branch and is undefined again right after the loop.
#define V1_LDH(p) _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (p)))
    for (int i = 0; i < np; i += QK) {
        a0 = _mm256_fmadd_ps(V1_LDH(x + i + 0), V1_LDH(y + i + 0), a0);
        a1 = _mm256_fmadd_ps(V1_LDH(x + i + 8), V1_LDH(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(V1_LDH(x + i + 16), V1_LDH(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(V1_LDH(x + i + 24), V1_LDH(y + i + 24), a3);
    }
#undef V1_LDH
    const __m256 b = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 c = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    float cl[4];
    _mm_storeu_ps(cl, c);
    s = (cl[0] + cl[1]) + (cl[2] + cl[3]);
#else
    // Used when AVX2, FMA or F16C is missing. Widening fp16 to float is exact, so the rounding
    // comes from the fmaf steps and the reduction alone, which follow the vector branch.
    float a[4][8] = {{0}};
    for (int i = 0; i < np; i += QK) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                a[j][l] = fmaf(v1_f16(x[i + 8 * j + l]), v1_f16(y[i + 8 * j + l]), a[j][l]);
            }
        }
    }
    float b[8];
    for (int l = 0; l < 8; ++l) {
        b[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    }
    float cl[4];
    for (int l = 0; l < 4; ++l) {
        cl[l] = b[l] + b[l + 4];
    }
    s = (cl[0] + cl[1]) + (cl[2] + cl[3]);
#endif
    double sum = (double) s;
    for (int i = np; i < n; ++i) {
        // Both halves are widened exactly, multiplied in float and then added in double, as in the
        // tail of the float dot product.
        sum += (double) (v1_f16(x[i]) * v1_f16(y[i]));
    }
    return (float) sum;
}

// y[i] += x[i]*v: fused for the whole steps of 32, separate multiply and add after them.
inline void v1_vec_mad_f32(const int n, float * y, const float * x, const float v) {
    // Decides which elements get one rounding and which get two. The border depends on n alone:
    // for n = 40, elements 0 to 31 are fused and 32 to 39 are not, whether or not AVX2 is present.
    const int np = n & ~(QK - 1);
#if defined(__AVX2__) && defined(__FMA__)
    const __m256 vv = _mm256_set1_ps(v);
    // Steps by 8 although np is a multiple of 32. No reduction is involved, so unrolling would not
    // change a result, and the last vector ends exactly at np.
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
#else
    for (int i = 0; i < np; ++i) {
        y[i] = fmaf(x[i], v, y[i]);
    }
#endif
    for (int i = np; i < n; ++i) {
        // Left as two roundings on purpose of matching both builds: the vector branch and the
        // portable branch share this loop, so writing it as a fused step would change the results
        // of rows with a tail.
        y[i] = y[i] + x[i] * v;
    }
}

// fp16 accumulation row: fused in float for the whole steps of 32 and rounded back to fp16; the
// elements after the last whole step take a separate multiply and add, so that rows of any length
// (every head size) are served.
inline void v1_vec_mad_f16(const int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, const float v) {
    // Each call rounds the updated y back to 16 bits, so a long run of calls on one row rounds
    // after every added column, not once at the end. The order of the calls therefore matters to
    // the result.
    const int np = n & ~(QK - 1);
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i)));
        const __m256 yv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (y + i)));
        const __m256 r = _mm256_fmadd_ps(xv, vv, yv);
        // The rounding mode is given explicitly as nearest, so the conversion does not depend on
        // the rounding mode currently set in the control register.
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
#else
    for (int i = 0; i < np; ++i) {
        y[i] = v1_fp32_to_fp16(fmaf(v1_f16(x[i]), v, v1_f16(y[i])));
    }
#endif
    for (int i = np; i < n; ++i) {
        // Multiplies and adds in float with separate roundings, then narrows to fp16. With n = 70
        // this serves elements 64 to 69.
        y[i] = v1_fp32_to_fp16(v1_f16(y[i]) + v1_f16(x[i]) * v);
    }
}

// ---- split 4-bit rows -----------------------------------------------------------------------
// Q4_0 row of n values (nb = n/32 blocks): nb float scales, then nb groups of 16 bytes.
// Q4_1 row: nb float minima, nb float scales, then the groups. Byte k of group b holds value
// 32b+2k in its low nibble and 32b+2k+1 in its high nibble.

void v1_quantize_row_q4_0(const float * x, uint8_t * row, int n) {
    // Integer division drops an incomplete last block, so n has to be a multiple of 32 for the
    // whole row to be encoded. For n = 64 there are 2 blocks: scales at bytes 0 to 7, groups at
    // bytes 8 to 39.
    const int nb = n / QK;
    uint8_t * pd = row;
    uint8_t * pq = row + nb * sizeof(float);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + b * QK;
        // The block is scaled by its largest magnitude, so the sign of the extreme value does not
        // matter and zero keeps an exact code.
        float amax = 0.0f;
        for (int l = 0; l < QK; ++l) {
            const float v = fabsf(xb[l]);
            amax = amax > v ? amax : v;
        }
        // The largest magnitude maps to 7, so the codes stay within -7 to 7 and, after adding 8,
        // within 1 to 15. With amax = 3.5, d is 0.5 and id is 2; the value -1.2 becomes -2.4,
        // rounds to -2, is stored as 6 and decodes to (6 - 8) * 0.5 = -1.0.
        const float d = amax / 7.0f;
        // A block of zeros has d = 0. Setting id to 0 avoids the division by zero; each code then
        // becomes 8, which decodes back to 0.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        v1_store_f32(pd + b * sizeof(float), d);
        for (int k = 0; k < QK / 2; ++k) {
            // The cast to int8_t comes before the 8 is added because the rounded value can be
            // negative, and converting a negative float straight to an unsigned type is undefined.
            // roundf takes halves away from zero.
            const uint8_t q0 = (uint8_t) ((int8_t) roundf(xb[2 * k + 0] * id) + 8);
            const uint8_t q1 = (uint8_t) ((int8_t) roundf(xb[2 * k + 1] * id) + 8);
            // The even-numbered value goes into the low nibble and the odd-numbered one into the
            // high nibble. The decoders and dot products rely on this order.
            pq[b * 16 + k] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// Stores the block minimum and a step, so codes 0 to 15 span exactly the range from smallest to
// largest value. This suits blocks that are not centred on zero, at the cost of one more float per
// block. As in the other quantizer, n has to be a multiple of 32.
void v1_quantize_row_q4_1(const float * x, uint8_t * row, int n) {
    const int nb = n / QK;
    uint8_t * pm = row;
    uint8_t * pd = row + nb * sizeof(float);
    // The groups follow two float arrays here, not one. For n = 64 the minima fill bytes 0 to 7,
    // the scales bytes 8 to 15 and the groups bytes 16 to 47.
    uint8_t * pq = row + 2 * nb * sizeof(float);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + b * QK;
        // The starting bounds are reversed so that the first finite value replaces both of them.
        // The two tests are independent, because one value can be both the minimum and the
        // maximum.
        float mn = FLT_MAX;
        float mx = -FLT_MAX;
        for (int l = 0; l < QK; ++l) {
            const float v = xb[l];
            if (v < mn) mn = v;
            if (v > mx) mx = v;
        }
        // Sixteen codes give 15 steps between them. With mn = -1 and mx = 2, d is 0.2; the value
        // 1.0 becomes (1 + 1) * 5 = 10 and decodes to 10 * 0.2 - 1 = 1.0.
        const float d = (mx - mn) / ((1 << 4) - 1);
        // A block whose values are equal has d = 0. With id forced to 0 the codes are 0, and
        // decoding gives 0 * 0 + mn, the exact constant.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        v1_store_f32(pm + b * sizeof(float), mn);
        v1_store_f32(pd + b * sizeof(float), d);
        for (int k = 0; k < QK / 2; ++k) {
            // Subtracting the minimum first makes the scaled value non-negative and at most about
            // 15, so it fits a nibble and needs no offset of 8.
            const uint8_t q0 = (uint8_t) roundf((xb[2 * k + 0] - mn) * id);
            const uint8_t q1 = (uint8_t) roundf((xb[2 * k + 1] - mn) * id);
            pq[b * 16 + k] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

#if defined(__AVX2__)
// The 16 low nibbles and the 16 high nibbles of a group, as two pairs of 8 int32 lanes in byte
// order (lo: values 2k, hi: values 2k+1).
struct v1_nibbles {
    __m256i lo0, lo1, hi0, hi1;
};

// Turns 16 packed bytes into 32 integers in the range 0 to 15. The low and high nibbles stay in
// separate vectors, so lane k of the lo pair and lane k of the hi pair come from the same byte,
// which is what the two-product terms need.
inline v1_nibbles v1_expand_group(const uint8_t * q) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *) q);
    const __m128i m4 = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_and_si128(bytes, m4);
    // There is no 8-bit shift, so pairs of bytes are shifted as 16-bit units. That moves the low
    // bits of one byte into the top of its neighbour, and the mask is what removes them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m4);
    v1_nibbles r;
    r.lo0 = _mm256_cvtepu8_epi32(lo);
    // The widening instruction reads just the lowest 8 bytes, so bytes 8 to 15 have to be moved
    // down before they can be converted.
    r.lo1 = _mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8));
    r.hi0 = _mm256_cvtepu8_epi32(hi);
    r.hi1 = _mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8));
    return r;
}
#endif

// Terms t[k] = x0*y0 + x1*y1 of the 16 bytes of one block pair; the caller adds them in order.
// Q4_0 values are (q - 8)*d; Q4_1 values are q*d + m (multiply, then add).
template <bool Q41> inline void v1_block_terms(const uint8_t * qx, float dx, float mx, const uint8_t * qy, float dy,
                                               float my, float * t) {
#if defined(__AVX2__)
    // The suffixes a and b in the variables below stand for bytes 0 to 7 and 8 to 15; x0 and x1
    // are the low and high nibble values of the same byte.
    const v1_nibbles nx = v1_expand_group(qx);
    const v1_nibbles ny = v1_expand_group(qy);
    const __m256 vdx = _mm256_set1_ps(dx);
    const __m256 vdy = _mm256_set1_ps(dy);
    __m256 x0a, x0b, x1a, x1b, y0a, y0b, y1a, y1b;
    // Q41 is a template constant, so the unused side costs nothing at run time. In the Q4_0 case
    // mx and my are ignored.
    if (Q41) {
        const __m256 vmx = _mm256_set1_ps(mx);
        const __m256 vmy = _mm256_set1_ps(my);
        x0a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.lo0), vdx), vmx);
        x0b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.lo1), vdx), vmx);
        x1a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.hi0), vdx), vmx);
        x1b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.hi1), vdx), vmx);
        y0a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.lo0), vdy), vmy);
        y0b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.lo1), vdy), vmy);
        y1a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.hi0), vdy), vmy);
        y1b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.hi1), vdy), vmy);
    } else {
        // The offset is removed while the codes are still integers, so the subtraction is exact
        // and the multiplication by the scale is the single rounding of a decoded value.
        const __m256i off = _mm256_set1_epi32(8);
        x0a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.lo0, off)), vdx);
        x0b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.lo1, off)), vdx);
        x1a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.hi0, off)), vdx);
        x1b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.hi1, off)), vdx);
        y0a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.lo0, off)), vdy);
        y0b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.lo1, off)), vdy);
        y1a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.hi0, off)), vdy);
        y1b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.hi1, off)), vdy);
    }
    // Two products and one addition with three roundings, like the portable expression x0 * y0 +
    // x1 * y1. A fused multiply-add here would change the terms.
    _mm256_storeu_ps(t + 0, _mm256_add_ps(_mm256_mul_ps(x0a, y0a), _mm256_mul_ps(x1a, y1a)));
    _mm256_storeu_ps(t + 8, _mm256_add_ps(_mm256_mul_ps(x0b, y0b), _mm256_mul_ps(x1b, y1b)));
#else
    // Portable form with the same operations in the same order, so t[k] gets the same value as
    // lane k of the vector branch.
    for (int k = 0; k < 16; ++k) {
        const int lx = qx[k] & 0x0f, hx = qx[k] >> 4;
        const int ly = qy[k] & 0x0f, hy = qy[k] >> 4;
        float x0, x1, y0, y1;
        if (Q41) {
            x0 = (float) lx * dx + mx;
            x1 = (float) hx * dx + mx;
            y0 = (float) ly * dy + my;
            y1 = (float) hy * dy + my;
        } else {
            x0 = (float) (lx - 8) * dx;
            x1 = (float) (hx - 8) * dx;
            y0 = (float) (ly - 8) * dy;
            y1 = (float) (hy - 8) * dy;
        }
        t[k] = x0 * y0 + x1 * y1;
    }
#endif
}

// Dot products of R split rows x[0..R-1] with one split row y of the same type (n values); each
// result is the in-order float sum of the per-byte terms. Computing several rows at once keeps
// independent sums in flight without changing any of them.
template <bool Q41, int R> inline void v1_vec_dot_q4_rows(const int n, const uint8_t * const * x, const uint8_t * y,
                                                         float * out) {
    // A remainder of n beyond the last whole block would be ignored, so the matrix product checks
    // that the row length is a multiple of 32 before it comes here.
    const int nb = n / QK;
    // Byte distance from the row start to the first group. For n = 64, so nb = 2, that is 8 for
    // Q4_0 and 16 for Q4_1.
    const size_t scales = (Q41 ? 2 : 1) * (size_t) nb * sizeof(float);
    float sum[R];
    for (int r = 0; r < R; ++r) {
        sum[r] = 0.0f;
    }
    float t[R][16];
    for (int b = 0; b < nb; ++b) {
        // In a Q4_1 row the nb minima come first, so its scales start nb floats in; a Q4_0 row
        // starts with its scales. y is the same for the R rows, so its scale and minimum are
        // loaded once per block.
        const float dy = v1_load_f32(y + (Q41 ? nb : 0) * sizeof(float) + b * sizeof(float));
        const float my = Q41 ? v1_load_f32(y + b * sizeof(float)) : 0.0f;
        for (int r = 0; r < R; ++r) {
            const float dx = v1_load_f32(x[r] + (Q41 ? nb : 0) * sizeof(float) + b * sizeof(float));
            const float mx = Q41 ? v1_load_f32(x[r] + b * sizeof(float)) : 0.0f;
            v1_block_terms<Q41>(x[r] + scales + (size_t) b * 16, dx, mx, y + scales + (size_t) b * 16, dy, my, t[r]);
        }
        // The byte loop is outside and the row loop inside. Each sum is then a strict chain in
        // byte order, while the R chains do not depend on one another and can overlap in the
        // processor. Summing the 16 terms of a row separately first would change the rounding.
        for (int k = 0; k < 16; ++k) {
            for (int r = 0; r < R; ++r) {
                sum[r] = sum[r] + t[r][k];
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        out[r] = sum[r];
    }
}

#if defined(__AVX2__)
// Eight rows at once: the per-byte terms of the eight rows are transposed so that lane r of one
// vector holds row r's term for byte k; adding the sixteen vectors in byte order keeps every
// row's sum in exactly the order of the one-row version.
inline void v1_transpose8(__m256 * r) {
    // Transposes in three stages. The unpacks pair rows 0 with 1, 2 with 3 and so on inside each
    // 128-bit half; the shuffles below join the pairs into fours; the final permutes join rows 0
    // to 3 with rows 4 to 7.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // Selector 0x20 joins the lower halves of both inputs, giving columns 0 to 3, and 0x31 joins
    // the upper halves, giving columns 4 to 7. Afterwards lane r of r[k] holds what was lane k of
    // r[r]. The u values were copied beforehand, so overwriting r in place is harmless.
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Same contract as the general version with R = 8: x holds eight row pointers, and out receives
// eight floats. The terms are computed row by row, turned around by v1_transpose8, and then added
// so that one vector carries the eight running sums.
template <bool Q41> inline void v1_vec_dot_q4_8rows(const int n, const uint8_t * const * x, const uint8_t * y,
                                                   float * out) {
    const int nb = n / QK;
    const size_t scales = (Q41 ? 2 : 1) * (size_t) nb * sizeof(float);
    // Offset of the scales inside a row: zero for Q4_0, past the nb minima for Q4_1.
    const size_t doff = (Q41 ? nb : 0) * sizeof(float);
    const __m256i off = _mm256_set1_epi32(8);
    __m256 acc = _mm256_setzero_ps();
    for (int b = 0; b < nb; ++b) {
        // The shared row y is decoded once per block and reused for the eight x rows. In the
        // general version each row pair decodes y again inside v1_block_terms.
        const v1_nibbles ny = v1_expand_group(y + scales + (size_t) b * 16);
        const __m256 vdy = _mm256_set1_ps(v1_load_f32(y + doff + b * sizeof(float)));
        __m256 y0a, y0b, y1a, y1b;
        if (Q41) {
            const __m256 vmy = _mm256_set1_ps(v1_load_f32(y + b * sizeof(float)));
            y0a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.lo0), vdy), vmy);
            y0b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.lo1), vdy), vmy);
            y1a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.hi0), vdy), vmy);
            y1b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ny.hi1), vdy), vmy);
        } else {
            y0a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.lo0, off)), vdy);
            y0b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.lo1, off)), vdy);
            y1a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.hi0, off)), vdy);
            y1b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(ny.hi1, off)), vdy);
        }
        // ta[r] holds the terms of row r for bytes 0 to 7, and tb[r] those for bytes 8 to 15.
        // After the transposition the index means the byte and the lane means the row.
        __m256 ta[8], tb[8];
        for (int r = 0; r < 8; ++r) {
            const v1_nibbles nx = v1_expand_group(x[r] + scales + (size_t) b * 16);
            const __m256 vdx = _mm256_set1_ps(v1_load_f32(x[r] + doff + b * sizeof(float)));
            __m256 x0a, x0b, x1a, x1b;
            if (Q41) {
                const __m256 vmx = _mm256_set1_ps(v1_load_f32(x[r] + b * sizeof(float)));
                x0a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.lo0), vdx), vmx);
                x0b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.lo1), vdx), vmx);
                x1a = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.hi0), vdx), vmx);
                x1b = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(nx.hi1), vdx), vmx);
            } else {
                x0a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.lo0, off)), vdx);
                x0b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.lo1, off)), vdx);
                x1a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.hi0, off)), vdx);
                x1b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(nx.hi1, off)), vdx);
            }
            ta[r] = _mm256_add_ps(_mm256_mul_ps(x0a, y0a), _mm256_mul_ps(x1a, y1a));
            tb[r] = _mm256_add_ps(_mm256_mul_ps(x0b, y0b), _mm256_mul_ps(x1b, y1b));
        }
        v1_transpose8(ta);
        v1_transpose8(tb);
        // The ta vectors have to be added before the tb vectors, since they hold the earlier
        // bytes. Swapping the two loops, or adding ta[k] to tb[k] first, would break the agreement
        // with the one-row sums.
        for (int k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, ta[k]);
        for (int k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, tb[k]);
    }
    _mm256_storeu_ps(out, acc);
}
#endif

// y[32b+2k] += value(low nibble)*v, y[32b+2k+1] += value(high nibble)*v for the whole blocks.
template <bool Q41> inline void v1_vec_mad_q4(const int n, float * y, const uint8_t * x, const float v) {
    // Elements of y beyond the last whole block are left untouched. The caller makes sure that n,
    // the length of a stored src0 row, is a multiple of 32.
    const int nb = n / QK;
    const size_t scales = (Q41 ? 2 : 1) * (size_t) nb * sizeof(float);
    for (int b = 0; b < nb; ++b) {
        const float d = v1_load_f32(x + (Q41 ? nb : 0) * sizeof(float) + b * sizeof(float));
        const float m = Q41 ? v1_load_f32(x + b * sizeof(float)) : 0.0f;
        const uint8_t * q = x + scales + (size_t) b * 16;
        float * yb = y + b * QK;
#if defined(__AVX2__)
        const __m128i bytes = _mm_loadu_si128((const __m128i *) q);
        const __m128i m4 = _mm_set1_epi8(0x0f);
        // The nibbles are separated as in v1_expand_group, but here y is a plain float row, so
        // they must then be brought back into value order instead of staying split into even and
        // odd.
        const __m128i lo = _mm_and_si128(bytes, m4);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m4);
        // interleave to value order: lo0 hi0 lo1 hi1 ...
        const __m128i v0 = _mm_unpacklo_epi8(lo, hi); // values 0..15
        const __m128i v1 = _mm_unpackhi_epi8(lo, hi); // values 16..31
        // Each half of an interleaved vector is widened to eight integers, so qi[j] holds values
        // 8j to 8j + 7 of the block and lines up with yb + 8j below.
        const __m256i qi[4] = {_mm256_cvtepu8_epi32(v0), _mm256_cvtepu8_epi32(_mm_srli_si128(v0, 8)),
                               _mm256_cvtepu8_epi32(v1), _mm256_cvtepu8_epi32(_mm_srli_si128(v1, 8))};
        const __m256 vd = _mm256_set1_ps(d);
        const __m256 vv = _mm256_set1_ps(v);
        for (int j = 0; j < 4; ++j) {
            __m256 val;
            if (Q41) {
                val = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(qi[j]), vd), _mm256_set1_ps(m));
            } else {
                val = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(qi[j], _mm256_set1_epi32(8))), vd);
            }
            // Multiply and add are separate, giving the same two roundings as the portable loop.
            // This differs from the float and fp16 versions, which fuse their whole steps of 32.
            _mm256_storeu_ps(yb + 8 * j, _mm256_add_ps(_mm256_loadu_ps(yb + 8 * j), _mm256_mul_ps(val, vv)));
        }
#else
        // One byte updates two neighbouring outputs: byte 3 of a block, for instance, feeds yb[6]
        // from its low nibble and yb[7] from its high nibble.
        for (int k = 0; k < 16; ++k) {
            const int l = q[k] & 0x0f, h = q[k] >> 4;
            float v0, v1;
            if (Q41) {
                v0 = (float) l * d + m;
                v1 = (float) h * d + m;
            } else {
                v0 = (float) (l - 8) * d;
                v1 = (float) (h - 8) * d;
            }
            yb[2 * k + 0] = yb[2 * k + 0] + v0 * v;
            yb[2 * k + 1] = yb[2 * k + 1] + v1 * v;
        }
#endif
    }
}

// Decodes the whole blocks of a split row into floats.
template <bool Q41> void v1_dequantize_row_q4(const uint8_t * x, float * y, int n) {
    // The row gatherer passes the row width as n, so a width that is not a multiple of 32 would
    // leave the last n % 32 outputs unwritten.
    const int nb = n / QK;
    const size_t scales = (Q41 ? 2 : 1) * (size_t) nb * sizeof(float);
    for (int b = 0; b < nb; ++b) {
        const float d = v1_load_f32(x + (Q41 ? nb : 0) * sizeof(float) + b * sizeof(float));
        const float m = Q41 ? v1_load_f32(x + b * sizeof(float)) : 0.0f;
        const uint8_t * q = x + scales + (size_t) b * 16;
        for (int k = 0; k < 16; ++k) {
            const int l = q[k] & 0x0f, h = q[k] >> 4;
            if (Q41) {
                y[b * QK + 2 * k + 0] = (float) l * d + m;
                y[b * QK + 2 * k + 1] = (float) h * d + m;
            } else {
                y[b * QK + 2 * k + 0] = (float) (l - 8) * d;
                y[b * QK + 2 * k + 1] = (float) (h - 8) * d;
            }
        }
    }
}

// Table evaluation: round to fp16, look up, widen.
inline float v1_gelu_f32(float x) { return v1_f16(ggml_v1_table_gelu_f16[v1_fp32_to_fp16(x)]); }
// Works like the gelu lookup. The softmax kernel calls it with arguments that are zero or
// negative, because it subtracts the row maximum first.
inline float v1_exp_f32(float x) { return v1_f16(ggml_v1_table_exp_f16[v1_fp32_to_fp16(x)]); }

// Offsets are in bytes, since the nb strides are byte counts. The result is not const even when
// the tensor is, so the callers add const themselves where they just read.
inline char * v1_ptr(const struct ggml_v1_tensor * t, size_t off) { return (char *) t->data + off; }

// ---------------------------------------------------------------------------------------------
// copies
// ---------------------------------------------------------------------------------------------

void ggml_v1_compute_forward_dup_f16(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    // Stands before the phase test, so it holds in the INIT and FINALIZE phases too: this node has
    // to run with a single task. The copy below is not divided, as one running output index covers
    // the whole tensor.
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    // Only the element counts must agree, not the shapes. A permuted or differently shaped source
    // is written out in its own index order, with dimension 0 running fastest.
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    // With equal types and no gaps the copy is one block of bytes. A source of another type or
    // with strides falls through to the loops below.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t) ggml_v1_nelements(dst) * GGML_V1_TYPE_SIZE[src0->type]);
        return;
    }

    // Counts elements written so far. It can replace a computed dst offset because dst was
    // asserted to be contiguous.
    size_t id = 0;
    if (dst->type == GGML_V1_TYPE_F16) {
        ggml_v1_fp16_t * out = (ggml_v1_fp16_t *) dst->data;
        for (int i03 = 0; i03 < ne03; ++i03) {
            for (int i02 = 0; i02 < ne02; ++i02) {
                for (int i01 = 0; i01 < ne01; ++i01) {
                    const char * row = v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    // If the elements of a row lie next to each other, the row is copied whole.
                    // Otherwise, as after a transpose, nb00 is larger and the elements are picked
                    // up one at a time.
                    if (nb00 == sizeof(ggml_v1_fp16_t)) {
                        memcpy(out + id, row, (size_t) ne00 * sizeof(ggml_v1_fp16_t));
                        id += (size_t) ne00;
                    } else {
                        for (int i00 = 0; i00 < ne00; ++i00) {
                            memcpy(out + id, row + i00 * nb00, sizeof(ggml_v1_fp16_t));
                            id++;
                        }
                    }
                }
            }
        }
    } else if (dst->type == GGML_V1_TYPE_F32) {
        float * out = (float *) dst->data;
        for (int i03 = 0; i03 < ne03; ++i03) {
            for (int i02 = 0; i02 < ne02; ++i02) {
                for (int i01 = 0; i01 < ne01; ++i01) {
                    const char * row = v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    for (int i00 = 0; i00 < ne00; ++i00) {
                        ggml_v1_fp16_t h;
                        memcpy(&h, row + i00 * nb00, sizeof(h));
                        // Widening fp16 to float is exact, so this direction loses nothing.
                        out[id++] = v1_f16(h);
                    }
                }
            }
        }
    } else {
        GGML_V1_ASSERT(false);
    }
}

void ggml_v1_compute_forward_dup_f32(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    // Same single-task rule and same output order as the fp16 version. The difference lies in the
    // element size and in which of the two directions needs a conversion.
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    // Handles the plain float-to-float case in one go. The F32 branch further down is therefore
    // reached when src0 has gaps or permuted strides.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t) ggml_v1_nelements(dst) * GGML_V1_TYPE_SIZE[src0->type]);
        return;
    }

    size_t id = 0;
    if (dst->type == GGML_V1_TYPE_F16) {
        ggml_v1_fp16_t * out = (ggml_v1_fp16_t *) dst->data;
        for (int i03 = 0; i03 < ne03; ++i03) {
            for (int i02 = 0; i02 < ne02; ++i02) {
                for (int i01 = 0; i01 < ne01; ++i01) {
                    const char * row = v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    for (int i00 = 0; i00 < ne00; ++i00) {
                        float v;
                        memcpy(&v, row + i00 * nb00, sizeof(v));
                        // Narrowing to fp16 rounds, so copying to F16 and back need not return the
                        // original floats.
                        out[id++] = v1_fp32_to_fp16(v);
                    }
                }
            }
        }
    } else if (dst->type == GGML_V1_TYPE_F32) {
        float * out = (float *) dst->data;
        for (int i03 = 0; i03 < ne03; ++i03) {
            for (int i02 = 0; i02 < ne02; ++i02) {
                for (int i01 = 0; i01 < ne01; ++i01) {
                    const char * row = v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    // A row without gaps is copied in one piece even if the rows themselves are
                    // spread out, for example in a view into a wider tensor.
                    if (nb00 == sizeof(float)) {
                        memcpy(out + id, row, (size_t) ne00 * sizeof(float));
                        id += (size_t) ne00;
                    } else {
                        for (int i00 = 0; i00 < ne00; ++i00) {
                            memcpy(out + id, row + i00 * nb00, sizeof(float));
                            id++;
                        }
                    }
                }
            }
        }
    } else {
        GGML_V1_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------------------------
// element-wise kernels
// ---------------------------------------------------------------------------------------------

void ggml_v1_compute_forward_add_f32(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                     struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ith = params->ith;
    const int nth = params->task_total;
    // Rows are counted over dimensions 1 to 3 and addressed below as j * nb1. This requires that
    // the higher dimensions follow one another without gaps, so that row ne[1] starts where j *
    // nb1 says.
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1];
    // dst and src0 are indexed as float arrays, so their elements must be adjacent. src1 is free
    // of this rule and gets its own path below.
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    // Chooses between a direct loop over float pointers and one that steps through src1 by its
    // byte stride, as needed when src1 is a transposed view.
    if (nb10 == sizeof(float)) {
        const int dr = n / nth;
        const int r0 = ith * dr;
        // The share is rounded down and the last task takes the remainder. With n = 10 and nth =
        // 4, dr is 2 and the tasks get 2, 2, 2 and 4 rows; with n smaller than nth, dr is 0 and
        // the last task does all the rows.
        const int r1 = ith == nth - 1 ? n : r0 + dr;
        for (int j = r0; j < r1; ++j) {
            float * y = (float *) v1_ptr(dst, j * nb1);
            const float * a = (const float *) v1_ptr(src0, j * nb01);
            const float * b = (const float *) v1_ptr(src1, j * nb11);
            for (int i = 0; i < nc; ++i) {
                y[i] = a[i] + b[i];
            }
        }
    } else {
        // Rows are dealt out in turn here: with nth = 4, task 1 takes rows 1, 5, 9 and so on. The
        // sets do not overlap, so the tasks need no locking.
        for (int j = ith; j < n; j += nth) {
            float * y = (float *) v1_ptr(dst, j * nb1);
            const float * a = (const float *) v1_ptr(src0, j * nb01);
            const char * b = v1_ptr(src1, j * nb11);
            for (int i = 0; i < nc; ++i) {
                float bv;
                memcpy(&bv, b + i * nb10, sizeof(bv));
                y[i] = a[i] + bv;
            }
        }
    }
}

// Template argument that selects the operation, so the comparison with K inside the inner loop is
// settled at compile time.
enum v1_binary_kind { V1_SUB, V1_MUL, V1_DIV };

template <v1_binary_kind K>
void ggml_v1_compute_forward_binary_f32(const struct ggml_v1_compute_params * params,
                                        const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                        struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // The rows are not divided by ith, unlike in the add kernel, so one task computes the whole
    // result. Shapes are not compared here either: src1 and dst have to match src0, and elements
    // within a row must be adjacent.
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        float * y = (float *) v1_ptr(dst, j * dst->nb[1]);
        const float * a = (const float *) v1_ptr(src0, j * src0->nb[1]);
        const float * b = (const float *) v1_ptr(src1, j * src1->nb[1]);
        for (int i = 0; i < nc; ++i) {
            if (K == V1_SUB) {
                y[i] = a[i] - b[i];
            } else if (K == V1_MUL) {
                y[i] = a[i] * b[i];
            } else {
                // Division follows the usual floating-point rules: a zero divisor yields an
                // infinity or NaN and does not stop the kernel.
                y[i] = a[i] / b[i];
            }
        }
    }
}

// Selects the function in the unary kernel at compile time, which lets seven operations share one
// pair of loops.
enum v1_unary_kind { V1_SQR, V1_SQRT, V1_ABS, V1_SGN, V1_NEG, V1_STEP, V1_RELU };

template <v1_unary_kind K>
void ggml_v1_compute_forward_unary_f32(const struct ggml_v1_compute_params * params,
                                       const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // Like the binary kernel, this one covers all rows in one task and reads both tensors as
    // adjacent floats. x[i] is read before y[i] is written, so dst may share its data with src0.
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        float * y = (float *) v1_ptr(dst, j * dst->nb[1]);
        const float * x = (const float *) v1_ptr(src0, j * src0->nb[1]);
        for (int i = 0; i < nc; ++i) {
            const float v = x[i];
            float r;
            switch (K) {
            case V1_SQR: r = v * v; break;
            case V1_SQRT: r = sqrtf(v); break;
            case V1_ABS: r = fabsf(v); break;
            // Both comparisons are false for zero and for NaN, so either one gives 0.
            case V1_SGN: r = v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); break;
            case V1_NEG: r = -v; break;
            case V1_STEP: r = v > 0.0f ? 1.0f : 0.0f; break;
            // The default label lets the compiler see that r is set on each path. Because the test
            // is v > 0, a negative value, a zero or a NaN gives 0.
            case V1_RELU: default: r = v > 0.0f ? v : 0.0f; break;
            }
            y[i] = r;
        }
    }
}

void ggml_v1_compute_forward_sum_f32(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Adds in double and narrows at the end. The result goes into the first element of dst.
    double total = 0.0;
    for (int i03 = 0; i03 < ne03; ++i03) {
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const float * x =
                    (const float *) v1_ptr(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                double s = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    s += (double) x[i];
                }
                // Each row sum is rounded to float before it joins the total, so the result is a
                // sum of float row sums. Dropping the inner cast would change the low bits for
                // tensors with long rows.
                total += (double) (float) s;
            }
        }
    }
    ((float *) dst->data)[0] = (float) total;
}

void ggml_v1_compute_forward_mean_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int i03 = 0; i03 < ne03; ++i03) {
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const float * x =
                    (const float *) v1_ptr(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                // Summed in double, but rounded to float before the division, which is a float
                // division too. The row 1, 2, 3, 4 gives 10 / 4 = 2.5.
                double s = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    s += (double) x[i];
                }
                // Uses the first element of the dst row with the same i01, i02 and i03, so dst has
                // one value per source row.
                float * y = (float *) v1_ptr(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                *y = (float) s / (float) ne00;
            }
        }
    }
}

void ggml_v1_compute_forward_repeat_f32(const struct ggml_v1_compute_params * params,
                                        const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc0 = src0->ne[0];
    const int nr0 = src0->ne[1];
    // Whole repeats along each axis. The dst sizes have to be multiples of the src0 sizes, because
    // the division drops a remainder and that strip of dst would not be written. Just dimensions 0
    // and 1 are tiled.
    const int ncr = dst->ne[0] / nc0;
    const int nrr = dst->ne[1] / nr0;
    for (int i = 0; i < nrr; ++i) {
        for (int j = 0; j < ncr; ++j) {
            for (int k = 0; k < nr0; ++k) {
                // Copies one source row into tile column j of tile row i. With a source 2 wide and
                // 3 high and a dst 4 wide and 6 high, ncr and nrr are 2, which gives 12 copies of
                // 2 floats; i = 1, j = 1, k = 0 lands at row 3, column 2.
                memcpy(v1_ptr(dst, (size_t) (i * nr0 + k) * dst->nb[1] + (size_t) j * nc0 * dst->nb[0]),
                       v1_ptr(src0, (size_t) k * src0->nb[1]), (size_t) nc0 * sizeof(float));
            }
        }
    }
}

void ggml_v1_compute_forward_gelu_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ith = params->ith, nth = params->task_total;
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nrows(src0);
    // The share is rounded up, so later tasks may get fewer rows or none. With nr = 5 and nth = 4,
    // dr is 2 and the ranges are [0,2), [2,4), [4,5) and [6,5); the last one is empty because the
    // loop starts beyond its end.
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        float * y = (float *) v1_ptr(dst, i1 * dst->nb[1]);
        const float * x = (const float *) v1_ptr(src0, i1 * src0->nb[1]);
        for (int i = 0; i < nc; ++i) {
            y[i] = v1_gelu_f32(x[i]);
        }
    }
}

void ggml_v1_compute_forward_norm_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // The element stride is checked because x is indexed as a plain float array below. Both
    // tensors are addressed through their full set of strides, so gaps between rows are fine.
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    const int ith = params->ith, nth = params->task_total;
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Added to the variance, so a constant row does not divide by zero: its deviations are 0 and
    // stay 0 after scaling. It is the float value of 1e-5 widened to double, which is not the same
    // number as the double 1e-5.
    const double eps = (double) 1e-5f;
    for (int i03 = 0; i03 < ne03; ++i03) {
        for (int i02 = 0; i02 < ne02; ++i02) {
            // Rows of dimension 1 are dealt out in turn, starting again at ith in each i02 and i03
            // slice.
            for (int i01 = ith; i01 < ne01; i01 += nth) {
                const float * x =
                    (const float *) v1_ptr(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float * y = (float *) v1_ptr(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                double mean = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    mean += (double) x[i];
                }
                mean /= ne00;
                double sum2 = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    // The mean is complete before the first write, and x[i] is read before y[i] is
                    // stored, so src0 and dst may share memory. The squares use the double v and
                    // not the rounded y[i].
                    const double v = (double) x[i] - mean;
                    y[i] = (float) v;
                    sum2 += v * v;
                }
                // Divides by the number of elements, not by one less. For the row 1, 3 the mean is
                // 2, the deviations are -1 and 1, the variance is 1, and the scale is about
                // 0.999995.
                const float scale = (float) (1.0 / sqrt(sum2 / ne00 + eps));
                for (int i = 0; i < ne00; ++i) {
                    y[i] = y[i] * scale;
                }
            }
        }
    }
}

void ggml_v1_compute_forward_scale_f32(const struct ggml_v1_compute_params * params,
                                       const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                       struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // The factor is fetched once, from the first element of src1, and is read as a float.
    const float v = *(const float *) src1->data;
    const int ith = params->ith, nth = params->task_total;
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nrows(src0);
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        float * y = (float *) v1_ptr(dst, i1 * dst->nb[1]);
        for (int i = 0; i < nc; ++i) {
            // Scales the values already in dst; src0 supplies the shape and the row count, not
            // data. The kernel therefore relies on dst sharing the data of src0.
            y[i] = y[i] * v;
        }
    }
}

void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                      struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    // src1 is read as one flat list of int32 row numbers. The list 2, 0, 2 makes dst rows 0 and 2
    // copies of source row 2 and dst row 1 a copy of source row 0.
    const int nr = ggml_v1_nelements(src1);
    for (int i = 0; i < nr; ++i) {
        const int r = ((const int32_t *) src1->data)[i];
        float * y = (float *) v1_ptr(dst, i * dst->nb[1]);
        // The index is used as it stands, so the caller must keep it between 0 and the row count
        // of src0. For 4-bit types nb[1] must span a complete split row: scales, minima if
        // present, and groups.
        const char * x = v1_ptr(src0, (size_t) r * src0->nb[1]);
        switch (src0->type) {
        case GGML_V1_TYPE_F32:
            memcpy(y, x, (size_t) nc * sizeof(float));
            break;
        case GGML_V1_TYPE_F16:
            for (int j = 0; j < nc; ++j) {
                ggml_v1_fp16_t h;
                // Copies each half out before converting it. The elements of the row are taken to
                // be adjacent, whatever nb[0] says.
                memcpy(&h, x + j * sizeof(h), sizeof(h));
                y[j] = v1_f16(h);
            }
            break;
        case GGML_V1_TYPE_Q4_0:
            // Expects nc to be a multiple of 32, because the decoder handles whole blocks.
            v1_dequantize_row_q4<false>((const uint8_t *) x, y, nc);
            break;
        case GGML_V1_TYPE_Q4_1:
            v1_dequantize_row_q4<true>((const uint8_t *) x, y, nc);
            break;
        default:
            GGML_V1_ASSERT(false);
        }
    }
}

void ggml_v1_compute_forward_diag_mask_inf_f32(const struct ggml_v1_compute_params * params,
                                               const struct ggml_v1_tensor * src0,
                                               const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // Number of leading columns that stay visible to every row, in addition to the columns up to
    // the row's own position.
    const int n_past = ((const int32_t *) src1->data)[0];
    GGML_V1_ASSERT(n_past >= 0);
    const int nc = src0->ne[0];
    const int nr = src0->ne[1];
    // Folds dimensions 2 and 3 into one count of matrices, which are then reached by stepping
    // nb[2] alone.
    const int nz = ggml_v1_nrows(src0) / nr;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < nr; ++j) {
            // Columns before n_past can be skipped, since the test below cannot hold for them.
            // With n_past = 2 and nc = 5, row 0 masks columns 3 and 4, row 1 masks column 4, and
            // row 2 masks nothing.
            for (int i = n_past; i < nc; ++i) {
                // Elements that are not masked are not written at all, so dst must already hold
                // the values of src0, as it does when the two share their data.
                if (i > n_past + j) {
                    *(float *) v1_ptr(dst, k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = -INFINITY;
                }
            }
        }
    }
}

void ggml_v1_compute_forward_soft_max_f32(const struct ggml_v1_compute_params * params,
                                          const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ith = params->ith, nth = params->task_total;
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nrows(src0);
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        // Works on dst in place. src0 is used for its shape, so the input values have to be in dst
        // when the kernel starts.
        float * p = (float *) v1_ptr(dst, i1 * dst->nb[1]);
        double max = -INFINITY;
        for (int i = 0; i < nc; ++i) {
            // Finds the largest entry, which is then subtracted so that the exponents are zero or
            // below and the exponential cannot overflow.
            max = max > (double) p[i] ? max : (double) p[i];
        }
        const float maxf = (float) max;
        double sum = 0.0;
        for (int i = 0; i < nc; ++i) {
            // Entries set to minus infinity by the masking kernel become exactly 0 and add nothing
            // to the sum. At least one entry of a row must be finite, or the sum stays 0 and there
            // is nothing to normalise by.
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                // For the row 0, 0, -inf the maximum is 0; if the table gives 1 for an input of 0,
                // the sum is 2 and the row becomes 0.5, 0.5, 0.
                const float val = v1_exp_f32(p[i] - maxf);
                sum += (double) val;
                p[i] = val;
            }
        }
        // The reciprocal is taken in double and rounded once to float; the elements are then
        // multiplied by it instead of being divided one by one.
        const float scale = (float) (1.0 / sum);
        for (int i = 0; i < nc; ++i) {
            p[i] = p[i] * scale;
        }
    }
}

template <typename T>
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // src1 carries three int32 parameters: the number of earlier positions, the number of leading
    // elements to rotate, and the mode.
    const int n_past = ((const int32_t *) src1->data)[0];
    const int n_dims = ((const int32_t *) src1->data)[1];
    const int mode = ((const int32_t *) src1->data)[2];
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    GGML_V1_ASSERT(n_past >= 0);
    // Elements are rotated in pairs, so the count must be even. It may be smaller than the row;
    // elements from n_dims on are not written by this kernel.
    GGML_V1_ASSERT(n_dims % 2 == 0);
    GGML_V1_ASSERT(n_dims <= ne00);

    for (int i3 = 0; i3 < ne03; ++i3) {
        // Mode 0 rotates each slice and gives slice i2 the position n_past + i2. In other modes
        // the tensor is taken to include the earlier positions: the first n_past slices are
        // skipped and the index is the position. With n_past = 3, the first rotated slice has
        // position 3 either way.
        for (int i2 = (mode == 0 ? 0 : n_past); i2 < ne02; ++i2) {
            const int p = mode == 0 ? n_past + i2 : i2;
            for (int i1 = 0; i1 < ne01; ++i1) {
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    // The angle per position falls as i0 grows. For n_dims = 4 the pair at i0 = 0
                    // uses 1 and the pair at i0 = 2 uses 10000 to the power -0.5, which is 0.01.
                    const double theta = pow(10000.0, ((double) -i0) / n_dims);
                    const double c = cos(p * theta);
                    const double s = sin(p * theta);
                    // One offset serves both tensors, so dst must have the same strides as src0.
                    // The second element of the pair is read as src[1], which needs adjacent
                    // elements.
                    const size_t o = i3 * nb03 + i2 * nb02 + i1 * nb01 + i0 * nb00;
                    const T * src = (const T *) v1_ptr(src0, o);
                    T * out = (T *) v1_ptr(dst, o);
                    // Decided at compile time. The fp16 type must not take the first branch, as
                    // its elements are bit patterns that need converting and not numbers that can
                    // be cast.
                    if constexpr (sizeof(T) == sizeof(float)) {
                        // Both inputs are saved before either output is written. Without that, an
                        // in-place rotation would use the new first value when computing the
                        // second.
                        const double x0 = (double) src[0];
                        const double x1 = (double) src[1];
                        out[0] = (float) (x0 * c - x1 * s);
                        out[1] = (float) (x0 * s + x1 * c);
                    } else {
                        const double x0 = (double) v1_f16(src[0]);
                        const double x1 = (double) v1_f16(src[1]);
                        out[0] = v1_fp32_to_fp16((float) (x0 * c - x1 * s));
                        out[1] = v1_fp32_to_fp16((float) (x0 * s + x1 * c));
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// matrix product
// ---------------------------------------------------------------------------------------------

// Row-major product over split 4-bit rows of src0 and src1 quantized to the same type in INIT.
template <bool Q41>
void v1_mul_mat_q4_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int ne0 = dst->ne[0];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const enum ggml_v1_type type = Q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0;
    // Bytes of one quantized src1 row. The type size has to be the bytes per block of 32 for this
    // to match what the quantizer writes: with 4 bytes per scale or minimum and 16 per group, 64
    // values take 40 bytes as Q4_0 and 48 as Q4_1.
    const size_t row_size = (size_t) ne10 * GGML_V1_TYPE_SIZE[type] / QK;

    // Quantizes the whole of src1 into the work buffer without dividing it among tasks. This must
    // be finished before a task enters COMPUTE, because the dot products read from that buffer and
    // not from src1.
    if (params->phase == GGML_V1_TASK_INIT) {
        uint8_t * wdata = (uint8_t *) params->work_data;
        const size_t nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    // Rows of src1 are read as adjacent floats, so src1 has to be F32 without gaps
                    // inside a row.
                    const float * x = (const float *) v1_ptr(src1, i11 * nb11 + i12 * nb12 + i13 * nb13);
                    if (Q41) {
                        v1_quantize_row_q4_1(x, wdata, ne10);
                    } else {
                        v1_quantize_row_q4_0(x, wdata, ne10);
                    }
                    wdata += row_size;
                }
            }
        }
        return;
    }
    if (params->phase == GGML_V1_TASK_FINALIZE) {
        return;
    }

    const int ith = params->ith, nth = params->task_total;
    // Work is divided over the rows of src0, counted across all its matrices. Each row of src0
    // belongs to one task, so each dst element is written by one task.
    const int nr = ne01 * ne02 * ne03;
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const uint8_t * wdata = (const uint8_t *) params->work_data;

    int ir = ir0;
    while (ir < ir1) {
        // Splits the flat row number into its three indices. With ne01 = 5 and ne02 = 2, ir = 7
        // gives i03 = 0, i02 = 1 and i01 = 2.
        const int i03 = ir / (ne02 * ne01);
        const int i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        // take up to eight rows of the same (i02, i03) at once
        int cnt = ir1 - ir;
        if (cnt > 8) cnt = 8;
        // A group must not run past the end of its matrix, because the src1 row and the dst
        // offsets below are computed once from i02 and i03 for the whole group.
        if (cnt > ne01 - i01) cnt = ne01 - i01;
#if !defined(__AVX2__)
        // Without AVX2 there is no eight-row kernel, so four rows are the largest group the switch
        // below can serve.
        if (cnt > 4) cnt = 4;
#else
        // Counts of 5 to 7 have no case in the switch, where they would fall to the one-row
        // default while cnt results are stored. Seven remaining rows are therefore done as 4 and
        // then 3.
        if (cnt < 8 && cnt > 4) cnt = 4;
#endif
        const uint8_t * rows[8];
        for (int r = 0; r < cnt; ++r) {
            rows[r] = (const uint8_t *) v1_ptr(src0, (i01 + r) * nb01 + i02 * nb02 + i03 * nb03);
        }
        for (int ic = 0; ic < ne11; ++ic) {
            // Follows the order in which INIT wrote the rows: i11 fastest, then i12, then i13. The
            // matrix indices of src0 serve for src1 because those dimensions were asserted equal.
            const uint8_t * y = wdata + (size_t) ((i03 * ne12 + i02) * ne11 + ic) * row_size;
            float out[8];
            switch (cnt) {
#if defined(__AVX2__)
            case 8: v1_vec_dot_q4_8rows<Q41>(ne00, rows, y, out); break;
#endif
            case 4: v1_vec_dot_q4_rows<Q41, 4>(ne00, rows, y, out); break;
            case 3: v1_vec_dot_q4_rows<Q41, 3>(ne00, rows, y, out); break;
            case 2: v1_vec_dot_q4_rows<Q41, 2>(ne00, rows, y, out); break;
            default: v1_vec_dot_q4_rows<Q41, 1>(ne00, rows, y, out); break;
            }
            for (int r = 0; r < cnt; ++r) {
                // Column step ic uses ne0 * sizeof(float) and not nb[1] of dst, so dst rows have
                // to be packed. The r results of one group land in neighbouring elements of the
                // same dst row.
                v1_store_f32((uint8_t *) v1_ptr(dst, (i01 + r) * nb0 + i02 * nb2 + i03 * nb3 +
                                                         (size_t) ic * ne0 * sizeof(float)),
                             out[r]);
            }
        }
        // Advances by the rows actually handled, so a group cut short at a matrix border is
        // followed by one that starts in the next matrix.
        ir += cnt;
    }
}

void ggml_v1_compute_forward_mul_mat(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                     struct ggml_v1_tensor * dst) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int ith = params->ith, nth = params->task_total;
    const enum ggml_v1_type type = src0->type;

    // Rejects other element types before the strides are interpreted, in each phase.
    if (type != GGML_V1_TYPE_F32 && type != GGML_V1_TYPE_F16 && type != GGML_V1_TYPE_Q4_0 &&
        type != GGML_V1_TYPE_Q4_1) {
        GGML_V1_ASSERT(false);
    }

    // These types need a conversion of src1 or a work buffer laid out by the sizes checked here.
    // For F32 the dimensions are not compared, so the caller has to supply matching ones.
    if (type != GGML_V1_TYPE_F32) {
        GGML_V1_ASSERT(ne02 == ne12);
        GGML_V1_ASSERT(ne03 == ne13);
        GGML_V1_ASSERT(ne2 == ne12);
        GGML_V1_ASSERT(ne3 == ne13);
        if (type == GGML_V1_TYPE_F16) {
            // Accepts two layouts: elements adjacent along dimension 0, or along dimension 1 for a
            // transposed view. The strides that fail both would break the row pointers used below.
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
        } else if (type == GGML_V1_TYPE_Q4_0) {
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] ||
                           nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
        } else {
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] ||
                           nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
        }
        // dst has to be an unpermuted float tensor with growing strides: one column per row of
        // src0 and one row per row of src1.
        GGML_V1_ASSERT(nb0 == sizeof(float));
        GGML_V1_ASSERT(nb0 <= nb1);
        GGML_V1_ASSERT(nb1 <= nb2);
        GGML_V1_ASSERT(nb2 <= nb3);
        GGML_V1_ASSERT(ne0 == ne01);
        GGML_V1_ASSERT(ne1 == ne11);
    }

    // In a transposed view the stride of dimension 1 is the smaller one. Rows of src0 are then
    // scattered in memory, so dot products over them would not work; the transposed path adds up
    // scaled stored rows instead.
    const bool transposed = nb01 < nb00;

    if (type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1) {
        // The split rows hold whole blocks only: a row-major product sums over ne00 values of each
        // row, a transposed one accumulates rows of ne01 values; either must be whole blocks, or
        // the tail would silently drop out of the result.
        if (transposed) {
            GGML_V1_ASSERT(ne01 % 32 == 0);
        } else {
            GGML_V1_ASSERT(ne00 % 32 == 0);
        }
    }

    if (!transposed) {
        // Both inputs are floats already, so nothing is prepared in INIT and the work buffer is
        // not used in this case.
        if (type == GGML_V1_TYPE_F32) {
            if (params->phase != GGML_V1_TASK_COMPUTE) {
                return;
            }
            const int nr = ne01 * ne02 * ne03;
            const int dr = (nr + nth - 1) / nth;
            const int ir0 = dr * ith;
            const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
            for (int ir = ir0; ir < ir1; ++ir) {
                const int i03 = ir / (ne02 * ne01);
                const int i02 = (ir - i03 * ne02 * ne01) / ne01;
                const int i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
                const float * x = (const float *) v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                for (int ic = 0; ic < ne11; ++ic) {
                    // The dst element at column i01 and row ic is the dot product of src0 row i01
                    // and src1 row ic. Both rows are read as adjacent floats.
                    const float * y = (const float *) v1_ptr(src1, ic * nb11 + i02 * nb12 + i03 * nb13);
                    *(float *) v1_ptr(dst, i01 * nb0 + ic * nb1 + i02 * nb2 + i03 * nb3) =
                        v1_vec_dot_f32(ne00, x, y);
                }
            }
            return;
        }

        if (type == GGML_V1_TYPE_F16) {
            // Converts src1 to fp16 once, so that the product works on two rows of the same type.
            // One task does the whole conversion, and COMPUTE depends on its being complete.
            if (params->phase == GGML_V1_TASK_INIT) {
                ggml_v1_fp16_t * const wdata = (ggml_v1_fp16_t *) params->work_data;
                size_t id = 0;
                for (int i13 = 0; i13 < ne13; ++i13) {
                    for (int i12 = 0; i12 < ne12; ++i12) {
                        for (int i11 = 0; i11 < ne11; ++i11) {
                            const char * row = v1_ptr(src1, i11 * nb11 + i12 * nb12 + i13 * nb13);
                            if (nb10 == sizeof(float)) {
                                const float * x = (const float *) row;
                                int i10 = 0;
#if defined(__F16C__) && defined(__AVX__)
                                // Eight values at a time while they last, then one by one: with
                                // ne10 = 70 the vector loop covers 64 values and the scalar loop
                                // 6. The grouping cannot affect the result, as each value is
                                // converted on its own.
                                for (; i10 + 8 <= ne10; i10 += 8) {
                                    _mm_storeu_si128((__m128i *) (wdata + id + i10),
                                                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i10),
                                                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
                                }
#endif
                                for (; i10 < ne10; ++i10) {
                                    wdata[id + i10] = v1_fp32_to_fp16(x[i10]);
                                }
                                id += (size_t) ne10;
                            } else {
                                // Used when the elements of a src1 row are strided, as in a
                                // transposed view. The output is packed either way, so COMPUTE
                                // need not know which path filled the buffer.
                                for (int i10 = 0; i10 < ne10; ++i10) {
                                    float v;
                                    memcpy(&v, row + i10 * nb10, sizeof(v));
                                    wdata[id++] = v1_fp32_to_fp16(v);
                                }
                            }
                        }
                    }
                }
                // id counts 16-bit elements and has to be turned into bytes before it is compared
                // with the size of the work buffer.
                GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
                return;
            }
            if (params->phase == GGML_V1_TASK_FINALIZE) {
                return;
            }
            const ggml_v1_fp16_t * wdata = (const ggml_v1_fp16_t *) params->work_data;
            const int nr = ne01 * ne02 * ne03;
            const int dr = (nr + nth - 1) / nth;
            const int ir0 = dr * ith;
            const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
            for (int ir = ir0; ir < ir1; ++ir) {
                const int i03 = ir / (ne02 * ne01);
                const int i02 = (ir - i03 * ne02 * ne01) / ne01;
                const int i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
                const ggml_v1_fp16_t * x =
                    (const ggml_v1_fp16_t *) v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                for (int ic = 0; ic < ne11; ++ic) {
                    // Index of the converted row in the packed buffer, in elements. It mirrors the
                    // loop order of INIT, and ne10 is the row length since no gaps were stored.
                    const ggml_v1_fp16_t * y = wdata + (size_t) ((i03 * ne12 + i02) * ne11 + ic) * ne10;
                    *(float *) v1_ptr(dst, i01 * nb0 + i02 * nb2 + i03 * nb3 + (size_t) ic * ne0 * sizeof(float)) =
                        v1_vec_dot_f16(ne00, x, y);
                }
            }
            return;
        }

        if (type == GGML_V1_TYPE_Q4_0) {
            v1_mul_mat_q4_rows<false>(params, src0, src1, dst);
        } else {
            v1_mul_mat_q4_rows<true>(params, src0, src1, dst);
        }
        // The 4-bit helper deals with the three phases itself, so nothing of the transposed path
        // below may run for a row-major src0.
        return;
    }

    // Transposed src0: every task accumulates its columns of src1 into its own full-size partial
    // result; FINALIZE sums the partials into dst.
    const size_t ne = (size_t) ne0 * ne1 * ne2 * ne3;

    if (params->phase == GGML_V1_TASK_INIT) {
        // COMPUTE adds to the partials and so needs them to start at zero. Zero bytes mean 0.0
        // both as float and as fp16, so one call serves the four types.
        memset(params->work_data, 0, params->wsize);
        return;
    }

    if (params->phase == GGML_V1_TASK_COMPUTE) {
        // The columns of src1, which match the stored rows of src0, are divided among the tasks.
        // Several tasks contribute to the same dst element, which is why each needs a partial
        // result of its own.
        const int dc = (ne10 + nth - 1) / nth;
        const int ic0 = dc * ith;
        const int ic1 = ic0 + dc < ne10 ? ic0 + dc : ne10;
        // Start of this task's partial, counted in elements and not bytes. Sixteen unused elements
        // separate neighbouring partials, 64 bytes for floats. FINALIZE uses the same step, so the
        // two expressions must change together.
        const size_t poff = (ne + 16) * (size_t) ith;
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    // Position of the dst row for i11 within the partial, which is packed whatever
                    // the strides of dst are.
                    const size_t yoff = poff + (size_t) i13 * ne2 * ne1 * ne0 + (size_t) i12 * ne1 * ne0 +
                                        (size_t) i11 * ne0;
                    for (int ic = ic0; ic < ic1; ++ic) {
                        float v;
                        // One element of src1 is the weight for a whole stored row of src0. It is
                        // fetched by stride because src1 may have gaps or be permuted.
                        memcpy(&v, v1_ptr(src1, ic * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13), sizeof(v));
                        // With a transposed src0, stepping dimension 0 by ic moves to the next
                        // stored row, whose ne01 values are adjacent. The product for row i11 is
                        // the sum over ic of v times this row.
                        const char * x = v1_ptr(src0, ic * nb00 + i12 * nb02 + i13 * nb03);
                        switch (type) {
                        case GGML_V1_TYPE_F32:
                            v1_vec_mad_f32(ne01, (float *) params->work_data + yoff, (const float *) x, v);
                            break;
                        case GGML_V1_TYPE_F16:
                            // For F16 the partials are fp16 as well, so the offset counts 2-byte
                            // elements. The F32 and 4-bit cases accumulate in float.
                            v1_vec_mad_f16(ne01, (ggml_v1_fp16_t *) params->work_data + yoff,
                                           (const ggml_v1_fp16_t *) x, v);
                            break;
                        case GGML_V1_TYPE_Q4_0:
                            v1_vec_mad_q4<false>(ne01, (float *) params->work_data + yoff, (const uint8_t *) x, v);
                            break;
                        default:
                            v1_vec_mad_q4<true>(ne01, (float *) params->work_data + yoff, (const uint8_t *) x, v);
                            break;
                        }
                    }
                }
            }
        }
        return;
    }

    // FINALIZE
    {
        // Divides the dst elements and not the rows among the tasks. The slices do not overlap,
        // and each task reads its slice from the partials of all tasks, so COMPUTE has to be
        // finished everywhere first.
        const size_t dc = (ne + (size_t) nth - 1) / (size_t) nth;
        const size_t i0 = dc * (size_t) ith;
        const size_t i1 = i0 + dc < ne ? i0 + dc : ne;
        // Written through a flat index, so dst must be packed.
        float * d = (float *) dst->data;
        if (type == GGML_V1_TYPE_F16) {
            const ggml_v1_fp16_t * w = (const ggml_v1_fp16_t *) params->work_data;
            for (size_t i = i0; i < i1; ++i) {
                // The first partial overwrites dst, so its earlier contents do not matter. The
                // partials of tasks 1 and up are then added in float.
                d[i] = v1_f16(w[i]);
            }
            // Partials are added in task order, so the rounding depends on the number of tasks but
            // not on which task owns the slice.
            for (int k = 1; k < nth; ++k) {
                const ggml_v1_fp16_t * p = w + (ne + 16) * (size_t) k;
                for (size_t i = i0; i < i1; ++i) {
                    d[i] = d[i] + v1_f16(p[i]);
                }
            }
        } else {
            const float * w = (const float *) params->work_data;
            for (size_t i = i0; i < i1; ++i) {
                // Same scheme as the fp16 branch. The 4-bit types come here too, since their
                // partials are floats.
                d[i] = w[i];
            }
            for (int k = 1; k < nth; ++k) {
                const float * p = w + (ne + 16) * (size_t) k;
                for (size_t i = i0; i < i1; ++i) {
                    d[i] = d[i] + p[i];
                }
            }
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// dispatcher
// ---------------------------------------------------------------------------------------------

void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor) {
    // Values beyond the last enumerator are ignored in silence. GGML_V1_OP_COUNT itself passes
    // this test and runs into the assertion at the end of the switch.
    if (tensor->op > GGML_V1_OP_COUNT) {
        return;
    }
    const struct ggml_v1_tensor * src0 = tensor->src0;
    const struct ggml_v1_tensor * src1 = tensor->src1;

    // Called inside the cases and not ahead of the switch, because nodes such as GGML_V1_OP_NONE
    // are finished without looking at src0. It checks src0 alone; the type of src1 is left to the
    // caller.
    auto require_f32 = [&]() {
        if (src0->type != GGML_V1_TYPE_F32) {
            GGML_V1_ASSERT(false);
        }
    };

    switch (tensor->op) {
    // These nodes have no kernel: they fall through to one break and leave the data as it is, in
    // each phase.
    case GGML_V1_OP_NONE:
    case GGML_V1_OP_RESHAPE:
    case GGML_V1_OP_VIEW:
    case GGML_V1_OP_PERMUTE:
    case GGML_V1_OP_TRANSPOSE:
        break;
    case GGML_V1_OP_DUP:
    case GGML_V1_OP_CPY:
        // The kernel is chosen by the source type; the kernel itself then branches on the type of
        // the destination.
        if (src0->type == GGML_V1_TYPE_F16) {
            ggml_v1_compute_forward_dup_f16(params, src0, tensor);
        } else if (src0->type == GGML_V1_TYPE_F32) {
            ggml_v1_compute_forward_dup_f32(params, src0, tensor);
        } else {
            GGML_V1_ASSERT(false);
        }
        break;
    case GGML_V1_OP_ADD:
        require_f32();
        ggml_v1_compute_forward_add_f32(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_SUB:
        require_f32();
        // The three element-wise operations differ in the template argument alone, so a new one
        // needs an enumerator, a branch in the kernel and a case here.
        ggml_v1_compute_forward_binary_f32<V1_SUB>(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_MUL:
        require_f32();
        ggml_v1_compute_forward_binary_f32<V1_MUL>(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_DIV:
        require_f32();
        ggml_v1_compute_forward_binary_f32<V1_DIV>(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_SQR:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_SQR>(params, src0, tensor);
        break;
    case GGML_V1_OP_SQRT:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_SQRT>(params, src0, tensor);
        break;
    case GGML_V1_OP_SUM:
        require_f32();
        ggml_v1_compute_forward_sum_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_MEAN:
        require_f32();
        ggml_v1_compute_forward_mean_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_REPEAT:
        require_f32();
        ggml_v1_compute_forward_repeat_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_ABS:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_ABS>(params, src0, tensor);
        break;
    case GGML_V1_OP_SGN:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_SGN>(params, src0, tensor);
        break;
    case GGML_V1_OP_NEG:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_NEG>(params, src0, tensor);
        break;
    case GGML_V1_OP_STEP:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_STEP>(params, src0, tensor);
        break;
    case GGML_V1_OP_RELU:
        require_f32();
        ggml_v1_compute_forward_unary_f32<V1_RELU>(params, src0, tensor);
        break;
    case GGML_V1_OP_GELU:
        require_f32();
        ggml_v1_compute_forward_gelu_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_NORM:
        require_f32();
        ggml_v1_compute_forward_norm_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_MUL_MAT:
        // No type check here, since the kernel does its own for the four types it accepts. It is
        // also the one kernel here that does work in the INIT and FINALIZE phases; the others
        // return unless the phase is COMPUTE.
        ggml_v1_compute_forward_mul_mat(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_SCALE:
        require_f32();
        ggml_v1_compute_forward_scale_f32(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_GET_ROWS:
        // The kernel asserts on other types too, but only when it reaches a row in COMPUTE. This
        // test reports them in each phase, even for an empty index list.
        if (src0->type != GGML_V1_TYPE_Q4_0 && src0->type != GGML_V1_TYPE_Q4_1 && src0->type != GGML_V1_TYPE_F16 &&
            src0->type != GGML_V1_TYPE_F32) {
            GGML_V1_ASSERT(false);
        }
        ggml_v1_compute_forward_get_rows(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_DIAG_MASK_INF:
        require_f32();
        ggml_v1_compute_forward_diag_mask_inf_f32(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_SOFT_MAX:
        require_f32();
        ggml_v1_compute_forward_soft_max_f32(params, src0, tensor);
        break;
    case GGML_V1_OP_ROPE:
        // The template argument has to match the element type of src0, as the kernel reads the
        // tensor through pointers to it.
        if (src0->type == GGML_V1_TYPE_F16) {
            ggml_v1_compute_forward_rope<ggml_v1_fp16_t>(params, src0, src1, tensor);
        } else if (src0->type == GGML_V1_TYPE_F32) {
            ggml_v1_compute_forward_rope<float>(params, src0, src1, tensor);
        } else {
            GGML_V1_ASSERT(false);
        }
        break;
    // Listed by name so that they stop with a message instead of passing through the switch
    // without effect. The string literal is always true, so the condition stays false and the text
    // shows up where the assertion prints its expression.
    case GGML_V1_OP_CONV_1D_1S:
    case GGML_V1_OP_CONV_1D_2S:
    case GGML_V1_OP_FLASH_ATTN:
    case GGML_V1_OP_FLASH_FF:
        // No constructor builds these nodes in this library yet.
        GGML_V1_ASSERT(false && "operation without a forward kernel");
        break;
    case GGML_V1_OP_COUNT:
        GGML_V1_ASSERT(false);
        break;
    }
}
