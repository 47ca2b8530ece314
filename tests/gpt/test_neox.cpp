// GPT-NeoX runtimes of both generations: loading every format's header, the byte-size retry, the
// format-400 record codes, damaged files, and the forward pass against a double-precision
// reference, in a batch and token by token, in both residual forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "ggml-backend.h"
#include "ggml_v2.h"
#include "neox_model.h"
#include "neox_mpt_writer.h"
#include "qlmk_fixtures.h"
#include "test_neox_mpt_llama.h"
#include "test_neox_mpt_reference.h"

using namespace neox_mpt_fx;

namespace {

// Loads under a format with the generation that serves it; the record's n_ctx is the request.
struct Loaded {
    gpt_neox_v2_model v2;
    gpt_neox_model v3;
    int format = 0;
    gpt_vocab vocab;
    ~Loaded() { release(); }
    void release() {
        if (v2.tensor_context) ggml_v2_free(v2.tensor_context);
        v3.repacked.reset();
        if (v3.tensor_context) ggml_free(v3.tensor_context);
        v2.tensor_context = nullptr;
        v3.tensor_context = nullptr;
    }
    bool v3_gen() const { return format >= 405; }
    LoadOutcome load(const std::string & path, int fmt, int requested_ctx = 16, float base = 10000.0f, float scale = 1.0f) {
        release();
        format = fmt;
        v2 = gpt_neox_v2_model();
        v3 = gpt_neox_model();
        v2.hparams.n_ctx = v3.hparams.n_ctx = requested_ctx;
        v3.hparams.rope_freq_base = base;
        v3.hparams.rope_freq_scale = scale;
        if (v3_gen()) return gpt_neox_model_load(path, v3, vocab, (FileFormat)fmt, 0);
        SetQuantsUnshuffled(fmt == 403 || fmt == 404);
        return gpt_neox_v2_model_load(path, v2, vocab, (FileFormat)fmt);
    }
    const gpt_neox_hparams & hp() const { return v3_gen() ? v3.hparams : v2.hparams; }
    bool eval(int n_past, const std::vector<int> & tokens, std::vector<float> & logits) {
        size_t w = 0;
        return v3_gen() ? gpt_neox_eval(v3, 2, n_past, tokens, logits, w, true)
                        : gpt_neox_v2_eval(v2, 2, n_past, tokens, logits, w);
    }
};

int header_words(int format) { return (format <= 402) ? 7 : 8; }

// The type the products' inputs take with weights stored as st (the 4-bit weights multiply 8-bit
// inputs in both generations).
gpt_reference::rounding::product input_of(Store st) {
    using P = gpt_reference::rounding::product;
    return st == Store::F32 ? P::none : st == Store::F16 ? P::f16 : P::q8_0;
}
// The bound of one generation's logits against the exact pass over tokens (the product form of the
// attention: neox_mpt_ref::typed_bound).
double bound_of(const Model & m, const std::vector<int> & tokens, Store st, bool third_generation,
                const neox_mpt_ref::Options & o = neox_mpt_ref::Options()) {
    return neox_mpt_ref::typed_bound(m, tokens, input_of(st), third_generation, true, false, o);
}

double max_abs_diff(const std::vector<float> & a, const std::vector<double> & b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs((double)a[i] - b[i]));
    return m;
}

const std::vector<int> kTokens = {5, 17, 42, 3, 88, 23, 61, 9, 70, 33};

struct RefCase {
    const char * name;
    int format;
    Store store;
    int par_res;  // what the file means; for 400-402 the format decides
    uint32_t ftype_word;
};

class NeoxReference : public ::testing::TestWithParam<RefCase> {};

// The batch's last logits and every position evaluated token by token match the reference.
TEST_P(NeoxReference, BatchAndTokenByTokenMatchTheDefinition) {
    const RefCase & c = GetParam();
    NeoxParams p;
    p.store = c.store;
    p.par_res = c.par_res;
    p.n_embd = 64;  // a whole Q4_0 block per row; four heads of 16 rotated on their first 4 dimensions
    p.n_rot = 4;
    SetQuantsUnshuffled(c.format == 403 || c.format == 404);  // the layout the file is written in
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, neox_header(m, header_words(c.format), c.ftype_word)));

    Loaded L;
    ASSERT_EQ(L.load(path, c.format), LOAD_OK);
    EXPECT_EQ(L.hp().par_res, c.par_res);
    neox_mpt_ref::Options o;
    const auto ref = neox_mpt_ref::forward(m, kTokens, o);
    const double tol = bound_of(m, kTokens, c.store, c.format >= 405, o);

    std::vector<float> logits;
    ASSERT_TRUE(L.eval(0, kTokens, logits));
    ASSERT_EQ(logits.size(), (size_t)m.n_vocab);
    const double batch_err = max_abs_diff(logits, ref.back());
    EXPECT_LT(batch_err, tol) << c.name << " batch";
    printf("%s: max abs error of the batch's last logits %.2e, bound %.2e\n", c.name, batch_err, tol);

    for (size_t i = 0; i < kTokens.size(); ++i) {
        ASSERT_TRUE(L.eval((int)i, {kTokens[i]}, logits));
        EXPECT_LT(max_abs_diff(logits, ref[i]), tol) << c.name << " position " << i;
    }
    // A second batch continues the first one's memories.
    ASSERT_TRUE(L.eval(0, std::vector<int>(kTokens.begin(), kTokens.begin() + 6), logits));
    ASSERT_TRUE(L.eval(6, std::vector<int>(kTokens.begin() + 6, kTokens.end()), logits));
    EXPECT_LT(max_abs_diff(logits, ref.back()), tol) << c.name << " two batches";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NeoxReference,
    ::testing::Values(RefCase{"v2_401_f32_parallel", 401, Store::F32, 1, 0},
                      RefCase{"v2_402_f32_sequential", 402, Store::F32, 0, 0},
                      RefCase{"v2_403_f16_parallel", 403, Store::F16, 1, 1001},
                      RefCase{"v2_404_f16_sequential", 404, Store::F16, 0, 1001},
                      RefCase{"v2_401_q4_0", 401, Store::V2_Q4_0, 1, 2},
                      RefCase{"v3_405_f32_parallel", 405, Store::F32, 1, 0},
                      RefCase{"v3_406_f16_sequential", 406, Store::F16, 0, 1},
                      RefCase{"v3_405_q4_0", 405, Store::Q4_0, 1, 2002}),
    [](const ::testing::TestParamInfo<RefCase> & i) { return std::string(i.param.name); });

// Batches of 64 tokens or more take the fused attention on the current ggml (the values copied by
// position out of the channel-major memory); they agree with the definition alone, after positions
// the short-batch form stored, and before positions it goes on to read.
TEST(Neox, ThirdGenerationLongBatchesMatchTheDefinition) {
    std::vector<int> ids;
    for (int i = 0; i < 80; ++i) ids.push_back((i * 29 + 7) % 128);
    const std::vector<int> head(ids.begin(), ids.begin() + 8), tail(ids.begin() + 8, ids.end());
    const std::vector<int> body(ids.begin(), ids.begin() + 72), last(ids.begin() + 72, ids.end());
    for (int par_res : {1, 0}) {
        NeoxParams p;
        p.store = Store::F16;
        p.par_res = par_res;
        p.n_embd = 64;
        p.n_rot = 4;
        p.n_ctx = 96;
        const Model m = make_neox(p);
        qlmk_fixtures::TempDir dir("neox-long");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, m, neox_header(m, header_words(405), 1)));
        Loaded L;
        ASSERT_EQ(L.load(path, 405, 96), LOAD_OK);
        const auto ref = neox_mpt_ref::forward(m, ids, neox_mpt_ref::Options());
        const double tol = 2e-2;  // the bound of the F16 short-batch cases above
        std::vector<float> logits;
        ASSERT_TRUE(L.eval(0, ids, logits));
        EXPECT_LT(max_abs_diff(logits, ref.back()), tol) << "one batch of 80, par_res " << par_res;
        for (size_t i = 0; i < head.size(); ++i) ASSERT_TRUE(L.eval((int)i, {head[i]}, logits));
        ASSERT_TRUE(L.eval(8, tail, logits));
        EXPECT_LT(max_abs_diff(logits, ref.back()), tol) << "8 one by one, then a batch of 72, par_res " << par_res;
        ASSERT_TRUE(L.eval(0, body, logits));
        EXPECT_LT(max_abs_diff(logits, ref[71]), tol) << "a batch of 72, par_res " << par_res;
        for (size_t i = 0; i < last.size(); ++i) {
            ASSERT_TRUE(L.eval(72 + (int)i, {last[i]}, logits));
            EXPECT_LT(max_abs_diff(logits, ref[72 + i]), tol) << "position " << 72 + i << ", par_res " << par_res;
        }
    }
}

// The third generation takes the RoPE base and scale from the record.
TEST(Neox, ThirdGenerationRopeSettings) {
    NeoxParams p;
    p.n_rot = 6;
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, neox_header(m, 8, 0)));
    Loaded L;
    ASSERT_EQ(L.load(path, 405, 16, 5000.0f, 0.5f), LOAD_OK);
    neox_mpt_ref::Options o;
    o.rope_base = 5000.0;
    o.rope_scale = 0.5;
    const auto ref = neox_mpt_ref::forward(m, kTokens, o);
    std::vector<float> logits;
    ASSERT_TRUE(L.eval(0, kTokens, logits));
    EXPECT_LT(max_abs_diff(logits, ref.back()), bound_of(m, kTokens, Store::F32, true, o));
}

// A third-generation file that rotates no dimensions (n_rot 0) evaluates as the definition says,
// the heads left as they are.
TEST(Neox, WithoutRotationMatchesTheDefinition) {
    NeoxParams p;
    p.n_rot = 0;
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, neox_header(m, 8, 0)));
    const auto ref = neox_mpt_ref::forward(m, kTokens, neox_mpt_ref::Options());
    for (int format : {405}) {
        Loaded L;
        ASSERT_EQ(L.load(path, format), LOAD_OK) << format;
        std::vector<float> logits;
        ASSERT_TRUE(L.eval(0, kTokens, logits)) << format;
        EXPECT_LT(max_abs_diff(logits, ref.back()), bound_of(m, kTokens, Store::F32, true)) << format;
    }
}

// The two generations agree on the same F16 weights, in both residual forms.
TEST(Neox, SecondAndThirdGenerationAgreeOnF16Weights) {
    for (int par_res : {1, 0}) {
        NeoxParams p;
        p.store = Store::F16;
        p.par_res = par_res;
        const Model m = make_neox(p);
        qlmk_fixtures::TempDir dir("neox");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, m, neox_header(m, 8, 1001)));
        Loaded a, b;
        ASSERT_EQ(a.load(path, par_res ? 403 : 404), LOAD_OK);
        ASSERT_EQ(b.load(path, par_res ? 405 : 406), LOAD_OK);
        std::vector<float> la, lb;
        ASSERT_TRUE(a.eval(0, kTokens, la));
        ASSERT_TRUE(b.eval(0, kTokens, lb));
        double d = 0;
        for (size_t i = 0; i < la.size(); ++i) d = std::fmax(d, std::fabs(la[i] - lb[i]));
        // Each within its bound of the exact pass.
        EXPECT_LT(d, bound_of(m, kTokens, Store::F16, false) + bound_of(m, kTokens, Store::F16, true)) << "par_res " << par_res;
    }
}

// Where par_res comes from, per format, and the context rule of each generation.
TEST(Neox, HeaderWordsByFormat) {
    struct Row {
        int format, words, file_par_res, want_par_res, requested_ctx, want_ctx;
    } rows[] = {
        {400, 7, 1, 1, 100, 64}, {401, 7, 1, 1, 100, 64}, {402, 7, 1, 0, 8, 64}, {403, 8, 0, 0, 100, 64},
        {404, 8, 1, 1, 8, 64},   {405, 8, 0, 0, 100, 100}, {406, 8, 1, 1, 8, 64},
    };
    NeoxParams p;
    const Model m = make_neox(p);
    for (const Row & r : rows) {
        Model mm = m;
        mm.par_res = r.file_par_res;
        qlmk_fixtures::TempDir dir("neox");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, mm, neox_header(mm, r.words, 0)));
        Loaded L;
        ASSERT_EQ(L.load(path, r.format, r.requested_ctx), LOAD_OK) << r.format;
        EXPECT_EQ(L.hp().par_res, r.want_par_res) << r.format;
        EXPECT_EQ(L.hp().n_ctx, r.want_ctx) << r.format;
        const int64_t mem = (int64_t)mm.n_embd * mm.n_layer * r.want_ctx;
        EXPECT_EQ(L.v3_gen() ? ggml_nelements(L.v3.key_memory) : ggml_v2_nelements(L.v2.key_memory), mem);
    }
}

// Format 400 reads the older element-type codes (5 = Q4_2); the newer codes call the same record
// Q4_3, a byte-size mismatch that asks for another format; code 4 is unknown to 400.
TEST(Neox, Format400RecordCodesAndTheByteSizeRetry) {
    NeoxParams p;
    p.store = Store::V2_Q4_2;
    SetQuantsUnshuffled(false);
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string old_codes = dir.file("old.bin"), code4 = dir.file("code4.bin");
    ASSERT_TRUE(write_legacy(old_codes, m, neox_header(m, 7, 5), record_code(Store::V2_Q4_2, true)));
    ASSERT_TRUE(write_legacy(code4, m, neox_header(m, 7, 5), 4));

    Loaded L;
    EXPECT_EQ(L.load(old_codes, 400), LOAD_OK);
    std::vector<float> logits;
    ASSERT_TRUE(L.eval(0, kTokens, logits));
    const std::vector<double> ref = neox_mpt_ref::forward(m, kTokens).back();
    double largest = 0;
    for (double v : ref) largest = std::max(largest, std::fabs(v));
    EXPECT_GT(largest, 0.1);  // the blocks decode to the model's weights, not to zeros
    EXPECT_LT(max_abs_diff(logits, ref), bound_of(m, kTokens, Store::V2_Q4_2, false));

    EXPECT_EQ(L.load(old_codes, 401), LOAD_RETRY);
    EXPECT_EQ(L.v2.tensor_context, nullptr);  // freed before the retry
    EXPECT_EQ(L.load(code4, 400), LOAD_FAILED);
    EXPECT_EQ(L.load(code4, 401), LOAD_OK);  // the newer codes: 4 is Q4_2
}

// Damaged files: bytes that do not match the tensor's type retry; everything else fails, with the
// context freed and no crash.
TEST(Neox, DamagedFilesFail) {
    NeoxParams p;
    const Model m = make_neox(p);
    auto edit = [](std::function<bool(const Tensor &, int32_t &, int32_t &, int32_t &, int32_t &)> f) {
        RecordEdit e;
        e.edit = f;
        return e;
    };
    struct Row {
        const char * what;
        std::vector<uint32_t> header;
        RecordEdit e;
        LoadOutcome want;
    };
    auto h = [&](int i, uint32_t v) {
        std::vector<uint32_t> w = neox_header(m, 8, 0);
        w[i] = v;
        return w;
    };
    const std::string qkv = "gpt_neox.layers.1.attention.query_key_value.weight";
    std::vector<Row> rows = {
        {"n_head 0", h(3, 0), {}, LOAD_FAILED},
        {"n_embd not a multiple of n_head", h(3, 5), {}, LOAD_FAILED},
        {"n_rot odd", h(5, 3), {}, LOAD_FAILED},
        {"n_rot beyond the head", h(5, 10), {}, LOAD_FAILED},
        {"negative n_vocab", h(0, 0xFFFFFFF0u), {}, LOAD_FAILED},
        {"huge n_layer", h(4, 1u << 30), {}, LOAD_FAILED},
        {"vocabulary beyond the file", h(0, 1u << 24), {}, LOAD_FAILED},
        {"unknown file type", h(7, 2004), {}, LOAD_FAILED},
        {"wrong shape", neox_header(m, 8, 0),
         edit([&](const Tensor & t, int32_t &, int32_t &, int32_t & a, int32_t & b) {
             if (t.name == qkv) std::swap(a, b);
             return true;
         }),
         LOAD_FAILED},
        {"three extents", neox_header(m, 8, 0),
         edit([&](const Tensor & t, int32_t & nd, int32_t &, int32_t &, int32_t &) {
             if (t.name == qkv) nd = 3;
             return true;
         }),
         LOAD_FAILED},
        {"missing tensor", neox_header(m, 8, 0), edit([&](const Tensor & t, int32_t &, int32_t &, int32_t &, int32_t &) { return t.name != qkv; }),
         LOAD_FAILED},
        {"F16 code on F32 data", neox_header(m, 8, 0),
         edit([&](const Tensor & t, int32_t &, int32_t & code, int32_t &, int32_t &) {
             if (t.name == qkv) code = 1;
             return true;
         }),
         LOAD_RETRY},
        {"unknown record type", neox_header(m, 8, 0),
         edit([&](const Tensor & t, int32_t &, int32_t & code, int32_t &, int32_t &) {
             if (t.name == qkv) code = 99;
             return true;
         }),
         LOAD_FAILED},
    };
    qlmk_fixtures::TempDir dir("neox");
    for (const Row & r : rows) {
        const std::string path = dir.file("bad.bin");
        ASSERT_TRUE(write_legacy(path, m, r.header, -1, r.e.edit ? &r.e : nullptr));
        for (int format : {404, 406}) {
            Loaded L;
            EXPECT_EQ(L.load(path, format), r.want) << r.what << " as " << format;
            if (r.want != LOAD_OK) {
                EXPECT_EQ(L.v2.tensor_context, nullptr) << r.what;
                EXPECT_EQ(L.v3.tensor_context, nullptr) << r.what;
            }
        }
    }
}

// A file cut anywhere fails (header, vocabulary, record header, tensor data).
TEST(Neox, TruncatedFilesFail) {
    NeoxParams p;
    p.n_layer = 1;
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string full = dir.file("full.bin"), cut = dir.file("cut.bin");
    ASSERT_TRUE(write_legacy(full, m, neox_header(m, 8, 0)));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(full, bytes));
    const size_t sizes[] = {0, 3, 4, 20, 35, 36, 37, 200, 800, bytes.size() / 2, bytes.size() - 4, bytes.size() - 1};
    for (size_t n : sizes) {
        ASSERT_TRUE(qlmk_fixtures::write_bytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)));
        for (int format : {401, 403, 405}) {
            Loaded L;
            EXPECT_EQ(L.load(cut, format), LOAD_FAILED) << "cut at " << n << " as " << format;
        }
    }
}

// Batches the evaluator cannot run safely are refused.
TEST(Neox, EvaluatorRefusesUnsafeBatches) {
    NeoxParams p;
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, neox_header(m, 8, 0)));
    for (int format : {403, 405}) {
        Loaded L;
        ASSERT_EQ(L.load(path, format, 8), LOAD_OK);
        std::vector<float> logits;
        const int n_ctx = L.hp().n_ctx;
        EXPECT_FALSE(L.eval(0, {}, logits));
        EXPECT_FALSE(L.eval(n_ctx - 1, {1, 2}, logits));
        EXPECT_FALSE(L.eval(0, {m.n_vocab}, logits));
        EXPECT_FALSE(L.eval(0, {-1}, logits));
        EXPECT_TRUE(L.eval(n_ctx - 1, {1}, logits));
    }
}

}  // namespace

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

// The same third-generation weights written as GGUF run by llama.cpp (gptneox) give the same greedy
// tokens, in both residual forms and for F32 and Q4_0 weights.
TEST(Neox, GreedyTokensMatchLlamaCppOnTheSameWeights) {
    struct Row {
        Store store;
        int par_res;
        uint32_t ftype;
    } rows[] = {{Store::F32, 1, 0}, {Store::F32, 0, 0}, {Store::Q4_0, 1, 2002}, {Store::Q8_0, 0, 2007}};
    for (const Row & r : rows) {
        NeoxParams p;
        p.n_embd = 64;
        p.n_rot = 8;
        p.store = r.store;
        p.par_res = r.par_res;
        p.weight_std = 0.3f;
        const Model m = make_neox(p);
        qlmk_fixtures::TempDir dir("neox");
        const std::string legacy = dir.file("m.bin"), gguf = dir.file("m.gguf");
        ASSERT_TRUE(write_legacy(legacy, m, neox_header(m, 8, r.ftype)));
        ASSERT_TRUE(write_gguf(gguf, m));
        const std::vector<int> prompt = {5, 17, 42, 3, 88, 23};
        const std::vector<int> want = neox_mpt_llama::greedy(gguf, prompt, 16);
        ASSERT_EQ(want.size(), 16u);

        Loaded L;
        ASSERT_EQ(L.load(legacy, r.par_res ? 405 : 406, 64), LOAD_OK);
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
        const float tol = (float)(4 * bound_of(m, seq, r.store, true));
        expect_same_greedy(steps, want, tol, "store " + std::to_string((int)r.store) + " par_res " + std::to_string(r.par_res));
    }
}

}  // namespace

namespace {

// Asking for GPU layers on a machine without a GPU places every layer on the CPU and still loads.
TEST(Neox, GpuLayersWithoutADeviceStayOnTheCpu) {
    NeoxParams p;
    const Model m = make_neox(p);
    qlmk_fixtures::TempDir dir("neox");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, neox_header(m, 8, 0)));
    gpt_neox_model model;
    gpt_vocab vocab;
    model.hparams.n_ctx = 16;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gpt_neox_model_load(path, model, vocab, FF_NEOX_6, 99), LOAD_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("stay on the CPU"), std::string::npos) << out;
    std::vector<float> logits;
    size_t w = 0;
    EXPECT_TRUE(gpt_neox_eval(model, 2, 0, {1, 2}, logits, w, true));
    model.repacked.reset();
    ggml_free(model.tensor_context);
}

}  // namespace
