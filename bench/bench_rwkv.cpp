// Benchmark of the newer RWKV runtime on random weights of the RWKV-4 1.5B shape (n_embed 2048,
// 24 layers, 50277 tokens): generation tokens/s against the limit that the machine's read bandwidth
// (measured in the same run) sets for the bytes of weights read per token, and sequence evaluation
// of a 512-token prompt against serial evaluation of the same prompt.
//
//   bench_rwkv [--types q4_0,fp16] [--threads 4] [--tokens 32] [--prompt 512] [--dir /tmp]
//              [--embed 2048] [--layers 24] [--vocab 50277] [--run N (tokens per sequence call)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "bench_products.h"
#include "ggml.h"
#include "rwkv_v3.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The current ggml's type of a matrix type name of the files.
ggml_type ggml_type_of(const std::string & name) {
    if (name == "Q4_0") return GGML_TYPE_Q4_0;
    if (name == "Q4_1") return GGML_TYPE_Q4_1;
    if (name == "Q5_0") return GGML_TYPE_Q5_0;
    if (name == "Q5_1") return GGML_TYPE_Q5_1;
    if (name == "Q8_0") return GGML_TYPE_Q8_0;
    if (name == "FP32") return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

struct shape {
    uint32_t E = 2048, L = 24, V = 50277;
};

// Writes the model record by record (random values made per record, so memory stays at one record).
// Matrices of the layers in `type`, the embedding and head in FP16 (as a quantizer leaves them),
// vectors in FP32. Returns the bytes of weights one full evaluation reads.
bool write_model(const std::string & path, const shape & s, uint32_t type, uint64_t & bytes_per_token) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t E = s.E, F = 4 * s.E;
    const uint32_t header[6] = {0x67676d66, 101, s.V, E, s.L, type};
    std::fwrite(header, sizeof(header), 1, f);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto rnd = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return (float)((state >> 40) * (1.0 / 16777216.0)) * 2.0f - 1.0f;
    };
    bytes_per_token = 0;
    std::vector<float> values;
    std::vector<uint8_t> data;
    auto record = [&](const std::string & name, uint32_t w, uint32_t h, bool two, uint32_t code, float scale, float offset) {
        values.resize((size_t)w * h);
        for (float & v : values) v = offset + scale * rnd();
        fx::encode(101, code, values.data(), values.size(), w, data);
        const uint32_t rh[5] = {two ? 2u : 1u, (uint32_t)name.size(), code, w, h};
        std::fwrite(rh, two ? 20 : 16, 1, f);
        std::fwrite(name.data(), name.size(), 1, f);
        std::fwrite(data.data(), data.size(), 1, f);
        if (name != "emb.weight") bytes_per_token += data.size();
    };
    record("emb.weight", E, s.V, true, fx::CODE_FP16, 1.0f, 0.0f);
    record("blocks.0.ln0.weight", E, 1, false, fx::CODE_FP32, 0.1f, 1.0f);
    record("blocks.0.ln0.bias", E, 1, false, fx::CODE_FP32, 0.1f, 0.0f);
    const float ms = 1.0f / std::sqrt((float)E), fs = 1.0f / std::sqrt((float)F);
    for (uint32_t i = 0; i < s.L; ++i) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        record(p + "ln1.weight", E, 1, false, fx::CODE_FP32, 0.1f, 1.0f);
        record(p + "ln1.bias", E, 1, false, fx::CODE_FP32, 0.1f, 0.0f);
        record(p + "att.time_mix_k", E, 1, false, fx::CODE_FP32, 0.5f, 0.5f);
        record(p + "att.time_mix_v", E, 1, false, fx::CODE_FP32, 0.5f, 0.5f);
        record(p + "att.time_mix_r", E, 1, false, fx::CODE_FP32, 0.5f, 0.5f);
        record(p + "att.time_first", E, 1, false, fx::CODE_FP32, 1.0f, 0.0f);
        record(p + "att.time_decay", E, 1, false, fx::CODE_FP32, 1.0f, -1.5f);
        record(p + "att.key.weight", E, E, true, type, ms, 0.0f);
        record(p + "att.value.weight", E, E, true, type, ms, 0.0f);
        record(p + "att.receptance.weight", E, E, true, type, ms, 0.0f);
        record(p + "att.output.weight", E, E, true, type, ms, 0.0f);
        record(p + "ln2.weight", E, 1, false, fx::CODE_FP32, 0.1f, 1.0f);
        record(p + "ln2.bias", E, 1, false, fx::CODE_FP32, 0.1f, 0.0f);
        record(p + "ffn.time_mix_k", E, 1, false, fx::CODE_FP32, 0.5f, 0.5f);
        record(p + "ffn.time_mix_r", E, 1, false, fx::CODE_FP32, 0.5f, 0.5f);
        record(p + "ffn.key.weight", E, F, true, type, ms, 0.0f);
        record(p + "ffn.value.weight", F, E, true, type, fs, 0.0f);
        record(p + "ffn.receptance.weight", E, E, true, type, ms, 0.0f);
    }
    record("ln_out.weight", E, 1, false, fx::CODE_FP32, 0.1f, 1.0f);
    record("ln_out.bias", E, 1, false, fx::CODE_FP32, 0.1f, 0.0f);
    record("head.weight", E, s.V, true, fx::CODE_FP16, ms, 0.0f);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char ** argv) {
    // The tensor library's debug notes (one per repacked matrix) would bury the figures.
    ggml_log_set([](ggml_log_level level, const char * text, void *) {
        if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    std::vector<std::string> types = {"Q4_0", "FP16"};
    int threads = 4, n_tokens = 32, prompt = 512, run_len = 0;
    std::string dir = "/tmp";
    shape s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--types") {
            types.clear();
            size_t p = 0;
            while (p <= v.size()) {
                size_t q = v.find(',', p);
                if (q == std::string::npos) q = v.size();
                std::string t = v.substr(p, q - p);
                for (char & c : t) c = (char)toupper((unsigned char)c);
                types.push_back(t);
                p = q + 1;
            }
        } else if (a == "--threads") threads = std::atoi(v.c_str());
        else if (a == "--tokens") n_tokens = std::atoi(v.c_str());
        else if (a == "--prompt") prompt = std::atoi(v.c_str());
        else if (a == "--run") run_len = std::atoi(v.c_str());
        else if (a == "--dir") dir = v;
        else if (a == "--embed") s.E = (uint32_t)std::atoi(v.c_str());
        else if (a == "--layers") s.L = (uint32_t)std::atoi(v.c_str());
        else if (a == "--vocab") s.V = (uint32_t)std::atoi(v.c_str());
    }
    std::printf("RWKV-4 shape: n_embed %u, %u layers, vocab %u; %d threads\n", s.E, s.L, s.V, threads);
    std::printf("system: %s\n", rwkv_get_system_info_string());
    const double bw = qlmk_bench::read_bandwidth(threads);
    std::printf("memory read bandwidth (%d threads): %.2f GB/s\n\n", threads, bw / 1e9);

    for (const std::string & tname : types) {
        const uint32_t type = rwkv_type_from_string(tname.c_str());
        if (type >= TYPE_COUNT) {
            std::fprintf(stderr, "unknown type %s\n", tname.c_str());
            return 2;
        }
        const std::string path = dir + "/bench_rwkv_" + std::to_string(getpid()) + "_" + tname + ".bin";
        uint64_t bytes_per_token = 0;
        double t0 = now();
        if (!write_model(path, s, type, bytes_per_token)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        const double t_write = now() - t0;
        t0 = now();
        rwkv_context * ctx = rwkv_init_from_file(path.c_str(), (uint32_t)threads);
        const double t_load = now() - t0;
        std::remove(path.c_str());
        if (!ctx) {
            std::fprintf(stderr, "load failed: %u\n", rwkv_get_last_error(nullptr));
            return 1;
        }
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        std::vector<uint32_t> tokens(std::max(prompt, n_tokens));
        for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = (uint32_t)((i * 7919 + 13) % s.V);

        // Generation: one token at a time with logits, in rounds paired with the same matrices'
        // products alone on the current ggml (one token each), which tells the product kernels'
        // share of the bandwidth limit from the rest of a step.
        std::vector<qlmk_bench::Mat> mats;
        const ggml_type mt = ggml_type_of(tname);
        for (uint32_t l = 0; l < s.L; ++l) {
            for (int k = 0; k < 5; ++k) mats.push_back({(int)s.E, (int)s.E, mt});  // att k, v, r, output; ffn r
            mats.push_back({(int)s.E, 4 * (int)s.E, mt});
            mats.push_back({4 * (int)s.E, (int)s.E, mt});
        }
        mats.push_back({(int)s.E, (int)s.V, GGML_TYPE_F16});
        qlmk_bench::ProductGraph products(mats, mt, threads);
        rwkv_eval(ctx, threads, tokens[0], nullptr, state.data(), logits.data());
        std::vector<double> gens, prods, ratios;
        for (int round = 0; round < 3; ++round) {
            t0 = now();
            for (int i = 0; i < n_tokens; ++i) rwkv_eval(ctx, threads, tokens[i], state.data(), state.data(), logits.data());
            gens.push_back((now() - t0) / n_tokens);
            prods.push_back(products.median_seconds(9));
            ratios.push_back(gens.back() / prods.back());
        }
        const double gen_s = qlmk_bench::spread(gens).median, prod_s = qlmk_bench::spread(prods).median;
        // Serial prompt evaluation: one token at a time, state only.
        t0 = now();
        for (int i = 0; i < n_tokens; ++i) rwkv_eval(ctx, threads, tokens[i], state.data(), state.data(), nullptr);
        const double serial_s = (now() - t0) / n_tokens;
        // Sequence evaluation of the prompt in runs of the longest length whose graph fits.
        size_t run = std::min<size_t>(rwkv_get_max_sequence_len(ctx), (size_t)prompt);
        if (run_len > 0) run = std::min(run, (size_t)run_len);
        // The first pass builds the graph and touches its buffers; the second is timed.
        bool ok = true;
        double seq_s = 0;
        for (int pass = 0; pass < 2 && ok; ++pass) {
            t0 = now();
            for (size_t done = 0; done < (size_t)prompt && ok; done += run) {
                const size_t n = std::min(run, (size_t)prompt - done);
                ok = rwkv_eval_sequence(ctx, threads, tokens.data() + done, n, done ? state.data() : nullptr, state.data(),
                                        done + n == (size_t)prompt ? logits.data() : nullptr);
            }
            seq_s = (now() - t0) / prompt;
        }

        const double limit_s = (double)bytes_per_token / bw;
        std::printf("%s: file written in %.1fs, loaded in %.1fs; %.1f MB of weights read per token\n", tname.c_str(),
                    t_write, t_load, bytes_per_token / 1e6);
        std::printf("  generation: %.2f tokens/s (%.1f ms/token); bandwidth limit %.2f tokens/s (%.1f ms/token); "
                    "%s: %.0f%% of the limit\n",
                    1 / gen_s, gen_s * 1e3, 1 / limit_s, limit_s * 1e3,
                    qlmk_bench::time_ratio("rwkv", "limit", gen_s / limit_s).c_str(), 100 * limit_s / gen_s);
        std::printf("  its matrices' products alone (current ggml%s): %.2f per s, %.0f%% of the limit; %s\n",
                    products.repacked ? ", Q4_0 repacked" : "", 1 / prod_s, 100 * limit_s / prod_s,
                    qlmk_bench::time_ratio("rwkv token", "products", ratios).c_str());
        std::printf("  prompt of %d: sequence %.2f tokens/s (%.1f ms/token, runs of %zu)%s; serial %.2f tokens/s "
                    "(%.1f ms/token); %s\n\n",
                    prompt, 1 / seq_s, seq_s * 1e3, run, ok ? "" : " FAILED", 1 / serial_s, serial_s * 1e3,
                    qlmk_bench::time_ratio("sequence", "serial", seq_s / serial_s).c_str());
        rwkv_free(ctx);
    }
    return 0;
}
