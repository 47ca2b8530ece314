// Benchmark (a program, not a test): a 1.1B-parameter LLaMA shape (dim 2048, 22 layers, 32 heads,
// 4 key/value heads, FF 5632, vocab 32000) with random Q4_0 weights, written as GGJT v3 and as GGUF
// with the same tensor bytes.
//
// Throughput: `generate` through the host interface on the GGJT file (prompt batch 512) against a
// plain llama.cpp decode loop on the GGUF file doing the same decodes (prompt in 512-token batches,
// then greedy decodes), same threads, pairs alternating which side runs first, each run in a child
// process so that its peak RSS is its own. Prints tokens/s of both, the median and range of the
// paired time ratios qlmk / llama.cpp (below 1: qlmk faster) and the peak RSS of both.
//
// Reload: in one process, a prompt request after a load and the same request after a second load of
// the same file, for the GGJT file and the GGUF file through the host interface and for llama.cpp
// itself; the second's time over the first's must stay at or below 1 / 0.85 (the second at least 85 %
// as fast; the program exits nonzero otherwise).
//
// AMX: where the dependency offers its AMX buffer type (a CPU with AMX-INT8), llama.cpp on the GGUF
// file with the weights in it against the same without extra buffer types: prompt and generation
// tokens/s of both and the speed ratio. Elsewhere one line says why it is not measured.
//
//   bench_llama_v3 [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--dir DIR]
//                  [--keep] [--skip-reload] [--only qlmk|llama|reload|amx] [--q8_0]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "host_records.h"
#include "llama.h"
#include "bench_common.h"
#include "llama_writer.h"

namespace {

struct Shape {
    uint32_t n_vocab = 32000, n_embd = 2048, n_mult = 256, n_head = 32, n_head_kv = 4, n_layer = 22, n_ff = 5632;
    ggml_type wtype = GGML_TYPE_Q4_0;  // the matrices' type: Q4_0 (file type 2) or Q8_0 (file type 7)
    uint32_t ftype() const { return wtype == GGML_TYPE_Q8_0 ? 7 : 2; }
};

struct Tensor {
    std::string legacy, gguf;
    std::vector<uint32_t> ne;
    std::vector<uint8_t> data;
    ggml_type type;
};

std::vector<Tensor> make_tensors(const Shape & s) {
    std::vector<Tensor> out;
    std::mt19937_64 rng(42);
    std::normal_distribution<float> nd(0.0f, 0.02f);
    auto add = [&](const std::string & l, const std::string & g, uint32_t ne0, uint32_t ne1) {
        Tensor t{l, g, ne1 ? std::vector<uint32_t>{ne0, ne1} : std::vector<uint32_t>{ne0}, {}, ne1 ? s.wtype : GGML_TYPE_F32};
        const size_t n = size_t(ne0) * (ne1 ? ne1 : 1);
        std::vector<float> v(n);
        for (float & x : v) x = ne1 ? nd(rng) : 1.0f + nd(rng);
        t.data.resize(ggml_row_size(t.type, ne0) * (ne1 ? ne1 : 1));
        if (ne1) ggml_quantize_chunk(t.type, v.data(), t.data.data(), 0, ne1, ne0, nullptr);
        else memcpy(t.data.data(), v.data(), n * 4);
        out.push_back(std::move(t));
    };
    const uint32_t E = s.n_embd, KV = s.n_embd / s.n_head * s.n_head_kv;
    add("tok_embeddings.weight", "token_embd.weight", E, s.n_vocab);
    add("norm.weight", "output_norm.weight", E, 0);
    add("output.weight", "output.weight", E, s.n_vocab);
    for (uint32_t i = 0; i < s.n_layer; ++i) {
        const std::string l = "layers." + std::to_string(i) + ".", g = "blk." + std::to_string(i) + ".";
        add(l + "attention_norm.weight", g + "attn_norm.weight", E, 0);
        add(l + "attention.wq.weight", g + "attn_q.weight", E, E);
        add(l + "attention.wk.weight", g + "attn_k.weight", E, KV);
        add(l + "attention.wv.weight", g + "attn_v.weight", E, KV);
        add(l + "attention.wo.weight", g + "attn_output.weight", E, E);
        add(l + "ffn_norm.weight", g + "ffn_norm.weight", E, 0);
        add(l + "feed_forward.w1.weight", g + "ffn_gate.weight", E, s.n_ff);
        add(l + "feed_forward.w2.weight", g + "ffn_down.weight", s.n_ff, E);
        add(l + "feed_forward.w3.weight", g + "ffn_up.weight", E, s.n_ff);
    }
    return out;
}

bool write_ggjt(const std::string & path, const Shape & s, const std::vector<llama_writer::token> & vocab,
                std::vector<Tensor> & ts) {
    llama_writer::file f = llama_writer::file_for(4);
    f.hdr.n_vocab = s.n_vocab;
    f.hdr.n_embd = s.n_embd;
    f.hdr.n_mult = s.n_mult;
    f.hdr.n_head = s.n_head;
    f.hdr.n_layer = s.n_layer;
    f.hdr.n_rot = s.n_embd / s.n_head;
    f.hdr.ftype = s.ftype();
    f.vocab = vocab;
    for (Tensor & t : ts) f.tensors.push_back({t.legacy, (uint32_t)t.type, t.ne, std::move(t.data)});
    const bool ok = llama_writer::write(path, f);
    for (size_t i = 0; i < ts.size(); ++i) ts[i].data = std::move(f.tensors[i].data);
    return ok;
}

bool write_gguf(const std::string & path, const Shape & s, const std::vector<llama_writer::token> & vocab,
                const std::vector<Tensor> & ts) {
    ggml_init_params ip = {ggml_tensor_overhead() * (ts.size() + 1), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "general.file_type", s.ftype());
    gguf_set_val_u32(g, "llama.context_length", 2048);
    gguf_set_val_u32(g, "llama.embedding_length", s.n_embd);
    gguf_set_val_u32(g, "llama.block_count", s.n_layer);
    gguf_set_val_u32(g, "llama.feed_forward_length", s.n_ff);
    gguf_set_val_u32(g, "llama.attention.head_count", s.n_head);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", s.n_head_kv);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 5e-6f);
    gguf_set_val_u32(g, "llama.rope.dimension_count", s.n_embd / s.n_head);
    std::vector<std::string> names(vocab.size());
    std::vector<const char *> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (size_t i = 0; i < vocab.size(); ++i) {
        names[i] = i == 1 ? "<s>" : i == 2 ? "</s>" : (i >= 3 && i < 259) ? "" : vocab[i].text;
        if (i >= 3 && i < 259) {
            char b[16];
            snprintf(b, sizeof(b), "<0x%02X>", unsigned(i - 3));
            names[i] = b;
        }
        texts.push_back(names[i].c_str());
        scores.push_back(vocab[i].score);
        types.push_back(i == 0 ? 2 : i < 3 ? 3 : i < 259 ? 6 : 1);
    }
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    for (const Tensor & t : ts) {
        ggml_tensor * x = t.ne.size() == 2 ? ggml_new_tensor_2d(ctx, t.type, t.ne[0], t.ne[1])
                                          : ggml_new_tensor_1d(ctx, t.type, t.ne[0]);
        ggml_set_name(x, t.gguf.c_str());
        gguf_add_tensor(g, x);
    }
    bool ok = gguf_write_to_file(g, path.c_str(), true);
    FILE * fp = ok ? fopen(path.c_str(), "ab") : nullptr;
    ok = fp != nullptr;
    const size_t align = gguf_get_alignment(g);
    size_t written = 0;
    for (size_t i = 0; ok && i < ts.size(); ++i) {
        const size_t off = gguf_get_tensor_offset(g, (int64_t)i);
        std::vector<uint8_t> pad(off - written, 0);
        ok = fwrite(pad.data(), 1, pad.size(), fp) == pad.size() &&
             fwrite(ts[i].data.data(), 1, ts[i].data.size(), fp) == ts[i].data.size();
        written = off + ts[i].data.size();
    }
    (void)align;
    if (fp) fclose(fp);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

struct Outcome {
    double a = 0, b = 0;  // seconds of two phases (prompt and generation, or first and second prompt)
    int tokens = 0;       // prompt tokens the qlmk side saw
};

// Runs f in a child process; its result and its peak RSS (MiB).
template <typename F> Outcome in_child(F f, double * rss_mib) {
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Outcome r = f();
        if (write(fds[1], &r, sizeof(r)) != (ssize_t)sizeof(r)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Outcome r;
    if (read(fds[0], &r, sizeof(r)) != (ssize_t)sizeof(r)) r = {};
    close(fds[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    if (rss_mib) *rss_mib = ru.ru_maxrss / 1024.0;
    return r;
}

// Letter pairs, which the files' vocabulary holds one token each.
std::string letter_pairs(size_t k) {
    std::string text;
    for (size_t i = 0; i < k; ++i) text += std::string{char('a' + i % 26), char('a' + (i / 26) % 26)};
    return text;
}

// The number of letter pairs that make exactly n tokens of the file (the begin-of-stream token
// included), found on a load of the file in a process of its own.
int pairs_for(const std::string & path, int n) {
    auto count = [&]() {
        qlmk_test::LoadRequest req(path, 2048);
        req.rec.debug_level = -1;
        Outcome o;
        if (!load_model(req.build())) return o;
        std::vector<std::string> pairs;
        for (int i = 0; i < 26 * 26; ++i) pairs.push_back(std::string{char('a' + i % 26), char('a' + (i / 26) % 26)});
        o.tokens = (int)qlmk_bench::prompt_of(n, pairs).size() / 2;
        return o;
    };
    return in_child(count, nullptr).tokens;
}

std::vector<llama_token> random_ids(int n) {
    std::vector<llama_token> toks(n);
    std::mt19937 rng(1);
    for (auto & t : toks) t = 259 + rng() % 31000;
    toks[0] = 1;
    return toks;
}

qlmk_test::LoadRequest load_request(const std::string & path, int threads, int n_ctx) {
    qlmk_test::LoadRequest req(path, n_ctx);
    req.rec.worker_threads = req.rec.batch_worker_threads = threads;
    req.rec.prompt_batch_size = 512;
    req.rec.debug_level = -1;
    return req;
}

// Prompt and generation seconds of `generate` on a fresh process.
Outcome run_qlmk(const std::string & path, const std::string & prompt, int gen, int threads, int n_ctx) {
    qlmk_test::LoadRequest req = load_request(path, threads, n_ctx);
    load_model_inputs & li = req.build();
    // One load and one request, timed from outside (the first streamed token ends the prompt phase).
    const qlmk_bench::Figures f = qlmk_bench::qlmk_request(li, prompt, gen, n_ctx);
    Outcome o;
    o.tokens = token_count(prompt.c_str()).token_total;
    o.a = f.prompt_s;
    o.b = f.gen_s;
    return o;
}

Outcome run_llama(const std::string & path, int n_prompt, int gen, int threads, int n_ctx, bool extra_bufts = true) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    const qlmk_bench::Figures f =
        qlmk_bench::plain_loop(path, random_ids(n_prompt), gen, threads, n_ctx, 512, extra_bufts);
    return {f.prompt_s, f.gen_s, n_prompt};
}

// Whether the CPU device offers the AMX buffer type (built for a CPU with AMX, permission granted).
bool amx_offered() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    auto get = dev ? (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
                         ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts")
                   : nullptr;
    for (ggml_backend_buffer_type_t * b = get ? get(dev) : nullptr; b && *b; ++b) {
        if (strcmp(ggml_backend_buft_name(*b), "AMX") == 0) return true;
    }
    return false;
}

// The first prompt request after a load, then the same after a second load of the same file.
Outcome reload_qlmk(const std::string & path, const std::string & prompt, int threads, int n_ctx) {
    qlmk_test::LoadRequest req = load_request(path, threads, n_ctx);
    load_model_inputs & li = req.build();
    Outcome o;
    o.a = qlmk_bench::timed_request(li, prompt, 1, n_ctx).total_s;
    o.b = qlmk_bench::timed_request(li, prompt, 1, n_ctx).total_s;
    return o;
}

Outcome reload_llama(const std::string & path, int n_prompt, int threads, int n_ctx) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    const auto toks = random_ids(n_prompt);
    Outcome o;
    o.a = qlmk_bench::plain_loop(path, toks, 1, threads, n_ctx, 512).prompt_s;
    o.b = qlmk_bench::plain_loop(path, toks, 1, threads, n_ctx, 512).prompt_s;
    return o;
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 4, n_prompt = 512, gen = 128, reps = 3;
    std::string dir = "/tmp", only;
    bool keep = false, skip_reload = false, q8 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--threads") threads = atoi(next().c_str());
        else if (a == "--prompt-tokens") n_prompt = atoi(next().c_str());
        else if (a == "--gen-tokens") gen = atoi(next().c_str());
        else if (a == "--reps") reps = atoi(next().c_str());
        else if (a == "--dir") dir = next();
        else if (a == "--keep") keep = true;
        else if (a == "--skip-reload") skip_reload = true;
        else if (a == "--only") only = next();
        else if (a == "--q8_0") q8 = true;
        else {
            fprintf(stderr, "usage: %s [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--dir DIR] [--keep] "
                            "[--skip-reload] [--only qlmk|llama|reload|amx] [--q8_0]\n", argv[0]);
            return 2;
        }
    }
    if (threads < 1 || n_prompt < 2 || gen < 2 || reps < 1) return 2;
    const int n_ctx = 2048;
    Shape s;
    if (q8) s.wtype = GGML_TYPE_Q8_0;
    const std::string base = dir + "/bench-llama-v3-1b-" + ggml_type_name(s.wtype);
    const std::string ggjt = base + ".ggjt", gguf = base + ".gguf";
    const bool have = keep && access(ggjt.c_str(), R_OK) == 0 && access(gguf.c_str(), R_OK) == 0;
    if (!have) {
        printf("writing random %s weights (dim %u, %u layers, %u heads, %u kv heads, ff %u, vocab %u)...\n", ggml_type_name(s.wtype),
               s.n_embd, s.n_layer, s.n_head, s.n_head_kv, s.n_ff, s.n_vocab);
        fflush(stdout);
        const auto vocab = llama_writer::tiny_vocab(s.n_vocab);
        std::vector<Tensor> ts = make_tensors(s);
        if (!write_ggjt(ggjt, s, vocab, ts) || !write_gguf(gguf, s, vocab, ts)) {
            fprintf(stderr, "cannot write the model files\n");
            return 1;
        }
    }
    // The children's library lines go to /dev/null; the figures to the original standard output.
    FILE * out = fdopen(dup(1), "w");
    if (!out || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) return 1;
    const std::string prompt = letter_pairs(pairs_for(ggjt, n_prompt));
    fprintf(out, "prompt %d tokens, generation %d tokens, %d threads, %d alternating pairs\n", n_prompt, gen, threads, reps);
    fflush(out);
    int status = 0;

    if (only.empty() || only == "qlmk" || only == "llama") {
        std::vector<double> pp_ratio, tg_ratio, q_pp, q_tg, l_pp, l_tg;
        double q_rss = 0, l_rss = 0;
        int q_tokens = 0;
        for (int r = 0; r < reps; ++r) {
            Outcome q{}, l{};
            for (int side = 0; side < 2; ++side) {
                double rss = 0;
                if ((side == 0) == (r % 2 == 0)) {
                    if (only == "llama") continue;
                    q = in_child([&] { return run_qlmk(ggjt, prompt, gen, threads, n_ctx); }, &rss);
                    q_rss = std::max(q_rss, rss);
                    q_tokens = q.tokens;
                } else {
                    if (only == "qlmk") continue;
                    l = in_child([&] { return run_llama(gguf, n_prompt, gen, threads, n_ctx); }, &rss);
                    l_rss = std::max(l_rss, rss);
                }
                qlmk_bench::settle();
            }
            if (q.a > 0) q_pp.push_back(n_prompt / q.a), q_tg.push_back((gen - 1) / q.b);
            if (l.a > 0) l_pp.push_back(n_prompt / l.a), l_tg.push_back((gen - 1) / l.b);
            if (q.a > 0 && l.a > 0) pp_ratio.push_back(q.a / l.a), tg_ratio.push_back(q.b / l.b);
        }
        fprintf(out, "qlmk side saw %d prompt tokens\n", q_tokens);
        fprintf(out, "\n%-22s %12s %12s   %s\n", "", "qlmk (ggjt)", "llama.cpp", "paired medians (range)");
        fprintf(out, "%-22s %12.2f %12.2f   %s\n", "prompt tokens/s", qlmk_bench::spread(q_pp).median,
                qlmk_bench::spread(l_pp).median, qlmk_bench::time_ratio("qlmk", "llama.cpp", pp_ratio).c_str());
        fprintf(out, "%-22s %12.2f %12.2f   %s\n", "generation tokens/s", qlmk_bench::spread(q_tg).median,
                qlmk_bench::spread(l_tg).median, qlmk_bench::time_ratio("qlmk", "llama.cpp", tg_ratio).c_str());
        fprintf(out, "%-22s %12.1f %12.1f   qlmk/llama.cpp RSS = %.3f (lower is smaller)\n", "peak RSS MiB", q_rss, l_rss,
                l_rss > 0 ? q_rss / l_rss : 0);
        fflush(out);
    }

    if (only.empty() || only == "amx") {
        if (!amx_offered()) {
            fprintf(out, "\nAMX: the dependency offers no AMX buffer type here (CPU without AMX-INT8, a build without "
                         "it, or the tile permission refused); not measured\n");
        } else {
            std::vector<double> pp[2], tg[2], pp_ratio, tg_ratio;  // [0] AMX, [1] plain CPU buffers
            for (int r = 0; r < reps; ++r) {
                Outcome o[2];
                for (int k = 0; k < 2; ++k) {
                    const int i = (k + r) % 2;
                    o[i] = in_child([&] { return run_llama(gguf, n_prompt, gen, threads, n_ctx, i == 0); }, nullptr);
                    qlmk_bench::settle();
                }
                for (int i = 0; i < 2; ++i) {
                    if (o[i].a > 0) pp[i].push_back(n_prompt / o[i].a), tg[i].push_back((gen - 1) / o[i].b);
                }
                if (o[0].a > 0 && o[1].a > 0) pp_ratio.push_back(o[1].a / o[0].a), tg_ratio.push_back(o[1].b / o[0].b);
            }
            const auto a = qlmk_bench::spread(pp_ratio), b = qlmk_bench::spread(tg_ratio);
            fprintf(out, "\nllama.cpp on the GGUF file, %s weights in the AMX buffer type against plain CPU buffers\n",
                    ggml_type_name(s.wtype));
            fprintf(out, "%-22s %12s %12s %32s\n", "", "AMX", "plain", "speed AMX/plain (median, range)");
            fprintf(out, "%-22s %12.2f %12.2f %8.3f (%.3f-%.3f)\n", "prompt tokens/s", qlmk_bench::spread(pp[0]).median,
                    qlmk_bench::spread(pp[1]).median, a.median, a.lo, a.hi);
            fprintf(out, "%-22s %12.2f %12.2f %8.3f (%.3f-%.3f)\n", "generation tokens/s",
                    qlmk_bench::spread(tg[0]).median, qlmk_bench::spread(tg[1]).median, b.median, b.lo, b.hi);
        }
        fflush(out);
    }

    if (!skip_reload && (only.empty() || only == "reload")) {
        // Median of second / first prompt time: above 1 / 0.85 the second load's first prompt is slow.
        struct Side {
            const char * name;
            std::vector<double> ratio;
        } sides[3] = {{"ggjt through qlmk", {}}, {"gguf through qlmk", {}}, {"gguf in llama.cpp", {}}};
        for (int r = 0; r < reps; ++r) {
            for (int k = 0; k < 3; ++k) {
                const int i = (k + r) % 3;
                Outcome o = i == 0   ? in_child([&] { return reload_qlmk(ggjt, prompt, threads, n_ctx); }, nullptr)
                            : i == 1 ? in_child([&] { return reload_qlmk(gguf, prompt, threads, n_ctx); }, nullptr)
                                     : in_child([&] { return reload_llama(gguf, n_prompt, threads, n_ctx); }, nullptr);
                if (o.a > 0 && o.b > 0) sides[i].ratio.push_back(o.b / o.a);
                qlmk_bench::settle();
            }
        }
        fprintf(out, "\nfirst prompt after a second load vs after the first load (1 = as fast, <= %.3f required)\n", 1 / 0.85);
        for (const Side & sd : sides) {
            const auto c = qlmk_bench::spread(sd.ratio);
            const bool ok = !sd.ratio.empty() && c.median <= 1 / 0.85;
            fprintf(out, "%-22s %s %s\n", sd.name, qlmk_bench::time_ratio("second", "first", sd.ratio).c_str(),
                    ok ? "ok" : "SLOW");
            if (!ok) status = 3;
        }
        fflush(out);
    }
    if (!keep) {
        unlink(ggjt.c_str());
        unlink(gguf.c_str());
    }
    return status;
}
