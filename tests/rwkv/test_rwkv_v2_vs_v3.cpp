// The same FP16 weights as a version 100 file read by rwkv_v2 (on ggml_v2) and as a version 101
// file read by the newer runtime (on the current ggml): token by token, each call starting from the
// state the one before left, the logits and the carried states of the two runtimes agree.
//
// Bound: every logit within 1e-4 of the largest logit magnitude, every state value within 1e-4 of
// max(1, |value|) (the running maxima are exponents). The two read the same FP16 weights; what
// differs is the kernels of the two tensor libraries (their summation orders and the rounding of
// the activations they multiply the weights by), which stays near 2e-6 on this model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qlmk_fixtures.h"
#include "rwkv_v2.h"
#include "rwkv_v3.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;

namespace {

constexpr double kLogitBound = 1e-4;  // of the largest logit magnitude
constexpr double kStateBound = 1e-4;  // of max(1, |state value|)

// Reads both files with the runtimes' load messages captured.
struct both_runtimes {
    rwkv_v2_context * older = nullptr;
    rwkv_context * newer = nullptr;
    both_runtimes(const std::string & v100, const std::string & v101) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        older = rwkv_v2_init_from_file(v100.c_str(), 2);
        newer = rwkv_init_from_file(v101.c_str(), 2);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    ~both_runtimes() {
        rwkv_v2_free(older);
        rwkv_free(newer);
    }
};

TEST(RwkvV2VsV3, SameFp16WeightsAgreeTokenByTokenWithTheStateCarried) {
    SetQuantsUnshuffled(false);
    qlmk_fixtures::TempDir dir("rwkv23");
    fx::model_spec spec;
    spec.n_vocab = 60;
    spec.n_embed = 64;
    spec.n_layer = 3;
    spec.matrix_type = fx::CODE_FP16;
    spec.emb_head_type = fx::CODE_FP16;
    spec.vector_type = fx::CODE_FP32;  // the older runtime reads FP32 vectors only
    spec.seed = 23;
    spec.version = 100;
    const fx::model m100 = fx::random_model(spec);
    fx::model m101 = m100;  // the same values, in the same records, only the version word differs
    m101.spec.version = 101;
    ASSERT_TRUE(fx::write_model(dir.file("v100.bin"), m100));
    ASSERT_TRUE(fx::write_model(dir.file("v101.bin"), m101));

    both_runtimes r(dir.file("v100.bin"), dir.file("v101.bin"));
    ASSERT_NE(r.older, nullptr);
    ASSERT_NE(r.newer, nullptr);
    const size_t n_state = rwkv_get_state_len(r.newer), n_logits = rwkv_get_logits_len(r.newer);
    ASSERT_EQ(rwkv_v2_get_state_buffer_element_count(r.older), n_state);
    ASSERT_EQ(rwkv_v2_get_logits_buffer_element_count(r.older), n_logits);

    std::vector<float> s2(n_state), l2(n_logits), s3(n_state), l3(n_logits);
    const uint32_t tokens[] = {7, 0, 59, 7, 31, 12};
    double worst_logit = 0, worst_state = 0;
    for (size_t t = 0; t < sizeof(tokens) / sizeof(tokens[0]); ++t) {
        ASSERT_TRUE(rwkv_v2_eval(r.older, (int32_t)tokens[t], t ? s2.data() : nullptr, s2.data(), l2.data()));
        ASSERT_TRUE(rwkv_eval(r.newer, 2, tokens[t], t ? s3.data() : nullptr, s3.data(), l3.data()));
        double largest = 0, logit = 0, state = 0;
        for (size_t j = 0; j < n_logits; ++j) {
            ASSERT_TRUE(std::isfinite(l2[j]) && std::isfinite(l3[j])) << "token " << t << " logit " << j;
            largest = std::max(largest, (double)std::fabs(l3[j]));
            logit = std::max(logit, (double)std::fabs(l2[j] - l3[j]));
        }
        for (size_t j = 0; j < n_state; ++j) {
            state = std::max(state, std::fabs((double)s2[j] - s3[j]) / std::max(1.0, (double)std::fabs(s3[j])));
        }
        EXPECT_LT(logit, kLogitBound * largest) << "token " << t;
        EXPECT_LT(state, kStateBound) << "token " << t;
        worst_logit = std::max(worst_logit, logit / largest);
        worst_state = std::max(worst_state, state);
    }
    RecordProperty("max_rel_logit_difference", std::to_string(worst_logit));
    RecordProperty("max_rel_state_difference", std::to_string(worst_state));
    std::printf("rwkv_v2 vs the newer runtime, FP16: logits %.3g of the largest, state %.3g\n", worst_logit, worst_state);
}

}  // namespace
