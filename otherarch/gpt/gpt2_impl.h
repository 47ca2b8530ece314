// The GPT-2 runtime written once for the three tensor libraries: the loader's description of the
// file and the layer graph. Included by gpt2_v1.cpp, gpt2_v2.cpp and gpt2_v3.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpt2_model.h"
#include "gpt_eval.h"
#include "gpt_loader.h"

// Fills a GPT-2 model record from a file and builds the graph that turns a batch of tokens into
// logits, with Lib::generation selecting the differences between the tensor libraries. gpt2_load_t
// describes the file through callbacks that gpt_load runs. gpt2_eval_t depends on what was
// declared there: the orientation of the matrices, the key and value memories, and hp.n_ctx as the
// distance between layers in them. A batch at n_past needs the earlier positions evaluated first,
// because their keys and values are read back from those memories.
constexpr int GPT2_NODES_PER_LAYER = 52;
// The load-time check and the graph allocation both use layers * 52 + 32, so 12 layers give 656
// nodes. An operation added to the layer loop counts against the 52, views and repeats included.
constexpr int GPT2_FIXED_NODES = 32;

// On entry hp.n_ctx holds the context length the caller wants; the header then replaces it with
// the file's own. Outside the second generation the wish can enlarge the memories: 2048 wanted
// with 1024 in the file reserves 2048 positions, while evaluation still stops at 1024. The
// callbacks capture locals by reference, so they are valid only until this function returns.
template <class Lib>
LoadOutcome gpt2_load_t(const char * fn, const std::string & path, gpt2_model_t<Lib> & model, gpt_vocab & vocab,
                        int gpu_layers) {
    using type = typename Lib::type;
    constexpr int gen = Lib::generation;
    gpt2_hparams & hp = model.hparams;
    gpt_load_desc<Lib> d;
    d.fn = fn;
    d.announce = "%s: loading model from '%s'\n";
    d.n_vocab = &hp.n_vocab;
    d.tensor_context = &model.tensor_context;
    d.tensor_by_name = &model.tensor_by_name;
    d.key_memory = &model.key_memory;
    d.value_memory = &model.value_memory;
    d.gpu_layers = gpu_layers;
    d.progress = false;
    d.shape_before_count = gen == 3;
    d.retry_on_transposed = gen == 1;
    d.print_ctx_size = true;
    if (gen == 2) d.extra_size_line = "%s: ggml tensor size = %d bytes\n";
    int32_t requested = hp.n_ctx;

    d.read_header = [&](legacy_file & f) {
        requested = hp.n_ctx;
        int32_t w[6];
        for (int32_t & x : w) {
            if (!f.read_i32(x)) {
                fprintf(stderr, "%s: invalid model file '%s' (header cut short)\n", fn, path.c_str());
                return false;
            }
        }
        hp.n_vocab = w[0], hp.n_ctx = w[1], hp.n_embd = w[2], hp.n_head = w[3], hp.n_layer = w[4], hp.ftype = w[5];
        printf("%s: n_vocab = %d\n", fn, hp.n_vocab);
        if (gen == 3) {
            printf("%s: n_ctx   = %d (%d)\n", fn, hp.n_ctx, requested);
        } else {
            printf("%s: n_ctx   = %d\n", fn, hp.n_ctx);
        }
        printf("%s: n_embd  = %d\n", fn, hp.n_embd);
        printf("%s: n_head  = %d\n", fn, hp.n_head);
        printf("%s: n_layer = %d\n", fn, hp.n_layer);
        if (gen == 1) {
            printf("%s: f16     = %d\n", fn, hp.ftype);
        } else {
            printf("%s: ftype   = %d\n", fn, hp.ftype);
            printf("%s: qntvr   = %d\n", fn, hp.ftype / 1000);
            // The thousands carry a separate number: 2007 prints qntvr 2 and leaves 7 as the type.
            // This has to follow both prints and precede weight_type, which reads the reduced
            // value.
            hp.ftype %= 1000;
        }
        if (!gpt_check_dims(fn, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer)) return false;
        if (requested < 1 || requested > GPT_MAX_CTX) requested = hp.n_ctx;
        // The first two generations have a fixed limit on graph nodes, so a model with too many
        // layers is refused here and not in the middle of an evaluation.
        if constexpr (gen != 3) {
            if (!gpt_check_node_cap(fn, hp.n_layer, GPT2_NODES_PER_LAYER, GPT2_FIXED_NODES, Lib::max_nodes)) return false;
        }
        return true;
    };
    d.after_vocab = [&](gpt_vocab & v) {
        if (gen != 3) return;
        for (const char * s : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
            if (v.text_to_id.find(std::string(s)) != v.text_to_id.end()) v.add_special_token(s);
        }
    };
    d.weight_type = [&](type & wt) {
        if constexpr (gen == 1) {
            wt = Lib::F16;
        } else if constexpr (gen == 2) {
            wt = ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)hp.ftype);
            if (wt == GGML_V2_TYPE_COUNT) {
                fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, path.c_str(), hp.ftype);
                return false;
            }
        } else {
            if (!gpt_v3_weight_type(hp.ftype, wt)) {
                fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, path.c_str(), hp.ftype);
                return false;
            }
        }
        // Block types store a row as whole blocks: with blocks of 32 a width of 768 makes 24 of
        // them, and a width of 770 is refused.
        if (hp.n_embd % Lib::blck_size(wt) != 0) {
            fprintf(stderr, "%s: invalid model file '%s' (n_embd %d is not a multiple of the weight type's block of %d)\n",
                    fn, path.c_str(), hp.n_embd, (int)Lib::blck_size(wt));
            return false;
        }
        return true;
    };
    const int64_t M = std::max<int64_t>(requested, hp.n_ctx);
    d.tensors = [&](type wt, std::vector<gpt_tensor_def<Lib>> & defs) {
        const int64_t n = hp.n_embd, V = hp.n_vocab;
        const int64_t mem_pos = std::max<int64_t>(requested, hp.n_ctx);
        // Has to come before the pushes: the definitions keep addresses of members inside these
        // elements, and resizing the vector afterwards would leave them dangling.
        model.layer_tensors.assign(hp.n_layer, gpt2_layer_t<Lib>());
        defs.push_back({"model/ln_f/g", &model.final_norm_weight, Lib::F32, n, 0});
        defs.push_back({"model/ln_f/b", &model.final_norm_bias, Lib::F32, n, 0});
        defs.push_back({"model/wte", &model.token_embedding, wt, n, V});
        defs.push_back({"model/wpe", &model.position_embedding, Lib::F32, n, hp.n_ctx});
        // The file may lack this matrix. after_tensor then fills it from the token embedding,
        // which needs both to have the same type and shape.
        if (gen != 1) {
            gpt_tensor_def<Lib> out{"model/lm_head", &model.output_weight, wt, n, V};
            out.optional = true;
            defs.push_back(out);
        }
        for (int i = 0; i < hp.n_layer; ++i) {
            auto & l = model.layer_tensors[i];
            const std::string p = "model/h" + std::to_string(i);
            defs.push_back({p + "/ln_1/g", &l.norm_weight, Lib::F32, n, 0});
            defs.push_back({p + "/ln_1/b", &l.norm_bias, Lib::F32, n, 0});
            defs.push_back({p + "/ln_2/g", &l.ff_norm_weight, Lib::F32, n, 0});
            defs.push_back({p + "/ln_2/b", &l.ff_norm_bias, Lib::F32, n, 0});
            // mul_mat wants the first size of the matrix to equal the width of its input, n. The
            // later generations declare [n, 3n] and multiply directly; the first declares [3n, n]
            // and gpt2_eval_t transposes it. A change here has to be matched there.
            if (gen == 1) {
                defs.push_back({p + "/attn/c_attn/w", &l.qkv_weight, wt, 3 * n, n});
            } else {
                defs.push_back({p + "/attn/c_attn/w", &l.qkv_weight, wt, n, 3 * n});
            }
            defs.push_back({p + "/attn/c_attn/b", &l.qkv_bias, Lib::F32, 3 * n, 0});
            defs.push_back({p + "/attn/c_proj/w", &l.attn_out_weight, wt, n, n});
            defs.push_back({p + "/attn/c_proj/b", &l.attn_out_bias, Lib::F32, n, 0});
            if (gen == 1) {
                defs.push_back({p + "/mlp/c_fc/w", &l.ff_in_weight, wt, 4 * n, n});
            } else {
                defs.push_back({p + "/mlp/c_fc/w", &l.ff_in_weight, wt, n, 4 * n});
            }
            defs.push_back({p + "/mlp/c_fc/b", &l.ff_in_bias, Lib::F32, 4 * n, 0});
            defs.push_back({p + "/mlp/c_proj/w", &l.ff_out_weight, wt, 4 * n, n});
            defs.push_back({p + "/mlp/c_proj/b", &l.ff_out_bias, Lib::F32, n, 0});
        }
        // 12 layers, 1024 positions and a width of 768 give 9,437,184 elements, or 14,155,776 in
        // the second generation. ctx_size reads this value, so tensors has to run before it.
        d.mem_elements = gen == 2 ? (int64_t)(1.5 * (double)hp.n_layer * (double)hp.n_ctx * (double)hp.n_embd)
                                  : n * hp.n_layer * mem_pos;
    };
    d.ctx_size = [&](const std::vector<gpt_tensor_def<Lib>> & defs) {
        double total = 0;
        for (const auto & t : defs) {
            total = (double)(size_t)(total + (double)t.ne0 * (double)(t.ne1 == 0 ? 1 : t.ne1) * Lib::type_sizef(t.type));
        }
        // Two memories at two bytes an element: 9,437,184 elements add 37,748,736 bytes.
        total = (double)(size_t)(total + 2.0 * (double)d.mem_elements * 2.0);
        // An allowance per tensor on top of its data, twelve for each layer as in the definitions
        // above. 12 layers give 150 * 256 = 38,400 bytes in the first generation.
        total += (6.0 + 12.0 * hp.n_layer) * (gen == 1 ? 256 : gen == 2 ? 512 : 1024);
        return (size_t)total;
    };
    d.print_memory = [&](size_t bytes) {
        const int n_mem = gen == 2 ? hp.n_layer * hp.n_ctx : hp.n_layer * (int)std::max<int64_t>(requested, hp.n_ctx);
        printf("%s: memory size = %8.2f MB, n_mem = %d\n", fn, bytes / 1024.0 / 1024.0, n_mem);
    };
    (void)M;
    if (gen == 1) {
        d.record_type = [](int32_t code, type & out) {
            out = code == 0 ? Lib::F32 : Lib::F16;
            return true;
        };
    }
    d.wrong_shape = [&](const std::string & name, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        if (gen == 2) {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", fn,
                    name.c_str(), (long)t0, (long)t1, (int)r0, (int)r1);
        } else {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", fn,
                    name.c_str(), (int)t0, (int)t1, (int)r0, (int)r1);
        }
    };
    if (gen == 3) {
        d.wrong_count = [&](const std::string & name, int64_t got, int64_t want) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", fn, name.c_str(),
                    (int)got, (int)want);
        };
    }
    bool lm_head_read = false;
    // Copes with either order of the two tensors. If lm_head came first, the flag keeps the copy
    // from overwriting it; if wte came first, the copy is made and a later lm_head replaces it.
    // The first generation has no output matrix to fill.
    d.after_tensor = [&](const std::string & name, typename Lib::tensor * t) {
        if (gen == 1) return;
        if (name == "model/lm_head") lm_head_read = true;
        if (name == "model/wte" && !lm_head_read) {
            std::memcpy(Lib::data(model.output_weight), Lib::data(t), Lib::nbytes(t));
        }
    };
    d.print_end = [&](size_t bytes, int) { printf("%s: model size  = %8.2f MB\n", fn, bytes / 1024.0 / 1024.0); };
    d.offload_sets = [&](gpt_offload_sets<Lib> & sets) {
        for (auto & l : model.layer_tensors) sets.push_back({l.qkv_weight, l.attn_out_weight, l.ff_in_weight, l.ff_out_weight});
    };
    if constexpr (gen == 3) model.repacked.reset();
    const LoadOutcome r = gpt_load<Lib>(path, d, vocab);
    if constexpr (gen == 3) {
        if (r == LOAD_OK) {
            // The layer matrices and the output matrix are only ever the first operand of a product (the
            // token table is read by rows and stays): the interleaved layout.
            std::vector<typename Lib::tensor **> slots = {&model.output_weight};
            for (auto & l : model.layer_tensors) {
                for (auto ** t : {&l.qkv_weight, &l.attn_out_weight, &l.ff_in_weight, &l.ff_out_weight}) {
                    slots.push_back(t);
                }
            }
            model.repacked.repack(slots, &model.tensor_by_name, true);
        }
    }
    return r;
}

// The model is const, yet the graph writes this batch's keys and values through its memory
// pointers, so concurrent calls on one model would disturb each other. Going back to a smaller
// n_past overwrites the entries from there on.
template <class Lib>
bool gpt2_eval_t(const char * fn, gpt_eval_state<Lib> & st, const gpt2_model_t<Lib> & model, int n_threads, int n_past,
                 const std::vector<int> & tokens, std::vector<float> & logits, size_t & w) {
    using tensor = typename Lib::tensor;
    constexpr int gen = Lib::generation;
    const gpt2_hparams & hp = model.hparams;
    if (model.tensor_context == nullptr) {
        fprintf(stderr, "%s: no model is loaded\n", fn);
        return false;
    }
    // The position table has n_ctx rows: no position past it.
    if (!gpt_check_batch(fn, tokens, n_past, hp.n_ctx, hp.n_vocab)) return false;
    const int N = (int)tokens.size();
    const int n_embd = hp.n_embd, n_head = hp.n_head, n_ctx = hp.n_ctx;
    const int d = n_embd / n_head;
    const int M = n_past + N;

    gpt_eval_frame<Lib> fr(fn, st);
    if (!fr.begin(w, N, hp.n_layer * GPT2_NODES_PER_LAYER + GPT2_FIXED_NODES)) return false;
    auto * ctx = fr.ctx();
    std::vector<int> pos(N);
    // With n_past 8 and 4 tokens the positions are 8 to 11.
    for (int i = 0; i < N; ++i) pos[i] = n_past + i;
    tensor * ids = fr.input_i32(tokens);  // E5
    tensor * positions = fr.input_i32(pos);
    tensor * x = Lib::add(ctx, Lib::get_rows(ctx, model.token_embedding, ids), Lib::get_rows(ctx, model.position_embedding, positions));

    auto T = [&](tensor * m) { return gen == 1 ? Lib::transpose(ctx, m) : m; };
    auto affine = [&](tensor * h, tensor * g, tensor * b) {
        return Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, g, h), h), Lib::repeat(ctx, b, h));
    };
    // One over the square root of the head width: 768 / 12 = 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd) / n_head);
    const size_t kes = Lib::element_size(model.key_memory), ves = Lib::element_size(model.value_memory);

    // Long batches on the current ggml attend in one fused operation (see gpt_lib_v3).
    tensor * mask = nullptr;
    if constexpr (gen == 3) {
        if (N >= Lib::fused_attention_min_batch) mask = Lib::causal_mask(ctx, n_past, N);
    }
    (void)mask;
    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & L = model.layer_tensors[il];
        tensor * h = affine(Lib::norm(ctx, x), L.norm_weight, L.norm_bias);
        tensor * qkv = Lib::mul_mat(ctx, T(L.qkv_weight), h);
        qkv = Lib::add(ctx, Lib::repeat(ctx, L.qkv_bias, qkv), qkv);
        // The lines below read the element size and stride from qkv itself, so a failed build has
        // to end here.
        if (qkv == nullptr) return false;
        const size_t fs = Lib::element_size(qkv);
        // Each column of qkv holds query, key and value in turn, n values each. At a width of 768
        // in F32 the views start at bytes 0, 3072 and 6144 and share the column stride of 9216.
        tensor * q = Lib::view_2d(ctx, qkv, n_embd, N, Lib::nb(qkv, 1), 0);
        tensor * k = Lib::view_2d(ctx, qkv, n_embd, N, Lib::nb(qkv, 1), fs * n_embd);
        tensor * v = Lib::view_2d(ctx, qkv, n_embd, N, Lib::nb(qkv, 1), fs * 2 * n_embd);
        {
            // Layers lie n_ctx positions apart, here and in the view read back for K3. Layer 2 at
            // n_past 8, with 1024 positions and a width of 768, starts at element (2 * 1024 + 8) *
            // 768 = 1,579,008.
            tensor * kdst = Lib::view_1d(ctx, model.key_memory, (int64_t)N * n_embd, kes * n_embd * ((size_t)il * n_ctx + n_past));
            // The views that read the memory back have no link to this copy in the graph, so it is
            // expanded first; otherwise the attention could read stale entries.
            if (!fr.expand(Lib::cpy(ctx, k, kdst))) return false;
            // Within a layer, channel c at position p sits at element c * n_ctx + p: channel 2 at
            // position 8 is 2056 for 1024 positions. v is [n_embd, N] and has to be transposed to
            // fit.
            if constexpr (gen == 3) {
                // Channel-major values: the attention reads them as rows without a copy.
                tensor * vdst = Lib::view_2d(ctx, model.value_memory, N, n_embd, ves * n_ctx,
                                             ves * ((size_t)il * n_ctx * n_embd + n_past));
                if (!fr.expand(Lib::cpy(ctx, Lib::transpose(ctx, v), vdst))) return false;
            } else {
                tensor * vdst = Lib::view_1d(ctx, model.value_memory, (int64_t)N * n_embd,
                                             ves * n_embd * ((size_t)il * n_ctx + n_past));
                if (!fr.expand(Lib::cpy(ctx, v, vdst))) return false;
            }
        }
        // The columns of q are 3n values apart, so it cannot be reshaped in place; the copy packs
        // it.
        tensor * Q3 = Lib::cpy(ctx, q, Lib::new_3d(ctx, Lib::F32, d, n_head, N));
        tensor * K3 = Lib::reshape_3d(
            ctx, Lib::view_1d(ctx, model.key_memory, (int64_t)M * n_embd, kes * n_embd * (size_t)il * n_ctx), d, n_head, M);
        tensor * O = nullptr;
        if constexpr (gen == 3) {
            // The layer's start is given in elements, not bytes, and leaves out n_past because the
            // attention reads the earlier positions too.
            O = gpt_attention_channel_values<Lib>(ctx, Q3, K3, model.value_memory, n_ctx, (size_t)il * n_ctx * n_embd, mask,
                                                  kq_scale, n_past);
        } else {
            // values by position, read as [M, d, H]
            tensor * V = Lib::permute(
                ctx, Lib::reshape_3d(ctx, Lib::view_1d(ctx, model.value_memory, (int64_t)M * n_embd, ves * n_embd * (size_t)il * n_ctx), d, n_head, M),
                1, 2, 0, 3);
            if constexpr (gen == 2) V = Lib::cpy(ctx, V, Lib::new_3d(ctx, Lib::type_of(model.value_memory), M, d, n_head));
            O = gpt_product_attention<Lib>(ctx, Q3, K3, V, kq_scale, n_past);
        }
        // This matrix is square, so a wrong orientation would pass the shape checks and show only
        // in the results.
        tensor * a = Lib::mul_mat(ctx, T(L.attn_out_weight), O);
        a = Lib::add(ctx, Lib::repeat(ctx, L.attn_out_bias, a), a);
        tensor * r = Lib::add(ctx, a, x);

        tensor * f = affine(Lib::norm(ctx, r), L.ff_norm_weight, L.ff_norm_bias);
        f = Lib::mul_mat(ctx, T(L.ff_in_weight), f);
        f = Lib::gelu(ctx, Lib::add(ctx, Lib::repeat(ctx, L.ff_in_bias, f), f));
        f = Lib::mul_mat(ctx, L.ff_out_weight, f);
        f = Lib::add(ctx, Lib::repeat(ctx, L.ff_out_bias, f), f);
        x = Lib::add(ctx, f, r);
        // A null x ends the loop but not the function: the code below still runs with it, hence
        // the test of x before the raw ggml view.
        if (x == nullptr) break;
    }
    // Just the last position goes on, so the output product makes one row of n_vocab instead of N.
    // With 4 tokens and a width of 768 the view starts at byte 3 * 3072 = 9216.
    if constexpr (gen == 3) {
        if (x && N > 1) x = ggml_view_2d(ctx, x, n_embd, 1, x->nb[1], (size_t)(N - 1) * x->nb[1]);
    }
    tensor * y = affine(Lib::norm(ctx, x), model.final_norm_weight, model.final_norm_bias);
    y = Lib::mul_mat(ctx, gen == 1 ? model.token_embedding : model.output_weight, y);
    return fr.finish(y, hp.n_vocab, n_threads, logits, w);
}
