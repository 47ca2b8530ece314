// 'ggla' LoRA adapters on llama_v3 models: the changed weights against a naive reference
// W[j*n+i] += s * sum_q A[i*k+q] * B[j*k+q] (or base + s*BA with a base model), with the memory map
// on and off; the refused adapters with their messages; and the service's path through load_model,
// whose greedy text equals that of a model file with the merged weights.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "ggml.h"
#include "host_records.h"
#include "llama_peri_fixtures.h"
#include "llama_v2.h"
#include "llama_v2_test_util.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;
using namespace llama_peri;

namespace {

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

std::vector<float> randn(size_t n, uint32_t seed, float sd) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> v(n);
    for (float & x : v) x = d(gen);
    return v;
}

struct lora_pair {
    std::string target;
    int32_t k;
    std::vector<float> A, B;  // A: n rows of k, B: m rows of k
};

lora_pair make_pair(const model & m, const std::string & target, int32_t k, uint32_t seed, float sd = 0.1f) {
    const weight & w = m.get(target);
    lora_pair p{target, k, randn((size_t)w.ne[0] * k, seed, sd), randn((size_t)w.ne[1] * k, seed + 1, sd)};
    return p;
}

// The reference: onto (a copy of) `from`, add s * BA.
void apply_reference(weight & w, const std::vector<float> & from, const lora_pair & p, float s) {
    const size_t n = w.ne[0], mm = w.ne[1], k = p.k;
    for (size_t j = 0; j < mm; ++j) {
        for (size_t i = 0; i < n; ++i) {
            double acc = 0;
            for (size_t q = 0; q < k; ++q) acc += double(p.A[i * k + q]) * double(p.B[j * k + q]);
            w.values[j * n + i] = from[j * n + i] + float(double(s) * acc);
        }
    }
}

weight & get_mut(model & m, const std::string & name) { return const_cast<weight &>(m.get(name)); }

lora_record rec_a(const lora_pair & p) { return f32_record(p.target + ".loraA", p.k, (int32_t)(p.A.size() / p.k), p.A); }
lora_record rec_b(const lora_pair & p) { return f32_record(p.target + ".loraB", p.k, (int32_t)(p.B.size() / p.k), p.B); }

struct LoraTest : ::testing::Test {
    qlmk_fixtures::TempDir dir{"llamalora"};
    std::string model_path = dir.file("m.bin");
    std::string base_path = dir.file("base.bin");
    std::string lora_path = dir.file("a.ggla");
    model m = random_model(shape{}, 5, 0.2f);
    model base = random_model(shape{}, 6, 0.2f);

    void SetUp() override {
        ASSERT_TRUE(write(model_path, model_file(m, 4, 0, 0)));
        ASSERT_TRUE(write(base_path, model_file(base, 4, 0, 0)));
    }

    llama_v3_context * open(bool mmap, const std::string & path = "") {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 16;
        p.seed = 1;
        p.use_mmap = mmap;
        llama_v3_log_set(capture_log, nullptr);
        llama_v3_context * c = llama_v3_init_from_file((path.empty() ? model_path : path).c_str(), p);
        return c;
    }

    int apply(llama_v3_context * ctx, const lora_file & f, bool with_base, int threads = 2) {
        EXPECT_TRUE(qlmk_fixtures::write_bytes(lora_path, serialize(f)));
        g_log.clear();
        testing::internal::CaptureStdout();
        const int rc = llama_v3_apply_lora_from_file(ctx, lora_path.c_str(), with_base ? base_path.c_str() : nullptr,
                                                     threads);
        g_log += testing::internal::GetCapturedStdout();
        return rc;
    }

    static const ggml_tensor * tensor(llama_v3_context * ctx, const std::string & name) {
        for (const auto & kv : llama_v3_internal_get_tensor_map(ctx)) {
            if (kv.first == name) return kv.second;
        }
        return nullptr;
    }
    static double max_diff(llama_v3_context * ctx, const weight & w) {
        const ggml_tensor * t = tensor(ctx, w.name);
        EXPECT_NE(t, nullptr);
        if (!t) return 1e9;
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        const float * d = (const float *)t->data;
        double r = 0;
        for (size_t i = 0; i < w.values.size(); ++i) r = std::max(r, std::fabs(double(d[i]) - w.values[i]));
        return r;
    }
};

}  // namespace

// Both memory-map settings, with and without a base model: pairs in either order, a record that
// pairs with nothing, and targets left alone.
TEST_F(LoraTest, AppliesPairsLikeTheReference) {
    for (bool mmap : {true, false}) {
        for (bool with_base : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mmap " << mmap << " base " << with_base);
            llama_v3_context * ctx = open(mmap);
            ASSERT_NE(ctx, nullptr) << g_log;
            const lora_pair p1 = make_pair(m, "layers.0.attention.wq.weight", 4, 11);
            const lora_pair p2 = make_pair(m, "layers.1.feed_forward.w2.weight", 8, 21);
            const lora_pair p3 = make_pair(m, "output.weight", 2, 31);
            lora_file f;  // r 8, alpha 16: scaling 2
            lora_record c = rec_a(p1);
            c.name = "layers.1.attention.wk.weight.loraC";
            f.records = {rec_a(p1), rec_b(p1), rec_b(p2), c, rec_a(p2), rec_a(p3), rec_b(p3)};
            ASSERT_EQ(apply(ctx, f, with_base), 0) << g_log;
            EXPECT_NE(g_log.find("scaling = 2.00"), std::string::npos) << g_log;
            EXPECT_NE(g_log.find(" done ("), std::string::npos);

            for (const lora_pair * p : {&p1, &p2, &p3}) {
                weight w = m.get(p->target);
                apply_reference(w, (with_base ? base : m).get(p->target).values, *p, 2.0f);
                EXPECT_LT(max_diff(ctx, w), 1e-4) << p->target;
            }
            // Untouched: the .loraC target and every other weight.
            EXPECT_EQ(max_diff(ctx, m.get("layers.1.attention.wk.weight")), 0.0);
            EXPECT_EQ(max_diff(ctx, m.get("layers.0.attention.wv.weight")), 0.0);
            llama_v3_free(ctx);
        }
    }
    // The file on disk is unchanged by an application with the memory map on.
    std::vector<uint8_t> now;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(model_path, now));
    EXPECT_EQ(now, serialize(model_file(m, 4, 0, 0)));
}

// The same pair twice: without a base it is added twice; with a base the base tensor already made
// is used again, so the weight ends as base + s*BA.
TEST_F(LoraTest, TheSamePairTwice) {
    const lora_pair p = make_pair(m, "layers.0.attention.wo.weight", 4, 41);
    lora_file f;
    f.r = f.alpha = 4;  // scaling 1: the product is not scaled
    f.records = {rec_a(p), rec_b(p), rec_a(p), rec_b(p)};
    for (bool with_base : {false, true}) {
        llama_v3_context * ctx = open(true);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(apply(ctx, f, with_base), 0) << g_log;
        weight w = m.get(p.target);
        if (with_base) {
            apply_reference(w, base.get(p.target).values, p, 1.0f);
        } else {
            apply_reference(w, m.get(p.target).values, p, 2.0f);  // twice the product
        }
        EXPECT_LT(max_diff(ctx, w), 1e-4) << with_base;
        llama_v3_free(ctx);
    }
}

TEST_F(LoraTest, AHeaderAloneAppliesNothing) {
    llama_v3_context * ctx = open(true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(apply(ctx, lora_file{}, false), 0);
    EXPECT_NE(g_log.find(" done ("), std::string::npos);
    EXPECT_EQ(max_diff(ctx, m.get("output.weight")), 0.0);
    llama_v3_free(ctx);
}

// A quantized model without a base: one warning however many pairs, and the weights change.
TEST_F(LoraTest, QuantizedModelWarnsOnce) {
    const std::string q = dir.file("q8.bin");
    ASSERT_TRUE(write(q, model_file(m, 4, 8, 7)));
    llama_v3_context * ctx = open(true, q);
    ASSERT_NE(ctx, nullptr) << g_log;
    lora_file f;
    const lora_pair p1 = make_pair(m, "layers.0.attention.wq.weight", 4, 51);
    const lora_pair p2 = make_pair(m, "layers.1.attention.wq.weight", 4, 61);
    f.records = {rec_a(p1), rec_b(p1), rec_a(p2), rec_b(p2)};
    ASSERT_EQ(apply(ctx, f, false), 0) << g_log;
    size_t n = 0;
    for (size_t pos = 0; (pos = g_log.find("may result in poor quality", pos)) != std::string::npos; ++pos) ++n;
    EXPECT_EQ(n, 1u) << g_log;
    llama_v3_free(ctx);
}

// Refused adapters: each fails with result 1 and its message, never aborts.
TEST_F(LoraTest, RefusedAdapters) {
    const lora_pair p = make_pair(m, "layers.0.attention.wq.weight", 4, 71);
    struct Case {
        const char * what;
        std::function<std::vector<uint8_t>()> bytes;
        const char * message;
    };
    auto with = [&](std::function<void(lora_file &)> edit) {
        return [=] {
            lora_file f;
            f.records = {rec_a(p), rec_b(p)};
            edit(f);
            return serialize(f);
        };
    };
    auto cut = [&](size_t drop) {
        return [=] {
            lora_file f;
            f.records = {rec_a(p), rec_b(p)};
            auto b = serialize(f);
            b.resize(b.size() - drop);
            return b;
        };
    };
    const size_t rec_b_bytes = serialize(lora_file{[&] {
                                   lora_file f;
                                   f.records = {rec_a(p), rec_b(p)};
                                   return f;
                               }()})
                                   .size() -
                               serialize([&] {
                                   lora_file f;
                                   f.records = {rec_a(p)};
                                   return f;
                               }())
                                   .size();
    const std::vector<Case> cases = {
        {"bad magic", with([](lora_file & f) { f.magic = 0x67676c62; }), "bad file magic"},
        {"bad version", with([](lora_file & f) { f.version = 2; }), "unsupported file version"},
        {"three extents", with([](lora_file & f) { f.records[0].ne.push_back(1); }), "unsupported tensor dimension 3"},
        {"one extent", with([](lora_file & f) { f.records[0].ne.resize(1); f.records[0].data.resize(16); }),
         "unsupported tensor dimension 1"},
        {"not a lora name", with([](lora_file & f) { f.records[0].name = "layers.0.attention.wq.weight.A"; }),
         "is not a lora tensor"},
        {"unknown target", with([](lora_file & f) { f.records[0].name = "layers.9.attention.wq.weight.loraA"; }),
         "unknown tensor 'layers.9.attention.wq.weight.loraA'"},
        {"type 2", with([](lora_file & f) { f.records[0].type = 2; }), "invalid tensor data type '2'"},
        {"F16 half", with([](lora_file & f) {
             f.records[1].type = 1;
             f.records[1].data.resize(f.records[1].data.size() / 2);
         }),
         "invalid tensor data type '1'"},
        {"mismatched extents", with([](lora_file & f) {
             f.records[0].ne = {4, 32};
             f.records[0].data.resize(4 * 32 * 4);
         }),
         "incompatible tensor dimensions (64 and 32)"},
        {"name too long", with([](lora_file & f) { f.records[0].name_len_override = 2000; }), "name length 2000"},
        {"negative name length", with([](lora_file & f) { f.records[0].name_len_override = -1; }), "name length -1"},
        {"negative extent", with([](lora_file & f) { f.records[0].ne = {-4, 64}; }), "extents -4 x 64"},
        {"huge extents", with([](lora_file & f) { f.records[0].ne = {1 << 30, 1 << 30}; }), "ends inside the data"},
        {"cut in the data", cut(5), "ends inside the data"},
        {"cut in the name", cut(rec_b_bytes - 14), "failed to apply lora adapter: unexpectedly reached end of file"},
        {"cut in the first words", cut(rec_b_bytes - 5), "ends inside a tensor record"},
        {"cut in the header", [] { return std::vector<uint8_t>{0x61, 0x6c, 0x67, 0x67, 1, 0}; },
         "failed to apply lora adapter"},
    };
    llama_v3_context * ctx = open(true);
    ASSERT_NE(ctx, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, c.bytes()));
        g_log.clear();
        EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, lora_path.c_str(), nullptr, 1), 1);
        EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
    }
    // A missing adapter and a base model that lacks the target.
    g_log.clear();
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, dir.file("none.ggla").c_str(), nullptr, 1), 1);
    EXPECT_NE(g_log.find("failed to open"), std::string::npos);
    llama_writer::file nb = model_file(base, 4, 0, 0);
    for (size_t i = 0; i < nb.tensors.size(); ++i) {
        if (nb.tensors[i].name == p.target) nb.tensors.erase(nb.tensors.begin() + i);
    }
    ASSERT_TRUE(write(base_path, nb));
    lora_file f;
    f.records = {rec_a(p), rec_b(p)};
    EXPECT_EQ(apply(ctx, f, true), 1);
    EXPECT_NE(g_log.find("tensor 'layers.0.attention.wq.weight' not found in base model"), std::string::npos) << g_log;
    // Nothing was changed by the refusals.
    EXPECT_EQ(max_diff(ctx, m.get(p.target)), 0.0);
    llama_v3_free(ctx);
}

// The service: an adapter named in the load record is applied (memory map on, the default), and the
// greedy text equals that of a file holding the merged weights; a bad adapter fails the load.
TEST_F(LoraTest, ThroughLoadModel) {
    using namespace qlmk_test;
    const lora_pair p1 = make_pair(m, "output.weight", 4, 81, 0.5f);
    const lora_pair p2 = make_pair(m, "layers.0.feed_forward.w2.weight", 4, 91, 0.3f);
    lora_file f;
    f.records = {rec_a(p1), rec_b(p1), rec_a(p2), rec_b(p2)};
    ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, serialize(f)));
    model merged = m;
    for (const lora_pair * p : {&p1, &p2}) apply_reference(get_mut(merged, p->target), m.get(p->target).values, *p, 2.0f);
    const std::string merged_path = dir.file("merged.bin");
    ASSERT_TRUE(write(merged_path, model_file(merged, 4, 0, 0)));

    auto greedy = [&](const std::string & model_file_path, const std::string & lora, bool * ok) {
        LoadRequest req(model_file_path, 64);
        req.lora = lora;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        *ok = load_model(req.build());
        std::string text;
        if (*ok) {
            GenRequest g("Hello world, the", 10);
            text = g.run();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return text + (*ok ? "" : err);
    };
    bool ok = false;
    const std::string adapted = greedy(model_path, lora_path, &ok);
    ASSERT_TRUE(ok) << adapted;
    const std::string expected = greedy(merged_path, "", &ok);
    ASSERT_TRUE(ok);
    const std::string plain = greedy(model_path, "", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(adapted, expected);
    EXPECT_NE(adapted, plain);

    ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, {1, 2, 3, 4, 5, 6, 7, 8}));
    const std::string err = greedy(model_path, lora_path, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("failed to apply lora adapter"), std::string::npos) << err;
}

// ---- llama_v2 --------------------------------------------------------------------------------

namespace {

struct LoraV2Test : LoraTest {
    std::string v2_model = dir.file("v2.bin");
    std::string v2_base = dir.file("v2base.bin");
    void SetUp() override {
        LoraTest::SetUp();
        ASSERT_TRUE(write(v2_model, model_file(m, 3, 0, 0)));  // 'ggjt' v2, F32
        ASSERT_TRUE(write(v2_base, model_file(base, 3, 0, 0)));
    }
    llama_v2_context * open2(bool mmap) {
        llama_v2_context_params p = llama_v2_context_default_params();
        p.n_ctx = 16;
        p.seed = 1;
        p.memory_map = mmap;
        p.progress = [](float, void *) {};
        testing::internal::CaptureStderr();
        llama_v2_context * c = llama_v2_init_from_file(v2_model.c_str(), p);
        testing::internal::GetCapturedStderr();
        return c;
    }
    int apply2(llama_v2_context * c, const lora_file & f, bool with_base, std::string * err = nullptr) {
        EXPECT_TRUE(qlmk_fixtures::write_bytes(lora_path, serialize(f)));
        testing::internal::CaptureStderr();
        const int rc = llama_v2_apply_lora_from_file(c, lora_path.c_str(), with_base ? v2_base.c_str() : nullptr, 2);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return rc;
    }
    static double max_diff2(llama_v2_context * c, const weight & w) {
        for (const auto & kv : llama_v2_internal_get_tensor_map(c)) {
            if (kv.first != w.name) continue;
            const float * d = (const float *)kv.second->data;
            double r = 0;
            for (size_t i = 0; i < w.values.size(); ++i) r = std::max(r, std::fabs(double(d[i]) - w.values[i]));
            return r;
        }
        ADD_FAILURE() << w.name;
        return 1e9;
    }
};

}  // namespace

TEST_F(LoraV2Test, AppliesPairsLikeTheReference) {
    for (bool mmap : {true, false}) {
        for (bool with_base : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mmap " << mmap << " base " << with_base);
            llama_v2_context * c = open2(mmap);
            ASSERT_NE(c, nullptr);
            const lora_pair p1 = make_pair(m, "layers.1.attention.wv.weight", 4, 111);
            const lora_pair p2 = make_pair(m, "output.weight", 3, 121);
            lora_file f;
            f.records = {rec_b(p1), rec_a(p1), rec_a(p2), rec_b(p2), rec_a(p2), rec_b(p2)};
            std::string err;
            ASSERT_EQ(apply2(c, f, with_base, &err), 0) << err;
            EXPECT_NE(err.find("scaling = 2.00"), std::string::npos) << err;
            weight w1 = m.get(p1.target), w2 = m.get(p2.target);
            apply_reference(w1, (with_base ? base : m).get(p1.target).values, p1, 2.0f);
            if (with_base) {
                apply_reference(w2, base.get(p2.target).values, p2, 2.0f);
            } else {
                apply_reference(w2, m.get(p2.target).values, p2, 4.0f);  // the pair twice
            }
            EXPECT_LT(max_diff2(c, w1), 1e-4);
            EXPECT_LT(max_diff2(c, w2), 1e-4);
            EXPECT_EQ(max_diff2(c, m.get("layers.0.attention.wq.weight")), 0.0);
            llama_v2_free(c);
        }
    }
    std::vector<uint8_t> now;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(v2_model, now));
    EXPECT_EQ(now, serialize(model_file(m, 3, 0, 0)));
}

TEST_F(LoraV2Test, RefusedAdaptersAndTheServicePath) {
    const lora_pair p = make_pair(m, "layers.0.attention.wq.weight", 4, 131);
    llama_v2_context * c = open2(true);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char * what;
        std::function<void(lora_file &)> edit;
        size_t cut;
        const char * message;
    };
    const std::vector<Case> cases = {
        {"type 2", [](lora_file & f) { f.records[0].type = 2; }, 0, "invalid tensor data type '2'"},
        {"unknown target", [](lora_file & f) { f.records[1].name = "nope.loraB"; }, 0, "unknown tensor 'nope.loraB'"},
        {"mismatched", [](lora_file & f) { f.records[1].ne = {4, 32}; f.records[1].data.resize(512); }, 0,
         "incompatible tensor dimensions"},
        {"huge", [](lora_file & f) { f.records[0].ne = {1 << 30, 1 << 30}; }, 0, "ends inside the data"},
        {"cut", nullptr, 7, "ends inside the data"},
    };
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.what);
        lora_file f;
        f.records = {rec_a(p), rec_b(p)};
        if (cs.edit) cs.edit(f);
        std::vector<uint8_t> b = serialize(f);
        b.resize(b.size() - cs.cut);
        ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, b));
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_apply_lora_from_file(c, lora_path.c_str(), nullptr, 1), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(cs.message), std::string::npos) << err;
    }
    EXPECT_EQ(max_diff2(c, m.get(p.target)), 0.0);
    llama_v2_free(c);

    // Through load_model: the greedy text equals that of the merged weights.
    using namespace qlmk_test;
    const lora_pair p1 = make_pair(m, "output.weight", 4, 141, 0.5f);
    lora_file f;
    f.records = {rec_a(p1), rec_b(p1)};
    ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, serialize(f)));
    model merged = m;
    apply_reference(get_mut(merged, p1.target), m.get(p1.target).values, p1, 2.0f);
    const std::string merged_path = dir.file("v2merged.bin");
    ASSERT_TRUE(write(merged_path, model_file(merged, 3, 0, 0)));
    auto greedy = [&](const std::string & path, const std::string & lora) {
        LoadRequest req(path, 64);
        req.lora = lora;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text = "(load failed)";
        if (load_model(req.build())) {
            GenRequest g("Hello world, the", 8);
            text = g.run();
        }
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return text;
    };
    const std::string adapted = greedy(v2_model, lora_path);
    EXPECT_EQ(adapted, greedy(merged_path, ""));
    EXPECT_NE(adapted, greedy(v2_model, ""));
    EXPECT_NE(adapted, "(load failed)");
}

// ---- model type x base type, both runtimes ------------------------------------------------------

namespace {

// How far a value stored in a type may be from the value that was stored, for the largest
// magnitude amax of its block: b-bit blocks step by at most 2 amax / (2^b - 1) (a block of
// minimum and scale, or a signed scale of 2^(b-1) steps whose clamped end is one step short), with
// the half-precision rounding of the scales inside that margin; F16 rounds to 11 bits.
double store_margin(int bits, double amax) {
    if (bits == 32) return 1e-6 * amax + 1e-6;
    if (bits == 16) return std::ldexp(amax, -10) + 1e-6;
    return 2.0 * amax / double((1 << bits) - 1) + 1e-6;
}

// The largest excess of |got - want| over the margin of want's blocks (blocks of `block` values
// along a row); 0 when every value is within it.
double excess_over_margin(const std::vector<float> & got, const std::vector<float> & want, int bits, size_t block) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t b0 = 0; b0 < want.size(); b0 += block) {
        const size_t b1 = std::min(want.size(), b0 + block);
        double amax = 0;
        for (size_t i = b0; i < b1; ++i) amax = std::max(amax, (double)std::fabs(want[i]));
        const double margin = store_margin(bits, amax);
        for (size_t i = b0; i < b1; ++i) worst = std::max(worst, std::fabs((double)got[i] - want[i]) - margin);
    }
    return std::max(0.0, worst);
}

struct stored_type {
    const char * name;
    uint32_t type;   // element type code of the runtime's tensor library
    uint32_t ftype;  // the header's file type
    int bits;        // 32 and 16: floats; else the bits of a block value
    int format = 4;  // llama_writer format version of the file
};

}  // namespace

// Every model type with every base type (and none): the adapted weight, read back, is within the
// margin of the model's type from the dequantized base (or model) plus s*BA. Pairs of block types
// that have no copy between them must work as well as a float base does.
TEST_F(LoraTest, EveryModelTypeWithEveryBaseType) {
    const stored_type models[] = {
        {"F32", GGML_TYPE_F32, 0, 32}, {"F16", GGML_TYPE_F16, 1, 16}, {"Q4_0", GGML_TYPE_Q4_0, 2, 4},
        {"Q5_1", GGML_TYPE_Q5_1, 9, 5}, {"Q8_0", GGML_TYPE_Q8_0, 7, 8},
    };
    const stored_type bases[] = {
        {"none", 0, 0, 0},
        {"F32", GGML_TYPE_F32, 0, 32}, {"F16", GGML_TYPE_F16, 1, 16}, {"Q4_0", GGML_TYPE_Q4_0, 2, 4},
        {"Q5_1", GGML_TYPE_Q5_1, 9, 5}, {"Q8_0", GGML_TYPE_Q8_0, 7, 8},
    };
    const lora_pair p1 = make_pair(m, "layers.0.attention.wq.weight", 4, 211);
    const lora_pair p2 = make_pair(m, "output.weight", 2, 221);
    lora_file f;  // scaling 2
    f.records = {rec_a(p1), rec_b(p1), rec_a(p2), rec_b(p2)};
    // What a file of the type holds of a weight.
    auto stored = [](const weight & w, uint32_t type) {
        return decode(encode(w, type), type, w.values.size());
    };
    const std::string q = dir.file("typed.bin");
    for (const stored_type & mt : models) {
        ASSERT_TRUE(write(q, model_file(m, 4, mt.type, mt.ftype)));
        for (const stored_type & bt : bases) {
            const bool with_base = bt.bits != 0;
            SCOPED_TRACE(testing::Message() << "model " << mt.name << " base " << bt.name);
            if (with_base) {
                ASSERT_TRUE(write(base_path, model_file(base, 4, bt.type, bt.ftype)));
            }
            llama_v3_context * ctx = open(true, q);
            ASSERT_NE(ctx, nullptr) << g_log;
            ASSERT_EQ(apply(ctx, f, with_base), 0) << g_log;
            for (const lora_pair * p : {&p1, &p2}) {
                const weight & from = (with_base ? base : m).get(p->target);
                weight want = from;
                apply_reference(want, stored(from, with_base ? bt.type : mt.type), *p, 2.0f);
                const ggml_tensor * t = tensor(ctx, p->target);
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(t->type, (ggml_type)mt.type);
                const uint8_t * d = (const uint8_t *)t->data;
                const std::vector<float> got = decode(std::vector<uint8_t>(d, d + ggml_nbytes(t)), mt.type,
                                                      want.values.size());
                EXPECT_EQ(excess_over_margin(got, want.values, mt.bits, (size_t)ggml_blck_size(t->type)), 0.0)
                    << p->target;
            }
            llama_v3_free(ctx);
        }
    }
    // A quantized base in a file older than ggjt v3 holds blocks of its time: refused before
    // anything is changed.
    ASSERT_TRUE(write(base_path, model_file(base, 3, GGML_TYPE_Q4_0, 2)));
    llama_v3_context * ctx = open(true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(apply(ctx, f, true), 1);
    EXPECT_NE(g_log.find("is quantized in a file older than ggjt v3"), std::string::npos) << g_log;
    EXPECT_EQ(max_diff(ctx, m.get(p1.target)), 0.0);
    llama_v3_free(ctx);
}

// Adapters whose values would make the weights non-finite: a rank of 0 or below (an infinite or
// negative scale), non-finite values, values whose product overflows. Each is refused before any
// weight changes, in both runtimes, and through the service the load fails.
TEST_F(LoraV2Test, NonFiniteAdaptersAreRefusedByBothRuntimes) {
    const lora_pair p = make_pair(m, "layers.0.attention.wq.weight", 4, 231);
    struct Case {
        const char * what;
        std::function<void(lora_file &)> edit;
        const char * message;
    };
    auto set_value = [](lora_file & f, size_t rec, float v) {
        std::memcpy(f.records[rec].data.data() + 12, &v, 4);
    };
    const std::vector<Case> cases = {
        {"rank 0", [](lora_file & f) { f.r = 0; }, "rank is 0; a rank must be 1 or more"},
        {"rank 0, alpha 0", [](lora_file & f) { f.r = 0, f.alpha = 0; }, "rank is 0"},
        {"rank -1", [](lora_file & f) { f.r = -1; }, "rank is -1"},
        {"rank INT_MIN", [](lora_file & f) { f.r = INT32_MIN; }, "rank is -2147483648"},
        {"NaN in A", [&](lora_file & f) { set_value(f, 0, std::nanf("")); }, "are not finite or their product overflows"},
        {"inf in B", [&](lora_file & f) { set_value(f, 1, INFINITY); }, "are not finite or their product overflows"},
        {"product overflows", [&](lora_file & f) {
             set_value(f, 0, 1e30f);
             set_value(f, 1, 1e30f);
         },
         "are not finite or their product overflows"},
        {"scale times product overflows", [&](lora_file & f) {
             f.r = 1, f.alpha = INT32_MAX;
             set_value(f, 0, 1e15f);
             set_value(f, 1, 1e15f);
         },
         "are not finite or their product overflows"},
    };
    llama_v3_context * c3 = open(true);
    ASSERT_NE(c3, nullptr);
    llama_v2_context * c2 = open2(true);
    ASSERT_NE(c2, nullptr);
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.what);
        lora_file f;
        f.records = {rec_a(p), rec_b(p)};
        cs.edit(f);
        EXPECT_EQ(apply(c3, f, false), 1);
        EXPECT_NE(g_log.find(cs.message), std::string::npos) << g_log;
        std::string err;
        EXPECT_EQ(apply2(c2, f, false, &err), 1);
        EXPECT_NE(err.find(cs.message), std::string::npos) << err;
    }
    EXPECT_EQ(max_diff(c3, m.get(p.target)), 0.0);
    EXPECT_EQ(max_diff2(c2, m.get(p.target)), 0.0);
    // A large but finite scale with small values is a sound adapter.
    lora_file big;
    big.r = 1, big.alpha = INT32_MAX;
    big.records = {rec_a(p), rec_b(p)};
    EXPECT_EQ(apply(c3, big, false), 0) << g_log;
    llama_v3_free(c3);
    llama_v2_free(c2);

    // Through the service (both runtimes' files): the load fails.
    using namespace qlmk_test;
    lora_file zero;
    zero.r = 0;
    zero.records = {rec_a(p), rec_b(p)};
    ASSERT_TRUE(qlmk_fixtures::write_bytes(lora_path, serialize(zero)));
    for (const std::string & path : {model_path, v2_model}) {
        LoadRequest req(path, 64);
        req.lora = lora_path;
        g_log.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = load_model(req.build());
        const std::string err = testing::internal::GetCapturedStderr() + g_log;
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << path;
        EXPECT_NE(err.find("rank is 0"), std::string::npos) << err;
    }
}

// llama_v2: model and base files of every block type and both nibble layouts. The base is read in
// its own file's layout whatever the model's is.
TEST_F(LoraV2Test, EveryModelTypeWithEveryBaseType) {
    using llama_v2_test::v2_file;
    const stored_type models[] = {
        {"ggjt1 F16", GGML_V2_TYPE_F16, 1, 16, 2},   {"ggjt1 Q4_0", GGML_V2_TYPE_Q4_0, 2, 4, 2},
        {"ggjt1 Q4_2", GGML_V2_TYPE_Q4_2, 5, 4, 2},  {"ggjt2 Q5_1", GGML_V2_TYPE_Q5_1, 9, 5, 3},
        {"ggjt2 Q8_0", GGML_V2_TYPE_Q8_0, 7, 8, 3},  {"ggjt2 F32", GGML_V2_TYPE_F32, 0, 32, 3},
    };
    const stored_type bases[] = {
        {"none", 0, 0, 0, 0},
        {"ggjt1 F32", GGML_V2_TYPE_F32, 0, 32, 2},   {"ggjt1 F16", GGML_V2_TYPE_F16, 1, 16, 2},
        {"ggjt1 Q4_0", GGML_V2_TYPE_Q4_0, 2, 4, 2},  {"ggjt1 Q4_2", GGML_V2_TYPE_Q4_2, 5, 4, 2},
        {"ggjt2 Q4_0", GGML_V2_TYPE_Q4_0, 2, 4, 3},  {"ggjt2 Q5_1", GGML_V2_TYPE_Q5_1, 9, 5, 3},
        {"ggjt3 Q8_0", GGML_V2_TYPE_Q8_0, 7, 8, 4},
    };
    const lora_pair p1 = make_pair(m, "layers.1.attention.wv.weight", 4, 241);
    const lora_pair p2 = make_pair(m, "output.weight", 3, 251);
    lora_file f;
    f.records = {rec_a(p1), rec_b(p1), rec_a(p2), rec_b(p2)};
    // The half-precision table the files' encoder reads is filled by the first context.
    ggml_v2_free(ggml_v2_init({1024, nullptr, false}));
    const bool was = GetQuantsUnshuffled();
    for (const stored_type & mt : models) {
        for (const stored_type & bt : bases) {
            const bool with_base = bt.bits != 0;
            SCOPED_TRACE(testing::Message() << "model " << mt.name << " base " << bt.name);
            // Each file is written in its own layout; the model's stands while it is used.
            model mq = m, bq = base;
            if (with_base) {
                SetQuantsUnshuffled(bt.format == 3);
                ASSERT_TRUE(write(v2_base, v2_file(bq, bt.format, (ggml_v2_type)bt.type, bt.ftype)));
            }
            const bool unshuffled = mt.format == 3;
            SetQuantsUnshuffled(unshuffled);
            ASSERT_TRUE(write(v2_model, v2_file(mq, mt.format, (ggml_v2_type)mt.type, mt.ftype)));
            llama_v2_context * c = open2(true);
            ASSERT_NE(c, nullptr);
            std::string err;
            ASSERT_EQ(apply2(c, f, with_base, &err), 0) << err;
            for (const lora_pair * p : {&p1, &p2}) {
                weight want = mq.get(p->target);
                apply_reference(want, (with_base ? bq : mq).get(p->target).values, *p, 2.0f);
                const ggml_v2_tensor * t = nullptr;
                for (const auto & kv : llama_v2_internal_get_tensor_map(c)) {
                    if (kv.first == p->target) t = kv.second;
                }
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(t->type, (ggml_v2_type)mt.type);
                std::vector<float> got(want.values.size());
                const int64_t ne0 = t->ne[0];
                for (int64_t j = 0; j < t->ne[1]; ++j) {
                    const char * row = (const char *)t->data + j * t->nb[1];
                    float * out = got.data() + j * ne0;
                    if (t->type == GGML_V2_TYPE_F32) {
                        std::memcpy(out, row, (size_t)ne0 * 4);
                    } else if (t->type == GGML_V2_TYPE_F16) {
                        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)row, out, (size_t)ne0);
                    } else {
                        ggml_v2_get_quantize_fns(t->type).dequantize_row_q(row, out, (int)ne0);
                    }
                }
                EXPECT_EQ(excess_over_margin(got, want.values, mt.bits, (size_t)ggml_v2_blck_size(t->type)), 0.0)
                    << p->target;
            }
            llama_v2_free(c);
        }
    }
    SetQuantsUnshuffled(was);
}

// A model of a block type stores the sum through integer conversions: when the weights the product
// is added to (a base's, or the model's own) hold a value that is not finite, the pair is refused
// before anything changes, in both runtimes.
TEST_F(LoraV2Test, NonFiniteWeightsUnderABlockTypeAreRefused) {
    ggml_v2_free(ggml_v2_init({1024, nullptr, false}));  // the half-precision table of the encoder
    const lora_pair p = make_pair(m, "layers.0.attention.wq.weight", 4, 261);
    lora_file f;
    f.records = {rec_a(p), rec_b(p)};
    struct Case {
        const char * what;
        bool in_base;
        float value;  // at element 37 of the base; in the model, the scale of that block is infinite
        const char * message;
    };
    const Case cases[] = {
        {"NaN in the base", true, std::nanf(""), "the base's weights of 'layers.0.attention.wq.weight' hold values"},
        {"infinity in the base", true, -INFINITY, "the base's weights"},
        {"beyond half the range in the base", true, 3e38f, "the base's weights"},
        {"infinite block scale in the model", false, 0, "the model's weights of 'layers.0.attention.wq.weight' hold"},
    };
    // The data of the target in a file, for its block scale to be set.
    auto target_data = [&](llama_writer::file & file) -> std::vector<uint8_t> & {
        for (auto & t : file.tensors) {
            if (t.name == p.target) return t.data;
        }
        ADD_FAILURE();
        return file.tensors[0].data;
    };
    const bool was = GetQuantsUnshuffled();
    SetQuantsUnshuffled(false);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        model bq = base;
        if (c.in_base) get_mut(bq, p.target).values[37] = c.value;
        // llama_v2: a Q4_0 model ('ggjt' v1: blocks of an F32 scale and 16 bytes), an F32 base.
        model mq = m;
        llama_writer::file f2 = llama_v2_test::v2_file(mq, 2, GGML_V2_TYPE_Q4_0, 2);
        if (!c.in_base) {
            const float inf = INFINITY;
            std::memcpy(target_data(f2).data() + 20, &inf, 4);
        }
        ASSERT_TRUE(write(v2_model, f2));
        ASSERT_TRUE(write(v2_base, llama_v2_test::v2_file(bq, 2, GGML_V2_TYPE_F32, 0)));
        llama_v2_context * c2 = open2(true);
        ASSERT_NE(c2, nullptr);
        std::string err;
        EXPECT_EQ(apply2(c2, f, c.in_base, &err), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        llama_v2_free(c2);
        // llama_v3: a Q8_0 model (blocks of a half-precision scale and 32 bytes), an F32 base.
        llama_writer::file f3 = model_file(m, 4, GGML_TYPE_Q8_0, 7);
        if (!c.in_base) {
            target_data(f3)[34] = 0x00;
            target_data(f3)[35] = 0x7c;
        }
        const std::string q = dir.file("q8.bin");
        ASSERT_TRUE(write(q, f3));
        ASSERT_TRUE(write(base_path, model_file(bq, 4, GGML_TYPE_F32, 0)));
        llama_v3_context * c3 = open(true, q);
        ASSERT_NE(c3, nullptr);
        EXPECT_EQ(apply(c3, f, c.in_base), 1);
        EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
        llama_v3_free(c3);
    }
    SetQuantsUnshuffled(was);
}
