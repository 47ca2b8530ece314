// ggml_v2 graph-node constructors.
//
// Every constructor only records a node. When the arena or scratch buffer cannot take the result,
// a parameter tensor or a gradient, the creation prints its not-enough-space message and the
// constructor gives NULL without creating anything further.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-impl.h"

#include <string.h>

// Leaves the enclosing function with NULL when t is NULL, so it fits only functions that return a
// pointer. The do/while wrapper makes a use behave as one statement, also after an if without
// braces.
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
    // Staying out of the backward graph counts as success. False therefore means one thing to
    // v2_node: the gradient was wanted and found no room.
    if (!is_node) {
        result->grad = NULL;
        return true;
    }
    // The gradient has the result's shape as it stands at this moment, so ggml_v2_permute and
    // ggml_v2_transpose set their dimensions before they record the node.
    result->grad = ggml_v2_dup_tensor(ctx, result);
    return result->grad != NULL;
}

// records a node: its operation and sources, and a gradient when it takes part in the backward
// graph; NULL when the result (or its gradient) found no room
static tensor_t * v2_node(context_t * ctx, tensor_t * result, enum ggml_v2_op op, tensor_t * a, tensor_t * b,
                          bool is_node) {
    // The check sits here so that callers can pass the outcome of a tensor creation straight in. A
    // NULL result is handed on without its fields being touched.
    V2_TRY(result);
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    // A failed gradient gives NULL although the result tensor itself was already created. It stays
    // in the context with its operation and sources filled in, but the caller gets no pointer to
    // it.
    if (!v2_add_grad(ctx, result, is_node)) return NULL;
    return result;
}

// the result of an element-wise node: a view of a when in place, else a new tensor of its shape
static tensor_t * v2_like(context_t * ctx, tensor_t * a, bool inplace) {
    // The view shares a's data, so computing an in-place node overwrites a. The new tensor leaves
    // a as it was.
    return inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a);
}

// I32 parameter tensor in the arena itself (the scratch buffer set aside)
static tensor_t * v2_params_i32(context_t * ctx, const int32_t * values, int n) {
    // The save and load calls must enclose this one creation. The load comes before the NULL test
    // so that the scratch buffer is back in use on the failure path too.
    ggml_v2_scratch_save(ctx);
    tensor_t * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, n);
    ggml_v2_scratch_load(ctx);
    if (p == NULL) {
        return NULL;
    }
    // The callers' values are local arrays that are gone by the time the graph is computed, so
    // they have to be copied now.
    memcpy(p->data, values, sizeof(int32_t) * (size_t)n);
    return p;
}

// a node whose n parameters go in an I32 tensor as its src1 (given a name when name is not NULL)
static tensor_t * v2_node_params(context_t * ctx, tensor_t * result, enum ggml_v2_op op, tensor_t * a,
                                 const int32_t * values, int n, const char * name, bool is_node) {
    // The result was created by the caller before this call. Testing it first keeps a failed
    // result from being followed by a parameter tensor. The creation order is result, parameters,
    // gradient.
    V2_TRY(result);
    tensor_t * p = v2_params_i32(ctx, values, n);
    V2_TRY(p);
    if (name != NULL) {
        ggml_v2_set_name(p, name);
    }
    // The parameters take the src1 slot, so this path suits operations with a single tensor
    // operand. Operations with two operands keep their parameters in opt[0] instead.
    return v2_node(ctx, result, op, a, p, is_node);
}

// The offset counts bytes, not elements: 12 moves three F32 values ahead. The sum is done on an
// integer because void pointers have no arithmetic in standard C++.
static void * v2_offset_ptr(void * base, size_t offset) {
    return (void *)((uintptr_t)base + offset);
}

// ---------------------------------------------------------------------------------------------
// element-wise families

// element-wise nodes (b NULL for the unary ones): the result has a's shape; in place, no gradient
static tensor_t * v2_elementwise(context_t * ctx, tensor_t * a, tensor_t * b, enum ggml_v2_op op, bool inplace) {
    // One operand with a gradient is enough to make the result a node. An in-place result gets no
    // gradient even when its operands have one, so a backward path ends there.
    const bool is_node = !inplace && (a->grad != NULL || (b != NULL && b->grad != NULL));
    return v2_node(ctx, v2_like(ctx, a, inplace), op, a, b, is_node);
}

// Each use defines two public functions by pasting the name: relu yields ggml_v2_relu and
// ggml_v2_relu_inplace. Both take the same path and differ only in the last argument, which
// chooses between a new tensor and a view of a.
#define V2_UNARY(name, OP)                                                                           \
    tensor_t * ggml_v2_##name(context_t * ctx, tensor_t * a) { return v2_elementwise(ctx, a, NULL, OP, false); } \
    tensor_t * ggml_v2_##name##_inplace(context_t * ctx, tensor_t * a) { return v2_elementwise(ctx, a, NULL, OP, true); }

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

#define V2_BINARY(name, OP, CHECKS)                                                                   \
    tensor_t * ggml_v2_##name(context_t * ctx, tensor_t * a, tensor_t * b) {                          \
        CHECKS;                                                                                       \
        return v2_elementwise(ctx, a, b, OP, false);                                                  \
    }                                                                                                 \
    tensor_t * ggml_v2_##name##_inplace(context_t * ctx, tensor_t * a, tensor_t * b) {                \
        CHECKS;                                                                                       \
        return v2_elementwise(ctx, a, b, OP, true);                                                   \
    }

#define V2_SAME_SHAPE GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b))
// a scalar b applied to every element of a
#define V2_SCALAR_B                          \
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));    \
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a))

V2_BINARY(add, GGML_V2_OP_ADD, V2_SAME_SHAPE)
V2_BINARY(sub, GGML_V2_OP_SUB, V2_SAME_SHAPE)
V2_BINARY(mul, GGML_V2_OP_MUL, V2_SAME_SHAPE)
V2_BINARY(div, GGML_V2_OP_DIV, V2_SAME_SHAPE)
V2_BINARY(add1, GGML_V2_OP_ADD1, V2_SCALAR_B)
V2_BINARY(scale, GGML_V2_OP_SCALE, V2_SCALAR_B)

#undef V2_BINARY
#undef V2_SAME_SHAPE
#undef V2_SCALAR_B

// ---------------------------------------------------------------------------------------------
// windows: ACC and SET

static tensor_t * v2_window_impl(context_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2, size_t nb3,
                                 size_t offset, bool inplace, enum ggml_v2_op op) {
    // ACC asks for more than SET: both tensors must be F32 and a must be contiguous. Either way
    // only the element counts are compared. The strides and the offset are recorded as the caller
    // gives them, so the caller has to keep the window inside a.
    if (op == GGML_V2_OP_ACC) {
        GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
        GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
        GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    } else {
        GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    }
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    tensor_t * result = v2_like(ctx, a, inplace);
    V2_TRY(result);
    // Slots 0 to 2 hold the byte strides of dimensions 1 to 3, slot 3 the byte offset and slot 4
    // the in-place flag. The slots are 32 bits wide, so strides and offset must stay below 2^31
    // bytes.
    const int32_t params[5] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    tensor_t * p = v2_params_i32(ctx, params, 5);
    V2_TRY(p);
    // src1 is taken by b, which is why the parameters go in opt[0].
    result->opt[0] = p;
    return v2_node(ctx, result, op, a, b, is_node);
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
// The window uses a's own strides, so only the start has to be given, in bytes. For an F32 vector,
// offset 12 starts the window at element 3.
tensor_t * ggml_v2_set_1d(context_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    return v2_window_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false, GGML_V2_OP_SET);
}
tensor_t * ggml_v2_set_1d_inplace(context_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    return v2_window_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true, GGML_V2_OP_SET);
}
// Only the row stride is the caller's; the outer two come from a. For a packed F32 a of 8 by 4,
// placing b at column 3 of row 1 takes nb1 = 32 and offset = 32 + 3*4 = 44, which records 32, 128,
// 128, 44, 0.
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
    // The result is a single element of a's own type, whereas the mean below is F32 for any type
    // of a.
    tensor_t * result = ggml_v2_new_tensor_1d(ctx, a->type, 1);
    return v2_node(ctx, result, GGML_V2_OP_SUM, a, NULL, is_node);
}

tensor_t * ggml_v2_sum_rows(context_t * ctx, tensor_t * a) {
    const bool is_node = a->grad != NULL;
    // Dimension 0 collapses to one element and the others stay, so a of 5 by 3 gives 1 by 3, one
    // sum for each row. The number of dimensions stays that of a.
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, a->n_dims, ne);
    return v2_node(ctx, result, GGML_V2_OP_SUM_ROWS, a, NULL, is_node);
}

tensor_t * ggml_v2_mean(context_t * ctx, tensor_t * a) {
    // The test is on a's gradient, so the mean can be used freely on tensors outside the backward
    // graph. That is also why the node below is recorded without a gradient.
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for the mean
    }
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims, ne);
    return v2_node(ctx, result, GGML_V2_OP_MEAN, a, NULL, false);
}

tensor_t * ggml_v2_repeat(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    const bool is_node = a->grad != NULL;
    // Nothing needs repeating when the shapes agree, so the caller gets a itself and no node is
    // recorded. The returned pointer may therefore be an alias of the argument. When a has a
    // gradient the node is still made, so that the backward graph has a step for it.
    if (ggml_v2_are_same_shape(a, b) && !is_node) {
        return a;
    }
    // b supplies the shape and a the type: a of 4 by 1 with b of 4 by 3 gives 4 by 3. b's own
    // gradient plays no part in the decision above.
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, b->n_dims, b->ne);
    return v2_node(ctx, result, GGML_V2_OP_REPEAT, a, b, is_node);
}

static tensor_t * v2_norm_impl(context_t * ctx, tensor_t * a, bool inplace) {
    // The in-place form passes this test even when a has a gradient, because its result is
    // recorded without one in either case.
    if (!inplace && a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for the normalisation
    }
    tensor_t * result = v2_like(ctx, a, inplace);
    return v2_node(ctx, result, GGML_V2_OP_NORM, a, NULL, false);
}

tensor_t * ggml_v2_norm(context_t * ctx, tensor_t * a) { return v2_norm_impl(ctx, a, false); }
tensor_t * ggml_v2_norm_inplace(context_t * ctx, tensor_t * a) { return v2_norm_impl(ctx, a, true); }

tensor_t * ggml_v2_rms_norm_back(context_t * ctx, tensor_t * a, tensor_t * b) {
    // Only a's gradient decides here; ggml_v2_silu_back below looks at both operands.
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_dup_tensor(ctx, a);
    return v2_node(ctx, result, GGML_V2_OP_RMS_NORM_BACK, a, b, is_node);
}

tensor_t * ggml_v2_silu_back(context_t * ctx, tensor_t * a, tensor_t * b) {
    const bool is_node = a->grad != NULL || b->grad != NULL;
    tensor_t * result = ggml_v2_dup_tensor(ctx, a);
    return v2_node(ctx, result, GGML_V2_OP_SILU_BACK, a, b, is_node);
}

// ---------------------------------------------------------------------------------------------
// matrix product and copies

tensor_t * ggml_v2_mul_mat(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // ggml_v2_transpose merely swaps strides, so its result is refused as a. Passing it through
    // ggml_v2_cont first gives a tensor with its data laid out in the new order.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // The rows of a are multiplied with the rows of b, so the shared length ne[0] disappears: a of
    // 4 by 3 and b of 4 by 5 give 3 by 5.
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    // The product is F32 whatever the types of a and b, and has the smaller of their two dimension
    // counts.
    tensor_t * result = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne);
    return v2_node(ctx, result, GGML_V2_OP_MUL_MAT, a, b, is_node);
}

static tensor_t * v2_cpy_impl(context_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {
    // Only the number of elements has to agree, so 6 by 2 may be copied into 3 by 4. The result
    // takes b's shape.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    // The in-place flag changes nothing but this: whether the result may carry a gradient.
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    // the result is a view of b in both variants: the kernel writes into b's data
    tensor_t * result = ggml_v2_view_tensor(ctx, b);
    return v2_node(ctx, result, GGML_V2_OP_CPY, a, b, is_node);
}

tensor_t * ggml_v2_cpy(context_t * ctx, tensor_t * a, tensor_t * b) { return v2_cpy_impl(ctx, a, b, false); }
tensor_t * ggml_v2_cpy_inplace(context_t * ctx, tensor_t * a, tensor_t * b) { return v2_cpy_impl(ctx, a, b, true); }

// ---------------------------------------------------------------------------------------------
// reshapes, views, permutations

static tensor_t * v2_reshape_nd(context_t * ctx, tensor_t * a, int n_dims, const int64_t * ne) {
    const bool is_node = a->grad != NULL;
    // The new tensor is laid over a's data, so no element moves and writes through either one show
    // in both. It gets packed strides, which is why the callers insist that a is contiguous.
    tensor_t * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, a->data);
    return v2_node(ctx, result, GGML_V2_OP_RESHAPE, a, NULL, is_node);
}

tensor_t * ggml_v2_reshape(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return v2_reshape_nd(ctx, a, b->n_dims, b->ne);
}

tensor_t * ggml_v2_reshape_1d(context_t * ctx, tensor_t * a, int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // A reshape may not add or drop elements: 12 values can become 3 by 4 or 2 by 6, but not 5 by
    // 2. The variants below hold to the same rule with the product of their lengths.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return v2_reshape_nd(ctx, a, 1, ne);
}

tensor_t * ggml_v2_reshape_2d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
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

// a view of a at offset bytes; nb: the strides of dimensions 1 to 3, or NULL for a's packed ones
static tensor_t * v2_view_impl(context_t * ctx, tensor_t * a, int n_dims, const int64_t * ne, const size_t * nb,
                               size_t offset) {
    const bool is_node = a->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, v2_offset_ptr(a->data, offset));
    // The node is recorded while the result still has packed strides. The caller's strides are put
    // in further down, and a failure here returns before anything is written to the result.
    if (v2_node(ctx, result, GGML_V2_OP_VIEW, a, NULL, is_node) == NULL) return NULL;
    // The offset is kept in extra only for results with a gradient. It is widened to 64 bits so
    // that it takes the same number of bytes whatever the size of size_t, and memcpy makes no
    // demand on the alignment of extra.
    if (is_node) {
        const uint64_t off = offset;
        memcpy(result->extra, &off, sizeof(off));
    }
    // Stride 0 is left alone, so elements within a row stay adjacent. Views with gaps inside a row
    // come from permute or transpose instead.
    if (nb != NULL) {
        result->nb[1] = nb[0];
        result->nb[2] = nb[1];
        result->nb[3] = nb[2];
    }
    return result;
}

tensor_t * ggml_v2_view_1d(context_t * ctx, tensor_t * a, int64_t ne0, size_t offset) {
    // The address of ne0 serves as an array of one length. One dimension needs no strides from the
    // caller, so the view is an unbroken run of ne0 elements.
    return v2_view_impl(ctx, a, 1, &ne0, NULL, offset);
}

tensor_t * ggml_v2_view_2d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    // Dimensions 2 and 3 have length 1, so both of their strides are the size of the whole view:
    // nb1 = 64 with ne1 = 3 gives 64, 192, 192. A row stride larger than the row itself selects a
    // block out of a wider matrix.
    const size_t nb[3] = {nb1, nb1 * (size_t)ne1, nb1 * (size_t)ne1};
    return v2_view_impl(ctx, a, 2, ne, nb, offset);
}

tensor_t * ggml_v2_view_3d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    // The last stride follows from the one before it: nb2 = 256 with ne2 = 2 gives 512.
    const size_t nb[3] = {nb1, nb2, nb2 * (size_t)ne2};
    return v2_view_impl(ctx, a, 3, ne, nb, offset);
}

tensor_t * ggml_v2_view_4d(context_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    const size_t nb[3] = {nb1, nb2, nb3};
    return v2_view_impl(ctx, a, 4, ne, nb, offset);
}

tensor_t * ggml_v2_permute(context_t * ctx, tensor_t * a, int axis0, int axis1, int axis2, int axis3) {
    // The axes index the local arrays below, so their range is checked before use. The pairwise
    // tests then guarantee that four axes in range fill all four slots, leaving no length or
    // stride unset.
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
    // Each axis argument says where a's dimension goes, not where it comes from. With axes 1, 2,
    // 0, 3, an F32 tensor of lengths 2, 3, 4, 1 and strides 4, 8, 24, 96 becomes 4, 2, 3, 1 with
    // strides 24, 4, 8, 96. Only this description changes; the data stays in place.
    ne[axis0] = a->ne[0];
    ne[axis1] = a->ne[1];
    ne[axis2] = a->ne[2];
    ne[axis3] = a->ne[3];
    nb[axis0] = a->nb[0];
    nb[axis1] = a->nb[1];
    nb[axis2] = a->nb[2];
    nb[axis3] = a->nb[3];
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }

    if (v2_node(ctx, result, GGML_V2_OP_PERMUTE, a, NULL, is_node) == NULL) return NULL;
    // The axes are kept for results with a gradient, since the permuted lengths alone do not tell
    // which axis went where when two are equal. Values 0 to 3 fit in one byte each.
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
    // Reading from a while writing to the result makes the swap work without temporaries. An F32
    // matrix of 5 by 3 with strides 4 and 20 becomes 3 by 5 with strides 20 and 4, over the same
    // data.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return v2_node(ctx, result, GGML_V2_OP_TRANSPOSE, a, NULL, is_node);
}

// ---------------------------------------------------------------------------------------------
// rows, diagonals, masks, softmax

tensor_t * ggml_v2_get_rows(context_t * ctx, tensor_t * a, tensor_t * b) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // Each index in b yields one row of a's length: a of 8 by 100 with three indices gives 8 by 3.
    // The result is F32 even when a has another type.
    tensor_t * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0]);
    return v2_node(ctx, result, GGML_V2_OP_GET_ROWS, a, b, is_node);
}

tensor_t * ggml_v2_get_rows_back(context_t * ctx, tensor_t * a, tensor_t * b, tensor_t * c) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    // c provides the shape of the result, whose rows must be as long as those of a. It is kept in
    // opt[0] because a and b fill both source slots, and its gradient is not consulted.
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    tensor_t * result = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]);
    V2_TRY(result);
    result->opt[0] = c;
    return v2_node(ctx, result, GGML_V2_OP_GET_ROWS_BACK, a, b, is_node);
}

tensor_t * ggml_v2_diag(context_t * ctx, tensor_t * a) {
    GGML_V2_ASSERT(a->ne[1] == 1);
    const bool is_node = a->grad != NULL;
    const int64_t ne[4] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    // At least two dimensions are needed even for a plain vector, as otherwise the second length
    // would not count: a vector of 5 becomes 5 by 5.
    tensor_t * result = ggml_v2_new_tensor(ctx, a->type, a->n_dims > 2 ? a->n_dims : 2, ne);
    return v2_node(ctx, result, GGML_V2_OP_DIAG, a, NULL, is_node);
}

static tensor_t * v2_diag_mask_impl(context_t * ctx, tensor_t * a, int n_past, bool inplace, enum ggml_v2_op op) {
    // Unlike the element-wise family, the in-place form keeps its gradient here. The in-place flag
    // travels in the parameters as well, next to n_past.
    const bool is_node = a->grad != NULL;
    const int32_t params[2] = {n_past, inplace ? 1 : 0};
    return v2_node_params(ctx, v2_like(ctx, a, inplace), op, a, params, 2,
                          op == GGML_V2_OP_DIAG_MASK_ZERO ? "n_past, inplace" : NULL, is_node);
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
    // The gradient depends on a alone, so ggml_v2_soft_max_inplace also yields a node of the
    // backward graph when a has a gradient.
    const bool is_node = a->grad != NULL;
    tensor_t * result = v2_like(ctx, a, inplace);
    return v2_node(ctx, result, GGML_V2_OP_SOFT_MAX, a, NULL, is_node);
}

tensor_t * ggml_v2_soft_max(context_t * ctx, tensor_t * a) { return v2_soft_max_impl(ctx, a, false); }
tensor_t * ggml_v2_soft_max_inplace(context_t * ctx, tensor_t * a) { return v2_soft_max_impl(ctx, a, true); }

// ---------------------------------------------------------------------------------------------
// positions: RoPE and ALiBi

static tensor_t * v2_rope_impl(context_t * ctx, tensor_t * a, int n_past, int n_dims, int mode, bool inplace) {
    GGML_V2_ASSERT(n_past >= 0);
    // The in-place rotation leaves the backward graph, in contrast to the masks and the softmax
    // above.
    const bool is_node = !inplace && a->grad != NULL;
    const int32_t params[3] = {n_past, n_dims, mode};
    return v2_node_params(ctx, v2_like(ctx, a, inplace), GGML_V2_OP_ROPE, a, params, 3, NULL, is_node);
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
    const int32_t params[3] = {n_past, n_dims, mode};
    // The result is a new tensor in every case, and the test above ensures that no gradient is
    // dropped by passing false.
    return v2_node_params(ctx, ggml_v2_dup_tensor(ctx, a), GGML_V2_OP_ROPE_BACK, a, params, 3,
                          "n_past, n_dims, mode", false);
}

tensor_t * ggml_v2_alibi(context_t * ctx, tensor_t * a, int n_past, int n_head) {
    GGML_V2_ASSERT(n_past >= 0);
    if (a->grad != NULL) {
        GGML_V2_ASSERT(false); // no backward pass for ALiBi
    }
    const int32_t params[2] = {n_past, n_head};
    // The result is a view of a although the name has no in-place suffix, so computing it writes
    // to a's data. Callers that still need the old values must copy them first.
    return v2_node_params(ctx, ggml_v2_view_tensor(ctx, a), GGML_V2_OP_ALIBI, a, params, 2, NULL, false);
}

// ---------------------------------------------------------------------------------------------
// caller row functions

static tensor_t * v2_fun_params(context_t * ctx, const void * fun_ptr) {
    // made in the current placement (scratch included): the caller keeps it until computed
    tensor_t * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, sizeof(void *) / sizeof(int32_t));
    if (p == NULL) {
        return NULL;
    }
    // fun_ptr is the address of a variable that holds the function pointer, so the pointer's own
    // bytes are copied. They fill two I32 elements with 64-bit pointers and one with 32-bit
    // pointers.
    memcpy(p->data, fun_ptr, sizeof(void *));
    return p;
}

// b NULL for the unary form
static tensor_t * v2_map_impl(context_t * ctx, tensor_t * a, tensor_t * b, const void * fun, bool inplace) {
    const bool is_node = !inplace && (a->grad != NULL || (b != NULL && b->grad != NULL));
    // The tensor with the function pointer is created before the result, so when it finds no room
    // no result is made.
    tensor_t * p = v2_fun_params(ctx, fun);
    V2_TRY(p);
    tensor_t * result = v2_like(ctx, a, inplace);
    V2_TRY(result);
    result->opt[0] = p;
    // The presence of b picks the operation, and src1 stays NULL for the unary form. The function
    // pointer is in opt[0] for both, so it is found in the same place.
    return v2_node(ctx, result, b != NULL ? GGML_V2_OP_MAP_BINARY : GGML_V2_OP_MAP_UNARY, a, b, is_node);
}

tensor_t * ggml_v2_map_unary_f32(context_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    // The address of the by-value argument is valid only during this call, which is enough because
    // v2_fun_params copies the bytes at once.
    return v2_map_impl(ctx, a, NULL, &fun, false);
}
tensor_t * ggml_v2_map_unary_inplace_f32(context_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    return v2_map_impl(ctx, a, NULL, &fun, true);
}
tensor_t * ggml_v2_map_binary_f32(context_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    return v2_map_impl(ctx, a, b, &fun, false);
}
tensor_t * ggml_v2_map_binary_inplace_f32(context_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    return v2_map_impl(ctx, a, b, &fun, true);
}

// Gives a tensor the gradient from which the constructors decide whether their results take part
// in the backward graph. They look at it when they are called, so mark parameters before building
// expressions on them; nodes recorded earlier stay without a gradient.
void ggml_v2_set_param(context_t * ctx, tensor_t * tensor) {
    tensor->trainable = true;
    // A tensor may be marked once and must not already be a result with a gradient, since the
    // creation below would replace the existing one.
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v2_dup_tensor(ctx, tensor);
}
