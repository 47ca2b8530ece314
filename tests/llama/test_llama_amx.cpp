// GGUF Q4_0 and Q8_0 weights in the dependency's AMX buffer type (tile products for prompt batches,
// its VNNI path for single tokens) against the same model in plain CPU buffers
// (use_extra_bufts = false). Runs where the CPU has AMX-INT8 and the dependency lists the AMX buffer
// type; skips with the reason elsewhere.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

constexpr uint32_t kQ4_0 = 2, kQ8_0 = 8;

bool cpu_has_amx_int8() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (d >> 24 & 1) && (d >> 25 & 1);  // AMX-TILE, AMX-INT8
}

// Names of the extra buffer types the dependency's CPU device offers.
std::vector<std::string> extra_buffer_types() {
    std::vector<std::string> names;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!dev) return names;
    auto get = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts");
    if (!get) return names;
    for (ggml_backend_buffer_type_t * b = get(dev); b && *b; ++b) names.push_back(ggml_backend_buft_name(*b));
    return names;
}

// The buffer-size lines of a model load, which name every buffer type that received weights.
std::string g_load_log;

struct Loaded {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    std::string log;
    ~Loaded() {
        if (ctx) llama_free(ctx);
        if (model) llama_model_free(model);
    }
};

void open_model(Loaded & r, const std::string & path, bool extra_bufts) {
    g_load_log.clear();
    llama_log_set(
        [](ggml_log_level, const char * text, void *) {
            if (strstr(text, "buffer size")) g_load_log += text;
        },
        nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.use_extra_bufts = extra_bufts;
    r.model = llama_model_load_from_file(path.c_str(), mp);
    if (r.model) {
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 128;
        cp.n_batch = cp.n_ubatch = 64;
        // Several threads, so the products are split and each thread loads its own tile configuration.
        cp.n_threads = cp.n_threads_batch = 4;
        r.ctx = llama_init_from_model(r.model, cp);
    }
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    r.log = g_load_log;
}

// Decodes `toks` at positions from n_past in one batch with the logits of every token.
bool decode_all(llama_context * ctx, const std::vector<llama_token> & toks, int n_past) {
    llama_batch b = llama_batch_init((int32_t)toks.size(), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i] = toks[i];
        b.pos[i] = n_past + (llama_pos)i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = (int32_t)toks.size();
    const bool ok = llama_decode(ctx, b) == 0;
    llama_batch_free(b);
    return ok;
}

}  // namespace

// Both sides run the same graph on the same weights with the same Q8_0 rounding of the activations
// and exact integer block products; they differ only in how the K/32 block terms d_w * d_x * sum are
// added in floats (K <= 352 here: about 11 * 2^-24 of the terms' magnitude per product, some 8
// products deep, on logits of order 1 to 10: below 1e-4). That rounding now and then moves an
// activation across a Q8_0 step or a cached key or value across an F16 step (2^-11). A Q8_0 step is
// 1/127 of its block's maximum (at most about 5 here) and meets weights of |w| <= 4 sigma = 0.4:
// about 0.015 on a value of the residual stream (RMS about 0.3, so about 0.05 after the final norm),
// spread by the output matrix (sigma 0.1) over the logits: about 0.1 for one step in a row (0.099 was
// seen between the plain and the repacked Q4_0 kernels on AVX2), hence 0.25 for any row. Most rows
// meet no such step, so the median row stays at rounding level (1e-3 leaves room for the F16 steps
// of the cache). A fault in the tile products (an unloaded or wrong tile configuration, a wrong
// packing or compensation) moves the logits by their own size, in most rows.
TEST(LlamaAmx, Q4_0AndQ8_0LogitsMatchThePlainCpuBuffers) {
    if (!cpu_has_amx_int8()) GTEST_SKIP() << "this CPU has no AMX-INT8: the AMX buffer type is neither built nor used";
    const std::vector<std::string> bufts = extra_buffer_types();
    if (std::find(bufts.begin(), bufts.end(), "AMX") == bufts.end()) {
        GTEST_SKIP() << "the CPU has AMX-INT8 but the dependency offers no AMX buffer type (built for the baseline "
                        "without AMX, or the kernel refused the tile data permission)";
    }
    constexpr double kAnyRow = 0.25, kMedianRow = 1e-3;
    llama_backend_init();
    // Every matrix extent a multiple of 32, as the AMX buffer type requires of the weights it takes.
    shape s;
    s.n_vocab = 320;
    s.n_embd = 128;
    s.n_head = 4;
    s.n_rot = 32;
    s.n_layer = 2;
    const model m = random_model(s, 24, 0.1f);
    for (uint32_t type : {kQ4_0, kQ8_0}) {
        SCOPED_TRACE(type == kQ4_0 ? "Q4_0" : "Q8_0");
        qlmk_fixtures::TempDir dir("llamaamx");
        const std::string path = dir.file("m.gguf");
        std::string err;
        ASSERT_TRUE(write_gguf(path, m, type, 5e-6f, &err)) << err;
        Loaded amx, plain;
        open_model(amx, path, true);
        open_model(plain, path, false);
        ASSERT_TRUE(amx.ctx && plain.ctx);
        EXPECT_NE(amx.log.find("AMX"), std::string::npos) << "no weights in the AMX buffer type:\n" << amx.log;
        EXPECT_EQ(plain.log.find("AMX"), std::string::npos) << plain.log;

        const int n_vocab = (int)s.n_vocab;
        std::vector<double> row_diff;  // max abs logit difference of each row
        auto compare = [&](int rows, const char * what) {
            for (int r = 0; r < rows; ++r) {
                const float * a = llama_get_logits_ith(amx.ctx, r);
                const float * b = llama_get_logits_ith(plain.ctx, r);
                ASSERT_TRUE(a && b);
                double d = 0;
                for (int i = 0; i < n_vocab; ++i) {
                    ASSERT_TRUE(std::isfinite(a[i])) << what << " row " << r;
                    d = std::max(d, (double)std::fabs(a[i] - b[i]));
                }
                EXPECT_LT(d, kAnyRow) << what << " row " << r;
                row_diff.push_back(d);
            }
        };
        // A prompt of 40 tokens in one batch: one full 32-row block of tiles and a partial one.
        std::vector<llama_token> toks;
        for (int i = 0; i < 40; ++i) toks.push_back(i == 0 ? 1 : 259 + (i * 37) % 61);
        ASSERT_TRUE(decode_all(amx.ctx, toks, 0));
        ASSERT_TRUE(decode_all(plain.ctx, toks, 0));
        compare((int)toks.size(), "prompt");
        // Then single tokens, the plain side's greedy choice fed to both.
        int n_past = (int)toks.size();
        for (int step = 0; step < 8; ++step) {
            const float * l = llama_get_logits_ith(plain.ctx, -1);
            const llama_token next = (llama_token)(std::max_element(l, l + n_vocab) - l);
            ASSERT_TRUE(decode_all(amx.ctx, {next}, n_past));
            ASSERT_TRUE(decode_all(plain.ctx, {next}, n_past));
            compare(1, "generation");
            ++n_past;
        }
        std::vector<double> sorted = row_diff;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2], worst = sorted.back();
        EXPECT_LT(median, kMedianRow) << "median row's max abs logit difference, AMX against plain CPU buffers";
        printf("%s: max abs logit difference AMX vs plain CPU buffers: median row %.3g, worst row %.3g (%zu rows)\n",
               type == kQ4_0 ? "Q4_0" : "Q8_0", median, worst, row_diff.size());
    }
}
