// ggml_v2 graph-node constructors.
//
// Every constructor only records a node. When the arena or scratch buffer cannot take the result,
// a parameter tensor or a gradient, the creation prints its not-enough-space message and the
// constructor gives NULL without creating anything further.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-impl.h"

#include <string.h>

// Leaves the enclosing function with NULL as soon as a creation has failed. The return is hidden
// in the macro, so it fits only functions that return a pointer; the do/while wrapper keeps it one
// statement after an unbraced if.
#define V2_TRY(t)             \
    do {                      \
        if ((t) == NULL) {    \
            return NULL;      \
        }                     \
    } while (0)

typedef struct ggml_v2_tensor tensor_t;
typedef struct ggml_v2_context context_t;

// gradient of a result when it takes part in the backward graph; false on a full arena
static bool v2_add_grad(context_t * ctx, tensor_t * result, bool is_node) {
    // A result outside the backward graph gets a NULL grad and counts as success, so false means
    // only that the gradient tensor could not be made.
    if (!is_node) {
        result->grad = NULL;
        return true;
    }
    // The duplicate is taken from the result and not from an input, because the shapes can differ,
    // as they do for sums, matrix products and permutations.
    result->grad = ggml_v2_dup_tensor(ctx, result);
    return result->grad != NULL;
}

// I32 parameter tensor in the arena itself (the scratch buffer set aside)
static tensor_t * v2_params_i32(context_t * ctx, const int32_t * values, int n) {
    // Save and load bracket exactly one creation. The load stands before the NULL check so that a
    // failed creation also puts the scratch buffer back; returning between the two would leave
    // later tensors outside it.
    ggml_v2_scratch_save(ctx);
    tensor_t * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, n);
    ggml_v2_scratch_load(ctx);
    if (p == NULL) {
        return NULL;
    }
    // The values are copied into the tensor's own storage, so callers may pass an array that lives
    // on their stack.
    memcpy(p->data, values, sizeof(int32_t) * (size_t)n);
    return p;
}

// The offset counts bytes whatever the element type of the tensor, because the sum is done on the
// integer address.
static void * v2_offset_ptr(void * base, size_t offset) {
    return (void *)((uintptr_t)base + offset);
}

// ---------------------------------------------------------------------------------------------
// element-wise families

static tensor_t * v2_unary_impl(context_t * ctx, tensor_t * a, enum ggml_v2_op op, bool inplace) {
    // The in-place result is a view of a, so its output lands on a's own values. It gets no
    // gradient, even when a has one.
    const bool is_node = !inplace && a->grad != NULL;
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = op;
    result->src0 = a;
    result->src1 = NULL;
    // The gradient is made last. If that fails, the result already created is not taken back; the
    // caller just sees NULL.
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// V2_UNARY(sqr, ...) yields ggml_v2_sqr, which creates a new tensor like a, and
// ggml_v2_sqr_inplace, which returns a view of a. They differ only in the flag handed to
// v2_unary_impl.
#define V2_UNARY(name, OP)                                                                           \
    tensor_t * ggml_v2_##name(context_t * ctx, tensor_t * a) { return v2_unary_impl(ctx, a, OP, false); } \
    tensor_t * ggml_v2_##name##_inplace(context_t * ctx, tensor_t * a) { return v2_unary_impl(ctx, a, OP, true); }

// A further operation with one source and a result of the same shape needs one more line in this
// list. cont fits here because the duplicate has a's sizes with packed strides, which is what a
// contiguous copy of a permuted view needs.
V2_UNARY(dup, GGML_V2_OP_DUP)
V2_UNARY(sqr, GGML_V2_OP_SQR)
V2_UNARY(sqrt, GGML_V2_OP_SQRT)
V2_UNARY(log, GGML_V2_OP_LOG)
V2_UNARY(abs, GGML_V2_OP_ABS)
V2_UNARY(sgn, GGML_V2_OP_SGN)
V2_UNARY(neg, GGML_V2_OP_NEG)
V2_UNARY(step, GGML_V2_OP_STEP)
V2_UNARY(relu, GGML_V2_OP_RELU)
V2_UNARY(gelu, GGML_V2_OP_GELU)
V2_UNARY(silu, GGML_V2_OP_SILU)
V2_UNARY(rms_norm, GGML_V2_OP_RMS_NORM)
V2_UNARY(cont, GGML_V2_OP_CONT)

#undef V2_UNARY

static tensor_t * v2_binary_impl(context_t * ctx, tensor_t * a, tensor_t * b, enum ggml_v2_op op, bool inplace) {
    // There is no broadcasting in this family: a smaller operand has to be expanded with
    // ggml_v2_repeat first.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // One operand with a gradient is enough, since the backward pass can reach that operand only
    // through a result that carries a gradient too.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// The in-place form writes into the first operand: sub_inplace(a, b) leaves the difference in a's
// storage, while b is just read.
#define V2_BINARY(name, OP)                                                                           \
    tensor_t * ggml_v2_##name(context_t * ctx, tensor_t * a, tensor_t * b) {                          \
        return v2_binary_impl(ctx, a, b, OP, false);                                                  \
    }                                                                                                 \
    tensor_t * ggml_v2_##name##_inplace(context_t * ctx, tensor_t * a, tensor_t * b) {                \
        return v2_binary_impl(ctx, a, b, OP, true);                                                   \
    }

V2_BINARY(add, GGML_V2_OP_ADD)
V2_BINARY(sub, GGML_V2_OP_SUB)
V2_BINARY(mul, GGML_V2_OP_MUL)
V2_BINARY(div, GGML_V2_OP_DIV)

#undef V2_BINARY

static tensor_t * v2_scalar_op_impl(context_t * ctx, tensor_t * a, tensor_t * b, enum ggml_v2_op op, bool inplace) {
    // The scalar is a one-element tensor and not a plain float, so it is a source of the node like
    // any other and can have a gradient of its own, which the is_node test below takes into
    // account.
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_add1(context_t * ctx, tensor_t * a, tensor_t * b) {
    return v2_scalar_op_impl(ctx, a, b, GGML_V2_OP_ADD1, false);
}
tensor_t * ggml_v2_add1_inplace(context_t * ctx, tensor_t * a, tensor_t * b) {
    return v2_scalar_op_impl(ctx, a, b, GGML_V2_OP_ADD1, true);
}
tensor_t * ggml_v2_scale(context_t * ctx, tensor_t * a, tensor_t * b) {
    return v2_scalar_op_impl(ctx, a, b, GGML_V2_OP_SCALE, false);
}
tensor_t * ggml_v2_scale_inplace(context_t * ctx, tensor_t * a, tensor_t * b) {
    return v2_scalar_op_impl(ctx, a, b, GGML_V2_OP_SCALE, true);
}

// ---------------------------------------------------------------------------------------------
// windows: ACC and SET

static tensor_t * v2_window_impl(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                                 size_t offset, bool inplace, enum ggml_v2_op op) {
    // Both branches compare element counts only. Whether the window described by the strides and
    // the offset lies inside a is not tested here, so the caller has to choose them to fit. ACC in
    // addition needs packed F32 data in a and F32 in b; SET places no condition on the types.
    if (op == GGML_V2_OP_ACC) {
        GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
        GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
        GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    } else {
        GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    }
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    // The order nb1, nb2, nb3, offset, inplace is a contract with the code that reads opt[0];
    // changing it here means changing it there as well. The offset is in bytes, like the strides.
    const int32_t params[5] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    tensor_t * p = v2_params_i32(ctx, params, 5);
    V2_TRY(p);
    result->op     = op;
    result->src0   = a;
    result->src1   = b;
    result->opt[0] = p;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_acc(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, nb2, nb3, offset, false, GGML_V2_OP_ACC);
}
tensor_t * ggml_v2_acc_inplace(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                               size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, nb2, nb3, offset, true, GGML_V2_OP_ACC);
}
tensor_t * ggml_v2_set(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, nb2, nb3, offset, false, GGML_V2_OP_SET);
}
tensor_t * ggml_v2_set_inplace(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                               size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, nb2, nb3, offset, true, GGML_V2_OP_SET);
}
// A one-dimensional b is a single run starting at offset, so a's own strides serve for the
// dimensions it does not use. With F32 data, 4 values at offset 8 replace elements 2 to 5.
tensor_t * ggml_v2_set_1d(context_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    return v2_window_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false, GGML_V2_OP_SET);
}
tensor_t * ggml_v2_set_1d_inplace(context_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    return v2_window_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true, GGML_V2_OP_SET);
}
// nb1 is the byte distance between rows of the window inside a. In an F32 matrix of 10 columns nb1
// is 40, and offset 2*40 + 3*4 = 92 puts the first value of b at row 2, column 3.
tensor_t * ggml_v2_set_2d(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false, GGML_V2_OP_SET);
}
tensor_t * ggml_v2_set_2d_inplace(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t offset) {
    return v2_window_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true, GGML_V2_OP_SET);
}

// ---------------------------------------------------------------------------------------------
// reductions, repetition, normalisation

tensor_t * ggml_v2_sum(context_t * ctx, tensor_t * a) {
    const bool is_node = a->grad != NULL;
    // One element holds the total of all dimensions, in the type of a.
    tensor_t * result = ggml_v2_new_tensor_1d(ctx, a->type, 1);
    V2_TRY(result);
    result->op   = GGML_V2_OP_SUM;
    result->src0 = a;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_sum_rows(context_t * ctx, tensor_t * a) {
    const bool is_node = a->grad != NULL;
    // Only the first dimension is collapsed, so a tensor with ne {5, 3} gives {1, 3}: one total
    // for each row.
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, a->n_dims, ne);
    V2_TRY(result);
    result->op   = GGML_V2_OP_SUM_ROWS;
    result->src0 = a;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_mean(context_t * ctx, tensor_t * a) {
    // Stops while the graph is being built, when the offending call is still on the stack, and not
    // later in the backward pass.
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for the mean
    }
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    // The mean is F32 whatever the type of a, unlike ggml_v2_sum_rows, which keeps a's type.
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims, ne);
    V2_TRY(result);
    result->op   = GGML_V2_OP_MEAN;
    result->src0 = a;
    result->grad = NULL;
    return result;
}

tensor_t * ggml_v2_repeat(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    // b lends its shape and contributes no values, so its gradient plays no part in this decision.
    const bool is_node = a->grad != NULL;
    // With equal shapes and no gradient there is nothing to compute, and a itself comes back
    // without a new node. Callers therefore cannot count on a fresh tensor: writing to the
    // returned one may write to a.
    if (ggml_v2_are_same_shape(a, b) && !is_node) {
        return a;
    }
    // Type from a, shape from b. An a with ne {2, 1} and a b with ne {4, 3} give a {4, 3} result,
    // filled by placing a twice along the first dimension and three times along the second.
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, b->n_dims, b->ne);
    V2_TRY(result);
    result->op   = GGML_V2_OP_REPEAT;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

static tensor_t * v2_norm_impl(context_t * ctx, tensor_t * a, bool inplace) {
    // Only the copying variant refuses an input with a gradient; the in-place one accepts it and
    // returns a result whose grad is NULL.
    if (!inplace && a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for the normalisation
    }
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = GGML_V2_OP_NORM;
    result->src0 = a;
    result->src1 = NULL;
    result->grad = NULL;
    return result;
}

tensor_t * ggml_v2_norm(context_t * ctx, tensor_t * a) { return v2_norm_impl(ctx, a, false); }
tensor_t * ggml_v2_norm_inplace(context_t * ctx, tensor_t * a) { return v2_norm_impl(ctx, a, true); }

tensor_t * ggml_v2_rms_norm_back(context_t * ctx, tensor_t * a, tensor_t * b) {
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = GGML_V2_OP_RMS_NORM_BACK;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_silu_back(context_t * ctx, tensor_t * a, tensor_t * b) {
    // Either source can put this node into the backward graph, in contrast to
    // ggml_v2_rms_norm_back, which looks at a alone.
    const bool is_node = a->grad != NULL || b->grad != NULL;
    tensor_t * result = ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = GGML_V2_OP_SILU_BACK;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// ---------------------------------------------------------------------------------------------
// matrix product and copies

tensor_t * ggml_v2_mul_mat(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // The product runs along ne[0] of a, so the elements of a row must not be strided further
    // apart than the rows themselves.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // Both operands keep the shared dimension in ne[0], so the result is rows of a by rows of b:
    // ne {4, 3} and {4, 2} give {3, 2}. Swapping the arguments therefore transposes the result.
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    // The result is F32 even when a is quantized, and has the smaller of the two dimension counts.
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne);
    V2_TRY(result);
    result->op   = GGML_V2_OP_MUL_MAT;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

static tensor_t * v2_cpy_impl(context_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {
    // Element counts are the one thing compared, so a copy may reshape, for example {6, 4} into a
    // vector of 24, and may go between tensors of different types.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    // The flag decides nothing but the gradient here, because both variants already write to b.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    // the result is a view of b in both variants: the kernel writes into b's data
    tensor_t * result = ggml_v2_view_tensor(ctx, b);
    V2_TRY(result);
    result->op   = GGML_V2_OP_CPY;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_cpy(context_t * ctx, tensor_t * a, tensor_t * b) { return v2_cpy_impl(ctx, a, b, false); }
tensor_t * ggml_v2_cpy_inplace(context_t * ctx, tensor_t * a, tensor_t * b) { return v2_cpy_impl(ctx, a, b, true); }

// ---------------------------------------------------------------------------------------------
// reshapes, views, permutations

tensor_t * ggml_v2_reshape(context_t * ctx, tensor_t * a, tensor_t * b) {
    // The new strides are computed from the new shape alone, which describes the old data
    // correctly only if that data has no gaps or swapped strides.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    // b serves as a template for the shape; it is not recorded as a source and its gradient does
    // not count.
    const bool is_node = a->grad != NULL;
    // Handing over a->data makes the result share a's storage, so no element moves and a write
    // through one is seen through the other.
    tensor_t * result = ggml_v2_new_tensor_impl(ctx, a->type, b->n_dims, b->ne, a->data);
    V2_TRY(result);
    result->op   = GGML_V2_OP_RESHAPE;
    result->src0 = a;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// Shared end of the reshape functions that take explicit sizes. It checks nothing itself: each
// caller first asserts that a is contiguous and that the product of the sizes equals a's element
// count, otherwise the result could reach past a's data.
static tensor_t * v2_reshape_nd(context_t * ctx, tensor_t * a, int n_dims, const int64_t * ne) {
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, a->data);
    V2_TRY(result);
    result->op   = GGML_V2_OP_RESHAPE;
    result->src0 = a;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_reshape_1d(context_t * ctx, tensor_t * a, int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return v2_reshape_nd(ctx, a, 1, ne);
}

tensor_t * ggml_v2_reshape_2d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // Twelve elements can become 4 by 3 or 6 by 2, but not 5 by 2: elements are neither dropped
    // nor added.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1);
    const int64_t ne[2] = {ne0, ne1};
    return v2_reshape_nd(ctx, a, 2, ne);
}

tensor_t * ggml_v2_reshape_3d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return v2_reshape_nd(ctx, a, 3, ne);
}

tensor_t * ggml_v2_reshape_4d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return v2_reshape_nd(ctx, a, 4, ne);
}

// Creates the window with packed strides; the callers for two and more dimensions then overwrite
// nb[1] and up. Nothing here compares the window with the size of a, so offset and extent must be
// chosen to stay inside it.
static tensor_t * v2_view_impl(context_t * ctx, tensor_t * a, int n_dims, const int64_t * ne, size_t offset) {
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, v2_offset_ptr(a->data, offset));
    V2_TRY(result);
    result->op   = GGML_V2_OP_VIEW;
    result->src0 = a;
    result->src1 = NULL;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    // The backward pass has to add the view's gradient at the same place in a's gradient, and the
    // result keeps the offset for that. Widening it to 64 bits first makes the stored form eight
    // bytes wherever size_t is smaller. Without a gradient, extra is left alone.
    if (is_node) {
        const uint64_t off = offset;
        memcpy(result->extra, &off, sizeof(off));
    }
    return result;
}

tensor_t * ggml_v2_view_1d(context_t * ctx, tensor_t * a, int64_t ne0, size_t offset) {
    return v2_view_impl(ctx, a, 1, &ne0, offset);
}

tensor_t * ggml_v2_view_2d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    tensor_t * result = v2_view_impl(ctx, a, 2, ne, offset);
    V2_TRY(result);
    // nb[0] stays the element size while rows lie nb1 bytes apart. Columns 2 to 5 of an F32 matrix
    // with 10 columns are ne0 = 4, nb1 = 40, offset = 8.
    result->nb[1] = nb1;
    // The unused higher dimensions have size 1, and their stride is the extent of the whole plane:
    // nb1 = 40 with 3 rows gives 120.
    result->nb[2] = result->nb[1] * (size_t)ne1;
    result->nb[3] = result->nb[2];
    return result;
}

tensor_t * ggml_v2_view_3d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    tensor_t * result = v2_view_impl(ctx, a, 3, ne, offset);
    V2_TRY(result);
    // Here row and plane strides both come from the caller, and just the last one is derived, as
    // plane stride times plane count.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = result->nb[2] * (size_t)ne2;
    return result;
}

tensor_t * ggml_v2_view_4d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    tensor_t * result = v2_view_impl(ctx, a, 4, ne, offset);
    V2_TRY(result);
    // With four dimensions no stride is derived; the three given values are taken as they are.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return result;
}

tensor_t * ggml_v2_permute(context_t * ctx, tensor_t * a, int axis0, int axis1, int axis2, int axis3) {
    // Four different values from 0 to 3 form a permutation, which guarantees that each slot of the
    // local ne and nb arrays below is written. A repeated axis would leave one slot uninitialised.
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);

    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_view_tensor(ctx, a);
    V2_TRY(result);

    int64_t ne[GGML_V2_MAX_DIMS];
    size_t nb[GGML_V2_MAX_DIMS];
    // An axis argument tells where a dimension of a goes, not where a result dimension comes from.
    // For ne {2, 3, 4, 1} and axes 1, 2, 0, 3 the result has ne {4, 2, 3, 1}.
    ne[axis0] = a->ne[0];
    ne[axis1] = a->ne[1];
    ne[axis2] = a->ne[2];
    ne[axis3] = a->ne[3];
    // Each stride travels with its size. That alone reorders the tensor; the data stays where it
    // is, and the result is in general no longer contiguous.
    nb[axis0] = a->nb[0];
    nb[axis1] = a->nb[1];
    nb[axis2] = a->nb[2];
    nb[axis3] = a->nb[3];
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }

    result->op   = GGML_V2_OP_PERMUTE;
    result->src0 = a;
    result->src1 = NULL;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    // Undoing the permutation in the backward pass requires the axes, which cannot be recovered
    // when two sizes are equal. They are at most 3, so one char each is enough.
    if (is_node) {
        result->extra[0] = (char)axis0;
        result->extra[1] = (char)axis1;
        result->extra[2] = (char)axis2;
        result->extra[3] = (char)axis3;
    }
    return result;
}

tensor_t * ggml_v2_transpose(context_t * ctx, tensor_t * a) {
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_view_tensor(ctx, a);
    V2_TRY(result);
    // Same layout as ggml_v2_permute with axes 1, 0, 2, 3. Swapping two dimensions is its own
    // inverse, so no axes have to be kept for the backward pass.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op   = GGML_V2_OP_TRANSPOSE;
    result->src0 = a;
    result->src1 = NULL;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// ---------------------------------------------------------------------------------------------
// rows, diagonals, masks, softmax

tensor_t * ggml_v2_get_rows(context_t * ctx, tensor_t * a, tensor_t * b) {
    // b lists row numbers. With a of ne {8, 100} and b = {5, 0, 5} the result is {8, 3}, and row 5
    // appears twice. The numbers themselves are not checked here, since b may be filled only after
    // the graph is built.
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = a->grad != NULL || b->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0]);
    V2_TRY(result);
    result->op   = GGML_V2_OP_GET_ROWS;
    result->src0 = a;
    result->src1 = b;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_get_rows_back(context_t * ctx, tensor_t * a, tensor_t * b, tensor_t * c) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    // The rows in a are bound for a tensor shaped like c, so the row lengths have to agree; the
    // row counts may differ, and the result takes c's.
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]);
    V2_TRY(result);
    result->op     = GGML_V2_OP_GET_ROWS_BACK;
    result->src0   = a;
    result->src1   = b;
    result->opt[0] = c;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_diag(context_t * ctx, tensor_t * a) {
    GGML_V2_ASSERT(a->ne[1] == 1);
    const bool is_node = a->grad != NULL;
    // A vector of n values becomes an n by n matrix; the two outer dimensions pass through, so
    // stacked vectors give stacked matrices.
    const int64_t ne[4] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    // A plain vector has one dimension, but its diagonal matrix needs at least two.
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, a->n_dims > 2 ? a->n_dims : 2, ne);
    V2_TRY(result);
    result->op   = GGML_V2_OP_DIAG;
    result->src0 = a;
    result->src1 = NULL;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

static tensor_t * v2_diag_mask_impl(context_t * ctx, tensor_t * a, int n_past, bool inplace, enum ggml_v2_op op) {
    // Unlike in the element-wise families, the in-place form can take part in the backward graph
    // here, since the derivative of a mask does not depend on the values it overwrote.
    const bool is_node = a->grad != NULL;
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    // n_past moves the diagonal to the right: with n_past = 2, row 0 keeps columns 0 to 2 and row
    // 1 keeps columns 0 to 3.
    const int32_t params[2] = {n_past, inplace ? 1 : 0};
    tensor_t * p = v2_params_i32(ctx, params, 2);
    V2_TRY(p);
    if (op == GGML_V2_OP_DIAG_MASK_ZERO) {
        ggml_v2_set_name(p, "n_past, inplace");
    }
    result->op   = op;
    result->src0 = a;
    // The parameters travel in src1, which is free because the mask has no second operand; the
    // window operations need src1 for b and use opt[0].
    result->src1 = p;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_diag_mask_inf(context_t * ctx, tensor_t * a, int n_past) {
    return v2_diag_mask_impl(ctx, a, n_past, false, GGML_V2_OP_DIAG_MASK_INF);
}
tensor_t * ggml_v2_diag_mask_inf_inplace(context_t * ctx, tensor_t * a, int n_past) {
    return v2_diag_mask_impl(ctx, a, n_past, true, GGML_V2_OP_DIAG_MASK_INF);
}
tensor_t * ggml_v2_diag_mask_zero(context_t * ctx, tensor_t * a, int n_past) {
    return v2_diag_mask_impl(ctx, a, n_past, false, GGML_V2_OP_DIAG_MASK_ZERO);
}
tensor_t * ggml_v2_diag_mask_zero_inplace(context_t * ctx, tensor_t * a, int n_past) {
    return v2_diag_mask_impl(ctx, a, n_past, true, GGML_V2_OP_DIAG_MASK_ZERO);
}

static tensor_t * v2_soft_max_impl(context_t * ctx, tensor_t * a, bool inplace) {
    // The in-place form keeps its gradient too: the derivative of softmax can be written from its
    // output alone, so losing the input does no harm.
    const bool is_node = a->grad != NULL;
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op   = GGML_V2_OP_SOFT_MAX;
    result->src0 = a;
    result->src1 = NULL;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_soft_max(context_t * ctx, tensor_t * a) { return v2_soft_max_impl(ctx, a, false); }
tensor_t * ggml_v2_soft_max_inplace(context_t * ctx, tensor_t * a) { return v2_soft_max_impl(ctx, a, true); }

// ---------------------------------------------------------------------------------------------
// positions: RoPE and ALiBi

static tensor_t * v2_rope_impl(context_t * ctx, tensor_t * a, int n_past, int n_dims, int mode, bool inplace) {
    GGML_V2_ASSERT(n_past >= 0);
    const bool is_node = !inplace && a->grad != NULL;
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    // Readers of src1 depend on this order, and ggml_v2_rope_back stores its parameters in the
    // same one.
    const int32_t params[3] = {n_past, n_dims, mode};
    tensor_t * p = v2_params_i32(ctx, params, 3);
    V2_TRY(p);
    result->op   = GGML_V2_OP_ROPE;
    result->src0 = a;
    result->src1 = p;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_rope(context_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    return v2_rope_impl(ctx, a, n_past, n_dims, mode, false);
}
tensor_t * ggml_v2_rope_inplace(context_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    return v2_rope_impl(ctx, a, n_past, n_dims, mode, true);
}

tensor_t * ggml_v2_rope_back(context_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no second-order gradients
    }
    tensor_t * result = ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    // To undo a rotation, these have to be the values given to the matching ggml_v2_rope call, as
    // the angles follow from them.
    const int32_t params[3] = {n_past, n_dims, mode};
    tensor_t * p = v2_params_i32(ctx, params, 3);
    V2_TRY(p);
    ggml_v2_set_name(p, "n_past, n_dims, mode");
    result->op   = GGML_V2_OP_ROPE_BACK;
    result->src0 = a;
    result->src1 = p;
    result->grad = NULL;
    return result;
}

tensor_t * ggml_v2_alibi(context_t * ctx, tensor_t * a, int n_past, int n_head) {
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for ALiBi
    }
    // There is no copying variant: the result is a view, so computing it changes a's own data. A
    // caller that still needs the unbiased values has to copy them beforehand.
    tensor_t * result = ggml_v2_view_tensor(ctx, a);
    V2_TRY(result);
    const int32_t params[2] = {n_past, n_head};
    tensor_t * p = v2_params_i32(ctx, params, 2);
    V2_TRY(p);
    result->op   = GGML_V2_OP_ALIBI;
    result->src0 = a;
    result->src1 = p;
    result->grad = NULL;
    return result;
}

// ---------------------------------------------------------------------------------------------
// caller row functions

static tensor_t * v2_fun_params(context_t * ctx, const void * fun_ptr) {
    // made in the current placement (scratch included): the caller keeps it until computed
    tensor_t * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, sizeof(void *) / sizeof(int32_t));
    if (p == NULL) {
        return NULL;
    }
    // fun_ptr is the address of the pointer variable, not the function. The pointer's bytes fill
    // the I32 elements, two of them where pointers have 8 bytes, so a graph holding such a node
    // means something only inside the running process.
    memcpy(p->data, fun_ptr, sizeof(void *));
    return p;
}

static tensor_t * v2_map_unary_impl(context_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun, bool inplace) {
    const bool is_node = !inplace && a->grad != NULL;
    // &fun points to this function's own parameter, which is fine because its bytes are copied
    // before the call returns. The parameter tensor is made ahead of the result, so a failure here
    // leaves no result tensor behind.
    tensor_t * p = v2_fun_params(ctx, &fun);
    V2_TRY(p);
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op     = GGML_V2_OP_MAP_UNARY;
    result->src0   = a;
    result->opt[0] = p;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_map_unary_f32(context_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    return v2_map_unary_impl(ctx, a, fun, false);
}
tensor_t * ggml_v2_map_unary_inplace_f32(context_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    return v2_map_unary_impl(ctx, a, fun, true);
}

static tensor_t * v2_map_binary_impl(context_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun,
                                     bool inplace) {
    // The caller's function gets whole rows of both operands side by side, hence the equal shapes.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    tensor_t * p = v2_fun_params(ctx, &fun);
    V2_TRY(p);
    tensor_t * result = inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
    V2_TRY(result);
    result->op     = GGML_V2_OP_MAP_BINARY;
    result->src0   = a;
    result->src1   = b;
    result->opt[0] = p;
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

tensor_t * ggml_v2_map_binary_f32(context_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun) {
    return v2_map_binary_impl(ctx, a, b, fun, false);
}
tensor_t * ggml_v2_map_binary_inplace_f32(context_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun) {
    return v2_map_binary_impl(ctx, a, b, fun, true);
}

void ggml_v2_set_param(context_t * ctx, tensor_t * tensor) {
    tensor->trainable = true;
    // A tensor becomes a parameter once; a second call finds the gradient of the first and stops
    // here.
    GGML_V2_ASSERT(tensor->grad == NULL);
    // Constructors look at grad at the moment they run, so this has to be called before the tensor
    // is used in a graph. Nodes built from it earlier stay without gradients.
    tensor->grad = ggml_v2_dup_tensor(ctx, tensor);
}
