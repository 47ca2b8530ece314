// Pieces the benchmark programs share: a plain llama.cpp decode loop that
// does the same decodes as one request to generate(), externally timed requests through the host
// interface; the clock, medians and read bandwidth come from bench_measure.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "host_records.h"
#include "llama.h"
#include "qlmk.h"

#include "bench_measure.h"

namespace qlmk_bench {


// Seconds of each phase of one request.
struct Figures {
    double prompt_s = 0, gen_s = 0;  // gen_s: the decodes after the first sampled token
    double prompt_cpu_s = 0;         // processor seconds of the prompt phase
};

// Lets the other side's worker threads go idle before timing this one.
inline void settle() { usleep(200 * 1000); }

// Does what the service does for a request of n_gen tokens: decode the prompt, sample, then n_gen - 1
// times decode the sampled token and sample again (the last sample is never decoded). extra_bufts false
// keeps the weights out of the CPU's extra buffer types (repacked and AMX layouts).
inline Figures plain_loop(const std::string & path, const std::vector<llama_token> & prompt, int n_gen, int threads,
                          int n_ctx, int n_batch, bool extra_bufts = true) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_extra_bufts = extra_bufts;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "bench: llama.cpp cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = n_batch;
    cp.n_threads = cp.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cp);
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> toks = prompt;
    llama_token w = 1;
    llama_decode(ctx, llama_batch_get_one(&w, 1));
    llama_memory_clear(llama_get_memory(ctx), true);
    settle();

    auto greedy = [&]() {
        const float * l = llama_get_logits_ith(ctx, -1);
        return (llama_token)(std::max_element(l, l + n_vocab) - l);
    };
    Figures f;
    const double c0 = cpu_secs();
    auto t0 = clk::now();
    for (size_t i = 0; i < toks.size(); i += n_batch) {
        int n = (int)std::min<size_t>(n_batch, toks.size() - i);
        llama_decode(ctx, llama_batch_get_one(toks.data() + i, n));
    }
    llama_token best = greedy();
    auto t1 = clk::now();
    f.prompt_cpu_s = cpu_secs() - c0;
    for (int i = 1; i < n_gen; ++i) {
        llama_decode(ctx, llama_batch_get_one(&best, 1));
        best = greedy();
    }
    auto t2 = clk::now();
    f.prompt_s = secs(t0, t1);
    f.gen_s = secs(t1, t2);
    llama_free(ctx);
    llama_model_free(model);
    return f;
}

// One request from a freshly loaded model, timed from outside: the whole call, and the moment its
// first token is streamed (a poller on a second thread, as a host would watch it). The poller sleeps
// a thousandth of the time gone between looks (20 us to 2 ms), so it sees the first token within
// 0.1 % of the prompt's time without waking often enough to take a core from the workers.
struct Timed {
    double first_s = 0, total_s = 0, first_cpu_s = 0;
};
inline Timed timed_request(load_model_inputs & li, const std::string & prompt_text, int n_gen, int n_ctx) {
    load_model(li);
    settle();
    qlmk_test::GenRequest g(prompt_text, n_gen);
    g.rec.context_limit = n_ctx;
    g.rec.repeat_window = 1;
    g.rec.streaming = true;
    std::atomic<bool> done{false};
    Timed t;
    const double c0 = cpu_secs();
    auto t0 = clk::now();
    std::thread poller([&]() {
        while (!done.load() && get_stream_count() < 1) {
            const double gone_us = secs(t0, clk::now()) * 1e6;
            usleep((useconds_t)std::min(2000.0, std::max(20.0, gone_us / 1000)));
        }
        t.first_s = secs(t0, clk::now());
        t.first_cpu_s = cpu_secs() - c0;
    });
    g.run();
    t.total_s = secs(t0, clk::now());
    done = true;
    poller.join();
    return t;
}

// The same phases through generate(): the prompt and the first sample, then the n_gen - 1 decodes
// (each followed by its sample).
inline Figures qlmk_request(load_model_inputs & li, const std::string & prompt_text, int n_gen, int n_ctx) {
    const Timed t = timed_request(li, prompt_text, n_gen, n_ctx);
    Figures f;
    f.prompt_s = t.first_s;
    f.gen_s = std::max(1e-9, t.total_s - t.first_s);
    f.prompt_cpu_s = t.first_cpu_s;
    return f;
}

// A text of exactly n tokens of the loaded model, made of the given pieces in turn (ends the program
// when the pieces do not make tokens of the model).
inline std::string prompt_of(int n, const std::vector<std::string> & pieces) {
    std::string text;
    for (size_t i = 0; token_count(text.c_str()).token_total < n; ++i) {
        if (i > (size_t)n * 4 + 16) {
            fprintf(stderr, "bench: the prompt words are not tokens of the model\n");
            exit(1);
        }
        text += pieces[i % pieces.size()];
    }
    return text;
}

// Sends the library's console lines to /dev/null and returns a stream on the original standard output.
inline FILE * quiet_console() {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    FILE * results = fdopen(dup(1), "w");
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr) || !results) exit(1);
    return results;
}

}  // namespace qlmk_bench
