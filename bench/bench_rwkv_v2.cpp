// rwkv_v2 generation speed against the newer runtime on the same weights: an RWKV-4 1.5B shape
// (n_embed 2048, 24 layers, 50277 tokens) written as FP16, quantized to Q4_0 by both quantizers
// (version 100 for rwkv_v2, version 101 for the newer runtime), then token evaluations of both,
// alternating, with the same thread count. Prints both rates and the ratio of their times.
//   bench_rwkv_v2 [threads] [tokens] [n_embed] [n_layer]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rwkv_v2.h"
#include "rwkv_quantize.h"
#include "rwkv_writer.h"
#if __has_include("rwkv_v3.h")
#include "rwkv_v3.h"
// Both the quantizing and the timing blocks below test this macro. Without it ok101 is false and
// t_new stays 0, so only the rwkv_v2 rate is printed.
#define HAVE_NEWER 1
#endif

namespace fx = rwkv_fixtures;

// Streams an FP16 version 100 file tensor by tensor (the whole model never sits in memory).
static bool write_fp16(const std::string & path, int V, int E, int L, int F) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    auto put = [&](const std::vector<uint8_t> & b) { fwrite(b.data(), 1, b.size(), f); };
    fx::header hdr;
    hdr.version = 100;
    hdr.n_vocab = (uint32_t)V;
    hdr.n_embed = (uint32_t)E;
    hdr.n_layer = (uint32_t)L;
    hdr.data_type = fx::CODE_FP16;
    put(fx::header_bytes(hdr));
    std::mt19937 rng(1);
    // A height of 0 marks a vector: one dimension, FP32, height 1 in the record. Any other height
    // gives an FP16 matrix. The floats of one tensor are held at a time; the largest at the
    // default shape are the embedding and the head, 2048 x 50277 values or about 412 MB before
    // encoding.
    auto tensor = [&](const std::string & name, int w, int h, float lo, float hi) {
        std::vector<float> v((size_t)w * (h > 0 ? h : 1));
        std::uniform_real_distribution<float> d(lo, hi);
        for (float & x : v) x = d(rng);
        fx::record r;
        r.name = name;
        r.dim_count = h > 0 ? 2 : 1;
        r.data_type = h > 0 ? fx::CODE_FP16 : fx::CODE_FP32;
        r.width = (uint32_t)w;
        r.height = h > 0 ? (uint32_t)h : 1;
        fx::encode(100, r.data_type, v.data(), v.size(), r.width, r.data);
        put(fx::record_bytes(r));
    };
    // For E = 2048 this is about 0.022, so a row's product with E inputs of unit size stays of
    // order one. ffn.value.weight has F = 4E inputs, and 1/sqrt(4E) is s / 2, hence its halved
    // range.
    const float s = 1.0f / std::sqrt((float)E);
    tensor("emb.weight", E, V, -1, 1);
    tensor("blocks.0.ln0.weight", E, 0, 0.9f, 1.1f);
    tensor("blocks.0.ln0.bias", E, 0, -0.1f, 0.1f);
    for (int i = 0; i < L; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        for (const char * n : {"ln1.weight", "ln2.weight"}) tensor(p + n, E, 0, 0.9f, 1.1f);
        for (const char * n : {"ln1.bias", "ln2.bias"}) tensor(p + n, E, 0, -0.1f, 0.1f);
        for (const char * n : {"att.time_mix_k", "att.time_mix_v", "att.time_mix_r", "ffn.time_mix_k", "ffn.time_mix_r"})
            tensor(p + n, E, 0, 0, 1);
        tensor(p + "att.time_first", E, 0, -1, 1);
        tensor(p + "att.time_decay", E, 0, -3, -0.05f);
        for (const char * n : {"att.key.weight", "att.value.weight", "att.receptance.weight", "att.output.weight",
                               "ffn.receptance.weight"})
            tensor(p + n, E, E, -s, s);
        tensor(p + "ffn.key.weight", E, F, -s, s);
        tensor(p + "ffn.value.weight", F, E, -s / 2, s / 2);
    }
    tensor("ln_out.weight", E, 0, 0.9f, 1.1f);
    tensor("ln_out.bias", E, 0, -0.1f, 0.1f);
    tensor("head.weight", E, V, -s, s);
    return fclose(f) == 0;
}

static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int tokens = argc > 2 ? atoi(argv[2]) : 16;
    const int E = argc > 3 ? atoi(argv[3]) : 2048;
    const int L = argc > 4 ? atoi(argv[4]) : 24;
    const int V = 50277, F = 4 * E;
    const std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qlmk-bench-rwkv2";
    // The result is ignored because the directory may exist already; if it can't be used, opening
    // the FP16 file fails and the program ends with 1.
    mkdir(dir.c_str(), 0755);
    const std::string fp16 = dir + "/fp16.bin", q100 = dir + "/q4_0-v100.bin", q101 = dir + "/q4_0-v101.bin";
    printf("shape: n_embed %d, n_layer %d, n_vocab %d; %d threads, %d tokens per round\n", E, L, V, threads, tokens);
    if (!write_fp16(fp16, V, E, L, F)) return 1;
    // the quantizers' per-record lines go to /dev/null
    fflush(stdout);
    // stdout was flushed first, so the shape line reaches the real output and not /dev/null. The
    // copy in saved is what restores descriptor 1 afterwards.
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    const bool ok100 = rwkv_v2_quantize_model_file(fp16.c_str(), q100.c_str(), "Q4_0");
#ifdef HAVE_NEWER
    rwkv_set_print_errors(nullptr, false);
    const bool ok101 = rwkv_quantize_model_file(fp16.c_str(), q101.c_str(), "Q4_0");
#else
    const bool ok101 = false;
#endif
    // Text still buffered must be flushed while descriptor 1 is /dev/null; after the restoring
    // dup2 it would appear among the results.
    fflush(stdout);
    dup2(saved, 1);
    close(devnull);
    close(saved);
    // Both quantizers are done with it, and removing it before the check below also covers the
    // failure path.
    remove(fp16.c_str());
    if (!ok100) { fprintf(stderr, "quantizing failed\n"); return 1; }

    SetQuantsUnshuffled(false);
    rwkv_v2_context * old_ctx = rwkv_v2_init_from_file(q100.c_str(), (uint32_t)threads);
    if (!old_ctx) return 1;
    std::vector<float> s_old(rwkv_v2_get_state_buffer_element_count(old_ctx)), l_old(V);
#ifdef HAVE_NEWER
    // Null if quantizing or loading failed. That isn't fatal: run_new then returns at once and
    // s_new is never used.
    rwkv_context * new_ctx = ok101 ? rwkv_init_from_file(q101.c_str(), (uint32_t)threads) : nullptr;
    std::vector<float> s_new(new_ctx ? rwkv_get_state_len(new_ctx) : 0), l_new(V);
#endif
    double t_old = 0, t_new = 0;
    for (int round = 0; round < 4; round++) {
        auto run_old = [&] {
            const double t0 = now();
            // A null input state on the first token starts each round afresh; later tokens read
            // and overwrite the same buffer. run_new uses the same token sequence.
            for (int i = 0; i < tokens; i++) rwkv_v2_eval(old_ctx, i % V, i ? s_old.data() : nullptr, s_old.data(), l_old.data());
            t_old += now() - t0;
        };
        auto run_new = [&] {
#ifdef HAVE_NEWER
            if (!new_ctx) return;
            const double t0 = now();
            for (int i = 0; i < tokens; i++)
                rwkv_eval(new_ctx, (uint32_t)threads, (uint32_t)(i % V), i ? s_new.data() : nullptr, s_new.data(), l_new.data());
            t_new += now() - t0;
#endif
        };
        // Swapping the order on odd rounds (old new, new old, old new, new old) spreads slow drift
        // in machine speed over both sides.
        if (round % 2 == 0) { run_old(); run_new(); } else { run_new(); run_old(); }
    }
    // The 4 must match the number of rounds: 16 tokens make 64 evaluations, and 3.2 s for them
    // would print 20.00 tokens/s.
    const double n = 4.0 * tokens;
    printf("rwkv_v2 (version 100 Q4_0): %.2f tokens/s\n", n / t_old);
    // t_new above 0 means the newer runtime was timed, which also guards both divisions. Equal
    // token counts let the summed times be compared directly: 3.2 s against 4.0 s prints 0.800.
    if (t_new > 0) {
        printf("newer runtime (version 101 Q4_0): %.2f tokens/s\n", n / t_new);
        printf("rwkv_v2/newer time = %.3f (lower is faster)\n", t_old / t_new);
    } else {
        printf("newer runtime: not in this build\n");
    }
    rwkv_v2_free(old_ctx);
    remove(q100.c_str());
    remove(q101.c_str());
    return 0;
}
