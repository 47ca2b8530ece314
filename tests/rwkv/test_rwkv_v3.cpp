// The newer RWKV runtime against the shared double-precision RWKV-4 forward pass, its sequence and state-only paths, its error bits and hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "qlmk_fixtures.h"
#include "runtime.h"
#include "rwkv4_reference.h"
#include "rwkv_v3.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;

namespace {

// Walks the length of the first argument only, so the second must be at least as long. Two empty
// vectors give 0. The values are widened to double before the subtraction, so the comparison adds
// no single-precision rounding of its own.
double max_abs_diff(const std::vector<float> & a, const std::vector<double> & b) {
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs((double)a[i] - b[i]));
    return d;
}
double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs((double)a[i] - (double)b[i]));
    return d;
}
double max_abs(const std::vector<double> & a) {
    double d = 0;
    for (double v : a) d = std::max(d, std::fabs(v));
    return d;
}

// Owns one model on disk together with the context read from it. The test macros that return early
// cannot be used in a constructor, so a failed load is only recorded here and leaves ctx null with
// both buffers empty; that is why the tests check ctx before they evaluate anything.
struct loaded {
    qlmk_fixtures::TempDir dir{"rwkv3"};
    fx::model model, decoded;
    rwkv_context * ctx = nullptr;
    std::vector<float> state, logits;

    explicit loaded(const fx::model_spec & spec) {
        model = fx::random_model(spec);
        // The third argument receives the weights as they read back from the file, after any
        // rounding to the stored type. The reference pass must use these and not the model before
        // writing, or the storage error would count as a runtime error.
        EXPECT_TRUE(fx::write_model(dir.file("m.bin"), model, &decoded));
        ctx = rwkv_init_from_file(dir.file("m.bin").c_str(), 2);
        EXPECT_NE(ctx, nullptr) << "error " << rwkv_get_last_error(nullptr);
        if (ctx) {
            state.resize(rwkv_get_state_len(ctx));
            logits.resize(rwkv_get_logits_len(ctx));
        }
    }
    // Runs before the members are destroyed, so the context is released while the folder still
    // exists. A null ctx is fine here, which lets a test free the context itself and then clear
    // the pointer.
    ~loaded() { rwkv_free(ctx); }
};

// The width of 32 is one whole block of the quantized ggml types, so the same small shape serves
// each matrix type the tests pass in. Valid token ids are 0 to 49.
fx::model_spec small_spec(uint32_t type = fx::CODE_FP32, uint64_t seed = 7) {
    fx::model_spec s;
    s.n_vocab = 50;
    s.n_embed = 32;
    s.n_layer = 2;
    s.matrix_type = type;
    s.emb_head_type = type;
    s.seed = seed;
    return s;
}

// Holds both ends of the 50-token vocabulary, 0 and 49, and repeats 17, so that one id is also
// evaluated on two different states.
const uint32_t kTokens[] = {3, 17, 0, 49, 17, 8, 25, 1};

}  // namespace

// ---- Numbers -----------------------------------------------------------------------------------------

TEST(RwkvV3, ForwardMatchesDoublePrecisionReference) {
    // The weights the reference uses are those decoded from the file, so what differs is the
    // runtime's own arithmetic: activations rounded to FP16 (FP16 weights) or quantized to 8 bits
    // (quantized weights) in the products. The bound is what those roundings give the exact pass
    // (rwkv4_reference::typed_bound; float sums alone for FP32).
    using P = typed_rounding::rounding::product;
    // Pairs a weight type with the rounding its products apply to the activations; the bound is
    // computed from the second, not from the weight type itself.
    struct type_case {
        uint32_t type;
        P input;
    };
    const type_case cases[] = {{fx::CODE_FP32, P::none}, {fx::CODE_FP16, P::f16}, {fx::CODE_Q8_0, P::q8_0},
                               {fx::CODE_Q4_0, P::q8_0}, {fx::CODE_Q4_1, P::q8_0}, {fx::CODE_Q5_0, P::q8_0},
                               {fx::CODE_Q5_1, P::q8_0}};
    for (const type_case & c : cases) {
        loaded m(small_spec(c.type));
        ASSERT_NE(m.ctx, nullptr) << rwkv_type_to_string[c.type];
        const rwkv4_reference::model ref = rwkv4_reference::of(m.decoded);
        std::vector<double> ref_state = rwkv4_reference::initial_state(ref);
        // The bound is worked out for the same six tokens that the loop below evaluates, since the
        // error carried in the state depends on the run. Changing one count means changing the
        // other.
        const double bound = rwkv4_reference::typed_bound(ref, std::vector<int>(kTokens, kTokens + 6), c.input, c.input, true);
        double worst = 0, largest = 0;
        // Both sides step in lockstep, each carrying its own state. The runtime gets a null input
        // state for the first token, meaning a fresh one, and afterwards reads and writes the same
        // buffer.
        for (size_t t = 0; t < 6; ++t) {
            const std::vector<double> want = rwkv4_reference::eval(ref, (int)kTokens[t], ref_state);
            ASSERT_TRUE(rwkv_eval(m.ctx, 2, kTokens[t], t ? m.state.data() : nullptr, m.state.data(), m.logits.data()));
            // The largest error over all six steps is held against one bound, so a deviation in an
            // early step still counts if later steps come out closer.
            worst = std::max(worst, max_abs_diff(m.logits, want));
            largest = std::max(largest, max_abs(want));
        }
        EXPECT_LT(worst, bound) << rwkv_type_to_string[c.type];
        RecordProperty(std::string("max_rel_err_") + rwkv_type_to_string[c.type], std::to_string(worst / largest));
        std::printf("%s: largest logit error %.3g of the largest logit (bound %.3g)\n", rwkv_type_to_string[c.type],
                    worst / largest, bound / largest);
        // The carried state of the FP32 model also matches (att_max stays finite, num/den scaled).
        if (c.type == fx::CODE_FP32) {
            // The tolerance is absolute near zero and relative for large values: 0.001 for a
            // reference value of 0, and 0.01 for a reference value of 9.
            for (size_t i = 0; i < m.state.size(); ++i) ASSERT_NEAR(m.state[i], ref_state[i], 1e-3 * (1 + std::fabs(ref_state[i]))) << i;
        }
    }
}

// Takes the token-by-token run as the yardstick and compares it with one call over all eight
// tokens and with a mixture of calls. The comparisons use a small tolerance instead of equality
// because the sequence path need not add its floats in the same order.
TEST(RwkvV3, SequenceEqualsSerialAndStateCarriesAcrossCalls) {
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    const size_t n = sizeof(kTokens) / sizeof(kTokens[0]);
    std::vector<float> serial_state(m.state.size()), serial_logits(m.logits.size());
    for (size_t t = 0; t < n; ++t) {
        ASSERT_TRUE(rwkv_eval(m.ctx, 2, kTokens[t], t ? serial_state.data() : nullptr, serial_state.data(), serial_logits.data()));
    }
    // One long call.
    std::vector<float> seq_state(m.state.size()), seq_logits(m.logits.size());
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens, n, nullptr, seq_state.data(), seq_logits.data()));
    EXPECT_LT(max_abs_diff(seq_state, serial_state), 1e-4);
    EXPECT_LT(max_abs_diff(seq_logits, serial_logits), 1e-4);
    // The same tokens in pieces (a sequence of 3, a sequence of 1, one token without logits, then 3),
    // the state passed from call to call in one buffer.
    std::vector<float> st(m.state.size()), lg(m.logits.size());
    // The null logits pointer asks for the state alone. The four calls take tokens 0 to 2, then 3,
    // then 4, then 5 to 7, so the sequence and single-token paths each hand their state to the
    // other.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens, 3, nullptr, st.data(), nullptr));
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens + 3, 1, st.data(), st.data(), lg.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, kTokens[4], st.data(), st.data(), nullptr));
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens + 5, 3, st.data(), st.data(), lg.data()));
    EXPECT_LT(max_abs_diff(st, serial_state), 1e-4);
    EXPECT_LT(max_abs_diff(lg, serial_logits), 1e-4);
}

// The mixing steps split a run by tokens when it has at least as many as there are threads (each
// thread's first token takes its previous row from the token before, computed again), and by channels
// otherwise; the weighted key-value sums split by channels. Every split gives the serial numbers.
TEST(RwkvV3, EveryThreadSplitGivesTheSerialNumbers) {
    // A seed other than the default gives different weights from the tests around it. The
    // yardstick is computed on one thread, where no work is split.
    loaded m(small_spec(fx::CODE_FP32, 11));
    ASSERT_NE(m.ctx, nullptr);
    const size_t n = sizeof(kTokens) / sizeof(kTokens[0]);
    std::vector<float> serial_state(m.state.size()), serial_logits(m.logits.size());
    for (size_t t = 0; t < n; ++t) {
        ASSERT_TRUE(rwkv_eval(m.ctx, 1, kTokens[t], t ? serial_state.data() : nullptr, serial_state.data(), serial_logits.data()));
    }
    struct split_case {
        uint32_t threads;
        size_t first_run;  // tokens of the first call; the rest in a second call
    };
    // 8 tokens on 3 threads: runs of 3, 3 and 2 tokens; 5 and 7 threads: fewer tokens than threads;
    // 33 threads: more threads than the 32 channels.
    const split_case cases[] = {{3, 8}, {3, 5}, {5, 2}, {7, 1}, {4, 7}, {33, 4}};
    for (const split_case & c : cases) {
        std::vector<float> st(m.state.size()), lg(m.logits.size());
        ASSERT_TRUE(rwkv_eval_sequence(m.ctx, c.threads, kTokens, c.first_run, nullptr, st.data(), lg.data()));
        // The second call is left out when the first took all eight tokens, because a sequence of
        // length zero is refused as an argument error.
        if (c.first_run < n) {
            ASSERT_TRUE(rwkv_eval_sequence(m.ctx, c.threads, kTokens + c.first_run, n - c.first_run, st.data(), st.data(),
                                           lg.data()));
        }
        EXPECT_LT(max_abs_diff(st, serial_state), 1e-5) << c.threads << " threads, first run " << c.first_run;
        EXPECT_LT(max_abs_diff(lg, serial_logits), 1e-5) << c.threads << " threads, first run " << c.first_run;
        // One token at a time on as many threads.
        for (size_t t = 0; t < n; ++t) {
            // The same buffers are used again. The null state at token 0 discards what the
            // sequence calls left in them, so this run is independent of the one before.
            ASSERT_TRUE(rwkv_eval(m.ctx, c.threads, kTokens[t], t ? st.data() : nullptr, st.data(), lg.data()));
        }
        EXPECT_LT(max_abs_diff(st, serial_state), 1e-5) << c.threads << " threads, serial";
        EXPECT_LT(max_abs_diff(lg, serial_logits), 1e-5) << c.threads << " threads, serial";
    }
}

TEST(RwkvV3, StateOnlyEvaluationAndFreshState) {
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> fresh(m.state.size());
    rwkv_init_state(m.ctx, fresh.data());
    const size_t E = 32;
    // The state is five vectors of 32 values for each layer, 320 floats in all here. In each layer
    // the offsets 0 to 127 start at zero and 128 to 159 at -1e30, a running maximum of exponents
    // so low that the first real value replaces it.
    for (size_t l = 0; l < 2; ++l)
        for (size_t i = 0; i < 5 * E; ++i) ASSERT_EQ(fresh[l * 5 * E + i], i >= 4 * E ? -1e30f : 0.0f);

    std::vector<float> a(m.state.size()), la(m.logits.size()), b(m.state.size()), lb(m.logits.size(), 7.0f);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, nullptr, a.data(), la.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, fresh.data(), b.data(), nullptr));
    EXPECT_EQ(a, b);  // same state with and without the head; a null input state is a fresh one
    EXPECT_EQ(lb, std::vector<float>(m.logits.size(), 7.0f));
    // The sequence graph's state part likewise.
    std::vector<float> c(m.state.size());
    // The two calls differ only in whether logits are requested. The states must be equal bit for
    // bit, so leaving out the head may not change how the state is computed.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, kTokens, 4, nullptr, c.data(), nullptr));
    std::vector<float> d(m.state.size()), ld(m.logits.size());
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, kTokens, 4, nullptr, d.data(), ld.data()));
    EXPECT_EQ(c, d);
}

TEST(RwkvV3, GraphNodeCountsAndTheSequenceCap) {
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    // The dry run counts exactly the nodes the builders make; a run adds none per token.
    EXPECT_EQ(rwkv_graph_nodes(m.ctx, false), rwkv_serial_graph_nodes(2));
    // With a null token pointer there is nothing to evaluate, yet the call succeeds and leaves the
    // sequence graph for that length in place. Its node count can then be held against the
    // formula, which has to stay in step with the graph builders.
    for (size_t T : {1u, 2u, 5u, 64u}) {
        ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, T, nullptr, nullptr, nullptr));
        EXPECT_EQ(rwkv_graph_nodes(m.ctx, true), rwkv_sequence_graph_nodes(2, T)) << T;
    }
    EXPECT_EQ(rwkv_sequence_graph_nodes(2, 5), rwkv_sequence_graph_nodes(2, 500));
    EXPECT_EQ(rwkv_get_max_sequence_len(m.ctx), (size_t)RWKV_MAX_SEQUENCE_LEN);

    // A model deep enough that even a two-token graph exceeds the cap: sequences are refused before
    // anything is built, one token at a time still works.
    fx::model_spec deep = small_spec();
    // The tiny width and vocabulary keep the file small although the node count, which grows with
    // the layers, becomes large.
    deep.n_embed = 8;
    deep.n_vocab = 8;
    deep.n_layer = 400;
    loaded d(deep);
    ASSERT_NE(d.ctx, nullptr);
    // Checks the premise first: if the builders came to need fewer nodes per layer, 400 layers
    // might fit and the refusal below would no longer be what is tested.
    EXPECT_GT(rwkv_sequence_graph_nodes(400, 2), (size_t)RWKV_MAX_NODES);
    EXPECT_LE(rwkv_get_max_sequence_len(d.ctx), 1u);
    // Both ids lie inside the vocabulary of 8, so the refusal can only come from the graph size
    // and not from the token check.
    const uint32_t two[2] = {1, 2};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval_sequence(d.ctx, 1, two, 2, nullptr, d.state.data(), d.logits.data()));
    // The limit is spelled out as a number in this text, while the check above uses the constant,
    // so a change of the constant has to be made here as well.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("graph nodes, more than 8192"), std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(d.ctx), (uint32_t)RWKV_ERROR_ARGS);
    EXPECT_EQ(rwkv_graph_nodes(d.ctx, true), 0u);
    EXPECT_TRUE(rwkv_eval(d.ctx, 1, 1, nullptr, d.state.data(), d.logits.data()));
    EXPECT_TRUE(rwkv_eval(d.ctx, 1, 2, d.state.data(), d.state.data(), d.logits.data()));
}

// The runtime's row: batches longer than one run, and the state carried from call to call by n_past.
TEST(RwkvV3, RowEvaluatesBatchesAndCarriesTheState) {
    qlmk_fixtures::TempDir dir("rwkvrow");
    const fx::model model = fx::random_model(small_spec());
    ASSERT_TRUE(fx::write_model(dir.file("m.bin"), model));
    // The row reads its vocabulary at the prefix: one text per id.
    std::string lines;
    for (int i = 0; i < 50; ++i) lines += "t" + std::to_string(i) + "\n";
    ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("rwkv_vocab.embd"), std::vector<uint8_t>(lines.begin(), lines.end())));
    // The vocabulary is looked up under this global prefix, to which the file name is joined,
    // hence the closing slash. It is set before the load and cleared afterwards so that later
    // tests do not look in a folder that has been removed.
    executable_path = dir.path() + "/";
    runtime_load_settings s;
    s.model_path = dir.file("m.bin");
    s.threads = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(rwkv_v3_runtime.load(FF_RWKV_2, s), LOAD_OK);
    testing::internal::GetCapturedStdout();
    executable_path.clear();
    std::vector<int> tokens(150);
    // Since 7 and 50 have no common factor, the ids run through the whole vocabulary before any
    // repeats: 0, 7, 14 and so on up to 49, then 6. The 150 tokens make three such rounds.
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = (int)((i * 7) % 50);
    // Copies the 50 values out, because later evaluations write new logits and the result of the
    // whole batch is needed for comparison until the end.
    auto logits = [] { return std::vector<float>(rwkv_v3_runtime.logits(), rwkv_v3_runtime.logits() + 50); };

    ASSERT_TRUE(rwkv_v3_runtime.eval(tokens, 0, 2, true));  // runs of 64, 64 and 22
    const std::vector<float> whole = logits();
    // The pieces hold 100, 49 and 1 tokens, and the second argument is the number already
    // consumed: 0, 100, then 149. Passing 0 starts from a fresh state although the runtime still
    // holds the one left by the whole batch. Only the last piece asks for logits.
    ASSERT_TRUE(rwkv_v3_runtime.eval(std::vector<int>(tokens.begin(), tokens.begin() + 100), 0, 2, false));
    ASSERT_TRUE(rwkv_v3_runtime.eval(std::vector<int>(tokens.begin() + 100, tokens.end() - 1), 100, 2, false));
    ASSERT_TRUE(rwkv_v3_runtime.eval({tokens.back()}, 149, 2, true));
    EXPECT_LT(max_abs_diff(logits(), whole), 1e-4);

    // Token by token from a fresh state gives the same logits.
    for (size_t i = 0; i < tokens.size(); ++i) ASSERT_TRUE(rwkv_v3_runtime.eval({tokens[i]}, (int)i, 2, i + 1 == tokens.size()));
    EXPECT_LT(max_abs_diff(logits(), whole), 1e-4);
    // The first id past the vocabulary has to be reported as a failed evaluation.
    EXPECT_FALSE(rwkv_v3_runtime.eval({50}, 0, 2, true));
    rwkv_v3_runtime.release();
    // The second call finds nothing loaded and has to cope with that, so callers may release
    // without keeping track of whether they already did.
    rwkv_v3_runtime.release();
}

TEST(RwkvV3, ArgumentErrors) {
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, 50, nullptr, m.state.data(), m.logits.data()));
    std::string err = testing::internal::GetCapturedStderr();
    // The message is followed by the source path and then the failed condition. The line number
    // between them is not matched, so edits to the runtime that move the check do not break this
    // test.
    EXPECT_NE(err.find("Token (50) is out of range (0 .. 49)\notherarch/rwkv_v3:"), std::string::npos) << err;
    EXPECT_NE(err.find(": token < n_vocab\n"), std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    // Reading the error also clears it, so the second read gives 0. Each later check in this test
    // therefore sees only the failure just before it.
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);

    // The three valid tokens in front show that the reported index is that of the offending token,
    // and that all ids are checked before any graph is built.
    const uint32_t bad[] = {1, 2, 3, 99, 4};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, bad, 5, nullptr, m.state.data(), m.logits.data()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Token at index 3 (99) is out of range (0 .. 49)"), std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(rwkv_graph_nodes(m.ctx, true), 0u);  // nothing was built

    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, bad, 0, nullptr, m.state.data(), m.logits.data()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);

    // Printing off: silent, the bits all the same.
    rwkv_set_print_errors(m.ctx, false);
    EXPECT_FALSE(rwkv_get_print_errors(m.ctx));
    testing::internal::CaptureStderr();
    // The output pointers may be null without affecting the outcome: the token alone is enough to
    // fail the call.
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, 1000, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    rwkv_free(nullptr);
}

TEST(RwkvV3, ClonesShareTheWeights) {
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    rwkv_context * clone = rwkv_clone_context(m.ctx, 1);
    ASSERT_NE(clone, nullptr);
    std::vector<float> a(m.logits.size()), b(m.logits.size());
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 9, nullptr, m.state.data(), a.data()));
    // The original goes first on purpose: the clone must still evaluate afterwards, so the shared
    // weights have to live until their last user is freed. The pointer is cleared because the
    // destructor of the fixture would otherwise free the same context again.
    rwkv_free(m.ctx);
    m.ctx = nullptr;
    ASSERT_TRUE(rwkv_eval(clone, 1, 9, nullptr, m.state.data(), b.data()));
    EXPECT_EQ(a, b);
    rwkv_free(clone);
}

TEST(RwkvV3, Version100FloatFilesLoad) {
    fx::model_spec spec = small_spec(fx::CODE_FP16);
    spec.version = 100;
    spec.vector_type = fx::CODE_FP16;  // half-precision vectors are widened at load
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, 3, nullptr, m.state.data(), m.logits.data()));
    // Only finiteness is asserted here; the numbers of this older format are not compared with the
    // reference.
    for (float v : m.logits) ASSERT_TRUE(std::isfinite(v));
}

// ---- Hostile files ---------------------------------------------------------------------------------------

namespace {

// One way to spoil a good file: damage edits the header and records in memory before they are
// written, bits is the complete error value expected, and message is a piece of the text printed
// to stderr.
struct bad_file_case {
    const char * what;
    std::function<void(fx::header &, std::vector<fx::record> &)> damage;
    uint32_t bits;
    const char * message;
};

// The pointer goes into the vector, so it must not be kept across an insertion or removal. The
// cases use the result without a null check, which means that the names they pass must exist in
// the two-layer model.
fx::record * find(std::vector<fx::record> & rs, const std::string & name) {
    for (auto & r : rs)
        if (r.name == name) return &r;
    return nullptr;
}

// Meant for a name that occurs once: after a removal the next record moves into slot i and the
// loop steps past it. An absent name leaves the list as it was.
void erase(std::vector<fx::record> & rs, const std::string & name) {
    for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].name == name) rs.erase(rs.begin() + (long)i);
}

}  // namespace

TEST(RwkvV3, HostileFilesFailWithTheirBits) {
    const fx::model model = fx::random_model(small_spec());
    // The high byte of the expected bits gives the area, 2 for the file and 4 for the model's
    // parameters; the low byte gives the kind, such as 0x0e for a missing parameter. Shape cases
    // keep the data size consistent so that only the shape is wrong: 16 by 64 holds the same 1024
    // values as 32 by 32.
    const std::vector<bad_file_case> cases = {
        {"bad magic", [](fx::header & h, auto &) { h.magic = 0x67676d6c; }, 0x206, "header.magic == 0x67676d66"},
        {"version 99", [](fx::header & h, auto &) { h.version = 99; }, 0x207, "Unsupported file version 99"},
        {"model type 10", [](fx::header & h, auto &) { h.data_type = 10; }, 0x208, "Model data type out of range (10 > 9)"},
        {"v100 quantized", [](fx::header & h, auto &) { h.version = 100, h.data_type = fx::CODE_Q4_0; }, 0x208,
         "created with an old version"},
        {"v101 Q4_2", [](fx::header & h, auto &) { h.data_type = fx::CODE_Q4_2; }, 0x208, "Models in Q4_2 format"},
        {"three dimensions", [](auto &, auto & rs) { rs[3].dim_count = 3; }, 0x40a, "Tensor has an invalid shape (3 dimensions)"},
        {"record type 12", [](auto &, auto & rs) { rs[3].data_type = 12; }, 0x408, "Tensor data type out of range (12 > 9)"},
        {"record Q4_3", [](auto &, auto & rs) { rs[3].data_type = fx::CODE_Q4_3; }, 0x408, "Tensor data type (Q4_3) is no longer supported"},
        {"empty name", [](auto &, auto & rs) { rs[2].name.clear(); }, 0x400, "Failed to read tensor name"},
        {"name past the end", [](auto &, auto & rs) { rs.back().override_key_length = true, rs.back().key_length = 1u << 30; },
         0x400, "Failed to read tensor name"},
        {"data past the end", [](auto &, auto & rs) { rs.back().data.resize(rs.back().data.size() - 1); }, 0x204,
         "Failed to read tensor data"},
        {"no ffn key of block 0", [](auto &, auto & rs) { erase(rs, "blocks.0.ffn.key.weight"); }, 0x40e,
         "Model is missing parameter blocks.0.ffn.key.weight"},
        {"no attention key of block 1", [](auto &, auto & rs) { erase(rs, "blocks.1.att.key.weight"); }, 0x40e,
         "Model parameter blocks.1.att.key.weight not found"},
        {"more layers than records", [](fx::header & h, auto &) { h.n_layer = 1000000; }, 0x40e, "Model is missing parameters"},
        // As in version 100: a model needs a layer (an empty state cannot be read or written).
        {"no layers", [](fx::header & h, auto &) { h.n_layer = 0; }, 0x40b, "Non-positive n_layer 0"},
        {"one-dimensional embedding",
         [](auto &, auto & rs) { find(rs, "emb.weight")->dim_count = 1, find(rs, "emb.weight")->width = 32 * 50; }, 0x40a,
         "Unexpected dimension count of embedding matrix 1"},
        {"transposed embedding", [](auto &, auto & rs) { find(rs, "emb.weight")->width = 50, find(rs, "emb.weight")->height = 32; },
         0x40b, "Unexpected dimension of embedding matrix 50"},
        // Every tensor is checked against the shapes the graphs use, not only the embedding.
        {"wrong value matrix", [](auto &, auto & rs) { find(rs, "blocks.1.att.value.weight")->width = 16, find(rs, "blocks.1.att.value.weight")->height = 64; },
         0x40b, "Unexpected shape of blocks.1.att.value.weight: [16, 64] instead of [32, 32]"},
        {"short vector", [](auto &, auto & rs) { find(rs, "blocks.1.ln2.bias")->width = 16, find(rs, "blocks.1.ln2.bias")->data.resize(64); },
         0x40b, "Unexpected shape of blocks.1.ln2.bias"},
        {"vector stored as a matrix", [](auto &, auto & rs) {
             fx::record * r = find(rs, "ln_out.weight");
             // 16 times 2 is still 32 values, so the data reads normally and the dimension count
             // is the only thing to object to.
             r->dim_count = 2, r->width = 16, r->height = 2;
         }, 0x40a, "Unexpected dimension count 2 of ln_out.weight"},
        {"ffn width differs in block 1", [](auto &, auto & rs) {
             fx::record * r = find(rs, "blocks.1.ffn.key.weight");
             // The data grows with the height, 32 by 64 values of 4 bytes or 8192 bytes, so that
             // reading succeeds and the check of the shape is reached.
             r->height = 64, r->data.resize(32 * 64 * 4);
         }, 0x40b, "Unexpected shape of blocks.1.ffn.key.weight"},
        {"quantized vector", [](auto &, auto & rs) {
             fx::record * r = find(rs, "blocks.0.att.time_first");
             // The 32 values are properly encoded as Q8_0, so the record is well formed and fails
             // only because a vector may not have a quantized type.
             std::vector<float> v(32, 0.5f);
             r->data_type = fx::CODE_Q8_0;
             fx::encode(101, fx::CODE_Q8_0, v.data(), 32, 32, r->data);
         }, 0x408, "Unexpected data type q8_0 of blocks.0.att.time_first"},
        {"trailing bytes", [](auto &, auto & rs) {
             fx::record r;
             r.name = "x";
             r.dim_count = 1;
             rs.push_back(r);  // 16 header bytes and a name; width 0: no data
         }, 0x404, ""},
    };
    qlmk_fixtures::TempDir dir("rwkvbad");
    for (const bad_file_case & c : cases) {
        // The header and records are built anew for each case, so the damage of one does not carry
        // over to the next.
        fx::header h = fx::model_header(model);
        std::vector<fx::record> rs = fx::model_records(model);
        c.damage(h, rs);
        const std::string path = dir.file("bad.bin");
        ASSERT_TRUE(fx::write_file(path, h, rs));
        testing::internal::CaptureStderr();
        rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr) << c.what;
        rwkv_free(ctx);
        // A failed load returns no context to ask, so its error is read with a null one.
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.bits) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file(dir.file("missing.bin").c_str(), 1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file"), std::string::npos);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);
}

TEST(RwkvV3, TruncationAnywhereIsAnOrderlyFailure) {
    fx::model_spec spec = small_spec(fx::CODE_Q4_0);
    spec.n_layer = 1;
    const fx::model model = fx::random_model(spec);
    const std::vector<uint8_t> bytes = fx::file_bytes(fx::model_header(model), fx::model_records(model));
    qlmk_fixtures::TempDir dir("rwkvcut");
    const std::string path = dir.file("cut.bin");
    // Cuts in the file header, in record headers, names and data (every offset within the first
    // records, then a stride through the rest).
    rwkv_set_print_errors(nullptr, false);
    size_t tried = 0;
    // Cuts 0 to 399 are tried one by one, then 400, 497, 594 and so on. The bound is strict, so
    // the complete file, which would load, is not among them.
    for (size_t cut = 0; cut < bytes.size(); cut += cut < 400 ? 1 : 97) {
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)cut)));
        rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 1);
        EXPECT_EQ(ctx, nullptr) << cut;
        rwkv_free(ctx);
        const uint32_t e = rwkv_get_last_error(nullptr);
        // The low byte depends on where the cut falls, so only the area is checked: either the
        // file or its parameters, and no other bits in the high byte.
        EXPECT_TRUE((e & 0xff00) == 0x200 || (e & 0xff00) == 0x400) << cut << ": " << e;
        ++tried;
    }
    // Printing was switched off without a context, so it must be switched on again for tests that
    // look for messages from a failed load.
    rwkv_set_print_errors(nullptr, true);
    // The first 400 offsets alone do not reach this count, so passing also proves that the file is
    // longer than that and that the stride through the rest took place.
    EXPECT_GT(tried, 400u);
}

// ---- Offload and system information --------------------------------------------------------------------------

TEST(RwkvV3, OffloadPlan) {
    struct plan_case {
        uint64_t done;
        uint32_t requested, n_layer;
        uint64_t first, last;
    };
    // The rows fit a plan that starts at the layers already done and ends at the requested number,
    // capped at n_layer but not below the start. The request is a total and not an addition: with
    // 3 done and 2 requested the range is 3 to 3, not 3 to 5.
    const plan_case cases[] = {
        {0, 10, 24, 0, 10}, {10, 24, 24, 10, 24}, {24, 5, 24, 24, 24}, {24, 100, 24, 24, 24},
        {0, 100, 24, 0, 24}, {0, 0, 24, 0, 0},     {3, 2, 24, 3, 3},
    };
    for (const plan_case & c : cases) {
        const rwkv_offload_plan p = rwkv_plan_offload(c.done, c.requested, c.n_layer);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.last, c.last);
        // An empty range, where both ends are equal, must report that nothing moves.
        EXPECT_EQ(p.moves(), c.last > c.first);
    }
    loaded m(small_spec());
    ASSERT_NE(m.ctx, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rwkv_gpu_offload_layers(m.ctx, 10));  // this build keeps every layer on the CPU
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nOffloading 10 (or fewer) layers..."), std::string::npos);
    // The weights still evaluate.
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, 3, nullptr, m.state.data(), m.logits.data()));
}

TEST(RwkvV3, SystemInfoString) {
    const std::string a = rwkv_get_system_info_string();
    const std::string b = rwkv_get_system_info_string();
    EXPECT_EQ(a, b);
    const char * names[] = {"AVX", "AVX2", "AVX512", "FMA", "NEON", "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD", "BLAS", "SSE3", "VSX"};
    // The order has to match the names above. The -1 at index 9 is only a placeholder for BLAS,
    // which has no ggml_cpu call in this list.
    const int values[] = {ggml_cpu_has_avx(), ggml_cpu_has_avx2(), ggml_cpu_has_avx512(), ggml_cpu_has_fma(),
                          ggml_cpu_has_neon(), ggml_cpu_has_arm_fma(), ggml_cpu_has_f16c(), ggml_cpu_has_fp16_va(),
                          ggml_cpu_has_wasm_simd(), -1, ggml_cpu_has_sse3(), ggml_cpu_has_vsx()};
    std::string want;
    for (int i = 0; i < 12; ++i) {
        if (i) want += ' ';
        want += std::string(names[i]) + "=";
        // For BLAS the expected digit is taken from the string itself, so that entry is checked
        // for its place and form but not for its value.
        want += i == 9 ? std::string(1, a[a.find("BLAS=") + 5]) : std::to_string(values[i]);
    }
    EXPECT_EQ(a, want);
    // The string ends in the digit of the last feature, with no space after it.
    EXPECT_TRUE(a.back() == '0' || a.back() == '1');
}
