// Throughput of generate() on GPT-NeoX and MPT files against a plain llama.cpp greedy loop over the
// same weights written as GGUF, with the same thread count, alternating which runs first:
//   - a 1.4B GPT-NeoX shape (n_embd 2048, 24 layers, 16 heads, n_rot 16, n_ctx 2048), Q4_0, format 405;
//   - an MPT 1B-class shape (d_model 2048, 24 layers, 16 heads), Q4_0, format 500;
// and the second-generation GPT-NeoX runtime (format 403) against the third (405) on the same F16
// weights (width 2048, 6 layers by default). Random weights, written here. Prints tokens/s of both
// sides and their ratio.
//
//   bench_neox_mpt [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--f16-layers N] [--skip-f16]
//                  [--llama-no-repack] [--direct] [--only 1|2|3]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"
#include "qlmk.h"
#include "host_records.h"
#include "mpt_model.h"
#include "neox_model.h"
#include "neox_mpt_writer.h"

namespace {

FILE * results = stdout;
bool llama_repack = true;
bool direct = false;  // also time the runtime's evaluator without the service  // llama.cpp's repacked weight layouts (its default)

using clk = std::chrono::steady_clock;
double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Figures {
    double pp_tps = 0, tg_tps = 0;
};

struct Shape {
    bool mpt;
    int n_vocab, n_embd, n_head, n_layer, n_rot, n_ctx;
    ggml_type wt;
};

// Fast uniform random values with the given standard deviation.
struct Rng {
    uint64_t s;
    float next(float std) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return ((float)(s >> 40) / (float)(1 << 24) - 0.5f) * 3.4641f * std;
    }
};

// Writes the legacy file and the GGUF file of one random model. Tensors are made one at a time and
// kept only in their stored form.
bool write_model(const Shape & sh, const std::string & legacy, const std::string & gguf_path) {
    struct T {
        std::string legacy_name, gguf_name;
        int64_t ne0, ne1;  // ne1 0: vector
        int fill;          // 0 random matrix, 1 gain, 2 bias
        bool qkv;
    };
    const int64_t n = sh.n_embd, V = sh.n_vocab;
    std::vector<T> ts;
    if (sh.mpt) {
        ts.push_back({"transformer.wte.weight", "token_embd.weight", n, V, 0, false});
        ts.push_back({"transformer.norm_f.weight", "output_norm.weight", n, 0, 1, false});
        for (int l = 0; l < sh.n_layer; ++l) {
            const std::string p = "transformer.blocks." + std::to_string(l), b = "blk." + std::to_string(l) + ".";
            ts.push_back({p + ".norm_1.weight", b + "attn_norm.weight", n, 0, 1, false});
            ts.push_back({p + ".attn.Wqkv.weight", b + "attn_qkv.weight", n, 3 * n, 0, false});
            ts.push_back({p + ".attn.out_proj.weight", b + "attn_output.weight", n, n, 0, false});
            ts.push_back({p + ".norm_2.weight", b + "ffn_norm.weight", n, 0, 1, false});
            ts.push_back({p + ".ffn.up_proj.weight", b + "ffn_up.weight", n, 4 * n, 0, false});
            ts.push_back({p + ".ffn.down_proj.weight", b + "ffn_down.weight", 4 * n, n, 0, false});
        }
    } else {
        ts.push_back({"gpt_neox.embed_in.weight", "token_embd.weight", n, V, 0, false});
        ts.push_back({"gpt_neox.final_layer_norm.weight", "output_norm.weight", n, 0, 1, false});
        ts.push_back({"gpt_neox.final_layer_norm.bias", "output_norm.bias", n, 0, 2, false});
        ts.push_back({"embed_out.weight", "output.weight", n, V, 0, false});
        for (int l = 0; l < sh.n_layer; ++l) {
            const std::string p = "gpt_neox.layers." + std::to_string(l), b = "blk." + std::to_string(l) + ".";
            ts.push_back({p + ".input_layernorm.weight", b + "attn_norm.weight", n, 0, 1, false});
            ts.push_back({p + ".input_layernorm.bias", b + "attn_norm.bias", n, 0, 2, false});
            ts.push_back({p + ".attention.query_key_value.weight", b + "attn_qkv.weight", n, 3 * n, 0, true});
            ts.push_back({p + ".attention.query_key_value.bias", b + "attn_qkv.bias", 3 * n, 0, 2, true});
            ts.push_back({p + ".attention.dense.weight", b + "attn_output.weight", n, n, 0, false});
            ts.push_back({p + ".attention.dense.bias", b + "attn_output.bias", n, 0, 2, false});
            ts.push_back({p + ".post_attention_layernorm.weight", b + "ffn_norm.weight", n, 0, 1, false});
            ts.push_back({p + ".post_attention_layernorm.bias", b + "ffn_norm.bias", n, 0, 2, false});
            ts.push_back({p + ".mlp.dense_h_to_4h.weight", b + "ffn_up.weight", n, 4 * n, 0, false});
            ts.push_back({p + ".mlp.dense_h_to_4h.bias", b + "ffn_up.bias", 4 * n, 0, 2, false});
            ts.push_back({p + ".mlp.dense_4h_to_h.weight", b + "ffn_down.weight", 4 * n, n, 0, false});
            ts.push_back({p + ".mlp.dense_4h_to_h.bias", b + "ffn_down.bias", n, 0, 2, false});
        }
    }
    size_t mem = 1 << 20;
    for (const T & t : ts) {
        const ggml_type ty = t.ne1 ? sh.wt : GGML_TYPE_F32;
        mem += ggml_row_size(ty, t.ne0) * (size_t)std::max<int64_t>(t.ne1, 1) + ggml_tensor_overhead() + 64;
    }
    ggml_init_params ip = {mem, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    gguf_context * g = gguf_init_empty();
    FILE * f = fopen(legacy.c_str(), "wb");
    if (!ctx || !g || !f) return false;
    auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto putf = [&](float v) { fwrite(&v, 4, 1, f); };
    // Header and vocabulary.
    const uint32_t ftype = sh.wt == GGML_TYPE_Q4_0 ? 2 : sh.wt == GGML_TYPE_F16 ? 1 : 0;
    put32(0x67676d6c);
    if (sh.mpt) {
        put32(n), put32(sh.n_ctx), put32(sh.n_head), put32(sh.n_layer), put32(V), putf(8.0f), putf(0.0f), put32(ftype);
    } else {
        put32(V), put32(sh.n_ctx), put32(n), put32(sh.n_head), put32(sh.n_layer), put32(sh.n_rot), put32(1), put32(ftype);
    }
    const std::vector<std::string> vocab = neox_mpt_fx::fixture_vocab(sh.n_vocab);
    for (const std::string & t : vocab) {
        put32((uint32_t)t.size());
        fwrite(t.data(), 1, t.size(), f);
    }
    const char * arch = sh.mpt ? "mpt" : "gptneox";
    auto key = [&](const char * k) { return std::string(arch) + "." + k; };
    gguf_set_val_str(g, "general.architecture", arch);
    gguf_set_val_u32(g, "general.file_type", ftype);
    gguf_set_val_u32(g, key("context_length").c_str(), sh.n_ctx);
    gguf_set_val_u32(g, key("embedding_length").c_str(), n);
    gguf_set_val_u32(g, key("block_count").c_str(), sh.n_layer);
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), 4 * n);
    gguf_set_val_u32(g, key("attention.head_count").c_str(), sh.n_head);
    gguf_set_val_f32(g, key("attention.layer_norm_epsilon").c_str(), 1e-5f);
    gguf_set_val_u32(g, key("vocab_size").c_str(), V);
    if (sh.mpt) {
        gguf_set_val_f32(g, key("attention.max_alibi_bias").c_str(), 8.0f);
    } else {
        gguf_set_val_u32(g, key("rope.dimension_count").c_str(), sh.n_rot);
        gguf_set_val_bool(g, key("use_parallel_residual").c_str(), true);
    }
    gguf_set_val_str(g, "tokenizer.ggml.model", "none");

    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<float> values;
    const int64_t d = n / sh.n_head;
    for (const T & t : ts) {
        const ggml_type ty = t.ne1 ? sh.wt : GGML_TYPE_F32;
        const int64_t rows = std::max<int64_t>(t.ne1, 1);
        values.resize((size_t)(t.ne0 * rows));
        const float std = t.ne1 ? 1.0f / std::sqrt((float)t.ne0) : 0.02f;
        for (float & v : values) v = t.fill == 1 ? 1.0f + rng.next(0.05f) : rng.next(std);
        // Legacy record.
        const size_t row_bytes = ggml_row_size(ty, t.ne0);
        std::vector<uint8_t> bytes(row_bytes * rows);
        ggml_quantize_chunk(ty, values.data(), bytes.data(), 0, rows, t.ne0, nullptr);
        put32(t.ne1 ? 2 : 1), put32((uint32_t)t.legacy_name.size()), put32((uint32_t)ty), put32((uint32_t)t.ne0);
        if (t.ne1) put32((uint32_t)t.ne1);
        fwrite(t.legacy_name.data(), 1, t.legacy_name.size(), f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        // GGUF tensor: the fused projection of gptneox goes in thirds (queries, keys, values).
        ggml_tensor * gt = t.ne1 ? ggml_new_tensor_2d(ctx, ty, t.ne0, t.ne1) : ggml_new_tensor_1d(ctx, ty, t.ne0);
        ggml_set_name(gt, t.gguf_name.c_str());
        uint8_t * dst = (uint8_t *)gt->data;
        const size_t unit = t.ne1 ? row_bytes : ggml_type_size(ty);  // a row, or one bias element
        if (t.qkv && !sh.mpt) {
            for (int64_t h = 0; h < sh.n_head; ++h) {
                for (int64_t part = 0; part < 3; ++part) {
                    for (int64_t i = 0; i < d; ++i) {
                        memcpy(dst + (part * n + h * d + i) * unit, bytes.data() + (h * 3 * d + part * d + i) * unit, unit);
                    }
                }
            }
        } else {
            memcpy(dst, bytes.data(), bytes.size());
        }
        gguf_add_tensor(g, gt);
    }
    const bool ok = fclose(f) == 0 && gguf_write_to_file(g, gguf_path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

Figures plain_loop(const std::string & path, const std::vector<llama_token> & prompt, int n_gen, int threads, int n_ctx) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_extra_bufts = llama_repack;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    Figures f;
    if (!model) return f;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cp);
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> toks = prompt;
    llama_token w = 1;
    llama_decode(ctx, llama_batch_get_one(&w, 1));
    llama_memory_clear(llama_get_memory(ctx), true);
    auto t0 = clk::now();
    llama_decode(ctx, llama_batch_get_one(toks.data(), (int)toks.size()));
    auto t1 = clk::now();
    for (int i = 0; i < n_gen; ++i) {
        const float * l = llama_get_logits_ith(ctx, -1);
        llama_token best = (llama_token)(std::max_element(l, l + n_vocab) - l);
        llama_decode(ctx, llama_batch_get_one(&best, 1));
    }
    auto t2 = clk::now();
    f.pp_tps = toks.size() / secs(t0, t1);
    f.tg_tps = n_gen / secs(t1, t2);
    llama_free(ctx);
    llama_model_free(model);
    return f;
}

// The runtime's own evaluator, without the service around it: prompt in one batch, then greedy tokens.
Figures direct_loop(const Shape & sh, const std::string & legacy, const std::vector<llama_token> & prompt, int n_gen,
                    int threads, int n_ctx) {
    Figures f;
    gpt_vocab vocab;
    std::vector<float> logits;
    size_t w = 0;
    std::vector<int> toks(prompt.begin(), prompt.end());
    mpt_model mm;
    gpt_neox_model nm;
    auto eval = [&](int n_past, const std::vector<int> & t) {
        return sh.mpt ? mpt_eval(mm, threads, n_past, t, logits, false, w, true)
                      : gpt_neox_eval(nm, threads, n_past, t, logits, w, true);
    };
    mm.hparams.n_ctx = nm.hparams.n_ctx = n_ctx;
    const bool ok = sh.mpt ? mpt_model_load(legacy, mm, vocab, 0) : gpt_neox_model_load(legacy, nm, vocab, FF_NEOX_6, 0) == LOAD_OK;
    if (!ok) return f;
    eval(0, {0, 1, 2, 3});
    auto t0 = clk::now();
    eval(0, toks);
    auto t1 = clk::now();
    int n_past = (int)toks.size();
    for (int i = 0; i < n_gen; ++i) {
        const int best = (int)(std::max_element(logits.begin(), logits.end()) - logits.begin());
        eval(n_past++, {best});
    }
    auto t2 = clk::now();
    f.pp_tps = toks.size() / secs(t0, t1);
    f.tg_tps = n_gen / secs(t1, t2);
    if (sh.mpt) {
        mpt_free(mm);
    } else {
        nm.repacked.reset();
        ggml_free(nm.tensor_context);
    }
    return f;
}

bool qlmk_load(const std::string & path, int forced, int threads, int n_ctx) {
    qlmk_test::LoadRequest req(path, n_ctx);
    req.rec.worker_threads = req.rec.batch_worker_threads = threads;
    req.rec.debug_level = -1;
    req.rec.prompt_batch_size = 512;
    req.rec.forced_format = forced;
    return load_model(req.build());
}

Figures qlmk_run(const std::string & prompt_text, int n_gen, int n_ctx) {
    qlmk_test::GenRequest g(prompt_text, n_gen);
    g.rec.context_limit = n_ctx;
    g.rec.repeat_window = 1;
    g.run();
    Figures f;
    f.pp_tps = 1000.0 / get_last_process_time();
    f.tg_tps = 1000.0 / get_last_eval_time();
    return f;
}

// A prompt of exactly n tokens under the loaded model's tokenizer.
std::string prompt_of(int n, std::vector<llama_token> * ids) {
    std::string text;
    const char * words[] = {" the", " cat", " sat", " on", " mat", " 1", " 2", " 3"};
    for (int i = 0; token_count(text.c_str()).token_total < n; ++i) text += words[i % 8];
    token_count_outputs tc = token_count(text.c_str());
    if (ids) ids->assign(tc.token_ids, tc.token_ids + tc.token_total);
    return text;
}

void report(const char * name, const char * a, const char * b, int n_prompt, int n_gen, const Figures & x, const Figures & y) {
    fprintf(results, "%-28s prompt %4d tok: %s %8.1f tok/s  %s %8.1f tok/s  ratio %.3f\n", name, n_prompt, a, x.pp_tps, b,
            y.pp_tps, x.pp_tps / y.pp_tps);
    fprintf(results, "%-28s gen    %4d tok: %s %8.1f tok/s  %s %8.1f tok/s  ratio %.3f\n", name, n_gen, a, x.tg_tps, b,
            y.tg_tps, x.tg_tps / y.tg_tps);
    fflush(results);
}

void keep_best(Figures & best, const Figures & f) {
    best.pp_tps = std::max(best.pp_tps, f.pp_tps);
    best.tg_tps = std::max(best.tg_tps, f.tg_tps);
}

void bench_vs_llama(const char * name, const Shape & sh, int forced, int threads, int n_prompt, int n_gen, int reps) {
    const std::string dir = "/tmp/qlmk-bench-neox-mpt-" + std::to_string(getpid());
    if (system(("mkdir -p " + dir).c_str()) != 0) return;
    const std::string legacy = dir + "/m.bin", gguf = dir + "/m.gguf";
    if (!write_model(sh, legacy, gguf)) {
        fprintf(results, "%s: cannot write the model files\n", name);
        return;
    }
    const int n_ctx = n_prompt + n_gen + 8;
    if (!qlmk_load(legacy, forced, threads, n_ctx)) {
        fprintf(results, "%s: cannot load %s\n", name, legacy.c_str());
        return;
    }
    std::vector<llama_token> ids;
    const std::string text = prompt_of(n_prompt, &ids);
    Figures best_q, best_p, best_d;
    for (int r = 0; r < reps; ++r) {
        Figures p, q;
        if (r % 2 == 0) p = plain_loop(gguf, ids, n_gen, threads, n_ctx);
        qlmk_load(legacy, forced, threads, n_ctx);  // a fresh context: nothing reused
        q = qlmk_run(text, n_gen, n_ctx);
        if (r % 2 == 1) p = plain_loop(gguf, ids, n_gen, threads, n_ctx);
        keep_best(best_q, q);
        keep_best(best_p, p);
        if (direct) keep_best(best_d, direct_loop(sh, legacy, ids, n_gen, threads, n_ctx));
    }
    report(name, "qlmk", "llama.cpp", (int)ids.size(), n_gen, best_q, best_p);
    if (direct) report(name, "eval", "llama.cpp", (int)ids.size(), n_gen, best_d, best_p);
    if (system(("rm -rf " + dir).c_str()) != 0) return;
}

void bench_generations(const Shape & sh, int threads, int n_prompt, int n_gen, int reps) {
    const std::string dir = "/tmp/qlmk-bench-neox-f16-" + std::to_string(getpid());
    if (system(("mkdir -p " + dir).c_str()) != 0) return;
    const std::string legacy = dir + "/m.bin", gguf = dir + "/m.gguf";
    if (!write_model(sh, legacy, gguf)) return;
    const int n_ctx = n_prompt + n_gen + 8;
    Figures best2, best3;
    std::string text;
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int format = ((r + k) % 2 == 0) ? 403 : 405;
            if (!qlmk_load(legacy, format, threads, n_ctx)) {
                fprintf(results, "gen2/gen3: cannot load as %d\n", format);
                return;
            }
            if (text.empty()) text = prompt_of(n_prompt, nullptr);
            keep_best(format == 403 ? best2 : best3, qlmk_run(text, n_gen, n_ctx));
        }
    }
    char name[64];
    snprintf(name, sizeof name, "NeoX F16 %dL gen2 vs gen3", sh.n_layer);
    report(name, "gen2", "gen3", n_prompt, n_gen, best2, best3);
    if (system(("rm -rf " + dir).c_str()) != 0) return;
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 4, n_prompt = 256, n_gen = 128, reps = 2, f16_layers = 6;
    bool skip_f16 = false;
    int only = 0;  // 1: NeoX only, 2: MPT only, 3: the two NeoX generations only
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? atoi(argv[++i]) : 0; };
        if (a == "--threads") threads = next();
        else if (a == "--prompt-tokens") n_prompt = next();
        else if (a == "--gen-tokens") n_gen = next();
        else if (a == "--reps") reps = next();
        else if (a == "--f16-layers") f16_layers = next();
        else if (a == "--skip-f16") skip_f16 = true;
        else if (a == "--llama-no-repack") llama_repack = false;
        else if (a == "--direct") direct = true;
        else if (a == "--only") only = next();
        else {
            fprintf(stderr, "usage: %s [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--f16-layers N] [--skip-f16] [--llama-no-repack] [--direct] [--only 1|2|3]\n", argv[0]);
            return 2;
        }
    }
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    results = fdopen(dup(1), "w");
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr) || !results) return 1;
    fprintf(results, "threads %d, best of %d runs, prompt %d, generation %d\n", threads, reps, n_prompt, n_gen);
    if (only == 0 || only == 1) bench_vs_llama("NeoX 1.4B Q4_0 (405)", {false, 50432, 2048, 16, 24, 16, 2048, GGML_TYPE_Q4_0}, 405, threads, n_prompt,
                   n_gen, reps);
    if (only == 0 || only == 2) bench_vs_llama("MPT 1B Q4_0 (500)", {true, 50432, 2048, 16, 24, 0, 2048, GGML_TYPE_Q4_0}, 500, threads, n_prompt,
                   n_gen, reps);
    if (!skip_f16 && (only == 0 || only == 3)) {
        bench_generations({false, 50432, 2048, 16, f16_layers, 16, 2048, GGML_TYPE_F16}, threads, n_prompt / 2,
                          n_gen / 2, reps);
    }
    return 0;
}
