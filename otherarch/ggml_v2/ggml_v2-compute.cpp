// ggml_v2 forward kernels, graph building and threaded graph computation.
//
// Threads inside a node: rows are shared by the block split (thread ith takes rows dr*ith up to
// dr*ith + dr, dr = ceil(rows / threads)) or by interleaving; INIT runs on thread 0 alone before
// any COMPUTE call, and COMPUTE writes disjoint rows without locks. Per-thread scratch rows start
// at float offset ith*(row length + 16) of the work area.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"
#include "ggml_v2-impl.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-f16mm.h"
#include "worker_placement.h"

#include <algorithm>
#include <atomic>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#if defined(__AVX__) || defined(__F16C__) || defined(__SSE2__)
#include <immintrin.h>
#endif

// Evaluates graphs of tensor operations on the CPU and passes eligible matrix products to a GPU. A
// graph is first flattened so that a node comes after its sources. The compute routine then sizes
// one shared work area, starts workers and walks the nodes in that order, calling the dispatcher
// once per phase and thread. The dispatcher picks a kernel by operation and source type, and the
// kernel returns early in phases where it has nothing to do. The work area is reused from node to
// node, so its contents count only within one node, and the planner's sizes and task counts must
// match what the kernels expect.
typedef struct ggml_v2_tensor tensor_t;
typedef struct ggml_v2_compute_params params_t;

// extents and strides of a tensor as locals: V2_LOCALS(src0, ne0, nb0) gives ne00..ne03 and nb00..nb03
#define V2_LOCALS(t, NE, NB)                                                    \
    const int64_t NE##0 = (t)->ne[0]; (void)NE##0;                              \
    const int64_t NE##1 = (t)->ne[1]; (void)NE##1;                              \
    const int64_t NE##2 = (t)->ne[2]; (void)NE##2;                              \
    const int64_t NE##3 = (t)->ne[3]; (void)NE##3;                              \
    const size_t  NB##0 = (t)->nb[0]; (void)NB##0;                              \
    const size_t  NB##1 = (t)->nb[1]; (void)NB##1;                              \
    const size_t  NB##2 = (t)->nb[2]; (void)NB##2;                              \
    const size_t  NB##3 = (t)->nb[3]; (void)NB##3;
// These shorthands expect variables literally named src0, src1 and dst in the enclosing scope.
// They declare const locals, so a function that defines its own nb1 or ne0 in the same scope
// cannot also use the dst form.
#define V2_LOCALS_SRC0 V2_LOCALS(src0, ne0, nb0)
#define V2_LOCALS_SRC1 V2_LOCALS(src1, ne1, nb1)
#define V2_LOCALS_DST  V2_LOCALS(dst, ne, nb)

// The offset is in bytes, not elements, because strides are byte counts. The const of the tensor
// is dropped, so the same helper serves for reading sources and for writing destinations.
static inline char * v2_ptr(const tensor_t * t, size_t off) {
    return (char *)t->data + off;
}

// block split of n items among nth threads
static inline void v2_split(int n, int ith, int nth, int * i0, int * i1) {
    // Rounding up means the last threads can get less or nothing. Ten items among four threads
    // give dr = 3 and the ranges 0-3, 3-6, 6-9 and 9-10. Five items give dr = 2 and 0-2, 2-4, 4-5,
    // while thread 3 starts at 6, past the end, and gets the empty range 6-6. A range's start may
    // therefore exceed n, and callers must not use it as an index before checking that the range
    // is non-empty.
    const int dr = (n + nth - 1) / nth;
    const int a = dr * ith;
    const int b = a + dr < n ? a + dr : n;
    *i0 = a;
    *i1 = b > a ? b : a;
}

// row ir of a tensor with n1 rows per plane and n2 planes per block, as indices i1, i2, i3
static inline void v2_unravel(int64_t ir, int64_t n1, int64_t n2, int64_t * i1, int64_t * i2, int64_t * i3) {
    *i3 = ir / (n2 * n1);
    *i2 = (ir - *i3 * n2 * n1) / n1;
    *i1 = ir - *i3 * n2 * n1 - *i2 * n1;
}

// this thread's block share of n rows
static inline void v2_my_rows(const params_t * params, int n, int * i0, int * i1) {
    // The divisor is the node's task count, not the number of running threads, so a node planned
    // with one task gives thread 0 every row.
    v2_split(n, params->ith, params->task_total, i0, i1);
}

static inline quantize_fns_t v2_fns(enum ggml_v2_type type) {
    return ggml_v2_get_quantize_fns(type);
}

// ---------------------------------------------------------------------------------------------
// vector helpers

static inline void v2_vec_scale_f32(const int n, float * y, const float v) {
    // The counter is shared with the scalar loop at the end, which picks up wherever the vector
    // loop stopped, or at 0 when AVX is not compiled in.
    int i = 0;
#if defined(__AVX__)
    const __m256 vv = _mm256_set1_ps(v);
    // Four registers of eight floats go per round: for n = 70 two rounds cover 64 values and the
    // scalar loop scales the last 6. Unaligned loads and stores are used because row addresses
    // carry no alignment promise.
    for (; i + 32 <= n; i += 32) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), vv));
        _mm256_storeu_ps(y + i + 8, _mm256_mul_ps(_mm256_loadu_ps(y + i + 8), vv));
        _mm256_storeu_ps(y + i + 16, _mm256_mul_ps(_mm256_loadu_ps(y + i + 16), vv));
        _mm256_storeu_ps(y + i + 24, _mm256_mul_ps(_mm256_loadu_ps(y + i + 24), vv));
    }
#endif
    for (; i < n; i++) y[i] *= v;
}

static inline void v2_vec_add_f32(const int n, float * z, const float * x, const float * y) {
    // Input and output are read and written at the same index, so z may be the same row as x or y.
    // The in-place forms of the callers depend on this.
    for (int i = 0; i < n; i++) z[i] = x[i] + y[i];
}

static inline void v2_vec_acc_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) y[i] += x[i];
}

// table evaluation of f at every x: round to fp16, look up, widen
static inline void v2_vec_table_f32(const int n, float * y, const float * x, const ggml_v2_fp16_t * table) {
    // The raw 16-bit pattern of the rounded input is the table index, so infinities and NaNs index
    // an entry like other values. Inputs beyond the fp16 range become infinity before the lookup,
    // and results carry fp16 precision only.
    int i = 0;
#if defined(__F16C__)
    alignas(16) uint16_t h[8];
    for (; i + 8 <= n; i += 8) {
        // The eight indices are stored before any y is written, so y may be the same row as x. The
        // aligned store is the reason for alignas(16) on h, and rounding mode 0 is round to
        // nearest, ties to even.
        _mm_store_si128((__m128i *)h, _mm256_cvtps_ph(_mm256_loadu_ps(x + i), 0));
        for (int j = 0; j < 8; j++) y[i + j] = ggml_v2_table_f32_f16[table[h[j]]];
    }
#endif
    for (; i < n; i++) y[i] = ggml_v2_table_f32_f16[table[ggml_v2_fp32_to_fp16(x[i])]];
}

// ---------------------------------------------------------------------------------------------
// copies: DUP, CPY, CONT

static void v2_forward_dup_same_cont(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    // The bytes can be copied without looking at shape or element type, because both sides are
    // gap-free, of one type and equal in element count. The shapes themselves may differ.
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const size_t ts = GGML_V2_TYPE_SIZE[src0->type];
    // The split counts blocks rather than elements, since a quantized block cannot be cut between
    // two threads. Rows play no part here, so even a single long row is shared among the threads.
    const int units = (int)(ggml_v2_nelements(dst) / GGML_V2_BLCK_SIZE[src0->type]);
    int u0, u1;
    v2_split(units, params->ith, params->task_total, &u0, &u1);
    // An empty share can start past the end of the data, so no pointer is formed for it.
    if (u0 < u1) {
        memcpy(v2_ptr(dst, (size_t)u0 * ts), v2_ptr(src0, (size_t)u0 * ts), (size_t)(u1 - u0) * ts);
    }
}

template <typename S>
static inline float v2_load_as_f32(const char * p);
// Loading through memcpy lets strided elements sit at any address without alignment or aliasing
// trouble; compilers turn it into a plain load.
template <>
inline float v2_load_as_f32<float>(const char * p) { float v; memcpy(&v, p, 4); return v; }
template <>
inline float v2_load_as_f32<ggml_v2_fp16_t>(const char * p) {
    ggml_v2_fp16_t h;
    memcpy(&h, p, 2);
    return ggml_v2_table_f32_f16[h];
}

// one element from an F32/F16 source into an F32/F16 destination (same type: bit copy)
static inline void v2_copy_elem(const char * s, enum ggml_v2_type st, char * d, enum ggml_v2_type dt) {
    if (st == dt) {
        // The callers let in only F32 and F16, so unequal types leave just the two conversions
        // below. Equal types are copied as bits, which keeps NaN patterns and avoids a detour
        // through float.
        memcpy(d, s, st == GGML_V2_TYPE_F32 ? 4 : 2);
    } else if (dt == GGML_V2_TYPE_F32) {
        const float v = v2_load_as_f32<ggml_v2_fp16_t>(s);
        memcpy(d, &v, 4);
    } else {
        const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(v2_load_as_f32<float>(s));
        memcpy(d, &h, 2);
    }
}

// Each plane's rows are split among the threads, not the total number of rows. Three ways follow:
// whole rows by stride when both sides have packed rows of one type and length, a running offset
// when the destination is contiguous, and four destination counters otherwise. In the last two the
// destination may have another shape with the same element count, so positions follow element
// order. The caller has already limited the source to F32 or F16.
static void v2_forward_dup_rows(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    const int ith = params->ith, nth = params->task_total;
    const enum ggml_v2_type st = src0->type, dt = dst->type;
    const size_t ses = GGML_V2_TYPE_SIZE[st];
    int ir0, ir1;
    v2_split((int)ne01, ith, nth, &ir0, &ir1);

    // Only the row length and the element strides matter for this path, so a destination with gaps
    // between its rows can be served by it too. Quantized types do not get here, as the source is
    // F32 or F16 and the types must match.
    if (st == dt && ne00 == ne0 && nb00 == ses && nb0 == GGML_V2_TYPE_SIZE[dt]) {
        const size_t rs = (size_t)ne00 * nb00;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = ir0; i01 < ir1; i01++) {
                    memcpy(v2_ptr(dst, i01 * nb1 + i02 * nb2 + i03 * nb3),
                           v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03), rs);
                }
            }
        }
        return;
    }

    if (ggml_v2_is_contiguous(dst)) {
        if (nb00 == ses) {
            if (dt == GGML_V2_TYPE_F32 || dt == GGML_V2_TYPE_F16) {
                const size_t des = GGML_V2_TYPE_SIZE[dt];
                // id counts destination elements across the whole tensor, including those of other
                // threads. With ne00 = 4, ne01 = 10 and rows 3 to 6 for this thread, a plane adds
                // 12 for the rows before, 12 for its own and 16 for the rows after, which makes
                // 40, exactly one plane. Dropping either skip would make threads overwrite each
                // other.
                size_t id = 0;
                for (int64_t i03 = 0; i03 < ne03; i03++) {
                    for (int64_t i02 = 0; i02 < ne02; i02++) {
                        id += (size_t)ne00 * ir0;
                        for (int64_t i01 = ir0; i01 < ir1; i01++) {
                            const char * srow = v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                            char * drow = v2_ptr(dst, id * des);
                            if (st == dt) {
                                memcpy(drow, srow, (size_t)ne00 * des);
                            } else if (dt == GGML_V2_TYPE_F32) {
                                ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)srow, (float *)drow, (size_t)ne00);
                            } else {
                                ggml_v2_fp32_to_fp16_row((const float *)srow, (ggml_v2_fp16_t *)drow, (size_t)ne00);
                            }
                            id += (size_t)ne00;
                        }
                        id += (size_t)ne00 * (size_t)(ne01 - ir1);
                    }
                }
            } else if (ggml_v2_is_quantized(dt)) {
                const ggml_v2_quantize_row_q_t quantize_row_q = v2_fns(dt).quantize_row_q;
                // Only types with a row quantizer can be a destination here; the row length must
                // also be a whole number of blocks for rs to be exact.
                GGML_V2_ASSERT(quantize_row_q != NULL);
                const size_t rs = (size_t)ne00 * GGML_V2_TYPE_SIZE[dt] / (size_t)GGML_V2_BLCK_SIZE[dt];
                float * scratch = NULL;
                // An F32 row can be quantized straight from the source, but an F16 row must be
                // widened first, so only that case uses scratch space.
                if (st == GGML_V2_TYPE_F16) {
                    // The planned size just covers the last thread. With four threads and rows of
                    // 100 floats, thread 3 needs 3 * 116 + 100 = 448 floats or 1792 bytes; the
                    // plan asks for 4 * 4 * 100 = 1600 bytes and the graph routine adds 64 for
                    // each of the three extra threads, which is 1792 as well.
                    GGML_V2_ASSERT(((size_t)ith * (size_t)(ne00 + 16) + (size_t)ne00) * sizeof(float) <= params->wsize);
                    scratch = (float *)params->work_data + (size_t)ith * (size_t)(ne00 + 16);
                }
                size_t id = 0;
                for (int64_t i03 = 0; i03 < ne03; i03++) {
                    for (int64_t i02 = 0; i02 < ne02; i02++) {
                        // Here id counts bytes, in steps of one quantized row, but skips the rows
                        // of other threads in the same way as the element counter above.
                        id += rs * (size_t)ir0;
                        for (int64_t i01 = ir0; i01 < ir1; i01++) {
                            const char * srow = v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                            if (st == GGML_V2_TYPE_F16) {
                                ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)srow, scratch, (size_t)ne00);
                                quantize_row_q(scratch, v2_ptr(dst, id), (int)ne00);
                            } else {
                                quantize_row_q((const float *)srow, v2_ptr(dst, id), (int)ne00);
                            }
                            id += rs;
                        }
                        id += rs * (size_t)(ne01 - ir1);
                    }
                }
            } else {
                GGML_V2_ASSERT(false);
            }
        } else {
            // The elements of a source row are apart, as in a transposed view, so they are
            // gathered one at a time. Quantized destinations are refused because a row quantizer
            // reads packed floats.
            if (dt == GGML_V2_TYPE_F32 || dt == GGML_V2_TYPE_F16) {
                const size_t des = GGML_V2_TYPE_SIZE[dt];
                size_t id = 0;
                for (int64_t i03 = 0; i03 < ne03; i03++) {
                    for (int64_t i02 = 0; i02 < ne02; i02++) {
                        id += (size_t)ne00 * ir0;
                        for (int64_t i01 = ir0; i01 < ir1; i01++) {
                            for (int64_t i00 = 0; i00 < ne00; i00++) {
                                v2_copy_elem(v2_ptr(src0, i00 * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03), st,
                                             v2_ptr(dst, id * des), dt);
                                id++;
                            }
                        }
                        id += (size_t)ne00 * (size_t)(ne01 - ir1);
                    }
                }
            } else {
                GGML_V2_ASSERT(false);
            }
        }
        return;
    }

    // non-contiguous destination: elements in source order, destination counters in its own order
    if (dt != GGML_V2_TYPE_F32 && dt != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    // These four counters hold the destination position as indices, since without contiguity a
    // single offset cannot describe it.
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    // Moves n elements forward in destination order, carrying into the higher dimensions. A loop
    // is needed since a skip can span several rows: with ne0 = 4 and i10 = 2, advance(7) makes 9,
    // takes off 4 twice, leaves i10 = 1 and moves i11 on by two. After the last element the
    // position wraps to the start.
    auto advance = [&](int64_t n) {
        i10 += n;
        while (i10 >= ne0) {
            i10 -= ne0;
            if (++i11 == ne1) {
                i11 = 0;
                if (++i12 == ne2) {
                    i12 = 0;
                    if (++i13 == ne3) {
                        i13 = 0;
                    }
                }
            }
        }
    };
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            advance(ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; i01++) {
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    v2_copy_elem(v2_ptr(src0, i00 * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03), st,
                                 v2_ptr(dst, i10 * nb0 + i11 * nb1 + i12 * nb2 + i13 * nb3), dt);
                    advance(1);
                }
            }
            // The rows of later threads are passed over as well, so that the counters stand at the
            // end of the plane for each thread before the next plane begins.
            advance(ne00 * (ne01 - ir1));
        }
    }
}

// The contiguous same-type case comes first because it needs no knowledge of the element format.
// It is therefore the one way for a quantized source to be copied; other layouts or conversions
// need an F32 or F16 source.
static void v2_forward_dup(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        v2_forward_dup_same_cont(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F16:
        case GGML_V2_TYPE_F32:
            v2_forward_dup_rows(params, src0, dst);
            break;
        default:
            GGML_V2_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------------------------
// ADD, ADD1, ACC, SET

// f(d, a, i1, i2, i3) for the rows ir0 to ir1 of dst and the rows of src0 at the same indices, both
// with elements of type T (the shapes are the same)
template <typename T, typename F>
static inline void v2_same_rows(const tensor_t * src0, tensor_t * dst, int ir0, int ir1, F f) {
    // One row number is turned into indices that serve both tensors, since their shapes are equal,
    // while each applies its own strides. The indices are passed on so that the callback can find
    // the matching row of a second source.
    for (int ir = ir0; ir < ir1; ir++) {
        int64_t i1, i2, i3;
        v2_unravel(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
        f((T *)v2_ptr(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]),
          (const T *)v2_ptr(src0, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]), i1, i2, i3);
    }
}

// ADD and ADD1 on a block type: each row of src0 is dequantized into the thread's scratch row,
// changed there by update(row, i1, i2, i3) and quantized into dst
template <typename F>
static void v2_update_quantized_rows(const params_t * params, const tensor_t * src0, tensor_t * dst, int ir0,
                                     int ir1, F update) {
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    const quantize_fns_t fns = v2_fns(src0->type);
    // Both directions are needed: a block cannot be changed in place, so a row goes to floats and
    // back. The result carries the rounding of a fresh quantization even where the added value is
    // zero.
    GGML_V2_ASSERT(fns.dequantize_row_q != NULL && fns.quantize_row_q != NULL);
    GGML_V2_ASSERT(((size_t)params->ith * (size_t)(ne00 + 16) + (size_t)ne00) * sizeof(float) <= params->wsize);
    float * wdata = (float *)params->work_data + (size_t)params->ith * (size_t)(ne00 + 16);
    for (int ir = ir0; ir < ir1; ir++) {
        int64_t i1, i2, i3;
        v2_unravel(ir, ne01, ne02, &i1, &i2, &i3);
        // The full row is in scratch memory before anything is written, so dst may share its data
        // with src0.
        fns.dequantize_row_q(v2_ptr(src0, i1 * nb01 + i2 * nb02 + i3 * nb03), wdata, (int)ne00);
        update(wdata, i1, i2, i3);
        fns.quantize_row_q(wdata, v2_ptr(dst, i1 * nb1 + i2 * nb2 + i3 * nb3), (int)ne00);
    }
}

// The type of src0 picks the arithmetic. F32 adds directly, and accepts a strided src1. F16
// widens, adds in float and rounds back, taking F16 or F32 for src1. Block types go through the
// thread's scratch row and need an F32 src1 with packed rows.
static void v2_forward_add(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    const enum ggml_v2_type type = src0->type;

    if (type == GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(nb0 == sizeof(float));
        GGML_V2_ASSERT(nb00 == sizeof(float));
        v2_same_rows<float>(src0, dst, ir0, ir1, [&](float * d, const float * a, int64_t i1, int64_t i2, int64_t i3) {
            if (nb10 == sizeof(float)) {
                v2_vec_add_f32((int)ne0, d, a, (const float *)v2_ptr(src1, i1 * nb11 + i2 * nb12 + i3 * nb13));
            } else {
                // src1 has gaps between its elements, so each one is located by its full set of
                // strides; src0 and dst were required to be packed.
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    const float b = v2_load_as_f32<float>(v2_ptr(src1, i0 * nb10 + i1 * nb11 + i2 * nb12 + i3 * nb13));
                    d[i0] = a[i0] + b;
                }
            }
        });
    } else if (type == GGML_V2_TYPE_F16) {
        if (src1->type == GGML_V2_TYPE_F32) {
            GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
            GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
            if (nb10 != sizeof(float)) GGML_V2_ASSERT(false);
        } else if (src1->type == GGML_V2_TYPE_F16) {
            GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
            GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
            if (nb10 != sizeof(ggml_v2_fp16_t)) GGML_V2_ASSERT(false);
        } else {
            GGML_V2_ASSERT(false);
        }
        // The type of src1 is the same for the whole node and is tested once here. The sum is
        // formed in float and rounded to fp16 a single time, so no precision is lost between the
        // operands.
        const bool b32 = src1->type == GGML_V2_TYPE_F32;
        v2_same_rows<ggml_v2_fp16_t>(src0, dst, ir0, ir1, [&](ggml_v2_fp16_t * d, const ggml_v2_fp16_t * a, int64_t i1,
                                                              int64_t i2, int64_t i3) {
            const char * b = v2_ptr(src1, i1 * nb11 + i2 * nb12 + i3 * nb13);
            for (int64_t i = 0; i < ne0; i++) {
                const float bv = b32 ? ((const float *)b)[i] : ggml_v2_table_f32_f16[((const ggml_v2_fp16_t *)b)[i]];
                d[i] = ggml_v2_fp32_to_fp16(ggml_v2_table_f32_f16[a[i]] + bv);
            }
        });
    } else if (type == GGML_V2_TYPE_Q4_0 || type == GGML_V2_TYPE_Q4_1 || type == GGML_V2_TYPE_Q4_2 ||
               type == GGML_V2_TYPE_Q4_3 || type == GGML_V2_TYPE_Q5_0 || type == GGML_V2_TYPE_Q5_1 ||
               type == GGML_V2_TYPE_Q8_0) {
        GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
        GGML_V2_ASSERT(nb10 == sizeof(float));
        // Ascending strides rule out a permuted destination, whose rows of blocks could not be
        // written as whole rows.
        GGML_V2_ASSERT(nb0 <= nb1);
        GGML_V2_ASSERT(nb1 <= nb2);
        GGML_V2_ASSERT(nb2 <= nb3);
        GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
        GGML_V2_ASSERT(dst->type == src0->type);
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
        v2_update_quantized_rows(params, src0, dst, ir0, ir1, [&](float * row, int64_t i1, int64_t i2, int64_t i3) {
            v2_vec_acc_f32((int)ne00, row, (const float *)v2_ptr(src1, i1 * nb11 + i2 * nb12 + i3 * nb13));
        });
    } else {
        GGML_V2_ASSERT(false);
    }
}

// Same scheme as the tensor addition, with one scalar in place of src1. The scalar is read once by
// each thread before its loop, and then added to the rows that thread owns.
static void v2_forward_add1(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    const enum ggml_v2_type type = src0->type;

    if (type == GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(nb0 == sizeof(float));
        GGML_V2_ASSERT(nb00 == sizeof(float));
        const float v = *(const float *)src1->data;
        v2_same_rows<float>(src0, dst, ir0, ir1, [&](float * d, const float * a, int64_t, int64_t, int64_t) {
            for (int64_t i = 0; i < ne0; i++) d[i] = a[i] + v;
        });
    } else if (type == GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(src0->type == GGML_V2_TYPE_F16);
        if (src1->type == GGML_V2_TYPE_F16) {
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F16);
        } else if (src1->type == GGML_V2_TYPE_F32) {
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
        } else {
            GGML_V2_ASSERT(false);
        }
        GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
        // An F16 tensor takes its scalar as F16 or F32; either way it is widened once and the
        // additions are done in float.
        const float v = src1->type == GGML_V2_TYPE_F16 ? ggml_v2_table_f32_f16[*(const ggml_v2_fp16_t *)src1->data]
                                                       : *(const float *)src1->data;
        v2_same_rows<ggml_v2_fp16_t>(src0, dst, ir0, ir1,
                                     [&](ggml_v2_fp16_t * d, const ggml_v2_fp16_t * a, int64_t, int64_t, int64_t) {
            for (int64_t i = 0; i < ne0; i++) d[i] = ggml_v2_fp32_to_fp16(ggml_v2_table_f32_f16[a[i]] + v);
        });
    } else if (type == GGML_V2_TYPE_Q4_0 || type == GGML_V2_TYPE_Q4_1 || type == GGML_V2_TYPE_Q5_0 ||
               type == GGML_V2_TYPE_Q5_1 || type == GGML_V2_TYPE_Q8_0 || type == GGML_V2_TYPE_Q8_1) {
        GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
        GGML_V2_ASSERT(nb0 <= nb1);
        GGML_V2_ASSERT(nb1 <= nb2);
        GGML_V2_ASSERT(nb2 <= nb3);
        GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
        GGML_V2_ASSERT(dst->type == src0->type);
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
        const float v = *(const float *)src1->data;
        v2_update_quantized_rows(params, src0, dst, ir0, ir1, [&](float * row, int64_t, int64_t, int64_t) {
            for (int64_t i = 0; i < ne00; i++) row[i] += v;
        });
    } else {
        GGML_V2_ASSERT(false);
    }
}

// Writes src1 into a window of dst, either added to src0's values (acc) or replacing them (set).
// The window is not described by dst's own strides but by the five integers in opt0: three byte
// strides, a byte offset and an in-place flag. Threads share the rows of src1, since only those
// rows of the window change.
static void v2_forward_acc_set(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                               const tensor_t * opt0, tensor_t * dst, bool acc) {
    // The set form checks its source type here, because the dispatcher's list of F32-only
    // operations contains the accumulating form but not this one.
    if (!acc && src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);

    const int32_t * p = (const int32_t *)opt0->data;
    const size_t nb1 = (size_t)p[0], nb2 = (size_t)p[1], nb3 = (size_t)p[2], offset = (size_t)p[3];
    const bool inplace = p[4] != 0;

    // The compute phase touches nothing outside the window, so the rest of dst must get src0's
    // values beforehand. Doing it in the preparation phase, before threads write, keeps the copy
    // from wiping out finished rows. In place, dst already holds these values.
    if (!inplace && params->phase == GGML_V2_TASK_INIT) {
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;

    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    const size_t nb0 = ggml_v2_element_size(src0);
    // These are the indices of the last element in each dimension, with 0 for an empty extent so
    // that the bound does not go negative. For ne10 = 3, ne11 = 2, nb0 = 4, nb1 = 40 and offset 8,
    // the last element starts at 8 + 8 + 40 = 56, which must lie below the byte size of dst.
    const int64_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const int64_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const int64_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const int64_t im3 = ne13 == 0 ? 0 : ne13 - 1;
    if (acc) {
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst));
        GGML_V2_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_v2_nbytes(src0));
    } else {
        GGML_V2_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst));
    }
    GGML_V2_ASSERT(nb10 == sizeof(float));

    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src1), &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ir++) {
        int64_t i1, i2, i3;
        v2_unravel(ir, ne11, ne12, &i1, &i2, &i3);
        // One offset is used for both src0 and dst. That works because both are contiguous and of
        // equal shape, and in place the two pointers coincide, which the element-wise addition
        // allows.
        const size_t off = offset + (size_t)i1 * nb1 + (size_t)i2 * nb2 + (size_t)i3 * nb3;
        const float * b = (const float *)v2_ptr(src1, i1 * nb11 + i2 * nb12 + i3 * nb13);
        float * d = (float *)v2_ptr(dst, off);
        if (acc) {
            const float * a = (const float *)v2_ptr(src0, off);
            v2_vec_add_f32((int)ne10, d, a, b);
        } else {
            memcpy(d, b, (size_t)ne10 * sizeof(float));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// element-wise, reductions, repetition

static void v2_forward_sub_mul_div(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                   tensor_t * dst, enum ggml_v2_op op) {
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    const int nr = ggml_v2_nrows(src0);
    // Only multiplication is planned with several tasks, so it interleaves rows by thread.
    // Subtraction and division run as one task and therefore walk through all the rows with a step
    // of 1.
    const int ith = op == GGML_V2_OP_MUL ? params->ith : 0;
    const int nth = op == GGML_V2_OP_MUL ? params->task_total : 1;
    for (int ir = ith; ir < nr; ir += nth) {
        int64_t i1, i2, i3;
        v2_unravel(ir, ne01, ne02, &i1, &i2, &i3);
        float * d = (float *)v2_ptr(dst, i1 * nb1 + i2 * nb2 + i3 * nb3);
        const float * a = (const float *)v2_ptr(src0, i1 * nb01 + i2 * nb02 + i3 * nb03);
        for (int64_t i0 = 0; i0 < ne00; i0++) {
            // src1 is read by its stride when its elements are apart; when they are packed its row
            // is indexed directly. The test sits inside the loop but has the same outcome for the
            // whole node.
            const float b = nb10 == sizeof(float)
                                ? ((const float *)v2_ptr(src1, i1 * nb11 + i2 * nb12 + i3 * nb13))[i0]
                                : v2_load_as_f32<float>(v2_ptr(src1, i0 * nb10 + i1 * nb11 + i2 * nb12 + i3 * nb13));
            switch (op) {
                case GGML_V2_OP_SUB: d[i0] = a[i0] - b; break;
                case GGML_V2_OP_MUL: d[i0] = a[i0] * b; break;
                // The dispatcher sends three operations here, so the default is division. Dividing
                // by zero follows IEEE rules and yields an infinity or NaN.
                default:             d[i0] = a[i0] / b; break;
            }
        }
    }
}

// Runs as a single task, which is what the planner gives these operations, so the loop covers
// every row without a split. Rows are found through nb[1] alone, also across planes, so the planes
// have to follow each other without gaps.
static void v2_forward_unary(const params_t * params, const tensor_t * src0, tensor_t * dst, enum ggml_v2_op op) {
    if (op == GGML_V2_OP_LOG) {
        GGML_V2_ASSERT(params->ith == 0);
        GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    if (op == GGML_V2_OP_LOG) {
        GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }
    const int n = ggml_v2_nrows(src0);
    const int nc = (int)src0->ne[0];
    for (int i = 0; i < n; i++) {
        float * y = (float *)v2_ptr(dst, (size_t)i * dst->nb[1]);
        const float * x = (const float *)v2_ptr(src0, (size_t)i * src0->nb[1]);
        for (int k = 0; k < nc; k++) {
            const float v = x[k];
            float r;
            switch (op) {
                case GGML_V2_OP_SQR:  r = v * v; break;
                case GGML_V2_OP_SQRT: r = sqrtf(v); break;
                case GGML_V2_OP_LOG:  r = logf(v); break;
                case GGML_V2_OP_ABS:  r = fabsf(v); break;
                // Zero of either sign gives 0, and so does NaN, because both comparisons fail.
                case GGML_V2_OP_SGN:  r = v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); break;
                case GGML_V2_OP_NEG:  r = -v; break;
                // Zero counts as not positive and gives 0; NaN does the same, here and in the
                // default case below.
                case GGML_V2_OP_STEP: r = v > 0.0f ? 1.0f : 0.0f; break;
                default:              r = v > 0.0f ? v : 0.0f; break; // RELU
            }
            y[k] = r;
        }
    }
}

static void v2_forward_sum(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    double total = 0.0;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const float * x = (const float *)v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                double row = 0.0;
                for (int64_t i = 0; i < ne00; i++) row += (double)x[i];
                total += row;
            }
        }
    }
    ((float *)dst->data)[0] = (float)total;
}

static void v2_forward_sum_rows_mean(const params_t * params, const tensor_t * src0, tensor_t * dst, bool mean) {
    if (!mean) {
        GGML_V2_ASSERT(params->ith == 0);
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    if (!mean) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
        GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
        GGML_V2_ASSERT(ne0 == 1);
        GGML_V2_ASSERT(ne1 == ne01);
        GGML_V2_ASSERT(ne2 == ne02);
        GGML_V2_ASSERT(ne3 == ne03);
    }
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const float * x = (const float *)v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                double s = 0.0;
                for (int64_t i = 0; i < ne00; i++) s += (double)x[i];
                // The double sum is rounded to float before the division by the row length, so the
                // mean of {1, 2, 6} is 9 / 3 = 3 computed in float. Each source row yields one
                // value, in the first element of the matching dst row.
                float r = (float)s;
                if (mean) r = r / (float)ne00;
                *(float *)v2_ptr(dst, i01 * nb1 + i02 * nb2 + i03 * nb3) = r;
            }
        }
    }
}

static void v2_forward_repeat(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    // The repeat check guarantees that each extent of dst is a whole multiple of that of src0, so
    // these divisions are exact. A source row of 3 in a destination row of 6 gives nr0 = 2, two
    // copies side by side.
    const int64_t nr0 = ne0 / ne00, nr1 = ne1 / ne01, nr2 = ne2 / ne02, nr3 = ne3 / ne03;
    for (int64_t i3 = 0; i3 < nr3; i3++)
    for (int64_t k3 = 0; k3 < ne03; k3++)
    for (int64_t i2 = 0; i2 < nr2; i2++)
    for (int64_t k2 = 0; k2 < ne02; k2++)
    for (int64_t i1 = 0; i1 < nr1; i1++)
    for (int64_t k1 = 0; k1 < ne01; k1++)
    for (int64_t i0 = 0; i0 < nr0; i0++) {
        // The i indices count repetitions and the k indices positions in the source, so i1 * ne01
        // + k1 is the destination row. Copying moves one whole source row at a time, which is why
        // both element strides must be packed.
        memcpy(v2_ptr(dst, (i3 * ne03 + k3) * nb3 + (i2 * ne02 + k2) * nb2 + (i1 * ne01 + k1) * nb1 + i0 * ne00 * nb0),
               v2_ptr(src0, k3 * nb03 + k2 * nb02 + k1 * nb01), (size_t)ne00 * sizeof(float));
    }
}

// Both activations are table lookups and differ only in the table. The gradient kernel for the
// second one rounds its input in the same way to match. Contiguity lets nb[1] alone reach rows in
// higher planes.
static void v2_forward_gelu_silu(const params_t * params, const tensor_t * src0, tensor_t * dst, bool gelu) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int nc = (int)src0->ne[0];
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    const ggml_v2_fp16_t * table = gelu ? ggml_v2_table_gelu_f16 : ggml_v2_table_silu_f16;
    for (int i1 = ir0; i1 < ir1; i1++) {
        v2_vec_table_f32(nc, (float *)v2_ptr(dst, (size_t)i1 * dst->nb[1]),
                         (const float *)v2_ptr(src0, (size_t)i1 * src0->nb[1]), table);
    }
}

// Normalizes each row on its own: either to zero mean and unit variance, or by the root mean
// square without moving the mean. The statistics of a row are complete, or its input already
// consumed, before scaling begins, so dst may share data with src0.
static void v2_forward_norm(const params_t * params, const tensor_t * src0, tensor_t * dst, bool rms) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    const int ith = params->ith, nth = params->task_total;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            // Rows are dealt out in turn within each plane: with 10 rows and 4 threads, thread 1
            // takes rows 1, 5 and 9.
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float * x = (const float *)v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                float * y = (float *)v2_ptr(dst, i01 * nb1 + i02 * nb2 + i03 * nb3);
                if (!rms) {
                    double sum = 0.0;
                    for (int64_t i = 0; i < ne00; i++) sum += (double)x[i];
                    const float mean = (float)(sum / (double)ne00);
                    double sum2 = 0.0;
                    for (int64_t i = 0; i < ne00; i++) {
                        const float v = x[i] - mean;
                        y[i] = v;
                        sum2 += (double)(v * v);
                    }
                    // The variance divides by the row length, not by one less. The small term
                    // added under the root keeps a constant row from dividing by zero: its centred
                    // values are 0 and stay 0 after scaling by about 316.
                    const float variance = (float)(sum2 / (double)ne00);
                    const float scale = 1.0f / sqrtf(variance + 1e-5f);
                    v2_vec_scale_f32((int)ne00, y, scale);
                } else {
                    double sum = 0.0;
                    for (int64_t i = 0; i < ne00; i++) sum += (double)(x[i] * x[i]);
                    const float mean = (float)(sum / (double)ne00);
                    // memmove rather than memcpy, because x and y are the same row when the
                    // operation runs in place. For the row {3, 4} the mean square is 12.5, the
                    // scale about 0.283 and the result about {0.849, 1.131}.
                    memmove(y, x, (size_t)ne00 * sizeof(float));
                    const float scale = 1.0f / sqrtf(mean + 1e-6f);
                    v2_vec_scale_f32((int)ne00, y, scale);
                }
            }
        }
    }
}

static void v2_forward_scale(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const float v = *(const float *)src1->data;
    const int nc = (int)src0->ne[0];
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; i1++) {
        float * y = (float *)v2_ptr(dst, (size_t)i1 * dst->nb[1]);
        // Out of place, the row is copied and then scaled where it lies. In place the copy would
        // have identical source and destination, which memcpy does not permit.
        if (dst->data != src0->data) {
            memcpy(y, v2_ptr(src0, (size_t)i1 * src0->nb[1]), (size_t)nc * sizeof(float));
        }
        v2_vec_scale_f32(nc, y, v);
    }
}

// the running maximum of a row in element order (out of line: inlined into the softmax below, the
// compiler kept it in memory across the loop)
__attribute__((noinline)) static float v2_row_max(const float * x, int n) {
    // An empty row gives negative infinity. The operand order also settles what a NaN does: it
    // fails the comparison and is taken as the maximum, then is replaced by the next element for
    // the same reason.
    float max = -INFINITY;
    for (int i = 0; i < n; i++) max = max > x[i] ? max : x[i];
    return max;
}

// Turns each row into weights that add up to about 1. Taking off the row's maximum first keeps the
// exponents at or below zero, so the exponential cannot overflow, and the largest element
// contributes exactly exp(0) = 1. For {1, 2, 3} the differences are -2, -1 and 0, the exponentials
// 0.135, 0.368 and 1, the sum 1.503 and the result 0.090, 0.245 and 0.665. The row needs at least
// one finite element for that sum.
static void v2_forward_soft_max(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int nc = (int)src0->ne[0];
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; i1++) {
        const float * x = (const float *)v2_ptr(src0, (size_t)i1 * src0->nb[1]);
        float * y = (float *)v2_ptr(dst, (size_t)i1 * dst->nb[1]);
        const float max = v2_row_max(x, nc);
        double sum = 0.0;
        int i = 0;
#if defined(__F16C__)
        // eight differences rounded to fp16 at once (the rounding of the single conversion), the
        // table and the sum in order as below
        const __m256 vmax = _mm256_set1_ps(max);
        for (; i + 8 <= nc; i += 8) {
            alignas(16) ggml_v2_fp16_t h[8];
            _mm_store_si128((__m128i *)h, _mm256_cvtps_ph(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax), 0));
            for (int k = 0; k < 8; k++) {
                // Elements set to negative infinity, as the causal mask does, get an exact zero
                // and stay out of the sum. The test is made on the original value, before y at
                // that index is written, so the row may be computed in place.
                if (x[i + k] == -INFINITY) {
                    y[i + k] = 0.0f;
                } else {
                    const float val = ggml_v2_table_f32_f16[ggml_v2_table_exp_f16[h[k]]];
                    y[i + k] = val;
                    sum += (double)val;
                }
            }
        }
#endif
        for (; i < nc; i++) {
            if (x[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(x[i] - max);
                const float val = ggml_v2_table_f32_f16[ggml_v2_table_exp_f16[h]];
                y[i] = val;
                sum += (double)val;
            }
        }
        // The reciprocal is taken in double and the row is then multiplied by it, one division for
        // the whole row. Rounding to float happens when the factor is passed on.
        sum = 1.0 / sum;
        v2_vec_scale_f32(nc, y, (float)sum);
    }
}

// Gathers rows of src0 by the indices in src1 and writes them as F32 whatever the source type, so
// output row i is source row src1[i]. Repeated indices simply repeat the row. The indices have to
// name existing rows of src0.
static void v2_forward_get_rows(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                tensor_t * dst) {
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int nc = (int)src0->ne[0];
    const int nr = (int)ggml_v2_nelements(src1);
    const enum ggml_v2_type type = src0->type;
    // The row function is looked up once before the loop, and stays NULL for F32 and F16, which
    // have their own branches.
    ggml_v2_dequantize_row_q_t deq = NULL;
    if (ggml_v2_is_quantized(type)) {
        deq = v2_fns(type).dequantize_row_q;
        GGML_V2_ASSERT(deq != NULL);
    } else if (type != GGML_V2_TYPE_F32 && type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    for (int i = 0; i < nr; i++) {
        const int r = ((const int32_t *)src1->data)[i];
        const char * srow = v2_ptr(src0, (size_t)r * src0->nb[1]);
        float * drow = (float *)v2_ptr(dst, (size_t)i * dst->nb[1]);
        if (type == GGML_V2_TYPE_F32) {
            memcpy(drow, srow, (size_t)nc * sizeof(float));
        } else if (type == GGML_V2_TYPE_F16) {
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)srow, drow, (size_t)nc);
        } else {
            deq(srow, drow, nc);
        }
    }
}

// Applies a caller-supplied function row by row, with the row length as its first argument. As a
// single task the calls come one after another, in row order, on the calling thread.
static void v2_forward_map(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                           const tensor_t * opt0, tensor_t * dst, bool binary) {
    if (!binary) {
        GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int n = ggml_v2_nrows(src0);
    const int nc = (int)src0->ne[0];
    if (binary) {
        ggml_v2_binary_op_f32_t fun;
        // The tensor's data holds the function pointer itself as raw bytes. Copying it out avoids
        // reading the buffer through a pointer type it was not declared with.
        memcpy(&fun, opt0->data, sizeof(fun));
        for (int i = 0; i < n; i++) {
            fun(nc, (float *)v2_ptr(dst, (size_t)i * dst->nb[1]), (const float *)v2_ptr(src0, (size_t)i * src0->nb[1]),
                (const float *)v2_ptr(src1, (size_t)i * src1->nb[1]));
        }
    } else {
        ggml_v2_unary_op_f32_t fun;
        memcpy(&fun, opt0->data, sizeof(fun));
        for (int i = 0; i < n; i++) {
            fun(nc, (float *)v2_ptr(dst, (size_t)i * dst->nb[1]), (const float *)v2_ptr(src0, (size_t)i * src0->nb[1]));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// matrix products

// true when a started GPU kernel set takes the product; thread 0 hands it over in COMPUTE
static bool v2_mul_mat_on_gpu(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    if (!ggml_v2_gpu_takes_mul_mat(src0, src1, dst)) return false;
    if (params->phase == GGML_V2_TASK_COMPUTE && params->ith == 0) {
        ggml_v2_gpu_mul_mat(src0, src1, dst, params->work_data, params->wsize);
    }
    // The answer is true in each phase, not just in the one that does the work, so that the caller
    // also skips its own conversion of src1. The planner asks the same question and gives such a
    // node a single task.
    return true;
}

// the COMPUTE phase of the F16 and block-type products: thread ith takes its share of the rows
// of src0 and dots each with the ne11 columns of src1 as INIT converted them (row_size bytes
// each, packed); dot(n, s, x, y) is the row function of the pair. Where tiles exist, the rows of
// one matrix go by tiles of several rows and columns (every result bit for bit that of dot), and
// only the rows and columns left over go one by one.
// Rows are handed out in chunks from a counter in the work area, just past the converted
// columns (the area keeps a cache line per extra thread), so that a thread held up by the
// machine's load leaves its rows to the others. Each result is computed whole by one thread with
// the same bits whichever thread that is, so the hand-out changes no result. Thread 0 resets the
// counter in the preparation phase, which ends before any thread computes; without room for it
// (or with one thread) the rows are split evenly as elsewhere.
// The conversion of src1 in the preparation phase of the F16 and block-type products on the CPU
// is shared by all of the node's threads when it is large (a prompt's batch): each converts its
// own run of the rows, which are independent of each other, so the converted bytes are the same
// whoever converts them. A small one (a single token) stays with the calling thread, which saves
// the threads' hand-over. The graph loop and the products both ask this.
#ifndef V2_SHARED_INIT_MIN
#define V2_SHARED_INIT_MIN (1 << 17)  // elements of src1
#endif
static bool v2_shared_init(tensor_t * node) {
    // With fewer than two tasks there is nobody to share the conversion with.
    if (node->op != GGML_V2_OP_MUL_MAT || node->task_count < 2) return false;
    const tensor_t * src0 = node->src0;
    const tensor_t * src1 = node->src1;
    // The graph loop and the row split must get the same answer for a node. If the loop ran the
    // preparation on one thread while the split handed out shares, just that thread's share of
    // src1 would be converted. An F32 src0 is excluded below because its product needs no
    // conversion.
    if (src1->type != GGML_V2_TYPE_F32 || ggml_v2_gpu_takes_mul_mat(src0, src1, node)) return false;
    if (src0->type != GGML_V2_TYPE_F16 && !ggml_v2_is_quantized(src0->type)) return false;
    // The threshold is 131072 elements unless set otherwise: a batch of 32 columns of 4096 just
    // reaches it, while a single column of 4096 does not.
    return ggml_v2_nelements(src1) >= V2_SHARED_INIT_MIN;
}

// the rows of src1 this thread converts in the preparation phase: all of them unless shared
static void v2_init_rows(const params_t * params, tensor_t * node, int64_t nrows, int64_t * r0, int64_t * r1) {
    if (!v2_shared_init(node)) {
        *r0 = 0;
        *r1 = nrows;
        return;
    }
    // Rounded up as in the general split, but the start is limited too. Five rows among four
    // threads give per = 2 and the ranges 0-2, 2-4, 4-5 and 5-5, so a thread without rows gets an
    // empty range inside the bounds.
    const int64_t per = (nrows + params->task_total - 1) / params->task_total;
    *r0 = std::min<int64_t>(nrows, per * params->ith);
    *r1 = std::min<int64_t>(nrows, *r0 + per);
}

// The preparation phase, which resets the counter, and the compute phase, which draws from it,
// must pass the same used size, or they would look at different addresses. NULL tells both that
// the even split applies.
static int * v2_rows_counter(const params_t * params, size_t used) {
    // Rounds up to the next multiple of 64, so the counter starts on a 64-byte step of its own
    // behind the columns: 1000 used bytes put it at offset 1024.
    const size_t off = (used + 63) & ~(size_t)63;
    if (params->task_total < 2 || params->work_data == NULL || off + sizeof(int) > params->wsize) return NULL;
    return (int *)((char *)params->work_data + off);
}

// bytes of converted columns that one group of panel passes reads (about half a second-level cache)
#ifndef V2_PANEL_COL_BYTES
#define V2_PANEL_COL_BYTES (256 * 1024)
#endif

template <typename D>
static void v2_mul_mat_rows(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst,
                            size_t row_size, D dot, const ggml_v2_tile_fns_t & tiles,
                            ggml_v2_panel_t panel = ggml_v2_panel_t{}) {
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    const char * wdata = (const char *)params->work_data;
    // A single column, as when one token is evaluated, uses the tile made for one column. So does
    // a wider product for which no multi-column tile exists.
    const ggml_v2_tile_t t = ne11 == 1 || tiles.many_cols.fn == NULL ? tiles.one_col : tiles.many_cols;
    // Computes a range of src0 rows against all columns, working through three levels: panels
    // first, then tiles for the rows panels left, then single dot products. Since each level
    // continues at row r, a level without a function simply leaves its rows to the next one.
    auto rows = [&](int ir0, int ir1) {
        for (int ir = ir0; ir < ir1;) {
            int64_t i01, i02, i03;
            v2_unravel(ir, ne01, ne02, &i01, &i02, &i03);
            // A chunk can run past the end of one matrix into the next, whose columns lie
            // elsewhere, so it is cut at that border and the loop goes round again.
            const int64_t run = std::min<int64_t>(ir1 - ir, ne01 - i01);  // rows of this matrix
            const char * x = v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
            // A row of src0 becomes a position along the first dimension of dst, hence i01 * nb0.
            // Columns are then reached in steps of ne0 floats, which relies on dst rows being
            // packed.
            float * d = (float *)v2_ptr(dst, i01 * nb0 + i02 * nb2 + i03 * nb3);
            // Columns are packed matrix by matrix in the order in which the preparation phase
            // wrote them: with ne11 = 5 and ne12 = 2, the matrix at i02 = 1, i03 = 1 starts at
            // column 5 + 10 = 15.
            const char * y = wdata + (size_t)(i02 * ne11 + i03 * ne12 * ne11) * row_size;
            int64_t r = 0;
            // from a few columns on, a panel unpacks its rows once for all of them
            // columns: the panels of this run take the columns in groups small enough to stay in
            // the second-level cache between panels, rather than streaming every column again for
            // each panel; every result is still one panel call's own sum.
            if (panel.fn != NULL && ne11 >= 4) {
                // Only whole panels are taken: a run of 20 rows with panels of 8 gives 16, and the
                // last 4 rows are left for the tiles or single products.
                const int64_t panels = (run / panel.rows) * panel.rows;
                // Rows of 8192 bytes give groups of 32 columns. Rows of 65536 bytes would give 4,
                // which is raised to 16 so that unpacking a panel still pays off over enough
                // columns.
                const int64_t group = std::max<int64_t>(16, (int64_t)(V2_PANEL_COL_BYTES / row_size));
                for (int64_t ic = 0; ic < ne11; ic += group) {
                    const int cols = (int)std::min<int64_t>(group, ne11 - ic);
                    for (int64_t k = 0; k < panels; k += panel.rows) {
                        panel.fn((int)ne00, d + k + ic * ne0, (size_t)ne0, x + k * nb01, (size_t)nb01,
                                 y + (size_t)ic * row_size, row_size, cols);
                    }
                }
                // The rows done by panels are skipped below. Without panels r stays 0 and the
                // tiles begin at the first row.
                r = panels;
            }
            if (t.fn != NULL) {
                for (; r + t.rows <= run; r += t.rows) {
                    int64_t ic = 0;
                    for (; ic + t.cols <= ne11; ic += t.cols) {
                        t.fn((int)ne00, d + r + ic * ne0, (size_t)ne0, x + r * nb01, (size_t)nb01,
                             y + (size_t)ic * row_size, row_size);
                    }
                    // Columns that do not fill a tile are finished for the rows of this tile row
                    // before moving on, so r can advance by a whole tile with no gaps left behind.
                    for (; ic < ne11; ic++) {
                        for (int64_t k = r; k < r + t.rows; k++) {
                            dot((int)ne00, d + k + ic * ne0, x + k * nb01, y + (size_t)ic * row_size);
                        }
                    }
                }
            }
            for (; r < run; r++) {
                for (int64_t ic = 0; ic < ne11; ic++) {
                    dot((int)ne00, d + r + ic * ne0, x + r * nb01, y + (size_t)ic * row_size);
                }
            }
            ir += (int)run;
        }
    };
    const int total = (int)(ne01 * ne02 * ne03);
    // The counter lies behind all converted columns, so the size is that of the entire converted
    // src1, not of one matrix.
    int * next = v2_rows_counter(params, (size_t)(ne11 * ne12 * ne13) * row_size);
    if (next == NULL) {
        int ir0, ir1;
        v2_my_rows(params, total, &ir0, &ir1);
        rows(ir0, ir1);
        return;
    }
    // about eight chunks per thread, whole tiles of eight rows
    const int chunk = std::max(16, (total / (params->task_total * 8) + 7) & ~7);
    for (;;) {
        // Relaxed order is enough: the increment alone makes chunk numbers unique, the chunks
        // write separate rows, and the barrier at the end of the phase publishes the results. With
        // 1000 rows and 4 threads, 1000 / 32 = 31 rounds up to chunks of 32, so numbers 0 to 31
        // carry work and the last covers rows 992 to 1000.
        const int c = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        // Each thread draws one number past the end before it stops, so the product is formed in
        // 64 bits to rule out overflow near the limit.
        if ((int64_t)c * chunk >= total) break;
        rows(c * chunk, std::min(total, (c + 1) * chunk));
    }
}

// Both sources are already in the form the dot product reads, so there is no preparation, no work
// memory and no shared counter; rows are split evenly. Unlike the converted products, results are
// placed by dst's own column stride.
static void v2_forward_mul_mat_f32(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                   tensor_t * dst) {
    if (v2_mul_mat_on_gpu(params, src0, src1, dst)) return;
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    int ir0, ir1;
    v2_my_rows(params, (int)(ne01 * ne02 * ne03), &ir0, &ir1);
    for (int ir = ir0; ir < ir1; ir++) {
        int64_t i01, i02, i03;
        v2_unravel(ir, ne01, ne02, &i01, &i02, &i03);
        const float * x = (const float *)v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
        // The source row is fixed while the columns vary, so the row stays in cache for all its
        // products.
        for (int64_t ic = 0; ic < ne11; ic++) {
            ggml_v2_vec_dot_f32((int)ne00, (float *)v2_ptr(dst, i01 * nb0 + ic * nb1 + i02 * nb2 + i03 * nb3), x,
                                (const float *)v2_ptr(src1, ic * nb11 + i02 * nb12 + i03 * nb13));
        }
    }
}

// Multiplies an F16 matrix with F32 columns. The preparation phase turns src1 into packed fp16
// rows in the work area, and the compute phase never looks at src1 itself again. The shape checks
// come before the GPU question, so they hold for both paths.
static void v2_forward_mul_mat_f16_f32(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                       tensor_t * dst) {
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    // The ascending strides exclude a permuted destination, whose columns the shared row routine
    // could not reach in steps of ne0.
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);

    if (v2_mul_mat_on_gpu(params, src0, src1, dst)) return;

    if (params->phase == GGML_V2_TASK_INIT) {
        ggml_v2_fp16_t * const wdata = (ggml_v2_fp16_t *)params->work_data;
        const size_t total = (size_t)(ne10 * ne11 * ne12 * ne13);
        GGML_V2_ASSERT(total * sizeof(ggml_v2_fp16_t) <= params->wsize);
        int64_t r0, r1;
        v2_init_rows(params, dst, ne11 * ne12 * ne13, &r0, &r1);
        for (int64_t ir = r0; ir < r1; ir++) {
            // Splits the running row number into indices in the same order in which the compute
            // phase expects the columns. For ne11 = 5 and ne12 = 2, row 7 is i11 = 2, i12 = 1, i13
            // = 0. Since the target depends only on ir, threads sharing this work write separate
            // places.
            const int64_t i11 = ir % ne11, i12 = ir / ne11 % ne12, i13 = ir / (ne11 * ne12);
            const char * row = v2_ptr(src1, i11 * nb11 + i12 * nb12 + i13 * nb13);
            ggml_v2_fp16_t * out = wdata + (size_t)ir * (size_t)ne10;
            if (nb10 == sizeof(float)) {
                ggml_v2_fp32_to_fp16_row((const float *)row, out, (size_t)ne10);
            } else {
                // A permuted or transposed src1 has gaps between elements, so they are collected
                // one by one. The converted row is packed in either case.
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    out[i10] = ggml_v2_fp32_to_fp16(v2_load_as_f32<float>(row + i10 * nb10));
                }
            }
        }
        if (params->ith == 0) {
            // The work area still holds bytes of an earlier node here, so without this reset the
            // threads would draw chunk numbers from a random start and leave rows uncomputed.
            // Nobody reads the counter during this phase, so the other threads may still be
            // converting.
            if (int * next = v2_rows_counter(params, total * sizeof(ggml_v2_fp16_t))) __atomic_store_n(next, 0, __ATOMIC_RELAXED);
        }
        return;
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;

    v2_mul_mat_rows(params, src0, src1, dst, (size_t)ne00 * sizeof(ggml_v2_fp16_t),
                    [](int n, float * d, const char * x, const char * y) {
                        ggml_v2_vec_dot_f16(n, d, (const ggml_v2_fp16_t *)x, (const ggml_v2_fp16_t *)y);
                    },
                    ggml_v2_f16_tile_fns(), ggml_v2_f16_panel_fn());
}

// Same two-step scheme as the F16 product, but the columns are quantized to the partner type that
// the row type's dot product reads. The row functions are fetched on each call, so both phases
// must see the same layout setting.
static void v2_forward_mul_mat_q_f32(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                     tensor_t * dst) {
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    const enum ggml_v2_type type = src0->type;
    // This one flag also selects the tiles and the panels below. They must agree with the dot
    // product, as all three read the same blocks of src0.
    const bool unshuffled = GetQuantsUnshuffled();
    const quantize_fns_t fns = ggml_v2_row_fns(type, unshuffled);
    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
    GGML_V2_ASSERT(nb00 == (int) GGML_V2_TYPE_SIZE[type]);
    // The row quantizer reads packed floats, so a strided src1 is refused here, whereas the F16
    // product gathers it.
    GGML_V2_ASSERT(nb10 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);

    // Asked before the check on the CPU functions, so that a type without a CPU dot product can
    // still be multiplied on the GPU.
    if (v2_mul_mat_on_gpu(params, src0, src1, dst)) return;

    // a block type without a dot product in the table in force (q4_2/q4_3 under the newer
    // layout, the 8-bit partner types) cannot be multiplied on the CPU
    GGML_V2_ASSERT(fns.vec_dot_q != NULL && fns.quantize_row_q_dot != NULL);
    const enum ggml_v2_type vdt = fns.vec_dot_type;
    // Bytes of one converted column, counted in whole blocks: with 32 elements in a block of 40
    // bytes, 4096 elements take 4096 * 40 / 32 = 5120 bytes.
    const size_t row_size = (size_t)ne10 * GGML_V2_TYPE_SIZE[vdt] / (size_t)GGML_V2_BLCK_SIZE[vdt];

    if (params->phase == GGML_V2_TASK_INIT) {
        char * wdata = (char *)params->work_data;
        GGML_V2_ASSERT(row_size * (size_t)(ne11 * ne12 * ne13) <= params->wsize);
        int64_t r0, r1;
        v2_init_rows(params, dst, ne11 * ne12 * ne13, &r0, &r1);
        for (int64_t ir = r0; ir < r1; ir++) {
            const int64_t i11 = ir % ne11, i12 = ir / ne11 % ne12, i13 = ir / (ne11 * ne12);
            fns.quantize_row_q_dot((const float *)v2_ptr(src1, i11 * nb11 + i12 * nb12 + i13 * nb13),
                                   wdata + (size_t)ir * row_size, (int)ne10);
        }
        if (params->ith == 0) {
            // As in the F16 product, the hand-out of rows has to start from zero for this node,
            // and the size passed must equal the one used in the compute phase.
            if (int * next = v2_rows_counter(params, row_size * (size_t)(ne11 * ne12 * ne13))) {
                __atomic_store_n(next, 0, __ATOMIC_RELAXED);
            }
        }
        return;
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;

    v2_mul_mat_rows(params, src0, src1, dst, row_size, fns.vec_dot_q, ggml_v2_row_tile_fns(type, unshuffled),
                    ggml_v2_row_panel_fn(type, unshuffled));
}

// ---------------------------------------------------------------------------------------------
// RoPE and ALiBi
//
// Only the first n_dims elements of a row are rotated: in the normal arrangement the neighbour
// pairs below n_dims, in the NeoX arrangement one block of n_dims whose first half pairs with
// the element n_dims/2 further. The angle of pair k is p * theta_scale^k, advanced by one
// multiplication per pair. Elements past n_dims (and, with mode bit 0, the skipped planes) keep
// their values; a result that does not share its source's data receives them as copies.

template <typename T>
static inline float v2_rd(const char * p) { return v2_load_as_f32<T>(p); }

template <typename T>
static inline void v2_wr(char * p, float v);
template <>
inline void v2_wr<float>(char * p, float v) { memcpy(p, &v, 4); }
template <>
inline void v2_wr<ggml_v2_fp16_t>(char * p, float v) {
    const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(v);
    memcpy(p, &h, 2);
}

template <typename T>
static void v2_rope_rows(const params_t * params, const tensor_t * src0, tensor_t * dst, int n_past, int n_dims,
                         int mode, bool back) {
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    const int ith = params->ith;
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(dst), &ir0, &ir1);

    // The factor between the angles of neighbouring pairs. For n_dims = 4 it is 10000 to the power
    // -0.5, or 0.01, so at position 7 the first pair turns by 7 and the second by 0.07 radians.
    const float theta_scale = powf(10000.0f, -2.0f / (float)n_dims);
    const bool skip = (mode & 1) != 0;
    const bool is_neox = (mode & 2) != 0;
    // In place, the unrotated elements are already where they belong, and copying is only needed
    // when the data pointers differ.
    const bool copy_rest = dst->data != src0->data;
    const size_t es = sizeof(T);
    // source element stride (the forward pass checked it to be packed for F32)
    const size_t ses = nb00;

    // Copies elements from index from to the end of the row as raw bytes. The same helper serves
    // for the tail of a rotated row and, with 0, for a whole skipped row.
    auto copy_row = [&](int64_t i1, int64_t i2, int64_t i3, int64_t from) {
        for (int64_t i0 = from; i0 < ne0; i0++) {
            memcpy(v2_ptr(dst, i3 * nb3 + i2 * nb2 + i1 * nb1 + i0 * nb0),
                   v2_ptr(src0, i3 * nb03 + i2 * nb02 + i1 * nb01 + i0 * ses), es);
        }
    };

    // Counts the rows visited by the loops below, over planes and blocks, and decides which belong
    // to this thread. Planes passed over with mode bit 0 are not counted, so in that mode the last
    // threads may find few rows or none.
    int ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = (skip ? n_past : 0); i2 < ne2; i2++) {
            // With mode bit 0 the tensor contains the past as well, and the plane index is the
            // position itself. Otherwise the planes are new tokens that follow n_past: for n_past
            // = 5, plane 2 is position 7.
            const int64_t p = skip ? i2 : n_past + i2;
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                // The first test sees the count before this row and the second the count after it,
                // so rows ir0 to ir1 - 1 get through. With ir0 = 3 and ir1 = 6 those are rows 3, 4
                // and 5. The break leaves just the innermost loop; later planes then stop at their
                // first row.
                if (ir++ < ir0) continue;
                if (ir > ir1) break;
                const char * srow = v2_ptr(src0, i3 * nb03 + i2 * nb02 + i1 * nb01);
                char * drow = v2_ptr(dst, i3 * nb3 + i2 * nb2 + i1 * nb1);
                float theta = (float)p;
                for (int ic = 0; ic < n_dims; ic += 2) {
                    const float cos_theta = cosf(theta);
                    const float sin_theta = sinf(theta);
                    theta *= theta_scale;
                    // For n_dims = 8 and ic = 2 the normal arrangement pairs elements 2 and 3, and
                    // the NeoX one pairs 1 and 5. The angle depends on ic alone, so it is the same
                    // in both.
                    const int ia = is_neox ? ic / 2 : ic;
                    const int ib = is_neox ? ic / 2 + n_dims / 2 : ic + 1;
                    // Both elements are read before either is written; in place, the second
                    // formula would otherwise use the rotated first element.
                    const float x0 = v2_rd<T>(srow + (size_t)ia * ses);
                    const float x1 = v2_rd<T>(srow + (size_t)ib * ses);
                    if (!back) {
                        v2_wr<T>(drow + (size_t)ia * nb0, x0 * cos_theta - x1 * sin_theta);
                        v2_wr<T>(drow + (size_t)ib * nb0, x0 * sin_theta + x1 * cos_theta);
                    } else {
                        // This turns by the negative angle. It undoes the forward rotation, and
                        // because the inverse of a rotation is also its transpose, it is the map
                        // that carries gradients back.
                        v2_wr<T>(drow + (size_t)ia * nb0, x0 * cos_theta + x1 * sin_theta);
                        v2_wr<T>(drow + (size_t)ib * nb0, x1 * cos_theta - x0 * sin_theta);
                    }
                }
                if (copy_rest) copy_row(i1, i2, i3, n_dims);
            }
        }
    }

    // planes before n_past are skipped with mode bit 0; thread 0 copies them when needed
    if (copy_rest && skip && ith == 0) {
        for (int64_t i3 = 0; i3 < ne3; i3++) {
            for (int64_t i2 = 0; i2 < n_past && i2 < ne2; i2++) {
                for (int64_t i1 = 0; i1 < ne1; i1++) copy_row(i1, i2, i3, 0);
            }
        }
    }
}

// Checks the types and the parameters, then hands over to the routine for the element type. Both
// directions read the same three integers, so a backward node has to be given the forward node's
// values.
static void v2_forward_rope(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst,
                            bool back) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    if (!back) {
        GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
        GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int n_past = ((const int32_t *)src1->data)[0];
    const int n_dims = ((const int32_t *)src1->data)[1];
    const int mode   = ((const int32_t *)src1->data)[2];
    const int64_t ne0 = dst->ne[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0];
    (void)nb00;
    (void)nb0;
    if (!back) {
        if (src0->type == GGML_V2_TYPE_F32) {
            GGML_V2_ASSERT(nb00 == sizeof(float));
        } else {
            GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
        }
        GGML_V2_ASSERT(n_dims <= ne0);
        // The elements are rotated in pairs: with an odd n_dims of 5 the last step would start at
        // element 4 and reach element 5, outside the rotated part.
        GGML_V2_ASSERT(n_dims % 2 == 0);
    } else {
        // the same preconditions as the forward pass; checked so that no pair reaches past a row
        GGML_V2_ASSERT(n_dims > 0 && n_dims <= ne0 && n_dims % 2 == 0);
    }
    if (src0->type == GGML_V2_TYPE_F32) {
        v2_rope_rows<float>(params, src0, dst, n_past, n_dims, mode, back);
    } else {
        v2_rope_rows<ggml_v2_fp16_t>(params, src0, dst, n_past, n_dims, mode, back);
    }
}

// Adds to each element a bias that grows linearly along the row, with a slope for each attention
// head, one plane per head. It runs as one task and works element by element instead of by rows.
static void v2_forward_alibi(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    // F32 only (an F16 source would not fit its 2-byte destination elements)
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    const int n_head = ((const int32_t *)src1->data)[1];
    GGML_V2_ASSERT(n_head >= 1);
    const int64_t n = ggml_v2_nrows(src0);
    const int64_t K = n / ne01;
    // The largest power of two that is not above the number of heads. For 12 heads m is 8, m0 is
    // 0.5 and m1 is about 0.707.
    const int m = 1 << (int)floor(log2((double)n_head));
    const float m0 = powf(2.0f, -8.0f / (float)m);
    const float m1 = powf(2.0f, -4.0f / (float)m);
    for (int64_t i = 0; i < ne00; i++) {
        for (int64_t j = 0; j < ne01; j++) {
            for (int64_t k = 0; k < K; k++) {
                // The first m heads get falling powers of m0, the remaining ones odd powers of m1,
                // which lie between them. With 12 heads, heads 0 to 7 have slopes 0.5 down to
                // 1/256, head 8 has 0.707 and head 9 has 0.354.
                const float slope = k < m ? powf(m0, (float)(k + 1)) : powf(m1, (float)(2 * (k - m) + 1));
                // This one offset, built from src0's strides, addresses both tensors, so dst must
                // be laid out like src0.
                const size_t off = (size_t)i * nb00 + (size_t)j * nb01 + (size_t)k * nb02;
                const float x = *(const float *)v2_ptr(src0, off);
                *(float *)v2_ptr(dst, off) = slope * (float)i + x;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// causal mask and gradient support

static void v2_forward_diag_mask(const params_t * params, const tensor_t * src0, const int32_t * p, tensor_t * dst,
                                 float value) {
    const int n_past = p[0];
    const bool inplace = p[1] != 0;
    // The compute phase writes masked elements only, so a separate result must first receive the
    // remaining ones. In place this is skipped, as dst already holds them.
    if (params->phase == GGML_V2_TASK_INIT && !inplace) {
        GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int ith = params->ith, nth = params->task_total;
    const int nc = (int)src0->ne[0];
    const int nr = (int)src0->ne[1];
    const int nz = ggml_v2_nrows(src0) / nr;
    for (int k = 0; k < nz; k++) {
        for (int j = ith; j < nr; j += nth) {
            // Columns below n_past belong to earlier tokens and are visible to every row, so the
            // loop starts there. With n_past = 2, row 1 keeps columns 0 to 3 and has columns 4
            // onwards overwritten.
            for (int i = n_past; i < nc; i++) {
                if (i > n_past + j) {
                    *(float *)v2_ptr(dst, (size_t)k * dst->nb[2] + (size_t)j * dst->nb[1] + (size_t)i * dst->nb[0]) = value;
                }
            }
        }
    }
}

// Spreads a row vector over the diagonal of a square matrix, once for each plane. The vector {5,
// 6} becomes the rows {5, 0} and {0, 6}.
static void v2_forward_diag(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(params->ith == 0);
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    V2_LOCALS_SRC0
    V2_LOCALS_DST
    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * d = (float *)v2_ptr(dst, i3 * nb3 + i2 * nb2 + i1 * nb1);
                const float * s = (const float *)v2_ptr(src0, i3 * nb03 + i2 * nb02);
                // The row is cleared before the source element is read, so src0 and dst must not
                // share data.
                for (int64_t i0 = 0; i0 < ne0; i0++) d[i0] = 0.0f;
                d[i1] = s[i1];
            }
        }
    }
}

// Carries the gradient dz back through the root-mean-square normalization of x. The result is rrms
// * (dz - x * (x . dz) / (x . x)), with the small term of the forward pass included. For x = {3,
// 4} and dz = {1, 0} the products are 25 and 3, the bracket is {0.64, -0.48}, and with rrms =
// 0.283 the result is about {0.181, -0.136}.
static void v2_forward_rms_norm_back(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                     tensor_t * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    V2_LOCALS_SRC0
    V2_LOCALS_SRC1
    V2_LOCALS_DST
    const int ith = params->ith, nth = params->task_total;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float * x = (const float *)v2_ptr(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
                const float * dz = (const float *)v2_ptr(src1, i01 * nb11 + i02 * nb12 + i03 * nb13);
                float * dx = (float *)v2_ptr(dst, i01 * nb1 + i02 * nb2 + i03 * nb3);
                double sum_xx = 0.0, sum_xdz = 0.0;
                for (int64_t i = 0; i < ne00; i++) {
                    sum_xx += (double)(x[i] * x[i]);
                    sum_xdz += (double)(x[i] * dz[i]);
                }
                const float sxx = (float)sum_xx;
                const float mean_eps = sxx / (float)ne00 + 1e-6f;
                // The same quantity as mean_eps times the row length. Using the forward pass's
                // constant in both keeps the gradient consistent with it, and a row of zeros does
                // not divide by zero.
                const float sum_eps = sxx + 1e-6f * (float)ne00;
                const float rrms = 1.0f / sqrtf(mean_eps);
                // From here on dx is built up in three steps on top of x: scale, add dz, scale
                // again. x may therefore share memory with dx, but dz may not, as it is read after
                // dx has been overwritten.
                memmove(dx, x, (size_t)ne00 * sizeof(float));
                v2_vec_scale_f32((int)ne00, dx, -(float)sum_xdz / sum_eps);
                v2_vec_acc_f32((int)ne00, dx, dz);
                v2_vec_scale_f32((int)ne00, dx, rrms);
            }
        }
    }
}

static void v2_forward_silu_back(const params_t * params, const tensor_t * src0, const tensor_t * grad,
                                 tensor_t * dst) {
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int nc = (int)src0->ne[0];
    int ir0, ir1;
    v2_my_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; i1++) {
        const float * x = (const float *)v2_ptr(src0, (size_t)i1 * src0->nb[1]);
        const float * dy = (const float *)v2_ptr(grad, (size_t)i1 * grad->nb[1]);
        float * d = (float *)v2_ptr(dst, (size_t)i1 * dst->nb[1]);
        for (int i = 0; i < nc; i++) {
            // The forward pass rounds its input to fp16 for the table lookup, so the derivative is
            // taken at the same rounded point.
            const float xp = ggml_v2_table_f32_f16[ggml_v2_fp32_to_fp16(x[i])];
            const float s = 1.0f / (1.0f + expf(-xp));
            // The derivative of x * s(x), with s the logistic function, is s * (1 + x * (1 - s)).
            // At x = 0, s is 0.5 and half of the incoming gradient passes through.
            d[i] = dy[i] * s * (1.0f + xp * (1.0f - s));
        }
    }
}

// The reverse of the row gathering: row i of src0 is added to row src1[i] of dst, on top of the
// values copied from opt0. It has to run as a single task, since two threads could otherwise add
// to the same row at once.
static void v2_forward_get_rows_back(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                     const tensor_t * opt0, tensor_t * dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    // The copy checks the phase by itself, so in the other phases this call only runs its
    // assertions.
    v2_forward_dup_same_cont(params, opt0, dst);
    if (params->phase != GGML_V2_TASK_COMPUTE) return;
    const int nc = (int)src0->ne[0];
    const int nr = (int)ggml_v2_nelements(src1);
    GGML_V2_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    }
    for (int i = 0; i < nr; i++) {
        const int r = ((const int32_t *)src1->data)[i];
        // The index decides where memory is written, so it is checked against the rows of dst for
        // every element of src1.
        GGML_V2_ASSERT(r >= 0 && r < dst->ne[1]);
        float * d = (float *)v2_ptr(dst, (size_t)r * dst->nb[1]);
        const char * s = v2_ptr(src0, (size_t)i * src0->nb[1]);
        for (int j = 0; j < nc; j++) {
            // Adding rather than assigning matters when a row was gathered more than once: indices
            // {2, 2} leave both source rows summed in row 2.
            d[j] += src0->type == GGML_V2_TYPE_F32 ? ((const float *)s)[j]
                                                   : ggml_v2_table_f32_f16[((const ggml_v2_fp16_t *)s)[j]];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// dispatcher

static bool v2_f32_source_only(enum ggml_v2_op op) {
    switch (op) {
        case GGML_V2_OP_ACC:
        case GGML_V2_OP_SUB: case GGML_V2_OP_MUL: case GGML_V2_OP_DIV:
        case GGML_V2_OP_SQR: case GGML_V2_OP_SQRT: case GGML_V2_OP_LOG: case GGML_V2_OP_ABS:
        case GGML_V2_OP_SGN: case GGML_V2_OP_NEG: case GGML_V2_OP_STEP: case GGML_V2_OP_RELU:
        case GGML_V2_OP_SUM: case GGML_V2_OP_SUM_ROWS: case GGML_V2_OP_MEAN: case GGML_V2_OP_REPEAT:
        case GGML_V2_OP_GELU: case GGML_V2_OP_SILU: case GGML_V2_OP_NORM: case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_SCALE: case GGML_V2_OP_SOFT_MAX: case GGML_V2_OP_MAP_UNARY: case GGML_V2_OP_MAP_BINARY:
        case GGML_V2_OP_DIAG_MASK_INF: case GGML_V2_OP_DIAG_MASK_ZERO:
            return true;
        default:
            return false;
    }
}

// Called once per thread and phase for a node, with the phase and the thread index in params; it
// forwards them unchanged and keeps no state of its own. Several operations share a kernel and are
// told apart by a flag or the operation code passed along.
static void ggml_v2_compute_forward(const params_t * params, tensor_t * tensor) {
    // Operation codes beyond the end marker are ignored without a message, whereas the marker
    // itself stops at the assertion in the last case.
    if ((int)tensor->op > (int)GGML_V2_OP_COUNT) {
        return;
    }
    const tensor_t * src0 = tensor->src0;
    const tensor_t * src1 = tensor->src1;

    // element-wise kernels written here accept F32 sources only
    if (v2_f32_source_only(tensor->op) && src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(false);
    }

    switch (tensor->op) {
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        // These change how data is described, not the data, so there is nothing to compute in any
        // phase.
        case GGML_V2_OP_TRANSPOSE:
            break;
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT:
            v2_forward_dup(params, src0, tensor);
            break;
        case GGML_V2_OP_ADD:
            v2_forward_add(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_ADD1:
            v2_forward_add1(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_ACC:
            v2_forward_acc_set(params, src0, src1, tensor->opt[0], tensor, true);
            break;
        case GGML_V2_OP_SET:
            v2_forward_acc_set(params, src0, src1, tensor->opt[0], tensor, false);
            break;
        case GGML_V2_OP_SUB:
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_DIV:
            v2_forward_sub_mul_div(params, src0, src1, tensor, tensor->op);
            break;
        case GGML_V2_OP_SQR:
        case GGML_V2_OP_SQRT:
        case GGML_V2_OP_LOG:
        case GGML_V2_OP_ABS:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_NEG:
        case GGML_V2_OP_STEP:
        case GGML_V2_OP_RELU:
            v2_forward_unary(params, src0, tensor, tensor->op);
            break;
        case GGML_V2_OP_SUM:
            v2_forward_sum(params, src0, tensor);
            break;
        case GGML_V2_OP_SUM_ROWS:
        case GGML_V2_OP_MEAN:
            v2_forward_sum_rows_mean(params, src0, tensor, tensor->op == GGML_V2_OP_MEAN);
            break;
        case GGML_V2_OP_REPEAT:
            v2_forward_repeat(params, src0, tensor);
            break;
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
            v2_forward_gelu_silu(params, src0, tensor, tensor->op == GGML_V2_OP_GELU);
            break;
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
            v2_forward_norm(params, src0, tensor, tensor->op == GGML_V2_OP_RMS_NORM);
            break;
        case GGML_V2_OP_SCALE:
            v2_forward_scale(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_SOFT_MAX:
            v2_forward_soft_max(params, src0, tensor);
            break;
        case GGML_V2_OP_GET_ROWS:
            v2_forward_get_rows(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
            v2_forward_map(params, src0, src1, tensor->opt[0], tensor, tensor->op == GGML_V2_OP_MAP_BINARY);
            break;
        case GGML_V2_OP_MUL_MAT:
            // The type of the left matrix chooses the product, because it decides whether and how
            // src1 must be converted first.
            if (src0->type == GGML_V2_TYPE_F32) {
                v2_forward_mul_mat_f32(params, src0, src1, tensor);
            } else if (src0->type == GGML_V2_TYPE_F16) {
                v2_forward_mul_mat_f16_f32(params, src0, src1, tensor);
            } else if (ggml_v2_is_quantized(src0->type)) {
                v2_forward_mul_mat_q_f32(params, src0, src1, tensor);
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_SILU_BACK:
            v2_forward_silu_back(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_RMS_NORM_BACK:
            v2_forward_rms_norm_back(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_GET_ROWS_BACK:
            v2_forward_get_rows_back(params, src0, src1, tensor->opt[0], tensor);
            break;
        case GGML_V2_OP_DIAG:
            v2_forward_diag(params, src0, tensor);
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            v2_forward_diag_mask(params, src0, (const int32_t *)src1->data, tensor,
                                 tensor->op == GGML_V2_OP_DIAG_MASK_INF ? -INFINITY : 0.0f);
            break;
        case GGML_V2_OP_ROPE:
            v2_forward_rope(params, src0, src1, tensor, false);
            break;
        case GGML_V2_OP_ROPE_BACK:
            v2_forward_rope(params, src0, src1, tensor, true);
            break;
        case GGML_V2_OP_ALIBI:
            v2_forward_alibi(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_CONV_1D_1S:
            ggml_v2_compute_forward_conv_1d_1s(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_CONV_1D_2S:
            ggml_v2_compute_forward_conv_1d_2s(params, src0, src1, tensor);
            break;
        case GGML_V2_OP_FLASH_ATTN: {
            // The masking choice is stored as an integer in the second optional tensor and is read
            // again on each call.
            const bool masked = ggml_v2_get_i32_1d(tensor->opt[1], 0) != 0;
            if (src0->type == GGML_V2_TYPE_F32) {
                ggml_v2_compute_forward_flash_attn_f32(params, src0, src1, tensor->opt[0], masked, tensor);
            } else if (src0->type == GGML_V2_TYPE_F16) {
                ggml_v2_compute_forward_flash_attn_f16(params, src0, src1, tensor->opt[0], masked, tensor);
            } else {
                GGML_V2_ASSERT(false);
            }
        } break;
        case GGML_V2_OP_FLASH_FF:
            if (src1->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
            ggml_v2_compute_forward_flash_ff(params, src0, src1, tensor->opt[0], tensor->opt[1], tensor->opt[2],
                                             tensor);
            break;
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false);
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// graph building

static void ggml_v2_visit_parents(struct ggml_v2_cgraph * cgraph, tensor_t * node) {
    // Looking through the existing lists keeps a tensor that is used several times from being
    // entered twice, and ends the recursion there. The search is linear, so building a graph costs
    // time in proportion to the square of its size.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) return;
    }
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (cgraph->leafs[i] == node) return;
    }
    // Sources are entered before the node itself, which gives the order the compute loop relies
    // on. For c = a + b and d = c * a, visiting d enters the leafs a and b, then node c, finds a
    // already present, and enters d last.
    if (node->src0) ggml_v2_visit_parents(cgraph, node->src0);
    if (node->src1) ggml_v2_visit_parents(cgraph, node->src1);
    for (int i = 0; i < GGML_V2_MAX_OPT; i++) {
        if (node->opt[i]) ggml_v2_visit_parents(cgraph, node->opt[i]);
    }
    // A tensor without an operation is a leaf only if it also has no gradient. One with a
    // gradient, such as a trainable parameter, goes among the nodes so that its gradient is listed
    // too.
    if (node->op == GGML_V2_OP_NONE && node->grad == NULL) {
        GGML_V2_ASSERT(cgraph->n_leafs < GGML_V2_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_V2_ASSERT(cgraph->n_nodes < GGML_V2_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        // grads runs parallel to nodes, with NULL where a node has no gradient, so one index
        // serves both arrays.
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, tensor_t * tensor) {
    const int n0 = cgraph->n_nodes;
    ggml_v2_visit_parents(cgraph, tensor);
    // A node is entered after its sources, so the tensor asked for must be the newest one. If no
    // node was added it was already in the graph or is a leaf, and there is nothing to check.
    // Calling this repeatedly adds further results to the same graph.
    if (cgraph->n_nodes > n0) {
        GGML_V2_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v2_cgraph ggml_v2_build_forward(tensor_t * tensor) {
    struct ggml_v2_cgraph result;
    // Clearing the record sets the counts to zero and the work tensor to NULL, and the compute
    // routine takes that NULL as the sign to allocate one.
    memset(&result, 0, sizeof(result));
    result.thread_count = GGML_V2_DEFAULT_N_THREADS;
    ggml_v2_build_forward_expand(&result, tensor);
    return result;
}

void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        // Only gradients are cleared, not the results of the nodes. Nodes without a gradient have
        // a NULL entry.
        if (cgraph->grads[i]) {
            ggml_v2_set_zero(cgraph->grads[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// threaded computation: workers spin on atomic counters between the phases of each node

struct ggml_v2_compute_state_shared {
    int thread_count;
    // Threads now inside the barrier. It has to return to zero before the gate opens, or the next
    // round would start with a wrong count.
    std::atomic<int>  ready_count;
    // The gate: true lets waiting workers start on their node and holds threads that are arriving
    // at the barrier.
    std::atomic<bool> work_ready;
    // Set once, at the end of a run; the workers check it in both of their waiting loops.
    std::atomic<bool> stop;
};

// One record per worker. The calling thread writes params and node while the workers are held at
// the gate, and the worker reads them after it opens, so these two fields need no lock.
struct ggml_v2_compute_state {
    pthread_t thread;
    params_t params;
    tensor_t * volatile node;
    struct ggml_v2_compute_state_shared * shared;
};

// One round of a busy wait: the processor's pause hint in every round and, once the wait has
// lasted V2_SPIN_ROUNDS rounds, a yield in every round as well, so that on a machine with more
// runnable threads than processors the thread being waited for gets to run.
#ifndef V2_SPIN_ROUNDS
#define V2_SPIN_ROUNDS 256
#endif

struct v2_spinner {
    int rounds = 0;
    inline void operator()() {
#if defined(__SSE2__)
        _mm_pause();
#endif
        // The count stops at the limit instead of growing, so a long wait cannot overflow it. A
        // new spinner is made for each wait, so each one starts with the cheap rounds.
        if (rounds < V2_SPIN_ROUNDS) {
            rounds++;
        } else {
            sched_yield();
        }
    }
};

// the last thread to arrive clears work_ready; the others wait for that (or for stop)
static inline bool v2_arrive(struct ggml_v2_compute_state_shared * s, bool watch_stop) {
    // fetch_add returns the count before the addition: with four threads the arrivals see 0, 1, 2
    // and 3, and the one that sees 3 is the last. If the gate is already closed, an arriving
    // thread passes at once.
    if (s->ready_count.fetch_add(1) == s->thread_count - 1) {
        s->work_ready.exchange(false);
    } else {
        v2_spinner spin;
        while (s->work_ready.load()) {
            if (watch_stop && s->stop.load()) return false;
            spin();
        }
    }
    return true;
}

// the calling thread's side of the barrier: decrement ready_count and wait for the workers
static inline void v2_leave(struct ggml_v2_compute_state_shared * s, bool while_above_zero) {
    // Waiting for the count to fall to zero ensures that the workers have left the barrier and are
    // heading for the gate. If it were opened earlier, a slow worker could still be in the arrival
    // loop and miss that the gate had been closed.
    s->ready_count.fetch_sub(1);
    v2_spinner spin;
    while (while_above_zero ? s->ready_count.load() > 0 : s->ready_count.load() != 0) spin();
}

static void * ggml_v2_graph_compute_thread(void * data) {
    struct ggml_v2_compute_state * state = (struct ggml_v2_compute_state *)data;
    struct ggml_v2_compute_state_shared * s = state->shared;
    while (true) {
        // A worker alternates between arriving here, which also reports that its last node is
        // finished, and waiting below for new work. If the graph never needs the workers, they
        // stay in this call until stop is set.
        if (!v2_arrive(s, true)) return NULL;
        s->ready_count.fetch_sub(1);
        v2_spinner spin;
        while (true) {
            // The gate is read before stop, and the calling thread sets them in the opposite order
            // at the end. A worker that sees the gate opened for shutdown is therefore certain to
            // see stop as well, and does not take up a stale node.
            const bool ready = s->work_ready.load();
            if (s->stop.load()) return NULL;
            if (ready) break;
            spin();
        }
        tensor_t * node = state->node;
        if (node == NULL) return NULL;
        // A node can have fewer tasks than there are threads. The surplus workers compute nothing
        // but still go through the barrier, whose count includes them.
        if (state->params.ith < state->params.task_total) {
            ggml_v2_compute_forward(&state->params, node);
        }
        state->node = NULL;
    }
}

// work bytes of a node and its task count (thread count n)
static size_t v2_plan_node(tensor_t * node, int n) {
    const tensor_t * src0 = node->src0;
    const tensor_t * src1 = node->src1;
    size_t need = 0;
    switch (node->op) {
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_SCALE:
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            // These kernels divide their rows by thread and index, and work directly from source
            // to destination, so they ask for no work memory.
            node->task_count = n;
            break;
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            node->task_count = n;
            if (ggml_v2_is_quantized(node->type)) {
                // One float row per thread. The gap of 16 floats between these rows is not counted
                // here, but is supplied by the extra 64 bytes per additional thread in the compute
                // routine.
                need = sizeof(float) * (size_t)n * (size_t)node->ne[0];
            }
            break;
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            node->task_count = n;
            if (ggml_v2_is_quantized(src0->type)) {
                need = sizeof(float) * (size_t)n * (size_t)src0->ne[0];
            }
            break;
        case GGML_V2_OP_ACC:
            node->task_count = n;
            if (ggml_v2_is_quantized(src0->type)) {
                need = sizeof(float) * (size_t)n * (size_t)src1->ne[0];
            }
            break;
        case GGML_V2_OP_MUL_MAT:
            node->task_count = n;
            if (ggml_v2_gpu_takes_mul_mat(src0, src1, node)) {
                // Thread 0 hands the product over on its own, so one task keeps the workers from
                // being woken for nothing.
                node->task_count = 1;
                need = ggml_v2_cuda_mul_mat_get_wsize(src0, src1, node);
            } else if (src0->type == GGML_V2_TYPE_F16) {
                if (src1->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
                // Space for all of src1 as fp16, since the whole of it is converted before the
                // threads compute.
                need = sizeof(ggml_v2_fp16_t) * (size_t)ggml_v2_nelements(src1);
            } else if (src0->type == GGML_V2_TYPE_F32) {
                if (src1->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
            } else if (ggml_v2_is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
                const enum ggml_v2_type p = ggml_v2_get_quantize_fns(src0->type).vec_dot_type;
                // The size of src1 converted to the partner type, rounded by whole blocks. The
                // kernel checks its own need against the available size before it writes.
                need = (size_t)ggml_v2_nelements(src1) * GGML_V2_TYPE_SIZE[p] / (size_t)GGML_V2_BLCK_SIZE[p];
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: {
            node->task_count = n;
            GGML_V2_ASSERT(node->src0->ne[3] == 1);
            GGML_V2_ASSERT(node->src1->ne[2] == 1);
            GGML_V2_ASSERT(node->src1->ne[3] == 1);
            const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne10 = src1->ne[0];
            const int64_t ew0 = (ne01 + 31) / 32 * 32;
            // Room for two parts, with the channel count rounded up to a multiple of 32: one for
            // the kernel and one for the source widened by half a kernel at both ends. For ne00 =
            // 3, ne01 = 80, ne02 = 128 and ne10 = 100, ew0 is 96 and k is 3 * 96 * 128 + 102 * 96
            // = 46656 elements.
            const int64_t k = ne00 * ew0 * ne02 + (2 * (ne00 / 2) + ne10) * ew0;
            if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                need = sizeof(ggml_v2_fp16_t) * (size_t)k;
            } else if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                need = sizeof(float) * (size_t)k;
            } else {
                GGML_V2_ASSERT(false);
            }
        } break;
        case GGML_V2_OP_FLASH_ATTN:
            node->task_count = n;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                // Two float rows per thread, with the length rounded up to a multiple of 4, so 10
                // elements count as 12.
                need = 2 * sizeof(float) * (size_t)n * (size_t)((src1->ne[1] + 3) / 4 * 4);
            }
            break;
        case GGML_V2_OP_FLASH_FF:
            node->task_count = n;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                need = 2 * sizeof(float) * (size_t)n * (size_t)src1->ne[1];
            }
            break;
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false);
            break;
        default:
            // single-task operations
            node->task_count = 1;
            break;
    }
    return need;
}

// Together with the calling thread this covers 64 threads before heap memory is needed.
#define V2_LOCAL_WORKERS 63

// Computes the nodes strictly one after another; threads share the work inside a node, never
// across nodes. Workers are created and joined within this call. The work tensor is allocated from
// ctx on the first run and kept in the graph for later runs.
void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph) {
    // fewer than one thread is taken as one
    const int n_threads = cgraph->thread_count < 1 ? 1 : cgraph->thread_count;

    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const size_t need = v2_plan_node(cgraph->nodes[i], n_threads);
        // The largest need is enough, not the sum, because a node is finished before the next one
        // uses the memory.
        work_size = need > work_size ? need : work_size;
    }
    if (cgraph->work_tensor == NULL && work_size > 0) {
        // The additional 64 bytes for each extra thread hold the gaps between scratch rows, or the
        // row counter of a matrix product.
        cgraph->work_bytes = work_size + 64 * (size_t)(n_threads - 1);
        cgraph->work_tensor = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)cgraph->work_bytes);
        if (cgraph->work_tensor == NULL) {
            fprintf(stderr, "%s: no room for a work buffer of %zu bytes, graph not computed\n",
                    "ggml_v2_graph_compute", cgraph->work_bytes);
            // The size is reset along with the missing tensor, so a later run tries the allocation
            // again. No thread has been started yet, so returning needs no cleanup.
            cgraph->work_bytes = 0;
            return;
        }
    } else if (cgraph->work_tensor != NULL && cgraph->work_bytes < work_size) {
        GGML_V2_ASSERT(false);
    }

    const size_t wsize = cgraph->work_tensor ? ggml_v2_nbytes(cgraph->work_tensor) : 0;
    void * const wdata = cgraph->work_tensor ? cgraph->work_tensor->data : NULL;

    struct ggml_v2_compute_state_shared shared;
    shared.thread_count = n_threads;
    shared.ready_count.store(0);
    shared.stop.store(false);
    shared.work_ready.store(false);

    // the worker records live on this stack for the usual thread counts
    struct ggml_v2_compute_state local_workers[V2_LOCAL_WORKERS];
    struct ggml_v2_compute_state * workers = NULL;
    worker_placement placement;
    if (n_threads > 1) {
        workers = n_threads - 1 <= V2_LOCAL_WORKERS
                      ? local_workers
                      : (struct ggml_v2_compute_state *)calloc((size_t)(n_threads - 1), sizeof(*workers));
        GGML_V2_ASSERT(workers != NULL);
        placement.init();
        // The gate must be open before a worker starts. Workers that arrive early then wait inside
        // the barrier until the calling thread has joined them, instead of passing straight
        // through.
        shared.work_ready.exchange(true);
        for (int j = 0; j < n_threads - 1; j++) {
            // Worker j has thread index j + 1, because index 0 is the calling thread, which
            // computes its own share.
            workers[j].params = {GGML_V2_TASK_COMPUTE, j + 1, n_threads, wsize, wdata};
            workers[j].node = NULL;
            workers[j].shared = &shared;
            const int rc = pthread_create(&workers[j].thread, NULL, ggml_v2_graph_compute_thread, &workers[j]);
            GGML_V2_ASSERT(rc == 0);
            placement.bind(workers[j].thread);
        }
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        tensor_t * node = cgraph->nodes[i];
        params_t params = {GGML_V2_TASK_INIT, 0, node->task_count, wsize, wdata};
        // the preparation phase is the calling thread's alone, except where the node shares it
        const bool shared_init = n_threads > 1 && v2_shared_init(node);
        // For most nodes the preparation runs here on one thread, and the loop below starts with
        // the compute phase. A shared one enters the loop a phase earlier and goes through the
        // same barrier as computing.
        if (!shared_init) ggml_v2_compute_forward(&params, node);

        for (int phase = shared_init ? GGML_V2_TASK_INIT : GGML_V2_TASK_COMPUTE; phase <= GGML_V2_TASK_FINALIZE; phase++) {
            // A node with one task is computed by the calling thread alone while the workers keep
            // waiting at the gate, which costs no barrier round.
            const bool parallel = node->task_count > 1 && n_threads > 1;
            if (parallel) {
                // In the first parallel phase this gathers the newly started workers. In later
                // ones the gate is already closed from the round before, and the call returns at
                // once.
                v2_arrive(&shared, false);
                for (int j = 0; j < n_threads - 1; j++) {
                    // The workers are held at the gate here, so their records can be rewritten.
                    // This has to be done before the gate opens below.
                    workers[j].params = {(enum ggml_v2_task_type)phase, j + 1, node->task_count, wsize, wdata};
                    workers[j].node = node;
                }
                v2_leave(&shared, true);
                shared.work_ready.exchange(true);
                // every worker has passed the barrier, so each runs on its processor
                placement.release(workers, n_threads - 1);
            }
            params.phase = (enum ggml_v2_task_type)phase;
            // The calling thread takes share 0 at the same time as the workers, or the whole node
            // if it is not parallel.
            ggml_v2_compute_forward(&params, node);
            if (parallel) {
                // Passing this barrier means that the workers have finished their shares. Only
                // then may the next phase read the converted data, or the next node this node's
                // result.
                v2_arrive(&shared, false);
                v2_leave(&shared, false);
            }
        }
        node->run_count++;
    }

    if (n_threads > 1) {
        // stop has to be set before the gate opens. In the other order a worker could leave the
        // gate without seeing it and go on as if a new node were waiting.
        shared.stop.exchange(true);
        shared.work_ready.exchange(true);
        for (int j = 0; j < n_threads - 1; j++) {
            // The workers use records and a shared state that live in this function's frame, so
            // they must have ended before it returns.
            const int rc = pthread_join(workers[j].thread, NULL);
            GGML_V2_ASSERT(rc == 0);
        }
        if (workers != local_workers) free(workers);
    }
    cgraph->run_count++;
}

// ---------------------------------------------------------------------------------------------
// printing and Graphviz output

void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V2_OP_COUNT] = {0};
    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tensor_t * node = cgraph->nodes[i];
        // Counts at least one microsecond per node, so that an operation that occurs but was too
        // short to measure is not mistaken for an absent one in the list at the end.
        perf_total_per_op_us[node->op] += node->run_time_us > 0 ? node->run_time_us : 1;
        const double cpu = (double)node->run_cycles / (double)ggml_v2_cycles_per_ms();
        const double wall = (double)node->run_time_us / 1000.0;
        const double runs = (double)node->run_count;
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               (long)node->ne[0], (long)node->ne[1], (long)node->ne[2], ggml_v2_op_label(node->op),
               node->trainable ? "x" : node->grad ? "g" : " ", node->run_count, cpu, cpu / runs, wall, wall / runs);
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const tensor_t * node = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long)node->ne[0], (long)node->ne[1], ggml_v2_op_label(node->op));
    }
    for (int i = 0; i < GGML_V2_OP_COUNT; i++) {
        if (perf_total_per_op_us[i] == 0) continue;
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_v2_op_label((enum ggml_v2_op)i),
               (double)perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

static bool v2_graph_find(const struct ggml_v2_cgraph * cgraph, const tensor_t * node) {
    // No graph counts as containing every node. Only the nodes are searched, not the leafs.
    if (cgraph == NULL) return true;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) return true;
    }
    return false;
}

// Finds the node whose gradient the given tensor is, or NULL if it is nobody's gradient. The
// drawing uses it to show a gradient as part of its owner.
static tensor_t * v2_graph_get_parent(const struct ggml_v2_cgraph * cgraph, const tensor_t * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        tensor_t * parent = cgraph->nodes[i];
        if (parent->grad == node) return parent;
    }
    return NULL;
}

// Writes a graph in the dot language: first the boxes of the nodes, then those of the leafs, then
// the arrows. Tensor addresses serve as box names, which makes them unique without numbering. The
// second graph is optional and affects just the colours.
void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf, const char * filename) {
    FILE * fp = fopen(filename, "w");
    GGML_V2_ASSERT(fp);

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        tensor_t * node = gb->nodes[i];
        // Gradients get no box of their own; they appear as the g field in the box of the tensor
        // they belong to.
        if (v2_graph_get_parent(gb, node) != NULL) continue;
        const char * color;
        if (node->trainable) {
            color = "yellow";
        } else if (node->grad == NULL) {
            color = "white";
        } else if (gf != NULL) {
            // When a forward graph is given, nodes with a gradient that belong to it are green and
            // those found only in the larger graph are light blue.
            color = v2_graph_find(gf, node) ? "green" : "lightblue";
        } else {
            color = "green";
        }
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *)node, color);
        // In a record label the vertical bar separates fields. The tags x and g name the fields to
        // which the arrows are attached further down.
        if (strlen(node->name) > 0) fprintf(fp, "%s |", node->name);
        fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1], ggml_v2_op_symbol(node->op));
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_v2_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        tensor_t * node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *)node, "pink");
        if (strlen(node->name) > 0) fprintf(fp, "%s | ", node->name);
        // A leaf with one element shows its value, as an integer or in short exponent form
        // according to its type. Larger ones show their index and first two extents.
        if (ggml_v2_nelements(node) == 1) {
            if (node->type == GGML_V2_TYPE_I8 || node->type == GGML_V2_TYPE_I16 || node->type == GGML_V2_TYPE_I32) {
                fprintf(fp, "%d", ggml_v2_get_i32_1d(node, 0));
            } else {
                fprintf(fp, "%.1e", (double)ggml_v2_get_f32_1d(node, 0));
            }
        } else {
            fprintf(fp, "CONST %d [%ld, %ld]", i, (long)node->ne[0], (long)node->ne[1]);
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        tensor_t * node = gb->nodes[i];
        tensor_t * parent = v2_graph_get_parent(gb, node);
        const tensor_t * srcs[2] = {node->src0, node->src1};
        const char * labels[2] = {"x", "y"};
        for (int k = 0; k < 2; k++) {
            if (srcs[k] == NULL) continue;
            // If a source or the node itself is a gradient, its end of the arrow moves to the g
            // field of the owner's box, because the gradient has none. Arrows into a gradient are
            // dashed with an empty head, the others solid.
            tensor_t * parent_src = v2_graph_get_parent(gb, srcs[k]);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    parent_src ? (void *)parent_src : (void *)srcs[k], parent_src ? "g" : "x",
                    parent ? (void *)parent : (void *)node, parent ? "g" : "x", parent ? "empty" : "vee",
                    parent ? "dashed" : "solid", labels[k]);
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        tensor_t * node = gb->leafs[i];
        // Leafs are not drawn as gradients, so their arrows connect the x fields directly, without
        // looking for an owner.
        if (node->src0) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (void *)node->src0, "x", (void *)node, "x");
        }
        if (node->src1) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (void *)node->src1, "x", (void *)node, "x");
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v2_graph_dump_dot", filename, filename, filename);
}
