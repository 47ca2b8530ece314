// GPT-J and GPT-2 runtimes of all three generations: logits against a double-precision forward pass
// written from the architectures' definitions, batch against token by token, the transposed-tensor
// retry, damaged and truncated files, the growth rule of the work buffer, and what a generation
// keeps when an evaluation fails in its middle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml_half_sums.h"
#include "gpt2_model.h"
#include "gpt_eval.h"
#include "gpt_loader.h"
#include "gpt_reference.h"
#include "gpt_writer.h"
#include "gptj_model.h"
#include "gpttype_adapter.h"
#include "host_records.h"
#include "qlmk_fixtures.h"
#include "runtime.h"

using namespace gpt_fixtures;

namespace {

using namespace gpt_reference;

// Five distinct ids, the largest 42, so they fit a vocabulary of 64. The bounds and check_against
// both read this list, which keeps a bound and the logits it judges on the same sequence.
const std::vector<int> kIds = {3, 17, 5, 42, 9};

// The reference pass returns the logits of every position. The last row is kept because an
// evaluation hands back one row, that of its batch's final token.
vecd gptj_reference(const ref_weights & W, const gptj_shape & s, const std::vector<int> & ids) {
    return gptj_logits(W, s, ids).back();
}

// The bound on an evaluation's logits against the exact pass (gpt_reference::typed_bound), from the
// exact pass, the pass with the evaluation's roundings and the pass with its half-precision ones
// alone; pass(r) gives the logits of every position with the roundings r. Only the current ggml
// (the third generation) may sum half-precision products in half.
template <class Pass> double typed_bound_of(const Pass & pass, rounding::product input, int generation) {
    // Three passes over the same ids feed the bound. For a q8_0 input, typed rounds the product
    // inputs and the half-precision steps, while half rounds the half-precision steps alone. For
    // f16 both structs come out equal, since the product input is itself a half-precision
    // rounding. For none they are equal too.
    rounding typed, half;
    typed.input = input, typed.half_attention_and_gelu = true;
    half.input = input == rounding::product::f16 ? input : rounding::product::none, half.half_attention_and_gelu = true;
    const auto exact = pass(rounding{});
    // The spreads are taken over every position's logits, although the tests compare the last
    // position alone. The flag for half sums needs both conditions: a generation 1 or 2 case
    // passes false whatever the CPU backend does.
    return typed_bound(spread(pass(typed), exact), spread(pass(half), exact),
                       generation == 3 && ggml_cpu_sums_halves_in_half());
}
// The lambda fixes weights, shape and kIds and leaves the roundings open, so typed_bound_of can
// repeat the same pass with different ones. The result holds for logits of kIds, not for another
// prompt.
double gptj_bound(const ref_weights & W, const gptj_shape & s, rounding::product input, int generation) {
    return typed_bound_of([&](const rounding & r) { return gptj_logits(W, s, kIds, r); }, input, generation);
}
// own_head must match how the file was written. It decides which matrix the pass multiplies by at
// the end, and a bound from the other head would belong to a different model.
double gpt2_bound(const ref_weights & W, const gpt2_shape & s, bool own_head, rounding::product input, int generation) {
    return typed_bound_of([&](const rounding & r) { return gpt2_logits(W, s, kIds, own_head, r); }, input, generation);
}

// A length mismatch starts the maximum at 1e9, which fails any tolerance used here, while the loop
// stays within the shorter vector. Two empty vectors give 0.
double max_abs_diff(const std::vector<float> & a, const vecd & b) {
    double m = a.size() == b.size() ? 0.0 : 1e9;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs((double)a[i] - b[i]));
    return m;
}

// Discards what the loaders and evaluators print for as long as the object lives, on every return
// path. GoogleTest allows one stdout capture at a time, so a caller must not hold its own around a
// runner's load or eval. Capturing stderr around them is fine, as that is a separate stream.
struct quiet {
    quiet() { testing::internal::CaptureStdout(); }
    ~quiet() { testing::internal::GetCapturedStdout(); }
};

// Loads with the generation's loader and evaluates ids as one batch and token by token.
template <class Model> struct runner;

// Gives the GPT-J functions of three generations one load and one eval, so that check_against can
// be written once. The runner owns the loaded model and its vocabulary and releases the tensor
// context at the end of its scope.
template <class Lib> struct gptj_runner {
    gptj_model_t<Lib> m;
    gpt_vocab v;
    // Handed to each eval and kept between calls, so it belongs to one model. It starts at 0, and
    // check_against expects the first evaluation to have filled it in.
    size_t w = 0;
    // The wanted context length travels in through hparams.n_ctx, so it has to be set before the
    // loader runs. The default of 32 covers kIds; longer sequences must pass their own length.
    LoadOutcome load(const std::string & path, FileFormat f, int ctx = 32) {
        quiet q;
        m.hparams.n_ctx = ctx;
        // if constexpr drops the branches of the other generations at instantiation, which is
        // needed because their functions take other model types. The format f reaches the first
        // generation's loader alone; the later GPT-J loaders have no such parameter.
        if constexpr (Lib::generation == 1) return legacy_gptj_model_load(path, m, v, f);
        else if constexpr (Lib::generation == 2) return gptj_v2_model_load(path, m, v);
        else return gptj_model_load(path, m, v, 0);
    }
    // n_past is the number of positions already stored, and ids go in behind them. Passing 0 again
    // starts over on the same model, which the tests use to run one sequence several ways. The 2
    // is the thread count.
    bool eval(int n_past, const std::vector<int> & ids, std::vector<float> & out, FileFormat f) {
        quiet q;
        if constexpr (Lib::generation == 1) return legacy_gptj_eval(m, 2, n_past, ids, out, w, f);
        else if constexpr (Lib::generation == 2) return gptj_v2_eval(m, 2, n_past, ids, out, w);
        else return gptj_eval(m, 2, n_past, ids, out, w, true);
    }
    // After a retry or a failure the loader leaves tensor_context null, as the loader tests check,
    // so the guard covers runners whose load did not succeed.
    ~gptj_runner() {
        if (m.tensor_context) Lib::free(m.tensor_context);
    }
};
// The GPT-2 counterpart of gptj_runner, with the same ownership and the same carried w. It differs
// in where the format goes: all three loaders take it here.
template <class Lib> struct gpt2_runner {
    gpt2_model_t<Lib> m;
    gpt_vocab v;
    size_t w = 0;
    LoadOutcome load(const std::string & path, FileFormat f, int ctx = 32) {
        quiet q;
        m.hparams.n_ctx = ctx;
        if constexpr (Lib::generation == 1) return legacy_gpt2_model_load(path, m, v, f);
        else if constexpr (Lib::generation == 2) return gpt2_v2_model_load(path, m, v, f, 0);
        else return gpt2_model_load(path, m, v, f, 0);
    }
    // The first two generations need the format again at evaluation; the third does without it, so
    // f is ignored there.
    bool eval(int n_past, const std::vector<int> & ids, std::vector<float> & out, FileFormat f) {
        quiet q;
        if constexpr (Lib::generation == 1) return legacy_gpt2_eval(m, 2, n_past, ids, out, w, f);
        else if constexpr (Lib::generation == 2) return gpt2_v2_eval(m, 2, n_past, ids, out, w, f);
        else return gpt2_eval(m, 2, n_past, ids, out, w, true);
    }
    ~gpt2_runner() {
        if (m.tensor_context) Lib::free(m.tensor_context);
    }
};


// Evaluates kIds twice on one loaded model, first as a batch and then id by id from position 0,
// and holds both final rows to the same reference. The function returns void because ASSERT macros
// require it. A failed ASSERT leaves this function but not the calling test, which goes on to its
// next case.
template <class R> void check_against(R & r, FileFormat f, const vecd & ref, double tol, const char * what) {
    std::vector<float> batch, step;
    ASSERT_TRUE(r.eval(0, kIds, batch, f)) << what;
    EXPECT_GT(r.w, 0u) << what;
    const double err = max_abs_diff(batch, ref);
    EXPECT_LT(err, tol) << what;
    // Step i sees the i positions stored by the steps before it, so a fault in storing or reading
    // back keys and values shows up here even when the batch is right. After the loop, step holds
    // the logits of the last id, the position that ref describes.
    for (size_t i = 0; i < kIds.size(); ++i) ASSERT_TRUE(r.eval((int)i, {kIds[i]}, step, f)) << what;
    const double err_step = max_abs_diff(step, ref);
    EXPECT_LT(err_step, tol) << what << " token by token";
    double largest = 0;
    for (double v : ref) largest = std::max(largest, std::fabs(v));
    printf("[ %s ] max abs error vs reference: batch %.2e, token by token %.2e, bound %.2e (logits up to %.2f)\n", what, err,
           err_step, tol, largest);
}

}  // namespace

// Bounds: gpt_reference::typed_bound of each case's roundings (input: its products' input type).
struct arch_case {
    // Used as the file name within the temporary directory and as the label in messages, so it
    // must be unique among the cases and valid in a path.
    const char * name;
    // Chooses both the layout that is written and the runner that reads it, and reaches the bound
    // to decide whether half sums can count.
    int generation;
    enc e;
    rounding::product input;
};
using P = rounding::product;

// Each case writes a model, receives its weights in ref, runs the exact pass on those, and loads
// the file with its generation's runtime. Since want and tol come from the weights the writer
// reports, the tests need no stored logits.
TEST(GptReference, GptjEveryGenerationMatchesTheDefinition) {
    qlmk_fixtures::TempDir dir("gptj");
    // The last column has to name the type the runtime converts product inputs to, not the type of
    // the weights. Q4_0 of the first generation takes q4_v1, while Q4_1 of the second takes q8_0.
    // A wrong entry would give a bound for different arithmetic.
    const arch_case cases[] = {
        {"gptj gen1 F32", 1, enc::F32, P::none},  {"gptj gen1 F16", 1, enc::F16, P::f16},
        {"gptj gen1 Q4_0 split", 1, enc::Q4_0, P::q4_v1}, {"gptj gen2 F32", 2, enc::F32, P::none},
        {"gptj gen2 Q4_1", 2, enc::Q4_1, P::q8_0}, {"gptj gen3 F32", 3, enc::F32, P::none},
        {"gptj gen3 Q8_0", 3, enc::Q8_0, P::q8_0},
    };
    gptj_shape s;
    for (const auto & c : cases) {
        gpt_write_options o;
        o.generation = c.generation;
        o.weights = c.e;
        ref_weights ref;
        const std::string path = dir.file(std::string(c.name) + ".bin");
        ASSERT_TRUE(write_gptj(path, s, o, &ref));
        const vecd want = gptj_reference(ref, s, kIds);
        const double tol = gptj_bound(ref, s, c.input, c.generation);
        if (c.generation == 1) {
            gptj_runner<gpt_lib_v1> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_2), LOAD_OK) << c.name;
            check_against(r, FF_GPTJ_2, want, tol, c.name);
        } else if (c.generation == 2) {
            // The setting lives outside the runner, so it is made before the load that depends on
            // it. Nothing in the test resets it, so it is repeated for every second-generation
            // case instead of being assumed.
            SetQuantsUnshuffled(true);
            gptj_runner<gpt_lib_v2> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_4), LOAD_OK) << c.name;
            check_against(r, FF_GPTJ_4, want, tol, c.name);
        } else {
            gptj_runner<gpt_lib_v3> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_5), LOAD_OK) << c.name;
            check_against(r, FF_GPTJ_5, want, tol, c.name);
        }
    }
}

// A file that rotates no dimensions (n_rot 0) evaluates as the definition says, the heads left as
// they are, in every generation.
TEST(GptReference, GptjWithoutRotationMatchesTheDefinition) {
    qlmk_fixtures::TempDir dir("gptj");
    gptj_shape s;
    // The rotation count goes into the file header and into the reference pass through the same
    // shape, so both leave the heads unrotated.
    s.n_rot = 0;
    for (int generation : {1, 2, 3}) {
        gpt_write_options o;
        o.generation = generation;
        o.weights = enc::F32;
        ref_weights ref;
        const std::string path = dir.file("norot" + std::to_string(generation) + ".bin");
        ASSERT_TRUE(write_gptj(path, s, o, &ref));
        const vecd want = gptj_reference(ref, s, kIds);
        // F32 weights need no conversion of the product inputs. What remains in the bound is the
        // half-precision cache, attention and GELU.
        const double tol = gptj_bound(ref, s, P::none, generation);
        const std::string name = "gptj gen" + std::to_string(generation) + " n_rot 0";
        if (generation == 1) {
            gptj_runner<gpt_lib_v1> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_2), LOAD_OK);
            check_against(r, FF_GPTJ_2, want, tol, name.c_str());
        } else if (generation == 2) {
            SetQuantsUnshuffled(true);
            gptj_runner<gpt_lib_v2> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_4), LOAD_OK);
            check_against(r, FF_GPTJ_4, want, tol, name.c_str());
        } else {
            gptj_runner<gpt_lib_v3> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_5), LOAD_OK);
            check_against(r, FF_GPTJ_5, want, tol, name.c_str());
        }
    }
}

TEST(GptReference, Gpt2EveryGenerationMatchesTheDefinition) {
    qlmk_fixtures::TempDir dir("gpt2");
    struct gpt2_case {
        const char * name;
        int generation;
        enc e;
        // 0 ties the output to the token embedding, while 1 and 2 write a separate head, placed
        // first or last in the file. The reference needs to know just whether there is one, hence
        // the tests against 0 below.
        int lm_head;
        rounding::product input;
    };
    const gpt2_case cases[] = {
        {"gpt2 gen1 F16", 1, enc::F16, 0, P::f16},        {"gpt2 gen2 F32 tied", 2, enc::F32, 0, P::none},
        {"gpt2 gen2 Q4_0 own head first", 2, enc::Q4_0, 1, P::q8_0}, {"gpt2 gen3 F32 own head last", 3, enc::F32, 2, P::none},
        {"gpt2 gen3 F16 tied", 3, enc::F16, 0, P::f16},
    };
    gpt2_shape s;
    for (const auto & c : cases) {
        gpt_write_options o;
        o.generation = c.generation;
        o.weights = c.e;
        o.gpt2_lm_head = c.lm_head;
        ref_weights ref;
        const std::string path = dir.file(std::string(c.name) + ".bin");
        ASSERT_TRUE(write_gpt2(path, s, o, &ref));
        // Whether the head is separate is passed here and to the bound from the same field. If the
        // two disagreed, the tolerance would describe another output matrix.
        const vecd want = gpt2_reference(ref, s, kIds, c.lm_head != 0);
        const double tol = gpt2_bound(ref, s, c.lm_head != 0, c.input, c.generation);
        if (c.generation == 1) {
            gpt2_runner<gpt_lib_v1> r;
            ASSERT_EQ(r.load(path, FF_GPT2_1), LOAD_OK) << c.name;
            check_against(r, FF_GPT2_1, want, tol, c.name);
        } else if (c.generation == 2) {
            SetQuantsUnshuffled(true);
            gpt2_runner<gpt_lib_v2> r;
            ASSERT_EQ(r.load(path, FF_GPT2_3), LOAD_OK) << c.name;
            check_against(r, FF_GPT2_3, want, tol, c.name);
        } else {
            gpt2_runner<gpt_lib_v3> r;
            ASSERT_EQ(r.load(path, FF_GPT2_4), LOAD_OK) << c.name;
            check_against(r, FF_GPT2_4, want, tol, c.name);
            // The default vocabulary holds no chat markers, so nothing may be registered.
            // ThirdGenerationGpt2RegistersChatMarkersItHolds checks the opposite case.
            EXPECT_EQ(r.v.special_texts.size(), 0u);
        }
    }
}

// Batches of 64 tokens or more take the fused attention on the current ggml (keys and values read
// from the memories by position); they must agree with the definition alone, after positions the
// short-batch form stored, and before positions it goes on to read.
TEST(GptReference, Gpt2ThirdGenerationLongBatchesMatchTheDefinition) {
    qlmk_fixtures::TempDir dir("gpt2-long");
    gpt2_shape s;
    // Room for the 80 positions used below. The value also has to be given to load, whose default
    // of 32 would be too short.
    s.n_ctx = 96;
    std::vector<int> ids;
    // With a vocabulary of 64 the ids run 7, 36, 1 and so on (2 * 29 + 7 = 65, which wraps to 1).
    // As 29 is odd, 64 consecutive steps hit every id once; the sequence then repeats from 7 at
    // position 64.
    for (int i = 0; i < 80; ++i) ids.push_back((i * 29 + 7) % s.n_vocab);
    // The same 80 ids are split 8 + 72 and 72 + 8. The 72 stays above the 64-token threshold for
    // the fused form, and the 8 are fed singly to stay below it, so each split crosses from one
    // form to the other.
    const std::vector<int> head(ids.begin(), ids.begin() + 8), tail(ids.begin() + 8, ids.end());
    const std::vector<int> body(ids.begin(), ids.begin() + 72), last(ids.begin() + 72, ids.end());
    for (enc e : {enc::F32, enc::F16}) {
        gpt_write_options o;
        o.generation = 3;
        o.weights = e;
        ref_weights ref;
        const std::string path = dir.file(e == enc::F32 ? "f32.bin" : "f16.bin");
        ASSERT_TRUE(write_gpt2(path, s, o, &ref));
        const vecd want = gpt2_reference(ref, s, ids, false);
        const double tol = 5e-3;  // as for the short batches above: F16 keys and values either way
        gpt2_runner<gpt_lib_v3> r;
        ASSERT_EQ(r.load(path, FF_GPT2_4, s.n_ctx), LOAD_OK);
        std::vector<float> out;
        ASSERT_TRUE(r.eval(0, ids, out, FF_GPT2_4));
        EXPECT_LT(max_abs_diff(out, want), tol) << "one batch of 80";
        // Evaluating from position 0 again overwrites the positions the batch of 80 left behind.
        // Positions 0 to 7 now come from the short form, and the batch of 72 that starts at 8 must
        // read them.
        for (size_t i = 0; i < head.size(); ++i) ASSERT_TRUE(r.eval((int)i, {head[i]}, out, FF_GPT2_4));
        ASSERT_TRUE(r.eval(8, tail, out, FF_GPT2_4));
        EXPECT_LT(max_abs_diff(out, want), tol) << "8 tokens one by one, then a batch of 72";
        ASSERT_TRUE(r.eval(0, body, out, FF_GPT2_4));
        // The reverse order: positions 0 to 71 come from the long batch, and the single tokens at
        // 72 to 79 read them. In all three runs the last token is the same, so want serves for
        // each.
        for (size_t i = 0; i < last.size(); ++i) ASSERT_TRUE(r.eval(72 + (int)i, {last[i]}, out, FF_GPT2_4));
        EXPECT_LT(max_abs_diff(out, want), tol) << "a batch of 72, then 8 tokens one by one";
    }
}

TEST(GptReference, ThreeGenerationsAgreeOnTheSameHalfPrecisionWeights) {
    qlmk_fixtures::TempDir dir("gen");
    gptj_shape s;
    std::vector<float> out[3];
    double bound[3] = {0, 0, 0};
    for (int g = 1; g <= 3; ++g) {
        gpt_write_options o;
        o.generation = g;
        o.weights = enc::F16;
        const std::string path = dir.file("j" + std::to_string(g));
        ref_weights w;
        ASSERT_TRUE(write_gptj(path, s, o, &w));
        // Computed from the weights this generation's file reports. Index g - 1 lines the bound up
        // with the logits in out.
        bound[g - 1] = gptj_bound(w, s, P::f16, g);
        if (g == 1) {
            gptj_runner<gpt_lib_v1> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_2), LOAD_OK);
            ASSERT_TRUE(r.eval(0, kIds, out[0], FF_GPTJ_2));
        } else if (g == 2) {
            gptj_runner<gpt_lib_v2> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_3), LOAD_OK);
            ASSERT_TRUE(r.eval(0, kIds, out[1], FF_GPTJ_3));
        } else {
            gptj_runner<gpt_lib_v3> r;
            ASSERT_EQ(r.load(path, FF_GPTJ_5), LOAD_OK);
            ASSERT_TRUE(r.eval(0, kIds, out[2], FF_GPTJ_5));
        }
    }
    // Each within its bound of the same exact pass, so within the two bounds of each other.
    vecd ref(out[2].begin(), out[2].end());
    // The sum of two bounds is valid as long as the writer gives all three generations the same
    // weights, because the exact pass is then one and the same. The third generation serves as the
    // common partner of the other two.
    EXPECT_LT(max_abs_diff(out[0], ref), bound[0] + bound[2]);
    EXPECT_LT(max_abs_diff(out[1], ref), bound[1] + bound[2]);
}

// Which orientation each loader accepts: the transposed-tensor retry of the first generation.
TEST(GptLoader, TransposedTensorRetryTable) {
    qlmk_fixtures::TempDir dir("retry");
    gptj_shape s;
    gpt_write_options t1;
    // t1 is a first-generation file with transposed matrices and p1 the same generation in the
    // plain orientation. Format 100 expects the first kind and 101 the second, so each file has
    // one loader setting that accepts it and one that must ask for a retry.
    t1.generation = 1;
    t1.gptj_transposed = true;
    gpt_write_options p1;
    p1.generation = 1;
    gpt_write_options p2;
    p2.generation = 2;
    ASSERT_TRUE(write_gptj(dir.file("t1"), s, t1));
    ASSERT_TRUE(write_gptj(dir.file("p1"), s, p1));
    ASSERT_TRUE(write_gptj(dir.file("p2"), s, p2));
    struct row {
        const char * file;
        FileFormat f;
        LoadOutcome want;
    } rows[] = {
        {"t1", FF_GPTJ_1, LOAD_OK}, {"t1", FF_GPTJ_2, LOAD_RETRY}, {"p1", FF_GPTJ_1, LOAD_RETRY}, {"p1", FF_GPTJ_2, LOAD_OK},
    };
    for (const auto & r : rows) {
        // A new runner for every row, so that no state from an earlier load can influence the
        // outcome.
        gptj_runner<gpt_lib_v1> run;
        EXPECT_EQ(run.load(dir.file(r.file), r.f), r.want) << r.file << " as " << r.f;
        if (r.want == LOAD_RETRY) {
            // A retry hands the file on to another loader, so the refused attempt has to have
            // given up its context. The null pointer also tells the runner's destructor that there
            // is nothing left to free.
            EXPECT_EQ(run.m.tensor_context, nullptr);
        }
    }
    {
        gptj_runner<gpt_lib_v2> run;  // a transposed first-generation file offered to the second
        EXPECT_EQ(run.load(dir.file("t1"), FF_GPTJ_3), LOAD_RETRY);
    }
    // Format 100 on the transposed file gives the logits of 101 on the plain one with equal weights.
    gptj_runner<gpt_lib_v1> a, b;
    // Loaded before the file is written again below, so this load still reads the first writing.
    ASSERT_EQ(a.load(dir.file("t1"), FF_GPTJ_1), LOAD_OK);
    ref_weights ra, rb;
    // Written again with the same shape and options to obtain the weights, which the first call
    // did not ask for. The comparison below relies on the writer producing equal weights both
    // times.
    ASSERT_TRUE(write_gptj(dir.file("t1"), s, t1, &ra));
    ASSERT_TRUE(write_gptj(dir.file("p1"), s, p1, &rb));
    std::vector<float> la;
    ASSERT_TRUE(a.eval(0, kIds, la, FF_GPTJ_1));
    EXPECT_LT(max_abs_diff(la, gptj_reference(ra, s, kIds)), gptj_bound(ra, s, P::none, 1));

    gpt2_shape s2;
    gpt_write_options g2;
    g2.generation = 2;
    g2.weights = enc::F16;
    ASSERT_TRUE(write_gpt2(dir.file("gpt2v2"), s2, g2));
    gpt2_runner<gpt_lib_v1> r2;
    // A file of a later generation must give a retry and not a failure, since a failure would end
    // the search before the right loader is tried.
    EXPECT_EQ(r2.load(dir.file("gpt2v2"), FF_GPT2_1), LOAD_RETRY);
}

// Damaged files end in LOAD_FAILED with the context freed, never a crash or a read past the data.
TEST(GptLoader, DamagedAndTruncatedFilesFail) {
    qlmk_fixtures::TempDir dir("damage");
    gptj_shape s;
    gpt_write_options o;
    o.generation = 3;
    ASSERT_TRUE(write_gptj(dir.file("good"), s, o));
    std::vector<uint8_t> good;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("good"), good));
    // Takes the bytes by value, so good stays intact for the next row. Index i counts 32-bit words
    // after the 4-byte magic: 0 to 6 are n_vocab, n_ctx, n_embd, n_head, n_layer, n_rot and the
    // file type, and 7 is the vocabulary count. For example, i = 3 changes n_head at byte 16.
    auto word = [&](std::vector<uint8_t> b, size_t i, int32_t v) {
        std::memcpy(&b[4 + 4 * i], &v, 4);
        return b;
    };
    // An estimate that is used halved: 4 + 28 + 4 + 448 = 484, so the cut falls at byte 242. That
    // is well behind the 36 bytes before the first token and well before the last one, so shorter
    // names such as "t5" do not matter.
    const size_t vocab_end = 4 + 7 * 4 + 4 + 64 * (4 + 3);  // magic, header, count, "t10".."t63" mostly 3 bytes
    struct row {
        const char * what;
        std::vector<uint8_t> bytes;
    };
    // Each row damages one thing in an otherwise good file. The header cut at 14 bytes keeps the
    // magic, two whole words and half of n_embd. The head count of 5 does not divide the width of
    // 32, and a vocabulary count of 63 contradicts the 64 in the header.
    std::vector<row> rows = {
        {"n_head 0", word(good, 3, 0)},
        {"n_embd not a multiple of n_head", word(good, 3, 5)},
        {"negative n_layer", word(good, 4, -3)},
        {"odd n_rot", word(good, 5, 3)},
        {"n_rot above the head size", word(good, 5, 64)},
        {"huge n_vocab", word(good, 0, 0x7fffffff)},
        {"huge n_ctx", word(good, 1, 0x7fffffff)},
        {"bad ftype 2004", word(good, 6, 2004)},
        {"vocab count differs", word(good, 7, 63)},
        {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 14)},
        {"cut in the vocabulary", std::vector<uint8_t>(good.begin(), good.begin() + vocab_end / 2)},
        {"cut in the tensor data", std::vector<uint8_t>(good.begin(), good.end() - 100)},
        {"cut in a record header", std::vector<uint8_t>(good.begin(), good.end() - 1)},
    };
    // A record with three extents, a negative name length, a duplicated and a missing tensor.
    {
        // A sound header and vocabulary, copied for every variant below, so that the loader gets
        // as far as the tensor records.
        gpt_file_writer w;
        w.header({s.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, s.n_rot, 2000});
        w.vocab(make_vocab(s.n_vocab), true);
        auto base = w.data();
        gpt_file_writer a = w;
        // The fields of a record are the number of extents, the name length, the type and then the
        // extents. Here the count of 3 is the damage.
        a.i32(3), a.i32(4), a.i32(0), a.i32(1), a.i32(1), a.i32(1);
        rows.push_back({"three extents", a.data()});
        gpt_file_writer b = w;
        // The name length of -5 must be refused before it is used as a size, where a conversion to
        // an unsigned type would make it huge.
        b.i32(1), b.i32(-5), b.i32(0), b.i32(32);
        rows.push_back({"negative name length", b.data()});
        gpt_file_writer c = w;
        std::vector<uint8_t> f32(32 * 4, 0);
        c.tensor("transformer.ln_f.bias", 0, {32}, f32);
        c.tensor("transformer.ln_f.bias", 0, {32}, f32);
        rows.push_back({"tensor twice", c.data()});
        gpt_file_writer e = w;
        // The one record is complete and the file ends right behind it, so no read comes up short.
        // The loader has to notice the absent tensors by itself.
        e.tensor("transformer.ln_f.bias", 0, {32}, f32);
        rows.push_back({"tensors missing", e.data()});
        gpt_file_writer g = w;
        // The record agrees with itself: 32 values of type 1 at 2 bytes are 64 bytes. Its size
        // therefore does not give it away, and the type has to be compared with that of the
        // model's own tensor.
        g.tensor("transformer.ln_f.bias", 1, {32}, std::vector<uint8_t>(64, 0));
        rows.push_back({"record type differs from the tensor's", g.data()});
        (void)base;
    }
    for (const auto & r : rows) {
        const std::string path = dir.file("bad");
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path, r.bytes));
        gptj_runner<gpt_lib_v3> run;
        // The runner's load already captures stdout, so the test adds stderr alone, where the
        // expected error messages would otherwise clutter the output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run.load(path, FF_GPTJ_5), LOAD_FAILED) << r.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.m.tensor_context, nullptr) << r.what;
    }
    // GPT-2 heads that do not divide n_embd, in every generation.
    gpt2_shape s2;
    s2.n_head = 5;
    for (int g = 1; g <= 3; ++g) {
        gpt_write_options o2;
        o2.generation = g;
        // The first generation gets F16 to go with FF_GPT2_1, as in the reference test above, so
        // that the head count is the one thing to object to.
        o2.weights = g == 1 ? enc::F16 : enc::F32;
        ASSERT_TRUE(write_gpt2(dir.file("heads"), s2, o2));
        testing::internal::CaptureStderr();
        // Only the chosen branch runs. Its runner is a temporary that is destroyed once the
        // outcome has been stored.
        LoadOutcome r = g == 1 ? gpt2_runner<gpt_lib_v1>().load(dir.file("heads"), FF_GPT2_1)
                       : g == 2 ? gpt2_runner<gpt_lib_v2>().load(dir.file("heads"), FF_GPT2_3)
                                : gpt2_runner<gpt_lib_v3>().load(dir.file("heads"), FF_GPT2_4);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, LOAD_FAILED) << "generation " << g;
    }
}

TEST(GptEval, RefusesBatchesPastTheContextOrVocabulary) {
    qlmk_fixtures::TempDir dir("batch");
    gpt2_shape s;
    gpt_write_options o;
    ASSERT_TRUE(write_gpt2(dir.file("m"), s, o));
    gpt2_runner<gpt_lib_v3> r;
    ASSERT_EQ(r.load(dir.file("m"), FF_GPT2_4, 64), LOAD_OK);  // memories for 64, positions for 32
    std::vector<float> out;
    testing::internal::CaptureStderr();
    // Positions 30 to 32 would be needed, but the file has 32, numbered 0 to 31. The memories have
    // room for 64, so the limit that counts is the file's.
    EXPECT_FALSE(r.eval(30, {1, 2, 3}, out, FF_GPT2_4));
    // Valid ids are 0 to 63, so 64 is the first one past the end; -1 below tests the other side.
    EXPECT_FALSE(r.eval(0, {64}, out, FF_GPT2_4));
    EXPECT_FALSE(r.eval(0, {-1}, out, FF_GPT2_4));
    EXPECT_FALSE(r.eval(0, {}, out, FF_GPT2_4));
    testing::internal::GetCapturedStderr();
    // 29 + 3 = 32 just fits, which shows that the limit is not one too strict. The call also shows
    // that the refusals before it left the model usable.
    EXPECT_TRUE(r.eval(29, {1, 2, 3}, out, FF_GPT2_4));
    // Three tokens went in and one row of 64 logits comes out, that of the last token.
    EXPECT_EQ(out.size(), 64u);
}

TEST(GptEval, GrowthRuleOfEachGeneration) {
    const size_t MiB = GPT_MIB;
    // With a measured need of 0 per token there is nothing to grow for, even for 512 tokens.
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V1, 256 * MiB, 0, 512), 256 * MiB);
    // The need is 1 MiB for each of 512 tokens. That exceeds the present 256 MiB, so the buffer
    // grows to 1.1 times the need, about 563 MiB.
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V1, 256 * MiB, MiB, 512), (size_t)(1.1 * 512 * MiB));
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V2, 256 * MiB, MiB, 512), 1344 * MiB);
    // 1088 MiB is kept although growing from 256 MiB leads to 1344 MiB. The size that triggers
    // growth and the size grown to are therefore separate values in this rule.
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V2, 1088 * MiB, MiB, 512), 1088 * MiB);
    // About 934.4 MiB, less than the second generation takes for the same need. The 1024 MiB below
    // is already larger and stays.
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V3, 256 * MiB, MiB, 512), 979789414u);
    EXPECT_EQ(gpt_grown_size(GPT_GROWTH_V3, 1024 * MiB, MiB, 512), 1024 * MiB);
}

// An evaluation that fails after tokens were generated ends the generation with the text generated
// so far (status 1, the tokens counted, the failure on standard error); one that fails while the
// prompt is read leaves nothing to return (status 0, empty text). The model's positions are cut
// below the next evaluation by the hooks, which the evaluator refuses.
TEST(GptGenerate, AFailedEvaluationKeepsTheTextGeneratedBeforeIt) {
    using namespace qlmk_test;
    qlmk_fixtures::TempDir dir("gptfail");
    gptj_shape sh;
    sh.n_vocab = 50400, sh.n_embd = 32, sh.n_layer = 1, sh.n_ctx = 64;
    gpt_write_options o;
    o.generation = 1;
    o.weights = enc::F16;
    o.unshuffled = false;
    o.gptj_transposed = true;  // detected and read as format 100
    // Supplies tokens that spell the prompt "t1 t2 t3", including the pieces with a leading space.
    o.vocab_front = {"t1", " t2", " t3", "t", "1", "2", "3", " "};
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_gptj(path, sh, o));
    LoadRequest req(path, 64);
    testing::internal::CaptureStdout();
    const bool ok = load_model(req.build());
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << console;
    // The hooks below change loaded_gptj_v1, so they have an effect only if the first generation's
    // runtime holds the model. The console line confirms that.
    ASSERT_NE(console.find("(ver 100)"), std::string::npos) << console;

    // Every run repeats the same request for 10 tokens, so the texts can be compared with each
    // other. Standard error is returned for the failure message, while standard output is dropped.
    auto run = [](int * status, std::string * err) {
        GenRequest g("t1 t2 t3", 10);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string text = g.run(status);
        *err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return text;
    };
    int status = -1;
    std::string err;
    const std::string whole = run(&status, &err);
    ASSERT_EQ(status, 1) << err;
    // The undisturbed run must use all 10 tokens. Had it ended early, the shortened text below
    // might not be shorter.
    ASSERT_EQ(get_last_token_count(), 10);

    // Static so that a lambda without captures can reach it. It is reset in a separate statement
    // because the initialisation happens once per process, and the test may be repeated.
    static int calls;
    calls = 0;
    // The first two calls do nothing. The third lowers the context to 1, so the evaluation that
    // follows the third token is refused, and a count of 3 is expected below.
    qlmk_generate_token_hook = [] {
        if (++calls == 3) loaded_gptj_v1.hparams.n_ctx = 1;
    };
    const std::string part = run(&status, &err);
    // The hook is removed and the context put back before the checks. Both outlive the run, and
    // the later runs on the same model would fail without this.
    qlmk_generate_token_hook = nullptr;
    loaded_gptj_v1.hparams.n_ctx = 64;
    EXPECT_NE(err.find("Failed to predict at"), std::string::npos) << err;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 3);
    EXPECT_FALSE(part.empty());
    // The shortened text must be a prefix of the full one, and the next check requires it to be
    // strictly shorter.
    EXPECT_EQ(whole.compare(0, part.size(), part), 0) << part << " | " << whole;
    EXPECT_LT(part.size(), whole.size());

    // Cuts the context while the prompt is still being read, before any token has been generated.
    qlmk_generate_intake_hook = [] { loaded_gptj_v1.hparams.n_ctx = 1; };
    const std::string none = run(&status, &err);
    qlmk_generate_intake_hook = nullptr;
    loaded_gptj_v1.hparams.n_ctx = 64;
    EXPECT_NE(err.find("Failed to predict at"), std::string::npos) << err;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(none, "");

    // The model is whole again: the same greedy text.
    EXPECT_EQ(run(&status, &err), whole);
    EXPECT_EQ(status, 1);
}

TEST(GptLoader, GpuPlacementTable) {
    // With 4 layers, a request for 9 is limited to 4 and one for -1 counts as 0. Without a GPU
    // nothing is offloaded, and the notice appears only if layers were asked for: 2 gives it, 0
    // does not.
    struct row {
        int n_layer, gpu_layers;
        bool gpu;
        int offloaded;
        bool notice;
    } rows[] = {{4, 0, true, 0, false}, {4, -1, true, 0, false}, {4, 2, true, 2, false},
                {4, 9, true, 4, false}, {4, 2, false, 0, true},  {4, 0, false, 0, false}};
    for (const auto & r : rows) {
        gpt_gpu_placement p = gpt_place_layers(r.n_layer, r.gpu_layers, r.gpu);
        EXPECT_EQ(p.offloaded, r.offloaded);
        EXPECT_EQ(p.notice, r.notice);
    }
    // The decision goes by tensor name. fc_in and c_attn are among the transposed matrices and
    // fc_out is not, so a match on the mlp part alone would be too wide.
    EXPECT_TRUE(should_transpose_layer("transformer.h.3.mlp.fc_in.weight"));
    EXPECT_TRUE(should_transpose_layer("model/h0/attn/c_attn/w"));
    EXPECT_FALSE(should_transpose_layer("transformer.h.3.mlp.fc_out.weight"));
}

TEST(GptLoader, ThirdGenerationGpt2RegistersChatMarkersItHolds) {
    qlmk_fixtures::TempDir dir("special");
    gpt2_shape s;
    gpt_write_options o;
    // The markers sit at ids 1 and 3 between ordinary tokens. The check below expects them in
    // vocabulary order, without "a" and "b".
    o.vocab_front = {"a", "<|user|>", "b", "<|end|>"};
    ASSERT_TRUE(write_gpt2(dir.file("m"), s, o));
    gpt2_runner<gpt_lib_v3> r;
    ASSERT_EQ(r.load(dir.file("m"), FF_GPT2_4), LOAD_OK);
    EXPECT_EQ(r.v.special_texts, (std::vector<std::string>{"<|user|>", "<|end|>"}));
}

// The warm-up checks of the retry ladder: a first-generation 4-bit GPT-J file carries a file type
// that is detected as 102, whose loader reads its rows as second-generation blocks of the same byte
// size. The ladder must end at the reading that gives the file's own logits (101, the first
// generation's plain orientation), and a second-generation file of the older layout stays at 102.
TEST(GptLadder, RetryLadderEndsAtTheReadingOfTheFile) {
    qlmk_fixtures::TempDir dir("svcladder");
    const struct {
        const char * what;
        int generation;
        enc e;
        // The format whose reading is right for the file. It selects the runtime that supplies the
        // expected logits, and the ladder must stop at it.
        int final_format;
        const char * why;  // what turns the wrong reading down (null: nothing is turned down)
    } rows[] = {
        // Read as blocks, the first-generation rows give scales made of packed nibbles: overflowing
        // products, NaN logits, the warm-up's retry.
        {"gen1 Q4_0", 1, enc::Q4_0, FF_GPTJ_2, "Bad Logits detected!"},
        {"gen1 Q4_1", 1, enc::Q4_1, FF_GPTJ_2, "Bad Logits detected!"},
        {"gen2 Q4_0 older layout", 2, enc::Q4_0, FF_GPTJ_3, nullptr},
        {"gen2 Q4_1 older layout", 2, enc::Q4_1, FF_GPTJ_3, nullptr},
    };
    const std::vector<int> ids = {3, 17, 5, 42, 9};
    for (const auto & r : rows) {
        gptj_shape sh;
        // Rows of 64 values hold two whole blocks of 32, as 4-bit types need. Each head has 64 / 4
        // = 16 values, of which 8 are rotated.
        sh.n_embd = 64, sh.n_head = 4, sh.n_rot = 8;
        gpt_write_options o;
        o.generation = r.generation;
        o.weights = r.e;
        o.unshuffled = false;
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_gptj(path, sh, o));
        runtime_load_settings s;
        s.model_path = path;
        s.n_ctx = 32;
        s.threads = 2;

        // Copies the logits out, because the pointer belongs to the runtime and the callers
        // release it right afterwards. Being a void lambda, it can use ASSERT, but a failure there
        // leaves the lambda and not the test.
        auto logits_at = [&](const runtime_ops & rt, std::vector<float> & out) {
            ASSERT_TRUE(rt.eval(ids, 0, 2, true));
            const float * l = rt.logits();
            ASSERT_NE(l, nullptr);
            out.assign(l, l + rt.n_vocab());
        };
        // The file's own reading.
        std::vector<float> want;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Loading directly with the right format, without the ladder, gives the logits the
        // ladder's result is measured against.
        const runtime_ops & own = *runtime_for(r.final_format)->ops;
        const LoadOutcome own_outcome = own.load((FileFormat)r.final_format, s);
        std::string console = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(own_outcome, LOAD_OK) << r.what << "\n" << console;
        logits_at(own, want);
        // Released before the ladder starts, since the ladder can arrive at this same runtime and
        // must load into it afresh.
        own.release();

        // Detected as 102, then the ladder the service climbs.
        std::vector<int> formats = {FF_GPTJ_3};
        // The detected format comes first, followed by the ladder's formats in the order they are
        // returned.
        for (int f : runtime_retry_ladder(FF_GPTJ_3)) formats.push_back(f);
        LoadOutcome outcome = LOAD_RETRY;
        int loaded = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Starting from LOAD_RETRY lets the first attempt run. Any other outcome ends the climb, a
        // failure as well as a success, and loaded then names the format tried last. For a
        // first-generation file, 102 asks for a retry and the climb goes on until 101 is accepted.
        for (size_t i = 0; i < formats.size() && outcome == LOAD_RETRY; ++i) {
            outcome = runtime_for(formats[i])->ops->load((FileFormat)formats[i], s);
            loaded = formats[i];
        }
        console = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(outcome, LOAD_OK) << r.what << "\n" << console;
        EXPECT_EQ(loaded, r.final_format) << r.what << "\n" << console;
        if (r.why) {
            // The message ties the retry to the warm-up's look at the logits. Without this check,
            // a refusal for some other reason would pass unnoticed.
            EXPECT_NE(console.find(r.why), std::string::npos) << r.what << "\n" << console;
        }
        const runtime_ops & rt = *runtime_for(loaded)->ops;
        std::vector<float> got;
        logits_at(rt, got);
        // Released before the remaining checks, so that a failing ASSERT does not leave the model
        // loaded for the next test.
        rt.release();
        ASSERT_EQ(got.size(), want.size()) << r.what;
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, (double)std::fabs(got[i] - want[i]));
        // Both loads should read the same file in the same way, so the limit can be much tighter
        // than the rounding bounds used against the exact pass.
        EXPECT_LT(worst, 1e-6) << r.what << " read as format " << loaded;
    }
}
