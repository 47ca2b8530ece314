// llama_v2 on tiny models written by the test-side writer: agreement with a double-precision
// forward pass for every file generation and block type in the nibble layout the format implies,
// part files, batch against token-by-token evaluation, the evaluation's refusals and full
// buffers, the graph size, GPU placement and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "llama_v2.h"
#include "llama_v2_test_util.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_v2_test;

namespace {

// Receives the loader's progress calls and drops them; the library's default parameters leave this
// callback null.
void quiet_progress(float, void *) {}

// Lets unique_ptr hand the context back to the library. unique_ptr skips the deleter for a null
// pointer, so a failed load needs no special case when its ctx_ptr goes out of scope.
struct ctx_deleter {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using ctx_ptr = std::unique_ptr<llama_v2_context, ctx_deleter>;

// Opens a context for a test and returns null when the loader refuses the file, so callers check
// the pointer before using it. Two defaults are the reverse of the library's own: logits are kept
// for every position, and the cache is float rather than half precision, which keeps cache
// rounding out of the comparison with the reference.
ctx_ptr load(const std::string & path, int n_ctx = 64, bool all_logits = true, bool kv_f16 = false,
             int gpu_layers = 0, bool vocab_only = false) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = n_ctx;
    p.all_logits = all_logits;
    p.kv_f16 = kv_f16;
    p.gpu_layer_count = gpu_layers;
    p.vocabulary_only = vocab_only;
    p.seed = 1;
    p.progress = quiet_progress;
    return ctx_ptr(llama_v2_init_from_file(path.c_str(), p));
}

// The numbers depend on each other: 64 values over 4 heads give a head width of 16, which is
// n_rot. A row of 64 also divides into whole 32-value blocks, which the quantized types need. With
// 300 entries the valid ids are 0 to 299, and several tests below use 300 as the first id out of
// range.
llama_writer::shape tiny_shape(uint32_t n_layer = 2) {
    llama_writer::shape s;
    s.n_vocab = 300;
    s.n_embd = 64;
    s.n_mult = 32;
    s.n_head = 4;
    s.n_rot = 16;
    s.n_layer = n_layer;
    return s;
}

// Gives the largest single deviation over n values, widening the float to double first so that the
// subtraction adds no rounding of its own to the error being measured.
double max_abs_diff(const float * a, const double * b, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs((double)a[i] - b[i]));
    return m;
}

// Includes 299, the last id that tiny_shape's vocabulary of 300 allows. Tests also pass slices of
// it, so its order and length matter to the positions and counts they expect.
const std::vector<int> kTokens = {1, 72, 101, 108, 299, 32};

// The layout switch as the row sets it: the newer layout for GGJT version 2 files only.
struct layout_for {
    explicit layout_for(int format_version) { SetQuantsUnshuffled(format_version == LLAMA_V2_FORMAT_GGJT_V2); }
    // Puts back the older layout instead of whatever was set before, so the end of an inner guard
    // also ends the effect of an outer one. Running in a destructor, it also covers a test that
    // returns early from a failed ASSERT.
    ~layout_for() { SetQuantsUnshuffled(false); }
};

// The bound of llama_v2's logits of tokens against the exact pass (llama_reference::typed_bound): its
// products' inputs of type input, its cache in half precision or float, its attention as products and
// a softmax, SiLU from its half-precision table, and float sums in ggml_v2's own kernels.
double v2_bound(const llama_writer::model & m, const std::vector<int> & tokens, typed_rounding::rounding::product input,
                bool half_cache) {
    llama_reference::evaluation e;
    e.input = input, e.half_cache = half_cache, e.silu_table = true, e.current_ggml = false;
    return llama_reference::typed_bound(m, tokens, 1e-6, e);
}
using P = typed_rounding::rounding::product;

}  // namespace

// Compares the logits with the double-precision pass, first with a float cache and then with a
// half-precision one. The reference stays the same for both; only the allowed bound changes with
// the cache type.
TEST(LlamaV2Eval, TinyF32ModelMatchesTheReference) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(), 7);
    const std::string path = dir.file("m.bin");
    // F32 weights have no packed nibbles, so this test needs no layout guard.
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));
    ctx_ptr ctx = load(path);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), (int)kTokens.size(), 0, 2), 0);
    const std::vector<double> ref = reference_logits(m, kTokens);
    // The comparison starts at the front of the logits buffer and runs for the whole length of
    // ref, which relies on load's default of keeping the rows of all positions.
    const double err = max_abs_diff(llama_v2_get_logits(ctx.get()), ref.data(), ref.size());
    const double bound = v2_bound(m, kTokens, P::none, false);
    printf("max abs error vs double reference (F32 weights, F32 cache): %.3g, bound %.3g\n", err, bound);
    EXPECT_LT(err, bound);

    // The F16 cache of the service's parameters stays close too.
    ctx_ptr ctx16 = load(path, 64, true, true);
    ASSERT_TRUE(ctx16);
    ASSERT_EQ(llama_v2_eval(ctx16.get(), kTokens.data(), (int)kTokens.size(), 0, 2), 0);
    EXPECT_LT(max_abs_diff(llama_v2_get_logits(ctx16.get()), ref.data(), ref.size()), v2_bound(m, kTokens, P::none, true));
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx16.get()), (int)kTokens.size());
}

// Feeds the same six tokens once as a batch and once singly, each at its own position, then
// evaluates at earlier positions to show that n_past alone decides where the cache continues.
TEST(LlamaV2Eval, BatchAgreesWithTokenByTokenAndRewinds) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(), 11);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V2, GGML_V2_TYPE_F32, 0)));
    ctx_ptr batch = load(path, 64, false);
    ctx_ptr single = load(path, 64, false);
    ASSERT_TRUE(batch && single);
    ASSERT_EQ(llama_v2_eval(batch.get(), kTokens.data(), (int)kTokens.size(), 0, 2), 0);
    for (size_t i = 0; i < kTokens.size(); ++i) {
        ASSERT_EQ(llama_v2_eval(single.get(), &kTokens[i], 1, (int)i, 1), 0);
    }
    const int V = llama_v2_n_vocab(batch.get());
    // Copied because the evaluations further down write new logits into the same context, and the
    // old values are still needed for comparison. Without all_logits the buffer holds one row of V
    // values, that of the last token.
    std::vector<float> a(llama_v2_get_logits(batch.get()), llama_v2_get_logits(batch.get()) + V);
    const float * b = llama_v2_get_logits(single.get());
    double diff = 0;
    for (int i = 0; i < V; ++i) diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    // Both within the bound of the exact pass (the same table roundings, an input moved across a
    // half-precision step by another sum order shifts one of them), so within twice it of each other.
    const double bound = v2_bound(m, kTokens, P::none, false);
    EXPECT_LT(diff, 2 * bound);
    // A call with one token counts as generation and a longer one as prompt: six single calls give
    // an eval_count of 6, while the batch of six leaves its own at 0. These checks must come
    // before the rewind, whose one-token calls would be counted too.
    EXPECT_EQ(single->eval_count, (int)kTokens.size());
    EXPECT_EQ(batch->prompt_eval_token_count, (int)kTokens.size());
    EXPECT_EQ(batch->eval_count, 0);

    // Rewind: the last token again at its own position gives the same logits; the count follows.
    ASSERT_EQ(llama_v2_eval(batch.get(), &kTokens.back(), 1, (int)kTokens.size() - 1, 2), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(batch.get()), (int)kTokens.size());
    const float * c = llama_v2_get_logits(batch.get());
    for (int i = 0; i < V; ++i) ASSERT_NEAR(a[i], c[i], 2 * bound);
    // The cache count becomes n_past plus the tokens of the call, even when that is less than
    // before: position 2 plus one token gives 3, down from 6.
    ASSERT_EQ(llama_v2_eval(batch.get(), &kTokens[0], 1, 2, 2), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(batch.get()), 3);
}

// Without all_logits the graph takes the final norm and the output product for the last position
// alone: its logits and embedding have the bits of the last row of a context that keeps them all,
// at 1 and 3 threads, for a prompt and then a single token.
TEST(LlamaV2Eval, KeptLogitsAreTheLastRowOfAllLogits) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(), 13);
    const std::string path = dir.file("m.bin");
    // Has to outlive the writing as well as every load and evaluation below, since the Q4_0 blocks
    // are packed and read according to this switch.
    layout_for layout(LLAMA_V2_FORMAT_GGJT_V1);
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_Q4_0, 2)));
    // Fills the parameters itself because load has no argument for embedding_output, which the
    // embedding comparison needs.
    auto open = [&](bool all_logits) {
        llama_v2_context_params p = llama_v2_context_default_params();
        p.n_ctx = 64;
        p.all_logits = all_logits;
        p.embedding_output = true;
        p.seed = 1;
        p.progress = quiet_progress;
        return ctx_ptr(llama_v2_init_from_file(path.c_str(), p));
    };
    for (int threads : {1, 3}) {
        ctx_ptr all = open(true), last = open(false);
        ASSERT_TRUE(all && last);
        const int V = llama_v2_n_vocab(all.get()), E = llama_v2_n_embd(all.get());
        const int n = (int)kTokens.size();
        for (int step = 0; step < 2; ++step) {
            // The first step evaluates five tokens from position 0, the second the sixth token at
            // position 5, so the second also depends on the cache the first one left.
            const int n_tokens = step == 0 ? n - 1 : 1, n_past = step == 0 ? 0 : n - 1;
            ASSERT_EQ(llama_v2_eval(all.get(), kTokens.data() + n_past, n_tokens, n_past, threads), 0);
            ASSERT_EQ(llama_v2_eval(last.get(), kTokens.data() + n_past, n_tokens, n_past, threads), 0);
            // The context that keeps all rows has its last one at V * (n_tokens - 1): 300 * 4 =
            // 1200 floats in for the five-token step, and 0 for the single token. The other
            // context holds just that row, so it is read from the start. memcmp demands equal
            // bits, not merely close values.
            EXPECT_EQ(0, memcmp(llama_v2_get_logits(all.get()) + (size_t)V * (n_tokens - 1), llama_v2_get_logits(last.get()),
                                sizeof(float) * V))
                << n_tokens << " tokens, " << threads << " threads";
            // No row offset here: both contexts are read from the start of their embedding buffer,
            // all_logits or not.
            EXPECT_EQ(0, memcmp(llama_v2_get_embeddings(all.get()), llama_v2_get_embeddings(last.get()), sizeof(float) * E))
                << n_tokens << " tokens, " << threads << " threads";
        }
    }
}

// Every file generation with every block type it may hold, in the layout the format implies.
TEST(LlamaV2Eval, EveryFormatAndBlockTypeInItsLayout) {
    qlmk_fixtures::TempDir dir("llv2");
    struct Type {
        ggml_v2_type type;
        uint32_t ftype;
        typed_rounding::rounding::product input;  // what the products' inputs become
    } types[] = {
        // the block types multiply 8-bit inputs (Q8_0 or Q8_1, the same rounding)
        {GGML_V2_TYPE_F32, 0, P::none},  {GGML_V2_TYPE_F16, 1, P::f16},   {GGML_V2_TYPE_Q4_0, 2, P::q8_0},
        {GGML_V2_TYPE_Q4_1, 3, P::q8_0}, {GGML_V2_TYPE_Q4_2, 5, P::q8_0}, {GGML_V2_TYPE_Q4_3, 6, P::q8_0},
        {GGML_V2_TYPE_Q5_0, 8, P::q8_0}, {GGML_V2_TYPE_Q5_1, 9, P::q8_0}, {GGML_V2_TYPE_Q8_0, 7, P::q8_0},
    };
    const std::vector<int> toks = {1, 40, 200, 7};
    // Walks the format constants as consecutive integers, from the oldest generation to the
    // newest.
    for (int fv = LLAMA_V2_FORMAT_GGML; fv <= LLAMA_V2_FORMAT_GGJT_V2; ++fv) {
        for (const Type & t : types) {
            SCOPED_TRACE("format version " + std::to_string(fv) + ", type " + ggml_v2_type_name(t.type));
            // The seed depends on the format version and not on the type, so all block types of
            // one version start from the same weights.
            llama_writer::model m = llama_writer::random_model(tiny_shape(1), 100 + fv);
            if (fv == LLAMA_V2_FORMAT_GGJT_V2 && (t.type == GGML_V2_TYPE_Q4_2 || t.type == GGML_V2_TYPE_Q4_3)) {
                // the newer layout has no such blocks: the file is refused at load, not evaluated
                layout_for older(LLAMA_V2_FORMAT_GGJT_V1);
                const std::string path = dir.file("q42.bin");
                ASSERT_TRUE(llama_writer::write(path, v2_file(m, fv, t.type, t.ftype)));
                layout_for layout(fv);
                testing::internal::CaptureStderr();
                EXPECT_FALSE(load(path, 16));
                EXPECT_NE(testing::internal::GetCapturedStderr().find("nibble layout of this format does not have"),
                          std::string::npos);
                continue;
            }
            const std::string path = dir.file("m" + std::to_string(fv) + "-" + std::to_string(t.type) + ".bin");
            {
                // Scoped to the writing alone. Its end resets the switch to the older layout, so
                // the guard after the block has to set it again for the load and the evaluation.
                layout_for layout(fv);
                ASSERT_TRUE(llama_writer::write(path, v2_file(m, fv, t.type, t.ftype)));
            }
            layout_for layout(fv);
            ctx_ptr ctx = load(path, 16);
            ASSERT_TRUE(ctx);
            ASSERT_EQ(llama_v2_eval(ctx.get(), toks.data(), (int)toks.size(), 0, 2), 0);
            const std::vector<double> ref = reference_logits(m, toks);
            // The bound follows the type: the input rounding from the table row goes into the
            // estimate, so float types are held to a tighter error than those that multiply 8-bit
            // inputs.
            EXPECT_LT(max_abs_diff(llama_v2_get_logits(ctx.get()), ref.data(), ref.size()), v2_bound(m, toks, t.input, false));
        }
    }
}

// The same 4-bit blocks read under the other layout give other numbers: the switch is what decides.
TEST(LlamaV2Eval, TheLayoutSwitchDecidesHowBlocksAreRead) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(1), 5);
    const std::string path = dir.file("m.bin");
    {
        // Only the packing of the blocks happens under this guard; the loop below sets the switch
        // by hand for each read.
        layout_for layout(LLAMA_V2_FORMAT_GGJT_V2);  // newer layout
        ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V2, GGML_V2_TYPE_Q4_0, 2)));
    }
    const std::vector<int> toks = {1, 2, 3};
    const std::vector<double> ref = reference_logits(m, toks);
    double err[2];
    for (int unshuffled = 0; unshuffled < 2; ++unshuffled) {
        // The loop index serves as the switch value and as the index into err: 0 reads with the
        // older layout, 1 with the one the file was written in. The file is the same both times,
        // so nothing but the switch can explain a difference.
        SetQuantsUnshuffled(unshuffled);
        ctx_ptr ctx = load(path, 16);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(llama_v2_eval(ctx.get(), toks.data(), (int)toks.size(), 0, 2), 0);
        err[unshuffled] = max_abs_diff(llama_v2_get_logits(ctx.get()), ref.data(), ref.size());
    }
    SetQuantsUnshuffled(false);
    EXPECT_LT(err[1], v2_bound(m, toks, P::q8_0, false));
    // A wrong layout still loads and evaluates without an error code, so the test needs a clear
    // gap in the numbers: at least ten times the error of the matching read.
    EXPECT_GT(err[0], 10 * err[1]);
}

// Writes one model whole and then split in 2 and in 4, and requires the same logits from each.
TEST(LlamaV2Load, PartFilesGiveTheSameModel) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(), 3);
    const std::vector<int> toks = {1, 9, 99, 199};
    for (int fv : {LLAMA_V2_FORMAT_GGMF_V1, LLAMA_V2_FORMAT_GGJT_V2}) {
        const llama_writer::file whole = v2_file(m, fv, GGML_V2_TYPE_F32, 0);
        const std::string single = dir.file("single" + std::to_string(fv) + ".bin");
        ASSERT_TRUE(llama_writer::write(single, whole));
        ctx_ptr one = load(single);
        ASSERT_TRUE(one);
        ASSERT_EQ(llama_v2_eval(one.get(), toks.data(), (int)toks.size(), 0, 2), 0);
        for (uint32_t parts : {2u, 4u}) {
            SCOPED_TRACE("format version " + std::to_string(fv) + ", " + std::to_string(parts) + " parts");
            const std::string base = dir.file("split" + std::to_string(fv) + "-" + std::to_string(parts) + ".bin");
            const std::vector<llama_writer::file> files = llama_writer::split_parts(whole, parts);
            for (uint32_t i = 0; i < parts; ++i) {
                // The first part takes the plain name and later ones a numeric suffix, so four
                // parts are base, base.1, base.2 and base.3. Only base is passed to load; the
                // loader has to find the others by this naming.
                ASSERT_TRUE(llama_writer::write(i == 0 ? base : base + "." + std::to_string(i), files[i]));
            }
            testing::internal::CaptureStderr();
            ctx_ptr split = load(base);
            // The captured text is fetched before the assertion, because a failing ASSERT returns
            // from the test and would leave the capture running.
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(split) << err;
            EXPECT_NE(err.find("n_parts    = " + std::to_string(parts)), std::string::npos);
            ASSERT_EQ(llama_v2_eval(split.get(), toks.data(), (int)toks.size(), 0, 2), 0);
            const size_t n = toks.size() * m.s.n_vocab;
            for (size_t i = 0; i < n; ++i) {
                // Exact equality is right here: joined F32 parts give the same weight bits, and
                // both contexts evaluate the same tokens with the same thread count. All 4 * 300 =
                // 1200 logits are checked.
                ASSERT_EQ(llama_v2_get_logits(split.get())[i], llama_v2_get_logits(one.get())[i]) << i;
            }
        }
    }
}

// Evaluates three tokens in a context of 8, snapshots the logits and the key cache, and then
// checks that a series of refused calls changes neither.
TEST(LlamaV2Eval, RefusedCallsLeaveTheStateAlone) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(1), 1);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));
    ctx_ptr ctx = load(path, 8, false);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 3, 0, 1), 0);
    const std::vector<float> logits(llama_v2_get_logits(ctx.get()), llama_v2_get_logits(ctx.get()) + 300);
    // Points into the live cache tensor, while the vector below holds a copy of its bytes, so the
    // comparison after the loop sees any write a refused call made.
    const int8_t * kbytes = (const int8_t *)ctx->model.kv_self.cache_k->data;
    const std::vector<int8_t> cache(kbytes, kbytes + ggml_v2_nbytes(ctx->model.kv_self.cache_k));

    const std::vector<int> nine(9, 5);
    struct Case {
        const char * name;
        std::vector<int> tokens;
        // The count is given apart from the vector so that 0 and -1 can be passed with a real
        // token behind the pointer. In the first row, position 7 plus two tokens makes 9, one past
        // the context of 8.
        int n, n_past;
    } cases[] = {
        {"batch past the context", {5, 6}, 2, 7},
        {"more tokens than the context", nine, 9, 0},
        {"no tokens", {5}, 0, 3},
        {"negative count", {5}, -1, 3},
        {"negative position", {5}, 1, -1},
        {"negative id", {-1}, 1, 3},
        {"id past the vocabulary", {300}, 1, 3},
        {"huge id", {0x7fffffff}, 1, 3},
    };
    for (const Case & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_eval(ctx.get(), c.tokens.data(), c.n, c.n_past, 1), 1) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("llama_v2_eval: failed to eval"), std::string::npos) << c.name;
        // The count from the first evaluation must survive each refusal, or the next call would
        // continue from a wrong position.
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 3) << c.name;
    }
    EXPECT_TRUE(std::equal(logits.begin(), logits.end(), llama_v2_get_logits(ctx.get())));
    EXPECT_TRUE(std::equal(cache.begin(), cache.end(), kbytes));
    // The last position of the context is still usable.
    EXPECT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 5, 3, 1), 0);

    // A vocabulary-only context refuses every evaluation.
    ctx_ptr vocab = load(path, 8, false, false, 0, true);
    ASSERT_TRUE(vocab);
    EXPECT_EQ(llama_v2_n_vocab(vocab.get()), 300);
    // The id is the byte value plus 3: 'a' is 97, giving id 100. The ids on either side of the
    // valid range, -1 and 300, return null.
    EXPECT_STREQ(llama_v2_token_to_str(vocab.get(), 3 + 'a'), "a");
    EXPECT_EQ(llama_v2_token_to_str(vocab.get(), -1), nullptr);
    EXPECT_EQ(llama_v2_token_to_str(vocab.get(), 300), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_eval(vocab.get(), kTokens.data(), 1, 0, 1), 1);
    testing::internal::GetCapturedStderr();
}

// Makes an evaluation run out of room at different stages and checks that each time it returns 1
// with the token count, the prompt time and the logits as they were, and that the same call
// succeeds once the buffers are whole again.
TEST(LlamaV2Eval, FullBuffersEndTheCallWithTheStateUnchanged) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(1), 2);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));
    ctx_ptr ctx = load(path, 32, false);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 2, 0, 1), 0);
    const std::vector<float> logits(llama_v2_get_logits(ctx.get()), llama_v2_get_logits(ctx.get()) + 300);
    const int64_t prompt_time = ctx->prompt_eval_time_us;

    // Shrink each buffer in turn: the compute buffer (graph records), a scratch buffer (node data),
    // and a compute buffer with room for the graph but not for the work memory.
    struct Case {
        const char * name;
        int buffer;  // -1 compute, 0/1 scratch
        size_t size;
    } cases[] = {{"compute buffer", -1, 4096}, {"scratch 0", 0, 1024}, {"scratch 1", 1, 1024},
                 {"work memory", -1, 0}};
    for (const Case & c : cases) {
        // A reference, so changing size acts on the context itself. Only the recorded size
        // shrinks; the memory behind addr stays allocated, which is why restoring the number is
        // enough afterwards.
        llama_v2_pinned_buffer & b = c.buffer < 0 ? ctx->compute_buffer : ctx->scratch_buffers[c.buffer];
        const size_t saved = b.size;
        size_t size = c.size;
        // A size of 0 in the table means the limit is to be measured here, as the graph's memory
        // need is not a constant.
        if (size == 0) {
            // exactly what the graph takes, measured by building it once
            ggml_v2_init_params p = {ctx->compute_buffer.size, ctx->compute_buffer.addr, false};
            ggml_v2_context * g = ggml_v2_init(p);
            // Uses the same three tokens, position 2 and single thread as the evaluation below, so
            // the measured size fits that graph and leaves nothing over for the work memory.
            ASSERT_NE(llama_v2_build_graph(*ctx, g, *ctx->graph, kTokens.data() + 2, 3, 2, 1, nullptr), nullptr);
            size = ggml_v2_used_mem(g);
            ggml_v2_free(g);
        }
        b.size = size;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = llama_v2_eval(ctx.get(), kTokens.data() + 2, 3, 2, 1);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // Restored before any check, so that the next case and the final evaluation start with
        // full buffers whatever the outcome.
        b.size = saved;
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 2) << c.name;
        EXPECT_EQ(ctx->prompt_eval_time_us, prompt_time) << c.name;
        EXPECT_TRUE(std::equal(logits.begin(), logits.end(), llama_v2_get_logits(ctx.get()))) << c.name;
    }
    EXPECT_EQ(llama_v2_eval(ctx.get(), kTokens.data() + 2, 3, 2, 1), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 5);
}

// Checks the predicted node and leaf counts against graphs that were really built, then uses the
// prediction's limit: 80 layers must run and 120 must be refused.
TEST(LlamaV2Graph, NodeCountsAndTheCap) {
    qlmk_fixtures::TempDir dir("llv2");
    // Two layer counts are needed to tell the share of each layer from the fixed part of the
    // graph; one alone could match a wrong split.
    for (uint32_t layers : {1u, 3u}) {
        llama_writer::model m = llama_writer::random_model(tiny_shape(layers), 4);
        const std::string path = dir.file("m" + std::to_string(layers) + ".bin");
        ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));
        ctx_ptr ctx = load(path, 16);
        ASSERT_TRUE(ctx);
        // The expected counts take no position, so a graph built on an empty cache and one built
        // after four tokens must have the same size.
        for (int n_past : {0, 4}) {
            ggml_v2_init_params p = {ctx->compute_buffer.size, ctx->compute_buffer.addr, false};
            ggml_v2_context * g = ggml_v2_init(p);
            ASSERT_NE(llama_v2_build_graph(*ctx, g, *ctx->graph, kTokens.data(), 3, n_past, 1, nullptr), nullptr);
            EXPECT_EQ(ctx->graph->n_nodes, llama_v2_graph_nodes((int)layers));
            EXPECT_EQ(ctx->graph->n_leafs, llama_v2_graph_leafs((int)layers));
            ggml_v2_free(g);
        }
    }
    EXPECT_LT(llama_v2_graph_nodes(80), GGML_V2_MAX_NODES);

    // The largest standard model (80 layers) evaluates; a layer count whose graph would overflow
    // the node table is refused at load.
    llama_writer::shape s;
    // Kept very small because the file holds up to 120 layers. The shape is still consistent: 8
    // values over 2 heads give a width of 4, equal to n_rot.
    s.n_vocab = 259;
    s.n_embd = 8;
    s.n_mult = 8;
    s.n_head = 2;
    s.n_rot = 4;
    for (uint32_t layers : {80u, 120u}) {
        s.n_layer = layers;
        llama_writer::model m = llama_writer::random_model(s, 9);
        const std::string path = dir.file("deep" + std::to_string(layers) + ".bin");
        ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V2, GGML_V2_TYPE_F32, 0)));
        testing::internal::CaptureStderr();
        ctx_ptr ctx = load(path, 8, false);
        const std::string err = testing::internal::GetCapturedStderr();
        if (layers == 80) {
            ASSERT_TRUE(ctx) << err;
            // Stops at four tokens because the fifth, 299, lies beyond this model's vocabulary of
            // 259.
            EXPECT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 4, 0, 2), 0);
        } else {
            EXPECT_FALSE(ctx);
            EXPECT_NE(err.find("more than the 4096 this runtime can build"), std::string::npos) << err;
        }
    }
}

// Tests the placement decision as a plain function of its four arguments, with GPU presence passed
// in, so both outcomes can be checked on any machine. Requests are clamped to the model: -5 gives
// 0 layers, and 33 for a model of 32 gives 32 plus the output.
TEST(LlamaV2Placement, OffloadTable) {
    struct Case {
        int gpu_layers, n_layer;
        bool unshuffled, gpu;
        // The rows fill this by position, in the order report, old_format_warning, no_gpu_notice,
        // layers, output. A change in the order of the plan's members would shift the expected
        // values.
        llama_v2_offload_plan want;
    } cases[] = {
        // older layout: a warning when layers were asked for, nothing offloaded
        {10, 32, false, true, {false, true, false, 0, false}},
        {0, 32, false, true, {false, false, false, 0, false}},
        // newer layout with a GPU
        {0, 32, true, true, {true, false, false, 0, false}},
        {10, 32, true, true, {true, false, false, 10, false}},
        {32, 32, true, true, {true, false, false, 32, false}},
        {33, 32, true, true, {true, false, false, 32, true}},
        {-5, 32, true, true, {true, false, false, 0, false}},
        // newer layout without a GPU: one notice, everything on the CPU
        {10, 32, true, false, {false, false, true, 0, false}},
        {0, 32, true, false, {true, false, false, 0, false}},
        {40, 32, true, false, {false, false, true, 0, false}},
    };
    for (const Case & c : cases) {
        const llama_v2_offload_plan got = llama_v2_plan_offload(c.gpu_layers, c.n_layer, c.unshuffled, c.gpu);
        SCOPED_TRACE(std::to_string(c.gpu_layers) + " layers, unshuffled " + std::to_string(c.unshuffled) + ", gpu " +
                     std::to_string(c.gpu));
        EXPECT_EQ(got.report, c.want.report);
        EXPECT_EQ(got.old_format_warning, c.want.old_format_warning);
        EXPECT_EQ(got.no_gpu_notice, c.want.no_gpu_notice);
        EXPECT_EQ(got.layers, c.want.layers);
        EXPECT_EQ(got.output, c.want.output);
    }
}

// Asks for 10 GPU layers in both layouts and expects a notice on stdout, weights left on the CPU
// and a working evaluation. The notice for the newer layout depends on running where no usable GPU
// is found.
TEST(LlamaV2Load, GpuLayersOnThisMachineStayOnTheCpu) {
    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(1), 6);
    const std::string path = dir.file("m.bin");
    for (int fv : {LLAMA_V2_FORMAT_GGJT_V1, LLAMA_V2_FORMAT_GGJT_V2}) {
        // Each turn rewrites the same path; the context of the turn before was freed at the end of
        // the loop body, so nothing still has the file open.
        ASSERT_TRUE(llama_writer::write(path, v2_file(m, fv, GGML_V2_TYPE_F32, 0)));
        layout_for layout(fv);
        testing::internal::CaptureStdout();
        ctx_ptr ctx = load(path, 16, false, true, 10);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ctx);
        if (fv == LLAMA_V2_FORMAT_GGJT_V2) {
            EXPECT_NE(out.find("no usable GPU"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("Old format does not support GPU offloading"), std::string::npos) << out;
        }
        for (const llama_v2_layer & l : ctx->model.layers) EXPECT_EQ(l.wq->backend, GGML_V2_BACKEND_CPU);
        EXPECT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 2, 0, 2), 0);
    }
}

// Broken files of every generation end in NULL with the loader's message, never in a crash.
TEST(LlamaV2Load, HostileFilesAreRefused) {
    qlmk_fixtures::TempDir dir("llv2");
    const llama_writer::model base = llama_writer::random_model(tiny_shape(1), 8);
    // Each row damages one property of a valid file and names the text the loader must report. The
    // head counts are chosen against n_embd 64: 5 does not divide it, and 64 divides it but leaves
    // a head width of 1, which is odd.
    struct Case {
        const char * name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*mutate)(llama_writer::file & f);
        size_t cut;  // bytes cut off the end of the file
        const char * message;
    } cases[] = {
        {"truncated data", [](llama_writer::file &) {}, 7, "unexpectedly reached end of file"},
        {"n_head 0", [](llama_writer::file & f) { f.hdr.n_head = 0; }, 0, "cannot work together"},
        {"n_mult 0", [](llama_writer::file & f) { f.hdr.n_mult = 0; }, 0, "cannot work together"},
        {"n_embd not a multiple of n_head", [](llama_writer::file & f) { f.hdr.n_head = 5; }, 0,
         "cannot work together"},
        {"odd head width", [](llama_writer::file & f) { f.hdr.n_head = 64; }, 0, "cannot work together"},
        {"more layers than tensors", [](llama_writer::file & f) { f.hdr.n_layer = 0x40000000; }, 0, "tensors"},
        {"a tensor of the wrong shape",
         [](llama_writer::file & f) {
             f.tensors[3].ne = {32, 2};
             // The data shrinks with the shape, 32 * 2 floats of 4 bytes making 256 bytes, so the
             // file stays readable and the load fails on the shape and not on a short read.
             f.tensors[3].data.resize(32 * 2 * 4);
         },
         0, "wrong shape"},
        {"a missing tensor", [](llama_writer::file & f) { f.tensors[4].name = "nothing"; }, 0, "missing from model"},
        {"n_vocab beyond the vocabulary", [](llama_writer::file & f) { f.hdr.n_vocab = 301; }, 0, ""},
    };
    for (int fv = LLAMA_V2_FORMAT_GGML; fv <= LLAMA_V2_FORMAT_GGJT_V2; ++fv) {
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", format version " + std::to_string(fv));
            llama_writer::model m = base;
            // Built anew for each case, so one case's damage does not carry over into the next.
            llama_writer::file f = v2_file(m, fv, GGML_V2_TYPE_F32, 0);
            c.mutate(f);
            std::vector<uint8_t> bytes = llama_writer::serialize(f);
            // The cut is made after serializing, so the header and tensor records still promise
            // the full data. Rows with a cut of 0 keep the file whole.
            bytes.resize(bytes.size() - c.cut);
            const std::string path = dir.file("bad.bin");
            ASSERT_TRUE(qlmk_fixtures::write_bytes(path, bytes));
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            ctx_ptr ctx = load(path, 16);
            testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(ctx);
            // Every refusal must pass through the same path: the loader's own error line with the
            // specific reason, followed by the failure line of llama_v2_init_from_file.
            EXPECT_NE(err.find("error loading model: "), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_NE(err.find("llama_v2_init_from_file: failed to load model"), std::string::npos);
        }
    }
}

// Pins the default parameters that callers rely on, then follows one context through load,
// evaluation, timing report and reset.
TEST(LlamaV2Context, DefaultsTimingsAndTexts) {
    const llama_v2_context_params p = llama_v2_context_default_params();
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.gpu_layer_count, 0);
    EXPECT_EQ(p.seed, -1);
    EXPECT_TRUE(p.kv_f16 && p.memory_map);
    EXPECT_FALSE(p.all_logits || p.vocabulary_only || p.memory_lock || p.embedding_output);
    EXPECT_EQ(p.progress, nullptr);
    const std::string info = llama_v2_print_system_info();
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    EXPECT_EQ(info.rfind("AVX = 1 | AVX2 = 1 | ", 0), 0u) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ");

    qlmk_fixtures::TempDir dir("llv2");
    llama_writer::model m = llama_writer::random_model(tiny_shape(1), 12);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));
    llama_v2_context_params q = p;
    q.n_ctx = 16;
    q.progress = quiet_progress;
    q.embedding_output = true;
    ctx_ptr ctx(llama_v2_init_from_file(path.c_str(), q));
    ASSERT_TRUE(ctx);
    // Loading alone must not set the flag; the first successful evaluation does.
    EXPECT_FALSE(ctx->evaluated_once);
    EXPECT_EQ(llama_v2_eval(ctx.get(), kTokens.data(), 4, 0, 1), 0);
    EXPECT_TRUE(ctx->evaluated_once);
    // The embedding of the last position: the normed hidden state, non-zero.
    const float * e = llama_v2_get_embeddings(ctx.get());
    double ss = 0;
    // 64 is the n_embd of tiny_shape, the length of the embedding.
    for (int i = 0; i < 64; ++i) ss += (double)e[i] * e[i];
    EXPECT_GT(ss, 0.0);
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx.get());
    const std::string t = testing::internal::GetCapturedStderr();
    EXPECT_NE(t.find("prompt eval time ="), std::string::npos);
    // The number is right-aligned, hence the run of spaces. It is 4 because the single call above
    // passed four tokens and so counted as prompt.
    EXPECT_NE(t.find("/     4 tokens"), std::string::npos) << t;
    llama_v2_reset_timings(ctx.get());
    EXPECT_EQ(ctx->prompt_eval_token_count, 0);
}
