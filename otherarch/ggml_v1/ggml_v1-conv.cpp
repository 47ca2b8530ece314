// ggml_v1 fused kernels: one-dimensional convolutions with stride 1 and 2, fused attention (one
// score row per task instead of the score matrix) and the fused feed-forward block, with their
// constructors.
//
// Every floating-point step is written in the order in which it is meant to be rounded; the unit
// is compiled without floating-point contraction.
#include "ggml_v1-impl.h"

#include <math.h>

namespace {

// Builds graph nodes for the fused operations and evaluates them later. The constructors check
// shapes, create an F32 result and hang the operands on src0, src1 and opt; the compute functions
// are then entered per phase and task with the same operands. The convolutions pack kernel and
// signal into the shared work area in INIT and only read it in COMPUTE, while attention and
// feed-forward do all their work in COMPUTE, each task in its own slice of the work area chosen by
// ith. Result rows are dealt out in blocks of ceil(n / nth), so tasks write disjoint rows.
typedef struct ggml_v1_tensor tensor_t;
typedef struct ggml_v1_context context_t;
typedef struct ggml_v1_compute_params params_t;

// Hands t back unchanged, so a creation call can be wrapped in place and a null result stops
// before a field is written.
tensor_t * v1c_checked(tensor_t * t) {
    GGML_V1_ASSERT(t != NULL && "tensor creation failed: context memory exhausted");
    return t;
}

// Shared constructor of both strides: a is the kernel [width, input channels, output channels], b
// the signal [length, input channels], and the result is [ne0, output channels]. The caller picks
// ne0, which later decides how many positions are computed.
tensor_t * v1c_conv(context_t * ctx, tensor_t * a, tensor_t * b, enum ggml_v1_op op, int32_t ne0) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(b));
    GGML_V1_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V1_ASSERT(a->ne[3] == 1);
    // The backward pass has no rule for these operations, so a source that wants a gradient is
    // refused here and the result carries none.
    if (a->grad || b->grad) {
        GGML_V1_ASSERT(false);
    }
    tensor_t * result = v1c_checked(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, a->ne[2]));
    result->op = op;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// The offset is in bytes, as the nb strides are. The pointer is writable even for a const tensor,
// so sources and results share this helper.
inline char * v1c_ptr(const tensor_t * t, size_t off) { return (char *) t->data + off; }

inline float v1c_dot(int n, const float * x, const float * y) {
    float s;
    ggml_v1_vec_dot_f32(n, &s, x, y);
    return s;
}
// Overload for fp16 rows; the templates below pick the right one through T alone.
inline float v1c_dot(int n, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) {
    float s;
    ggml_v1_vec_dot_f16(n, &s, x, y);
    return s;
}

// Only float and fp16 have a definition. It brings the F32 signal into the kernel's element type,
// since a dot product needs both rows in one type.
template <typename T> inline T v1c_from_f32(float v);
template <> inline float v1c_from_f32<float>(float v) { return v; }
template <> inline ggml_v1_fp16_t v1c_from_f32<ggml_v1_fp16_t>(float v) { return v1_fp32_to_fp16(v); }

// The 16 bits of x rounded to fp16 are the table index, so the result has fp16 precision although
// it is returned as float.
inline float v1c_exp(float x) { return v1_f16(ggml_v1_table_exp_f16[v1_fp32_to_fp16(x)]); }

// The work area, in elements of T: the kernel as ne02 x nk rows of ew0 channels, then the signal
// as (ne10 + 2 nh) rows of ew0 channels with nh zero rows at both ends; channels from ne01 to ew0
// stay zero, so every tap is one dot product over ew0 channels.
template <typename T>
void v1c_conv_1d(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst, int stride) {
    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const int ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const size_t nb1 = dst->nb[1];

    GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
    GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
    // An odd width gives a middle tap, and the loop from -nh to nh then makes exactly nk steps.
    // With nk = 4, nh would be 2 and the loop would make five.
    GGML_V1_ASSERT(ne00 % 2 == 1);
    // The size of T stands for the kernel's element type; the stride check makes sure the elements
    // are adjacent.
    if (sizeof(T) == sizeof(ggml_v1_fp16_t)) {
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nb00 == sizeof(float));
    }
    GGML_V1_ASSERT(nb10 == sizeof(float));

    const int nk = ne00;
    const int nh = nk / 2;
    // Channels rounded up to a multiple of 32, so the dot product has no leftover elements: 80
    // becomes 111 / 32 * 32 = 96, and 512 stays 512.
    const int ew0 = (ne01 + 31) / 32 * 32;

    // INIT fills the whole shared area without splitting it by task, so it must be over before any
    // task computes.
    if (params->phase == GGML_V1_TASK_INIT) {
        // The channel padding and the zero rows around the signal are never written below; they
        // rely on this clearing.
        memset(params->work_data, 0, params->wsize);
        T * const wk = (T *) params->work_data;
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                for (int i00 = 0; i00 < ne00; ++i00) {
                    T v;
                    memcpy(&v, v1c_ptr(src0, (size_t) i00 * nb00 + (size_t) i01 * nb01 + (size_t) i02 * nb02), sizeof(T));
                    // Turns the kernel round so that the channels of one tap are adjacent. With nk
                    // = 3 and ew0 = 32, tap 2 of channel 5 of output 1 goes to 96 + 64 + 5 = 165.
                    wk[(size_t) i02 * nk * ew0 + (size_t) i00 * ew0 + i01] = v;
                }
            }
        }
        T * const ws = wk + (size_t) ne02 * nk * ew0;
        for (int i11 = 0; i11 < ne11; ++i11) {
            for (int i10 = 0; i10 < ne10; ++i10) {
                float v;
                memcpy(&v, v1c_ptr(src1, (size_t) i10 * nb10 + (size_t) i11 * nb11), sizeof(v));
                // Shifted by nh rows: with nh = 1, position 0 lands in row 1 and row 0 stays zero.
                ws[(size_t) (i10 + nh) * ew0 + i11] = v1c_from_f32<T>(v);
            }
        }
        return;
    }
    if (params->phase == GGML_V1_TASK_FINALIZE) {
        return;
    }

    const T * const wk = (const T *) params->work_data;
    // Must be the same offset as in INIT, as the layout is not stored anywhere.
    const T * const ws = wk + (size_t) ne02 * nk * ew0;
    const int nth = params->task_total;
    // Rounded up, so the last tasks may get less or nothing: 5 rows over 4 tasks give dr = 2 and
    // the ranges 0-2, 2-4, 4-5 and an empty one.
    const int dr = (ne02 + nth - 1) / nth;
    const int i1a = dr * params->ith;
    const int i1b = i1a + dr < ne02 ? i1a + dr : ne02;
    // the result row holds dst->ne[0] values: every position for stride 1, every second one
    // (from 0) for stride 2, so an odd signal length leaves its last position out
    const int nout = dst->ne[0];
    for (int i1 = i1a; i1 < i1b; ++i1) {
        float * drow = (float *) v1c_ptr(dst, (size_t) i1 * nb1);
        for (int o = 0; o < nout; ++o) {
            const int i0 = o * stride;
            drow[o] = 0.0f;
            // Tap k pairs kernel row nh + k with padded signal row i0 + nh + k, so the kernel is
            // applied unflipped. For nh = 1 and i0 = 0 these are signal rows 0, 1 and 2: a zero
            // row, then positions 0 and 1. The float sum takes the taps in this order, which fixes
            // its rounding.
            for (int k = -nh; k <= nh; ++k) {
                drow[o] = drow[o] + v1c_dot(ew0, wk + (size_t) i1 * nk * ew0 + (size_t) (nh + k) * ew0,
                                            ws + (size_t) (i0 + nh + k) * ew0);
            }
        }
    }
}

// For each query row: score it against all M keys, scale, mask, apply softmax, then form each
// output channel as the dot product of the weights with one row of v. Only one row of scores
// exists at a time, which is why the scratch per task depends on M and not on N.
template <typename T>
void v1c_flash_attn(const params_t * params, const tensor_t * q, const tensor_t * k, const tensor_t * v, bool masked,
                    tensor_t * dst) {
    const int neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const size_t nbq0 = q->nb[0], nbq1 = q->nb[1], nbq2 = q->nb[2], nbq3 = q->nb[3];
    const int nek0 = k->ne[0], nek1 = k->ne[1];
    const size_t nbk0 = k->nb[0], nbk1 = k->nb[1], nbk2 = k->nb[2], nbk3 = k->nb[3];
    const int nev1 = v->ne[1];
    const size_t nbv0 = v->nb[0], nbv1 = v->nb[1], nbv2 = v->nb[2], nbv3 = v->nb[3];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int D = neq0;
    const int N = neq1;
    // Keys in excess of the queries come first: query row iq1 lines up with key P + iq1.
    const int P = nek1 - N;
    const int M = P + N;
    // Rounded up to a multiple of 4 because the softmax below walks in groups of four; M = 5 gives
    // 8.
    const int Mup = (M + 3) / 4 * 4;
    const bool f16 = sizeof(T) == sizeof(ggml_v1_fp16_t);

    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    GGML_V1_ASSERT(P >= 0);
    if (f16) {
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    } else {
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V1_ASSERT(nek0 == D);
    // v is stored with one row per output channel, its elements running over the key positions.
    GGML_V1_ASSERT(nev1 == D);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }

    // Computed in double and rounded to float once; D = 64 gives 0.125.
    const float scale = (float) (1.0 / sqrt((double) D));
    const int nr = N * neq2 * neq3;
    const int nth = params->task_total;
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    // One slice per task: Mup floats of scores, for fp16 another Mup floats of room for S16, and
    // 16 floats (64 bytes) of gap that keep neighbouring tasks' writes apart. For fp16 with M = 5
    // the step is 32 floats, so task 2 starts at float 64.
    float * const S = (float *) params->work_data + (size_t) params->ith * (f16 ? 2 * Mup + 16 : Mup + 16);
    ggml_v1_fp16_t * const S16 = (ggml_v1_fp16_t *) (S + Mup);

    for (int ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into matrix indices and row. With N = 4 and neq2 = 2, ir = 13
        // gives iq3 = 1, iq2 = 1 and iq1 = 1.
        const int iq3 = ir / (neq2 * N);
        const int iq2 = (ir - iq3 * neq2 * N) / N;
        const int iq1 = ir - iq3 * neq2 * N - iq2 * N;

        // The padding must count as masked, or it would add to the softmax sum. It is set again
        // for every row because the softmax overwrites it with zeros.
        for (int i = M; i < Mup; ++i) {
            S[i] = -INFINITY;
        }
        const T * qrow = (const T *) v1c_ptr(q, (size_t) iq1 * nbq1 + (size_t) iq2 * nbq2 + (size_t) iq3 * nbq3);
        for (int ic = 0; ic < M; ++ic) {
            S[ic] = v1c_dot(D, (const T *) v1c_ptr(k, (size_t) ic * nbk1 + (size_t) iq2 * nbk2 + (size_t) iq3 * nbk3),
                            qrow);
        }
        for (int i = 0; i < M; ++i) {
            S[i] = S[i] * scale;
        }
        // Hides keys later than the query: with P = 2 and iq1 = 1, keys 0 to 3 stay and those from
        // 4 on are masked. Key P + iq1 itself always stays.
        if (masked) {
            for (int i = P; i < M; ++i) {
                if (i > P + iq1) {
                    S[i] = -INFINITY;
                }
            }
        }

        // Subtracting the largest score makes the largest exponent 0, so the exponentials stay at
        // or below 1 and cannot overflow fp16.
        double max = -INFINITY;
        for (int i = 0; i < M; ++i) {
            max = max > (double) S[i] ? max : (double) S[i];
        }
        const float maxf = (float) max;
        // One double sum for each index modulo 4, added up afterwards in the order 0 to 3; another
        // grouping could change the rounded total.
        double sj[4] = {0.0, 0.0, 0.0, 0.0};
        for (int i = 0; i < Mup; i += 4) {
            for (int j = 0; j < 4; ++j) {
                // Masked entries become exactly 0 without a table lookup and leave the sums alone.
                if (S[i + j] == -INFINITY) {
                    S[i + j] = 0.0f;
                } else {
                    const float val = v1c_exp(S[i + j] - maxf);
                    sj[j] += (double) val;
                    S[i + j] = val;
                }
            }
        }
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            // Added in double but rounded to float after every step, so this is not the same as
            // one double sum rounded at the end.
            sum = (float) ((double) sum + sj[j]);
        }
        const float inv = 1.0f / sum;
        for (int i = 0; i < M; ++i) {
            S[i] = S[i] * inv;
        }

        float * drow = (float *) v1c_ptr(dst, (size_t) iq1 * nb1 + (size_t) iq2 * nb2 + (size_t) iq3 * nb3);
        // Both branches are compiled for either T, hence the explicit casts of v's rows; only the
        // one matching T runs.
        if (f16) {
            for (int i = 0; i < M; ++i) {
                // v's rows are fp16 here, and the fp16 dot product needs the weights in the same
                // type.
                S16[i] = v1_fp32_to_fp16(S[i]);
            }
            for (int ic = 0; ic < D; ++ic) {
                const ggml_v1_fp16_t * vrow =
                    (const ggml_v1_fp16_t *) v1c_ptr(v, (size_t) ic * nbv1 + (size_t) iq2 * nbv2 + (size_t) iq3 * nbv3);
                drow[ic] = v1c_dot(M, vrow, S16);
            }
        } else {
            for (int ic = 0; ic < D; ++ic) {
                const float * vrow =
                    (const float *) v1c_ptr(v, (size_t) ic * nbv1 + (size_t) iq2 * nbv2 + (size_t) iq3 * nbv3);
                drow[ic] = v1c_dot(M, vrow, S);
            }
        }
    }
}

} // namespace

// Keeps the signal's length, since the kernel's half width of zeros is added at both ends.
struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b) {
    return v1c_conv(ctx, a, b, GGML_V1_OP_CONV_1D_1S, b->ne[0]);
}

struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b) {
    // Integer division: a signal of 7 gives 3 results, at positions 0, 2 and 4.
    return v1c_conv(ctx, a, b, GGML_V1_OP_CONV_1D_2S, b->ne[0] / 2);
}

// The result takes q's shape, one output row per query row. The mask choice travels as a
// one-element integer tensor, which the dispatcher reads back when the node is evaluated.
struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                           struct ggml_v1_tensor * k, struct ggml_v1_tensor * v, bool masked) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(k, q));
    if (q->grad || k->grad || v->grad) {
        GGML_V1_ASSERT(false);
    }
    tensor_t * result = v1c_checked(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, q->ne));
    tensor_t * flag = v1c_checked(ggml_v1_new_i32(ctx, masked ? 1 : 0));
    result->op = GGML_V1_OP_FLASH_ATTN;
    result->grad = NULL;
    result->src0 = q;
    result->src1 = k;
    // The dispatcher reads v from slot 0 and the flag from slot 1, so the order must match there.
    result->opt[0] = v;
    result->opt[1] = flag;
    return result;
}

// a is the input, b0 and b1 the matrix and bias of the first layer, c0 and c1 those of the second.
// The second layer maps back to a's row length, so the result has a's shape.
struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                         struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1) {
    // Only b0 is checked against a here; the shapes of the other operands are checked when the
    // node is evaluated.
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(b0, a));
    if (a->grad || b0->grad || b1->grad || c0->grad || c1->grad) {
        GGML_V1_ASSERT(false);
    }
    tensor_t * result = v1c_checked(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, a->ne));
    result->op = GGML_V1_OP_FLASH_FF;
    result->grad = NULL;
    result->src0 = a;
    result->src1 = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

// The kernel's type selects the type of the work area; the signal must be F32 in both cases.
void ggml_v1_compute_forward_conv_1d_1s(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                        tensor_t * dst) {
    if (src0->type == GGML_V1_TYPE_F16) {
        v1c_conv_1d<ggml_v1_fp16_t>(params, src0, src1, dst, 1);
    } else if (src0->type == GGML_V1_TYPE_F32) {
        v1c_conv_1d<float>(params, src0, src1, dst, 1);
    } else {
        GGML_V1_ASSERT(false);
    }
}

// Packs its operands exactly as stride 1 does; only the step between computed positions differs.
void ggml_v1_compute_forward_conv_1d_2s(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                        tensor_t * dst) {
    if (src0->type == GGML_V1_TYPE_F16) {
        v1c_conv_1d<ggml_v1_fp16_t>(params, src0, src1, dst, 2);
    } else if (src0->type == GGML_V1_TYPE_F32) {
        v1c_conv_1d<float>(params, src0, src1, dst, 2);
    } else {
        GGML_V1_ASSERT(false);
    }
}

void ggml_v1_compute_forward_flash_attn_f32(const params_t * params, const tensor_t * q, const tensor_t * k,
                                            const tensor_t * v, bool masked, tensor_t * dst) {
    v1c_flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v1_compute_forward_flash_attn_f16(const params_t * params, const tensor_t * q, const tensor_t * k,
                                            const tensor_t * v, bool masked, tensor_t * dst) {
    v1c_flash_attn<ggml_v1_fp16_t>(params, q, k, v, masked, dst);
}

// For each row of a: multiply by b0 and add b1, apply GELU, multiply by c0 and add c1. D is the
// row length of a and of the result, M the width between the two layers.
void ggml_v1_compute_forward_flash_ff(const params_t * params, const tensor_t * a, const tensor_t * b0,
                                      const tensor_t * b1, const tensor_t * c0, const tensor_t * c1, tensor_t * dst) {
    const int nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const size_t nba0 = a->nb[0], nba1 = a->nb[1], nba2 = a->nb[2], nba3 = a->nb[3];
    const int neb00 = b0->ne[0], neb01 = b0->ne[1];
    const size_t nbb00 = b0->nb[0], nbb01 = b0->nb[1], nbb02 = b0->nb[2], nbb03 = b0->nb[3];
    const int neb10 = b1->ne[0], neb11 = b1->ne[1];
    const size_t nbb10 = b1->nb[0];
    const int nec00 = c0->ne[0], nec01 = c0->ne[1];
    const size_t nbc00 = c0->nb[0], nbc01 = c0->nb[1], nbc02 = c0->nb[2], nbc03 = c0->nb[3];
    const int nec10 = c1->ne[0], nec11 = c1->ne[1];
    const size_t nbc10 = c1->nb[0];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int D = nea0;
    const int M = neb01;

    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);
    // The input and both matrices must have fp16-sized elements, the two biases float-sized ones.
    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));
    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    GGML_V1_ASSERT(neb11 == 1);
    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->phase != GGML_V1_TASK_COMPUTE) {
        return;
    }

    const int nr = nea1 * nea2 * nea3;
    const int nth = params->task_total;
    const int dr = (nr + nth - 1) / nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    // M floats for the first layer's results, then room for their fp16 activations, then a gap of
    // 16 floats before the next task's slice.
    float * const S = (float *) params->work_data + (size_t) params->ith * (2 * M + 16);
    ggml_v1_fp16_t * const S16 = (ggml_v1_fp16_t *) (S + M);
    // Each bias is a single row, added to every row of the batch.
    const float * const bias1 = (const float *) b1->data;
    const float * const bias2 = (const float *) c1->data;

    for (int ir = ir0; ir < ir1; ++ir) {
        // i2 and i3 also select the matrices of b0 and c0, so each matrix of a is multiplied by
        // its own pair.
        const int i3 = ir / (nea2 * nea1);
        const int i2 = (ir - i3 * nea2 * nea1) / nea1;
        const int i1 = ir - i3 * nea2 * nea1 - i2 * nea1;

        const ggml_v1_fp16_t * arow =
            (const ggml_v1_fp16_t *) v1c_ptr(a, (size_t) i1 * nba1 + (size_t) i2 * nba2 + (size_t) i3 * nba3);
        for (int ic = 0; ic < M; ++ic) {
            const ggml_v1_fp16_t * brow =
                (const ggml_v1_fp16_t *) v1c_ptr(b0, (size_t) ic * nbb01 + (size_t) i2 * nbb02 + (size_t) i3 * nbb03);
            S[ic] = v1c_dot(D, brow, arow);
        }
        for (int i = 0; i < M; ++i) {
            S[i] = S[i] + bias1[i];
        }
        for (int i = 0; i < M; ++i) {
            // The table entry stays in fp16, because the dot product with c0's rows takes it in
            // that form.
            S16[i] = ggml_v1_table_gelu_f16[v1_fp32_to_fp16(S[i])];
        }
        float * drow = (float *) v1c_ptr(dst, (size_t) i1 * nb1 + (size_t) i2 * nb2 + (size_t) i3 * nb3);
        for (int ic = 0; ic < D; ++ic) {
            const ggml_v1_fp16_t * crow =
                (const ggml_v1_fp16_t *) v1c_ptr(c0, (size_t) ic * nbc01 + (size_t) i2 * nbc02 + (size_t) i3 * nbc03);
            drow[ic] = v1c_dot(M, crow, S16);
        }
        for (int i = 0; i < D; ++i) {
            drow[i] = drow[i] + bias2[i];
        }
    }
}
