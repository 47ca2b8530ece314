// Benchmark (a program, not a test): a 1.1B-parameter LLaMA shape (dim 2048, 22 layers, 32 heads,
// 4 key/value heads, FF 5632, vocab 32000) with random Q4_0 weights, written as GGJT v3 and as GGUF
// with the same tensor bytes. `generate` through the host interface on the GGJT file against
// llama.cpp on the GGUF file: same prompt length, generation length and threads, runs alternating,
// each run in a child process so that its peak RSS is its own. Prints tokens/s of prompt
// processing and generation for both, the ratios, and the peak RSS of both.
//
// Arguments: [threads=4] [prompt=512] [gen=128] [runs=2] [dir=/tmp]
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
#include "llama_writer.h"

namespace {

struct Shape {
    uint32_t n_vocab = 32000, n_embd = 2048, n_mult = 256, n_head = 32, n_head_kv = 4, n_layer = 22, n_ff = 5632;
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
        Tensor t{l, g, ne1 ? std::vector<uint32_t>{ne0, ne1} : std::vector<uint32_t>{ne0}, {}, ne1 ? GGML_TYPE_Q4_0 : GGML_TYPE_F32};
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
    f.hdr.ftype = 2;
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
    gguf_set_val_u32(g, "general.file_type", 2);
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

struct Result {
    double pp_tps = 0, tg_tps = 0;
};

// Runs f in a child process; its result and its peak RSS (MiB).
template <typename F> Result in_child(F f, double * rss_mib) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result r = f();
        if (write(fds[1], &r, sizeof(r)) != (ssize_t)sizeof(r)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Result r;
    if (read(fds[0], &r, sizeof(r)) != (ssize_t)sizeof(r)) r = {};
    close(fds[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    *rss_mib = ru.ru_maxrss / 1024.0;
    return r;
}

Result run_qlmk(const std::string & path, const std::string & prompt, int gen, int threads) {
    qlmk_test::LoadRequest req(path, 2048);
    req.rec.worker_threads = threads;
    req.rec.batch_worker_threads = threads;
    req.rec.prompt_batch_size = 512;
    if (!load_model(req.build())) return {};
    qlmk_test::GenRequest g(prompt, gen);
    g.rec.context_limit = 2048;
    g.run();
    const double pt = get_last_process_time(), gt = get_last_eval_time();  // ms per token
    return {pt > 0 ? 1000.0 / pt : 0, gt > 0 ? 1000.0 / gt : 0};
}

Result run_llama(const std::string & path, int n_prompt, int gen, int threads) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model * m = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    if (!m) return {};
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 2048;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    llama_context * c = llama_init_from_model(m, cp);
    std::vector<llama_token> toks(n_prompt);
    std::mt19937 rng(1);
    for (auto & t : toks) t = 259 + rng() % 31000;
    toks[0] = 1;
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    for (int i = 0; i < n_prompt; i += 512) {
        const int n = std::min(512, n_prompt - i);
        llama_decode(c, llama_batch_get_one(toks.data() + i, n));
    }
    auto t1 = clk::now();
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(m));
    for (int i = 0; i < gen; ++i) {
        const float * lg = llama_get_logits_ith(c, -1);
        llama_token best = 0;
        for (int j = 1; j < n_vocab; ++j) {
            if (lg[j] > lg[best]) best = j;
        }
        llama_decode(c, llama_batch_get_one(&best, 1));
    }
    auto t2 = clk::now();
    const double pp = std::chrono::duration<double>(t1 - t0).count(), tg = std::chrono::duration<double>(t2 - t1).count();
    llama_free(c);
    llama_model_free(m);
    return {n_prompt / pp, gen / tg};
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int n_prompt = argc > 2 ? atoi(argv[2]) : 512;
    const int gen = argc > 3 ? atoi(argv[3]) : 128;
    const int runs = argc > 4 ? atoi(argv[4]) : 2;
    const std::string dir = argc > 5 ? argv[5] : "/tmp";
    const std::string ggjt = dir + "/bench-llama-v3-1b.ggjt", gguf = dir + "/bench-llama-v3-1b.gguf";
    Shape s;
    printf("writing random Q4_0 weights (dim %u, %u layers, %u heads, %u kv heads, ff %u, vocab %u)...\n", s.n_embd,
           s.n_layer, s.n_head, s.n_head_kv, s.n_ff, s.n_vocab);
    fflush(stdout);
    const auto vocab = llama_writer::tiny_vocab(s.n_vocab);
    {
        std::vector<Tensor> ts = make_tensors(s);
        if (!write_ggjt(ggjt, s, vocab, ts) || !write_gguf(gguf, s, vocab, ts)) {
            fprintf(stderr, "cannot write the model files\n");
            return 1;
        }
    }
    // A prompt of n_prompt tokens: the tokenizer of the file splits "ab" pairs one token each.
    std::string prompt;
    for (int i = 0; (int)prompt.size() < 2 * (n_prompt - 1); ++i) prompt += std::string{char('a' + i % 26), char('a' + (i / 26) % 26)};
    printf("prompt: %d tokens (qlmk side: %d), generation %d tokens, %d threads, %d runs each\n", n_prompt,
           token_count(prompt.c_str()).token_total, gen, threads, runs);
    Result q{}, l{};
    double q_rss = 0, l_rss = 0;
    for (int r = 0; r < runs; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool qlmk_first = r % 2 == 0;
            double rss = 0;
            if ((side == 0) == qlmk_first) {
                Result x = in_child([&] { return run_qlmk(ggjt, prompt, gen, threads); }, &rss);
                q.pp_tps = std::max(q.pp_tps, x.pp_tps);
                q.tg_tps = std::max(q.tg_tps, x.tg_tps);
                q_rss = std::max(q_rss, rss);
            } else {
                Result x = in_child([&] { return run_llama(gguf, n_prompt, gen, threads); }, &rss);
                l.pp_tps = std::max(l.pp_tps, x.pp_tps);
                l.tg_tps = std::max(l.tg_tps, x.tg_tps);
                l_rss = std::max(l_rss, rss);
            }
        }
    }
    printf("\n%-22s %12s %12s %12s\n", "", "qlmk (ggjt)", "llama.cpp", "ratio");
    printf("%-22s %12.2f %12.2f %12.3f\n", "prompt tokens/s", q.pp_tps, l.pp_tps, l.pp_tps > 0 ? q.pp_tps / l.pp_tps : 0);
    printf("%-22s %12.2f %12.2f %12.3f\n", "generation tokens/s", q.tg_tps, l.tg_tps, l.tg_tps > 0 ? q.tg_tps / l.tg_tps : 0);
    printf("%-22s %12.1f %12.1f %12.3f\n", "peak RSS MiB", q_rss, l_rss, l_rss > 0 ? q_rss / l_rss : 0);
    unlink(ggjt.c_str());
    unlink(gguf.c_str());
    return 0;
}
