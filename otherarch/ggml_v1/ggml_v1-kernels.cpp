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

#include <algorithm>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// row helpers
// ---------------------------------------------------------------------------------------------

constexpr int QK = 32; // values per 4-bit block

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define V1_AVX512 1
// GCC 12 takes the 512-bit intrinsics' own placeholder operands for uninitialized values
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#if defined(__F16C__)
constexpr bool V1_HAS_F16C = true;
#else
constexpr bool V1_HAS_F16C = false;
#endif

inline float v1_load_f32(const uint8_t * p) {
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void v1_store_f32(uint8_t * p, float v) { memcpy(p, &v, sizeof(v)); }

// Element access for the float and fp16 row kernels: widening to float, rounding back, and (where
// the instruction set allows) eight elements at once.
inline float v1_to_f32(float x) { return x; }
inline float v1_to_f32(ggml_v1_fp16_t h) { return v1_f16(h); }

template <typename T> inline T v1_from_f32(float x);
template <> inline float v1_from_f32<float>(float x) { return x; }
template <> inline ggml_v1_fp16_t v1_from_f32<ggml_v1_fp16_t>(float x) { return v1_fp32_to_fp16(x); }

// Whether the eight-lane fused path serves rows of T.
template <typename T> struct v1_simd_row {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr bool ok = sizeof(T) == sizeof(float) || V1_HAS_F16C;
#else
    static constexpr bool ok = false;
#endif
};

#if defined(__AVX2__) && defined(__FMA__)
inline __m256 v1_load8(const float * p) { return _mm256_loadu_ps(p); }
inline void v1_store8(float * p, __m256 v) { _mm256_storeu_ps(p, v); }
#if defined(__F16C__)
inline __m256 v1_load8(const ggml_v1_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }
inline void v1_store8(ggml_v1_fp16_t * p, __m256 v) {
    _mm_storeu_si128((__m128i *) p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
#endif
#endif

#if defined(__AVX2__) && defined(__FMA__)
// The fixed reduction of the four 8-lane accumulators of a dot product.
inline float v1_reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 b = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 c = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    float cl[4];
    _mm_storeu_ps(cl, c);
    return (cl[0] + cl[1]) + (cl[2] + cl[3]);
}
#endif

// The elements after the last whole step of 32, accumulated in double onto the vector sum s.
template <typename T> inline float v1_dot_tail(float s, int np, int n, const T * x, const T * y) {
    double sum = (double) s;
    for (int i = np; i < n; ++i) {
        sum += (double) (v1_to_f32(x[i]) * v1_to_f32(y[i]));
    }
    return (float) sum;
}

// Dot product of two float or fp16 rows (elements widened to float first): four 8-lane fused
// accumulators over steps of 32, a fixed reduction tree, and the leftover elements accumulated
// in double.
template <typename T> inline float v1_vec_dot(const int n, const T * x, const T * y) {
    const int np = n & ~(QK - 1);
    float s;
    if constexpr (v1_simd_row<T>::ok) {
#if defined(__AVX2__) && defined(__FMA__)
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (int i = 0; i < np; i += QK) {
            a0 = _mm256_fmadd_ps(v1_load8(x + i + 0), v1_load8(y + i + 0), a0);
            a1 = _mm256_fmadd_ps(v1_load8(x + i + 8), v1_load8(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(v1_load8(x + i + 16), v1_load8(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(v1_load8(x + i + 24), v1_load8(y + i + 24), a3);
        }
        s = v1_reduce4(a0, a1, a2, a3);
#endif
    } else {
        float a[4][8] = {{0}};
        for (int i = 0; i < np; i += QK) {
            for (int j = 0; j < 4; ++j) {
                for (int l = 0; l < 8; ++l) {
                    a[j][l] = fmaf(v1_to_f32(x[i + 8 * j + l]), v1_to_f32(y[i + 8 * j + l]), a[j][l]);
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
    }
    return v1_dot_tail(s, np, n, x, y);
}

#if defined(V1_AVX512) && defined(__F16C__)
inline __m512 v1_load16(const float * p) { return _mm512_loadu_ps(p); }
inline __m512 v1_load16(const ggml_v1_fp16_t * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) p)); }

// v1_vec_dot for R rows x[r] against C rows y[c] at once, out[c * R + r] = v1_vec_dot(n, x[r], y[c])
// bit for bit: one 512-bit register carries two of a pair's four 8-lane accumulators (lanes 0-7
// the one of elements 0-7 of each step, lanes 8-15 the one of elements 8-15; likewise for 16-31),
// so a step of 32 is two fused multiply-adds per pair, and each row and column is widened once per
// step for the whole tile. The reduction and the tail are the single product's.
template <typename T, int R, int C>
inline void v1_vec_dot_tile(const int n, const T * const * x, const T * const * y, float * out) {
    const int np = n & ~(QK - 1);
    __m512 lo[R][C], hi[R][C];
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            lo[r][c] = _mm512_setzero_ps();
            hi[r][c] = _mm512_setzero_ps();
        }
    }
    for (int i = 0; i < np; i += QK) {
        __m512 ylo[C], yhi[C];
        for (int c = 0; c < C; ++c) {
            ylo[c] = v1_load16(y[c] + i);
            yhi[c] = v1_load16(y[c] + i + 16);
        }
        for (int r = 0; r < R; ++r) {
            const __m512 xlo = v1_load16(x[r] + i);
            const __m512 xhi = v1_load16(x[r] + i + 16);
            for (int c = 0; c < C; ++c) {
                lo[r][c] = _mm512_fmadd_ps(xlo, ylo[c], lo[r][c]);
                hi[r][c] = _mm512_fmadd_ps(xhi, yhi[c], hi[r][c]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            const float s = v1_reduce4(_mm512_castps512_ps256(lo[r][c]),
                                       _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lo[r][c]), 1)),
                                       _mm512_castps512_ps256(hi[r][c]),
                                       _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(hi[r][c]), 1)));
            out[c * R + r] = v1_dot_tail(s, np, n, x[r], y[c]);
        }
    }
}
#define V1_DOT_TILES 1
#endif

// y[i] += x[i]*v over a float or fp16 accumulation row: fused in float for the whole steps of 32
// (an fp16 row is rounded back after each step), a separate multiply and add for the elements
// after the last whole step, so that rows of any length (every head size) are served.
template <typename T> inline void v1_vec_mad(const int n, T * y, const T * x, const float v) {
    const int np = n & ~(QK - 1);
    if constexpr (v1_simd_row<T>::ok) {
#if defined(__AVX2__) && defined(__FMA__)
        const __m256 vv = _mm256_set1_ps(v);
        for (int i = 0; i < np; i += 8) {
            v1_store8(y + i, _mm256_fmadd_ps(v1_load8(x + i), vv, v1_load8(y + i)));
        }
#endif
    } else {
        for (int i = 0; i < np; ++i) {
            y[i] = v1_from_f32<T>(fmaf(v1_to_f32(x[i]), v, v1_to_f32(y[i])));
        }
    }
    for (int i = np; i < n; ++i) {
        y[i] = v1_from_f32<T>(v1_to_f32(y[i]) + v1_to_f32(x[i]) * v);
    }
}


// ---- split 4-bit rows -----------------------------------------------------------------------
// Q4_0 row of n values (nb = n/32 blocks): nb float scales, then nb groups of 16 bytes.
// Q4_1 row: nb float minima, nb float scales, then the groups. Byte k of group b holds value
// 32b+2k in its low nibble and 32b+2k+1 in its high nibble.

// Bytes in front of the groups of a split row of nb blocks.
template <bool Q41> inline size_t v1_q4_scales(int nb) { return (Q41 ? 2 : 1) * (size_t) nb * sizeof(float); }

// Scale d and (Q4_1) minimum m of block b of a split row of nb blocks; m is 0 for Q4_0.
template <bool Q41> inline void v1_q4_block(const uint8_t * row, int nb, int b, float & d, float & m) {
    d = v1_load_f32(row + (Q41 ? nb : 0) * sizeof(float) + b * sizeof(float));
    m = Q41 ? v1_load_f32(row + b * sizeof(float)) : 0.0f;
}

// Value of quant q: Q4_0 values are (q - 8)*d; Q4_1 values are q*d + m (multiply, then add).
template <bool Q41> inline float v1_q4_value(int q, float d, float m) {
    return Q41 ? (float) q * d + m : (float) (q - 8) * d;
}

// Quant of x in a block with minimum mn (Q4_1) and inverse scale id.
template <bool Q41> inline uint8_t v1_q4_quant(float x, float mn, float id) {
    return Q41 ? (uint8_t) roundf((x - mn) * id) : (uint8_t) ((int8_t) roundf(x * id) + 8);
}

#if defined(V1_AVX512)
// The sixteen bytes of quants of the 32 values x of a block, as v1_q4_quant gives them: roundf
// is taken as the truncation of x plus the largest float below 1/2 with x's sign, which rounds
// halves away from zero and every other value to the nearest integer; the quant is the low byte
// of the integer.
template <bool Q41> inline void v1_q4_quants16(const float * x, float mn, float id, uint8_t * out) {
    const __m512i sign = _mm512_set1_epi32((int) 0x80000000u);
    const __m512i below_half = _mm512_set1_epi32(0x3effffff);  // 0.49999997f
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
        __m512 v = _mm512_loadu_ps(x + 16 * h);
        if (Q41) v = _mm512_sub_ps(v, _mm512_set1_ps(mn));
        v = _mm512_mul_ps(v, _mm512_set1_ps(id));
        // (v & sign) | below_half
        const __m512 c = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(v), sign, below_half, 0xEA));
        __m512i q = _mm512_cvttps_epi32(_mm512_add_ps(v, c));
        if (!Q41) q = _mm512_add_epi32(q, _mm512_set1_epi32(8));
        // byte k: low byte of value 2k, then the low nibble of value 2k + 1 above it
        const __m512i lo = _mm512_and_si512(q, _mm512_set1_epi64(0xff));
        const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(q, 28), _mm512_set1_epi64(0xff0));
        half[h] = _mm512_cvtepi64_epi8(_mm512_or_si512(lo, hi));
    }
    _mm_storeu_si128((__m128i *) out, _mm_unpacklo_epi64(half[0], half[1]));
}
#elif defined(__AVX2__)
// The same on 256-bit vectors, eight values at a time.
template <bool Q41> inline void v1_q4_quants16(const float * x, float mn, float id, uint8_t * out) {
    const __m256i sign = _mm256_set1_epi32((int) 0x80000000u);
    const __m256i below_half = _mm256_set1_epi32(0x3effffff);  // 0.49999997f
    const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m128i part[4];
    for (int j = 0; j < 4; ++j) {
        __m256 v = _mm256_loadu_ps(x + 8 * j);
        if (Q41) v = _mm256_sub_ps(v, _mm256_set1_ps(mn));
        v = _mm256_mul_ps(v, _mm256_set1_ps(id));
        const __m256 c = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(v), sign), below_half));
        __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(v, c));
        if (!Q41) q = _mm256_add_epi32(q, _mm256_set1_epi32(8));
        // even lanes: low byte of value 2k, with the low nibble of value 2k + 1 above it
        q = _mm256_and_si256(q, _mm256_set1_epi32(0xff));
        q = _mm256_and_si256(_mm256_or_si256(q, _mm256_srli_epi64(q, 28)), _mm256_set1_epi64x(0xff));
        part[j] = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(q, evens));
    }
    // every lane is below 256, so the saturating packs keep it
    _mm_storeu_si128((__m128i *) out,
                     _mm_packus_epi16(_mm_packus_epi32(part[0], part[1]), _mm_packus_epi32(part[2], part[3])));
}
#endif

// The extremes of a block of 32 floats as the one-by-one scans give them, where a vector
// reduction is sure to agree: a scan keeps the first of equal values and passes over NaN in its
// own way, so blocks whose result could depend on the order (zeros of both signs at an extreme,
// NaN for the largest magnitude) are left to the scan (false).
inline bool v1_q4_min_max(const float * x, float & mn, float & mx) {
#if defined(V1_AVX512)
    const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
    // _mm512_min_ps(v, m) is v < m ? v : m, the scan's step, so NaN drops out here too
    const float lo = _mm512_reduce_min_ps(_mm512_min_ps(b, _mm512_min_ps(a, _mm512_set1_ps(FLT_MAX))));
    const float hi = _mm512_reduce_max_ps(_mm512_max_ps(b, _mm512_max_ps(a, _mm512_set1_ps(-FLT_MAX))));
    if (lo == 0.0f || hi == 0.0f) return false;
    mn = lo;
    mx = hi;
    return true;
#elif defined(__AVX2__)
    // _mm256_min_ps(v, m) is v < m ? v : m, the scan's step, so NaN drops out here too
    __m256 lo = _mm256_set1_ps(FLT_MAX), hi = _mm256_set1_ps(-FLT_MAX);
    for (int j = 0; j < 4; ++j) {
        const __m256 v = _mm256_loadu_ps(x + 8 * j);
        lo = _mm256_min_ps(v, lo);
        hi = _mm256_max_ps(v, hi);
    }
    // no lane is NaN now; without zeros the extremes do not depend on the order
    __m128 l = _mm_min_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
    l = _mm_min_ps(l, _mm_movehl_ps(l, l));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    const float lv = _mm_cvtss_f32(_mm_min_ss(l, _mm_shuffle_ps(l, l, 1)));
    const float hv = _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
    if (lv == 0.0f || hv == 0.0f) return false;
    mn = lv;
    mx = hv;
    return true;
#else
    (void) x, (void) mn, (void) mx;
    return false;
#endif
}

inline bool v1_q4_abs_max(const float * x, float & amax) {
#if defined(V1_AVX512)
    const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
    if ((_mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(b, b, _CMP_UNORD_Q)) != 0) return false;
    // magnitudes are never -0, and without NaN the largest one is the scan's
    amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(a), _mm512_abs_ps(b)));
    return true;
#elif defined(__AVX2__)
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    int nan = 0;
    for (int j = 0; j < 4; ++j) {
        const __m256 v = _mm256_loadu_ps(x + 8 * j);
        nan |= _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        m = _mm256_max_ps(m, _mm256_and_ps(v, magnitude));
    }
    if (nan != 0) return false;
    // magnitudes are never -0, and without NaN the largest one is the scan's
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    amax = _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
    return true;
#else
    (void) x, (void) amax;
    return false;
#endif
}

template <bool Q41> void v1_quantize_row_q4(const float * x, uint8_t * row, int n) {
    const int nb = n / QK;
    uint8_t * pq = row + v1_q4_scales<Q41>(nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + b * QK;
        float d;
        float mn = 0.0f;
        if (Q41) {
            mn = FLT_MAX;
            float mx = -FLT_MAX;
            if (!v1_q4_min_max(xb, mn, mx)) {
                for (int l = 0; l < QK; ++l) {
                    const float v = xb[l];
                    if (v < mn) mn = v;
                    if (v > mx) mx = v;
                }
            }
            d = (mx - mn) / ((1 << 4) - 1);
            v1_store_f32(row + b * sizeof(float), mn);
            v1_store_f32(row + nb * sizeof(float) + b * sizeof(float), d);
        } else {
            float amax = 0.0f;
            if (!v1_q4_abs_max(xb, amax)) {
                for (int l = 0; l < QK; ++l) {
                    const float v = fabsf(xb[l]);
                    amax = amax > v ? amax : v;
                }
            }
            d = amax / 7.0f;
            v1_store_f32(row + b * sizeof(float), d);
        }
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
#if defined(__AVX2__)
        v1_q4_quants16<Q41>(xb, mn, id, pq + b * 16);
        continue;
#endif
        for (int k = 0; k < QK / 2; ++k) {
            const uint8_t q0 = v1_q4_quant<Q41>(xb[2 * k + 0], mn, id);
            const uint8_t q1 = v1_q4_quant<Q41>(xb[2 * k + 1], mn, id);
            pq[b * 16 + k] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

#if defined(__AVX2__)
// Values of eight quants in int32 lanes.
template <bool Q41> inline __m256 v1_q4_values8(__m256i q, __m256 vd, __m256 vm) {
    if (Q41) {
        return _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q), vd), vm);
    }
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q, _mm256_set1_epi32(8))), vd);
}

// The values of the 16 low nibbles and the 16 high nibbles of a group, in byte order (lo: values
// 2k, hi: values 2k+1), eight per vector.
struct v1_group {
    __m256 lo0, lo1, hi0, hi1;
};

// The low and the high nibbles of the 16 bytes of a group.
inline void v1_split_nibbles(const uint8_t * q, __m128i & lo, __m128i & hi) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *) q);
    const __m128i m4 = _mm_set1_epi8(0x0f);
    lo = _mm_and_si128(bytes, m4);
    hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m4);
}

template <bool Q41> inline v1_group v1_q4_group(const uint8_t * q, float d, float m) {
    __m128i lo, hi;
    v1_split_nibbles(q, lo, hi);
    const __m256 vd = _mm256_set1_ps(d);
    const __m256 vm = _mm256_set1_ps(m);
    v1_group r;
    r.lo0 = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(lo), vd, vm);
    r.lo1 = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)), vd, vm);
    r.hi0 = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(hi), vd, vm);
    r.hi1 = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)), vd, vm);
    return r;
}

// Terms of bytes 0..7 (first) and 8..15 (second) of a block pair.
inline __m256 v1_terms_first(const v1_group & x, const v1_group & y) {
    return _mm256_add_ps(_mm256_mul_ps(x.lo0, y.lo0), _mm256_mul_ps(x.hi0, y.hi0));
}
inline __m256 v1_terms_second(const v1_group & x, const v1_group & y) {
    return _mm256_add_ps(_mm256_mul_ps(x.lo1, y.lo1), _mm256_mul_ps(x.hi1, y.hi1));
}
#endif

// Terms t[k] = x0*y0 + x1*y1 of the 16 bytes of one block pair; the caller adds them in order.
template <bool Q41> inline void v1_block_terms(const uint8_t * qx, float dx, float mx, const uint8_t * qy, float dy,
                                               float my, float * t) {
#if defined(__AVX2__)
    const v1_group x = v1_q4_group<Q41>(qx, dx, mx);
    const v1_group y = v1_q4_group<Q41>(qy, dy, my);
    _mm256_storeu_ps(t + 0, v1_terms_first(x, y));
    _mm256_storeu_ps(t + 8, v1_terms_second(x, y));
#else
    for (int k = 0; k < 16; ++k) {
        const float x0 = v1_q4_value<Q41>(qx[k] & 0x0f, dx, mx);
        const float x1 = v1_q4_value<Q41>(qx[k] >> 4, dx, mx);
        const float y0 = v1_q4_value<Q41>(qy[k] & 0x0f, dy, my);
        const float y1 = v1_q4_value<Q41>(qy[k] >> 4, dy, my);
        t[k] = x0 * y0 + x1 * y1;
    }
#endif
}

// Dot products of R split rows x[0..R-1] with one split row y of the same type (n values); each
// result is the in-order float sum of the per-byte terms. Computing several rows at once keeps
// independent sums in flight without changing any of them.
template <bool Q41, int R> inline void v1_vec_dot_q4_rows(const int n, const uint8_t * const * x, const uint8_t * y,
                                                         float * out) {
    const int nb = n / QK;
    const size_t scales = v1_q4_scales<Q41>(nb);
    float sum[R];
    for (int r = 0; r < R; ++r) {
        sum[r] = 0.0f;
    }
    float t[R][16];
    for (int b = 0; b < nb; ++b) {
        float dy, my;
        v1_q4_block<Q41>(y, nb, b, dy, my);
        for (int r = 0; r < R; ++r) {
            float dx, mx;
            v1_q4_block<Q41>(x[r], nb, b, dx, mx);
            v1_block_terms<Q41>(x[r] + scales + (size_t) b * 16, dx, mx, y + scales + (size_t) b * 16, dy, my, t[r]);
        }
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
// Asks for the share of the pf_lines cache lines at pf that is due once done of total steps are
// over (issued lines are asked for already) into the second-level cache.
inline void v1_prefetch_share(const uint8_t * pf, size_t pf_lines, size_t & issued, size_t done, size_t total) {
    for (const size_t end = pf_lines * done / total; issued < end; ++issued) {
        _mm_prefetch((const char *) (pf + issued * 64), _MM_HINT_T1);
    }
}
#endif

// Calls f(b, d, m, q) for the whole blocks b of a split row of n values: scale d, minimum m (0 for
// Q4_0) and the 16 bytes q of the group.
template <bool Q41, typename F> inline void v1_for_blocks(const uint8_t * x, int n, F && f) {
    const int nb = n / QK;
    const size_t scales = v1_q4_scales<Q41>(nb);
    for (int b = 0; b < nb; ++b) {
        float d, m;
        v1_q4_block<Q41>(x, nb, b, d, m);
        f(b, d, m, x + scales + (size_t) b * 16);
    }
}

// y[32b+2k] += value(low nibble)*v, y[32b+2k+1] += value(high nibble)*v for the whole blocks.
template <bool Q41> inline void v1_vec_mad_q4(const int n, float * y, const uint8_t * x, const float v) {
    v1_for_blocks<Q41>(x, n, [&](int b, float d, float m, const uint8_t * q) {
        float * yb = y + b * QK;
#if defined(__AVX2__)
        __m128i lo, hi;
        v1_split_nibbles(q, lo, hi);
        // interleave to value order: lo0 hi0 lo1 hi1 ...
        const __m128i v0 = _mm_unpacklo_epi8(lo, hi); // values 0..15
        const __m128i v1 = _mm_unpackhi_epi8(lo, hi); // values 16..31
        const __m256i qi[4] = {_mm256_cvtepu8_epi32(v0), _mm256_cvtepu8_epi32(_mm_srli_si128(v0, 8)),
                               _mm256_cvtepu8_epi32(v1), _mm256_cvtepu8_epi32(_mm_srli_si128(v1, 8))};
        const __m256 vd = _mm256_set1_ps(d);
        const __m256 vm = _mm256_set1_ps(m);
        const __m256 vv = _mm256_set1_ps(v);
        for (int j = 0; j < 4; ++j) {
            const __m256 val = v1_q4_values8<Q41>(qi[j], vd, vm);
            _mm256_storeu_ps(yb + 8 * j, _mm256_add_ps(_mm256_loadu_ps(yb + 8 * j), _mm256_mul_ps(val, vv)));
        }
#else
        for (int k = 0; k < 16; ++k) {
            const float v0 = v1_q4_value<Q41>(q[k] & 0x0f, d, m);
            const float v1 = v1_q4_value<Q41>(q[k] >> 4, d, m);
            yb[2 * k + 0] = yb[2 * k + 0] + v0 * v;
            yb[2 * k + 1] = yb[2 * k + 1] + v1 * v;
        }
#endif
    });
}

// Decodes the whole blocks of a split row into floats.
template <bool Q41> void v1_dequantize_row_q4(const uint8_t * x, float * y, int n) {
    v1_for_blocks<Q41>(x, n, [&](int b, float d, float m, const uint8_t * q) {
        for (int k = 0; k < 16; ++k) {
            y[b * QK + 2 * k + 0] = v1_q4_value<Q41>(q[k] & 0x0f, d, m);
            y[b * QK + 2 * k + 1] = v1_q4_value<Q41>(q[k] >> 4, d, m);
        }
    });
}

// Table evaluation: round to fp16, look up, widen.
inline float v1_gelu_f32(float x) { return v1_f16(ggml_v1_table_gelu_f16[v1_fp32_to_fp16(x)]); }
inline float v1_exp_f32(float x) { return v1_f16(ggml_v1_table_exp_f16[v1_fp32_to_fp16(x)]); }

inline char * v1_ptr(const struct ggml_v1_tensor * t, size_t off) { return (char *) t->data + off; }

// Byte offset of row (i1, i2, i3) of t.
inline size_t v1_row_off(const struct ggml_v1_tensor * t, int i1, int i2, int i3) {
    return i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Calls f(i1, i2, i3) for the rows of t in storage order; within each matrix it takes every
// step-th row from row first on.
template <typename F> inline void v1_for_rows(const struct ggml_v1_tensor * t, F && f, int first = 0, int step = 1) {
    const int ne1 = t->ne[1], ne2 = t->ne[2], ne3 = t->ne[3];
    for (int i3 = 0; i3 < ne3; ++i3) {
        for (int i2 = 0; i2 < ne2; ++i2) {
            for (int i1 = first; i1 < ne1; i1 += step) {
                f(i1, i2, i3);
            }
        }
    }
}

// The share [i0, i1) of task ith out of nth when n items are dealt out in blocks of ceil(n/nth).
template <typename I> inline void v1_task_range(I n, int ith, int nth, I & i0, I & i1) {
    const I d = (n + (I) nth - 1) / (I) nth;
    i0 = d * (I) ith;
    i1 = i0 + d < n ? i0 + d : n;
}

// Row ir of a stack of ne02*ne03 matrices of ne01 rows each, as (i01, i02, i03).
inline void v1_unravel(int ir, int ne01, int ne02, int & i01, int & i02, int & i03) {
    i03 = ir / (ne02 * ne01);
    i02 = (ir - i03 * ne02 * ne01) / ne01;
    i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
}

// Row-wise kernels whose source and result are contiguous and of one shape.
inline void v1_assert_same_contiguous(const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
}

// In the COMPUTE phase, calls f(y, x) for this task's share of the float rows x of src0 and y of
// dst.
template <typename F>
inline void v1_for_task_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                             struct ggml_v1_tensor * dst, F && f) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    int ir0, ir1;
    v1_task_range(ggml_v1_nrows(src0), params->ith, params->task_total, ir0, ir1);
    for (int i1 = ir0; i1 < ir1; ++i1) {
        f((float *) v1_ptr(dst, i1 * dst->nb[1]), (const float *) v1_ptr(src0, i1 * src0->nb[1]));
    }
}

// Converts n elements of type S lying nb bytes apart into the contiguous row out of type D
// (float or fp16); elements of the same type are copied bit for bit.
template <typename S, typename D> inline void v1_convert_row(const char * row, size_t nb, int n, D * out) {
    if constexpr (sizeof(S) == sizeof(D)) {
        if (nb == sizeof(D)) {
            memcpy(out, row, (size_t) n * sizeof(D));
        } else {
            for (int i = 0; i < n; ++i) {
                memcpy(out + i, row + i * nb, sizeof(D));
            }
        }
    } else {
        int i = 0;
        if constexpr (sizeof(S) == sizeof(float)) {
            if (nb == sizeof(float)) {
                const float * x = (const float *) row;
#if defined(__F16C__) && defined(__AVX__)
                for (; i + 8 <= n; i += 8) {
                    _mm_storeu_si128((__m128i *) (out + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i),
                                                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
                }
#endif
                for (; i < n; ++i) {
                    out[i] = v1_fp32_to_fp16(x[i]);
                }
                return;
            }
        }
        for (; i < n; ++i) {
            S v;
            memcpy(&v, row + i * nb, sizeof(v));
            out[i] = v1_from_f32<D>(v1_to_f32(v));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// copies
// ---------------------------------------------------------------------------------------------

// src0 (of element type S) into the contiguous dst, row by row.
template <typename S, typename D> void v1_dup_rows(const struct ggml_v1_tensor * src0, D * out) {
    const int ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0];
    size_t id = 0;
    v1_for_rows(src0, [&](int i01, int i02, int i03) {
        v1_convert_row<S>(v1_ptr(src0, v1_row_off(src0, i01, i02, i03)), nb00, ne00, out + id);
        id += (size_t) ne00;
    });
}

template <typename S>
void ggml_v1_compute_forward_dup(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                 struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t) ggml_v1_nelements(dst) * GGML_V1_TYPE_SIZE[src0->type]);
        return;
    }
    if (dst->type == GGML_V1_TYPE_F16) {
        v1_dup_rows<S>(src0, (ggml_v1_fp16_t *) dst->data);
    } else if (dst->type == GGML_V1_TYPE_F32) {
        v1_dup_rows<S>(src0, (float *) dst->data);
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
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1];
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    if (nb10 == sizeof(float)) {
        const int dr = n / nth;
        const int r0 = ith * dr;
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

// Element-wise maps of float rows: the binary ones take the matching element of src1.
enum v1_map_kind { V1_SUB, V1_MUL, V1_DIV, V1_SQR, V1_SQRT, V1_ABS, V1_SGN, V1_NEG, V1_STEP, V1_RELU };

template <v1_map_kind K> inline float v1_map(float v, float w) {
    switch (K) {
    case V1_SUB: return v - w;
    case V1_MUL: return v * w;
    case V1_DIV: return v / w;
    case V1_SQR: return v * v;
    case V1_SQRT: return sqrtf(v);
    case V1_ABS: return fabsf(v);
    case V1_SGN: return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
    case V1_NEG: return -v;
    case V1_STEP: return v > 0.0f ? 1.0f : 0.0f;
    case V1_RELU: default: return v > 0.0f ? v : 0.0f;
    }
}

template <v1_map_kind K>
void ggml_v1_compute_forward_map_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    constexpr bool binary = K == V1_SUB || K == V1_MUL || K == V1_DIV;
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        float * y = (float *) v1_ptr(dst, j * dst->nb[1]);
        const float * a = (const float *) v1_ptr(src0, j * src0->nb[1]);
        const float * b = binary ? (const float *) v1_ptr(src1, j * src1->nb[1]) : NULL;
        for (int i = 0; i < nc; ++i) {
            y[i] = v1_map<K>(a[i], binary ? b[i] : 0.0f);
        }
    }
}

// Sum of a float row, accumulated in double.
inline double v1_row_sum(const float * x, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        s += (double) x[i];
    }
    return s;
}

void ggml_v1_compute_forward_sum_f32(const struct ggml_v1_compute_params * params,
                                     const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0];
    double total = 0.0;
    v1_for_rows(src0, [&](int i01, int i02, int i03) {
        const float * x = (const float *) v1_ptr(src0, v1_row_off(src0, i01, i02, i03));
        total += (double) (float) v1_row_sum(x, ne00);
    });
    ((float *) dst->data)[0] = (float) total;
}

void ggml_v1_compute_forward_mean_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0];
    v1_for_rows(src0, [&](int i01, int i02, int i03) {
        const float * x = (const float *) v1_ptr(src0, v1_row_off(src0, i01, i02, i03));
        const double s = v1_row_sum(x, ne00);
        float * y = (float *) v1_ptr(dst, v1_row_off(dst, i01, i02, i03));
        *y = (float) s / (float) ne00;
    });
}

void ggml_v1_compute_forward_repeat_f32(const struct ggml_v1_compute_params * params,
                                        const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc0 = src0->ne[0];
    const int nr0 = src0->ne[1];
    const int ncr = dst->ne[0] / nc0;
    const int nrr = dst->ne[1] / nr0;
    for (int i = 0; i < nrr; ++i) {
        for (int j = 0; j < ncr; ++j) {
            for (int k = 0; k < nr0; ++k) {
                memcpy(v1_ptr(dst, (size_t) (i * nr0 + k) * dst->nb[1] + (size_t) j * nc0 * dst->nb[0]),
                       v1_ptr(src0, (size_t) k * src0->nb[1]), (size_t) nc0 * sizeof(float));
            }
        }
    }
}

void ggml_v1_compute_forward_gelu_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    v1_assert_same_contiguous(src0, dst);
    const int nc = src0->ne[0];
    v1_for_task_rows(params, src0, dst, [&](float * y, const float * x) {
        for (int i = 0; i < nc; ++i) {
            y[i] = v1_gelu_f32(x[i]);
        }
    });
}

void ggml_v1_compute_forward_norm_f32(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    const int ne00 = src0->ne[0];
    const double eps = (double) 1e-5f;
    v1_for_rows(
        src0,
        [&](int i01, int i02, int i03) {
            const float * x = (const float *) v1_ptr(src0, v1_row_off(src0, i01, i02, i03));
            float * y = (float *) v1_ptr(dst, v1_row_off(dst, i01, i02, i03));
            double mean = v1_row_sum(x, ne00);
            mean /= ne00;
            double sum2 = 0.0;
            for (int i = 0; i < ne00; ++i) {
                const double v = (double) x[i] - mean;
                y[i] = (float) v;
                sum2 += v * v;
            }
            const float scale = (float) (1.0 / sqrt(sum2 / ne00 + eps));
            for (int i = 0; i < ne00; ++i) {
                y[i] = y[i] * scale;
            }
        },
        params->ith, params->task_total);
}

void ggml_v1_compute_forward_scale_f32(const struct ggml_v1_compute_params * params,
                                       const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                       struct ggml_v1_tensor * dst) {
    v1_assert_same_contiguous(src0, dst);
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    const float v = *(const float *) src1->data;
    const int nc = src0->ne[0];
    v1_for_task_rows(params, src0, dst, [&](float * y, const float *) {
        for (int i = 0; i < nc; ++i) {
            y[i] = y[i] * v;
        }
    });
}

void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params,
                                      const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                      struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    const int nr = ggml_v1_nelements(src1);
    for (int i = 0; i < nr; ++i) {
        const int r = ((const int32_t *) src1->data)[i];
        float * y = (float *) v1_ptr(dst, i * dst->nb[1]);
        const char * x = v1_ptr(src0, (size_t) r * src0->nb[1]);
        switch (src0->type) {
        case GGML_V1_TYPE_F32:
            v1_convert_row<float>(x, sizeof(float), nc, y);
            break;
        case GGML_V1_TYPE_F16:
            v1_convert_row<ggml_v1_fp16_t>(x, sizeof(ggml_v1_fp16_t), nc, y);
            break;
        case GGML_V1_TYPE_Q4_0:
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
    const int n_past = ((const int32_t *) src1->data)[0];
    GGML_V1_ASSERT(n_past >= 0);
    const int nc = src0->ne[0];
    const int nr = src0->ne[1];
    const int nz = ggml_v1_nrows(src0) / nr;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < nr; ++j) {
            for (int i = n_past; i < nc; ++i) {
                if (i > n_past + j) {
                    *(float *) v1_ptr(dst, k * dst->nb[2] + j * dst->nb[1] + i * dst->nb[0]) = -INFINITY;
                }
            }
        }
    }
}

void ggml_v1_compute_forward_soft_max_f32(const struct ggml_v1_compute_params * params,
                                          const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    v1_assert_same_contiguous(src0, dst);
    const int nc = src0->ne[0];
    v1_for_task_rows(params, src0, dst, [&](float * p, const float *) {
        double max = -INFINITY;
        for (int i = 0; i < nc; ++i) {
            max = max > (double) p[i] ? max : (double) p[i];
        }
        const float maxf = (float) max;
        double sum = 0.0;
        for (int i = 0; i < nc; ++i) {
            if (p[i] == -INFINITY) {
                p[i] = 0.0f;
            } else {
                const float val = v1_exp_f32(p[i] - maxf);
                sum += (double) val;
                p[i] = val;
            }
        }
        const float scale = (float) (1.0 / sum);
        for (int i = 0; i < nc; ++i) {
            p[i] = p[i] * scale;
        }
    });
}

template <typename T>
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int n_past = ((const int32_t *) src1->data)[0];
    const int n_dims = ((const int32_t *) src1->data)[1];
    const int mode = ((const int32_t *) src1->data)[2];
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    GGML_V1_ASSERT(n_past >= 0);
    GGML_V1_ASSERT(n_dims % 2 == 0);
    GGML_V1_ASSERT(n_dims <= ne00);

    for (int i3 = 0; i3 < ne03; ++i3) {
        for (int i2 = (mode == 0 ? 0 : n_past); i2 < ne02; ++i2) {
            const int p = mode == 0 ? n_past + i2 : i2;
            for (int i1 = 0; i1 < ne01; ++i1) {
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    const double theta = pow(10000.0, ((double) -i0) / n_dims);
                    const double c = cos(p * theta);
                    const double s = sin(p * theta);
                    const size_t o = i3 * nb03 + i2 * nb02 + i1 * nb01 + i0 * nb00;
                    const T * src = (const T *) v1_ptr(src0, o);
                    T * out = (T *) v1_ptr(dst, o);
                    if constexpr (sizeof(T) == sizeof(float)) {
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

// Counter of the row chunks of a product, in the work area just past the used bytes (the area
// keeps a cache line per extra thread); NULL with one task or without room for it.
static int * v1_rows_counter(const struct ggml_v1_compute_params * params, size_t used) {
    const size_t off = (used + 63) & ~(size_t) 63;
    if (params->task_total < 2 || params->work_data == NULL || off + sizeof(int) > params->wsize) return NULL;
    return (int *) ((char *) params->work_data + off);
}

// Rows of src0 taken at once by the split 4-bit products.
#if defined(__AVX2__)
#define V1_Q4_ROWS 32
#else
#define V1_Q4_ROWS 16
#endif

// Rows taken at once against few columns: the vector code streams sixteen rows (two streams
// each, scales and groups) and fetches the next sixteen meanwhile.
#define V1_Q4_DOT_ROWS 16

// Columns from which the products decode every column to floats once per task and run the rows
// in panels against all of them.
#define V1_PANEL_MIN_COLS 4

template <bool Q41>
void v1_q4_rows(const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst,
                const uint8_t * wdata, size_t row_size, int ir0, int ir1, const float * yf, int ir_after,
                int ir_after_end);

template <bool Q41> void v1_q4_values_all(const uint8_t * wdata, size_t row_size, int nrows, int ne00, float * out);

// Row-major product over split 4-bit rows of src0 and src1 quantized to the same type in INIT.
// The rows go out in chunks from the counter, reset by thread 0 in INIT (which ends before any
// task computes), so that a task held up by the machine's load leaves its rows to the others;
// every result is computed whole by one task, with the same bits whichever task that is.
template <bool Q41>
void v1_mul_mat_q4_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    const int ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const enum ggml_v1_type type = Q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0;
    const size_t row_size = (size_t) ne10 * GGML_V1_TYPE_SIZE[type] / QK;

    if (params->phase == GGML_V1_TASK_INIT) {
        uint8_t * wdata = (uint8_t *) params->work_data;
        v1_for_rows(src1, [&](int i11, int i12, int i13) {
            v1_quantize_row_q4<Q41>((const float *) v1_ptr(src1, v1_row_off(src1, i11, i12, i13)), wdata, ne10);
            wdata += row_size;
        });
        if (int * next = v1_rows_counter(params, (size_t) (wdata - (uint8_t *) params->work_data))) {
            __atomic_store_n(next, 0, __ATOMIC_RELAXED);
        }
        return;
    }
    if (params->phase == GGML_V1_TASK_FINALIZE) {
        return;
    }

    const uint8_t * wdata = (const uint8_t *) params->work_data;
    const int total = ne01 * ne02 * ne03;
    const int ncols = ne11 * ne12 * src1->ne[3];
    // many columns: this task's own copy of all of them as floats, decoded once
    const float * yf = NULL;
#if defined(__AVX2__)
    static thread_local std::vector<float> yf_buf;
    if (ne11 >= V1_PANEL_MIN_COLS && total >= 16) {
        yf_buf.resize((size_t) ncols * (ne10 / QK * QK));
        v1_q4_values_all<Q41>(wdata, row_size, ncols, ne10, yf_buf.data());
        yf = yf_buf.data();
    }
#endif
    int * next = v1_rows_counter(params, (size_t) ncols * row_size);
    if (next == NULL) {
        int ir0, ir1;
        v1_task_range(total, params->ith, params->task_total, ir0, ir1);
        v1_q4_rows<Q41>(src0, src1, dst, wdata, row_size, ir0, ir1, yf, -1, -1);
        return;
    }
    // whole passes of rows: about eight chunks per task against few columns, a pass at a time
    // (about 32 per task) for the longer panels
    const int per = yf != NULL ? 32 : 8;
    const int chunk = std::max(V1_Q4_ROWS, (total / (params->task_total * per) + V1_Q4_ROWS - 1) & ~(V1_Q4_ROWS - 1));
    // each chunk is claimed one chunk ahead, so that its first rows can be fetched early
    int c = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
    while ((int64_t) c * chunk < total) {
        const int c2 = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        const bool more = (int64_t) c2 * chunk < total;
        v1_q4_rows<Q41>(src0, src1, dst, wdata, row_size, c * chunk, std::min(total, (c + 1) * chunk), yf,
                        more ? c2 * chunk : -1, more ? std::min(total, (c2 + 1) * chunk) : -1);
        c = c2;
    }
}

#if defined(__AVX2__)
// How far ahead the weights are asked for, in blocks (multiple of 4: a cache line of groups).
constexpr int V1_PREFETCH_BLOCKS = 16;

// Asks for the groups (every fourth block) and the scales (every sixteenth) of row x ahead of
// block b.
template <bool Q41> inline void v1_q4_prefetch(const uint8_t * x, int nb, int b) {
    if ((b & 3) == 0) {
        _mm_prefetch((const char *) (x + v1_q4_scales<Q41>(nb) + (size_t) (b + V1_PREFETCH_BLOCKS) * 16), _MM_HINT_T0);
        if ((b & 15) == 0) {
            const size_t s = (size_t) (b + 4 * V1_PREFETCH_BLOCKS) * sizeof(float);
            _mm_prefetch((const char *) (x + s), _MM_HINT_T0);
            if (Q41) _mm_prefetch((const char *) (x + nb * sizeof(float) + s), _MM_HINT_T0);
        }
    }
}

// The 32 values of block b of a split row of nb blocks in value order, eight per vector, each the
// one multiply (and add) of the one-row code.
template <bool Q41> inline void v1_q4_block_values8(const uint8_t * x, int nb, int b, __m256 * v) {
    float d, m;
    v1_q4_block<Q41>(x, nb, b, d, m);
    __m128i lo, hi;
    v1_split_nibbles(x + v1_q4_scales<Q41>(nb) + (size_t) b * 16, lo, hi);
    const __m128i a = _mm_unpacklo_epi8(lo, hi);  // values 0..15
    const __m128i c = _mm_unpackhi_epi8(lo, hi);  // values 16..31
    const __m256 vd = _mm256_set1_ps(d), vm = _mm256_set1_ps(m);
    v[0] = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(a), vd, vm);
    v[1] = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(_mm_srli_si128(a, 8)), vd, vm);
    v[2] = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(c), vd, vm);
    v[3] = v1_q4_values8<Q41>(_mm256_cvtepu8_epi32(_mm_srli_si128(c, 8)), vd, vm);
}

// The values of a split row of nb blocks in value order.
template <bool Q41> inline void v1_q4_values_row8(const uint8_t * x, int nb, float * out) {
    for (int b = 0; b < nb; ++b) {
        __m256 v[4];
        v1_q4_block_values8<Q41>(x, nb, b, v);
        for (int j = 0; j < 4; ++j) _mm256_storeu_ps(out + (size_t) b * QK + 8 * j, v[j]);
    }
}

// Block b of the eight split rows x[0..7] with the rows in the lanes: f(k, v0, v1) for the bytes
// k = 0..15 in order, v0 holding the eight rows' values 32b + 2k and v1 their values 32b + 2k + 1,
// each the one multiply (and add) of the one-row code. The rows' bytes are interleaved first
// (bytes, then pairs, then quadruples), so that no float moves between lanes.
template <bool Q41, typename F> inline void v1_q4_block_rows8(const uint8_t * const * x, int nb, int b, F && f) {
    const size_t off = v1_q4_scales<Q41>(nb) + (size_t) b * 16;
    __m128i a[8];
    for (int i = 0; i < 8; i += 2) {
        const __m128i r0 = _mm_loadu_si128((const __m128i *) (x[i] + off));
        const __m128i r1 = _mm_loadu_si128((const __m128i *) (x[i + 1] + off));
        a[i] = _mm_unpacklo_epi8(r0, r1);      // bytes 0..7 of rows i and i + 1
        a[i + 1] = _mm_unpackhi_epi8(r0, r1);  // bytes 8..15
    }
    __m128i w[8];
    for (int h = 0; h < 2; ++h) {
        // rows 4h .. 4h + 3: bytes 0-3, 4-7, 8-11, 12-15
        w[4 * h + 0] = _mm_unpacklo_epi16(a[4 * h + 0], a[4 * h + 2]);
        w[4 * h + 1] = _mm_unpackhi_epi16(a[4 * h + 0], a[4 * h + 2]);
        w[4 * h + 2] = _mm_unpacklo_epi16(a[4 * h + 1], a[4 * h + 3]);
        w[4 * h + 3] = _mm_unpackhi_epi16(a[4 * h + 1], a[4 * h + 3]);
    }
    float d[8], m[8];
    for (int r = 0; r < 8; ++r) v1_q4_block<Q41>(x[r], nb, b, d[r], m[r]);
    const __m256 vd = _mm256_setr_ps(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    const __m256 vm = Q41 ? _mm256_setr_ps(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]) : _mm256_setzero_ps();
    const __m128i m4 = _mm_set1_epi8(0x0f);
    // quant q to q - 8, a signed byte
    const __m128i centred = _mm_setr_epi8(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
    auto values = [&](__m128i q) {
        const __m256i i = Q41 ? _mm256_cvtepu8_epi32(q) : _mm256_cvtepi8_epi32(q);
        const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(i), vd);
        return Q41 ? _mm256_add_ps(v, vm) : v;
    };
    for (int j = 0; j < 8; ++j) {
        // bytes 2j (low half) and 2j + 1 (high half) of the eight rows, row r in byte r of a half
        const __m128i c = (j & 1) ? _mm_unpackhi_epi32(w[j >> 1], w[4 + (j >> 1)])
                                  : _mm_unpacklo_epi32(w[j >> 1], w[4 + (j >> 1)]);
        __m128i lo = _mm_and_si128(c, m4);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(c, 4), m4);
        if (!Q41) {
            lo = _mm_shuffle_epi8(centred, lo);
            hi = _mm_shuffle_epi8(centred, hi);
        }
        f(2 * j, values(lo), values(hi));
        f(2 * j + 1, values(_mm_srli_si128(lo, 8)), values(_mm_srli_si128(hi, 8)));
    }
}

// Values of blocks [b0, b1) of 8·G split rows, value j of row r to out[(j - 32 b0)·8G + r]; the
// rows' later blocks are asked for meanwhile.
template <bool Q41, int G> inline void v1_q4_transpose_rows8(const uint8_t * const * x, int nb, int b0, int b1,
                                                            float * out) {
    constexpr int R = 8 * G;
    for (int b = b0; b < b1; ++b) {
        float * o = out + (size_t) (b - b0) * QK * R;
        for (int g = 0; g < G; ++g) {
            for (int r = 0; r < 8; ++r) v1_q4_prefetch<Q41>(x[8 * g + r], nb, b);
            v1_q4_block_rows8<Q41>(x + 8 * g, nb, b, [&](int k, __m256 v0, __m256 v1) {
                _mm256_storeu_ps(o + (size_t) (2 * k) * R + 8 * g, v0);
                _mm256_storeu_ps(o + (size_t) (2 * k + 1) * R + 8 * g, v1);
            });
        }
    }
}

// Dot products of 8·G split rows with one split row y, rows in the lanes: for every block and
// byte, the rows' term x0*y0 + x1*y1 added to their sums in byte order. Meanwhile the pf_bytes
// at pf (the rows of the next pass, or none) are asked into the second-level cache, a share of
// them at every block.
template <bool Q41, int G> inline void v1_vec_dot_q4_rows8(const int n, const uint8_t * const * x, const uint8_t * y,
                                                          float * out, const uint8_t * pf, size_t pf_bytes) {
    const int nb = n / QK;
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    const size_t pf_lines = (pf_bytes + 63) / 64;
    size_t pf_done = 0;
    alignas(32) float yv[QK];
    for (int b = 0; b < nb; ++b) {
        v1_prefetch_share(pf, pf_lines, pf_done, (size_t) b + 1, (size_t) nb);
        __m256 w[4];
        v1_q4_block_values8<Q41>(y, nb, b, w);
        for (int j = 0; j < 4; ++j) _mm256_store_ps(yv + 8 * j, w[j]);
        for (int g = 0; g < G; ++g) {
            for (int r = 0; r < 8; ++r) v1_q4_prefetch<Q41>(x[8 * g + r], nb, b);
            __m256 s = acc[g];
            v1_q4_block_rows8<Q41>(x + 8 * g, nb, b, [&](int k, __m256 v0, __m256 v1) {
                const __m256 t = _mm256_add_ps(_mm256_mul_ps(v0, _mm256_broadcast_ss(yv + 2 * k)),
                                               _mm256_mul_ps(v1, _mm256_broadcast_ss(yv + 2 * k + 1)));
                s = _mm256_add_ps(s, t);
            });
            acc[g] = s;
        }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}
#endif

#if defined(__AVX2__) && !defined(V1_AVX512)
// C columns against the 8·G rows of a segment of len values from value v0 (xt: value j of row r
// at xt[8G j + r], one vector holding eight rows' value j): every sum takes its terms
// x[2k] y[2k] + x[2k+1] y[2k+1] one byte after the other, the running sums res[8G c + r]
// carrying each row's in-order sum from segment to segment. The G·C sums are independent chains
// of additions, all in registers; the rows' values 2k stay in registers for the C columns, those
// of 2k + 1 are read where they are used.
template <int G, int C> inline void v1_panel256_cols(const float * xt, int len, const float * yf, size_t nv, int v0,
                                                     float * res) {
    constexpr int R = 8 * G;
    __m256 acc[C][G];
    for (int j = 0; j < C; ++j) {
        for (int g = 0; g < G; ++g) acc[j][g] = _mm256_loadu_ps(res + R * j + 8 * g);
    }
    const float * y = yf + v0;
    for (int v = 0; v < len; v += 2) {
        const float * xv = xt + (size_t) v * R;
        __m256 a[G];
        for (int g = 0; g < G; ++g) a[g] = _mm256_loadu_ps(xv + 8 * g);
        for (int j = 0; j < C; ++j) {
            const __m256 y0 = _mm256_broadcast_ss(y + (size_t) j * nv + v);
            const __m256 y1 = _mm256_broadcast_ss(y + (size_t) j * nv + v + 1);
            for (int g = 0; g < G; ++g) {
                const __m256 t = _mm256_add_ps(_mm256_mul_ps(a[g], y0), _mm256_mul_ps(_mm256_loadu_ps(xv + R + 8 * g), y1));
                acc[j][g] = _mm256_add_ps(acc[j][g], t);
            }
        }
    }
    for (int j = 0; j < C; ++j) {
        for (int g = 0; g < G; ++g) _mm256_storeu_ps(res + R * j + 8 * g, acc[j][g]);
    }
}

// 8·G rows (G = 2 or 4) against ncols columns of values yf (column c at yf + c·nv): the rows are
// decoded and transposed one segment at a time (16 KiB of values), then every column takes the
// segment's terms in byte order, 8/G columns at a time and the rest fewer. Meanwhile the pf_bytes
// at pf (the rows of the next pass, or none) are asked into the second-level cache, a share per
// segment.
template <bool Q41, int G> void v1_q4_panel256(int n, const uint8_t * const * x, const float * yf, int ncols,
                                               float * res, const uint8_t * pf, size_t pf_bytes) {
    constexpr int R = 8 * G;
    constexpr int SEG = 4096 / R;
    const int nb = n / QK;
    const int nv = nb * QK;
    static thread_local std::vector<float> xt_buf;
    xt_buf.resize((size_t) SEG * R);
    float * const xt = xt_buf.data();
    for (int c = 0; c < ncols * R; ++c) res[c] = 0.0f;
    const size_t pf_lines = (pf_bytes + 63) / 64;
    size_t pf_done = 0;
    for (int v0 = 0; v0 < nv; v0 += SEG) {
        const int len = std::min(SEG, nv - v0);
        v1_prefetch_share(pf, pf_lines, pf_done, (size_t) (v0 + len), (size_t) nv);
        v1_q4_transpose_rows8<Q41, G>(x, nb, v0 / QK, (v0 + len) / QK, xt);
        int c = 0;
        if constexpr (G == 2) {
            for (; c + 4 <= ncols; c += 4) v1_panel256_cols<G, 4>(xt, len, yf + (size_t) c * nv, nv, v0, res + c * R);
        }
        for (; c + 2 <= ncols; c += 2) v1_panel256_cols<G, 2>(xt, len, yf + (size_t) c * nv, nv, v0, res + c * R);
        if (c < ncols) v1_panel256_cols<G, 1>(xt, len, yf + (size_t) c * nv, nv, v0, res + c * R);
    }
}
#endif

#if defined(V1_AVX512)
// 512-bit split-row products. A block's sixteen values of a kind (quants 0..15) form a table of
// sixteen floats, (q - 8)*d for Q4_0 and q*d + m for Q4_1, each entry the one multiply (and add)
// of the one-row code; a byte's nibbles then select their values from it. Sixteen rows' terms or
// values are transposed so that one vector holds sixteen rows, lane r for row r.

template <bool Q41> inline __m512 v1_q4_table16(float d, float m) {
    if (Q41) {
        const __m512 q = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        return _mm512_add_ps(_mm512_mul_ps(q, _mm512_set1_ps(d)), _mm512_set1_ps(m));
    }
    const __m512 q = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
    return _mm512_mul_ps(q, _mm512_set1_ps(d));
}

// Values of the low nibbles (lo, lane k: value 2k) and the high nibbles (hi: value 2k + 1) of
// block b of a split row of nb blocks.
template <bool Q41> inline void v1_q4_block16(const uint8_t * row, int nb, int b, __m512 & lo, __m512 & hi) {
    float d, m;
    v1_q4_block<Q41>(row, nb, b, d, m);
    const __m512 t = v1_q4_table16<Q41>(d, m);
    // the table lookup reads the low four bits of each lane's index
    const __m512i q = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *) (row + v1_q4_scales<Q41>(nb) + (size_t) b * 16)));
    lo = _mm512_permutexvar_ps(q, t);
    hi = _mm512_permutexvar_ps(_mm512_srli_epi32(q, 4), t);
}

// r[i] lane j <- r[j] lane i
inline void v1_transpose16(__m512 * r) {
    __m512 t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        u[i + 0] = _mm512_shuffle_ps(t[i + 0], t[i + 2], 0x44);
        u[i + 1] = _mm512_shuffle_ps(t[i + 0], t[i + 2], 0xEE);
        u[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    // u[4a + c]: 128-bit lane l holds column c + 4l of rows 4a .. 4a + 3
    for (int c = 0; c < 4; ++c) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);       // cols c, c+8: rows 0-7
        const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);       // cols c+4, c+12: rows 0-7
        const __m512 v2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);  // cols c, c+8: rows 8-15
        const __m512 v3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);  // cols c+4, c+12: rows 8-15
        r[c] = _mm512_shuffle_f32x4(v0, v2, 0x88);
        r[c + 8] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
        r[c + 4] = _mm512_shuffle_f32x4(v1, v3, 0x88);
        r[c + 12] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    }
}

// Dot products of sixteen split rows with one split row y: for every block, each row's sixteen
// terms x0*y0 + x1*y1 in byte lanes, transposed to row lanes, then added to the row sums in byte
// order. Meanwhile the pf_bytes at pf (the rows of the next pass, or none) are asked into the
// second-level cache, a share of them at every block.
template <bool Q41> inline void v1_vec_dot_q4_16rows(const int n, const uint8_t * const * x, const uint8_t * y,
                                                    float * out, const uint8_t * pf, size_t pf_bytes) {
    const int nb = n / QK;
    __m512 acc = _mm512_setzero_ps();
    const size_t pf_lines = (pf_bytes + 63) / 64;
    size_t pf_done = 0;
    for (int b = 0; b < nb; ++b) {
        v1_prefetch_share(pf, pf_lines, pf_done, (size_t) b + 1, (size_t) nb);
        __m512 y0, y1;
        v1_q4_block16<Q41>(y, nb, b, y0, y1);
        __m512 t[16];
        for (int r = 0; r < 16; ++r) {
            v1_q4_prefetch<Q41>(x[r], nb, b);
            __m512 x0, x1;
            v1_q4_block16<Q41>(x[r], nb, b, x0, x1);
            t[r] = _mm512_add_ps(_mm512_mul_ps(x0, y0), _mm512_mul_ps(x1, y1));
        }
        v1_transpose16(t);
        for (int k = 0; k < 16; ++k) acc = _mm512_add_ps(acc, t[k]);
    }
    _mm512_storeu_ps(out, acc);
}

// The values of a split row of nb blocks in value order.
template <bool Q41> inline void v1_q4_values_row(const uint8_t * x, int nb, float * out) {
    const __m512i i0 = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i i1 = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int b = 0; b < nb; ++b) {
        __m512 lo, hi;
        v1_q4_block16<Q41>(x, nb, b, lo, hi);
        _mm512_storeu_ps(out + (size_t) b * QK, _mm512_permutex2var_ps(lo, i0, hi));
        _mm512_storeu_ps(out + (size_t) b * QK + 16, _mm512_permutex2var_ps(lo, i1, hi));
    }
}

// Values of blocks [b0, b1) of 16·G split rows, value j of row r to out[(j - 32 b0)·16G + r].
template <bool Q41, int G> inline void v1_q4_transpose_rows(const uint8_t * const * x, int nb, int b0, int b1,
                                                           float * out) {
    constexpr int R = 16 * G;
    for (int b = b0; b < b1; ++b) {
        float * o = out + (size_t) (b - b0) * QK * R;
        for (int g = 0; g < G; ++g) {
            __m512 lo[16], hi[16];
            for (int r = 0; r < 16; ++r) {
                v1_q4_prefetch<Q41>(x[16 * g + r], nb, b);
                v1_q4_block16<Q41>(x[16 * g + r], nb, b, lo[r], hi[r]);
            }
            v1_transpose16(lo);
            v1_transpose16(hi);
            for (int k = 0; k < 16; ++k) {
                _mm512_storeu_ps(o + (size_t) (2 * k) * R + 16 * g, lo[k]);
                _mm512_storeu_ps(o + (size_t) (2 * k + 1) * R + 16 * g, hi[k]);
            }
        }
    }
}

// C columns against the 16·G rows of a segment of len values starting at value v0: the running
// sums res[c·16G + r] carry each row's in-order sum from segment to segment.
template <int G, int C> inline void v1_panel_cols(const float * xt, int len, const float * yf, size_t nv, int v0,
                                                  float * res) {
    constexpr int R = 16 * G;
    __m512 acc[C][G];
    for (int j = 0; j < C; ++j) {
        for (int g = 0; g < G; ++g) acc[j][g] = _mm512_loadu_ps(res + j * R + 16 * g);
    }
    for (int v = 0; v < len; v += 2) {
        const float * xv = xt + (size_t) v * R;
        __m512 a[G], c[G];
        for (int g = 0; g < G; ++g) {
            a[g] = _mm512_loadu_ps(xv + 16 * g);
            c[g] = _mm512_loadu_ps(xv + R + 16 * g);
        }
        for (int j = 0; j < C; ++j) {
            const float * y = yf + (size_t) j * nv + v0 + v;
            const __m512 y0 = _mm512_set1_ps(y[0]), y1 = _mm512_set1_ps(y[1]);
            for (int g = 0; g < G; ++g) {
                acc[j][g] = _mm512_add_ps(acc[j][g], _mm512_add_ps(_mm512_mul_ps(a[g], y0), _mm512_mul_ps(c[g], y1)));
            }
        }
    }
    for (int j = 0; j < C; ++j) {
        for (int g = 0; g < G; ++g) _mm512_storeu_ps(res + j * R + 16 * g, acc[j][g]);
    }
}

// 16·G rows against ncols columns of values yf (column c at yf + c·nv): the rows are decoded and
// transposed one segment at a time, then every column takes the segment's terms in byte order,
// eight columns at a time and the rest four, two and one at a time.
#define V1_PANEL512_SEG 256
template <bool Q41, int G> void v1_q4_panel512(int n, const uint8_t * const * x, const float * yf, int ncols,
                                               float * res, const uint8_t * pf, size_t pf_bytes) {
    constexpr int R = 16 * G;
    const int nb = n / QK;
    const int nv = nb * QK;
    static thread_local std::vector<float> xt;
    xt.resize((size_t) V1_PANEL512_SEG * R);
    for (int c = 0; c < ncols * R; ++c) res[c] = 0.0f;
    const size_t pf_lines = (pf_bytes + 63) / 64;
    size_t pf_done = 0;
    for (int v0 = 0; v0 < nv; v0 += V1_PANEL512_SEG) {
        const int len = std::min(V1_PANEL512_SEG, nv - v0);
        v1_prefetch_share(pf, pf_lines, pf_done, (size_t) (v0 + len), (size_t) nv);
        v1_q4_transpose_rows<Q41, G>(x, nb, v0 / QK, (v0 + len) / QK, xt.data());
        int c = 0;
        for (; c + 8 <= ncols; c += 8) v1_panel_cols<G, 8>(xt.data(), len, yf + (size_t) c * nv, nv, v0, res + c * R);
        if (c + 4 <= ncols) v1_panel_cols<G, 4>(xt.data(), len, yf + (size_t) c * nv, nv, v0, res + c * R), c += 4;
        if (c + 2 <= ncols) v1_panel_cols<G, 2>(xt.data(), len, yf + (size_t) c * nv, nv, v0, res + c * R), c += 2;
        if (c < ncols) v1_panel_cols<G, 1>(xt.data(), len, yf + (size_t) c * nv, nv, v0, res + c * R);
    }
}
#endif

// The values of nrows split rows of ne00 values, row_size bytes apart, one row after the other.
template <bool Q41> void v1_q4_values_all(const uint8_t * wdata, size_t row_size, int nrows, int ne00, float * out) {
    const int nb = ne00 / QK;
    for (int i = 0; i < nrows; ++i) {
#if defined(V1_AVX512)
        v1_q4_values_row<Q41>(wdata + (size_t) i * row_size, nb, out + (size_t) i * nb * QK);
#elif defined(__AVX2__)
        v1_q4_values_row8<Q41>(wdata + (size_t) i * row_size, nb, out + (size_t) i * nb * QK);
#else
        v1_dequantize_row_q4<Q41>(wdata + (size_t) i * row_size, out + (size_t) i * nb * QK, ne00);
#endif
    }
}

// rows [ir0, ir1) of a split 4-bit product; yf (or NULL) holds the values of every quantized
// column, the ne11 columns of matrix (i02, i03) from yf + ((i03·ne12 + i02)·ne11)·ne00 on
template <bool Q41>
void v1_q4_rows(const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst,
                const uint8_t * wdata, size_t row_size, int ir0, int ir1, const float * yf, int ir_after,
                int ir_after_end) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int ne0 = dst->ne[0];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int max_rows = yf != NULL ? V1_Q4_ROWS : V1_Q4_DOT_ROWS;
#if defined(__AVX2__)
    const size_t row_size0 = (size_t) ne00 / QK * GGML_V1_TYPE_SIZE[Q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0];
    // The bytes of this task's next pass after the pass of cnt rows from row ir: the following
    // rows of this range, else the first ones of the range it takes next (rows ir_after to
    // ir_after_end), or none.
    auto next_pass = [&](int ir, int cnt, const uint8_t *& pf, size_t & pf_bytes) {
        const int nx = ir + cnt < ir1 ? ir + cnt : ir_after;
        const int nx_end = ir + cnt < ir1 ? ir1 : ir_after_end;
        pf = NULL;
        pf_bytes = 0;
        if (nx >= 0) {
            int j01, j02, j03;
            v1_unravel(nx, ne01, ne02, j01, j02, j03);
            const int m = std::min(std::min(max_rows, nx_end - nx), ne01 - j01);
            pf = (const uint8_t *) v1_ptr(src0, j01 * nb01 + j02 * nb02 + j03 * nb03);
            pf_bytes = (size_t) (m - 1) * nb01 + row_size0;
        }
    };
#endif
    int ir = ir0;
    while (ir < ir1) {
        int i01, i02, i03;
        v1_unravel(ir, ne01, ne02, i01, i02, i03);
        // take up to max_rows rows of the same (i02, i03) at once
        int cnt = ir1 - ir;
        if (cnt > max_rows) cnt = max_rows;
        if (cnt > ne01 - i01) cnt = ne01 - i01;
#if !defined(__AVX2__)
        if (cnt > 4) cnt = 4;
#else
        if (cnt < 32 && cnt > 16) cnt = 16;
        if (cnt < 16 && cnt > 8) cnt = 8;
        if (cnt < 8 && cnt > 4) cnt = 4;
#endif
        const uint8_t * rows[V1_Q4_ROWS];
        for (int r = 0; r < cnt; ++r) {
            rows[r] = (const uint8_t *) v1_ptr(src0, (i01 + r) * nb01 + i02 * nb02 + i03 * nb03);
        }
        // result ic of row i01 + r
        // results ic of the cnt rows from i01 (nb0 is the size of a float, so they are adjacent)
        auto put = [&](int ic, const float * v) {
            memcpy(v1_ptr(dst, i01 * nb0 + i02 * nb2 + i03 * nb3 + (size_t) ic * ne0 * sizeof(float)), v,
                   (size_t) cnt * sizeof(float));
        };
#if defined(__AVX2__)
        if (yf != NULL && cnt >= 16) {
            const float * ym = yf + (size_t) ((i03 * ne12 + i02) * ne11) * (ne00 / QK * QK);
            static thread_local std::vector<float> res;
            res.resize((size_t) ne11 * cnt);
            const uint8_t * pf;
            size_t pf_bytes;
            next_pass(ir, cnt, pf, pf_bytes);
#if defined(V1_AVX512)
            if (cnt == 32) {
                v1_q4_panel512<Q41, 2>(ne00, rows, ym, ne11, res.data(), pf, pf_bytes);
            } else {
                v1_q4_panel512<Q41, 1>(ne00, rows, ym, ne11, res.data(), pf, pf_bytes);
            }
#else
            if (cnt == 32) {
                v1_q4_panel256<Q41, 4>(ne00, rows, ym, ne11, res.data(), pf, pf_bytes);
            } else {
                v1_q4_panel256<Q41, 2>(ne00, rows, ym, ne11, res.data(), pf, pf_bytes);
            }
#endif
            for (int ic = 0; ic < ne11; ++ic) {
                put(ic, res.data() + (size_t) ic * cnt);
            }
            ir += cnt;
            continue;
        }
#endif
#if defined(__AVX2__)
        const uint8_t * pf;
        size_t pf_bytes;
        next_pass(ir, cnt, pf, pf_bytes);
#endif
        for (int ic = 0; ic < ne11; ++ic) {
            const uint8_t * y = wdata + (size_t) ((i03 * ne12 + i02) * ne11 + ic) * row_size;
            float out[V1_Q4_ROWS];
            switch (cnt) {
#if defined(V1_AVX512)
            case 16: v1_vec_dot_q4_16rows<Q41>(ne00, rows, y, out, pf, ic == 0 ? pf_bytes : 0); break;
#elif defined(__AVX2__)
            case 16: v1_vec_dot_q4_rows8<Q41, 2>(ne00, rows, y, out, pf, ic == 0 ? pf_bytes : 0); break;
#endif
#if defined(__AVX2__)
            case 8: v1_vec_dot_q4_rows8<Q41, 1>(ne00, rows, y, out, NULL, 0); break;
#endif
            case 4: v1_vec_dot_q4_rows<Q41, 4>(ne00, rows, y, out); break;
            case 3: v1_vec_dot_q4_rows<Q41, 3>(ne00, rows, y, out); break;
            case 2: v1_vec_dot_q4_rows<Q41, 2>(ne00, rows, y, out); break;
            default: v1_vec_dot_q4_rows<Q41, 1>(ne00, rows, y, out); break;
            }
            put(ic, out);
        }
        ir += cnt;
    }
}

// Row-major product over float or fp16 rows of src0: this task's rows of src0 against the ne11
// rows row_y(ic, i02, i03); result ic of row i01 goes col_stride bytes after result 0.
template <typename T, typename RowY>
void v1_mul_mat_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                     struct ggml_v1_tensor * dst, int ne11, size_t col_stride, RowY && row_y) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];
    int ir0, ir1;
    v1_task_range(ne01 * ne02 * ne03, params->ith, params->task_total, ir0, ir1);
#if defined(V1_DOT_TILES)
    if constexpr (v1_simd_row<T>::ok) {
        // tiles of four rows of one matrix against two columns (then one), the rows left over
        // one by one
        constexpr int R = 4;
        auto put = [&](int i01, int i02, int i03, int ic, float v) {
            *(float *) v1_ptr(dst, i01 * nb0 + ic * col_stride + i02 * nb2 + i03 * nb3) = v;
        };
        for (int ir = ir0; ir < ir1;) {
            int i01, i02, i03;
            v1_unravel(ir, ne01, ne02, i01, i02, i03);
            const int run = std::min(ir1 - ir, ne01 - i01);
            int r = 0;
            for (; r + R <= run; r += R) {
                const T * xs[R];
                for (int k = 0; k < R; ++k) {
                    xs[k] = (const T *) v1_ptr(src0, (i01 + r + k) * nb01 + i02 * nb02 + i03 * nb03);
                }
                float out[2 * R];
                int ic = 0;
                for (; ic + 2 <= ne11; ic += 2) {
                    const T * ys[2] = {row_y(ic, i02, i03), row_y(ic + 1, i02, i03)};
                    v1_vec_dot_tile<T, R, 2>(ne00, xs, ys, out);
                    for (int k = 0; k < R; ++k) {
                        put(i01 + r + k, i02, i03, ic, out[k]);
                        put(i01 + r + k, i02, i03, ic + 1, out[R + k]);
                    }
                }
                if (ic < ne11) {
                    const T * ys[1] = {row_y(ic, i02, i03)};
                    v1_vec_dot_tile<T, R, 1>(ne00, xs, ys, out);
                    for (int k = 0; k < R; ++k) {
                        put(i01 + r + k, i02, i03, ic, out[k]);
                    }
                }
            }
            for (; r < run; ++r) {
                const T * x = (const T *) v1_ptr(src0, (i01 + r) * nb01 + i02 * nb02 + i03 * nb03);
                for (int ic = 0; ic < ne11; ++ic) {
                    put(i01 + r, i02, i03, ic, v1_vec_dot(ne00, x, row_y(ic, i02, i03)));
                }
            }
            ir += run;
        }
        return;
    }
#endif
    for (int ir = ir0; ir < ir1; ++ir) {
        int i01, i02, i03;
        v1_unravel(ir, ne01, ne02, i01, i02, i03);
        const T * x = (const T *) v1_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
        for (int ic = 0; ic < ne11; ++ic) {
            *(float *) v1_ptr(dst, i01 * nb0 + ic * col_stride + i02 * nb2 + i03 * nb3) =
                v1_vec_dot(ne00, x, row_y(ic, i02, i03));
        }
    }
}

// FINALIZE of a transposed product: dst[i] for i in [i0, i1) is the in-order sum of the nth
// partial results, each ne + 16 elements after the previous.
template <typename T>
inline void v1_sum_partials(const T * w, size_t ne, int nth, size_t i0, size_t i1, float * d) {
    for (size_t i = i0; i < i1; ++i) {
        d[i] = v1_to_f32(w[i]);
    }
    for (int k = 1; k < nth; ++k) {
        const T * p = w + (ne + 16) * (size_t) k;
        for (size_t i = i0; i < i1; ++i) {
            d[i] = d[i] + v1_to_f32(p[i]);
        }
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

    if (type != GGML_V1_TYPE_F32 && type != GGML_V1_TYPE_F16 && type != GGML_V1_TYPE_Q4_0 &&
        type != GGML_V1_TYPE_Q4_1) {
        GGML_V1_ASSERT(false);
    }

    if (type != GGML_V1_TYPE_F32) {
        GGML_V1_ASSERT(ne02 == ne12);
        GGML_V1_ASSERT(ne03 == ne13);
        GGML_V1_ASSERT(ne2 == ne12);
        GGML_V1_ASSERT(ne3 == ne13);
        if (type == GGML_V1_TYPE_F16) {
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
        } else if (type == GGML_V1_TYPE_Q4_0) {
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] ||
                           nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
        } else {
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] ||
                           nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
        }
        GGML_V1_ASSERT(nb0 == sizeof(float));
        GGML_V1_ASSERT(nb0 <= nb1);
        GGML_V1_ASSERT(nb1 <= nb2);
        GGML_V1_ASSERT(nb2 <= nb3);
        GGML_V1_ASSERT(ne0 == ne01);
        GGML_V1_ASSERT(ne1 == ne11);
    }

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
        if (type == GGML_V1_TYPE_F32) {
            if (params->phase != GGML_V1_TASK_COMPUTE) {
                return;
            }
            v1_mul_mat_rows<float>(params, src0, dst, ne11, nb1, [&](int ic, int i02, int i03) {
                return (const float *) v1_ptr(src1, ic * nb11 + i02 * nb12 + i03 * nb13);
            });
            return;
        }

        if (type == GGML_V1_TYPE_F16) {
            if (params->phase == GGML_V1_TASK_INIT) {
                ggml_v1_fp16_t * const wdata = (ggml_v1_fp16_t *) params->work_data;
                size_t id = 0;
                v1_for_rows(src1, [&](int i11, int i12, int i13) {
                    v1_convert_row<float>(v1_ptr(src1, v1_row_off(src1, i11, i12, i13)), nb10, ne10, wdata + id);
                    id += (size_t) ne10;
                });
                GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
                return;
            }
            if (params->phase == GGML_V1_TASK_FINALIZE) {
                return;
            }
            const ggml_v1_fp16_t * wdata = (const ggml_v1_fp16_t *) params->work_data;
            v1_mul_mat_rows<ggml_v1_fp16_t>(params, src0, dst, ne11, (size_t) ne0 * sizeof(float),
                                            [&](int ic, int i02, int i03) {
                                                return wdata + (size_t) ((i03 * ne12 + i02) * ne11 + ic) * ne10;
                                            });
            return;
        }

        if (type == GGML_V1_TYPE_Q4_0) {
            v1_mul_mat_q4_rows<false>(params, src0, src1, dst);
        } else {
            v1_mul_mat_q4_rows<true>(params, src0, src1, dst);
        }
        return;
    }

    // Transposed src0: every task accumulates its columns of src1 into its own full-size partial
    // result; FINALIZE sums the partials into dst.
    const size_t ne = (size_t) ne0 * ne1 * ne2 * ne3;

    if (params->phase == GGML_V1_TASK_INIT) {
        memset(params->work_data, 0, params->wsize);
        return;
    }

    if (params->phase == GGML_V1_TASK_COMPUTE) {
        int ic0, ic1;
        v1_task_range(ne10, ith, nth, ic0, ic1);
        const size_t poff = (ne + 16) * (size_t) ith;
        v1_for_rows(src1, [&](int i11, int i12, int i13) {
            const size_t yoff = poff + (size_t) i13 * ne2 * ne1 * ne0 + (size_t) i12 * ne1 * ne0 + (size_t) i11 * ne0;
            for (int ic = ic0; ic < ic1; ++ic) {
                float v;
                memcpy(&v, v1_ptr(src1, ic * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13), sizeof(v));
                const char * x = v1_ptr(src0, ic * nb00 + i12 * nb02 + i13 * nb03);
                switch (type) {
                case GGML_V1_TYPE_F32:
                    v1_vec_mad(ne01, (float *) params->work_data + yoff, (const float *) x, v);
                    break;
                case GGML_V1_TYPE_F16:
                    v1_vec_mad(ne01, (ggml_v1_fp16_t *) params->work_data + yoff, (const ggml_v1_fp16_t *) x, v);
                    break;
                case GGML_V1_TYPE_Q4_0:
                    v1_vec_mad_q4<false>(ne01, (float *) params->work_data + yoff, (const uint8_t *) x, v);
                    break;
                default:
                    v1_vec_mad_q4<true>(ne01, (float *) params->work_data + yoff, (const uint8_t *) x, v);
                    break;
                }
            }
        });
        return;
    }

    // FINALIZE
    size_t i0, i1;
    v1_task_range(ne, ith, nth, i0, i1);
    if (type == GGML_V1_TYPE_F16) {
        v1_sum_partials((const ggml_v1_fp16_t *) params->work_data, ne, nth, i0, i1, (float *) dst->data);
    } else {
        v1_sum_partials((const float *) params->work_data, ne, nth, i0, i1, (float *) dst->data);
    }
}

} // namespace

void ggml_v1_vec_dot_f32(const int n, float * s, const float * x, const float * y) { *s = v1_vec_dot(n, x, y); }

void ggml_v1_vec_dot_f16(const int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    *s = v1_vec_dot(n, x, y);
}

// ---------------------------------------------------------------------------------------------
// dispatcher
// ---------------------------------------------------------------------------------------------

void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor) {
    if (tensor->op > GGML_V1_OP_COUNT) {
        return;
    }
    const struct ggml_v1_tensor * src0 = tensor->src0;
    const struct ggml_v1_tensor * src1 = tensor->src1;

    // Operations with a float-only kernel.
    switch (tensor->op) {
    case GGML_V1_OP_ADD: case GGML_V1_OP_SUB: case GGML_V1_OP_MUL: case GGML_V1_OP_DIV:
    case GGML_V1_OP_SQR: case GGML_V1_OP_SQRT: case GGML_V1_OP_SUM: case GGML_V1_OP_MEAN:
    case GGML_V1_OP_REPEAT: case GGML_V1_OP_ABS: case GGML_V1_OP_SGN: case GGML_V1_OP_NEG:
    case GGML_V1_OP_STEP: case GGML_V1_OP_RELU: case GGML_V1_OP_GELU: case GGML_V1_OP_NORM:
    case GGML_V1_OP_SCALE: case GGML_V1_OP_DIAG_MASK_INF: case GGML_V1_OP_SOFT_MAX:
        if (src0->type != GGML_V1_TYPE_F32) {
            GGML_V1_ASSERT(false);
        }
        break;
    default:
        break;
    }

    // Kernels over F16 or F32 sources, chosen by src0's type.
    auto half_or_float = [&](auto && run) {
        if (src0->type == GGML_V1_TYPE_F16) {
            run(ggml_v1_fp16_t());
        } else if (src0->type == GGML_V1_TYPE_F32) {
            run(float());
        } else {
            GGML_V1_ASSERT(false);
        }
    };

#define V1_MAP_CASE(NAME)                                                                                           \
    case GGML_V1_OP_##NAME:                                                                                         \
        ggml_v1_compute_forward_map_f32<V1_##NAME>(params, src0, src1, tensor);                                     \
        break;

    switch (tensor->op) {
    case GGML_V1_OP_NONE:
    case GGML_V1_OP_RESHAPE:
    case GGML_V1_OP_VIEW:
    case GGML_V1_OP_PERMUTE:
    case GGML_V1_OP_TRANSPOSE:
        break;
    case GGML_V1_OP_DUP:
    case GGML_V1_OP_CPY:
        half_or_float([&](auto t) { ggml_v1_compute_forward_dup<decltype(t)>(params, src0, tensor); });
        break;
    case GGML_V1_OP_ADD: ggml_v1_compute_forward_add_f32(params, src0, src1, tensor); break;
    V1_MAP_CASE(SUB)
    V1_MAP_CASE(MUL)
    V1_MAP_CASE(DIV)
    V1_MAP_CASE(SQR)
    V1_MAP_CASE(SQRT)
    case GGML_V1_OP_SUM: ggml_v1_compute_forward_sum_f32(params, src0, tensor); break;
    case GGML_V1_OP_MEAN: ggml_v1_compute_forward_mean_f32(params, src0, tensor); break;
    case GGML_V1_OP_REPEAT: ggml_v1_compute_forward_repeat_f32(params, src0, tensor); break;
    V1_MAP_CASE(ABS)
    V1_MAP_CASE(SGN)
    V1_MAP_CASE(NEG)
    V1_MAP_CASE(STEP)
    V1_MAP_CASE(RELU)
    case GGML_V1_OP_GELU: ggml_v1_compute_forward_gelu_f32(params, src0, tensor); break;
    case GGML_V1_OP_NORM: ggml_v1_compute_forward_norm_f32(params, src0, tensor); break;
    case GGML_V1_OP_MUL_MAT: ggml_v1_compute_forward_mul_mat(params, src0, src1, tensor); break;
    case GGML_V1_OP_SCALE: ggml_v1_compute_forward_scale_f32(params, src0, src1, tensor); break;
    case GGML_V1_OP_GET_ROWS:
        if (src0->type != GGML_V1_TYPE_Q4_0 && src0->type != GGML_V1_TYPE_Q4_1 && src0->type != GGML_V1_TYPE_F16 &&
            src0->type != GGML_V1_TYPE_F32) {
            GGML_V1_ASSERT(false);
        }
        ggml_v1_compute_forward_get_rows(params, src0, src1, tensor);
        break;
    case GGML_V1_OP_DIAG_MASK_INF: ggml_v1_compute_forward_diag_mask_inf_f32(params, src0, src1, tensor); break;
    case GGML_V1_OP_SOFT_MAX: ggml_v1_compute_forward_soft_max_f32(params, src0, tensor); break;
    case GGML_V1_OP_ROPE:
        half_or_float([&](auto t) { ggml_v1_compute_forward_rope<decltype(t)>(params, src0, src1, tensor); });
        break;
    case GGML_V1_OP_CONV_1D_1S: ggml_v1_compute_forward_conv_1d_1s(params, src0, src1, tensor); break;
    case GGML_V1_OP_CONV_1D_2S: ggml_v1_compute_forward_conv_1d_2s(params, src0, src1, tensor); break;
    case GGML_V1_OP_FLASH_ATTN: {
        const bool masked = ggml_v1_get_i32_1d(tensor->opt[1], 0) != 0;
        if (src0->type == GGML_V1_TYPE_F16) {
            ggml_v1_compute_forward_flash_attn_f16(params, src0, src1, tensor->opt[0], masked, tensor);
        } else if (src0->type == GGML_V1_TYPE_F32) {
            ggml_v1_compute_forward_flash_attn_f32(params, src0, src1, tensor->opt[0], masked, tensor);
        } else {
            GGML_V1_ASSERT(false);
        }
    } break;
    case GGML_V1_OP_FLASH_FF:
        if (src1->type != GGML_V1_TYPE_F16) {
            GGML_V1_ASSERT(false);
        }
        ggml_v1_compute_forward_flash_ff(params, src0, src1, tensor->opt[0], tensor->opt[1], tensor->opt[2], tensor);
        break;
    case GGML_V1_OP_COUNT:
        GGML_V1_ASSERT(false);
        break;
    }
#undef V1_MAP_CASE
}
