// Throughput of generate() against a plain llama_decode greedy loop doing the same decodes, with the
// same thread count, for prompt processing and for generation, both timed by this program's clock.
// Runs on the built-in model and on a ~110M-parameter random-weight model written here. Prints
// tokens/s of both and the median (and range) of the paired time ratios.
//
//   bench_generate [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--skip-large]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "llama.h"
#include "qlmk.h"
#include "host_records.h"
#include "qlmk_fixtures.h"

namespace {

using namespace qlmk_bench;

FILE * results = stdout;

void bench_model(const std::string & name, const std::string & path, int threads, int n_prompt, int n_gen,
                 int reps) {
    const int n_ctx = n_prompt + n_gen + 8;
    qlmk_test::LoadRequest req(path, n_ctx);
    req.rec.worker_threads = req.rec.batch_worker_threads = threads;
    req.rec.debug_level = -1;
    req.rec.prompt_batch_size = 512;
    load_model_inputs & li = req.build();
    if (!load_model(li)) {
        fprintf(results, "bench: cannot load %s\n", path.c_str());
        exit(1);
    }
    // A prompt of exactly n_prompt tokens (the begin-of-stream token included).
    const std::string text = prompt_of(n_prompt, {" the", " lady", " was", " very", " happy", " and", " he", " said"});
    token_count_outputs tc = token_count(text.c_str());
    std::vector<llama_token> toks(tc.token_ids, tc.token_ids + tc.token_total);

    // Pairs alternate which side goes first, so neither always runs on a warmer machine; the figure
    // is the median of the paired time ratios qlmk / plain (below 1: qlmk is faster).
    std::vector<double> pp_ratio, tg_ratio, q_pp, q_tg, p_pp, p_tg;
    for (int r = 0; r < reps; ++r) {
        Figures p, q;
        if (r % 2 == 0) p = plain_loop(path, toks, n_gen, threads, n_ctx, 512);
        settle();
        q = qlmk_request(li, text, n_gen, n_ctx);
        settle();
        if (r % 2 == 1) p = plain_loop(path, toks, n_gen, threads, n_ctx, 512);
        pp_ratio.push_back(q.prompt_s / p.prompt_s);
        tg_ratio.push_back(q.gen_s / p.gen_s);
        q_pp.push_back(toks.size() / q.prompt_s);
        p_pp.push_back(toks.size() / p.prompt_s);
        q_tg.push_back((n_gen - 1) / q.gen_s);
        p_tg.push_back((n_gen - 1) / p.gen_s);
    }
    fprintf(results, "%-22s prompt %4zu tok: qlmk %9.1f tok/s  plain %9.1f tok/s  %s\n", name.c_str(), toks.size(),
            spread(q_pp).median, spread(p_pp).median, time_ratio("qlmk", "plain", pp_ratio).c_str());
    fprintf(results, "%-22s gen    %4d dec: qlmk %9.1f tok/s  plain %9.1f tok/s  %s\n", name.c_str(), n_gen - 1,
            spread(q_tg).median, spread(p_tg).median, time_ratio("qlmk", "plain", tg_ratio).c_str());

    // The first prompt after a second load of the same model must run as fast as after the first.
    std::vector<double> reload;
    for (int r = 0; r < reps; ++r) {
        const double first = timed_request(li, text, 1, n_ctx).total_s;
        const double second = timed_request(li, text, 1, n_ctx).total_s;
        reload.push_back(second / first);
    }
    fprintf(results, "%-22s first prompt after a reload vs after the load before: %s\n", name.c_str(),
            time_ratio("reload", "load", reload).c_str());
    fflush(results);
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 4, n_prompt = 128, n_gen = 64, reps = 5;
    bool skip_large = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? atoi(argv[++i]) : 0; };
        if (a == "--threads") threads = next();
        else if (a == "--prompt-tokens") n_prompt = next();
        else if (a == "--gen-tokens") n_gen = next();
        else if (a == "--reps") reps = next();
        else if (a == "--skip-large") skip_large = true;
        else { fprintf(stderr, "usage: %s [--threads N] [--prompt-tokens N] [--gen-tokens N] [--reps N] [--skip-large]\n", argv[0]); return 2; }
    }
    llama_backend_init();
    // The library's console lines go to /dev/null; the figures to the original standard output.
    results = quiet_console();
    fprintf(results, "threads %d, %d alternating pairs\n", threads, reps);
    bench_model("austen-tiny (Q8_0)", qlmk_test::builtin_model(), threads,
                std::min(n_prompt, 200), std::min(n_gen, 48), reps);
    if (!skip_large) {
        qlmk_fixtures::TempDir dir("bench");
        qlmk_fixtures::TinyModelParams p;
        p.n_vocab = 8192;
        p.n_embd = 768;
        p.n_layer = 12;
        p.n_head = 12;
        p.n_head_kv = 12;
        p.n_ff = 3072;
        p.n_ctx_train = 1024;
        p.weight_type = qlmk_fixtures::WeightType::Q8_0;
        p.weight_std = 0.02f;
        std::string path = dir.file("random-110m-q8_0.gguf");
        if (!qlmk_fixtures::write_tiny_llama(path, p)) {
            fprintf(results, "bench: could not write the random model\n");
            return 1;
        }
        bench_model("random 110M (Q8_0)", path, threads, n_prompt, n_gen, reps);
    }
    return 0;
}
