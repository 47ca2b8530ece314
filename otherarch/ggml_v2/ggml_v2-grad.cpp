// ggml_v2 automatic differentiation: the backward graph of a forward graph.
//
// The forward graph is walked from its last node to its first; every node with a gradient pushes
// that gradient into the gradients of its sources through ordinary graph nodes. With `keep` the
// gradients are first detached (fresh tensors) and every accumulation runs in place on them.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"

#include <string.h>

// Builds the nodes that will compute gradients by the chain rule; it does no tensor arithmetic
// itself. ggml_v2_build_backward hands each node that has a gradient to v2_compute_backward, which
// picks the derivative rule by operation and replaces the grad pointers of the node's sources with
// accumulation nodes. Those pointers are the state shared between steps, so a node may be handled
// only after all its consumers have added their part. Finally the gradients of trainable nodes are
// expanded into a copy of the forward graph. Strides, offsets and other integer parameters are
// read from tensor data during the build, so they must already be set.
typedef struct ggml_v2_tensor tensor_t;
typedef struct ggml_v2_context context_t;

namespace {

// Adds b into the window of a given by byte strides and a byte offset; the result has the shape of
// a. Callers must keep the returned node, because the out-of-place form leaves a unchanged.
tensor_t * v2_acc_impl(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset, bool inplace) {
    return inplace ? ggml_v2_acc_inplace(ctx, a, b, nb1, nb2, nb3, offset) : ggml_v2_acc(ctx, a, b, nb1, nb2, nb3, offset);
}

// g += x (in place on g with inplace)
tensor_t * v2_add_impl(context_t * ctx, tensor_t * g, tensor_t * x, bool inplace) {
    return inplace ? ggml_v2_add_inplace(ctx, g, x) : ggml_v2_add(ctx, g, x);
}

// g -= x, for derivatives with a minus sign; it spares a separate negation node.
tensor_t * v2_sub_impl(context_t * ctx, tensor_t * g, tensor_t * x, bool inplace) {
    return inplace ? ggml_v2_sub_inplace(ctx, g, x) : ggml_v2_sub(ctx, g, x);
}

// Here x holds a single value, which is added to every element of g.
tensor_t * v2_add1_impl(context_t * ctx, tensor_t * g, tensor_t * x, bool inplace) {
    return inplace ? ggml_v2_add1_inplace(ctx, g, x) : ggml_v2_add1(ctx, g, x);
}

// value i of an I32 parameter tensor, widened with its sign
int64_t v2_param(const tensor_t * p, int i) {
    return (int64_t)((const int32_t *)p->data)[i];
}

// Needs tensor->grad set and complete. A source without a gradient is skipped. Each rule stores
// the new sum back into the source's grad before the next source is read, so a tensor used as both
// operands collects both contributions.
void v2_compute_backward(context_t * ctx, tensor_t * tensor, bool inplace) {
    tensor_t * src0 = tensor->src0;
    tensor_t * src1 = tensor->src1;
    tensor_t * G = tensor->grad;

    switch (tensor->op) {
        // Nothing flows back: a leaf has no sources, and the sign and step functions are flat
        // except at their jump.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP:
            break;
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            break;
        case GGML_V2_OP_ADD:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            if (src1->grad) src1->grad = v2_add_impl(ctx, src1->grad, G, inplace);
            break;
        case GGML_V2_OP_ADD1:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            // the scalar was added to every element: its gradient is the sum of G over all of them
            if (src1->grad) src1->grad = v2_add_impl(ctx, src1->grad, ggml_v2_sum(ctx, G), inplace);
            break;
        case GGML_V2_OP_ACC:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            if (src1->grad) {
                // Five integers describe the window: three byte strides, the byte offset, and a
                // fifth value not read here.
                GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
                GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
                const size_t nb1 = (size_t)v2_param(tensor->opt[0], 0);
                const size_t nb2 = (size_t)v2_param(tensor->opt[0], 1);
                const size_t nb3 = (size_t)v2_param(tensor->opt[0], 2);
                const size_t offset = (size_t)v2_param(tensor->opt[0], 3);
                tensor_t * g1 = src1->grad;
                // src1 only influenced its window of the result, so it gets that window of G. With
                // F32 rows of 4 values, nb1 = 16, offset 4 and a 2x2 window, the view covers
                // elements 1, 2, 5 and 6.
                tensor_t * v = ggml_v2_view_4d(ctx, G, g1->ne[0], g1->ne[1], g1->ne[2], g1->ne[3], nb1, nb2, nb3, offset);
                // The window's rows lie nb1 bytes apart, so they are packed by the copy before the
                // reshape, which needs contiguous data.
                src1->grad = v2_add_impl(ctx, g1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), g1), inplace);
            }
            break;
        case GGML_V2_OP_SUB:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            if (src1->grad) src1->grad = v2_sub_impl(ctx, src1->grad, G, inplace);
            break;
        case GGML_V2_OP_MUL:
            // Product rule: each factor receives G times the other. For x * x the two lines
            // together give 2 * x * G.
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_mul(ctx, src1, G), inplace);
            if (src1->grad) src1->grad = v2_add_impl(ctx, src1->grad, ggml_v2_mul(ctx, src0, G), inplace);
            break;
        case GGML_V2_OP_DIV:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_div(ctx, G, src1), inplace);
            if (src1->grad) {
                // The derivative by the divisor is -a / b^2, obtained from the finished quotient
                // as -(a / b) / b. For a = 6, b = 2 the result is 3 and q is 1.5, which equals 6 /
                // 4.
                tensor_t * q = ggml_v2_div(ctx, tensor, src1);
                src1->grad = v2_sub_impl(ctx, src1->grad, ggml_v2_mul(ctx, G, q), inplace);
            }
            break;
        case GGML_V2_OP_SQR:
            if (src0->grad) {
                tensor_t * two = ggml_v2_new_f32(ctx, 2.0f);
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_scale(ctx, ggml_v2_mul(ctx, src0, G), two), inplace);
            }
            break;
        case GGML_V2_OP_SQRT:
            if (src0->grad) {
                // 0.5 / sqrt(x), with the forward result serving as the root: x = 16 gives 0.5 / 4
                // = 0.125.
                tensor_t * half = ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor);
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_mul(ctx, G, ggml_v2_div(ctx, half, tensor)), inplace);
            }
            break;
        case GGML_V2_OP_LOG:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_div(ctx, G, src0), inplace);
            break;
        case GGML_V2_OP_SUM:
            // Every element contributed with weight 1, so the single value in G goes to all of
            // them.
            if (src0->grad) src0->grad = v2_add1_impl(ctx, src0->grad, G, inplace);
            break;
        case GGML_V2_OP_SUM_ROWS:
            // Each row was reduced to one value; repeating G along the row gives that value back
            // to every element of it.
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_repeat(ctx, G, src0->grad), inplace);
            break;
        case GGML_V2_OP_REPEAT:
            if (src0->grad) {
                // A source element was copied to several places, so its gradient is the sum of G
                // over the copies. Only the first two extents are handled below, hence the limit
                // on dimensions.
                GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
                const int nc = (int)tensor->ne[0];
                const int nr = (int)tensor->ne[1];
                const int nc0 = (int)src0->ne[0];
                const int nr0 = (int)src0->ne[1];
                const int ncr = nc / nc0;
                const int nrr = nr / nr0;
                // a shape only: [nc0, ncr, nr0, nrr]
                tensor_t * shape = ggml_v2_new_tensor_4d(ctx, G->type, nc0, ncr, nr0, nrr);
                // Example: a 2x3 source repeated to 4x6 has ncr = 2 and nrr = 2, so G is read as
                // [2, 2, 3, 2]: position in a row, copy across, row, copy down.
                tensor_t * r = ggml_v2_reshape(ctx, G, shape);
                // Brings the two source axes together, [2, 3, 2, 2] in the example. The copy makes
                // the permuted data contiguous for the next reshape.
                r = ggml_v2_cont(ctx, ggml_v2_permute(ctx, r, 0, 2, 1, 3));
                // One row per copy: [6, 4], six source elements by four copies.
                r = ggml_v2_reshape_2d(ctx, r, (int64_t)nc0 * nr0, (int64_t)ncr * nrr);
                // The sum runs along the first axis, so the copies are transposed into it: [4, 6]
                // becomes [1, 6]. The transpose and reshape after it restore [2, 3].
                r = ggml_v2_sum_rows(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, r)));
                r = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, r));
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_reshape(ctx, r, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_ABS:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), G), inplace);
            break;
        case GGML_V2_OP_NEG:
            if (src0->grad) src0->grad = v2_sub_impl(ctx, src0->grad, G, inplace);
            break;
        case GGML_V2_OP_RELU:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), G), inplace);
            break;
        case GGML_V2_OP_SILU:
            // The helper takes the input src0, not the activation's output, together with G.
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_silu_back(ctx, src0, G), inplace);
            break;
        case GGML_V2_OP_RMS_NORM:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_rms_norm_back(ctx, src0, G), inplace);
            break;
        case GGML_V2_OP_MUL_MAT:
            if (src0->grad) {
                // Extents for src0 [4, 3] and src1 [4, 2], so G is [3, 2]: gt is [2, 3], bt is [2,
                // 4], their product is [3, 4], and the last transpose gives [4, 3], the shape of
                // src0.
                tensor_t * gt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, G));
                tensor_t * bt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
                tensor_t * p = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, gt, bt)));
                src0->grad = v2_add_impl(ctx, src0->grad, p, inplace);
            }
            if (src1->grad) {
                // With the same extents, at is [3, 4] and its product with G [3, 2] is [4, 2], the
                // shape of src1.
                tensor_t * at = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0));
                src1->grad = v2_add_impl(ctx, src1->grad, ggml_v2_mul_mat(ctx, at, G), inplace);
            }
            break;
        case GGML_V2_OP_SCALE:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_scale(ctx, G, src1), inplace);
            if (src1->grad) {
                // The one factor scaled every element, so its gradient sums G * src0 over all of
                // them.
                src1->grad = v2_add_impl(ctx, src1->grad, ggml_v2_sum(ctx, ggml_v2_mul(ctx, G, src0)), inplace);
            }
            break;
        // The result is src0 with a window overwritten by src1. For G = [1, 2, 3, 4] and a window
        // over the middle two, src0 receives [1, 0, 0, 4] and src1 receives [2, 3].
        case GGML_V2_OP_SET: {
            GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
            GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
            const size_t nb1 = (size_t)v2_param(tensor->opt[0], 0);
            const size_t nb2 = (size_t)v2_param(tensor->opt[0], 1);
            const size_t nb3 = (size_t)v2_param(tensor->opt[0], 2);
            const size_t offset = (size_t)v2_param(tensor->opt[0], 3);
            if (src0->grad || src1->grad) {
                GGML_V2_ASSERT(src0->type == tensor->type);
                GGML_V2_ASSERT(tensor->grad->type == tensor->type);
                if (src1->grad) {
                    GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
                }
                // the part of G over the written region; its extents are those of the written
                // values (x1's gradient has x1's shape, and x1 need not have one)
                tensor_t * v = ggml_v2_view_4d(ctx, G, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3], nb1, nb2,
                                               nb3, offset);
                if (src0->grad) {
                    // Adding the negated window to G zeroes it, since the overwritten values of
                    // src0 had no effect. This is never done in place: G is still the node's own
                    // gradient, and v looks into it for src1.
                    tensor_t * cleared = v2_acc_impl(ctx, G, ggml_v2_neg(ctx, v), nb1, nb2, nb3, offset, false);
                    src0->grad = v2_add_impl(ctx, src0->grad, cleared, inplace);
                }
                if (src1->grad) {
                    src1->grad = v2_add_impl(ctx, src1->grad, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), src1->grad),
                                             inplace);
                }
            }
        } break;
        case GGML_V2_OP_CONT:
            if (src0->grad) {
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                src0->grad = v2_add_impl(ctx, src0->grad, G, inplace);
            }
            break;
        case GGML_V2_OP_RESHAPE:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_reshape(ctx, G, src0->grad), inplace);
            break;
        case GGML_V2_OP_VIEW:
            if (src0->grad) {
                uint64_t off64;
                // The view's byte offset occupies the first eight bytes of extra; memcpy reads it
                // without assuming alignment.
                memcpy(&off64, tensor->extra, sizeof(off64));
                size_t offset = (size_t)off64;
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                // Offset and strides are in bytes of the source's type, but they will address its
                // gradient. For an F16 source with an F32 gradient, offset 6 becomes 6 / 2 * 4 =
                // 12. The asserts ensure that the divisions lose nothing.
                if (src0->type != src0->grad->type) {
                    // strides and offset counted in elements of the gradient's type
                    const size_t n0 = ggml_v2_type_size(src0->type);
                    const size_t ng = ggml_v2_type_size(src0->grad->type);
                    GGML_V2_ASSERT(offset % n0 == 0);
                    GGML_V2_ASSERT(nb1 % n0 == 0);
                    GGML_V2_ASSERT(nb2 % n0 == 0);
                    GGML_V2_ASSERT(nb3 % n0 == 0);
                    offset = offset / n0 * ng;
                    nb1 = nb1 / n0 * ng;
                    nb2 = nb2 / n0 * ng;
                    nb3 = nb3 / n0 * ng;
                }
                // Only the viewed part of the source receives G. The strides fit because the
                // gradient is taken to have the source's layout, apart from the element size.
                src0->grad = v2_acc_impl(ctx, src0->grad, G, nb1, nb2, nb3, offset, inplace);
            }
            break;
        case GGML_V2_OP_PERMUTE:
            if (src0->grad) {
                const int a0 = tensor->extra[0] & 3;
                const int a1 = tensor->extra[1] & 3;
                const int a2 = tensor->extra[2] & 3;
                const int a3 = tensor->extra[3] & 3;
                // Builds the inverse permutation: source axis i went to position a_i, so q[a_i] =
                // i sends it back. Axes (1, 2, 0, 3) give q = (2, 0, 1, 3). As the four axes are
                // distinct, every entry gets set.
                int q[4] = {0, 0, 0, 0};
                q[a0] = 0;
                q[a1] = 1;
                q[a2] = 2;
                q[a3] = 3;
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_permute(ctx, G, q[0], q[1], q[2], q[3]), inplace);
            }
            break;
        case GGML_V2_OP_TRANSPOSE:
            if (src0->grad) src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_transpose(ctx, G), inplace);
            break;
        case GGML_V2_OP_GET_ROWS:
            if (src0->grad) {
                // Row i of G belongs to the source row numbered by entry i of src1; src0->grad is
                // passed to give the target its shape.
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_get_rows_back(ctx, G, src1, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            // Masked elements are constants in the result, whether infinite or zero, so in both
            // cases their gradient is cleared and the rest passes through.
            if (src0->grad) {
                // Read now and fixed into the backward graph; a later change of src1 does not
                // reach this node.
                const int n_past = ((const int32_t *)src1->data)[0];
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_diag_mask_zero(ctx, G, n_past), inplace);
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            if (src0->grad) {
                const int64_t ne0 = tensor->ne[0];
                const int64_t r = tensor->ne[1] * tensor->ne[2];
                const int64_t ne3 = tensor->ne[3];
                // Each row becomes a matrix of its own, [ne0, 1], with axes 1 and 2 folded into r,
                // so that the products below work row by row.
                tensor_t * y2 = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, r, ne3));
                tensor_t * g2 = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, G), ne0, 1, r, ne3));
                // Turned to [1, ne0], so its product with itself is the ne0 x ne0 outer product of
                // the row.
                tensor_t * y2t = ggml_v2_cont(ctx, ggml_v2_permute(ctx, y2, 1, 0, 2, 3));
                // Jacobian diag(y) - y y^T of every row
                tensor_t * jac = ggml_v2_sub(ctx, ggml_v2_diag(ctx, y2), ggml_v2_mul_mat(ctx, y2t, y2t));
                // The Jacobian is symmetric and needs no transpose. For y = [0.25, 0.75] its rows
                // are [0.1875, -0.1875] and [-0.1875, 0.1875], so G = [1, 0] yields [0.1875,
                // -0.1875]. It takes ne0 * ne0 values per row, 1024 for a row of 32.
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_reshape(ctx, ggml_v2_mul_mat(ctx, jac, g2), src0->grad),
                                         inplace);
            }
            break;
        case GGML_V2_OP_ROPE:
            if (src0->grad) {
                const int32_t * p = (const int32_t *)src1->data;
                // The transpose of a rotation is the rotation by the opposite angle, so G is
                // turned back with the same three parameters.
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_rope_back(ctx, G, p[0], p[1], p[2]), inplace);
            }
            break;
        case GGML_V2_OP_ROPE_BACK:
            if (src0->grad) {
                const int32_t * p = (const int32_t *)src1->data;
                src0->grad = v2_add_impl(ctx, src0->grad, ggml_v2_rope(ctx, G, p[0], p[1], p[2]), inplace);
            }
            break;
        // These operations have no rule and stop the build when a node with a gradient uses one,
        // even if none of its sources wants a gradient.
        case GGML_V2_OP_MEAN:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_GET_ROWS_BACK:
        case GGML_V2_OP_DIAG:
        case GGML_V2_OP_ALIBI:
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S:
        case GGML_V2_OP_FLASH_ATTN:
        case GGML_V2_OP_FLASH_FF:
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
        case GGML_V2_OP_COUNT:
        default:
            GGML_V2_ASSERT(false);
            break;
    }
}

} // namespace

// Returns the extended graph by value. The nodes are shared with gf, so their grad pointers change
// there too. An empty graph is rejected.
extern "C" struct ggml_v2_cgraph ggml_v2_build_backward(context_t * ctx, struct ggml_v2_cgraph * gf, bool keep) {
    struct ggml_v2_cgraph result = *gf;

    GGML_V2_ASSERT(gf->n_nodes > 0);

    if (keep) {
        for (int i = 0; i < gf->n_nodes; i++) {
            tensor_t * node = gf->nodes[i];
            if (node->grad) {
                // The fresh tensor takes the node's type and shape. Nothing here fills it, and the
                // in-place sums start from its contents, so it must be zeroed, and the output's
                // gradient seeded, before the graph is computed.
                node->grad = ggml_v2_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    // Nodes are stored after their sources, so going backwards reaches each one when all its
    // consumers have contributed. The grad pointer is read afresh, as earlier steps may have
    // replaced it.
    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        tensor_t * node = gf->nodes[i];
        if (node->grad) {
            v2_compute_backward(ctx, node, keep);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        tensor_t * node = gf->nodes[i];
        if (node->trainable) {
            // Expansion pulls in whatever this gradient depends on; gradient nodes that lead to no
            // trainable tensor stay out of the result.
            ggml_v2_build_forward_expand(&result, node->grad);
        }
    }

    return result;
}
