// Throughput of generate() on GPT-NeoX and MPT files against a plain llama.cpp greedy loop over the
// same weights written as GGUF, with the same thread count, alternating which runs first:
//   - a 1.4B GPT-NeoX shape (n_embd 2048, 24 layers, 16 heads, n_rot 16, n_ctx 2048), Q4_0, format 405;
//   - an MPT 1B-class shape (d_model 2048, 24 layers, 16 heads), Q4_0, format 500;
// and the second-generation GPT-NeoX runtime (format 403) against the third (405) on the same F16
// weights (width 2048, 6 layers by default). Random weights, written here. Every side is timed by
// this program's clock: generate() from the outside (the first streamed token ends the prompt
// phase), llama.cpp and the runtime's evaluator (--direct) around their decodes, the same decodes on
// each side (prompt and first sample, then n_gen - 1 decodes). The sides alternate which runs first;
// printed are the median tokens/s of each side and the median (and range) of the paired time ratios,
// of wall time and, for the prompt, of the process's processor time (steadier on a shared machine).
//
//   bench_neox_mpt [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--f16-layers N] [--skip-f16]
//                  [--llama-no-repack] [--direct] [--only 1|2|3] [--side 0|1|2]
// --side runs one side alone, round after round (0 generate(), 1 llama.cpp, 2 the evaluator), and prints
// its times: a process to put under a profiler.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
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

using namespace qlmk_bench;

FILE * results = stdout;
bool llama_repack = true;  // llama.cpp's repacked weight layouts (its default)
bool direct = false;       // also time the runtime's evaluator without the service
int one_side = -1;         // --side: only this side (0 the service, 1 llama.cpp, 2 the evaluator), for a profiler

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

// The runtime's own evaluator, without the service around it, doing the decodes of one request:
// the prompt in one batch and the first greedy token, then n_gen - 1 decodes each followed by the
// next greedy token; timed by this program's clock like the other sides.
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
    settle();
    auto greedy = [&]() { return (int)(std::max_element(logits.begin(), logits.end()) - logits.begin()); };
    const double c0 = cpu_secs();
    auto t0 = clk::now();
    eval(0, toks);
    int best = greedy();
    auto t1 = clk::now();
    f.prompt_cpu_s = cpu_secs() - c0;
    int n_past = (int)toks.size();
    for (int i = 1; i < n_gen; ++i) {
        eval(n_past++, {best});
        best = greedy();
    }
    auto t2 = clk::now();
    f.prompt_s = secs(t0, t1);
    f.gen_s = secs(t1, t2);
    if (sh.mpt) {
        mpt_free(mm);
    } else {
        nm.repacked.reset();
        ggml_free(nm.tensor_context);
    }
    return f;
}

qlmk_test::LoadRequest load_request(const std::string & path, int forced, int threads, int n_ctx) {
    qlmk_test::LoadRequest req(path, n_ctx);
    req.rec.worker_threads = req.rec.batch_worker_threads = threads;
    req.rec.debug_level = -1;
    req.rec.prompt_batch_size = 512;
    req.rec.forced_format = forced;
    return req;
}

// A prompt of exactly n tokens under the loaded model's tokenizer.
std::string prompt_text(int n, std::vector<llama_token> * ids) {
    const std::string text = prompt_of(n, {" the", " cat", " sat", " on", " mat", " 1", " 2", " 3"});
    token_count_outputs tc = token_count(text.c_str());
    if (ids) ids->assign(tc.token_ids, tc.token_ids + tc.token_total);
    return text;
}

// Figures of one side over the rounds: tokens/s of each phase.
struct Rates {
    std::vector<double> pp, tg;
    void add(const Figures & f, int n_prompt, int n_gen) {
        pp.push_back(n_prompt / f.prompt_s);
        tg.push_back((n_gen - 1) / f.gen_s);
    }
};

// Both phases of side a against side b: the medians of each side's rate and of the paired time ratios.
void report(const char * name, const char * a, const char * b, int n_prompt, int n_gen, const Rates & x, const Rates & y,
            const std::vector<double> & r_pp, const std::vector<double> & r_tg, const std::vector<double> & r_cpu) {
    fprintf(results, "%-28s prompt %4d tok: %s %8.1f tok/s  %s %8.1f tok/s  %s\n", name, n_prompt, a, spread(x.pp).median,
            b, spread(y.pp).median, time_ratio(a, b, r_pp).c_str());
    const std::string cpu = std::string(a) + " cpu";
    fprintf(results, "%-28s prompt %4d tok, processor time: %s\n", name, n_prompt, time_ratio(cpu.c_str(), b, r_cpu).c_str());
    fprintf(results, "%-28s gen    %4d dec: %s %8.1f tok/s  %s %8.1f tok/s  %s\n", name, n_gen - 1, a, spread(x.tg).median,
            b, spread(y.tg).median, time_ratio(a, b, r_tg).c_str());
    fflush(results);
}

// Rounds of generate() on the legacy file and of llama.cpp on the GGUF file (with --direct, also of the
// runtime's evaluator), the order of the sides turning each round.
void bench_vs_llama(const char * name, const Shape & sh, int forced, int threads, int n_prompt, int n_gen, int reps) {
    const std::string dir = "/tmp/qlmk-bench-neox-mpt-" + std::to_string(getpid());
    if (system(("mkdir -p " + dir).c_str()) != 0) return;
    const std::string legacy = dir + "/m.bin", gguf = dir + "/m.gguf";
    if (!write_model(sh, legacy, gguf)) {
        fprintf(results, "%s: cannot write the model files\n", name);
        return;
    }
    const int n_ctx = n_prompt + n_gen + 8;
    qlmk_test::LoadRequest req = load_request(legacy, forced, threads, n_ctx);
    if (!load_model(req.build())) {
        fprintf(results, "%s: cannot load %s\n", name, legacy.c_str());
        return;
    }
    std::vector<llama_token> ids;
    const std::string text = prompt_text(n_prompt, &ids);
    const int n = (int)ids.size();
    Rates q, p, e;
    std::vector<double> qp_pp, qp_tg, ep_pp, ep_tg, qp_cpu, ep_cpu;
    const int sides = direct ? 3 : 2;
    if (one_side >= 0) {
        for (int r = 0; r < reps; ++r) {
            const Figures f = one_side == 0   ? qlmk_request(req.rec, text, n_gen, n_ctx)
                              : one_side == 1 ? plain_loop(gguf, ids, n_gen, threads, n_ctx, 512, llama_repack)
                                              : direct_loop(sh, legacy, ids, n_gen, threads, n_ctx);
            fprintf(results, "%s side %d: prompt %.4f s, generation %.4f s (%.2f ms per decode)\n", name, one_side,
                    f.prompt_s, f.gen_s, 1e3 * f.gen_s / (n_gen - 1));
        }
        if (system(("rm -rf " + dir).c_str()) != 0) return;
        return;
    }
    for (int r = 0; r < reps; ++r) {
        Figures f[3];
        for (int k = 0; k < sides; ++k) {
            const int side = (r + k) % sides;
            if (side == 0) f[0] = qlmk_request(req.rec, text, n_gen, n_ctx);  // a fresh load: nothing reused
            if (side == 1) f[1] = plain_loop(gguf, ids, n_gen, threads, n_ctx, 512, llama_repack);
            if (side == 2) f[2] = direct_loop(sh, legacy, ids, n_gen, threads, n_ctx);
            settle();
        }
        q.add(f[0], n, n_gen), p.add(f[1], n, n_gen);
        qp_pp.push_back(f[0].prompt_s / f[1].prompt_s), qp_tg.push_back(f[0].gen_s / f[1].gen_s);
        qp_cpu.push_back(f[0].prompt_cpu_s / f[1].prompt_cpu_s);
        if (direct) {
            e.add(f[2], n, n_gen);
            ep_pp.push_back(f[2].prompt_s / f[1].prompt_s), ep_tg.push_back(f[2].gen_s / f[1].gen_s);
            ep_cpu.push_back(f[2].prompt_cpu_s / f[1].prompt_cpu_s);
        }
    }
    report(name, "qlmk", "llama.cpp", n, n_gen, q, p, qp_pp, qp_tg, qp_cpu);
    if (direct) report(name, "eval", "llama.cpp", n, n_gen, e, p, ep_pp, ep_tg, ep_cpu);
    if (system(("rm -rf " + dir).c_str()) != 0) return;
}

// The second-generation runtime (403) against the third (405) on the same F16 file, both through
// generate(), alternating.
void bench_generations(const Shape & sh, int threads, int n_prompt, int n_gen, int reps) {
    const std::string dir = "/tmp/qlmk-bench-neox-f16-" + std::to_string(getpid());
    if (system(("mkdir -p " + dir).c_str()) != 0) return;
    const std::string legacy = dir + "/m.bin", gguf = dir + "/m.gguf";
    if (!write_model(sh, legacy, gguf)) return;
    const int n_ctx = n_prompt + n_gen + 8;
    qlmk_test::LoadRequest req2 = load_request(legacy, 403, threads, n_ctx), req3 = load_request(legacy, 405, threads, n_ctx);
    if (!load_model(req2.build()) || !load_model(req3.build())) {
        fprintf(results, "gen2/gen3: cannot load the F16 file\n");
        return;
    }
    const std::string text = prompt_text(n_prompt, nullptr);
    Rates a, b;
    std::vector<double> r_pp, r_tg, r_cpu;
    for (int r = 0; r < reps; ++r) {
        Figures f[2];
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2;
            f[side] = qlmk_request(side == 0 ? req2.rec : req3.rec, text, n_gen, n_ctx);
            settle();
        }
        a.add(f[0], n_prompt, n_gen), b.add(f[1], n_prompt, n_gen);
        r_pp.push_back(f[0].prompt_s / f[1].prompt_s), r_tg.push_back(f[0].gen_s / f[1].gen_s);
        r_cpu.push_back(f[0].prompt_cpu_s / f[1].prompt_cpu_s);
    }
    char name[64];
    snprintf(name, sizeof name, "NeoX F16 %dL gen2 vs gen3", sh.n_layer);
    report(name, "gen2", "gen3", n_prompt, n_gen, a, b, r_pp, r_tg, r_cpu);
    if (system(("rm -rf " + dir).c_str()) != 0) return;
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 4, n_prompt = 256, n_gen = 128, reps = 3, f16_layers = 6;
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
        else if (a == "--side") one_side = next();
        else {
            fprintf(stderr, "usage: %s [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--f16-layers N] [--skip-f16] [--llama-no-repack] [--direct] [--only 1|2|3] [--side 0|1|2]\n", argv[0]);
            return 2;
        }
    }
    if (threads < 1 || n_prompt < 2 || n_gen < 2 || reps < 1) return 2;
    llama_backend_init();
    results = quiet_console();
    fprintf(results, "threads %d, %d alternating rounds (medians), prompt %d, generation %d\n", threads, reps, n_prompt, n_gen);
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
