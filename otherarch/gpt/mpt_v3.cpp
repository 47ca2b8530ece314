// MPT on the current ggml (format 500): ALiBi attention, an optional clamp of the fused projection,
// no biases, the output tied to the token embedding.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gpt_eval.h"
#include "gpt_loader.h"
#include "mpt_model.h"

mpt_model loaded_mpt;

// Nodes of one MPT layer and of the rest of its graph (upper bounds).
constexpr int MPT_NODES_PER_LAYER = 48;
constexpr int MPT_FIXED_NODES = 32;

bool mpt_model_load(const std::string & path, mpt_model & model, gpt_vocab & vocab, int gpu_layers) {
    using Lib = gpt_lib_v3;
    const char * fn = "mpt_model_load";
    mpt_hparams & hp = model.hparams;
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
    d.retry_on_byte_size = false;
    ggml_type weight = GGML_TYPE_F32;

    d.read_header = [&](legacy_file & f) {
        const int32_t requested = hp.n_ctx;
        if (!f.read_i32(hp.d_model) || !f.read_i32(hp.max_seq_len) || !f.read_i32(hp.n_heads) ||
            !f.read_i32(hp.n_layers) || !f.read_i32(hp.n_vocab) || !f.read_f32(hp.alibi_bias_max) ||
            !f.read_f32(hp.clip_qkv) || !f.read_i32(hp.ftype)) {
            fprintf(stderr, "%s: invalid model file '%s' (header cut short)\n", fn, path.c_str());
            return false;
        }
        hp.n_ctx = std::min(requested, hp.max_seq_len);
        printf("%s: d_model        = %d\n", fn, hp.d_model);
        printf("%s: max_seq_len    = %d\n", fn, hp.max_seq_len);
        printf("%s: n_ctx          = %d\n", fn, hp.n_ctx);
        printf("%s: n_heads        = %d\n", fn, hp.n_heads);
        printf("%s: n_layers       = %d\n", fn, hp.n_layers);
        printf("%s: n_vocab        = %d\n", fn, hp.n_vocab);
        printf("%s: alibi_bias_max = %f\n", fn, hp.alibi_bias_max);
        printf("%s: clip_qkv       = %f\n", fn, hp.clip_qkv);
        printf("%s: ftype          = %d\n", fn, hp.ftype);
        printf("%s: qntvr          = %d\n", fn, hp.ftype / 1000);
        hp.ftype %= 1000;
        if (!gpt_check_dims(fn, hp.n_vocab, hp.n_ctx, hp.d_model, hp.n_heads, hp.n_layers)) return false;
        if (!std::isfinite(hp.alibi_bias_max) || !std::isfinite(hp.clip_qkv)) {
            fprintf(stderr, "%s: invalid model file '%s' (alibi_bias_max and clip_qkv must be finite)\n", fn, path.c_str());
            return false;
        }
        return true;
    };
    d.weight_type = [&](ggml_type & wt) {
        if (!gpt_v3_weight_type(hp.ftype, wt)) {
            fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, path.c_str(), hp.ftype);
            return false;
        }
        if (hp.d_model % ggml_blck_size(wt) != 0) {
            fprintf(stderr, "%s: invalid model file '%s' (d_model %d is not a multiple of the weight type's block of %d)\n",
                    fn, path.c_str(), hp.d_model, (int)ggml_blck_size(wt));
            return false;
        }
        weight = wt;
        return true;
    };
    d.tensors = [&](ggml_type wt, std::vector<gpt_tensor_def<Lib>> & defs) {
        const int64_t n = hp.d_model, V = hp.n_vocab;
        model.layer_tensors.assign(hp.n_layers, mpt_layer());
        defs.push_back({"transformer.wte.weight", &model.token_embedding, wt, n, V});
        defs.push_back({"transformer.norm_f.weight", &model.final_norm_weight, GGML_TYPE_F32, n, 0});
        for (int i = 0; i < hp.n_layers; ++i) {
            mpt_layer & l = model.layer_tensors[i];
            const std::string p = "transformer.blocks." + std::to_string(i);
            defs.push_back({p + ".norm_1.weight", &l.norm_weight, GGML_TYPE_F32, n, 0});
            defs.push_back({p + ".attn.Wqkv.weight", &l.qkv_weight, wt, n, 3 * n});
            defs.push_back({p + ".attn.out_proj.weight", &l.attn_out_weight, wt, n, n});
            defs.push_back({p + ".norm_2.weight", &l.ff_norm_weight, GGML_TYPE_F32, n, 0});
            defs.push_back({p + ".ffn.up_proj.weight", &l.ff_in_weight, wt, n, 4 * n});
            defs.push_back({p + ".ffn.down_proj.weight", &l.ff_out_weight, wt, 4 * n, n});
        }
        d.mem_elements = (int64_t)hp.d_model * hp.n_layers * hp.n_ctx;
    };
    d.ctx_size = [&](const std::vector<gpt_tensor_def<Lib>> &) {
        const double n = hp.d_model, L = hp.n_layers, V = hp.n_vocab, C = hp.n_ctx;
        const double w = Lib::type_sizef(weight);
        const double terms[] = {V * n * w,     n * 4.0,       L * n * 4.0,   L * 3 * n * n * w, L * n * n * w,
                                L * n * 4.0,   L * 4 * n * n * w, L * 4 * n * n * w, C * L * n * 2.0, C * L * n * 2.0};
        double total = 0;
        for (double t : terms) total = (double)(size_t)(total + t);
        return (size_t)total + 3072 * (size_t)hp.n_layers + 3072;
    };
    d.print_memory = [&](size_t bytes) {
        printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", fn, bytes / 1024.0 / 1024.0, (long)hp.n_layers * hp.n_ctx);
    };
    d.wrong_shape = [&](const std::string & name, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n", fn,
                name.c_str(), (int)t0, (int)t1, (int)r0, (int)r1);
    };
    d.print_end = [&](size_t bytes, int count) {
        printf(" done\n");
        printf("%s: model size = %8.2f MB / num tensors = %d\n", fn, bytes / 1024.0 / 1024.0, count);
    };
    d.offload_sets = [&](gpt_offload_sets<Lib> & sets) {
        for (mpt_layer & l : model.layer_tensors) {
            sets.push_back({l.ff_in_weight, l.ff_out_weight, l.qkv_weight, l.attn_out_weight});
        }
    };
    model.repacked.reset();
    model.repacked_output.reset();
    if (gpt_load<Lib>(path, d, vocab) != LOAD_OK) return false;
    // The layer matrices are only ever the first operand of a product: the interleaved layout, their
    // old pages released. The embedding is also read by rows: the logits take an interleaved copy
    // and the rows stay.
    std::vector<ggml_tensor **> slots;
    for (mpt_layer & l : model.layer_tensors) {
        for (ggml_tensor ** t : {&l.qkv_weight, &l.attn_out_weight, &l.ff_in_weight, &l.ff_out_weight}) slots.push_back(t);
    }
    model.repacked.repack(slots, &model.tensor_by_name, true);
    model.output_weight = model.token_embedding;
    model.repacked_output.repack({&model.output_weight}, nullptr, false);
    return true;
}

void mpt_free(mpt_model & model) {
    model.repacked.reset();
    model.repacked_output.reset();
    if (model.tensor_context) ggml_free(model.tensor_context);
    model.output_weight = nullptr;
    model.tensor_context = nullptr;
}

// Intermediates live in the evaluation's allocator buffer, reused layer after layer, which is what
// the scratch buffers once provided (and the allocator sizes that buffer from the graph itself, so
// every width and context length has a defined work size); use_scratch changes nothing here.
bool mpt_eval(const mpt_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
              std::vector<float> & logits, bool return_all_logits, size_t & work_bytes_per_token, bool /*use_scratch*/) {
    using Lib = gpt_lib_v3;
    using tensor = ggml_tensor;
    const char * fn = "mpt_eval";
    static gpt_eval_state<gpt_lib_v3> state;
    const mpt_hparams & hp = model.hparams;
    if (model.tensor_context == nullptr) {
        fprintf(stderr, "%s: no model is loaded\n", fn);
        return false;
    }
    if (!gpt_check_batch(fn, tokens, n_past, hp.n_ctx, hp.n_vocab)) return false;
    const int N = (int)tokens.size();
    const int n = hp.d_model, H = hp.n_heads, n_ctx = hp.n_ctx;
    const int d = n / H;
    const int M = n_past + N;
    gpt_eval_frame<Lib> fr(fn, state, GPT_GROWTH_V3);
    if (!fr.begin(work_bytes_per_token, N, hp.n_layers * MPT_NODES_PER_LAYER + MPT_FIXED_NODES)) return false;
    ggml_context * ctx = fr.ctx();
    tensor * ids = fr.input_i32(tokens);  // E5
    tensor * x = ggml_get_rows(ctx, model.token_embedding, ids);

    // ALiBi: softmax(S / sqrt(d) + slope_h * (j - i)) over the keys j that token i may see. The
    // attention takes the signed distances as its mask and scales them by each head's slope, derived
    // from alibi_bias_max (the same slopes as MPT's for any head count); keys past a token's own
    // position carry -inf. Distances are exact in the mask's F16 up to 2048 positions and lose low
    // bits only where a head's bias has already pushed a key far down.
    tensor * key_pos = ggml_repeat_4d(ctx, ggml_arange(ctx, 0.0f, (float)M, 1.0f), M, N, 1, 1);
    tensor * query_pos = ggml_reshape_2d(ctx, ggml_arange(ctx, (float)n_past, (float)M, 1.0f), 1, N);
    tensor * kq_mask = ggml_diag_mask_inf(ctx, ggml_sub(ctx, key_pos, query_pos), n_past);
    // Every batch attends through the fused attention operation, which reads both memories as stored:
    // the product form would run head by head (two thread barriers per head and product) and copy
    // the values transposed in every layer (up to a tenth of a long prompt's time, measured).
    kq_mask = ggml_cpy(ctx, kq_mask, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, M, N));
    const float kq_scale = 1.0f / std::sqrt(float(n) / H);

    const size_t kes = ggml_element_size(model.key_memory), ves = ggml_element_size(model.value_memory);
    for (int il = 0; il < hp.n_layers; ++il) {
        const mpt_layer & L = model.layer_tensors[il];
        tensor * h = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), L.norm_weight);
        tensor * qkv = ggml_mul_mat(ctx, L.qkv_weight, h);
        if (hp.clip_qkv > 0.0f) qkv = ggml_clamp(ctx, qkv, -hp.clip_qkv, hp.clip_qkv);
        tensor * K = ggml_view_2d(ctx, qkv, n, N, qkv->nb[1], sizeof(float) * n);
        tensor * V = ggml_view_2d(ctx, qkv, n, N, qkv->nb[1], sizeof(float) * 2 * n);
        // Both memories hold rows by position; store this batch before the attention reads them.
        const size_t at = (size_t)n * ((size_t)il * n_ctx + n_past);
        fr.expand(ggml_cpy(ctx, K, ggml_view_1d(ctx, model.key_memory, (int64_t)N * n, kes * at)));
        fr.expand(ggml_cpy(ctx, V, ggml_view_1d(ctx, model.value_memory, (int64_t)N * n, ves * at)));

        // The attention reads the queries in the projection's output and both memories as they are
        // stored, position after position, each through one view by head [d, tokens, H] (no copies).
        const size_t layer = (size_t)n * il * n_ctx;
        tensor * Qh = ggml_view_3d(ctx, qkv, d, N, H, qkv->nb[1], sizeof(float) * d, 0);
        tensor * Kh = ggml_view_3d(ctx, model.key_memory, d, M, H, kes * n, kes * d, kes * layer);
        tensor * Vh = ggml_view_3d(ctx, model.value_memory, d, M, H, ves * n, ves * d, ves * layer);
        tensor * O = ggml_flash_attn_ext(ctx, Qh, Kh, Vh, kq_mask, kq_scale, hp.alibi_bias_max, 0.0f);
        ggml_flash_attn_ext_set_prec(O, GGML_PREC_F32);
        O = ggml_reshape_2d(ctx, O, n, N);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.attn_out_weight, O));

        h = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), L.ff_norm_weight);
        h = Lib::gelu(ctx, ggml_mul_mat(ctx, L.ff_in_weight, h));
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.ff_out_weight, h));
    }
    // E7: the head runs on the last column alone unless every position's logits are asked for.
    if (!return_all_logits && N > 1) x = ggml_view_2d(ctx, x, n, 1, x->nb[1], (size_t)(N - 1) * x->nb[1]);
    tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), model.final_norm_weight);
    y = ggml_mul_mat(ctx, model.output_weight ? model.output_weight : model.token_embedding, y);
    return fr.finish(y, hp.n_vocab, n_threads, logits, work_bytes_per_token, return_all_logits);  // E8-E11
}
