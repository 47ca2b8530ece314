// GPT-family runtimes against llama.cpp and against each other, on random weights:
//  1. GPT-2 774M shape as third-generation Q4_0 and Q8_0 files through generate(), against llama.cpp
//     decoding a GGUF model of the same shape and types (same decodes, same threads, alternating);
//  2. the first and second generations against the third on the same F16 weights (all through
//     generate());
//  3. a GPT-J 6B-wide shape at reduced depth (Q4_0, third generation) against the machine's read
//     bandwidth measured in the same run: bytes of weights read per token / bandwidth is the limit;
//     and against the same matrices' products alone on the current ggml (paired with the
//     generations), which tells the product kernels' share of the limit from the rest of a step.
// Prints tokens/s of both sides and the median (and range) of the paired time ratios.
//
//   bench_gpt [--threads N] [--layers N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--only 1|2|3]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_common.h"
#include "bench_products.h"
#include "gpt_writer.h"
#include "qlmk_fixtures.h"

namespace {

using namespace qlmk_bench;

FILE * results = stdout;

struct Options {
    int threads = 4, layers = 36, n_prompt = 256, n_gen = 128, reps = 3, only = 0;
};

uint64_t file_size(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

bool load(qlmk_test::LoadRequest & req, int n_ctx, int threads) {
    req.rec.context_size = n_ctx;
    req.rec.worker_threads = req.rec.batch_worker_threads = threads;
    req.rec.debug_level = -1;
    req.rec.prompt_batch_size = 512;
    return load_model(req.build());
}

// Words placed at the front of the legacy files' vocabulary: each is one token (one word of the
// GPT-2 word splitter), so a prompt of n of them is n tokens.
std::vector<std::string> prompt_pieces() {
    return {" the", " lady", " was", " very", " happy", " and", " he", " said"};
}

void print_pair(const char * what, const char * unit, int n, const std::vector<double> & a, const std::vector<double> & b,
                const std::vector<double> & ratio, const char * a_name, const char * b_name) {
    fprintf(results, "  %-26s %4d %s: %s %8.1f tok/s  %s %8.1f tok/s  %s\n", what, n, unit, a_name, spread(a).median,
            b_name, spread(b).median, time_ratio(a_name, b_name, ratio).c_str());
}

// Section 1: a third-generation file through generate() against llama.cpp on a GGUF of the same shape.
void versus_llama(const Options & o, gpt_fixtures::enc e, qlmk_fixtures::WeightType wt, const char * name) {
    qlmk_fixtures::TempDir dir("bench-gpt");
    gpt_fixtures::gpt2_shape s;
    s.n_vocab = 50257, s.n_ctx = 1024, s.n_embd = 1280, s.n_head = 20, s.n_layer = o.layers;
    gpt_fixtures::gpt_write_options wo;
    wo.generation = 3;
    wo.weights = e;
    wo.scale = 0.03f;
    wo.vocab_front = prompt_pieces();
    const std::string legacy = dir.file("gpt2.bin"), gguf = dir.file("gpt2.gguf");
    qlmk_fixtures::TinyModelParams p;
    p.n_vocab = s.n_vocab, p.n_embd = s.n_embd, p.n_layer = s.n_layer, p.n_head = s.n_head, p.n_head_kv = s.n_head;
    p.n_ff = 4 * s.n_embd, p.n_ctx_train = s.n_ctx, p.weight_type = wt, p.weight_std = 0.02f;
    if (!gpt_fixtures::write_gpt2(legacy, s, wo) || !qlmk_fixtures::write_tiny_gpt2(gguf, p)) {
        fprintf(results, "bench: cannot write the %s models\n", name);
        return;
    }
    const int n_ctx = o.n_prompt + o.n_gen + 8;
    qlmk_test::LoadRequest req(legacy, n_ctx);
    if (!load(req, n_ctx, o.threads)) {
        fprintf(results, "bench: cannot load %s\n", legacy.c_str());
        return;
    }
    const std::string text = prompt_of(o.n_prompt, prompt_pieces());
    std::vector<llama_token> toks;
    for (int i = 0; i < o.n_prompt; ++i) toks.push_back(11 + i % 88);  // any ids: only the count matters

    std::vector<double> q_pp, q_tg, p_pp, p_tg, r_pp, r_tg;
    for (int r = 0; r < o.reps; ++r) {
        Figures q, l;
        if (r % 2 == 0) l = plain_loop(gguf, toks, o.n_gen, o.threads, n_ctx, 512);
        settle();
        q = qlmk_request(req.rec, text, o.n_gen, n_ctx);
        settle();
        if (r % 2 == 1) l = plain_loop(gguf, toks, o.n_gen, o.threads, n_ctx, 512);
        q_pp.push_back(o.n_prompt / q.prompt_s), p_pp.push_back(o.n_prompt / l.prompt_s);
        q_tg.push_back((o.n_gen - 1) / q.gen_s), p_tg.push_back((o.n_gen - 1) / l.gen_s);
        r_pp.push_back(q.prompt_s / l.prompt_s), r_tg.push_back(q.gen_s / l.gen_s);
    }
    fprintf(results, "GPT-2 %d layers, %s: generation 3 vs llama.cpp\n", o.layers, name);
    print_pair("prompt", "tok", o.n_prompt, q_pp, p_pp, r_pp, "qlmk", "llama.cpp");
    print_pair("generation", "dec", o.n_gen - 1, q_tg, p_tg, r_tg, "qlmk", "llama.cpp");
    fflush(results);
}

// Section 2: generations 1 and 2 against 3 on the same F16 weights.
void generations(const Options & o) {
    qlmk_fixtures::TempDir dir("bench-gpt");
    gpt_fixtures::gpt2_shape s;
    s.n_vocab = 50257, s.n_ctx = 1024, s.n_embd = 1280, s.n_head = 20, s.n_layer = o.layers;
    const int n_prompt = std::min(o.n_prompt, 128), n_gen = std::min(o.n_gen, 32);
    const int n_ctx = n_prompt + n_gen + 8;
    std::string files[3];
    for (int g = 1; g <= 3; ++g) {
        gpt_fixtures::gpt_write_options wo;
        wo.generation = g;
        wo.weights = gpt_fixtures::enc::F16;
        wo.scale = 0.03f;
        wo.vocab_front = prompt_pieces();
        files[g - 1] = dir.file("gpt2-g" + std::to_string(g) + ".bin");
        if (!gpt_fixtures::write_gpt2(files[g - 1], s, wo)) {
            fprintf(results, "bench: cannot write the generation-%d model\n", g);
            return;
        }
    }
    std::string text;
    fprintf(results, "GPT-2 %d layers, F16: generations 1 and 2 vs generation 3 (all through generate)\n", o.layers);
    for (int g = 1; g <= 2; ++g) {
        qlmk_test::LoadRequest old_req(files[g - 1], n_ctx), new_req(files[2], n_ctx);
        if (!load(old_req, n_ctx, o.threads) || !load(new_req, n_ctx, o.threads)) {
            fprintf(results, "bench: cannot load the F16 models\n");
            return;
        }
        if (text.empty()) text = prompt_of(n_prompt, prompt_pieces());
        std::vector<double> a_pp, a_tg, b_pp, b_tg, r_pp, r_tg;
        for (int r = 0; r < o.reps; ++r) {
            Figures a, b;
            if (r % 2 == 0) b = qlmk_request(new_req.rec, text, n_gen, n_ctx);
            a = qlmk_request(old_req.rec, text, n_gen, n_ctx);
            if (r % 2 == 1) b = qlmk_request(new_req.rec, text, n_gen, n_ctx);
            a_pp.push_back(n_prompt / a.prompt_s), b_pp.push_back(n_prompt / b.prompt_s);
            a_tg.push_back((n_gen - 1) / a.gen_s), b_tg.push_back((n_gen - 1) / b.gen_s);
            r_pp.push_back(a.prompt_s / b.prompt_s), r_tg.push_back(a.gen_s / b.gen_s);
        }
        const std::string name = "gen " + std::to_string(g);
        print_pair(("prompt, gen " + std::to_string(g)).c_str(), "tok", n_prompt, a_pp, b_pp, r_pp, name.c_str(), "gen 3");
        print_pair(("generation, gen " + std::to_string(g)).c_str(), "dec", n_gen - 1, a_tg, b_tg, r_tg, name.c_str(),
                   "gen 3");
    }
    fflush(results);
}

// Section 3: GPT-J at n_embd 4096, 4 layers, Q4_0, against the read bandwidth.
void bandwidth_bound(const Options & o) {
    qlmk_fixtures::TempDir dir("bench-gpt");
    gpt_fixtures::gptj_shape s;
    s.n_vocab = 50400, s.n_ctx = 2048, s.n_embd = 4096, s.n_head = 16, s.n_layer = 4, s.n_rot = 64;
    gpt_fixtures::gpt_write_options wo;
    wo.generation = 3;
    wo.weights = gpt_fixtures::enc::Q4_0;
    wo.scale = 0.02f;
    wo.vocab_front = prompt_pieces();
    const std::string path = dir.file("gptj.bin");
    if (!gpt_fixtures::write_gptj(path, s, wo)) {
        fprintf(results, "bench: cannot write the GPT-J model\n");
        return;
    }
    const int n_prompt = 16, n_gen = std::min(o.n_gen, 64), n_ctx = n_prompt + n_gen + 8;
    qlmk_test::LoadRequest req(path, n_ctx);
    if (!load(req, n_ctx, o.threads)) {
        fprintf(results, "bench: cannot load %s\n", path.c_str());
        return;
    }
    const std::string text = prompt_of(n_prompt, prompt_pieces());
    // The same matrices' products alone on the current ggml, one token each, as the runtime's
    // graph computes them: what the product kernels allow, against what the whole step takes.
    std::vector<Mat> mats;
    for (int l = 0; l < s.n_layer; ++l) {
        for (int k = 0; k < 4; ++k) mats.push_back({s.n_embd, s.n_embd});
        mats.push_back({s.n_embd, 4 * s.n_embd});
        mats.push_back({4 * s.n_embd, s.n_embd});
    }
    mats.push_back({s.n_embd, s.n_vocab});
    ProductGraph products(mats, GGML_TYPE_Q4_0, o.threads);
    std::vector<double> tps, pps, ratio;
    for (int r = 0; r < o.reps; ++r) {
        const double tok_s = (n_gen - 1) / qlmk_request(req.rec, text, n_gen, n_ctx).gen_s;
        settle();
        const double graph_s = products.median_seconds(9);
        settle();
        tps.push_back(tok_s);
        pps.push_back(1.0 / graph_s);
        ratio.push_back(graph_s > 0 ? (1.0 / tok_s) / graph_s : 0);
    }
    const double bw = read_bandwidth(o.threads);
    // Every weight is read once per token; the token embedding only one row of it.
    const double per_token = (double)file_size(path) - (double)s.n_vocab * s.n_embd * 18 / 32;
    const double limit = bw / per_token;
    const double got = spread(tps).median;
    fprintf(results, "GPT-J n_embd 4096, 4 layers, Q4_0, generation 3: %.1f tok/s; read bandwidth %.1f GB/s with %d "
                     "threads, %.0f MB per token: limit %.1f tok/s; %s: %.1f %% of the limit\n",
            got, bw / 1e9, o.threads, per_token / 1e6, limit, time_ratio("gptj", "limit", limit / got).c_str(),
            100.0 * got / limit);
    fprintf(results, "  its matrices' products alone (current ggml, Q4_0%s): %.1f per s, %.1f %% of the limit; %s\n",
            products.repacked ? ", repacked" : "", spread(pps).median, 100.0 * spread(pps).median / limit,
            time_ratio("gptj token", "products", ratio).c_str());
    fflush(results);
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? atoi(argv[++i]) : 0; };
        if (a == "--threads") o.threads = next();
        else if (a == "--layers") o.layers = next();
        else if (a == "--prompt-tokens") o.n_prompt = next();
        else if (a == "--gen-tokens") o.n_gen = next();
        else if (a == "--reps") o.reps = next();
        else if (a == "--only") o.only = next();
        else {
            fprintf(stderr, "usage: %s [--threads N] [--layers N] [--prompt-tokens N] [--gen-tokens N] [--reps N] "
                            "[--only 1|2|3]\n", argv[0]);
            return 2;
        }
    }
    if (o.layers < 1 || o.n_prompt < 2 || o.n_gen < 2 || o.reps < 1 || o.threads < 1) return 2;
    llama_backend_init();
    results = quiet_console();
    fprintf(results, "threads %d, %d alternating pairs\n", o.threads, o.reps);
    if (o.only == 0 || o.only == 1) {
        versus_llama(o, gpt_fixtures::enc::Q4_0, qlmk_fixtures::WeightType::Q4_0, "Q4_0");
        versus_llama(o, gpt_fixtures::enc::Q8_0, qlmk_fixtures::WeightType::Q8_0, "Q8_0");
    }
    if (o.only == 0 || o.only == 2) generations(o);
    if (o.only == 0 || o.only == 3) bandwidth_bound(o);
    return 0;
}
