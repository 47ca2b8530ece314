// The llama_v3 runtime on tiny GGJT v3 models written by the test-side writer: the logits against
// the shared double-precision forward pass (grouped-query attention included), batch against
// token-by-token, rewinding, the argument checks of evaluation, the load-time rules (size classes,
// refused hyper-parameters and files), the GPU placement table and the tokenizer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "llama_reference.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

// GoogleTest builds a new fixture for each test, so each one writes into its own temporary
// directory. path is initialised from dir, so dir has to stay declared first. open rewrites this
// one file on each call.
struct Fixture : ::testing::Test {
    qlmk_fixtures::TempDir dir{"llamav3"};
    std::string path = dir.file("m.bin");

    // Runs f with a log callback that drops its text and with both output streams captured, then
    // hands back f's result. GoogleTest allows one capture per stream at a time, so f must not
    // start its own. The log callback is set back to null afterwards, so a test that wants the
    // messages installs its own and does not go through here.
    template <typename F> static auto quiet(F f) {
        llama_v3_log_set([](llama_v3_log_level, const char *, void *) {}, nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto r = f();
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        llama_v3_log_set(nullptr, nullptr);
        return r;
    }

    // Writes m to path in the given file format and tensor type, then loads it. The writer's
    // format 4 is 'ggjt' v3, and 2 and 3 are v1 and v2. A refused load comes back as null, which
    // some tests expect; otherwise the caller owns the context and frees it. With logits_all false
    // the logits hold one row, that of the last token evaluated.
    llama_v3_context * open(const model & m, int n_ctx = 64, bool f16_kv = false, int n_gqa = 1,
                            bool logits_all = false, int format = 4, uint32_t type = 0, uint32_t ftype = 0) {
        EXPECT_TRUE(write(path, model_file(m, format, type, ftype)));
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = n_ctx;
        p.f16_kv = f16_kv;
        p.n_gqa = n_gqa;
        p.logits_all = logits_all;
        p.seed = 1;
        return quiet([&] { return llama_v3_init_from_file(path.c_str(), p); });
    }
};

// The length comes from b alone, so a must point at no fewer than b.size() floats. Callers pass
// one row of n_vocab logits.
double max_diff(const float * a, const std::vector<double> & b) {
    double d = 0;
    for (size_t i = 0; i < b.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
    return d;
}

}  // namespace

TEST_F(Fixture, LogitsMatchTheReferenceForwardPass) {
    // Both rounds hand n_gqa 1 to open, so with a factor of 2 the load has to find it from the
    // tensors. The seeds 12 and 13 give the two rounds different weights.
    for (uint32_t gqa : {1u, 2u}) {
        SCOPED_TRACE(gqa);
        shape s;
        s.n_gqa = gqa;
        const model m = random_model(s, 11 + gqa);
        // The factor is given, or (with the default) read from the key matrix's shape.
        llama_v3_context * ctx = open(m, 64, false, gqa == 2 ? 1 : int(gqa), true);
        ASSERT_NE(ctx, nullptr);
        // 299 is the highest id of the default shape's vocabulary; id 300 is refused in
        // EvaluationRefusesBadArguments.
        const std::vector<int> toks = {1, 70, 300 - 1, 5, 42, 200, 7};
        ASSERT_EQ(llama_v3_eval(ctx, toks.data(), (int)toks.size(), 0, 2), 0);
        llama_reference::pass ref(m, 5e-6);  // the epsilon of the current runtime
        double worst = 0;
        // The reference advances one token per step and carries its state along, so the steps must
        // run in position order. The runtime evaluated the tokens as one batch with logits_all,
        // which puts the row for token i at offset i * n_vocab.
        for (size_t i = 0; i < toks.size(); ++i) {
            const auto want = ref.step(toks[i], (int)i);
            worst = std::max(worst, max_diff(llama_v3_get_logits(ctx) + i * m.s.n_vocab, want));
        }
        // Float cache and weights: single-precision roundings only.
        const double bound = llama_reference::float_bound(m, llama_reference::all_logits(m, toks, 5e-6));
        EXPECT_LT(worst, bound) << "max abs error against the double-precision pass";
        printf("gqa %u: largest error %.2e, bound %.2e\n", gqa, worst, bound);
        // The count is n_past plus the batch length, here 0 + 7.
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), (int)toks.size());
        llama_v3_free(ctx);
    }
}

TEST_F(Fixture, BatchTokenByTokenAndRewindAgree) {
    const model m = random_model(shape{}, 3);
    llama_v3_context * a = open(m, 32, true);
    llama_v3_context * b = open(m, 32, true);
    ASSERT_TRUE(a && b);
    const std::vector<int> toks = {1, 9, 8, 7, 100, 250};
    // The same six tokens go into a as one batch and into b one at a time with n_past rising from
    // 0 to 5. Both contexts then hold the logits of the last token.
    ASSERT_EQ(llama_v3_eval(a, toks.data(), (int)toks.size(), 0, 2), 0);
    for (size_t i = 0; i < toks.size(); ++i) ASSERT_EQ(llama_v3_eval(b, &toks[i], 1, (int)i, 1), 0);
    // Each evaluation within the bound of its half-precision cache's roundings of the exact pass (short
    // batches: products and a softmax), so the two within twice that of each other.
    using P = typed_rounding::rounding::product;
    std::vector<double> la(llama_v3_get_logits(a), llama_v3_get_logits(a) + m.s.n_vocab);
    EXPECT_LT(max_diff(llama_v3_get_logits(b), la), 2 * llama_reference::typed_bound(m, toks, 5e-6, P::none, true, false, true));
    // Rewind: positions 2.. again with other tokens equal a fresh run of the new sequence.
    const std::vector<int> tail = {33, 44, 55};
    // n_past 2 keeps the entries of tokens 1 and 9 and overwrites from position 2 on. The cache
    // held 6 tokens before and holds 2 + 3 = 5 after, so the old sixth entry no longer counts.
    ASSERT_EQ(llama_v3_eval(b, tail.data(), 3, 2, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(b), 5);
    const std::vector<int> fresh = {1, 9, 33, 44, 55};
    // n_past 0 starts a over, so nothing of its first sequence may show in these logits.
    ASSERT_EQ(llama_v3_eval(a, fresh.data(), 5, 0, 2), 0);
    std::vector<double> lf(llama_v3_get_logits(a), llama_v3_get_logits(a) + m.s.n_vocab);
    EXPECT_LT(max_diff(llama_v3_get_logits(b), lf), 2 * llama_reference::typed_bound(m, fresh, 5e-6, P::none, true, false, true));
    // Timings: one batch of 3 and six single tokens on b.
    const llama_v3_timings t = llama_v3_get_timings(b);
    // Single-token calls and larger batches are counted apart, and the second counter adds tokens,
    // not calls: the one batch of 3 gives 3.
    EXPECT_EQ(t.n_eval, 6);
    EXPECT_EQ(t.n_p_eval, 3);
    llama_v3_free(a);
    llama_v3_free(b);
}

// Prompt-sized batches (the fused attention over a half-precision cache) and matrices the CPU
// backend holds interleaved (Q4_0 with whole groups of rows) against the double-precision pass on
// the weights as the file's blocks decode; the last logits also against token-by-token evaluation.
TEST_F(Fixture, PromptBatchesAndInterleavedMatricesMatchTheReference) {
    shape s;
    s.n_vocab = 304;  // every matrix has whole groups of 8 rows
    s.n_embd = 256;
    s.n_head = 4;
    s.n_rot = 64;
    s.n_mult = 256;
    s.n_layer = 2;
    s.n_gqa = 2;
    const model m = random_model(s, 21, 0.05f);
    std::vector<int> toks = {1};
    // The ids run from 3 to 292, inside the vocabulary of 304. 37 and 290 share no factor, so the
    // 39 ids all differ: i = 1 gives 40, i = 8 gives 3 + 296 % 290 = 9.
    for (int i = 1; i < 40; ++i) toks.push_back(3 + (i * 37) % 290);
    struct Case {
        uint32_t type, ftype;
        typed_rounding::rounding::product input;  // the products' input type
    };
    // The bound follows from the roundings (typed_rounding.h): the half-precision cache and queries,
    // the fused attention's half-precision sum of values (the batch of 40) or the softmax's weights
    // rounded to half (token by token), and for Q4_0 the 8-bit inputs of the quantized products.
    using P = typed_rounding::rounding::product;
    for (const Case & c : std::vector<Case>{{0, 0, P::none}, {2, 2, P::q8_0}}) {
        SCOPED_TRACE(c.type);
        // The reference must compute with the values the file really holds, so each
        // two-dimensional weight goes through the block encoding and back. One-dimensional weights
        // stay as they are. The loss of quantizing is then on both sides, and the comparison
        // measures the runtime's arithmetic alone. The file itself is still written from m.
        model q = m;
        for (weight & w : q.weights) {
            if (w.ne.size() == 2) w.values = decode(encode(w, c.type), c.type, w.values.size());
        }
        llama_v3_context * ctx = open(m, 64, true, 1, true, 4, c.type, c.ftype);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(llama_v3_eval(ctx, toks.data(), (int)toks.size(), 0, 2), 0);
        llama_reference::pass ref(q, 5e-6);
        const double tol = llama_reference::typed_bound(q, toks, 5e-6, c.input, true, true, true);
        double worst = 0;
        for (size_t i = 0; i < toks.size(); ++i) {
            const auto want = ref.step(toks[i], (int)i);
            worst = std::max(worst, max_diff(llama_v3_get_logits(ctx) + i * s.n_vocab, want));
        }
        EXPECT_LT(worst, tol) << "max abs error against the double-precision pass";
        printf("type %u: largest error %.2e, bound %.2e\n", c.type, worst, tol);
        // Row 39 of 40, starting at 39 * 304 = 11856. It is copied out before the free because the
        // logits belong to the context.
        std::vector<double> last(llama_v3_get_logits(ctx) + (toks.size() - 1) * s.n_vocab,
                                 llama_v3_get_logits(ctx) + toks.size() * s.n_vocab);
        llama_v3_free(ctx);

        // This context is opened without logits_all, so after the loop its buffer starts with the
        // row of the final token, the one saved in last.
        llama_v3_context * one = open(m, 64, true, 1, false, 4, c.type, c.ftype);
        ASSERT_NE(one, nullptr);
        for (size_t i = 0; i < toks.size(); ++i) ASSERT_EQ(llama_v3_eval(one, &toks[i], 1, (int)i, 2), 0);
        EXPECT_LT(max_diff(llama_v3_get_logits(one), last), 2 * tol) << "batch against token by token";  // each within tol
        llama_v3_free(one);
    }
}

TEST_F(Fixture, EvaluationRefusesBadArguments) {
    const model m = random_model(shape{}, 5);
    llama_v3_context * ctx = open(m, 16);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int> ok = {1, 2};
    // A good evaluation first, so that there is a cache count of 2 and a set of logits that the
    // refused calls could disturb.
    ASSERT_EQ(llama_v3_eval(ctx, ok.data(), 2, 0, 1), 0);
    const std::vector<float> before(llama_v3_get_logits(ctx), llama_v3_get_logits(ctx) + m.s.n_vocab);
    struct Case {
        const char * what;
        std::vector<int> toks;
        int n, n_past, threads;
    };
    // With a context of 16, n_past + n may reach 16 but not pass it: 14 + 3 and 16 + 1 are both 17
    // and refused, while 15 + 1 is accepted below.
    const std::vector<Case> cases = {
        {"no tokens", {1}, 0, 0, 1},
        {"negative n_past", {1}, 1, -1, 1},
        {"no threads", {1}, 1, 0, 0},
        {"past the context", {1, 2, 3}, 3, 14, 1},
        {"at the context end", {1}, 1, 16, 1},
        {"negative id", {-1}, 1, 0, 1},
        {"id n_vocab", {300}, 1, 0, 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal returns 1 and changes nothing: the cache count and the logits, compared bit
        // for bit, stay as the first evaluation left them. The accepted call has to come after
        // this loop, since it replaces both.
        EXPECT_EQ(quiet([&] { return llama_v3_eval(ctx, c.toks.data(), c.n, c.n_past, c.threads); }), 1);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 2);
        EXPECT_EQ(0, memcmp(before.data(), llama_v3_get_logits(ctx), before.size() * 4));
    }
    // The last position of the context is fine.
    EXPECT_EQ(llama_v3_eval(ctx, ok.data(), 1, 15, 1), 0);
    EXPECT_EQ(quiet([&] { return llama_v3_eval_export(ctx, "/tmp/never"); }), 1);
    llama_v3_free(ctx);
}

TEST_F(Fixture, QuantizedFilesLoadAndOldBlocksAreRefused) {
    shape s;
    s.n_embd = 256;  // whole k-quant blocks
    s.n_head = 4;
    s.n_rot = 64;
    s.n_mult = 256;
    s.n_layer = 1;
    const model m = random_model(s, 9);
    struct Case {
        uint32_t type, ftype;
    };
    // Each pair is the tensor type and the file type written in the header. They are separate
    // numberings and often differ, as in 12 with 15. Only loading and a finite logit are checked
    // here; Q4_0 is held to a numeric bound in the test before.
    for (const Case & c : std::vector<Case>{{1, 1}, {2, 2}, {3, 3}, {6, 8}, {7, 9}, {8, 7}, {10, 10}, {11, 12}, {12, 15},
                                            {13, 17}, {14, 18}}) {
        SCOPED_TRACE(c.type);
        llama_v3_context * ctx = open(m, 16, true, 1, false, 4, c.type, c.ftype);
        ASSERT_NE(ctx, nullptr);
        const std::vector<int> toks = {1, 2, 3};
        EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 3, 0, 2), 0);
        EXPECT_TRUE(std::isfinite(llama_v3_get_logits(ctx)[0]));
        llama_v3_free(ctx);
    }
    // Quantized blocks of 'ggjt' v1 and v2 files are not today's blocks.
    for (int fv : {2, 3}) {
        // The format argument 2 or 3 combined with Q4_0 must give null, so there is no context to
        // free.
        EXPECT_EQ(open(m, 16, true, 1, false, fv, 2, 2), nullptr) << fv;
    }
    // F16 in a 'ggjt' v1 file is the same bytes: it loads.
    llama_v3_context * f16 = open(m, 16, true, 1, false, 2, 1, 1);
    EXPECT_NE(f16, nullptr);
    llama_v3_free(f16);
}

TEST_F(Fixture, LoadRulesFromTheHeader) {
    // Loads a file that has a header and four vocabulary entries but no tensors. vocab_only lets
    // the load succeed without them, so the rules for the largest models can be tested with a tiny
    // file. Returns the model's description, or an empty string when the load is refused.
    auto header_only = [&](uint32_t layers, uint32_t n_mult, uint32_t n_head, uint32_t n_embd, uint32_t n_rot, int n_gqa,
                           std::string * log) {
        file f = file_for(4);
        // The 4 has to match the number of vocabulary entries set on the next line. The last 1 is
        // the file type that makes the descriptions end in "mostly F16".
        f.hdr = {MAGIC_GGJT, true, 3, 4, n_embd, n_mult, n_head, layers, n_rot, 1};
        f.vocab = {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}};
        EXPECT_TRUE(write(path, f));
        llama_v3_context_params p = llama_v3_context_default_params();
        p.vocab_only = true;
        p.n_gqa = n_gqa;
        // A lambda converts to a plain function pointer only if it captures nothing, so the text
        // goes to a static. It outlives the call and is cleared each time.
        static std::string captured;
        captured.clear();
        llama_v3_log_set([](llama_v3_log_level, const char * t, void *) { captured += t; }, nullptr);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), p);
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        llama_v3_log_set(nullptr, nullptr);
        // Messages can come through the log callback or on stderr, so the cases search both joined
        // together.
        if (log) *log = captured + err;
        std::string type;
        if (model) {
            char buf[64];
            llama_v3_model_type(model, buf, sizeof(buf));
            type = buf;
            llama_v3_free_model(model);
        }
        return type;
    };
    std::string log;
    struct Case {
        uint32_t layers, n_mult, n_head, n_embd, n_rot;
        int n_gqa;
        const char * type;   // "" for a refused load
        const char * log;    // a part of the load's messages
    };
    // The accepted rows all have n_rot = n_embd / n_head, here 128. In the first row 2/3 of 4 *
    // 4096 is 10922, rounded up to a multiple of 256: 43 * 256 = 11008. At 80 layers n_mult or the
    // given factor tells 70B from 65B. The 48-layer size sets the factor to 8, so 52 heads are
    // refused, as 52 % 8 = 4.
    const std::vector<Case> cases = {
        {26, 256, 32, 4096, 128, 1, "LLaMA 3B mostly F16", "n_ff       = 11008"},
        {20, 256, 32, 4096, 128, 1, "LLaMA 7B mostly F16", ""},
        {32, 256, 32, 4096, 128, 1, "LLaMA 7B mostly F16", ""},
        {40, 256, 40, 5120, 128, 1, "LLaMA 13B mostly F16", ""},
        {48, 256, 64, 8192, 128, 1, "LLaMA 34B mostly F16", "setting GQA to 8"},
        {60, 256, 52, 6656, 128, 1, "LLaMA 30B mostly F16", ""},
        {80, 256, 64, 8192, 128, 1, "LLaMA 65B mostly F16", ""},
        {80, 4096, 64, 8192, 128, 1, "LLaMA 70B mostly F16", "n_ff       = 28672"},
        {80, 5504, 64, 8192, 128, 8, "LLaMA 70B mostly F16", "assuming 70B model"},
        {33, 256, 32, 4096, 128, 1, "", "has no known size"},
        {100, 256, 32, 4096, 128, 1, "", "has no known size"},
        {48, 256, 52, 6656, 128, 1, "", "n_head % n_gqa == 0"},
        {32, 256, 0, 4096, 128, 1, "", "n_head is 0"},
        {32, 256, 32, 4090, 127, 1, "", "not a positive multiple"},
        {32, 256, 32, 4096, 64, 1, "", "n_rot 64 differs"},
        {32, 0, 32, 4096, 128, 1, "", "n_mult is 0"},
        {32, 256, 32, 4096, 128, 0, "", "n_gqa 0 is not positive"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.layers) + " layers, n_mult " + std::to_string(c.n_mult));
        EXPECT_EQ(header_only(c.layers, c.n_mult, c.n_head, c.n_embd, c.n_rot, c.n_gqa, &log), c.type);
        // An empty expected text is found in any log, so those rows check the description alone.
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // The multiplier steps up just past a limit: 512 still gives 1, 513 gives 2, and 1025, just
    // past 1024, gives 4.
    EXPECT_EQ(get_blas_batch_mul3(512), 1);
    EXPECT_EQ(get_blas_batch_mul3(513), 2);
    EXPECT_EQ(get_blas_batch_mul3(1025), 4);
}

TEST(LlamaV3Placement, IsAPureFunctionOfLayersAndLowVram) {
    const int L = 32;
    struct Case {
        int g;
        bool low;
        int first;
        llama_v3_backend norm, output;
        bool v, kq;
        int reported;
    };
    const auto C = LLAMA_V3_BACKEND_CPU, G = LLAMA_V3_BACKEND_GPU, S = LLAMA_V3_BACKEND_GPU_SPLIT;
    // The first GPU layer is 32 - g and is not clamped, so 99 gives -67. Each step past the layer
    // count moves one more part: 33 the norm and output, 34 the values, 35 the keys and queries.
    // The reported number stops at 32 + 3 = 35. With low VRAM the norm stays on the CPU and the
    // report stops at 33, though both cache flags remain set.
    const std::vector<Case> cases = {
        {0, false, 32, C, C, false, false, 0},  {10, false, 22, C, C, false, false, 10},
        {32, false, 0, C, C, false, false, 32}, {33, false, -1, G, S, false, false, 33},
        {34, false, -2, G, S, true, false, 34}, {35, false, -3, G, S, true, true, 35},
        {99, false, -67, G, S, true, true, 35}, {35, true, -3, C, S, true, true, 33},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.g);
        const llama_v3_placement p = llama_v3_place(c.g, L, c.low);
        EXPECT_EQ(p.first_gpu_layer, c.first);
        EXPECT_EQ(p.norm, c.norm);
        EXPECT_EQ(p.output, c.output);
        EXPECT_EQ(p.offload_v, c.v);
        EXPECT_EQ(p.offload_kq, c.kq);
        EXPECT_EQ(p.reported, c.reported);
        // The layer matrices depend only on whether GPU layers were asked for, not on how many.
        EXPECT_EQ(p.layer_matrices, c.g > 0 ? S : C);
        EXPECT_EQ(p.vram_scratch, !c.low);
    }
}

TEST_F(Fixture, GpuLayersOnACpuMachineRunOnTheCpu) {
    const model m = random_model(shape{}, 4);
    ASSERT_TRUE(write(path, model_file(m, 4, 0, 0)));
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 16;
    // More than the model's layers are asked for. The load must still succeed, say that the CPU
    // runs them, and give a context that evaluates.
    p.n_gpu_layers = 99;
    // Static for the same reason as in LoadRulesFromTheHeader: the callback cannot capture a
    // local.
    static std::string captured;
    captured.clear();
    llama_v3_log_set([](llama_v3_log_level, const char * t, void *) { captured += t; }, nullptr);
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    llama_v3_log_set(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(captured.find("no GPU is available; the CPU runs all 2 layers"), std::string::npos) << captured;
    const std::vector<int> toks = {1, 2};
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 2, 0, 1), 0);
    llama_v3_free(ctx);
}

TEST_F(Fixture, TokenizerMergesByScoreAndFallsBackToBytes) {
    shape s;
    s.n_vocab = 1000;
    const model m = random_model(s, 2);
    llama_v3_context * ctx = open(m);
    ASSERT_NE(ctx, nullptr);
    // Joins the pieces of the ids. An id outside the vocabulary gives a null pointer, as checked
    // below, so only ids from the tokenizer belong here.
    auto text_of = [&](const std::vector<int> & ids) {
        std::string s;
        for (int id : ids) s += llama_v3_token_to_str(ctx, id);
        return s;
    };
    // The escaped bytes are one three-byte character. Whether it comes as one piece or as three
    // byte pieces, joining the texts must restore it exactly.
    const std::string text = "Hello world, the truth\xE2\x82\xAC!";
    const auto ids = llama_v3_tokenize(ctx, text, true);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], 1);
    // The first id is the start id, which has no counterpart in the text, so it is left out of the
    // comparison.
    EXPECT_EQ(text_of(std::vector<int>(ids.begin() + 1, ids.end())), text);
    // " world" is one piece of the vocabulary.
    bool found = false;
    for (int id : ids) found |= std::string(llama_v3_token_to_str(ctx, id)) == " world";
    EXPECT_TRUE(found);
    // Empty text gives no ids, not even the start id that was asked for.
    EXPECT_TRUE(llama_v3_tokenize(ctx, "", true).empty());
    int small[2];
    // When the buffer is too small the flat form returns the needed count negated, start id
    // included, so a caller can size its buffer from the result.
    EXPECT_EQ(quiet([&] { return llama_v3_tokenize(ctx, "abcdef", small, 2, true); }), -(int)llama_v3_tokenize(ctx, "abcdef", true).size());
    EXPECT_EQ(llama_v3_token_to_str(ctx, -1), nullptr);
    EXPECT_EQ(llama_v3_token_to_str(ctx, 1000), nullptr);
    llama_v3_free(ctx);
}
