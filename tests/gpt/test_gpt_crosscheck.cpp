// Third-generation GPT-2 against llama.cpp: the same weights written once as a GPT-2 file and once as
// a GGUF gpt2 model give the same logits (within a stated bound) and the same greedy continuation,
// token for token, when the runtime and llama.cpp evaluate the same token sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "gpt2_model.h"
#include "gpt_writer.h"
#include "llama.h"
#include "qlmk_fixtures.h"

using namespace gpt_fixtures;

namespace {

void quiet_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// The GPT-2 file's name of a GGUF gpt2 tensor (empty for a name without a counterpart).
std::string gpt2_name_of(const std::string & gguf, bool own_head) {
    if (gguf == "token_embd.weight") return "model/wte";
    if (gguf == "position_embd.weight") return "model/wpe";
    if (gguf == "output_norm.weight") return "model/ln_f/g";
    if (gguf == "output_norm.bias") return "model/ln_f/b";
    if (gguf == "output.weight") return own_head ? "model/lm_head" : "model/wte";
    int layer = -1;
    char rest[64] = {0};
    if (std::sscanf(gguf.c_str(), "blk.%d.%63s", &layer, rest) != 2) return "";
    static const std::pair<const char *, const char *> map[] = {
        {"attn_norm.weight", "/ln_1/g"},   {"attn_norm.bias", "/ln_1/b"},     {"attn_qkv.weight", "/attn/c_attn/w"},
        {"attn_qkv.bias", "/attn/c_attn/b"}, {"attn_output.weight", "/attn/c_proj/w"},
        {"attn_output.bias", "/attn/c_proj/b"}, {"ffn_norm.weight", "/ln_2/g"},   {"ffn_norm.bias", "/ln_2/b"},
        {"ffn_up.weight", "/mlp/c_fc/w"},  {"ffn_up.bias", "/mlp/c_fc/b"},   {"ffn_down.weight", "/mlp/c_proj/w"},
        {"ffn_down.bias", "/mlp/c_proj/b"},
    };
    for (const auto & m : map) {
        if (std::string(rest) == m.first) return "model/h" + std::to_string(layer) + m.second;
    }
    return "";
}

int argmax(const float * l, int n) { return (int)(std::max_element(l, l + n) - l); }

double max_abs_diff(const float * a, const float * b, int n) {
    double m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs((double)a[i] - (double)b[i]));
    return m;
}

// Logits of the prompt's last position, then of each greedily chosen token, on one side.
struct trace {
    std::vector<std::vector<float>> logits;
    std::vector<int> tokens;  // the greedy continuation
    int repacked = 0;         // runtime: matrices in the CPU backend's interleaved layout
};

trace run_runtime(const std::string & path, const std::vector<int> & prompt, int n_gen, int n_ctx) {
    trace t;
    gpt2_model m;
    gpt_vocab v;
    m.hparams.n_ctx = n_ctx;
    testing::internal::CaptureStdout();
    const LoadOutcome r = gpt2_model_load(path, m, v, FF_GPT2_4, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, LOAD_OK);
    if (r != LOAD_OK) return t;
    t.repacked = m.repacked.count();
    size_t w = 0;
    std::vector<float> out;
    std::vector<int> batch = prompt;
    int n_past = 0;
    for (int i = 0; i <= n_gen; ++i) {
        if (!gpt2_eval(m, 2, n_past, batch, out, w, true)) {
            ADD_FAILURE() << "the runtime refused a batch at " << n_past;
            break;
        }
        n_past += (int)batch.size();
        t.logits.push_back(out);
        if (i == n_gen) break;
        const int next = argmax(out.data(), (int)out.size());
        t.tokens.push_back(next);
        batch = {next};
    }
    ggml_free(m.tensor_context);
    return t;
}

trace run_llama(const std::string & path, const std::vector<int> & prompt, int n_gen, int n_ctx) {
    trace t;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    EXPECT_NE(model, nullptr);
    if (!model) return t;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = n_ctx;
    cp.n_threads = cp.n_threads_batch = 2;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context * ctx = llama_init_from_model(model, cp);
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
        std::vector<llama_token> batch(prompt.begin(), prompt.end());
        for (int i = 0; i <= n_gen; ++i) {
            if (llama_decode(ctx, llama_batch_get_one(batch.data(), (int32_t)batch.size())) != 0) {
                ADD_FAILURE() << "llama_decode failed";
                break;
            }
            const float * l = llama_get_logits_ith(ctx, -1);
            t.logits.emplace_back(l, l + n_vocab);
            if (i == n_gen) break;
            const llama_token next = argmax(l, n_vocab);
            t.tokens.push_back(next);
            batch = {next};
        }
        llama_free(ctx);
    }
    llama_model_free(model);
    return t;
}

}  // namespace

class GptCrossCheck : public testing::Test {
protected:
    static void SetUpTestSuite() {
        llama_log_set(quiet_log, nullptr);
        llama_backend_init();
    }
    static void TearDownTestSuite() { llama_backend_free(); }
};

// Both sides run the same ggml kernels, so the bound only holds the differences of the two graphs:
// the order of the additions and, for half-precision weights, where the activations are rounded to
// half precision (measured: F32 1e-5, F16 1e-3, Q8_0 0, Q4_0 5e-7 on logits up to about 5). The
// quantised GGUF tensors are the decoded weights encoded again, which gives the same blocks.
TEST_F(GptCrossCheck, Gpt2ThirdGenerationMatchesLlamaCppOnTheSameWeights) {
    qlmk_fixtures::TempDir dir("cross");
    struct row {
        const char * what;
        enc e;
        qlmk_fixtures::WeightType gguf_type;
        int lm_head;
        double bound;
    };
    const row rows[] = {
        {"F32 tied", enc::F32, qlmk_fixtures::WeightType::F32, 0, 1e-3},
        {"F16 own head", enc::F16, qlmk_fixtures::WeightType::F16, 2, 5e-3},
        {"Q8_0 tied", enc::Q8_0, qlmk_fixtures::WeightType::Q8_0, 0, 1e-3},
        {"Q4_0 own head", enc::Q4_0, qlmk_fixtures::WeightType::Q4_0, 1, 1e-3},
    };
    gpt2_shape s;
    s.n_vocab = 320, s.n_ctx = 48, s.n_embd = 64, s.n_head = 4, s.n_layer = 2;
    // Two prompt batches' worth of positions, then the greedy tokens.
    const std::vector<int> prompt = {11, 300, 7, 64, 128, 5, 42, 250, 3, 99, 17};
    const int n_gen = 12;
    for (const auto & r : rows) {
        gpt_write_options o;
        o.generation = 3;
        o.weights = r.e;
        o.gpt2_lm_head = r.lm_head;
        o.scale = 0.3f;
        ref_weights ref;
        const std::string legacy = dir.file(std::string("m.bin")), gguf = dir.file("m.gguf");
        ASSERT_TRUE(write_gpt2(legacy, s, o, &ref)) << r.what;

        qlmk_fixtures::TinyModelParams p;
        p.n_vocab = s.n_vocab, p.n_embd = s.n_embd, p.n_layer = s.n_layer, p.n_head = s.n_head;
        p.n_head_kv = s.n_head, p.n_ff = 4 * s.n_embd, p.n_ctx_train = s.n_ctx;
        p.weight_type = r.gguf_type;
        int given = 0;
        auto source = [&](const std::string & name, int64_t ne0, int64_t ne1, qlmk_fixtures::TinyTensorValues & out) {
            const std::string n = gpt2_name_of(name, r.lm_head != 0);
            auto it = ref.find(n);
            if (it == ref.end()) return false;
            EXPECT_EQ(it->second.ne0, ne0) << name;
            EXPECT_EQ(it->second.ne1, std::max<int64_t>(ne1, 1)) << name;
            out.values = it->second.v;
            out.f32 = name == "position_embd.weight";  // the GPT-2 file keeps its position table in F32
            ++given;
            return true;
        };
        std::string err;
        ASSERT_TRUE(qlmk_fixtures::write_tiny_gpt2_weights(gguf, p, source, &err)) << err;
        ASSERT_EQ(given, 5 + 12 * s.n_layer) << r.what;  // every tensor from the GPT-2 file's weights

        const trace a = run_runtime(legacy, prompt, n_gen, s.n_ctx);
        const trace b = run_llama(gguf, prompt, n_gen, s.n_ctx);
        ASSERT_EQ(a.logits.size(), (size_t)n_gen + 1) << r.what;
        ASSERT_EQ(b.logits.size(), a.logits.size()) << r.what;
        EXPECT_EQ(a.tokens, b.tokens) << r.what;
        double worst = 0, scale = 0;
        for (size_t i = 0; i < a.logits.size(); ++i) {
            ASSERT_EQ(a.logits[i].size(), b.logits[i].size()) << r.what;
            worst = std::max(worst, max_abs_diff(a.logits[i].data(), b.logits[i].data(), (int)a.logits[i].size()));
            for (float x : a.logits[i]) scale = std::max(scale, (double)std::fabs(x));
        }
        EXPECT_LT(worst, r.bound) << r.what;
        // With AVX2 the CPU backend has interleaved 4-bit kernels: every product matrix is moved.
        if (r.e == enc::Q4_0 && ggml_cpu_has_avx2()) {
            EXPECT_EQ(a.repacked, 1 + 4 * s.n_layer) << r.what;
        }
        // The continuation is not a constant run (the check would then hold for weights read wrongly).
        EXPECT_GT(std::set<int>(a.tokens.begin(), a.tokens.end()).size(), 1u) << r.what;
        printf("[ %s ] largest logit difference %.2e (logits up to %.2f), greedy tokens equal: %s, %d matrices interleaved\n",
               r.what, worst, scale, a.tokens == b.tokens ? "yes" : "no", a.repacked);
    }
}
