// The rwkv_v2 runtime: numbers against a double-precision RWKV-4 pass for every type it reads,
// the state carried between calls, the load checks on hostile files, evaluation checks, the graph
// size bound and the system information string.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "qlmk_fixtures.h"
#include "rwkv_v2.h"
#include "rwkv4_reference.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;
using qlmk_fixtures::TempDir;

namespace {

constexpr int V = 40, E = 64, L = 2, F = 128;


// Loads with standard error captured; the text goes to *err.
rwkv_v2_context * load_quiet(const std::string & path, std::string * err = nullptr, uint32_t threads = 2) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(path.c_str(), threads);
    testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ctx;
}

struct type_case {
    const char * name;
    int32_t matrix_type, emb_head_type;
};

// The type a product's input takes with weights of the file code: half precision for FP16, 8-bit
// blocks for the block types (ggml_v2 multiplies them with Q8_0 or Q8_1 inputs).
typed_rounding::rounding::product input_of(int32_t code) {
    using P = typed_rounding::rounding::product;
    return code == fx::CODE_FP32 ? P::none : code == fx::CODE_FP16 ? P::f16 : P::q8_0;
}

class RwkvV2Types : public testing::TestWithParam<type_case> {};

// Four tokens in a row, each from the state the one before left, against the reference on the
// values the file holds. FP16 and the block types also round the activations: the bound is what
// those roundings give the exact pass (rwkv4_reference::typed_bound). The state holds the layers'
// inputs and the running sums of the time mixing, which pass each token's error on with decaying
// weights: 4 times the logits' bound, relative to max(1, |value|) (the running maxima are exponents).
TEST_P(RwkvV2Types, LogitsAndStateFollowTheReference) {
    SetQuantsUnshuffled(false);
    const type_case c = GetParam();
    TempDir dir("rwkv2");
    fx::model m = fx::random_model(100, V, E, L, F, 7);
    m.spec.matrix_type = c.matrix_type;
    m.spec.emb_head_type = c.emb_head_type;
    fx::model stored;
    ASSERT_TRUE(fx::write_model(dir.file("m.bin"), m, &stored));
    rwkv4_reference::model ref = rwkv4_reference::of(stored);

    rwkv_v2_context * ctx = load_quiet(dir.file("m.bin"));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(rwkv_v2_get_state_buffer_element_count(ctx), (uint32_t)(L * 5 * E));
    ASSERT_EQ(rwkv_v2_get_logits_buffer_element_count(ctx), (uint32_t)V);

    std::vector<float> state(L * 5 * E), logits(V);
    std::vector<double> ref_state = rwkv4_reference::initial_state(ref);
    double worst = 0, worst_state = 0;
    const int tokens[] = {3, 0, V - 1, 17};
    const double bound = rwkv4_reference::typed_bound(ref, std::vector<int>(tokens, tokens + 4), input_of(c.matrix_type),
                                                      input_of(c.emb_head_type), false);
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(rwkv_v2_eval(ctx, tokens[i], i == 0 ? nullptr : state.data(), state.data(), logits.data()));
        std::vector<double> want = rwkv4_reference::eval(ref, tokens[i], ref_state);
        for (int j = 0; j < V; j++) worst = std::max(worst, std::fabs(logits[j] - want[j]));
        for (size_t j = 0; j < state.size(); j++) {
            // the running maxima are exponents; compare them relative to their size
            const double scale = std::max(1.0, std::fabs(ref_state[j]));
            worst_state = std::max(worst_state, std::fabs(state[j] - ref_state[j]) / scale);
        }
    }
    EXPECT_LT(worst, bound) << c.name;
    EXPECT_LT(worst_state, 4 * bound) << c.name;
    RecordProperty(std::string("max_abs_logit_error_") + c.name, std::to_string(worst));
    if (getenv("QLMK_SHOW_ERRORS")) printf("%s: logits %.3g state %.3g bound %.3g\n", c.name, worst, worst_state, bound);
    rwkv_v2_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, RwkvV2Types,
    testing::Values(type_case{"FP32", fx::CODE_FP32, fx::CODE_FP32}, type_case{"FP16", fx::CODE_FP16, fx::CODE_FP16},
                    type_case{"Q4_0", fx::CODE_Q4_0, fx::CODE_FP16}, type_case{"Q4_1", fx::CODE_Q4_1, fx::CODE_FP32},
                    type_case{"Q4_2", fx::CODE_Q4_2, fx::CODE_FP16}, type_case{"Q5_0", fx::CODE_Q5_0, fx::CODE_FP32},
                    type_case{"Q5_1", fx::CODE_Q5_1, fx::CODE_FP16}, type_case{"Q8_0", fx::CODE_Q8_0, fx::CODE_FP32},
                    type_case{"Q8_0_emb_head", fx::CODE_FP32, fx::CODE_Q8_0}),
    [](const testing::TestParamInfo<type_case> & i) { return std::string(i.param.name); });

class RwkvV2 : public testing::Test {
protected:
    void SetUp() override {
        SetQuantsUnshuffled(false);
        model = fx::random_model(100, V, E, L, F, 11);
        ASSERT_TRUE(fx::write_model(dir.file("m.bin"), model));
        ctx = load_quiet(dir.file("m.bin"));
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { rwkv_v2_free(ctx); }
    TempDir dir{"rwkv2"};
    fx::model model;
    rwkv_v2_context * ctx = nullptr;
};

TEST_F(RwkvV2, FreshStateEqualsTheWrittenInitialStateAndCallsRepeat) {
    std::vector<float> s1(L * 5 * E), s2(L * 5 * E, 0.0f), l1(V), l2(V);
    for (int i = 0; i < L; i++) std::fill(s2.begin() + (5 * i + 4) * E, s2.begin() + (5 * i + 5) * E, -1e30f);
    ASSERT_TRUE(rwkv_v2_eval(ctx, 5, nullptr, s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(ctx, 5, s2.data(), s2.data(), l2.data()));  // in and out the same buffer
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(l1, l2);
    // the same input state again gives the same bits
    std::vector<float> s3(L * 5 * E), l3(V), s4(L * 5 * E), l4(V);
    ASSERT_TRUE(rwkv_v2_eval(ctx, 9, s1.data(), s3.data(), l3.data()));
    ASSERT_TRUE(rwkv_v2_eval(ctx, 9, s1.data(), s4.data(), l4.data()));
    EXPECT_EQ(s3, s4);
    EXPECT_EQ(l3, l4);
}

TEST_F(RwkvV2, EvaluationRefusesMissingBuffersAndTokensOutOfRange) {
    std::vector<float> s(L * 5 * E, 1.5f), l(V, 2.5f);
    const std::vector<float> s0 = s, l0 = l;
    struct { int32_t token; bool state, logits; const char * msg; } cases[] = {
        {0, false, true, "state_out is NULL"},
        {0, true, false, "logits_out is NULL"},
        {-1, false, true, "state_out is NULL"},  // the buffers are checked before the token
        {-1, true, true, "Token is out of range 0..39"},
        {V, true, true, "Token is out of range 0..39"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_eval(ctx, c.token, nullptr, c.state ? s.data() : nullptr, c.logits ? l.data() : nullptr));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
        EXPECT_NE(err.find("\notherarch/rwkv_v2:"), std::string::npos) << err;
    }
    EXPECT_EQ(s, s0);
    EXPECT_EQ(l, l0);
}

TEST_F(RwkvV2, GraphStaysWithinTheCountsCheckedAtLoad) {
    EXPECT_EQ(ctx->graph->n_nodes, RWKV_V2_NODES_PER_LAYER * L + RWKV_V2_NODES_FIXED);
    EXPECT_LE(ctx->graph->n_leafs, RWKV_V2_LEAFS_PER_LAYER * L + RWKV_V2_LEAFS_FIXED);
    EXPECT_EQ(ctx->graph->thread_count, 2);
}

// ---- hostile and damaged files ----------------------------------------------------------------

struct damage {
    const char * name;
    std::function<std::vector<uint8_t>(const fx::model &)> bytes;
    const char * message;  // a regular expression the printed failure must match
};

std::vector<uint8_t> with_spec(fx::model m, std::function<void(fx::model_spec &)> f) {
    f(m.spec);
    return fx::file_bytes(m);
}

std::vector<uint8_t> with_model(fx::model m, std::function<void(fx::model &)> f) {
    f(m);
    return fx::file_bytes(m);
}

void put_word(std::vector<uint8_t> & b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> plus_record(const fx::model & m, const fx::record & r) {
    std::vector<uint8_t> b = fx::file_bytes(m);
    const std::vector<uint8_t> rec = fx::record_bytes(r);
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
}

const damage damages[] = {
    {"version101", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.version = 101; }); },
     "Unsupported file version 101\notherarch/rwkv_v2:[0-9]+: version == RWKV_V2_FILE_VERSION"},
    {"magic", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.magic = 0x67676a74; }); },
     "Unexpected magic value 1734830708"},
    {"nlayer0", [](const fx::model & m) { auto b = fx::file_bytes(m); put_word(b, 16, 0); return b; },
     "Non-positive n_layer 0"},
    {"nembed_negative", [](const fx::model & m) { auto b = fx::file_bytes(m); put_word(b, 12, 0xffffffff); return b; },
     "Non-positive n_embed -1"},
    {"type10", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.header_type = 10; }); },
     "Unsupported model data type 10"},
    {"type4", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.header_type = 4; }); },
     "Models in Q4_1_O format cannot be loaded anymore"},
    {"type6", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.header_type = 6; }); },
     "Models in Q4_3 format cannot be loaded anymore"},
    {"dims3", [](const fx::model & m) { return plus_record(m, fx::raw_record(3, 1, 0, 4, 1, "x", {})); },
     "Unsupported dimension count 3"},
    {"record_code6", [](const fx::model & m) { return plus_record(m, fx::raw_record(1, 1, 6, 16, 1, "x", std::vector<uint8_t>(12))); },
     "Unsupported parameter data type 6\notherarch/rwkv_v2:[0-9]+: ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN"},
    {"record_code12", [](const fx::model & m) { return plus_record(m, fx::raw_record(1, 1, 12, 16, 1, "x", {})); },
     "Unsupported parameter data type 12"},
    {"key_length0", [](const fx::model & m) { return plus_record(m, fx::raw_record(1, 0, 0, 1, 1, "", {0, 0, 0, 0})); },
     "Non-positive key length 0"},
    {"key_past_end", [](const fx::model & m) { return plus_record(m, fx::raw_record(1, 0x7fffffff, 0, 1, 1, "ab", {})); },
     "Failed to read parameter key"},
    {"extent0", [](const fx::model & m) { return plus_record(m, fx::raw_record(2, 1, 0, 4, 0, "x", {})); },
     "extents \\[4, 0\\] out of range"},
    {"huge_extents", [](const fx::model & m) { return plus_record(m, fx::raw_record(2, 1, 0, 0x7fffffff, 0x7fffffff, "x", {1, 2, 3})); },
     "Failed to read parameter data"},
    {"quant_row_not_whole_blocks", [](const fx::model & m) { return plus_record(m, fx::raw_record(1, 1, 2, 40, 1, "x", std::vector<uint8_t>(40))); },
     "row length 40 is not a multiple of the block size 32 of q4_0"},
    {"missing_block1_key", [](const fx::model & m) { return with_model(m, [](fx::model & x) { x.find("blocks.1.att.key.weight")->name = "blocks.1.att.key.weightX"; }); },
     "Parameter blocks.1.att.key.weight not found in model file"},
    {"emb_taller", [](const fx::model & m) { return with_model(m, [](fx::model & x) { x.find("emb.weight")->height = V + 1; x.find("emb.weight")->values.resize((V + 1) * E); }); },
     "Unexpected dimension of embedding matrix 41"},
    {"emb_1d", [](const fx::model & m) { return with_model(m, [](fx::model & x) { auto * t = x.find("emb.weight"); t->two_dim = false; t->width = V * E; t->height = 1; }); },
     "Unexpected dimension count of embedding matrix 1"},
    {"short_vector", [](const fx::model & m) { return with_model(m, [](fx::model & x) { auto * t = x.find("blocks.1.att.time_decay"); t->width = E - 1; t->values.resize(E - 1); }); },
     "Parameter blocks.1.att.time_decay must be an FP32 vector of 64 elements"},
    {"fp16_vector", [](const fx::model & m) { return with_spec(m, [](fx::model_spec & s) { s.types["blocks.0.ln2.bias"] = fx::CODE_FP16; }); },
     "Parameter blocks.0.ln2.bias must be an FP32 vector"},
    {"matrix_wrong_shape", [](const fx::model & m) { return with_model(m, [](fx::model & x) { auto * t = x.find("blocks.0.ffn.value.weight"); t->width = F / 2; t->height = 2 * E; }); },
     "Parameter blocks.0.ffn.value.weight has extents \\[64, 128\\], expected \\[128, 64\\]"},
    {"q4_2_row_of_16", [](const fx::model & m) {
         fx::model x = fx::random_model(100, V, 48, 1, 64, 3);
         x.spec.matrix_type = fx::CODE_Q4_2; return fx::file_bytes(x); },
     "of type q4_2 has row length 48, not a multiple of 32"},
    {"dims_beyond_file", [](const fx::model & m) { auto b = fx::file_bytes(m); put_word(b, 8, 1 << 20); put_word(b, 12, 1 << 20); return b; },
     "need more data than the file holds"},
    {"too_deep_for_the_graph", [](const fx::model & m) { auto b = fx::file_bytes(m); put_word(b, 16, 60); return b; },
     "Model has 60 layers; its graph needs 4148 nodes"},
};

class RwkvV2Damage : public testing::TestWithParam<damage> {};

TEST_P(RwkvV2Damage, LoadFailsWithItsMessage) {
    const damage & d = GetParam();
    TempDir dir("rwkv2bad");
    fx::model m = fx::random_model(100, V, E, L, F, 5);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("bad.bin"), d.bytes(m)));
    std::string err;
    rwkv_v2_context * ctx = load_quiet(dir.file("bad.bin"), &err);
    EXPECT_EQ(ctx, nullptr);
    rwkv_v2_free(ctx);
    EXPECT_TRUE(std::regex_search(err, std::regex(d.message))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\notherarch/rwkv_v2:[0-9]+: [^\n]+\n$"))) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, RwkvV2Damage, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<damage> & i) { return std::string(i.param.name); });

// Every cut near a record boundary (and inside the header) fails cleanly; a missing file too.
TEST(RwkvV2Truncated, EveryCutFails) {
    TempDir dir("rwkv2cut");
    fx::model m = fx::random_model(100, V, E, 1, F, 5);
    m.spec.matrix_type = fx::CODE_Q5_1;
    const std::vector<uint8_t> full = fx::file_bytes(m);
    std::vector<size_t> cuts = {0, 1, 3, 4, 7, 8, 12, 20, 23};
    size_t at = 24;
    for (const fx::weight & t : m.weights) {
        const size_t hdr = t.two_dim ? 20 : 16;
        const size_t end = at + hdr + t.name.size() + fx::data_size(100, fx::type_of(m, t), t.values.size());
        for (size_t c : {at + 1, at + 4, at + hdr - 1, at + hdr + 1, end - 1}) cuts.push_back(c);
        at = end;
    }
    ASSERT_EQ(at, full.size());
    for (size_t c : cuts) {
        ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("cut.bin"), std::vector<uint8_t>(full.begin(), full.begin() + c)));
        std::string err;
        rwkv_v2_context * ctx = load_quiet(dir.file("cut.bin"), &err);
        EXPECT_EQ(ctx, nullptr) << "cut at " << c;
        rwkv_v2_free(ctx);
        EXPECT_NE(err.find("otherarch/rwkv_v2:"), std::string::npos) << "cut at " << c;
    }
    std::string err;
    EXPECT_EQ(load_quiet(dir.file("absent.bin"), &err), nullptr);
    EXPECT_NE(err.find("Failed to open file"), std::string::npos);
}

// Records of names the model does not use are read and kept; a repeated name replaces the first.
TEST(RwkvV2Records, ExtraAndRepeatedRecordsLoad) {
    SetQuantsUnshuffled(false);
    TempDir dir("rwkv2rec");
    fx::model m = fx::random_model(100, V, E, L, F, 21);
    fx::model twice = m;
    fx::weight first = *m.find("blocks.0.att.time_first");
    for (float & v : first.values) v = 3.0f;  // overridden by the later record of the same name
    twice.weights.insert(twice.weights.begin(), first);
    fx::weight extra;
    extra.name = "unused.thing";
    extra.width = 7;
    extra.values.assign(7, 1.0f);
    twice.weights.push_back(extra);
    ASSERT_TRUE(fx::write_model(dir.file("a.bin"), m));
    ASSERT_TRUE(fx::write_model(dir.file("b.bin"), twice));
    rwkv_v2_context * a = load_quiet(dir.file("a.bin"));
    rwkv_v2_context * b = load_quiet(dir.file("b.bin"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<float> sa(L * 5 * E), la(V), sb(L * 5 * E), lb(V);
    ASSERT_TRUE(rwkv_v2_eval(a, 1, nullptr, sa.data(), la.data()));
    ASSERT_TRUE(rwkv_v2_eval(b, 1, nullptr, sb.data(), lb.data()));
    EXPECT_EQ(la, lb);
    rwkv_v2_free(a);
    rwkv_v2_free(b);
}

TEST(RwkvV2SystemInfo, EveryFeatureEndsWithTheBarSeparator) {
    const std::string s = rwkv_v2_get_system_info_string();
    EXPECT_TRUE(std::regex_match(
        s, std::regex("AVX = [01] \\| AVX2 = [01] \\| AVX512 = [01] \\| FMA = [01] \\| NEON = [01] \\| ARM_FMA = [01] \\| "
                      "F16C = [01] \\| FP16_VA = [01] \\| WASM_SIMD = [01] \\| BLAS = [01] \\| SSE3 = [01] \\| VSX = [01] \\| ")))
        << s;
    EXPECT_EQ(s.find("AVX = " + std::to_string(ggml_v2_cpu_has_avx()) + " | AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2())), 0u);
    EXPECT_EQ(std::string(rwkv_v2_get_system_info_string()), s);  // rebuilt, not grown
}

}  // namespace
