// The same FP16 weights as a version 100 file read by rwkv_v2 (on ggml_v2) and as a version 101
// file read by the newer runtime (on the current ggml): token by token, each call starting from the
// state the one before left, the logits and the carried states of the two runtimes agree.
//
// Bound, of the largest logit magnitude for the logits and of max(1, |value|) for the states (the
// running maxima are exponents). Both runtimes read the same FP16 weights and convert each product's
// input to half precision the same way; what differs:
// - Float sums in another order: about 2^-24 x sqrt(terms) relative (at most 256 terms): 1e-6.
// - The exponentials of the time mixing and the sigmoids: expf in the older runtime; in the newer one
//   on AVX-512 CPUs a polynomial within about 2 units in the last place, so the ratio
//   (e1 aa + e2 v) / (e1 bb + e2) moves by about 4 units: 5e-7.
// - Inputs that end up 1e-6 apart round to neighbouring half values about 2 x 1e-6 / 2^-10 = 2e-3 of the
//   time, and a run converts 3 layers x 6 tokens x 640 inputs: about 20 such flips. One moves a term of
//   a product by a half step, 2^-10 of an input, which is 2^-10 / sqrt(64 terms) = 1.2e-4 of that
//   product for an input of the inputs' root mean square (3e-4 for one 2.5 times that); spread over
//   products, layers and tokens they add as independent terms: sqrt(20) x 1.2e-4 = 5e-4. Bound 1e-3.
// - A CPU backend that sums half-precision dot products in half precision (built for AVX-512-FP16,
//   ggml_half_sums.h) does so for the newer runtime's feed-forward value product, the one product of
//   128 terms or more (256): every term passes 9 half roundings (its product, one sum in its lane, 2
//   between the accumulators, 5 across the 32 lanes) of 2^-11 each, a spread of sqrt(9 / 3) x 2^-11 =
//   8.5e-4 of the product; the three layers' errors add to sqrt(3) x 8.5e-4 = 1.5e-3 of what the head
//   reads (the time mixing passes it on to later tokens as a weighted average, with no growth), and
//   the largest over 60 logits x 6 tokens and the states stays within 4 spreads: 6e-3.
// A fault (a state not carried, a wrong decay, a matrix read in the wrong order) moves values by a
// tenth of their size or more.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml_half_sums.h"
#include "qlmk_fixtures.h"
#include "rwkv_v2.h"
#include "rwkv_v3.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;

namespace {

// Of the largest logit magnitude and of max(1, |state value|) (see the file's head).
double bound() { return ggml_cpu_sums_halves_in_half() ? 6e-3 : 1e-3; }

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
        EXPECT_LT(logit, bound() * largest) << "token " << t;
        EXPECT_LT(state, bound()) << "token " << t;
        worst_logit = std::max(worst_logit, logit / largest);
        worst_state = std::max(worst_state, state);
    }
    RecordProperty("max_rel_logit_difference", std::to_string(worst_logit));
    RecordProperty("max_rel_state_difference", std::to_string(worst_state));
    std::printf("rwkv_v2 vs the newer runtime, FP16: logits %.3g of the largest, state %.3g (bound %.0e, half sums: %s)\n",
                worst_logit, worst_state, bound(), ggml_cpu_sums_halves_in_half() ? "yes" : "no");
}

}  // namespace
