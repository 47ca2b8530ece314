// MPT runtime: the forward pass against a double-precision reference (ALiBi slopes from
// alibi_bias_max for any head count, the clamp of the fused projection, the tied output), all-logits
// evaluation, the context rule, damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-cpu.h"
#include "mpt_model.h"
#include "neox_mpt_writer.h"
#include "qlmk_fixtures.h"
#include "test_neox_mpt_reference.h"

using namespace neox_mpt_fx;

namespace {

struct Loaded {
    mpt_model m;
    gpt_vocab vocab;
    ~Loaded() { release(); }
    void release() {
        mpt_free(m);
    }
    bool load(const std::string & path, int requested_ctx = 64) {
        release();
        m = mpt_model();
        m.hparams.n_ctx = requested_ctx;
        return mpt_model_load(path, m, vocab, 0);
    }
    bool eval(int n_past, const std::vector<int> & tokens, std::vector<float> & logits, bool all = false) {
        size_t w = 0;
        return mpt_eval(m, 2, n_past, tokens, logits, all, w, true);
    }
};

// The type the products' inputs take with weights stored as st (4-bit weights multiply 8-bit inputs).
gpt_reference::rounding::product input_of(Store st) {
    using P = gpt_reference::rounding::product;
    return st == Store::F32 ? P::none : st == Store::F16 ? P::f16 : P::q8_0;
}
// The bound of the runtime's logits against the exact pass over tokens (neox_mpt_ref::typed_bound):
// batches under 32 tokens take the fused attention, longer ones the product form.
double bound_of(const Model & m, const std::vector<int> & tokens, Store st, bool product_form, bool fused) {
    return neox_mpt_ref::typed_bound(m, tokens, input_of(st), true, product_form, fused);
}

double max_abs_diff(const float * a, const std::vector<double> & b) {
    double m = 0;
    for (size_t i = 0; i < b.size(); ++i) m = std::fmax(m, std::fabs((double)a[i] - b[i]));
    return m;
}

const std::vector<int> kTokens = {5, 17, 42, 3, 88, 23, 61, 9, 70, 33, 12};

struct RefCase {
    const char * name;
    int d_model, n_heads;
    float alibi_bias_max, clip_qkv;
    Store store;
};

class MptReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(MptReference, AllLogitsAndTokenByTokenMatchTheDefinition) {
    const RefCase & c = GetParam();
    MptParams p;
    p.d_model = c.d_model;
    p.n_heads = c.n_heads;
    p.alibi_bias_max = c.alibi_bias_max;
    p.clip_qkv = c.clip_qkv;
    p.store = c.store;
    const Model model = make_mpt(p);
    qlmk_fixtures::TempDir dir("mpt");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, model, mpt_header(model, ftype_of(c.store))));
    Loaded L;
    ASSERT_TRUE(L.load(path));
    const auto ref = neox_mpt_ref::forward(model, kTokens);
    const size_t V = model.n_vocab;
    const double tol = bound_of(model, kTokens, c.store, false, true);  // every batch here is short

    std::vector<float> logits;
    ASSERT_TRUE(L.eval(0, kTokens, logits, true));
    ASSERT_EQ(logits.size(), kTokens.size() * V);
    for (size_t i = 0; i < kTokens.size(); ++i) {
        EXPECT_LT(max_abs_diff(&logits[i * V], ref[i]), tol) << c.name << " all-logits row " << i;
    }
    double worst = 0;
    for (size_t i = 0; i < kTokens.size(); ++i) worst = std::max(worst, max_abs_diff(&logits[i * V], ref[i]));
    printf("%s: largest error of all logits %.2e, bound %.2e\n", c.name, worst, tol);
    ASSERT_TRUE(L.eval(0, kTokens, logits));
    ASSERT_EQ(logits.size(), V);
    EXPECT_LT(max_abs_diff(logits.data(), ref.back()), tol) << c.name << " last";
    for (size_t i = 0; i < kTokens.size(); ++i) {
        ASSERT_TRUE(L.eval((int)i, {kTokens[i]}, logits));
        EXPECT_LT(max_abs_diff(logits.data(), ref[i]), tol) << c.name << " position " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MptReference,
    ::testing::Values(RefCase{"four_heads", 32, 4, 8.0f, 0.0f, Store::F32},
                      RefCase{"six_heads", 48, 6, 8.0f, 0.0f, Store::F32},
                      RefCase{"twelve_heads_bias4", 48, 12, 4.0f, 0.0f, Store::F32},
                      RefCase{"clamped", 32, 4, 8.0f, 0.25f, Store::F32},
                      RefCase{"f16", 64, 4, 8.0f, 0.0f, Store::F16},
                      RefCase{"q4_0", 64, 4, 8.0f, 0.0f, Store::Q4_0}),
    [](const ::testing::TestParamInfo<RefCase> & i) { return std::string(i.param.name); });

// Every batch takes the fused attention: batches of 64 or more its tiled form (F32 sums), shorter
// ones its row form. Both agree with the definition, and with each other across a batch boundary.
TEST(Mpt, LongBatchesMatchTheDefinition) {
    MptParams p;
    p.d_model = 48;
    p.n_heads = 6;
    p.clip_qkv = 0.5f;
    p.max_seq_len = 96;
    const Model model = make_mpt(p);
    qlmk_fixtures::TempDir dir("mpt");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, model, mpt_header(model, 0)));
    Loaded L;
    ASSERT_TRUE(L.load(path, 96));
    std::vector<int> tokens;
    for (int i = 0; i < 80; ++i) tokens.push_back((i * 37 + 11) % model.n_vocab);
    const auto ref = neox_mpt_ref::forward(model, tokens);
    const size_t V = model.n_vocab;
    const double tol = bound_of(model, tokens, Store::F32, true, true);
    std::vector<float> logits;
    for (int first : {40, 72}) {  // the row form, then the tiled form, for the first batch
        ASSERT_TRUE(L.eval(0, std::vector<int>(tokens.begin(), tokens.begin() + first), logits, true));
        for (int i = 0; i < first; ++i) EXPECT_LT(max_abs_diff(&logits[i * V], ref[i]), tol) << "row " << i << " of " << first;
        ASSERT_TRUE(L.eval(first, std::vector<int>(tokens.begin() + first, tokens.end()), logits));
        EXPECT_LT(max_abs_diff(logits.data(), ref.back()), tol) << "after a first batch of " << first;
    }
}

// The reference's slopes are MPT's own: powers of two of the head count, and the interleave otherwise.
TEST(Mpt, ReferenceSlopes) {
    const auto s8 = neox_mpt_ref::mpt_slopes(8, 8.0);
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(s8[i], std::pow(2.0, -(i + 1)));
    const auto s6 = neox_mpt_ref::mpt_slopes(6, 8.0);
    const double want6[] = {1 / 4.0, 1 / 16.0, 1 / 64.0, 1 / 256.0, 1 / 2.0, 1 / 8.0};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(s6[i], want6[i]);
}

// The third generation's activation goes to the threads as rows of 256 where the input allows: the
// same bits and shape as the operation on the input as it is, for one token's row, several rows, a
// size that does not split and a single row of 256, across both saturated ranges.
TEST(GptLibV3, GeluByRowsKeepsEveryValueAndTheShape) {
    struct Case {
        int64_t ne0, ne1;
    } cases[] = {{8192, 1}, {2048, 3}, {100, 3}, {256, 1}, {768, 5}};
    for (const Case & c : cases) {
        ggml_init_params ip = {64u << 20, nullptr, false};
        ggml_context * ctx = ggml_init(ip);
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ne0, c.ne1);
        float * v = (float *)x->data;
        for (int64_t i = 0; i < c.ne0 * c.ne1; ++i) v[i] = -12.0f + 24.0f * (float)((i * 7919) % 1000) / 999.0f;
        ggml_tensor * a = gpt_lib_v3::gelu(ctx, x);
        ggml_tensor * b = ggml_gelu(ctx, x);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, a);
        ggml_build_forward_expand(g, b);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 4), GGML_STATUS_SUCCESS);
        const std::string what = std::to_string(c.ne0) + " x " + std::to_string(c.ne1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(a->ne[i], b->ne[i]) << what;
        ASSERT_TRUE(ggml_is_contiguous(a) && ggml_is_contiguous(b)) << what;
        EXPECT_EQ(std::memcmp(a->data, b->data, ggml_nbytes(b)), 0) << what;
        ggml_free(ctx);
    }
}

// n_ctx is the smaller of the request and max_seq_len, and the memories hold that many positions.
TEST(Mpt, ContextIsTheSmallerOfRequestAndMaxSeqLen) {
    MptParams p;
    const Model model = make_mpt(p);  // max_seq_len 64
    qlmk_fixtures::TempDir dir("mpt");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, model, mpt_header(model, 0)));
    for (auto [req, want] : std::vector<std::pair<int, int>>{{4096, 64}, {16, 16}}) {
        Loaded L;
        ASSERT_TRUE(L.load(path, req));
        EXPECT_EQ(L.m.hparams.n_ctx, want);
        EXPECT_EQ(ggml_nelements(L.m.key_memory), (int64_t)model.n_embd * model.n_layer * want);
        std::vector<float> logits;
        EXPECT_TRUE(L.eval(want - 1, {1}, logits));
        EXPECT_FALSE(L.eval(want, {1}, logits));  // never past the memories
    }
}

// Damaged files fail (a byte-size mismatch too: MPT never retries) and leave no context behind.
TEST(Mpt, DamagedAndTruncatedFilesFail) {
    MptParams p;
    p.n_layers = 1;
    const Model model = make_mpt(p);
    qlmk_fixtures::TempDir dir("mpt");
    const std::string path = dir.file("bad.bin");
    auto h = [&](int i, uint32_t v) {
        std::vector<uint32_t> w = mpt_header(model, 0);
        w[i] = v;
        return w;
    };
    uint32_t nan_bits = 0x7fc00000u;
    const std::vector<std::vector<uint32_t>> headers = {
        h(2, 0), h(2, 5), h(0, 0), h(1, 0), h(3, 0xFFFFFFFFu), h(4, 1u << 24), h(7, 4), h(7, 2004), h(5, nan_bits),
    };
    for (const auto & hd : headers) {
        ASSERT_TRUE(write_legacy(path, model, hd));
        Loaded L;
        EXPECT_FALSE(L.load(path));
        EXPECT_EQ(L.m.tensor_context, nullptr);
    }
    RecordEdit e;
    e.edit = [](const Tensor & t, int32_t &, int32_t & code, int32_t &, int32_t &) {
        if (t.name == "transformer.blocks.0.attn.Wqkv.weight") code = 1;
        return true;
    };
    ASSERT_TRUE(write_legacy(path, model, mpt_header(model, 0), -1, &e));
    {
        Loaded L;
        EXPECT_FALSE(L.load(path));
        EXPECT_EQ(L.m.tensor_context, nullptr);
    }
    const std::string full = dir.file("full.bin");
    ASSERT_TRUE(write_legacy(full, model, mpt_header(model, 0)));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(full, bytes));
    for (size_t n : {size_t(0), size_t(10), size_t(36), size_t(37), size_t(300), bytes.size() / 2, bytes.size() - 1}) {
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)));
        Loaded L;
        EXPECT_FALSE(L.load(path)) << "cut at " << n;
    }
}

}  // namespace

#include "test_neox_mpt_llama.h"

namespace {

int argmax(const std::vector<float> & v) {
    int best = 0;
    for (int i = 1; i < (int)v.size(); ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

// Teacher-forced greedy check: fed the other implementation's greedy tokens, this runtime ranks each
// of them first, or within tol of its own best logit (a near tie that rounding may decide either way:
// with both implementations within b of the exact pass, their choices differ by at most 4 b).
void expect_same_greedy(const std::vector<std::vector<float>> & logits, const std::vector<int> & want, float tol,
                        const std::string & what) {
    int exact = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const int best = argmax(logits[i]);
        exact += best == want[i];
        EXPECT_GE(logits[i][want[i]], logits[i][best] - tol) << what << " step " << i;
    }
    EXPECT_GE(exact, (int)want.size() - 2) << what;
}

// The same weights written as GGUF run by llama.cpp (mpt: ALiBi, clamp, tied output) give the same
// greedy tokens.
TEST(Mpt, GreedyTokensMatchLlamaCppOnTheSameWeights) {
    struct Row {
        Store store;
        int n_heads;
        float clip;
    } rows[] = {{Store::F32, 4, 0.0f}, {Store::F32, 6, 0.5f}, {Store::Q4_0, 4, 0.0f}};
    for (const Row & r : rows) {
        MptParams p;
        p.d_model = r.n_heads == 6 ? 96 : 64;
        p.n_heads = r.n_heads;
        p.clip_qkv = r.clip;
        p.store = r.store;
        p.weight_std = 0.3f;
        const Model model = make_mpt(p);
        qlmk_fixtures::TempDir dir("mpt");
        const std::string legacy = dir.file("m.bin"), gguf = dir.file("m.gguf");
        ASSERT_TRUE(write_legacy(legacy, model, mpt_header(model, ftype_of(r.store))));
        ASSERT_TRUE(write_gguf(gguf, model));
        const std::vector<int> prompt = {5, 17, 42, 3, 88, 23};
        const std::vector<int> want = neox_mpt_llama::greedy(gguf, prompt, 16);
        ASSERT_EQ(want.size(), 16u);

        Loaded L;
        ASSERT_TRUE(L.load(legacy, 64));
        std::vector<float> logits;
        std::vector<std::vector<float>> steps;
        ASSERT_TRUE(L.eval(0, prompt, logits));
        int n_past = (int)prompt.size();
        for (int tok : want) {
            steps.push_back(logits);
            ASSERT_TRUE(L.eval(n_past++, {tok}, logits));
        }
        std::vector<int> seq = prompt;
        seq.insert(seq.end(), want.begin(), want.end());
        const float tol = (float)(4 * bound_of(model, seq, r.store, true, true));  // llama.cpp's form may be either
        expect_same_greedy(steps, want, tol, "store " + std::to_string((int)r.store) + " heads " + std::to_string(r.n_heads));
    }
}

}  // namespace
