// Pieces of the GPT-family loader and evaluation frame that do not depend on the tensor library,
// and the third generation's frame and GPU placement.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpt_eval.h"
#include "gpt_loader.h"

// Gives the GPT-family loaders and evaluators their shared decisions: which tensors count as
// transposed, whether a header or batch is acceptable, and what a GPU request amounts to. The
// dimension, rotation, node and batch checks print their reason and return false. The third
// generation's frame works in a fixed order: begin() opens a header-only context and graph,
// input_i32() queues values, and finish() allocates, fills the inputs, computes and copies the
// logits out. Its buffers live in the evaluator's state and outlast the frame.
bool should_transpose_layer(std::string name) {
    static const char * const fragments[] = {
        ".mlp.fc_in.weight", ".attn.out_proj.weight", ".attn.q_proj.weight", ".attn.k_proj.weight",
        ".attn.v_proj.weight", "/attn/c_attn/w", "/attn/c_proj/w", "/mlp/c_fc/w", "/mlp/c_proj/w",
    };
    for (const char * f : fragments) {
        // A match anywhere in the name counts, so the layer prefix does not matter:
        // "model/h0/attn/c_attn/w" matches "/attn/c_attn/w".
        if (name.find(f) != std::string::npos) return true;
    }
    return false;
}

gpt_gpu_placement gpt_place_layers(int n_layer, int gpu_layers, bool have_gpu) {
    gpt_gpu_placement p;
    // Asking for 99 layers of a 12-layer model gives 12; zero or a negative request gives 0, and
    // then neither offloaded nor notice is set.
    p.requested = gpu_layers > 0 ? std::min(n_layer, gpu_layers) : 0;
    if (p.requested > 0) {
        if (have_gpu) {
            p.offloaded = p.requested;
        } else {
            p.notice = true;
        }
    }
    return p;
}

// The first GPU device the dependency's registry offers (none in a CPU build or on a machine
// without a GPU).
static ggml_backend_dev_t gpt_gpu_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU) return dev;
    }
    return nullptr;
}

void gpt_offload_layers(const char * fn, const gpt_offload_sets<gpt_lib_v3> & sets, int gpu_layers) {
    ggml_backend_dev_t dev = gpt_gpu_device();
    const gpt_gpu_placement p = gpt_place_layers((int)sets.size(), gpu_layers, dev != nullptr);
    if (p.notice) {
        printf("%s: no GPU device is available; all %d layers stay on the CPU\n", fn, (int)sets.size());
        return;
    }
    // Past this return dev is not null, since gpt_place_layers sets offloaded only when a GPU was
    // found.
    if (p.offloaded == 0) return;
    // The weights stay in host memory, where the CPU graph reads them; the device buffer type is
    // looked up so the placement can be reported against the device that would hold them.
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
    size_t total = 0;
    for (int il = 0; il < p.offloaded; ++il) {
        // Asks the device's buffer type for the size, because it may need more than the tensor's
        // plain byte count.
        for (ggml_tensor * t : sets[il]) total += ggml_backend_buft_get_alloc_size(buft, t);
    }
    printf("%s: [GPU] %d layers (%zu MB) would fit on %s; this build computes every layer on the CPU\n", fn,
           p.offloaded, total >> 20, ggml_backend_dev_name(dev));
}

bool gpt_check_dims(const char * fn, int32_t n_vocab, int32_t n_ctx, int32_t n_embd, int32_t n_head,
                    int32_t n_layer) {
    // Has to come first: the next test divides by n_head.
    if (n_vocab <= 0 || n_ctx <= 0 || n_embd <= 0 || n_head <= 0 || n_layer <= 0) {
        fprintf(stderr, "%s: invalid model file (n_vocab %d, n_ctx %d, n_embd %d, n_head %d, n_layer %d: every count must be positive)\n",
                fn, n_vocab, n_ctx, n_embd, n_head, n_layer);
        return false;
    }
    if (n_embd % n_head != 0) {
        fprintf(stderr, "%s: invalid model file (n_embd %d is not a multiple of n_head %d)\n", fn, n_embd, n_head);
        return false;
    }
    if (n_ctx > GPT_MAX_CTX || n_embd > (1 << 20) || n_layer > (1 << 16)) {
        fprintf(stderr, "%s: invalid model file (n_ctx %d, n_embd %d or n_layer %d out of range)\n", fn, n_ctx, n_embd,
                n_layer);
        return false;
    }
    return true;
}

// Divides by n_head, so gpt_check_dims must have passed before. With n_embd 4096 and n_head 16 the
// head size is 256, so an n_rot of 64 passes; 0 passes too and means no rotation.
bool gpt_check_rot(const char * fn, int32_t n_rot, int32_t n_embd, int32_t n_head) {
    if (n_rot < 0 || n_rot % 2 != 0 || n_rot > n_embd / n_head) {
        fprintf(stderr, "%s: invalid model file (n_rot %d must be even and at most the head size %d)\n", fn, n_rot,
                n_embd / n_head);
        return false;
    }
    return true;
}

bool gpt_check_node_cap(const char * fn, int32_t n_layer, int nodes_per_layer, int fixed_nodes, int max_nodes) {
    // The product is taken in 64 bits so that a large layer count cannot wrap around. A graph of
    // exactly max_nodes still passes.
    if ((int64_t)n_layer * nodes_per_layer + fixed_nodes > max_nodes) {
        fprintf(stderr, "%s: a graph of %d layers does not fit the tensor library's %d nodes\n", fn, n_layer, max_nodes);
        return false;
    }
    return true;
}

bool gpt_v3_weight_type(int32_t ftype, ggml_type & out) {
    // Codes 4 to 6 and those beyond either range are refused before ggml's conversion sees them,
    // and out is left untouched.
    if (!((ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 14))) return false;
    out = ggml_ftype_to_ggml_type((ggml_ftype)ftype);
    return out != GGML_TYPE_COUNT;
}

bool gpt_check_batch(const char * fn, const std::vector<int> & tokens, int n_past, int n_ctx, int n_vocab) {
    // The frame divides by the token count and copies the last row of logits, so it needs at least
    // one token.
    if (tokens.empty()) {
        fprintf(stderr, "%s: empty batch\n", fn);
        return false;
    }
    // With n_ctx 1024 and n_past 1020, four tokens fill positions 1020 to 1023 and pass; a fifth
    // is refused.
    if (n_past < 0 || (int64_t)n_past + (int64_t)tokens.size() > n_ctx) {
        fprintf(stderr, "%s: positions %d to %d are past the model's context of %d\n", fn, n_past,
                n_past + (int)tokens.size() - 1, n_ctx);
        return false;
    }
    for (int id : tokens) {
        if (id < 0 || id >= n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %d\n", fn, id, n_vocab);
            return false;
        }
    }
    return true;
}

// ---- third generation -------------------------------------------------------------------------------

bool gpt_eval_frame_v3::begin(size_t /*w*/, int n_tokens, int graph_nodes) {
    // Kept for the per-token figure in finish(). The size hint goes unused, as the allocator sizes
    // its own buffer.
    n_ = n_tokens;
    if (st_.alloc == nullptr) {  // E1
        st_.alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        if (st_.alloc == nullptr) {
            fprintf(stderr, "%s: failed to create the graph allocator\n", fn_);
            return false;
        }
    }
    // E3: tensor headers only; the intermediates get their memory from the allocator.
    const size_t meta = ggml_tensor_overhead() * (size_t)graph_nodes * 2 + ggml_graph_overhead_custom(graph_nodes, false);
    // Grows but never shrinks. The context opened next lives inside this vector, so it must not be
    // resized while that context is open.
    if (st_.meta.size() < meta) st_.meta.resize(meta);
    ctx_ = gpt_lib_v3::init(st_.meta.size(), st_.meta.data(), true);
    if (ctx_ == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", fn_);
        return false;
    }
    graph_ = ggml_new_graph_custom(ctx_, graph_nodes, false);  // E4
    return graph_ != nullptr;
}

ggml_tensor * gpt_eval_frame_v3::input_i32(const std::vector<int> & values) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, (int64_t)values.size());
    ggml_set_input(t);
    // The tensor has no memory yet, so the values wait here until finish() has allocated the
    // graph.
    inputs_.emplace_back(t, values);
    return t;
}

bool gpt_eval_frame_v3::finish(ggml_tensor * logits, int n_vocab, int n_threads, std::vector<float> & out, size_t & w,
                               bool all_rows) {
    if (logits == nullptr) return false;
    // Marked before allocation so that the allocator does not reuse the logits' memory for another
    // node.
    ggml_set_output(logits);
    ggml_build_forward_expand(graph_, logits);  // E8
    if (!ggml_gallocr_alloc_graph(st_.alloc, graph_)) {
        fprintf(stderr, "%s: failed to allocate the work memory of this batch. Try reducing batch size.\n", fn_);
        return false;
    }
    // an input that no node of this graph reads (positions without a rotation) has no memory
    for (auto & in : inputs_) {
        if (in.first->data != nullptr) std::memcpy(in.first->data, in.second.data(), in.second.size() * sizeof(int32_t));
    }
    qlmk_graph_compute_helper(graph_, n_threads);
    const int64_t rows = logits->ne[1];  // E9
    if (all_rows) {
        out.resize((size_t)rows * n_vocab);
        std::memcpy(out.data(), logits->data, sizeof(float) * out.size());
    } else {
        out.resize(n_vocab);
        // Skips to the last token's row: with 4 rows and n_vocab 50257 the copy starts at float
        // 150771.
        std::memcpy(out.data(), (const float *)logits->data + (size_t)(rows - 1) * n_vocab, sizeof(float) * n_vocab);
    }
    // Measured once, while w is still 0: an 8 MiB buffer after a 4-token batch gives 2 MiB per
    // token. Later batches leave it unchanged.
    if (w == 0) w = ggml_gallocr_get_buffer_size(st_.alloc, 0) / n_;  // E10
    // Frees the headers, logits included, so it has to follow the copy. Nulling ctx_ keeps the
    // destructor from freeing it again; on the early returns above, the destructor does the
    // freeing.
    ggml_free(ctx_);  // E11
    ctx_ = nullptr;
    return true;
}
