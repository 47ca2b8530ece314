// ggml_v1 automatic differentiation: the backward graph of a forward graph.
//
// The forward graph is walked from its last node to its first; every node with a gradient pushes
// that gradient into the gradients of its sources through ordinary graph nodes. With `keep` the
// gradients are first detached (fresh tensors) and every accumulation runs in place on them.
#include "ggml_v1-impl.h"

namespace {

typedef struct ggml_v1_tensor tensor_t;
typedef struct ggml_v1_context context_t;

// The gradient of a repetition: G summed over the copies of each source element. G [nc, nr] is
// read as [nc0, ncr, nr0, nrr], reordered to [ncr, nrr, nc0, nr0] and multiplied by a row of
// ones, which adds the ncr * nrr copies of every element.
tensor_t * v1_repeat_back(context_t * ctx, tensor_t * G, tensor_t * src0) {
    const int32_t nc0 = src0->ne[0];
    const int32_t nr0 = src0->ne[1];
    const int32_t ncr = G->ne[0] / nc0;
    const int32_t nrr = G->ne[1] / nr0;
    tensor_t * shape = ggml_v1_new_tensor_4d(ctx, G->type, nc0, ncr, nr0, nrr);
    tensor_t * r = ggml_v1_permute(ctx, ggml_v1_reshape(ctx, G, shape), 2, 0, 3, 1);
    tensor_t * packed = ggml_v1_cpy(ctx, r, ggml_v1_new_tensor_4d(ctx, GGML_V1_TYPE_F32, ncr, nrr, nc0, nr0));
    packed = ggml_v1_reshape_2d(ctx, packed, ncr * nrr, nc0 * nr0);
    tensor_t * ones = ggml_v1_set_f32(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ncr * nrr, 1), 1.0f);
    return ggml_v1_reshape_2d(ctx, ggml_v1_mul_mat(ctx, packed, ones), nc0, nr0);
}

void v1_compute_backward(context_t * ctx, tensor_t * tensor, bool inplace) {
    tensor_t * src0 = tensor->src0;
    tensor_t * src1 = tensor->src1;
    tensor_t * G = tensor->grad;

    switch (tensor->op) {
    case GGML_V1_OP_NONE:
    case GGML_V1_OP_SGN:
    case GGML_V1_OP_STEP:
        break;
    case GGML_V1_OP_DUP:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, G, inplace);
        break;
    case GGML_V1_OP_ADD:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, G, inplace);
        if (src1->grad) src1->grad = ggml_v1_add_impl(ctx, src1->grad, G, inplace);
        break;
    case GGML_V1_OP_SUB:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, G, inplace);
        if (src1->grad) src1->grad = ggml_v1_sub_impl(ctx, src1->grad, G, inplace);
        break;
    case GGML_V1_OP_MUL:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_mul(ctx, src1, G), inplace);
        if (src1->grad) src1->grad = ggml_v1_add_impl(ctx, src1->grad, ggml_v1_mul(ctx, src0, G), inplace);
        break;
    case GGML_V1_OP_DIV:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_div(ctx, G, src1), inplace);
        if (src1->grad) {
            tensor_t * q = ggml_v1_div(ctx, tensor, src1);
            src1->grad = ggml_v1_sub_impl(ctx, src1->grad, ggml_v1_mul(ctx, G, q), inplace);
        }
        break;
    case GGML_V1_OP_SQR:
        if (src0->grad) {
            tensor_t * two = ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 2.0f), src0);
            tensor_t * xg = ggml_v1_mul(ctx, src0, G);
            src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_mul(ctx, xg, two), inplace);
        }
        break;
    case GGML_V1_OP_SQRT:
        if (src0->grad) {
            tensor_t * half = ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 0.5f), tensor);
            src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_mul(ctx, G, ggml_v1_div(ctx, half, tensor)), inplace);
        }
        break;
    case GGML_V1_OP_SUM:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_repeat(ctx, G, src0->grad), inplace);
        break;
    case GGML_V1_OP_REPEAT:
        if (src0->grad) {
            // a repeated scalar takes the sum of all of G; a larger source the sum over its copies
            tensor_t * back = ggml_v1_nelements(src0) == 1 ? ggml_v1_sum(ctx, G) : v1_repeat_back(ctx, G, src0);
            src0->grad = ggml_v1_add_impl(ctx, src0->grad, back, inplace);
        }
        break;
    case GGML_V1_OP_ABS:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_mul(ctx, ggml_v1_sgn(ctx, src0), G), inplace);
        break;
    case GGML_V1_OP_NEG:
        if (src0->grad) src0->grad = ggml_v1_sub_impl(ctx, src0->grad, G, inplace);
        break;
    case GGML_V1_OP_RELU:
        if (src0->grad) src0->grad = ggml_v1_add_impl(ctx, src0->grad, ggml_v1_mul(ctx, ggml_v1_step(ctx, src0), G), inplace);
        break;
    case GGML_V1_OP_MUL_MAT:
        if (src0->grad) {
            GGML_V1_ASSERT(false);
        }
        if (src1->grad) {
            src1->grad = ggml_v1_add_impl(ctx, src1->grad, ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, src0), G), inplace);
        }
        break;
    default:
        GGML_V1_ASSERT(false);
        break;
    }
}

} // namespace

struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep) {
    struct ggml_v1_cgraph result = *gf;

    GGML_V1_ASSERT(gf->n_nodes > 0);

    if (keep) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_v1_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_v1_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor * node = gf->nodes[i];
        if (node->grad) {
            v1_compute_backward(ctx, node, keep);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor * node = gf->nodes[i];
        if (node->trainable) {
            ggml_v1_build_forward_expand(&result, node->grad);
        }
    }

    return result;
}
