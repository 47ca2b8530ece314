// The GPT-J runtime written once for the three tensor libraries: the loader's description of the
// file (header, tensor table, generation rules) and the layer graph. Included by gptj_v1.cpp,
// gptj_v2.cpp and gptj_v3.cpp, each of which instantiates it for its library.
#pragma once

#include <cmath>
#include <cstdio>

#include "gpt_eval.h"
#include "gpt_loader.h"
#include "gptj_model.h"

// Nodes of one GPT-J layer and of the rest of its graph (upper bounds).
constexpr int GPTJ_NODES_PER_LAYER = 48;
// The budget grows with the layer count: 28 layers give 28 * 48 + 32 = 1376 nodes. The loader
// tests it against Lib::max_nodes in the first two generations and the evaluator passes it to
// begin, so a node added to the graph must still fit these bounds.
constexpr int GPTJ_FIXED_NODES = 32;

// Describes the file to gpt_load through callbacks that capture this frame's locals by reference,
// so the descriptor must not outlive the call. They depend on each other: weight_type needs the
// ftype that read_header leaves, and ctx_size needs the table and d.mem_elements that tensors
// produces. The caller puts the requested context in model.hparams.n_ctx beforehand.
template <class Lib>
LoadOutcome gptj_load_t(const char * fn, const std::string & path, gptj_model_t<Lib> & model, gpt_vocab & vocab,
                        FileFormat format, int gpu_layers) {
    using type = typename Lib::type;
    constexpr int gen = Lib::generation;
    gptj_hparams & hp = model.hparams;
    gpt_load_desc<Lib> d;
    d.fn = fn;
    d.n_vocab = &hp.n_vocab;
    d.tensor_context = &model.tensor_context;
    d.tensor_by_name = &model.tensor_by_name;
    d.key_memory = &model.key_memory;
    d.value_memory = &model.value_memory;
    d.gpu_layers = gpu_layers;

    d.read_header = [&](legacy_file & f) {
        // Saved first, because the file's own n_ctx overwrites the field below.
        const int32_t requested = hp.n_ctx;
        // Seven 32-bit values in file order; the assignment after the loop depends on that order.
        int32_t w[7];
        for (int32_t & x : w) {
            if (!f.read_i32(x)) {
                fprintf(stderr, "%s: invalid model file '%s' (header cut short)\n", fn, path.c_str());
                return false;
            }
        }
        hp.n_vocab = w[0], hp.n_ctx = w[1], hp.n_embd = w[2], hp.n_head = w[3], hp.n_layer = w[4], hp.n_rot = w[5],
        hp.ftype = w[6];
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
        if (gen == 1) {
            printf("%s: f16     = %d\n", fn, hp.ftype);
        } else {
            printf("%s: ftype   = %d\n", fn, hp.ftype);
            // One integer carries two numbers: 2007 prints qntvr 2 and leaves ftype 7. weight_type
            // relies on the reduced value.
            printf("%s: qntvr   = %d\n", fn, hp.ftype / 1000);
            hp.ftype %= 1000;
        }
        // The third generation may extend the context but does not shrink it: a file with 2048 and
        // a request of 4096 gives 4096, a request of 1024 leaves 2048. This precedes the dimension
        // check and the sizing of the memories, so both see the final value.
        if (gen == 3 && requested > hp.n_ctx) hp.n_ctx = requested;
        if (!gpt_check_dims(fn, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer)) return false;
        if (!gpt_check_rot(fn, hp.n_rot, hp.n_embd, hp.n_head)) return false;
        if constexpr (gen != 3) {
            if (!gpt_check_node_cap(fn, hp.n_layer, GPTJ_NODES_PER_LAYER, GPTJ_FIXED_NODES, Lib::max_nodes)) return false;
        }
        return true;
    };
    d.weight_type = [&](type & wt) {
        if constexpr (gen == 1) {
            // The range test comes first, so record_type is asked only about 0 to 3.
            if (hp.ftype < 0 || hp.ftype > 3 || !Lib::record_type(hp.ftype, wt)) {
                fprintf(stderr, "%s: invalid model file '%s' (bad f16 value %d)\n", fn, path.c_str(), hp.ftype);
                return false;
            }
        } else if constexpr (gen == 2) {
            wt = ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)hp.ftype);
            // The library answers an ftype it has no tensor type for with the COUNT value, which
            // must not reach the tensor table.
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
        // Quantized rows hold whole blocks.
        if (hp.n_embd % Lib::blck_size(wt) != 0 || (4 * (int64_t)hp.n_embd) % Lib::blck_size(wt) != 0) {
            // For example, n_embd 4100 with blocks of 32 leaves a remainder of 4 and ends here.
            fprintf(stderr, "%s: invalid model file '%s' (n_embd %d is not a multiple of the weight type's block of %d)\n",
                    fn, path.c_str(), hp.n_embd, (int)Lib::blck_size(wt));
            return false;
        }
        return true;
    };
    // Lists each tensor with the record field that receives it, its type and its expected shape. A
    // second dimension of 0 marks a one-dimensional tensor, which ctx_size counts as one row.
    d.tensors = [&](type wt, std::vector<gpt_tensor_def<Lib>> & defs) {
        const int64_t n = hp.n_embd, V = hp.n_vocab;
        // Sized before the loop takes addresses of its elements: resizing the vector later would
        // leave the table pointing at freed storage. It also clears the layer pointers of an
        // earlier load.
        model.layer_tensors.assign(hp.n_layer, gptj_layer_t<Lib>());
        defs.push_back({"transformer.wte.weight", &model.token_embedding, wt, n, V});
        defs.push_back({"transformer.ln_f.weight", &model.final_norm_weight, Lib::F32, n, 0});
        defs.push_back({"transformer.ln_f.bias", &model.final_norm_bias, Lib::F32, n, 0});
        defs.push_back({"lm_head.weight", &model.output_weight, wt, n, V});
        defs.push_back({"lm_head.bias", &model.output_bias, Lib::F32, V, 0});
        // FF_GPTJ_1 holds this matrix with its sides exchanged, 4n by n. The attention matrices
        // are square and look the same in either layout, so fc_in is the one entry whose expected
        // shape tells the two apart.
        const bool swapped_fc_in = gen == 1 && format == FF_GPTJ_1;
        for (int i = 0; i < hp.n_layer; ++i) {
            auto & l = model.layer_tensors[i];
            const std::string p = "transformer.h." + std::to_string(i);
            defs.push_back({p + ".ln_1.weight", &l.norm_weight, Lib::F32, n, 0});
            defs.push_back({p + ".ln_1.bias", &l.norm_bias, Lib::F32, n, 0});
            defs.push_back({p + ".attn.q_proj.weight", &l.query_weight, wt, n, n});
            defs.push_back({p + ".attn.k_proj.weight", &l.key_weight, wt, n, n});
            defs.push_back({p + ".attn.v_proj.weight", &l.value_weight, wt, n, n});
            defs.push_back({p + ".attn.out_proj.weight", &l.attn_out_weight, wt, n, n});
            if (swapped_fc_in) {
                defs.push_back({p + ".mlp.fc_in.weight", &l.ff_in_weight, wt, 4 * n, n});
            } else {
                defs.push_back({p + ".mlp.fc_in.weight", &l.ff_in_weight, wt, n, 4 * n});
            }
            defs.push_back({p + ".mlp.fc_in.bias", &l.ff_in_bias, Lib::F32, 4 * n, 0});
            defs.push_back({p + ".mlp.fc_out.weight", &l.ff_out_weight, wt, 4 * n, n});
            defs.push_back({p + ".mlp.fc_out.bias", &l.ff_out_bias, Lib::F32, n, 0});
        }
        // Elements of one memory, a row of n_embd per layer and position: 4096 * 28 * 2048 =
        // 234881024. The cast keeps the product in 64 bits.
        d.mem_elements = (int64_t)hp.n_embd * hp.n_layer * hp.n_ctx;
    };
    d.ctx_size = [&](const std::vector<gpt_tensor_def<Lib>> & defs) {
        double total = 0;
        for (const auto & t : defs) {
            // The sum is cut to whole bytes after each tensor, because type_sizef can be a
            // fraction for quantized types.
            total = (double)(size_t)(total + (double)t.ne0 * (double)(t.ne1 == 0 ? 1 : t.ne1) * Lib::type_sizef(t.type));
        }
        // The factor 2 covers the key and the value memory, both counted as F16.
        total = (double)(size_t)(total + 2.0 * (double)d.mem_elements * Lib::type_sizef(Lib::F16));
        // Bookkeeping for the five model-wide and ten per-layer table entries: 28 layers make 285
        // of them, or 145920 bytes at 512 each. A tensor added to the table belongs in this count
        // too.
        total += (5.0 + 10.0 * hp.n_layer) * (gen == 1 ? 256 : 512);
        return (size_t)total;
    };
    d.print_memory = [&](size_t bytes) {
        printf("%s: memory_size = %8.2f MB, n_mem = %d\n", fn, bytes / 1024.0 / 1024.0, hp.n_layer * hp.n_ctx);
    };
    d.wrong_shape = [&](const std::string & name, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        if (gen == 1) {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", fn,
                    name.c_str(), (int)t0, (int)t1, (int)r0, (int)r1);
        } else {
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", fn,
                    name.c_str(), (long)t0, (long)t1, (int)r0, (int)r1);
        }
    };
    d.print_end = [&](size_t bytes, int count) {
        printf(" done\n");
        printf("%s: model size = %8.2f MB / num tensors = %d\n", fn, bytes / 1024.0 / 1024.0, count);
    };
    // One set per layer with its six matrices; norms, biases, the embedding and the output matrix
    // are left out. The pointers are copied by value, so the layer fields must already be filled
    // when this runs.
    d.offload_sets = [&](gpt_offload_sets<Lib> & sets) {
        for (auto & l : model.layer_tensors) {
            sets.push_back({l.query_weight, l.key_weight, l.value_weight, l.attn_out_weight, l.ff_in_weight, l.ff_out_weight});
        }
    };
    // Interleaved copies from an earlier load go before the new weights arrive.
    if constexpr (gen == 3) model.repacked.reset();
    const LoadOutcome r = gpt_load<Lib>(path, d, vocab);
    if constexpr (gen == 3) {
        // The slots are addresses of the record's pointers, which are meaningful only after a
        // complete load. token_embedding is left out because the evaluator looks up rows in it
        // instead of multiplying by it.
        if (r == LOAD_OK) {
            // Every matrix is only ever the first operand of a product: the interleaved layout.
            std::vector<typename Lib::tensor **> slots = {&model.output_weight};
            for (auto & l : model.layer_tensors) {
                for (auto ** t : {&l.query_weight, &l.key_weight, &l.value_weight, &l.attn_out_weight, &l.ff_in_weight,
                                  &l.ff_out_weight}) {
                    slots.push_back(t);
                }
            }
            model.repacked.repack(slots, &model.tensor_by_name, true);
        }
    }
    return r;
}

// E6, one GPT-J layer, and the graph around it.
template <class Lib>
bool gptj_eval_t(const char * fn, gpt_eval_state<Lib> & st, const gptj_model_t<Lib> & model, int n_threads, int n_past,
                 const std::vector<int> & tokens, std::vector<float> & logits, size_t & w, bool transposed) {
    using tensor = typename Lib::tensor;
    constexpr int gen = Lib::generation;
    const gptj_hparams & hp = model.hparams;
    // A release nulls this pointer but leaves the other tensor pointers as they were, so this is
    // the test that keeps stale weights out of the graph.
    if (model.tensor_context == nullptr) {
        fprintf(stderr, "%s: no model is loaded\n", fn);
        return false;
    }
    // Must pass before any view is built: positions beyond n_ctx would fall into the next layer's
    // part of the memories.
    if (!gpt_check_batch(fn, tokens, n_past, hp.n_ctx, hp.n_vocab)) return false;
    const int N = (int)tokens.size();
    const int n_embd = hp.n_embd, n_head = hp.n_head, n_ctx = hp.n_ctx, n_rot = hp.n_rot;
    // Width of one head: 4096 / 16 = 256.
    const int d = n_embd / n_head;
    // Positions the attention sees, earlier ones plus this batch: n_past 8 and N 4 give 12.
    const int M = n_past + N;

    gpt_eval_frame<Lib> fr(fn, st);
    if (!fr.begin(w, N, hp.n_layer * GPTJ_NODES_PER_LAYER + GPTJ_FIXED_NODES)) return false;
    auto * ctx = fr.ctx();

    tensor * ids = fr.input_i32(tokens);  // E5
    tensor * positions = nullptr;
    if constexpr (gen == 3) {
        // One absolute position per token for rope_ext; the other generations hand n_past to rope
        // instead.
        std::vector<int> pos(N);
        for (int i = 0; i < N; ++i) pos[i] = n_past + i;
        positions = fr.input_i32(pos);
    }
    tensor * x = Lib::get_rows(ctx, model.token_embedding, ids);
    // One over the square root of the head width: 4096 / 16 = 256 gives 1 / 16 = 0.0625.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd) / n_head);
    // Turns the matrices of the first format at use, since they were loaded as stored.
    // ff_out_weight and output_weight do not go through it, as their table shapes already fit the
    // products.
    auto W = [&](tensor * m) { return (gen == 1 && transposed) ? Lib::transpose(ctx, m) : m; };
    const size_t kes = Lib::element_size(model.key_memory), ves = Lib::element_size(model.value_memory);

    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & L = model.layer_tensors[il];
        // h feeds both the attention and the feed-forward branch of this layer; there is no second
        // norm.
        tensor * h = Lib::norm(ctx, x);
        h = Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, L.norm_weight, h), h), Lib::repeat(ctx, L.norm_bias, h));

        tensor * q = Lib::mul_mat(ctx, W(L.query_weight), h);
        tensor * k = Lib::mul_mat(ctx, W(L.key_weight), h);
        tensor * v = Lib::mul_mat(ctx, W(L.value_weight), h);
        tensor * Qcur = nullptr;
        // Here the keys stay unrotated until they are read back from the memory; the other
        // generations rotate them before storing. Doing both would rotate a key twice.
        if constexpr (gen == 1) {
            Qcur = Lib::rope(ctx, Lib::cpy(ctx, q, Lib::new_3d(ctx, Lib::F32, d, n_head, N)), n_past, n_rot, 0);
        } else if constexpr (gen == 2) {
            Qcur = Lib::rope(ctx, Lib::reshape_3d(ctx, q, d, n_head, N), n_past, n_rot, 0);
            k = Lib::rope(ctx, Lib::reshape_3d(ctx, k, d, n_head, N), n_past, n_rot, 0);
        } else {
            Qcur = Lib::rope_ext(ctx, Lib::reshape_3d(ctx, q, d, n_head, N), positions, n_rot, 0, hp.rope_freq_base,
                                 hp.rope_freq_scale);
            k = Lib::rope_ext(ctx, Lib::reshape_3d(ctx, k, d, n_head, N), positions, n_rot, 0, hp.rope_freq_base,
                              hp.rope_freq_scale);
        }
        if (Qcur == nullptr || k == nullptr || v == nullptr) return false;

        // Store this batch's keys and values before anything reads the memories.
        {
            // Each layer owns n_ctx rows of n_embd: layer 2 with n_ctx 2048 and n_past 8 writes
            // from row 2 * 2048 + 8 = 4104. The views read later have no graph link to this copy,
            // so expanding it now is what orders it first.
            tensor * kdst = Lib::view_1d(ctx, model.key_memory, (int64_t)N * n_embd, kes * n_embd * ((size_t)il * n_ctx + n_past));
            if (!fr.expand(Lib::cpy(ctx, k, kdst))) return false;
            if constexpr (gen == 1 || gen == 3) {
                // Third generation: values by position like the keys (the product below reads them so).
                tensor * vdst = Lib::view_1d(ctx, model.value_memory, (int64_t)N * n_embd,
                                             ves * n_embd * ((size_t)il * n_ctx + n_past));
                if (!fr.expand(Lib::cpy(ctx, v, vdst))) return false;
            } else {
                // Values are stored by dimension here: each of the n_embd rows has n_ctx slots,
                // and the batch fills slots n_past to n_past + N - 1. The attention can then read
                // them through a plain view.
                tensor * vdst = Lib::view_2d(ctx, model.value_memory, N, n_embd, ves * n_ctx,
                                             ves * ((size_t)il * n_ctx * n_embd + n_past));
                if (!fr.expand(Lib::cpy(ctx, Lib::transpose(ctx, v), vdst))) return false;
            }
        }

        tensor * Q = Lib::permute(ctx, Qcur, 0, 2, 1, 3);
        // Starts at the layer's first row and covers M positions, so it includes the keys just
        // stored.
        tensor * Kmem = Lib::reshape_3d(ctx, Lib::view_1d(ctx, model.key_memory, (int64_t)M * n_embd, kes * n_embd * (size_t)il * n_ctx),
                                        d, n_head, M);
        if constexpr (gen == 1) Kmem = Lib::rope(ctx, Kmem, n_past, n_rot, 1);
        tensor * K = Lib::permute(ctx, Kmem, 0, 2, 1, 3);
        // Scores of shape [M, N, n_head], one row per token of the batch.
        tensor * S = Lib::mul_mat(ctx, K, Q);
        // The mask precedes the softmax so that later positions get weight zero: with n_past 8 and
        // N 4, the first token sees positions 0 to 8 and loses 9 to 11.
        S = Lib::soft_max(ctx, Lib::diag_mask_inf(ctx, Lib::scale(ctx, S, kq_scale), n_past));
        tensor * V = nullptr;
        tensor * O = nullptr;
        if constexpr (gen == 3) {
            // The weighted sum of the values as an outer product over the positions: each position's
            // value row [d] scaled by its weight and accumulated in F32. (A product with the values by
            // dimension would run a dot product over the positions per output, too short to vectorise.)
            if (S == nullptr) return false;
            // Splits the stored rows into heads by strides alone: positions lie n_embd elements
            // apart and heads d apart, so with d 256 head 3 begins at element 768 of a row.
            V = ggml_view_3d(ctx, model.value_memory, d, M, n_head, ves * n_embd, ves * d, ves * (size_t)il * n_ctx * n_embd);
            // [d, M] times the transposed scores [N, M] gives [d, N] per head, the same shape
            // mul_mat yields in the other generations.
            O = Lib::permute(ctx, ggml_out_prod(ctx, V, ggml_transpose(ctx, S)), 0, 2, 1, 3);
        } else if constexpr (gen == 1) {
            // Turns [d, n_head, M] into [M, d, n_head], so that the product runs over the
            // positions.
            V = Lib::permute(ctx,
                             Lib::reshape_3d(ctx, Lib::view_1d(ctx, model.value_memory, (int64_t)M * n_embd, ves * n_embd * (size_t)il * n_ctx),
                                             d, n_head, M),
                             1, 2, 0, 3);
        } else {
            V = Lib::view_3d(ctx, model.value_memory, M, d, n_head, ves * n_ctx, ves * n_ctx * d,
                             ves * (size_t)il * n_ctx * n_embd);
        }
        if constexpr (gen != 3) O = Lib::permute(ctx, Lib::mul_mat(ctx, V, S), 0, 2, 1, 3);
        // The permuted result is not contiguous; copying it into a fresh tensor joins the heads
        // again, d * n_head = n_embd values per token.
        O = Lib::cpy(ctx, O, Lib::new_2d(ctx, Lib::F32, n_embd, N));
        tensor * a = Lib::mul_mat(ctx, W(L.attn_out_weight), O);

        tensor * f = Lib::mul_mat(ctx, W(L.ff_in_weight), h);
        f = Lib::add(ctx, Lib::repeat(ctx, L.ff_in_bias, f), f);
        if constexpr (gen == 3) {
            // The activation splits among the threads by rows: a token's 4n values as rows of 256.
            if (f && (4 * (int64_t)n_embd) % 256 == 0) {
                // GELU works on single values, so the reshaping does not alter the result. With
                // n_embd 4096 and N 4, each token makes 16384 / 256 = 64 rows, 256 in all.
                f = ggml_reshape_2d(ctx, ggml_gelu(ctx, ggml_reshape_2d(ctx, f, 256, 4 * (int64_t)n_embd / 256 * N)), 4 * n_embd, N);
            } else {
                f = Lib::gelu(ctx, f);
            }
        } else {
            f = Lib::gelu(ctx, f);
        }
        f = Lib::mul_mat(ctx, L.ff_out_weight, f);
        f = Lib::add(ctx, Lib::repeat(ctx, L.ff_out_bias, f), f);
        // Both branches are added to the layer's input at once; neither sees the other's output.
        x = Lib::add(ctx, Lib::add(ctx, f, a), x);
        if (x == nullptr) break;
    }

    // E7
    if constexpr (gen == 3) {
        // Only the last token's logits leave the evaluation: the head runs on that column alone.
        if (x && N > 1) x = ggml_view_2d(ctx, x, n_embd, 1, x->nb[1], (size_t)(N - 1) * x->nb[1]);
    }
    tensor * y = Lib::norm(ctx, x);
    y = Lib::add(ctx, Lib::mul(ctx, Lib::repeat(ctx, model.final_norm_weight, y), y), Lib::repeat(ctx, model.final_norm_bias, y));
    // One column of n_vocab logits in the third generation, N columns in the others.
    y = Lib::mul_mat(ctx, model.output_weight, y);
    y = Lib::add(ctx, Lib::repeat(ctx, model.output_bias, y), y);
    return fr.finish(y, hp.n_vocab, n_threads, logits, w);  // E8-E11
}
