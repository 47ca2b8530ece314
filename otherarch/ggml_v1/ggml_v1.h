// ggml_v1: the first-generation tensor library (CPU only) used by the first-generation GPT-J and
// GPT-2 runtimes. Arena contexts, lazily evaluated operation graphs and a threaded graph
// computation whose workers spin on atomic counters.
//
// Quantized rows (Q4_0, Q4_1) are stored split: all block scales of a row first (for Q4_1 all
// minima, then all scales), then one 16-byte nibble group per block of 32 values.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define GGML_V1_API __attribute__((visibility("default")))

#define GGML_V1_MAX_DIMS 4
#define GGML_V1_MAX_NODES 4096
#define GGML_V1_MAX_OPT 4
#define GGML_V1_MAX_CONTEXTS 64
#define GGML_V1_MAX_PARAMS 16

typedef uint16_t ggml_v1_fp16_t;

enum ggml_v1_type : uint32_t {
    GGML_V1_TYPE_Q4_0 = 0,
    GGML_V1_TYPE_Q4_1 = 1,
    GGML_V1_TYPE_I8 = 2,
    GGML_V1_TYPE_I16 = 3,
    GGML_V1_TYPE_I32 = 4,
    GGML_V1_TYPE_F16 = 5,
    GGML_V1_TYPE_F32 = 6,
    GGML_V1_TYPE_COUNT = 7,
};

enum ggml_v1_op : uint32_t {
    GGML_V1_OP_NONE = 0,
    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,
    GGML_V1_OP_MUL_MAT,
    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,
    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,
    GGML_V1_OP_COUNT,
};

// Arena bookkeeping written in front of every object (32 bytes of arena).
struct ggml_v1_object {
    size_t offset; // payload offset from the context's mem_buffer
    size_t size;   // payload bytes
    struct ggml_v1_object * next;
    char padding[8];
};

struct ggml_v1_tensor {
    enum ggml_v1_type type;
    int32_t n_dims;
    int32_t ne[GGML_V1_MAX_DIMS]; // extents; unused dimensions are 1
    size_t nb[GGML_V1_MAX_DIMS];  // byte strides

    enum ggml_v1_op op;
    bool trainable;

    struct ggml_v1_tensor * grad;
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];

    int32_t task_count;
    int32_t run_count;
    int64_t run_cycles;
    int64_t run_time_us;

    void * data;
    char padding[8];
};

struct ggml_v1_scratch {
    size_t offset;
    size_t size;
    void * data; // NULL: no scratch buffer
};

struct ggml_v1_init_params {
    union {
        size_t pool_size; // bytes of arena
        size_t mem_size;
    };
    void * mem_buffer; // NULL: the context allocates and owns its arena
};

struct ggml_v1_context {
    size_t pool_size;
    void * mem_buffer;
    bool owns_buffer;
    int32_t object_count;
    struct ggml_v1_object * first_object;
    struct ggml_v1_object * last_object;
    struct ggml_v1_scratch scratch;
    struct ggml_v1_scratch saved_scratch;
};

// A graph record, held by value; zero it before use. thread_count (alias n_threads) of 0 or less
// means 8 threads.
struct ggml_v1_cgraph {
    int32_t n_nodes;
    int32_t n_leafs;
    union {
        int32_t thread_count;
        int32_t n_threads;
    };
    size_t work_bytes;
    struct ggml_v1_tensor * work_tensor;
    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];
    int32_t run_count;
    int64_t run_cycles;
    int64_t run_time_us;
};

enum ggml_v1_task_type : uint32_t {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE = 1,
    GGML_V1_TASK_FINALIZE = 2,
};

struct ggml_v1_compute_params {
    enum ggml_v1_task_type phase;
    int32_t ith;
    int32_t task_total;
    size_t wsize;
    void * work_data;
};

#ifdef __cplusplus
extern "C" {
#endif

// ---- types, conversions, clocks -------------------------------------------------------------
GGML_V1_API int32_t ggml_v1_blck_size(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type);
GGML_V1_API float ggml_v1_type_sizef(enum ggml_v1_type type);

GGML_V1_API float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h);
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float f);

GGML_V1_API void ggml_v1_time_init(void);
GGML_V1_API int64_t ggml_v1_time_ms(void);
GGML_V1_API int64_t ggml_v1_time_us(void);
GGML_V1_API int64_t ggml_v1_cycles(void);
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void);

// ---- contexts ---------------------------------------------------------------------------------
GGML_V1_API struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
GGML_V1_API void ggml_v1_free(struct ggml_v1_context * ctx);
GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx);
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);

// ---- tensors ----------------------------------------------------------------------------------
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                            int n_dims, const int32_t * ne, void * data);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                       int n_dims, const int32_t * ne);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1, int32_t ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                          int32_t ne0, int32_t ne1, int32_t ne2, int32_t ne3);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a);

// ---- sizes and shape tests --------------------------------------------------------------------
GGML_V1_API int32_t ggml_v1_nelements(const struct ggml_v1_tensor * t);
GGML_V1_API int32_t ggml_v1_nrows(const struct ggml_v1_tensor * t);
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor * t);
GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor * t);
GGML_V1_API bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * t);
GGML_V1_API bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * t);
GGML_V1_API bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
GGML_V1_API bool ggml_v1_can_repeat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
GGML_V1_API bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
GGML_V1_API bool ggml_v1_is_scalar(const struct ggml_v1_tensor * t);
GGML_V1_API bool ggml_v1_is_vector(const struct ggml_v1_tensor * t);
GGML_V1_API bool ggml_v1_is_matrix(const struct ggml_v1_tensor * t);

// ---- element access ---------------------------------------------------------------------------
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * t);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * t, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * t, float value);
GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * t, int i);
GGML_V1_API void ggml_v1_set_i32_1d(const struct ggml_v1_tensor * t, int i, int32_t value);
GGML_V1_API float ggml_v1_get_f32_1d(const struct ggml_v1_tensor * t, int i);
GGML_V1_API void ggml_v1_set_f32_1d(const struct ggml_v1_tensor * t, int i, float value);
GGML_V1_API void * ggml_v1_get_data(const struct ggml_v1_tensor * t);
GGML_V1_API float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * t);

GGML_V1_API void ggml_v1_print_object(const struct ggml_v1_object * obj);
GGML_V1_API void ggml_v1_print_objects(const struct ggml_v1_context * ctx);

// ---- operations (graph nodes; nothing is computed here) ---------------------------------------
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
// {a.ne1, b.ne1, a.ne2, b.ne3}: dot products of the rows of a (F32, F16, Q4_0, Q4_1, possibly a
// transposed view) with the rows of b (F32).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
// Both forms scale a in place by the one-element F32 tensor b.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
// a's elements written into b (converted); the result is a view of b.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1, int32_t ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, size_t offset);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1,
                                                    size_t nb1, size_t offset);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0, int axis1,
                                                    int axis2, int axis3);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
// In place: column i of row j becomes -infinity when i > n_past + j (n_past >= 0).
GGML_V1_API struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
// In place rotation of the first n_dims values (even, at most ne0) of every row.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims,
                                                 int mode);
// Kernel a (ne00 taps, odd; ne01 input channels; ne02 output channels) over signal b (ne10
// positions, ne01 channels), zero-padded: F32 {ne10, ne02}, or {ne10 / 2, ne02} with stride 2.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                       struct ggml_v1_tensor * b);
// softmax(k q / sqrt(D)) weighting of v (stored transposed: M values per row, D rows), causal when
// masked; F32 with q's extents.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                                       struct ggml_v1_tensor * k, struct ggml_v1_tensor * v, bool masked);
// c0 gelu(b0 a + b1) + c1, the hidden row in fp16; F32 with a's extents.
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                     struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                                     struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1);
GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);

// ---- graphs -----------------------------------------------------------------------------------
GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);
GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);
GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf,
                                        const char * filename);

// ---- automatic differentiation and optimisers -----------------------------------------------

// The graph that computes gf and then the gradients of its trainable tensors. With keep the
// gradients are detached first (fresh tensors, listed in gf's grads) and accumulated in place.
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf,
                                                         bool keep);

enum ggml_v1_opt_type : int32_t {
    GGML_V1_OPT_ADAM = 0,
    GGML_V1_OPT_LBFGS = 1,
};

// acceptance rule of the L-BFGS line search (2 acts as WOLFE)
enum ggml_v1_line_search : int32_t {
    GGML_V1_LINE_SEARCH_ARMIJO = 0,
    GGML_V1_LINE_SEARCH_WOLFE = 1,
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_OK = 0,
    GGML_V1_OPT_NOT_CONVERGED = 1,
    GGML_V1_OPT_NO_CONTEXT = 2,
    GGML_V1_OPT_BAD_WOLFE = 3,
    GGML_V1_OPT_LS_NOT_DESCENT = -128,
    GGML_V1_OPT_LS_MIN_STEP = -127,
    GGML_V1_OPT_LS_MAX_STEP = -126,
    GGML_V1_OPT_LS_MAX_TRIALS = -125,
    GGML_V1_OPT_LS_BAD_STEP = -124,
};

struct ggml_v1_opt_params {
    enum ggml_v1_opt_type type;
    int n_threads;
    int stop_window; // iterations between the compared values of f; 0: off
    float stop_delta;
    int max_stall; // iterations without a new best value that end the run; 0: off
    bool dump_forward_graph;  // "opt-forward.dot"
    bool dump_backward_graph; // "opt-backward.dot"

    struct {
        int max_iters;
        float alpha;
        float beta1;
        float beta2;
        float epsilon;
        float f_tolerance;
        float g_tolerance; // carried, not read
    } adam;

    struct {
        int history_size;
        int max_iters; // 0: no limit
        int max_trials;
        float g_tolerance;
        float decrease_coef;
        float curvature_coef;
        float min_step;
        float max_step;
        enum ggml_v1_line_search line_search;
    } lbfgs;
};

// one correction pair of the L-BFGS history
struct ggml_v1_lbfgs_pair {
    float alpha;
    float ys;
    float * s;
    float * y;
};

GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);
// Minimises the scalar f over the trainable tensors, which hold the last evaluated point on
// return. ctx NULL: the run makes (and frees) a context of its own.
GGML_V1_API int ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params, struct ggml_v1_tensor * f);
GGML_V1_API int ggml_v1_opt_adam(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                 struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb);
GGML_V1_API int ggml_v1_opt_lbfgs(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                  struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb);

// ---- build features ---------------------------------------------------------------------------
GGML_V1_API int ggml_v1_cpu_has_avx(void);
GGML_V1_API int ggml_v1_cpu_has_avx2(void);
GGML_V1_API int ggml_v1_cpu_has_avx512(void);
GGML_V1_API int ggml_v1_cpu_has_fma(void);
GGML_V1_API int ggml_v1_cpu_has_neon(void);
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void);
GGML_V1_API int ggml_v1_cpu_has_f16c(void);
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void);
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void);
GGML_V1_API int ggml_v1_cpu_has_blas(void);
GGML_V1_API int ggml_v1_cpu_has_sse3(void);
GGML_V1_API int ggml_v1_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif
