// fp16 matrix products on 512-bit vectors (tiles and a panel) and on 256-bit vectors (a panel and
// a one-column tile).
//
// ggml_v2_vec_dot_f16 keeps four 8-lane accumulators per product; accumulator j takes elements
// 8j..8j+7 of every step of 32. One 512-bit register holds two of them: register 0 has a0 in
// lanes 0-7 and a1 in lanes 8-15 (elements 0..15 of the step, one widened 16-value load), register
// 1 has a2 and a3 (elements 16..31). Every lane thus takes the same fused multiply-adds in the
// same order as in the single product, and the end splits the registers back into a0..a3 and
// reduces them as the single product does, then adds the tail in double precision.
//
// The panel widens a group of weight rows to floats once, a stretch of the row at a time, and
// runs every column over that stretch; the accumulators of a column are kept in memory between
// stretches, so the lanes' sums continue exactly where they stopped.

#include "ggml_v2-f16mm.h"

#include <algorithm>

#if defined(__AVX512F__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

// the compiler's own 512-bit conversion and extraction intrinsics pass an undefined vector as
// their unused merge operand, which its uninitialised-value warnings flag at every use
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace {

typedef ggml_v2_fp16_t half_t;

inline __m512 v2_load16(const half_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p));
}
inline __m512 v2_load16(const float * p) {
    return _mm512_load_ps(p);
}

// (a0 + a1) + (a2 + a3), then the lanes ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
inline float v2_reduce_pair(__m512 lo, __m512 hi) {
    const __m256 a0 = _mm512_castps512_ps256(lo);
    const __m256 a1 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lo), 1));
    const __m256 a2 = _mm512_castps512_ps256(hi);
    const __m256 a3 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(hi), 1));
    const __m256 r = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    t = _mm_hadd_ps(t, t);
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(t);
}

// the reduced accumulators, then the elements from np on, each product in F32 added in double
template <typename X>
inline float v2_finish(__m512 lo, __m512 hi, int np, int n, const X * x, const half_t * y) {
    double sum = v2_reduce_pair(lo, hi);
    for (int i = np; i < n; i++) {
        sum += (double)((float)ggml_v2_lookup_fp16(x[i]) * ggml_v2_lookup_fp16(y[i]));
    }
    return (float)sum;
}
// holds the R values in registers: the compiler would otherwise fold each load into every
// multiply-add that uses it (the loads, not the multiply-adds, would then set the pace). All R in
// one statement: one statement per element leaves the array in memory, stored at every step.
template <int R>
inline void v2_pin(__m512 (&v)[R]) {
    if constexpr (R == 4) {
        __asm__("" : "+v"(v[0]), "+v"(v[1]), "+v"(v[2]), "+v"(v[3]));
    } else if constexpr (R == 8) {
        __asm__("" : "+v"(v[0]), "+v"(v[1]), "+v"(v[2]), "+v"(v[3]), "+v"(v[4]), "+v"(v[5]), "+v"(v[6]), "+v"(v[7]));
    } else {
        for (int r = 0; r < R; r++) __asm__("" : "+v"(v[r]));
    }
}

// the steps of 32 from element 0 to np of R rows (xs values apart) against C fp16 columns (ys
// values apart), into acc[c][r][0..1]; each step also fetches one cache line at pf (when set),
// and with D > 0 the line of every row D values ahead
template <int R, int C, typename X, int D = 0>
inline void v2_steps(int np, const X * x, size_t xs, const half_t * y, size_t ys, __m512 (*acc)[R][2],
                     const char * pf = nullptr) {
    __m512 a[C][R][2];
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) {
            a[c][r][0] = acc[c][r][0];
            a[c][r][1] = acc[c][r][1];
        }
    }
    for (int i = 0; i < np; i += 32) {
        if (pf != nullptr) _mm_prefetch(pf + 2 * i, _MM_HINT_T0);
        if (D > 0) {
            for (int r = 0; r < R; r++) _mm_prefetch((const char *)(x + r * xs + i + D), _MM_HINT_T0);
        }
        for (int h = 0; h < 2; h++) {
            __m512 xv[R];
            for (int r = 0; r < R; r++) xv[r] = v2_load16(x + r * xs + i + 16 * h);
            if constexpr (C > 1) v2_pin<R>(xv);
            for (int c = 0; c < C; c++) {
                __m512 yv = v2_load16(y + c * ys + i + 16 * h);
                if constexpr (R > 1) __asm__("" : "+v"(yv));
                for (int r = 0; r < R; r++) a[c][r][h] = _mm512_fmadd_ps(xv[r], yv, a[c][r][h]);
            }
        }
    }
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) {
            acc[c][r][0] = a[c][r][0];
            acc[c][r][1] = a[c][r][1];
        }
    }
}

// the same, out of line: inlined into a tile, whose accumulators go straight to the reduction,
// the compiler keeps them in memory and stores them at every step
template <int R, int C, int D>
__attribute__((noinline)) void v2_steps_apart(int np, const half_t * x, size_t xs, const half_t * y, size_t ys,
                                              __m512 (*acc)[R][2]) {
    v2_steps<R, C, half_t, D>(np, x, xs, y, ys, acc);
}

// tile: R rows of fp16 against C columns, both widened at every step. A single column is a
// stream of the rows from memory, so its tile fetches every row 1 KiB ahead: measured here, eight
// rows fetched ahead take about a sixth less time than four rows left to the hardware.
template <int R, int C>
void v2_f16_tile_512(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy, size_t by) {
    const int np = n & ~31;
    const half_t * x = (const half_t *)vx;
    const half_t * y = (const half_t *)vy;
    const size_t xs = bx / sizeof(half_t), ys = by / sizeof(half_t);
    __m512 acc[C][R][2];
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) acc[c][r][0] = acc[c][r][1] = _mm512_setzero_ps();
    }
    v2_steps_apart<R, C, C == 1 ? 512 : 0>(np, x, xs, y, ys, acc);
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) {
            s[c * ss + r] = v2_finish(acc[c][r][0], acc[c][r][1], np, n, x + r * xs, y + c * ys);
        }
    }
}

// panel: kPanelRows rows against all cols columns. The rows are widened once, kStretch values at
// a time, into a float buffer that stays in the first-level cache while the columns go over it
// three at a time (the columns are widened as they are read). The accumulators of every (row,
// column) wait in memory from one stretch to the next. Measured here, four rows and stretches of
// 1024 beat larger row groups (whose columns would be widened once into a buffer too, but then
// come from the second-level cache at twice the bytes) and shorter or longer stretches.
constexpr int kPanelRows = 4;
constexpr int kStretch = 1024;         // values of a row widened at a time (a multiple of 32)
constexpr int kPitch = kStretch + 16;  // buffer rows a line off the 4 KiB alias of each other
constexpr int kGroup = 48;             // most columns whose accumulators are kept at a time

void v2_f16_panel_512(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy, size_t by, int cols) {
    constexpr int R = kPanelRows;
    const int np = n & ~31;
    const half_t * x = (const half_t *)vx;
    const half_t * y = (const half_t *)vy;
    const size_t xs = bx / sizeof(half_t), ys = by / sizeof(half_t);
    alignas(64) float xf[R * kPitch];
    alignas(64) __m512 acc[kGroup][R][2];
    // column groups of nearly equal size, each a multiple of three where it can be
    const int groups = (cols + kGroup - 1) / kGroup;
    const int per = std::min(kGroup, ((cols + groups - 1) / groups + 2) / 3 * 3);
    for (int c0 = 0; c0 < cols; c0 += per) {
        const int cn = std::min(per, cols - c0);
        for (int c = 0; c < cn; c++) {
            for (int r = 0; r < R; r++) acc[c][r][0] = acc[c][r][1] = _mm512_setzero_ps();
        }
        const half_t * yg = y + (size_t)c0 * ys;
        for (int k0 = 0; k0 < np; k0 += kStretch) {
            const int kn = std::min(kStretch, np - k0);
            for (int r = 0; r < R; r++) {
                const half_t * xr = x + r * xs + k0;
                float * d = xf + r * kPitch;
                for (int k = 0; k < kn; k += 16) _mm512_store_ps(d + k, v2_load16(xr + k));
            }
            // the first column tiles fetch the rows' next stretch (after the last one: the start
            // of the rows after the panel) from memory, a row per tile and a line per step
            const half_t * next = k0 + kStretch < np ? x + k0 + kStretch : x + R * xs;
            int c = 0, t = 0;
            for (; c + 3 <= cn; c += 3, t++) {
                v2_steps<R, 3>(kn, xf, kPitch, yg + c * ys + k0, ys, acc + c,
                               t < R ? (const char *)(next + t * xs) : nullptr);
            }
            if (cn - c == 2) {
                v2_steps<R, 2>(kn, xf, kPitch, yg + c * ys + k0, ys, acc + c);
            } else if (cn - c == 1) {
                v2_steps<R, 1>(kn, xf, kPitch, yg + c * ys + k0, ys, acc + c);
            }
        }
        for (int c = 0; c < cn; c++) {
            for (int r = 0; r < R; r++) {
                s[(c0 + c) * ss + r] = v2_finish(acc[c][r][0], acc[c][r][1], np, n, x + r * xs, yg + c * ys);
            }
        }
    }
}

}  // namespace

ggml_v2_tile_fns_t ggml_v2_f16_tile_fns_512(void) {
    return {{v2_f16_tile_512<8, 1>, 8, 1}, {v2_f16_tile_512<4, 3>, 4, 3}};
}

ggml_v2_tile_t ggml_v2_f16_col_tile_256(void) {
    return ggml_v2_tile_t{};
}

ggml_v2_panel_t ggml_v2_f16_panel_fn(void) {
    return {v2_f16_panel_512, kPanelRows};
}

#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

// The same panel, and a one-column tile, on 256-bit vectors. One register is one accumulator a_j
// of a product (elements 8j..8j+7 of every step of 32), so the four of a product do not fit in
// registers for a tile of several rows and columns: the tile instead makes one pass over a
// stretch per j, with one register per (row, column) of the tile. Each accumulator still takes
// its elements in order of the steps, and the order of the passes changes no bit. The rows'
// stretch is widened once into a buffer laid out by j (the part of every row that pass j reads
// is one run of floats), and so is each column tile's stretch, once for all rows of the panel.

namespace {

typedef ggml_v2_fp16_t half_t;

inline __m256 v2_load8(const half_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}

// (a0 + a1) + (a2 + a3), then the lanes ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), then
// the elements from np on, each product in F32 added in double
inline float v2_finish4(const __m256 (&a)[4], int np, int n, const half_t * x, const half_t * y) {
    const __m256 r = _mm256_add_ps(_mm256_add_ps(a[0], a[1]), _mm256_add_ps(a[2], a[3]));
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    t = _mm_hadd_ps(t, t);
    t = _mm_hadd_ps(t, t);
    double sum = _mm_cvtss_f32(t);
    for (int i = np; i < n; i++) {
        sum += (double)((float)ggml_v2_lookup_fp16(x[i]) * ggml_v2_lookup_fp16(y[i]));
    }
    return (float)sum;
}

// one column: R rows in one pass, the four accumulators of every row in registers (3 rows: 12,
// with the column's piece and a row's piece 14), every row fetched D values ahead, a line per
// row and step; the column's piece is widened once for the R rows. Measured here, this took about
// a fifth less time on one thread than four rows in one pass per accumulator.
template <int R, int D>
void v2_f16_col_256(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy, size_t by) {
    const int np = n & ~31;
    const half_t * x = (const half_t *)vx;
    const half_t * y = (const half_t *)vy;
    const size_t xs = bx / sizeof(half_t);
    __m256 a[R][4];
    for (int r = 0; r < R; r++) {
        for (int j = 0; j < 4; j++) a[r][j] = _mm256_setzero_ps();
    }
    for (int i = 0; i < np; i += 32) {
        for (int r = 0; r < R; r++) _mm_prefetch((const char *)(x + r * xs + i + D), _MM_HINT_T0);
        for (int j = 0; j < 4; j++) {
            const __m256 yv = v2_load8(y + i + 8 * j);
            for (int r = 0; r < R; r++) a[r][j] = _mm256_fmadd_ps(v2_load8(x + r * xs + i + 8 * j), yv, a[r][j]);
        }
    }
    for (int r = 0; r < R; r++) s[r] = v2_finish4(a[r], np, n, x + r * xs, y);
}

// The panel's rows go four at a time against each tile of three columns, while the columns'
// widened stretch stays in the first-level cache: with eight rows the columns are read from the
// outer caches once per eight rows. Measured here (4 threads, 32 columns, rows of 4096 and
// 11008), eight rows with stretches of 512 took about a tenth less time than four rows with
// stretches of 1024, whose columns come from the outer caches twice as often.
constexpr int kColRows = 3;
constexpr int kPanelRows = 8;
constexpr int kStretch = 512;          // values of a row widened at a time (a multiple of 32)
constexpr int kPart = kStretch / 4;    // values of a stretch one accumulator of a product takes
constexpr int kPitch = kPart + 16;     // buffer runs a line off the 4 KiB alias of each other
constexpr int kGroup = 48;             // most columns whose accumulators are kept at a time

// pass j of R rows (their runs kPitch floats apart in xf) against C columns (their runs kPitch
// floats apart in yf) over steps steps, into acc[c][r0 + r][j]; each step also fetches one cache
// line at pf (when set). 4 x 3 takes 12 accumulators, 3 column values and one row value: all
// sixteen registers, each value held in its register for all the multiply-adds that use it.
template <int R, int C, int P>
inline void v2_pass(int steps, const float * xf, const float * yf, __m256 (*acc)[P][4], int r0, int j,
                    const char * pf) {
    __m256 a[C][R];
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) a[c][r] = acc[c][r0 + r][j];
    }
    for (int s = 0; s < steps; s++) {
        if (pf != nullptr) _mm_prefetch(pf + 64 * s, _MM_HINT_T0);
        __m256 yv[C];
        for (int c = 0; c < C; c++) yv[c] = _mm256_load_ps(yf + c * kPitch + 8 * s);
        if constexpr (C == 3) __asm__("" : "+x"(yv[0]), "+x"(yv[1]), "+x"(yv[2]));
        for (int r = 0; r < R; r++) {
            __m256 xv = _mm256_load_ps(xf + r * kPitch + 8 * s);
            if constexpr (C > 1) __asm__("" : "+x"(xv));
            for (int c = 0; c < C; c++) a[c][r] = _mm256_fmadd_ps(xv, yv[c], a[c][r]);
        }
    }
    for (int c = 0; c < C; c++) {
        for (int r = 0; r < R; r++) acc[c][r0 + r][j] = a[c][r];
    }
}

// a tile of C fp16 columns (ys values apart) over one stretch of kn values: the columns' stretch
// widened once into runs by j as the rows', then the four passes of the P rows, four at a time.
// Measured here, widening the columns' pieces once for the eight rows took about a twelfth less
// time than widening them as they are read, once for every four rows.
template <int P, int C>
inline void v2_tile_stretch(int kn, const float * xf, const half_t * y, size_t ys, __m256 (*acc)[P][4],
                            const char * pf) {
    alignas(64) float yf[4 * C * kPitch];
    for (int c = 0; c < C; c++) {
        for (int k = 0; k < kn; k += 32) {
            for (int j = 0; j < 4; j++) {
                _mm256_store_ps(yf + (j * C + c) * kPitch + k / 4, v2_load8(y + c * ys + k + 8 * j));
            }
        }
    }
    for (int j = 0; j < 4; j++) {
        for (int r0 = 0; r0 < P; r0 += 4) {
            v2_pass<4, C, P>(kn / 32, xf + (j * P + r0) * kPitch, yf + j * C * kPitch, acc, r0, j,
                             j == 0 && r0 == 0 ? pf : nullptr);
        }
    }
}

// Short rows without a tail (the attention's products of one head, 64 or 128 values): the passes
// and their accumulators in memory would cost more than the few multiply-adds of each product.
// Each product of a tile of R rows and C columns instead takes its four accumulators one after
// the other in registers, adding them up as it goes, in the single product's order
// ((a0 + a1) + (a2 + a3)), then the lanes as there; without a tail its double sum is that float.
constexpr int kShort = 128;

template <int R, int C>
inline void v2_short_tile(int n, const float * xf, const float * yf, float * s, size_t ss) {
    __m256 s01[R][C], a2[R][C];
    for (int j = 0; j < 4; j++) {
        __m256 a[R][C];
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) a[r][c] = _mm256_setzero_ps();
        }
        for (int k = 8 * j; k < n; k += 32) {
            __m256 xv[R], yv[C];
            for (int r = 0; r < R; r++) xv[r] = _mm256_load_ps(xf + r * n + k);
            for (int c = 0; c < C; c++) yv[c] = _mm256_load_ps(yf + c * n + k);
            for (int r = 0; r < R; r++) {
                for (int c = 0; c < C; c++) a[r][c] = _mm256_fmadd_ps(xv[r], yv[c], a[r][c]);
            }
        }
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                if (j == 0) {
                    s01[r][c] = a[r][c];
                } else if (j == 1) {
                    s01[r][c] = _mm256_add_ps(s01[r][c], a[r][c]);
                } else if (j == 2) {
                    a2[r][c] = a[r][c];
                } else {
                    s01[r][c] = _mm256_add_ps(s01[r][c], _mm256_add_ps(a2[r][c], a[r][c]));
                }
            }
        }
    }
    if constexpr (R == 2 && C == 2) {
        // the lanes of the four products two by two in one register: [lanes 0-3 of p | of q] plus
        // [lanes 4-7 of p | of q], then the two pairwise additions of the single product, which
        // keep the halves apart (products (0,0) and (1,0) in the low half, (0,1) and (1,1) above)
        const __m256 p0 = s01[0][0], q0 = s01[0][1], p1 = s01[1][0], q1 = s01[1][1];
        const __m256 u0 = _mm256_add_ps(_mm256_insertf128_ps(p0, _mm256_castps256_ps128(q0), 1),
                                        _mm256_insertf128_ps(q0, _mm256_extractf128_ps(p0, 1), 0));
        const __m256 u1 = _mm256_add_ps(_mm256_insertf128_ps(p1, _mm256_castps256_ps128(q1), 1),
                                        _mm256_insertf128_ps(q1, _mm256_extractf128_ps(p1, 1), 0));
        __m256 h = _mm256_hadd_ps(u0, u1);
        h = _mm256_hadd_ps(h, h);
        alignas(32) float out[8];
        _mm256_store_ps(out, h);
        s[0] = out[0];
        s[1] = out[1];
        s[ss] = out[4];
        s[ss + 1] = out[5];
    } else {
        for (int r = 0; r < R; r++) {
            for (int c = 0; c < C; c++) {
                const __m256 v = s01[r][c];
                __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
                t = _mm_hadd_ps(t, t);
                t = _mm_hadd_ps(t, t);
                s[c * ss + r] = _mm_cvtss_f32(t);
            }
        }
    }
}

// the panel's rows widened once, each pair of columns widened once for all of them
void v2_f16_panel_short(int n, float * s, size_t ss, const half_t * x, size_t xs, const half_t * y, size_t ys,
                        int cols) {
    constexpr int R = kPanelRows;
    alignas(64) float xf[R * kShort];
    alignas(64) float yf[2 * kShort];
    for (int r = 0; r < R; r++) {
        for (int k = 0; k < n; k += 8) _mm256_store_ps(xf + r * n + k, v2_load8(x + r * xs + k));
    }
    int c = 0;
    for (; c < cols; c += 2) {
        const int cn = std::min(2, cols - c);
        for (int q = 0; q < cn; q++) {
            for (int k = 0; k < n; k += 8) _mm256_store_ps(yf + q * n + k, v2_load8(y + (size_t)(c + q) * ys + k));
        }
        for (int r0 = 0; r0 < R; r0 += 2) {
            if (cn == 2) {
                v2_short_tile<2, 2>(n, xf + r0 * n, yf, s + c * ss + r0, ss);
            } else {
                v2_short_tile<2, 1>(n, xf + r0 * n, yf, s + c * ss + r0, ss);
            }
        }
    }
}

void v2_f16_panel_256(int n, float * s, size_t ss, const void * vx, size_t bx, const void * vy, size_t by, int cols) {
    constexpr int R = kPanelRows;
    const int np = n & ~31;
    const half_t * x = (const half_t *)vx;
    const half_t * y = (const half_t *)vy;
    const size_t xs = bx / sizeof(half_t), ys = by / sizeof(half_t);
    if (np == n && n <= kShort) {
        v2_f16_panel_short(n, s, ss, x, xs, y, ys, cols);
        return;
    }
    // run (j, r): the elements 8j..8j+7 of every step of row r's stretch
    alignas(64) float xf[4 * R * kPitch];
    alignas(64) __m256 acc[kGroup][R][4];
    const int groups = (cols + kGroup - 1) / kGroup;
    const int per = std::min(kGroup, ((cols + groups - 1) / groups + 2) / 3 * 3);
    for (int c0 = 0; c0 < cols; c0 += per) {
        const int cn = std::min(per, cols - c0);
        for (int c = 0; c < cn; c++) {
            for (int r = 0; r < R; r++) {
                for (int j = 0; j < 4; j++) acc[c][r][j] = _mm256_setzero_ps();
            }
        }
        const half_t * yg = y + (size_t)c0 * ys;
        for (int k0 = 0; k0 < np; k0 += kStretch) {
            const int kn = std::min(kStretch, np - k0);
            for (int r = 0; r < R; r++) {
                const half_t * xr = x + r * xs + k0;
                for (int k = 0; k < kn; k += 32) {
                    for (int j = 0; j < 4; j++) {
                        _mm256_store_ps(xf + (j * R + r) * kPitch + k / 4, v2_load8(xr + k + 8 * j));
                    }
                }
            }
            // the first column tiles fetch the rows' next stretch (after the last one: the start
            // of the rows after the panel) from memory, a row per tile and a line per step
            const half_t * next = k0 + kStretch < np ? x + k0 + kStretch : x + R * xs;
            int c = 0, t = 0;
            for (; c + 3 <= cn; c += 3, t++) {
                v2_tile_stretch<R, 3>(kn, xf, yg + c * ys + k0, ys, acc + c,
                                      t < R ? (const char *)(next + t * xs) : nullptr);
            }
            if (cn - c == 2) {
                v2_tile_stretch<R, 2>(kn, xf, yg + c * ys + k0, ys, acc + c, nullptr);
            } else if (cn - c == 1) {
                v2_tile_stretch<R, 1>(kn, xf, yg + c * ys + k0, ys, acc + c, nullptr);
            }
        }
        for (int c = 0; c < cn; c++) {
            for (int r = 0; r < R; r++) {
                s[(c0 + c) * ss + r] = v2_finish4(acc[c][r], np, n, x + r * xs, yg + c * ys);
            }
        }
    }
}

}  // namespace

ggml_v2_tile_fns_t ggml_v2_f16_tile_fns_512(void) {
    return ggml_v2_tile_fns_t{};
}

ggml_v2_tile_t ggml_v2_f16_col_tile_256(void) {
    return {v2_f16_col_256<kColRows, 512>, kColRows, 1};
}

ggml_v2_panel_t ggml_v2_f16_panel_fn(void) {
    return {v2_f16_panel_256, kPanelRows};
}

#else

ggml_v2_tile_fns_t ggml_v2_f16_tile_fns_512(void) {
    return ggml_v2_tile_fns_t{};
}

ggml_v2_tile_t ggml_v2_f16_col_tile_256(void) {
    return ggml_v2_tile_t{};
}

ggml_v2_panel_t ggml_v2_f16_panel_fn(void) {
    return ggml_v2_panel_t{};
}

#endif
