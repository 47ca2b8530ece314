// The same F32 weights as one GGJT file, evaluated by llama_v2 (on ggml_v2) and by llama_v3 (on the
// current ggml): the two runtimes agree within the known differences of their kernels (ggml_v2
// takes SiLU from a half-precision table), each held to its bound against the exact pass.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "llama_reference.h"
#include "llama_v2.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

namespace {
void quiet(float, void *) {}
}  // namespace

TEST(LlamaV2VsV3, SameWeightsSameLogits) {
    qlmk_fixtures::TempDir dir("llv23");
    llama_writer::shape s;
    s.n_vocab = 300;
    s.n_embd = 64;
    s.n_mult = 32;
    s.n_head = 4;
    s.n_rot = 16;
    s.n_layer = 2;
    const llama_writer::model m = llama_writer::random_model(s, 21);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, llama_writer::model_file(m, 4, 0, 0)));  // ggjt v3, all F32
    const std::vector<int> toks = {1, 50, 60, 70, 80, 90, 250};

    llama_v2_context_params p2 = llama_v2_context_default_params();
    p2.n_ctx = 32;
    p2.kv_f16 = false;
    p2.all_logits = true;
    p2.progress = quiet;
    llama_v2_context * c2 = llama_v2_init_from_file(path.c_str(), p2);
    ASSERT_NE(c2, nullptr);

    llama_v3_context_params p3 = llama_v3_context_default_params();
    p3.n_ctx = 32;
    p3.f16_kv = false;
    p3.logits_all = true;
    p3.rms_norm_eps = 1e-6f;  // the epsilon llama_v2 uses
    p3.progress_callback = quiet;
    llama_v3_context * c3 = llama_v3_init_from_file(path.c_str(), p3);
    ASSERT_NE(c3, nullptr);

    // A prompt batch, then token by token.
    ASSERT_EQ(llama_v2_eval(c2, toks.data(), 4, 0, 2), 0);
    ASSERT_EQ(llama_v3_eval(c3, toks.data(), 4, 0, 2), 0);
    double worst = 0;
    for (size_t i = 0; i < 4 * s.n_vocab; ++i) {
        worst = std::max(worst, (double)std::fabs(llama_v2_get_logits(c2)[i] - llama_v3_get_logits(c3)[i]));
    }
    for (int i = 4; i < (int)toks.size(); ++i) {
        ASSERT_EQ(llama_v2_eval(c2, &toks[i], 1, i, 1), 0);
        ASSERT_EQ(llama_v3_eval(c3, &toks[i], 1, i, 1), 0);
        for (size_t j = 0; j < s.n_vocab; ++j) {
            worst = std::max(worst, (double)std::fabs(llama_v2_get_logits(c2)[j] - llama_v3_get_logits(c3)[j]));
        }
    }
    // Each within its bound of the exact pass: llama_v2's from its SiLU table (float cache, products
    // and softmax), llama_v3's from single-precision sums alone.
    llama_reference::evaluation e2;
    e2.half_cache = false, e2.silu_table = true, e2.current_ggml = false;
    const double bound = llama_reference::typed_bound(m, toks, 1e-6, e2) +
                         llama_reference::float_bound(m, llama_reference::all_logits(m, toks, 1e-6));
    printf("max abs difference llama_v2 vs llama_v3: %.3g, bound %.3g\n", worst, bound);
    EXPECT_LT(worst, bound);
    llama_v2_free(c2);
    llama_v3_free(c3);
}
