// The evaluation frame of the GPT-family runtimes, parameterised by tensor library: the steps around
// an architecture's layer graph.
//
//   E1 first call: the work buffer; E2 growth from work_bytes_per_token; E3 context; E4 graph;
//   E5 input ids (the architecture adds its own inputs); E6/E7 the architecture's layers and head;
//   E8 compute; E9 the last token's logits; E10 measure; E11 release.
//
// First and second generation: a growing work buffer lent to a context per call, a zeroed graph
// record. Third generation (today's ggml has no scratch buffers): a small no-alloc context holds the
// graph's tensor headers, and a graph allocator places the intermediates in one reused buffer, so
// the tensors of one layer reuse the memory of the last; work_bytes_per_token then measures that
// buffer per token.
//
// Beyond the classic behaviour an evaluation refuses a batch it cannot run safely (no tokens, a
// position past the memories, an id outside the vocabulary), keeps its old buffer when growing
// fails, checks its first-call allocations and every constructor result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gpt_lib.h"
#include "model_adapter.h"

constexpr size_t GPT_MIB = 1024 * 1024;

// E2: the growth rule of a generation. The buffer grows when trigger_mult × w × N + trigger_add
// exceeds its size, to target_mult × w × N + target_add (truncated); with only_if_larger the new
// size applies only when it exceeds the present one.
struct gpt_growth_rule {
    double trigger_mult, trigger_add, target_mult, target_add;
    bool only_if_larger;
};
constexpr gpt_growth_rule GPT_GROWTH_V1 = {1.0, 0.0, 1.1, 0.0, false};
constexpr gpt_growth_rule GPT_GROWTH_V2 = {2.0, 64.0 * GPT_MIB, 2.0, 320.0 * GPT_MIB, false};
constexpr gpt_growth_rule GPT_GROWTH_V3 = {2.0, 64.0 * GPT_MIB, 1.2, 320.0 * GPT_MIB, true};

// The size the work buffer should have for a batch of n tokens (the present size when it need not grow).
inline size_t gpt_grown_size(const gpt_growth_rule & r, size_t size, size_t w, int n) {
    if (w == 0) return size;
    const double wn = (double)w * (double)n;
    if (r.trigger_mult * wn + r.trigger_add <= (double)size) return size;
    const size_t target = (size_t)(r.target_mult * wn + r.target_add);
    if (r.only_if_larger && target <= size) return size;
    return target;
}

// Checks of a batch before any graph is built; prints why a batch is refused.
bool gpt_check_batch(const char * fn, const std::vector<int> & tokens, int n_past, int n_ctx, int n_vocab);

// Per-evaluator state, static for the life of the process (one per architecture and generation).
// Attention of a batch in the product form: queries Q [d, H, N], keys K [d, H, M] and values V
// [M, d, H], scaled, masked causally past n_past and normalised by row; the heads' outputs as
// [d × H, N].
template <class Lib>
typename Lib::tensor * gpt_product_attention(typename Lib::context * ctx, typename Lib::tensor * Q, typename Lib::tensor * K,
                                             typename Lib::tensor * V, float kq_scale, int n_past) {
    using tensor = typename Lib::tensor;
    tensor * S = Lib::mul_mat(ctx, Lib::permute(ctx, K, 0, 2, 1, 3), Lib::permute(ctx, Q, 0, 2, 1, 3));
    S = Lib::soft_max(ctx, Lib::diag_mask_inf(ctx, Lib::scale(ctx, S, kq_scale), n_past));
    tensor * O = Lib::permute(ctx, Lib::mul_mat(ctx, V, S), 0, 2, 1, 3);
    return Lib::cpy(ctx, O, Lib::new_2d(ctx, Lib::F32, Lib::ne(Q, 0) * Lib::ne(Q, 1), Lib::ne(Q, 2)));
}

// The same over a value memory laid out channel by channel (n_ctx positions per channel, this
// layer's channels from element `offset`): on the current ggml with a mask, the fused operation;
// otherwise the product form reading the memory as it is.
template <class Lib>
typename Lib::tensor * gpt_attention_channel_values(typename Lib::context * ctx, typename Lib::tensor * Q,
                                                    typename Lib::tensor * K, typename Lib::tensor * memory, int n_ctx,
                                                    size_t offset, typename Lib::tensor * mask, float kq_scale, int n_past) {
    if constexpr (Lib::generation == 3) {
        if (mask) {
            if (typename Lib::tensor * O = Lib::fused_attention_channel_values(ctx, Q, K, memory, n_ctx, offset, mask, kq_scale)) {
                return O;
            }
        }
    }
    if (K == nullptr) return nullptr;
    const int64_t d = Lib::ne(K, 0), H = Lib::ne(K, 1), M = Lib::ne(K, 2);
    const size_t es = Lib::element_size(memory);
    typename Lib::tensor * V = Lib::view_3d(ctx, memory, M, d, H, es * n_ctx, es * n_ctx * d, es * offset);
    return gpt_product_attention<Lib>(ctx, Q, K, V, kq_scale, n_past);
}

template <class Lib> struct gpt_eval_state;

template <> struct gpt_eval_state<gpt_lib_v1> {
    size_t size = 256 * GPT_MIB;
    void * buf = nullptr;
    std::unique_ptr<ggml_v1_cgraph> graph;
};
template <> struct gpt_eval_state<gpt_lib_v2> {
    size_t size = 256 * GPT_MIB;
    void * buf = nullptr;
    std::unique_ptr<ggml_v2_cgraph> graph;
};
template <> struct gpt_eval_state<gpt_lib_v3> {
    std::vector<uint8_t> meta;  // tensor and graph headers of one evaluation
    ggml_gallocr_t alloc = nullptr;
};

// One evaluation: E1-E4 in begin(), inputs, E8-E11 in finish().
template <class Lib> class gpt_eval_frame;

template <class Lib> class gpt_eval_frame_legacy {
public:
    using tensor = typename Lib::tensor;
    using context = typename Lib::context;
    gpt_eval_frame_legacy(const char * fn, gpt_eval_state<Lib> & st, const gpt_growth_rule & rule) : fn_(fn), st_(st), rule_(rule) {}
    ~gpt_eval_frame_legacy() {
        if (ctx_) Lib::free(ctx_);
    }

    // E1-E4.
    bool begin(size_t w, int n_tokens, int /*graph_nodes*/) {
        n_ = n_tokens;
        if (st_.buf == nullptr) {  // E1 (or after a failed growth: take the size that failed)
            st_.buf = std::malloc(st_.size);
            if (st_.buf == nullptr) {
                fprintf(stderr, "%s: failed to allocate %zu bytes\n", fn_, st_.size);
                return false;
            }
        }
        const size_t want = gpt_grown_size(rule_, st_.size, w, n_tokens);  // E2
        if (want != st_.size) {
            void * grown = std::realloc(st_.buf, want);
            if (grown == nullptr) {
                // The old buffer stays, so the next (smaller) batch can still run.
                fprintf(stderr, "%s: failed to allocate %zu bytes\n", fn_, want);
                return false;
            }
            st_.buf = grown;
            st_.size = want;
        }
        ctx_ = Lib::init(st_.size, st_.buf);  // E3
        if (ctx_ == nullptr) {
            fprintf(stderr, "%s: %s() failed\n", fn_, Lib::init_name());
            return false;
        }
        if (!st_.graph) st_.graph.reset(new typename Lib::graph);
        std::memset(st_.graph.get(), 0, sizeof(typename Lib::graph));  // E4
        return true;
    }
    context * ctx() { return ctx_; }
    typename Lib::graph * graph() { return st_.graph.get(); }

    tensor * input_i32(const std::vector<int> & values) {
        tensor * t = Lib::new_1d(ctx_, Lib::I32, (int64_t)values.size());
        if (t) std::memcpy(Lib::data(t), values.data(), values.size() * sizeof(int32_t));
        return t;
    }
    // Adds a node that must be computed before what follows (memory stores).
    bool expand(tensor * t) {
        if (t == nullptr) return false;
        Lib::expand(st_.graph.get(), t);
        return true;
    }

    // E8-E11: logits is [n_vocab, n_rows]; the last row is copied out.
    bool finish(tensor * logits, int n_vocab, int n_threads, std::vector<float> & out, size_t & w);

private:
    const char * fn_;
    gpt_eval_state<Lib> & st_;
    gpt_growth_rule rule_;
    context * ctx_ = nullptr;
    int n_ = 0;
};

template <> class gpt_eval_frame<gpt_lib_v1>;
template <> class gpt_eval_frame<gpt_lib_v2>;

class gpt_eval_frame_v3 {
public:
    using Lib = gpt_lib_v3;
    using tensor = ggml_tensor;
    using context = ggml_context;
    gpt_eval_frame_v3(const char * fn, gpt_eval_state<gpt_lib_v3> & st) : fn_(fn), st_(st) {}
    ~gpt_eval_frame_v3() {
        if (ctx_) ggml_free(ctx_);
    }
    bool begin(size_t w, int n_tokens, int graph_nodes);
    context * ctx() { return ctx_; }
    ggml_cgraph * graph() { return graph_; }
    tensor * input_i32(const std::vector<int> & values);
    bool expand(tensor * t) {
        if (t == nullptr) return false;
        ggml_build_forward_expand(graph_, t);
        return true;
    }
    // all_rows: every row of logits is copied out, row after row (else the last row only).
    bool finish(tensor * logits, int n_vocab, int n_threads, std::vector<float> & out, size_t & w, bool all_rows = false);

private:
    const char * fn_;
    gpt_eval_state<gpt_lib_v3> & st_;
    context * ctx_ = nullptr;
    ggml_cgraph * graph_ = nullptr;
    int n_ = 0;
    std::vector<std::pair<tensor *, std::vector<int>>> inputs_;
};

template <> class gpt_eval_frame<gpt_lib_v1> : public gpt_eval_frame_legacy<gpt_lib_v1> {
public:
    gpt_eval_frame(const char * fn, gpt_eval_state<gpt_lib_v1> & st, const gpt_growth_rule & rule = GPT_GROWTH_V1)
        : gpt_eval_frame_legacy<gpt_lib_v1>(fn, st, rule) {}
};
template <> class gpt_eval_frame<gpt_lib_v2> : public gpt_eval_frame_legacy<gpt_lib_v2> {
public:
    gpt_eval_frame(const char * fn, gpt_eval_state<gpt_lib_v2> & st, const gpt_growth_rule & rule = GPT_GROWTH_V2)
        : gpt_eval_frame_legacy<gpt_lib_v2>(fn, st, rule) {}
};
template <> class gpt_eval_frame<gpt_lib_v3> : public gpt_eval_frame_v3 {
public:
    gpt_eval_frame(const char * fn, gpt_eval_state<gpt_lib_v3> & st, const gpt_growth_rule & = GPT_GROWTH_V3)
        : gpt_eval_frame_v3(fn, st) {}
};

template <class Lib>
bool gpt_eval_frame_legacy<Lib>::finish(tensor * logits, int n_vocab, int n_threads, std::vector<float> & out, size_t & w) {
    if (logits == nullptr) {
        fprintf(stderr, "%s: the work buffer of %zu bytes cannot hold this batch\n", fn_, st_.size);
        return false;
    }
    typename Lib::graph * g = st_.graph.get();
    Lib::expand(g, logits);  // E8
    g->thread_count = n_threads;
    if constexpr (Lib::generation == 1) {
        ggml_v1_graph_compute(ctx_, g);
    } else {
        ggml_v2_graph_compute(ctx_, g);
    }
    const int64_t rows = Lib::ne(logits, 1);  // E9
    out.resize(n_vocab);
    std::memcpy(out.data(), (const float *)Lib::data(logits) + (size_t)(rows - 1) * n_vocab, sizeof(float) * n_vocab);
    if (w == 0) w = Lib::used_mem(ctx_) / n_;  // E10
    Lib::free(ctx_);  // E11
    ctx_ = nullptr;
    return true;
}
