// Third-generation GPT-2 against llama.cpp: the same weights written once as a GPT-2 file and once as
// a GGUF gpt2 model, both held to a double-precision pass on the decoded weights over the same token
// sequence (within a bound derived from the types), and making the same greedy choices where the
// choice is clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml_half_sums.h"
#include "gpt2_model.h"
#include "gpt_reference.h"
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

// llama.cpp evaluates the prompt and then the given continuation token by token (the runtime's, so
// both sides' logits belong to the same sequence); tokens receives its own greedy choice at each step.
trace run_llama(const std::string & path, const std::vector<int> & prompt, const std::vector<int> & continuation,
                int n_ctx) {
    const int n_gen = (int)continuation.size();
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
            t.tokens.push_back(argmax(l, n_vocab));
            batch = {continuation[i]};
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

// Both sides against the double-precision pass on the decoded weights, over one token sequence (the
// runtime's greedy continuation, which llama.cpp is fed too). The quantised GGUF tensors are the
// decoded weights encoded again, which gives the same blocks.
//
// What a correct evaluation may differ by: the roundings its types make, measured by running the exact
// pass once more with them (gpt_reference::rounding: half-precision cache, queries, attention weights
// and GELU table; the weights' product type for every product input), and the bound derived from
// their spread in gpt_reference::typed_bound. Here: 13 x 320 logits; the runtime's logits are within
// 2 sigma of the typed pass's (the rounding model is the evaluation's, up to flipped roundings). On a CPU
// backend that sums half-precision products in half, llama.cpp's attention reads a cache padded to 256
// positions and takes those half sums in every weighted sum of values, and the F16 rows' last
// feed-forward product (256 terms) takes them on both sides.
// A difference upstream, however small, also moves Q8_0 inputs across rounding steps, so two correct
// evaluations of the quantized rows differ by about their rounding error itself (the exact pass with
// and without the half-precision attention: 9e-2 apart for Q8_0 here), never by nearly 0 by right.
// A fault (a matrix read in the wrong layout, a wrong row, a lost bias) moves logits by their own size
// (up to about 5 here; one lost feed-forward bias, 0.33): the largest bound below is under 0.2 (a CPU
// that sums in half adds under 1e-3 to the quantized rows' bounds).
TEST_F(GptCrossCheck, Gpt2ThirdGenerationMatchesLlamaCppOnTheSameWeights) {
    qlmk_fixtures::TempDir dir("cross");
    using rnd = gpt_reference::rounding;
    struct row {
        const char * what;
        enc e;
        qlmk_fixtures::WeightType gguf_type;
        int lm_head;
        rnd::product input;
    };
    const row rows[] = {
        {"F32 tied", enc::F32, qlmk_fixtures::WeightType::F32, 0, rnd::product::none},
        {"F16 own head", enc::F16, qlmk_fixtures::WeightType::F16, 2, rnd::product::f16},
        {"Q8_0 tied", enc::Q8_0, qlmk_fixtures::WeightType::Q8_0, 0, rnd::product::q8_0},
        {"Q4_0 own head", enc::Q4_0, qlmk_fixtures::WeightType::Q4_0, 1, rnd::product::q8_0},
    };
    gpt2_shape s;
    s.n_vocab = 320, s.n_ctx = 48, s.n_embd = 64, s.n_head = 4, s.n_layer = 2;
    // A prompt of 21 tokens in one batch, then the greedy tokens. 21 rows run every part of the CPU
    // backend's interleaved 4-bit product: built for AVX-512 its 512-bit kernel takes 16 rows, the
    // 256-bit one the next 4, the one-row kernel the last (two threads split the 192 rows of the q/k/v
    // matrix into chunks of 24, which take both the 512-bit and the 256-bit column loops).
    const std::vector<int> prompt = {11, 300, 7, 64, 128, 5, 42, 250, 3, 99, 17, 201, 33, 260, 2, 150, 77, 310, 9, 180, 44};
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
        ASSERT_EQ(a.logits.size(), (size_t)n_gen + 1) << r.what;
        const trace b = run_llama(gguf, prompt, a.tokens, s.n_ctx);
        ASSERT_EQ(b.logits.size(), a.logits.size()) << r.what;

        std::vector<int> seq = prompt;
        seq.insert(seq.end(), a.tokens.begin(), a.tokens.end());
        const auto exact_all = gpt_reference::gpt2_logits(ref, s, seq, r.lm_head != 0);
        rnd typed_rounding;
        typed_rounding.input = r.input;
        typed_rounding.half_attention_and_gelu = true;
        const auto typed_all = gpt_reference::gpt2_logits(ref, s, seq, r.lm_head != 0, typed_rounding);
        // The compared positions: the prompt's last, then each continuation token's.
        auto at = [&](const std::vector<gpt_reference::vecd> & all, size_t i) -> const gpt_reference::vecd & {
            return all[prompt.size() - 1 + i];
        };
        rnd half_rounding;  // the half-precision roundings alone (all of them for the F32 and F16 rows)
        half_rounding.half_attention_and_gelu = true;
        if (r.input == rnd::product::f16) half_rounding.input = r.input;
        const auto half_all = gpt_reference::gpt2_logits(ref, s, seq, r.lm_head != 0, half_rounding);
        // The compared positions only (the prompt's last and each continuation token's).
        auto compared = [&](const std::vector<gpt_reference::vecd> & all) {
            return std::vector<gpt_reference::vecd>(all.begin() + (prompt.size() - 1), all.end());
        };
        double span = 0;
        for (size_t i = 0; i < a.logits.size(); ++i) {
            for (double v : at(exact_all, i)) span = std::max(span, std::fabs(v));
        }
        const double sigma = gpt_reference::spread(compared(typed_all), compared(exact_all));
        const double sigma_half = gpt_reference::spread(compared(half_all), compared(exact_all));
        const double bound = gpt_reference::typed_bound(sigma, sigma_half, ggml_cpu_sums_halves_in_half());
        auto worst = [&](const trace & t, const std::vector<gpt_reference::vecd> & all) {
            double m = 0;
            for (size_t i = 0; i < t.logits.size(); ++i) {
                EXPECT_EQ(t.logits[i].size(), at(all, i).size()) << r.what;
                for (size_t j = 0; j < t.logits[i].size() && j < at(all, i).size(); ++j) {
                    m = std::max(m, std::fabs((double)t.logits[i][j] - at(all, i)[j]));
                }
            }
            return m;
        };
        const double ea = worst(a, exact_all), eb = worst(b, exact_all);
        EXPECT_LT(ea, bound) << r.what << ": the runtime against the exact pass";
        EXPECT_LT(eb, bound) << r.what << ": llama.cpp against the exact pass";
        double ab = 0;
        for (size_t i = 0; i < a.logits.size(); ++i) {
            ASSERT_EQ(a.logits[i].size(), b.logits[i].size()) << r.what;
            ab = std::max(ab, max_abs_diff(a.logits[i].data(), b.logits[i].data(), (int)a.logits[i].size()));
        }
        EXPECT_LT(ab, 2 * bound) << r.what;
        // Greedy choices: where the exact pass's best logit leads the next by more than twice the bound,
        // no evaluation within the bound can choose otherwise (closer calls are left to rounding).
        int decided = 0;
        for (size_t i = 0; i < a.logits.size(); ++i) {
            const auto & ex = at(exact_all, i);
            gpt_reference::vecd sorted = ex;
            std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
            if (sorted[0] - sorted[1] <= 2 * bound) continue;
            ++decided;
            const int want = (int)(std::max_element(ex.begin(), ex.end()) - ex.begin());
            EXPECT_EQ(argmax(a.logits[i].data(), (int)a.logits[i].size()), want) << r.what << " step " << i;
            EXPECT_EQ(argmax(b.logits[i].data(), (int)b.logits[i].size()), want) << r.what << " step " << i;
        }
        EXPECT_GT(decided, 0) << r.what << ": no clear greedy choice to check";
        // With AVX2 the CPU backend has interleaved 4-bit kernels: every product matrix is moved.
        if (r.e == enc::Q4_0 && ggml_cpu_has_avx2()) {
            EXPECT_EQ(a.repacked, 1 + 4 * s.n_layer) << r.what;
        }
        // The continuation is not a constant run (the check would then hold for weights read wrongly).
        EXPECT_GT(std::set<int>(a.tokens.begin(), a.tokens.end()).size(), 1u) << r.what;
        double ta = 0;  // the runtime against the typed pass (how closely the rounding model matches)
        for (size_t i = 0; i < a.logits.size(); ++i) {
            for (size_t j = 0; j < a.logits[i].size(); ++j) ta = std::max(ta, std::fabs((double)a.logits[i][j] - at(typed_all, i)[j]));
        }
        printf("[ %s ] logits up to %.2f; types' sigma %.2e (half precision %.2e), bound %.2e (half sums: %s); against the exact pass: runtime %.2e, "
               "llama.cpp %.2e; between them %.2e; runtime against the typed pass %.2e; %d clear greedy steps; "
               "%d matrices interleaved\n",
               r.what, span, sigma, sigma_half, bound, ggml_cpu_sums_halves_in_half() ? "yes" : "no", ea, eb, ab, ta, decided, a.repacked);
    }
}
