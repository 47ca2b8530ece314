// The GPT-NeoX runtime written once for the second- and third-generation tensor libraries: the
// loader's description of the file and the layer graph. Included by neox_v2.cpp and neox_v3.cpp,
// each of which instantiates it for its library.
#pragma once

#include <cmath>
#include <cstdio>

#include "gpt_eval.h"
#include "gpt_loader.h"
#include "neox_model.h"

// Nodes of one GPT-NeoX layer and of the rest of its graph (upper bounds).
constexpr int NEOX_NODES_PER_LAYER = 64;
constexpr int NEOX_FIXED_NODES = 32;

// The loader fills a descriptor with callbacks and leaves the driving to gpt_load in the last
// line. The callbacks share state: read_header settles hp, weight_type leaves its result in weight
// for ctx_size, and tensors sizes the layer records and sets mem_elements. They capture locals by
// reference, the descriptor included, so none of them may outlive this call.
template <class Lib>
LoadOutcome gpt_neox_load_t(const char * fn, const std::string & path, gpt_neox_model_t<Lib> & model, gpt_vocab & vocab,
                            FileFormat format, int gpu_layers) {
    using type = typename Lib::type;
    constexpr int gen = Lib::generation;
    gpt_neox_hparams & hp = model.hparams;
    gpt_load_desc<Lib> d;
    d.fn = fn;
    d.n_vocab = &hp.n_vocab;
    d.counted_vocab = false;
    d.tensor_context = &model.tensor_context;
    d.tensor_by_name = &model.tensor_by_name;
    d.key_memory = &model.key_memory;
    d.value_memory = &model.value_memory;
    d.gpu_layers = gpu_layers;
    d.retry_on_transposed = false;
    // A byte-size mismatch asks for LOAD_RETRY instead of LOAD_FAILED; neox_load then releases its
    // records and hands the retry to its own caller.
    d.retry_on_byte_size = true;
    type weight = Lib::F32;

    d.read_header = [&](legacy_file & f) {
        // The header read below overwrites hp.n_ctx, so the caller's requested context is saved
        // first.
        const int32_t requested = hp.n_ctx;
        auto word = [&](int32_t & x) {
            if (f.read_i32(x)) return true;
            fprintf(stderr, "%s: invalid model file '%s' (header cut short)\n", fn, path.c_str());
            return false;
        };
        // The words are read in file order, and the chain stops at the first one that is cut
        // short, so the message appears once.
        if (!word(hp.n_vocab) || !word(hp.n_ctx) || !word(hp.n_embd) || !word(hp.n_head) || !word(hp.n_layer) ||
            !word(hp.n_rot)) {
            return false;
        }
        if (gen == 2) {
            // The oldest files hold no par_res word: parallel for 400 and 401, sequential for 402.
            hp.par_res = format == FF_NEOX_3 ? 0 : 1;
            // Formats after 402 store the word themselves, and it replaces the default set just
            // above.
            if (format != FF_NEOX_1 && format != FF_NEOX_2 && format != FF_NEOX_3 && !word(hp.par_res)) return false;
        } else if (!word(hp.par_res)) {
            return false;
        }
        if (!word(hp.ftype)) return false;
        printf("%s: n_vocab = %d\n", fn, hp.n_vocab);
        if (gen == 3) {
            printf("%s: n_ctx   = %d (%d)\n", fn, hp.n_ctx, requested);
        } else {
            printf("%s: n_ctx   = %d\n", fn, hp.n_ctx);
        }
        printf("%s: n_embd  = %d\n", fn, hp.n_embd);
        printf("%s: n_head  = %d\n", fn, hp.n_head);
        printf("%s: n_layer = %d\n", fn, hp.n_layer);
        printf("%s: n_rot   = %d\n", fn, hp.n_rot);
        printf("%s: par_res = %d\n", fn, hp.par_res);
        printf("%s: ftype   = %d\n", fn, hp.ftype);
        printf("%s: qntvr   = %d\n", fn, hp.ftype / 1000);
        // The stored ftype carries two numbers: 2007 prints 2 as qntvr and leaves 7, which is what
        // weight_type must see.
        hp.ftype %= 1000;
        // The third generation may raise the context but never lowers it: with 2048 in the file, a
        // request for 4096 gives 4096 and a request for 1024 still gives 2048. This comes before
        // gpt_check_dims so that the final value is the one checked, and it also sizes the
        // memories.
        if (gen == 3 && requested > hp.n_ctx) hp.n_ctx = requested;
        if (!gpt_check_dims(fn, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer)) return false;
        if (!gpt_check_rot(fn, hp.n_rot, hp.n_embd, hp.n_head)) return false;
        // The older library's graph has a fixed node capacity, so a file with too many layers is
        // refused here, before an evaluation could overrun it.
        if constexpr (gen == 2) {
            if (!gpt_check_node_cap(fn, hp.n_layer, NEOX_NODES_PER_LAYER, NEOX_FIXED_NODES, Lib::max_nodes)) return false;
        }
        return true;
    };
    d.weight_type = [&](type & wt) {
        if constexpr (gen == 2) {
            wt = ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)hp.ftype);
            if (hp.ftype < 0 || wt == GGML_V2_TYPE_COUNT) {
                fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, path.c_str(), hp.ftype);
                return false;
            }
        } else {
            if (!gpt_v3_weight_type(hp.ftype, wt)) {
                fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, path.c_str(), hp.ftype);
                return false;
            }
        }
        // Quantized rows hold whole blocks.
        if (hp.n_embd % Lib::blck_size(wt) != 0) {
            fprintf(stderr, "%s: invalid model file '%s' (n_embd %d is not a multiple of the weight type's block of %d)\n",
                    fn, path.c_str(), hp.n_embd, (int)Lib::blck_size(wt));
            return false;
        }
        // ctx_size computes with this copy. Until it is set, weight is still F32 and the sizes
        // would be those of an unquantized model.
        weight = wt;
        return true;
    };
    if (gen == 2 && format == FF_NEOX_1) {
        // The oldest files number their element types as the library once did.
        d.record_type = [](int32_t code, type & out) {
            // Codes outside this list, 4 among them, are refused.
            switch (code) {
                case 0: out = (type)GGML_V2_TYPE_F32; return true;
                case 1: out = (type)GGML_V2_TYPE_F16; return true;
                case 2: out = (type)GGML_V2_TYPE_Q4_0; return true;
                case 3: out = (type)GGML_V2_TYPE_Q4_1; return true;
                case 5: out = (type)GGML_V2_TYPE_Q4_2; return true;
                case 6: out = (type)GGML_V2_TYPE_Q4_3; return true;
                default: return false;
            }
        };
    }
    d.tensors = [&](type wt, std::vector<gpt_tensor_def<Lib>> & defs) {
        const int64_t n = hp.n_embd, V = hp.n_vocab;
        // The definitions below keep the addresses of fields inside this vector, so it gets its
        // full length now and must not be resized while they are in use.
        model.layer_tensors.assign(hp.n_layer, gpt_neox_layer_t<Lib>());
        defs.push_back({"gpt_neox.embed_in.weight", &model.token_embedding, wt, n, V});
        defs.push_back({"gpt_neox.final_layer_norm.weight", &model.final_norm_weight, Lib::F32, n, 0});
        defs.push_back({"gpt_neox.final_layer_norm.bias", &model.final_norm_bias, Lib::F32, n, 0});
        defs.push_back({"embed_out.weight", &model.output_weight, wt, n, V});
        for (int i = 0; i < hp.n_layer; ++i) {
            auto & l = model.layer_tensors[i];
            const std::string p = "gpt_neox.layers." + std::to_string(i);
            defs.push_back({p + ".input_layernorm.weight", &l.norm_weight, Lib::F32, n, 0});
            defs.push_back({p + ".input_layernorm.bias", &l.norm_bias, Lib::F32, n, 0});
            // Shapes give the input width first, so one product with this matrix turns n channels
            // into 3n, the queries, keys and values together. Matrices take the file's weight
            // type, while norms and biases stay F32.
            defs.push_back({p + ".attention.query_key_value.weight", &l.qkv_weight, wt, n, 3 * n});
            defs.push_back({p + ".attention.query_key_value.bias", &l.qkv_bias, Lib::F32, 3 * n, 0});
            defs.push_back({p + ".attention.dense.weight", &l.attn_out_weight, wt, n, n});
            defs.push_back({p + ".attention.dense.bias", &l.attn_out_bias, Lib::F32, n, 0});
            defs.push_back({p + ".post_attention_layernorm.weight", &l.ff_norm_weight, Lib::F32, n, 0});
            defs.push_back({p + ".post_attention_layernorm.bias", &l.ff_norm_bias, Lib::F32, n, 0});
            defs.push_back({p + ".mlp.dense_h_to_4h.weight", &l.ff_in_weight, wt, n, 4 * n});
            defs.push_back({p + ".mlp.dense_h_to_4h.bias", &l.ff_in_bias, Lib::F32, 4 * n, 0});
            defs.push_back({p + ".mlp.dense_4h_to_h.weight", &l.ff_out_weight, wt, 4 * n, n});
            defs.push_back({p + ".mlp.dense_4h_to_h.bias", &l.ff_out_bias, Lib::F32, n, 0});
        }
        // The cast comes first because the product can pass 32 bits: 6144 channels, 44 layers and
        // 8192 positions make 2214592512 elements, above the int limit of 2147483647.
        d.mem_elements = (int64_t)hp.n_embd * hp.n_layer * hp.n_ctx;
    };
    d.ctx_size = [&](const std::vector<gpt_tensor_def<Lib>> &) {
        const double n = hp.n_embd, L = hp.n_layer, V = hp.n_vocab, C = hp.n_ctx;
        // Each memory element counts 4 bytes in the second generation and 2 in the third.
        const double w = Lib::type_sizef(weight), f32 = 4.0, mem = gen == 2 ? 4.0 : 2.0;
        const double terms[] = {
            n * f32, n * f32,                    // final norm
            V * n * w, V * n * w,                // embedding, output
            L * n * f32, L * n * f32,            // input norm
            L * 3 * n * n * w, L * 3 * n * f32,  // fused projection
            L * n * n * w, L * n * n * f32,      // dense (the bias counted as n*n, as the format always did)
            L * n * f32, L * n * f32,            // post-attention norm
            L * 4 * n * n * w, L * 4 * n * f32,  // h_to_4h
            L * 4 * n * n * w, L * n * f32,      // 4h_to_h
            C * L * n * mem, C * L * n * mem,    // memories
        };
        // The sum is cut to whole bytes after each term, and the second generation also adds in
        // float, which cannot hold every integer above 16777216. The result therefore depends on
        // the order of the terms; keep it when editing the list.
        double total = 0;
        for (double t : terms) {
            if (gen == 2) {
                total = (double)(size_t)((float)total + (float)t);
            } else {
                total = (double)(size_t)(total + t);
            }
        }
        // A fixed allowance per layer and per model goes on top of the tensor data: for 32 layers,
        // 265216 bytes in the second generation and 530432 in the third.
        return (size_t)total + (gen == 2 ? 8192 * (size_t)hp.n_layer + 3072 : 16384 * (size_t)hp.n_layer + 6144);
    };
    d.print_memory = [&](size_t bytes) {
        printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", fn, bytes / 1024.0 / 1024.0, (long)hp.n_layer * hp.n_ctx);
    };
    d.wrong_shape = [&](const std::string & name, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n", fn,
                name.c_str(), (int)t0, (int)t1, (int)r0, (int)r1);
    };
    d.print_end = [&](size_t bytes, int count) {
        printf(" done\n");
        printf("%s: model size = %8.2f MB / num tensors = %d\n", fn, bytes / 1024.0 / 1024.0, count);
    };
    // One set per layer holds its four matrices; norms, biases, the embedding and the output
    // matrix are not listed.
    d.offload_sets = [&](gpt_offload_sets<Lib> & sets) {
        for (auto & l : model.layer_tensors) {
            sets.push_back({l.qkv_weight, l.attn_out_weight, l.ff_in_weight, l.ff_out_weight});
        }
    };
    return gpt_load<Lib>(path, d, vocab);
}

// Normalizes the input, widens it to four times the channels, applies GELU and narrows it again.
// No residual is added here because the two residual forms in gpt_neox_eval_t feed this block
// different inputs. Nothing is tested for null; the caller tests x at the end of each layer.
template <class Lib>
typename Lib::tensor * gpt_neox_ff_t(const gpt_neox_layer_t<Lib> & layer, typename Lib::context * ctx,
                                     typename Lib::tensor * input) {
    using tensor = typename Lib::tensor;
    tensor * h = Lib::norm(ctx, input);
    // The norm's weight and bias are single columns, repeated to one copy per token so that their
    // shape matches h.
    h = Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, layer.ff_norm_weight, h), h), Lib::repeat(ctx, layer.ff_norm_bias, h));
    h = Lib::mul_mat(ctx, layer.ff_in_weight, h);
    h = Lib::gelu(ctx, Lib::add(ctx, Lib::repeat(ctx, layer.ff_in_bias, h), h));
    h = Lib::mul_mat(ctx, layer.ff_out_weight, h);
    return Lib::add(ctx, Lib::repeat(ctx, layer.ff_out_bias, h), h);
}

// Builds the graph for tokens at positions n_past to n_past + N - 1 and computes it in the final
// finish call; until then the operations are only recorded. Keys and values of earlier positions
// come from the model's memories, so those positions must have been evaluated before. The model is
// const, yet its memories are written.
template <class Lib>
bool gpt_neox_eval_t(const char * fn, gpt_eval_state<Lib> & st, const gpt_neox_model_t<Lib> & model, int n_threads,
                     int n_past, const std::vector<int> & tokens, std::vector<float> & logits, size_t & w) {
    using tensor = typename Lib::tensor;
    constexpr int gen = Lib::generation;
    const gpt_neox_hparams & hp = model.hparams;
    if (model.tensor_context == nullptr) {
        fprintf(stderr, "%s: no model is loaded\n", fn);
        return false;
    }
    if (!gpt_check_batch(fn, tokens, n_past, hp.n_ctx, hp.n_vocab)) return false;
    const int N = (int)tokens.size();
    const int n_embd = hp.n_embd, n_head = hp.n_head, n_ctx = hp.n_ctx, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    const int M = n_past + N;
    gpt_eval_frame<Lib> fr(fn, st, gen == 2 ? gpt_growth_rule{2.0, 64.0 * GPT_MIB, 2.0, 360.0 * GPT_MIB, false}
                                            : gpt_growth_rule{2.0, 64.0 * GPT_MIB, 1.2, 360.0 * GPT_MIB, true});
    // A model of 32 layers asks for 32 * 64 + 32 = 2080 nodes. Operations added to the loop must
    // stay within the per-layer bound.
    if (!fr.begin(w, N, hp.n_layer * NEOX_NODES_PER_LAYER + NEOX_FIXED_NODES)) return false;
    auto * ctx = fr.ctx();
    tensor * ids = fr.input_i32(tokens);  // E5
    tensor * positions = nullptr;
    // The third generation's rotation takes a position for each token: n_past 5 with three tokens
    // gives 5, 6, 7. The second generation is passed n_past alone.
    if constexpr (gen == 3) {
        std::vector<int> pos(N);
        for (int i = 0; i < N; ++i) pos[i] = n_past + i;
        positions = fr.input_i32(pos);
    }
    tensor * x = Lib::get_rows(ctx, model.token_embedding, ids);
    const float kq_scale = 1.0f / std::sqrt(float(n_embd) / n_head);
    const size_t kes = Lib::element_size(model.key_memory), ves = Lib::element_size(model.value_memory);
    auto reshape_2d = [&](tensor * t, int64_t n0, int64_t n1) -> tensor * {
        if (t == nullptr) return nullptr;
        if constexpr (gen == 2) {
            return ggml_v2_reshape_2d(ctx, t, n0, n1);
        } else {
            return ggml_reshape_2d(ctx, t, n0, n1);
        }
    };
    // A null input passes straight through, so one test after Q, K and V covers the view, the copy
    // and the rotation.
    auto rope = [&](tensor * t) -> tensor * {
        if (t == nullptr) return nullptr;
        if constexpr (gen == 2) {
            return Lib::rope(ctx, t, n_past, n_rot, 2);
        } else {
            return Lib::rope_ext(ctx, t, positions, n_rot, GGML_ROPE_TYPE_NEOX, hp.rope_freq_base, hp.rope_freq_scale);
        }
    };
    // Long batches on the current ggml attend in one fused operation (see gpt_lib_v3).
    tensor * mask = nullptr;
    // For short batches and in the second generation the mask stays null, and the attention call
    // below receives it that way.
    if constexpr (gen == 3) {
        if (N >= Lib::fused_attention_min_batch) mask = Lib::causal_mask(ctx, n_past, N);
    }
    (void)mask;
    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & L = model.layer_tensors[il];
        tensor * h = Lib::norm(ctx, x);
        h = Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, L.norm_weight, h), h), Lib::repeat(ctx, L.norm_bias, h));
        tensor * qkv = Lib::mul_mat(ctx, L.qkv_weight, h);
        qkv = Lib::add(ctx, Lib::repeat(ctx, L.qkv_bias, qkv), qkv);
        // The row size is read from qkv on the next lines, so a failed node has to stop here.
        if (qkv == nullptr) return false;
        // Each head's row holds its query, key and value one after the other.
        const size_t row = Lib::nb(qkv, 1), head = row / n_head, fsz = sizeof(float) * d;
        // With 8 channels and 2 heads, d is 4 and a row is 24 floats, or 96 bytes. Each head owns
        // 48 of them: head 0 has its query at byte 0, key at 16 and value at 32, and head 1 starts
        // at 48. Queries and keys are rotated here, before storage, so stored keys already carry
        // their positions and later batches use them as they are. Values are not rotated.
        tensor * Q = rope(Lib::cont(ctx, Lib::view_3d(ctx, qkv, d, n_head, N, head, row, 0)));
        tensor * K = rope(Lib::cont(ctx, Lib::view_3d(ctx, qkv, d, n_head, N, head, row, fsz)));
        tensor * V = Lib::cont(ctx, Lib::view_3d(ctx, qkv, d, n_head, N, head, row, 2 * fsz));
        if (Q == nullptr || K == nullptr || V == nullptr) return false;
        // Store this batch's keys (by position) and values (by channel) before anything reads them.
        {
            // Keys lie one row of n_embd per position, layer after layer. With 8 channels, a
            // context of 16, layer 1 and n_past 5, the batch starts at element 8 * (16 + 5) = 168.
            // The attention reads the memory through separate views that do not depend on this
            // copy, so the copy must be put into the graph explicitly, and first.
            tensor * kdst = Lib::view_1d(ctx, model.key_memory, (int64_t)N * n_embd, kes * n_embd * ((size_t)il * n_ctx + n_past));
            if (!fr.expand(Lib::cpy(ctx, K, kdst))) return false;
            // Values lie the other way round: one row of n_ctx positions per channel. In the same
            // example the batch starts at element 16 * 8 + 5 = 133 and fills N columns of each
            // row, which is why V is transposed before the copy.
            tensor * vdst = Lib::view_2d(ctx, model.value_memory, N, n_embd, ves * n_ctx,
                                         ves * ((size_t)il * n_ctx * n_embd + n_past));
            if (!fr.expand(Lib::cpy(ctx, Lib::transpose(ctx, reshape_2d(V, n_embd, N)), vdst))) return false;
        }
        // This view starts at the layer's first position and spans all M, so it takes in the
        // earlier keys and the ones just stored.
        tensor * Km = Lib::reshape_3d(
            ctx, Lib::view_1d(ctx, model.key_memory, (int64_t)M * n_embd, kes * n_embd * (size_t)il * n_ctx), d, n_head, M);
        // The value offset is passed in elements, not bytes, unlike the view offsets above.
        tensor * O = gpt_attention_channel_values<Lib>(ctx, Q, Km, model.value_memory, n_ctx, (size_t)il * n_ctx * n_embd,
                                                       mask, kq_scale, n_past);
        tensor * a = Lib::mul_mat(ctx, L.attn_out_weight, O);
        a = Lib::add(ctx, Lib::repeat(ctx, L.attn_out_bias, a), a);
        // In the parallel form the feed-forward block reads the same x as the attention, and both
        // results are added to it. In the sequential form it reads x with the attention already
        // added: for x = 1 and a = 2 the block sees 1 in the first form and 3 in the second.
        if (hp.par_res != 0) {
            x = Lib::add(ctx, Lib::add(ctx, gpt_neox_ff_t<Lib>(L, ctx, x), a), x);
        } else {
            tensor * y = Lib::add(ctx, a, x);
            x = Lib::add(ctx, gpt_neox_ff_t<Lib>(L, ctx, y), y);
        }
        if (x == nullptr) return false;
    }
    // E7
    if constexpr (gen == 3) {
        // Only the last token's logits leave the evaluation: the head runs on that column alone.
        if (N > 1) x = ggml_view_2d(ctx, x, n_embd, 1, x->nb[1], (size_t)(N - 1) * x->nb[1]);
    }
    // In the third generation x is down to one column here; in the second it still has N, and the
    // output product covers them all.
    tensor * y = Lib::norm(ctx, x);
    y = Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, model.final_norm_weight, y), y), Lib::repeat(ctx, model.final_norm_bias, y));
    y = Lib::mul_mat(ctx, model.output_weight, y);
    return fr.finish(y, hp.n_vocab, n_threads, logits, w);  // E8-E11
}
