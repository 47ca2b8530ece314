// ggml_v2 fused kernels: one-dimensional convolutions with stride 1 and 2, fused attention
// (scores, scaling, optional causal mask, softmax and the weighted sum of values, one score row
// per thread instead of the score matrix) and the fused feed-forward block, with their
// constructors.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"
#include "ggml_v2-impl.h"

#include <math.h>
#include <string.h>

// Builds graph nodes for fused convolution, attention and feed-forward operations, and computes
// them on the CPU. The constructors check shapes, create an F32 result and record operands in
// src0, src1 and opt; no arithmetic happens there. The kernels later receive those operands with a
// params block, whose phase says what to do and whose ith and task_total pick the caller's share
// of rows. Convolution needs an INIT pass that fills the shared work area before COMPUTE passes
// read it. Attention and feed-forward work in COMPUTE alone, with a private slice of the work area
// per thread, so threads write separate output rows without locking.
typedef struct ggml_v2_tensor tensor_t;
typedef struct ggml_v2_context context_t;
typedef struct ggml_v2_compute_params params_t;

// ---------------------------------------------------------------------------------------------
// constructors

namespace {

// The kernel a is laid out as taps x input channels x output channels, and the signal b as
// positions x channels, which is why ne[1] must agree. The result has ne0 positions and one row
// per output channel (a->ne[2]). Returns NULL when the context cannot supply the tensor.
tensor_t * v2_conv_impl(context_t * ctx, tensor_t * a, tensor_t * b, enum ggml_v2_op op, int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(b));
    GGML_V2_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V2_ASSERT(a->ne[3] == 1);
    if (a->grad || b->grad) {
        GGML_V2_ASSERT(false); // no backward pass
    }
    tensor_t * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, a->ne[2]);
    if (result == NULL) return NULL;
    result->op = op;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;
    return result;
}

} // namespace

extern "C" {

tensor_t * ggml_v2_conv_1d_1s(context_t * ctx, tensor_t * a, tensor_t * b) {
    return v2_conv_impl(ctx, a, b, GGML_V2_OP_CONV_1D_1S, b->ne[0]);
}

tensor_t * ggml_v2_conv_1d_2s(context_t * ctx, tensor_t * a, tensor_t * b) {
    // Integer division drops the last position of an odd-length signal: 7 samples give 3 outputs,
    // centred on positions 0, 2 and 4.
    return v2_conv_impl(ctx, a, b, GGML_V2_OP_CONV_1D_2S, b->ne[0] / 2);
}

// The result takes the shape of q. Since the node has just two src slots, v and the mask flag
// travel in opt[0] and opt[1], and whoever runs the node must unpack them in that order.
tensor_t * ggml_v2_flash_attn(context_t * ctx, tensor_t * q, tensor_t * k, tensor_t * v, bool masked) {
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(k, q));
    if (q->grad || k->grad || v->grad) {
        GGML_V2_ASSERT(false); // no backward pass
    }
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, q->ne);
    if (result == NULL) return NULL;
    // The flag is created between scratch save and load so that it does not land in a scratch
    // buffer, whose contents may be overwritten before the graph runs. The load must follow even
    // if the allocation failed, hence the NULL test after it.
    ggml_v2_scratch_save(ctx);
    tensor_t * flag = ggml_v2_new_i32(ctx, masked ? 1 : 0);
    ggml_v2_scratch_load(ctx);
    if (flag == NULL) return NULL;
    result->op = GGML_V2_OP_FLASH_ATTN;
    result->grad = NULL;
    result->src0 = q;
    result->src1 = k;
    result->opt[0] = v;
    result->opt[1] = flag;
    return result;
}

// b0 and b1 are the weight and bias of the first layer, c0 and c1 those of the second. The result
// has the shape of a, so the second layer has to map back to a's row length; the compute function
// checks that, not this constructor.
tensor_t * ggml_v2_flash_ff(context_t * ctx, tensor_t * a, tensor_t * b0, tensor_t * b1, tensor_t * c0,
                            tensor_t * c1) {
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(b0, a));
    if (a->grad || b0->grad || b1->grad || c0->grad || c1->grad) {
        GGML_V2_ASSERT(false); // no backward pass
    }
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, a->ne);
    if (result == NULL) return NULL;
    result->op = GGML_V2_OP_FLASH_FF;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

} // extern "C"

// ---------------------------------------------------------------------------------------------
// kernels

namespace {

inline char * v2c_ptr(const tensor_t * t, size_t off) {
    return (char *)t->data + off;
}

// Gives thread ith the half-open range [i0, i1) of n rows, in chunks rounded up. With n = 10 and
// nth = 4 the chunk is 3 and the ranges are 0-3, 3-6, 6-9 and 9-10.
inline void v2c_split(int64_t n, int ith, int nth, int64_t * i0, int64_t * i1) {
    const int64_t dr = (n + nth - 1) / nth;
    *i0 = dr * ith;
    *i1 = *i0 + dr < n ? *i0 + dr : n;
    // With more threads than rows a late start lies beyond n: n = 2, nth = 4, ith = 3 gives i0 = 3
    // and i1 = 2. Raising i1 to i0 makes the range empty instead of negative.
    if (*i1 < *i0) *i1 = *i0;
}

inline float v2c_dot(int n, const float * x, const float * y) {
    float s;
    ggml_v2_vec_dot_f32(n, &s, x, y);
    return s;
}
inline float v2c_dot(int n, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    float s;
    ggml_v2_vec_dot_f16(n, &s, x, y);
    return s;
}

// Lets the convolution template store the F32 signal in the kernel's element type, so both
// operands of the dot product match.
template <typename T> inline T v2c_from_f32(float v);
template <> inline float v2c_from_f32<float>(float v) { return v; }
template <> inline ggml_v2_fp16_t v2c_from_f32<ggml_v2_fp16_t>(float v) { return ggml_v2_fp32_to_fp16(v); }

// The work area, in elements of T: the kernel as ne02 x ne00 rows of ew0 channels, then the
// signal as (ne10 + 2 nh) rows of ew0 channels with nh zero rows at both ends. Channels from
// ne01 to ew0 stay zero, so every tap is one dot product over ew0 channels.
template <typename T>
void v2c_conv_1d(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst, int stride) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const size_t nb1 = dst->nb[1];

    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F32);
    // An odd tap count gives the kernel a centre, so that nh taps lie on either side of it and the
    // padding is symmetric.
    GGML_V2_ASSERT(ne00 % 2 == 1);
    if (sizeof(T) == sizeof(ggml_v2_fp16_t)) {
        GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(nb00 == sizeof(float));
    }
    GGML_V2_ASSERT(nb10 == sizeof(float));

    const int64_t nk = ne00;
    const int64_t nh = nk / 2;
    // Channel count rounded up to a multiple of 32: 80 channels become 96, and 64 stay 64.
    const int64_t ew0 = (ne01 + 31) / 32 * 32;

    if (params->phase == GGML_V2_TASK_INIT) {
        // The zeros are part of the result: they form the padding rows at both signal ends and the
        // unused channels up to ew0. Skipping the clear would let leftovers of an earlier
        // operation enter the dot products.
        memset(params->work_data, 0, params->wsize);
        T * const wk = (T *)params->work_data;
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const T * src = (const T *)v2c_ptr(src0, i02 * nb02 + i01 * nb01);
                T * d = wk + i02 * ew0 * ne00;
                // Transposes the kernel. In src0 the taps of one channel are adjacent; here the
                // channels of one tap are adjacent, which is the order the dot product walks.
                for (int64_t i00 = 0; i00 < ne00; i00++) d[i00 * ew0 + i01] = src[i00];
            }
        }
        T * const ws = wk + ne02 * ew0 * ne00;
        for (int64_t i11 = 0; i11 < ne11; i11++) {
            const float * src = (const float *)v2c_ptr(src1, i11 * nb11);
            // The signal is transposed the same way, from one row per channel to one row per
            // position. The shift by nh leaves the first nh rows zero, and as many stay zero after
            // the last sample.
            for (int64_t i10 = 0; i10 < ne10; i10++) ws[(i10 + nh) * ew0 + i11] = v2c_from_f32<T>(src[i10]);
        }
        return;
    }
    if (params->phase == GGML_V2_TASK_FINALIZE) return;

    const T * const wk = (const T *)params->work_data;
    const T * const ws = wk + ne02 * ew0 * ne00;
    // the output row holds dst->ne[0] values: every position for stride 1, every second one
    // (from 0) for stride 2
    const int64_t nout = dst->ne[0];
    int64_t i1a, i1b;
    // Threads divide the output channels, so each writes its own dst rows while sharing the
    // prepared work area read-only.
    v2c_split(ne02, params->ith, params->task_total, &i1a, &i1b);
    for (int64_t i1 = i1a; i1 < i1b; i1++) {
        float * drow = (float *)v2c_ptr(dst, i1 * nb1);
        for (int64_t o = 0; o < nout; o++) {
            const int64_t i0 = o * stride;
            float v = 0.0f;
            for (int64_t k = -nh; k <= nh; k++) {
                // Signal row i0 + nh is the centre, because of the leading padding. With 3 taps,
                // nh is 1 and position 0 reads rows 0, 1 and 2, of which row 0 is padding; no
                // bounds test is needed at either end.
                v += v2c_dot((int)ew0, wk + i1 * ew0 * ne00 + (nh + k) * ew0, ws + (i0 + nh + k) * ew0);
            }
            drow[o] = v;
        }
    }
}

template <typename T>
void v2c_flash_attn(const params_t * params, const tensor_t * q, const tensor_t * k, const tensor_t * v, bool masked,
                    tensor_t * dst) {
    const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const size_t nbq0 = q->nb[0], nbq1 = q->nb[1], nbq2 = q->nb[2], nbq3 = q->nb[3];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1];
    const size_t nbk0 = k->nb[0], nbk1 = k->nb[1], nbk2 = k->nb[2], nbk3 = k->nb[3];
    const int64_t nev1 = v->ne[1];
    const size_t nbv0 = v->nb[0], nbv1 = v->nb[1], nbv2 = v->nb[2], nbv3 = v->nb[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = neq0;
    const int64_t N = neq1;
    // k may hold more rows than q: the first P belong to earlier positions and the last N line up
    // with the rows of q. With 8 key rows and 3 query rows, P is 5 and M is 8.
    const int64_t P = nek1 - N;
    const int64_t M = P + N;
    // The softmax loop takes four scores at a time, so the score row is padded to a multiple of
    // four: M = 5 gives Mup = 8.
    const int64_t Mup = (M + 3) / 4 * 4;
    const bool f16 = sizeof(T) == sizeof(ggml_v2_fp16_t);

    GGML_V2_ASSERT(ne0 == D);
    GGML_V2_ASSERT(ne1 == N);
    GGML_V2_ASSERT(P >= 0);
    if (f16) {
        GGML_V2_ASSERT(nbq0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbk0 == sizeof(ggml_v2_fp16_t));
        GGML_V2_ASSERT(nbv0 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(nbq0 == sizeof(float));
        GGML_V2_ASSERT(nbk0 == sizeof(float));
        GGML_V2_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V2_ASSERT(nek0 == D);
    // v is stored transposed: a row of v holds one output channel across the M positions, so an
    // output value is a plain dot product with the score row.
    GGML_V2_ASSERT(nev1 == D);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);

    if (params->phase != GGML_V2_TASK_COMPUTE) return;

    const float scale = 1.0f / sqrtf((float)D);
    const int64_t nr = N * neq2 * neq3;
    int64_t ir0, ir1;
    v2c_split(nr, params->ith, params->task_total, &ir0, &ir1);

    // Per-thread scratch, with 16 spare floats between neighbours to keep threads off each other's
    // cache lines. The F16 variant reserves a second run of Mup floats, where S16 starts. The
    // caller's work buffer must cover this for all threads.
    float * const S = (float *)params->work_data + params->ith * (f16 ? 2 * Mup + 16 : Mup + 16);
    ggml_v2_fp16_t * const S16 = (ggml_v2_fp16_t *)(S + Mup);

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t iq3 = ir / (neq2 * N);
        // Splits a flat row number into three indices. With N = 4 and neq2 = 3, row 17 gives iq3 =
        // 1, iq2 = 1 and iq1 = 1.
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = ir - iq3 * neq2 * N - iq2 * N;

        // The padding must be reset for each row, because the softmax below turns these entries
        // into 0, and a 0 left there would count as a real score for the next row.
        for (int64_t i = M; i < Mup; i++) S[i] = -INFINITY;

        const T * qrow = (const T *)v2c_ptr(q, iq1 * nbq1 + iq2 * nbq2 + iq3 * nbq3);
        for (int64_t ic = 0; ic < M; ic++) {
            S[ic] = v2c_dot((int)D, (const T *)v2c_ptr(k, ic * nbk1 + iq2 * nbk2 + iq3 * nbk3), qrow);
        }
        for (int64_t i = 0; i < M; i++) S[i] *= scale;

        if (masked) {
            for (int64_t i = P; i < M; i++) {
                // Query row iq1 sits at absolute position P + iq1 and may look no further. With P
                // = 2 and N = 3, row 0 keeps columns 0 to 2 and loses 3 and 4. Column P + iq1
                // itself remains, so a masked row still has a score.
                if (i > P + iq1) S[i] = -INFINITY;
            }
        }

        // softmax, the exponentials through the fp16 table, four partial sums in double
        float max = -INFINITY;
        for (int64_t i = 0; i < M; i++) max = max > S[i] ? max : S[i];
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        for (int64_t i = 0; i < Mup; i += 4) {
            for (int j = 0; j < 4; j++) {
                float & s = S[i + j];
                if (s == -INFINITY) {
                    s = 0.0f;
                } else {
                    // Subtracting the maximum keeps the exponent at or below zero, so the
                    // exponential cannot overflow. The half's bit pattern then serves directly as
                    // the table index.
                    const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(s - max);
                    const float val = ggml_v2_table_f32_f16[ggml_v2_table_exp_f16[h]];
                    sums[j] += (double)val;
                    s = val;
                }
            }
        }
        const double total = ((0.0 + sums[0]) + sums[1] + sums[2]) + sums[3];
        // The largest score contributes exp(0) = 1, so with finite scores the total is not zero.
        const float inv = (float)(1.0 / total);
        for (int64_t i = 0; i < M; i++) S[i] *= inv;

        float * drow = (float *)v2c_ptr(dst, iq1 * nb1 + iq2 * nb2 + iq3 * nb3);
        if (f16) {
            // The dot product needs both sides in one type, so the weights are narrowed to match
            // the F16 rows of v.
            for (int64_t i = 0; i < M; i++) S16[i] = ggml_v2_fp32_to_fp16(S[i]);
            for (int64_t ic = 0; ic < D; ic++) {
                const ggml_v2_fp16_t * vrow = (const ggml_v2_fp16_t *)v2c_ptr(v, ic * nbv1 + iq2 * nbv2 + iq3 * nbv3);
                drow[ic] = v2c_dot((int)M, vrow, S16);
            }
        } else {
            for (int64_t ic = 0; ic < D; ic++) {
                const float * vrow = (const float *)v2c_ptr(v, ic * nbv1 + iq2 * nbv2 + iq3 * nbv3);
                drow[ic] = v2c_dot((int)M, vrow, S);
            }
        }
    }
}

} // namespace

// The element type of the kernel picks the template instance; the signal and the result are F32 in
// both cases.
void ggml_v2_compute_forward_conv_1d_1s(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                        tensor_t * dst) {
    if (src0->type == GGML_V2_TYPE_F16) {
        v2c_conv_1d<ggml_v2_fp16_t>(params, src0, src1, dst, 1);
    } else if (src0->type == GGML_V2_TYPE_F32) {
        v2c_conv_1d<float>(params, src0, src1, dst, 1);
    } else {
        GGML_V2_ASSERT(false);
    }
}

void ggml_v2_compute_forward_conv_1d_2s(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                        tensor_t * dst) {
    if (src0->type == GGML_V2_TYPE_F16) {
        v2c_conv_1d<ggml_v2_fp16_t>(params, src0, src1, dst, 2);
    } else if (src0->type == GGML_V2_TYPE_F32) {
        v2c_conv_1d<float>(params, src0, src1, dst, 2);
    } else {
        GGML_V2_ASSERT(false);
    }
}

void ggml_v2_compute_forward_flash_attn_f32(const params_t * params, const tensor_t * q, const tensor_t * k,
                                            const tensor_t * v, bool masked, tensor_t * dst) {
    v2c_flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn_f16(const params_t * params, const tensor_t * q, const tensor_t * k,
                                            const tensor_t * v, bool masked, tensor_t * dst) {
    v2c_flash_attn<ggml_v2_fp16_t>(params, q, k, v, masked, dst);
}

// Computes c0 * gelu(b0 * a + b1) + c1 row by row. Only one hidden row per thread exists at a
// time, so the full hidden matrix is never stored. a, b0 and c0 are F16, the biases and the result
// F32.
void ggml_v2_compute_forward_flash_ff(const params_t * params, const tensor_t * a, const tensor_t * b0,
                                      const tensor_t * b1, const tensor_t * c0, const tensor_t * c1, tensor_t * dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const size_t nba0 = a->nb[0], nba1 = a->nb[1], nba2 = a->nb[2], nba3 = a->nb[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1];
    const size_t nbb00 = b0->nb[0], nbb01 = b0->nb[1], nbb02 = b0->nb[2], nbb03 = b0->nb[3];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const size_t nbb10 = b1->nb[0];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1];
    const size_t nbc00 = c0->nb[0], nbc01 = c0->nb[1], nbc02 = c0->nb[2], nbc03 = c0->nb[3];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const size_t nbc10 = c1->nb[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_V2_ASSERT(ne0 == nea0);
    GGML_V2_ASSERT(ne1 == nea1);
    GGML_V2_ASSERT(ne2 == nea2);
    GGML_V2_ASSERT(nba0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb10 == sizeof(float));
    GGML_V2_ASSERT(nbc00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbc10 == sizeof(float));
    GGML_V2_ASSERT(neb00 == D);
    GGML_V2_ASSERT(neb10 == M);
    // Each bias is a single row, shared by all rows and slices of a; the loops below read it from
    // the start of its data without an offset.
    GGML_V2_ASSERT(neb11 == 1);
    GGML_V2_ASSERT(nec00 == M);
    GGML_V2_ASSERT(nec01 == D);
    GGML_V2_ASSERT(nec10 == D);
    GGML_V2_ASSERT(nec11 == 1);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);

    if (params->phase != GGML_V2_TASK_COMPUTE) return;

    const int64_t nr = nea1 * nea2 * nea3;
    int64_t ir0, ir1;
    v2c_split(nr, params->ith, params->task_total, &ir0, &ir1);

    // Room for M floats, then S16, then a 16-float gap before the next thread. The work buffer
    // must hold 2 * M + 16 floats per thread.
    float * const S = (float *)params->work_data + params->ith * (2 * M + 16);
    ggml_v2_fp16_t * const S16 = (ggml_v2_fp16_t *)(S + M);
    const float * const bias1 = (const float *)b1->data;
    const float * const bias2 = (const float *)c1->data;

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t ia3 = ir / (nea2 * nea1);
        const int64_t ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int64_t ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;

        const ggml_v2_fp16_t * arow = (const ggml_v2_fp16_t *)v2c_ptr(a, ia1 * nba1 + ia2 * nba2 + ia3 * nba3);
        for (int64_t ic = 0; ic < M; ic++) {
            const ggml_v2_fp16_t * brow = (const ggml_v2_fp16_t *)v2c_ptr(b0, ic * nbb01 + ia2 * nbb02 + ia3 * nbb03);
            S[ic] = v2c_dot((int)D, brow, arow);
        }
        for (int64_t i = 0; i < M; i++) S[i] += bias1[i];
        // The activation is a lookup indexed by the bits of the half, and its result is already a
        // half, ready for the F16 dot product with c0.
        for (int64_t i = 0; i < M; i++) S16[i] = ggml_v2_table_gelu_f16[ggml_v2_fp32_to_fp16(S[i])];

        float * drow = (float *)v2c_ptr(dst, ia1 * nb1 + ia2 * nb2 + ia3 * nb3);
        for (int64_t ic = 0; ic < D; ic++) {
            const ggml_v2_fp16_t * crow = (const ggml_v2_fp16_t *)v2c_ptr(c0, ic * nbc01 + ia2 * nbc02 + ia3 * nbc03);
            // Row ic of c0 holds the M weights that feed output ic, so the second layer also needs
            // one dot product per output value.
            drow[ic] = v2c_dot((int)M, crow, S16);
        }
        for (int64_t i = 0; i < D; i++) drow[i] += bias2[i];
    }
}
