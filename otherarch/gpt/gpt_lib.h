// The three tensor libraries of the GPT-family runtimes behind one face: types, sizes, tensor
// constructors and the graph operations the layer graphs use. Every operation answers null when
// one of its inputs is null, so a graph builder checks only what it hands on (the nodes it expands
// and the logits); a constructor that runs out of arena (ggml_v1, ggml_v2) ends the evaluation
// with false instead of feeding a null tensor into the next operation.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#define GPT_NN1(a) \
    if ((a) == nullptr) return nullptr
#define GPT_NN2(a, b) \
    if ((a) == nullptr || (b) == nullptr) return nullptr

// ---- first generation: ggml_v1 ----------------------------------------------------------------
struct gpt_lib_v1 {
    static constexpr int generation = 1;
    using context = ggml_v1_context;
    using tensor = ggml_v1_tensor;
    using type = ggml_v1_type;
    using graph = ggml_v1_cgraph;
    static constexpr type F32 = GGML_V1_TYPE_F32, F16 = GGML_V1_TYPE_F16, I32 = GGML_V1_TYPE_I32;
    static constexpr int max_nodes = GGML_V1_MAX_NODES;

    static const char * init_name() { return "ggml_v1_init"; }
    static context * init(size_t size, void * buffer) {
        ggml_v1_init_params p = {};
        p.pool_size = size;
        p.mem_buffer = buffer;
        return ggml_v1_init(p);
    }
    static void free(context * ctx) { ggml_v1_free(ctx); }
    static size_t used_mem(const context * ctx) { return ggml_v1_used_mem(ctx); }

    static size_t type_size(type t) { return ggml_v1_type_size(t); }
    static int64_t blck_size(type t) { return ggml_v1_blck_size(t); }
    static double type_sizef(type t) { return ggml_v1_type_sizef(t); }
    // The element-type code of a first-generation tensor record (0 F32, 1 F16, 2 Q4_0, 3 Q4_1).
    static bool record_type(int32_t code, type & out) {
        static const type map[4] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
        if (code < 0 || code > 3) return false;
        out = map[code];
        return true;
    }

    static int64_t ne(const tensor * t, int i) { return t->ne[i]; }
    static size_t nb(const tensor * t, int i) { return t->nb[i]; }
    static size_t nbytes(const tensor * t) { return ggml_v1_nbytes(t); }
    static int64_t nelements(const tensor * t) { return ggml_v1_nelements(t); }
    static size_t element_size(const tensor * t) { return ggml_v1_element_size(t); }
    static void * data(const tensor * t) { return t->data; }
    static type type_of(const tensor * t) { return t->type; }

    static tensor * new_1d(context * c, type t, int64_t ne0) { return ggml_v1_new_tensor_1d(c, t, (int32_t)ne0); }
    static tensor * new_2d(context * c, type t, int64_t ne0, int64_t ne1) {
        return ggml_v1_new_tensor_2d(c, t, (int32_t)ne0, (int32_t)ne1);
    }
    static tensor * new_3d(context * c, type t, int64_t ne0, int64_t ne1, int64_t ne2) {
        return ggml_v1_new_tensor_3d(c, t, (int32_t)ne0, (int32_t)ne1, (int32_t)ne2);
    }

    static tensor * get_rows(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_get_rows(c, a, b); }
    static tensor * norm(context * c, tensor * a) { GPT_NN1(a); return ggml_v1_norm(c, a); }
    static tensor * add(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_add(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_mul(c, a, b); }
    static tensor * repeat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_repeat(c, a, b); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_mul_mat(c, a, b); }
    static tensor * gelu(context * c, tensor * a) { GPT_NN1(a); return ggml_v1_gelu(c, a); }
    static tensor * cpy(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v1_cpy(c, a, b); }
    static tensor * transpose(context * c, tensor * a) { GPT_NN1(a); return ggml_v1_transpose(c, a); }
    static tensor * permute(context * c, tensor * a, int x, int y, int z, int w) {
        GPT_NN1(a);
        return ggml_v1_permute(c, a, x, y, z, w);
    }
    static tensor * reshape_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2) {
        GPT_NN1(a);
        return ggml_v1_reshape_3d(c, a, (int32_t)n0, (int32_t)n1, (int32_t)n2);
    }
    static tensor * view_1d(context * c, tensor * a, int64_t n0, size_t off) {
        GPT_NN1(a);
        return ggml_v1_view_1d(c, a, (int32_t)n0, off);
    }
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t off) {
        GPT_NN1(a);
        return ggml_v1_view_2d(c, a, (int32_t)n0, (int32_t)n1, nb1, off);
    }
    static tensor * scale(context * c, tensor * a, float s) {
        GPT_NN1(a);
        tensor * f = ggml_v1_new_f32(c, s);
        GPT_NN1(f);
        return ggml_v1_scale(c, a, f);
    }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) { GPT_NN1(a); return ggml_v1_diag_mask_inf(c, a, n_past); }
    static tensor * soft_max(context * c, tensor * a) { GPT_NN1(a); return ggml_v1_soft_max(c, a); }
    static tensor * rope(context * c, tensor * a, int n_past, int n_dims, int mode) {
        GPT_NN1(a);
        return ggml_v1_rope(c, a, n_past, n_dims, mode);
    }
    static void expand(graph * g, tensor * t) { ggml_v1_build_forward_expand(g, t); }
    static int n_nodes(const graph * g) { return g->n_nodes; }
};

// ---- second generation: ggml_v2 ---------------------------------------------------------------
struct gpt_lib_v2 {
    static constexpr int generation = 2;
    using context = ggml_v2_context;
    using tensor = ggml_v2_tensor;
    using type = ggml_v2_type;
    using graph = ggml_v2_cgraph;
    static constexpr type F32 = GGML_V2_TYPE_F32, F16 = GGML_V2_TYPE_F16, I32 = GGML_V2_TYPE_I32;
    static constexpr int max_nodes = GGML_V2_MAX_NODES;

    static const char * init_name() { return "ggml_v2_init"; }
    static context * init(size_t size, void * buffer) {
        ggml_v2_init_params p = {};
        p.pool_size = size;
        p.mem_buffer = buffer;
        p.headers_only = false;
        return ggml_v2_init(p);
    }
    static void free(context * ctx) { ggml_v2_free(ctx); }
    static size_t used_mem(const context * ctx) { return ggml_v2_used_mem(ctx); }

    static size_t type_size(type t) { return ggml_v2_type_size(t); }
    static int64_t blck_size(type t) { return ggml_v2_blck_size(t); }
    static double type_sizef(type t) { return ggml_v2_type_sizef(t); }
    static bool record_type(int32_t code, type & out) {
        if (code < 0 || code >= GGML_V2_TYPE_COUNT) return false;
        if (ggml_v2_blck_size((type)code) <= 0 || ggml_v2_type_size((type)code) == 0) return false;
        out = (type)code;
        return true;
    }

    static int64_t ne(const tensor * t, int i) { return t->ne[i]; }
    static size_t nb(const tensor * t, int i) { return t->nb[i]; }
    static size_t nbytes(const tensor * t) { return ggml_v2_nbytes(t); }
    static int64_t nelements(const tensor * t) { return ggml_v2_nelements(t); }
    static size_t element_size(const tensor * t) { return ggml_v2_element_size(t); }
    static void * data(const tensor * t) { return t->data; }
    static type type_of(const tensor * t) { return t->type; }

    static tensor * new_1d(context * c, type t, int64_t ne0) { return ggml_v2_new_tensor_1d(c, t, ne0); }
    static tensor * new_2d(context * c, type t, int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(c, t, ne0, ne1); }
    static tensor * new_3d(context * c, type t, int64_t ne0, int64_t ne1, int64_t ne2) {
        return ggml_v2_new_tensor_3d(c, t, ne0, ne1, ne2);
    }

    static tensor * get_rows(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_get_rows(c, a, b); }
    static tensor * norm(context * c, tensor * a) { GPT_NN1(a); return ggml_v2_norm(c, a); }
    static tensor * add(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_add(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_mul(c, a, b); }
    static tensor * repeat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_repeat(c, a, b); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_mul_mat(c, a, b); }
    static tensor * gelu(context * c, tensor * a) { GPT_NN1(a); return ggml_v2_gelu(c, a); }
    static tensor * cpy(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_v2_cpy(c, a, b); }
    static tensor * cont(context * c, tensor * a) { GPT_NN1(a); return ggml_v2_cont(c, a); }
    static tensor * transpose(context * c, tensor * a) { GPT_NN1(a); return ggml_v2_transpose(c, a); }
    static tensor * permute(context * c, tensor * a, int x, int y, int z, int w) {
        GPT_NN1(a);
        return ggml_v2_permute(c, a, x, y, z, w);
    }
    static tensor * reshape_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2) {
        GPT_NN1(a);
        return ggml_v2_reshape_3d(c, a, n0, n1, n2);
    }
    static tensor * view_1d(context * c, tensor * a, int64_t n0, size_t off) { GPT_NN1(a); return ggml_v2_view_1d(c, a, n0, off); }
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t off) {
        GPT_NN1(a);
        return ggml_v2_view_2d(c, a, n0, n1, nb1, off);
    }
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2,
                            size_t off) {
        GPT_NN1(a);
        return ggml_v2_view_3d(c, a, n0, n1, n2, nb1, nb2, off);
    }
    static tensor * scale(context * c, tensor * a, float s) {
        GPT_NN1(a);
        tensor * f = ggml_v2_new_f32(c, s);
        GPT_NN1(f);
        return ggml_v2_scale_inplace(c, a, f);
    }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) {
        GPT_NN1(a);
        return ggml_v2_diag_mask_inf_inplace(c, a, n_past);
    }
    static tensor * soft_max(context * c, tensor * a) { GPT_NN1(a); return ggml_v2_soft_max_inplace(c, a); }
    static tensor * rope(context * c, tensor * a, int n_past, int n_dims, int mode) {
        GPT_NN1(a);
        return ggml_v2_rope_inplace(c, a, n_past, n_dims, mode);
    }
    static void expand(graph * g, tensor * t) { ggml_v2_build_forward_expand(g, t); }
    static int n_nodes(const graph * g) { return g->n_nodes; }
};

// ---- third generation: the current ggml ---------------------------------------------------------
struct gpt_lib_v3 {
    static constexpr int generation = 3;
    using context = ggml_context;
    using tensor = ggml_tensor;
    using type = ggml_type;
    using graph = ggml_cgraph;
    static constexpr type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, I32 = GGML_TYPE_I32;

    // In-place rotary embedding of the first n_dims values of each head at the given positions.
    // Rotating no dimensions leaves the heads as they are; today's rope never returns for it.
    static tensor * rope_ext(context * c, tensor * a, tensor * positions, int n_dims, int mode, float freq_base,
                             float freq_scale) {
        if (a == nullptr || n_dims == 0) return a;
        return ggml_rope_ext_inplace(c, a, positions, nullptr, n_dims, mode, 0, freq_base, freq_scale, 0.0f, 1.0f,
                                     32.0f, 1.0f);
    }

    // Batches of at least this many tokens attend in one fused operation (tiled, F32 accumulation)
    // instead of the score and value products, which today's CPU backend runs head by head with two
    // thread barriers each and a conversion of their second operand.
    static constexpr int fused_attention_min_batch = 64;

    // The causal mask of N queries at positions n_past.. over M = n_past + N keys: F16 [M, N], 0 where
    // a query sees the key (j <= n_past + i), -inf past its own position.
    static tensor * causal_mask(context * c, int n_past, int N) {
        const int M = n_past + N;
        tensor * zeros = ggml_scale(c, ggml_repeat_4d(c, ggml_arange(c, 0.0f, (float)M, 1.0f), M, N, 1, 1), 0.0f);
        return ggml_cpy(c, ggml_diag_mask_inf(c, zeros, n_past), ggml_new_tensor_2d(c, GGML_TYPE_F16, M, N));
    }

    // Softmax(K·Q × scale + mask) · V for the heads of one layer in one fused operation, F32 [d × H, N].
    // Q: F32 [d, H, N], contiguous; K: [d, H, M] (keys by position); V: [d, H, M] (values by position).
    // For batches of fused_attention_min_batch or more the backend widens the F16 keys and values to
    // F32 and sums in F32 (scores, softmax and weighted sums); shorter batches sum the values in F16.
    static tensor * fused_attention(context * c, tensor * Q, tensor * K, tensor * V, tensor * mask, float scale) {
        if (Q == nullptr || K == nullptr || V == nullptr || mask == nullptr) return nullptr;
        tensor * O = ggml_flash_attn_ext(c, ggml_permute(c, Q, 0, 2, 1, 3), ggml_permute(c, K, 0, 2, 1, 3),
                                         ggml_permute(c, V, 0, 2, 1, 3), mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(O, GGML_PREC_F32);
        return ggml_reshape_2d(c, O, Q->ne[0] * Q->ne[1], Q->ne[2]);
    }

    // fused_attention with the values of the M = K->ne[2] positions taken from a channel-major memory
    // (the value of channel c at position p at element offset + c × stride + p, heads of d channels one
    // after the other), copied by position first.
    static tensor * fused_attention_channel_values(context * c, tensor * Q, tensor * K, tensor * memory, size_t stride,
                                                   size_t offset, tensor * mask, float scale) {
        if (K == nullptr) return nullptr;
        const int64_t d = K->ne[0], H = K->ne[1], M = K->ne[2];
        const size_t es = ggml_element_size(memory);
        tensor * by_channel = ggml_view_2d(c, memory, M, d * H, es * stride, es * offset);  // [M, d × H]
        tensor * out = ggml_new_tensor_2d(c, memory->type, d * H, M);
        tensor * V = ggml_reshape_3d(c, ggml_cpy(c, ggml_transpose(c, by_channel), out), d, H, M);
        return fused_attention(c, Q, K, V, mask, scale);
    }

    static const char * init_name() { return "ggml_init"; }
    static context * init(size_t size, void * buffer, bool no_alloc = false) {
        ggml_init_params p = {};
        p.mem_size = size;
        p.mem_buffer = buffer;
        p.no_alloc = no_alloc;
        return ggml_init(p);
    }
    static void free(context * ctx) { ggml_free(ctx); }
    static size_t used_mem(const context * ctx) { return ggml_used_mem(ctx); }

    static size_t type_size(type t) { return ggml_type_size(t); }
    static int64_t blck_size(type t) { return ggml_blck_size(t); }
    static double type_sizef(type t) { return (double)ggml_type_size(t) / (double)ggml_blck_size(t); }
    // A record's element-type code: a type the dependency knows and can compute with.
    static bool record_type(int32_t code, type & out) {
        if (code < 0 || code >= GGML_TYPE_COUNT) return false;
        if (ggml_blck_size((type)code) <= 0 || ggml_type_size((type)code) == 0) return false;
        out = (type)code;
        return true;
    }

    static int64_t ne(const tensor * t, int i) { return t->ne[i]; }
    static size_t nb(const tensor * t, int i) { return t->nb[i]; }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    static int64_t nelements(const tensor * t) { return ggml_nelements(t); }
    static size_t element_size(const tensor * t) { return ggml_element_size(t); }
    static void * data(const tensor * t) { return t->data; }
    static type type_of(const tensor * t) { return t->type; }

    static tensor * new_1d(context * c, type t, int64_t ne0) { return ggml_new_tensor_1d(c, t, ne0); }
    static tensor * new_2d(context * c, type t, int64_t ne0, int64_t ne1) { return ggml_new_tensor_2d(c, t, ne0, ne1); }
    static tensor * new_3d(context * c, type t, int64_t ne0, int64_t ne1, int64_t ne2) {
        return ggml_new_tensor_3d(c, t, ne0, ne1, ne2);
    }

    static tensor * get_rows(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_get_rows(c, a, b); }
    static tensor * norm(context * c, tensor * a) { GPT_NN1(a); return ggml_norm(c, a, 1e-5f); }
    // Today's element-wise operations broadcast their second operand over the first, so a vector
    // (an unrepeated gain or bias) goes second; both operations commute.
    static tensor * add(context * c, tensor * a, tensor * b) {
        GPT_NN2(a, b);
        return ggml_can_repeat(b, a) ? ggml_add(c, a, b) : ggml_add(c, b, a);
    }
    static tensor * mul(context * c, tensor * a, tensor * b) {
        GPT_NN2(a, b);
        return ggml_can_repeat(b, a) ? ggml_mul(c, a, b) : ggml_mul(c, b, a);
    }
    static tensor * repeat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return a; }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_mul_mat(c, a, b); }
    // The activation acts on each value alone and the backend shares it among the threads by rows,
    // so a contiguous input goes as rows of 256 values where its size allows: one token's row would
    // run on one thread (its table lookups missing the caches for a few ms per step, measured).
    static tensor * gelu(context * c, tensor * a) {
        GPT_NN1(a);
        const int64_t k = ggml_nelements(a);
        if (!ggml_is_contiguous(a) || k % 256 != 0 || k == 256) return ggml_gelu(c, a);
        tensor * g = ggml_gelu(c, ggml_reshape_2d(c, a, 256, k / 256));
        return ggml_reshape_4d(c, g, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    }
    static tensor * cpy(context * c, tensor * a, tensor * b) { GPT_NN2(a, b); return ggml_cpy(c, a, b); }
    static tensor * cont(context * c, tensor * a) { GPT_NN1(a); return ggml_cont(c, a); }
    static tensor * transpose(context * c, tensor * a) { GPT_NN1(a); return ggml_transpose(c, a); }
    static tensor * permute(context * c, tensor * a, int x, int y, int z, int w) {
        GPT_NN1(a);
        return ggml_permute(c, a, x, y, z, w);
    }
    static tensor * reshape_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2) {
        GPT_NN1(a);
        return ggml_reshape_3d(c, a, n0, n1, n2);
    }
    static tensor * view_1d(context * c, tensor * a, int64_t n0, size_t off) { GPT_NN1(a); return ggml_view_1d(c, a, n0, off); }
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t off) {
        GPT_NN1(a);
        return ggml_view_2d(c, a, n0, n1, nb1, off);
    }
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2,
                            size_t off) {
        GPT_NN1(a);
        return ggml_view_3d(c, a, n0, n1, n2, nb1, nb2, off);
    }
    static tensor * scale(context * c, tensor * a, float s) { GPT_NN1(a); return ggml_scale_inplace(c, a, s); }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) { GPT_NN1(a); return ggml_diag_mask_inf_inplace(c, a, n_past); }
    static tensor * soft_max(context * c, tensor * a) { GPT_NN1(a); return ggml_soft_max_inplace(c, a); }
    static void expand(graph * g, tensor * t) { ggml_build_forward_expand(g, t); }
};

#undef GPT_NN1
#undef GPT_NN2
