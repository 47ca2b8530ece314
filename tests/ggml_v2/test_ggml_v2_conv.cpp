// ggml_v2 convolutions, fused attention and fused feed-forward: the shared cases
// (tests/legacy_ggml/conv_cases.h), which reach the stride-2 kernel through the internal header.

#include <gtest/gtest.h>

#include "ggml_v2-impl.h"
#include "ggml_v2/test_ggml_v2_legacy_lib.h"
#include "legacy_ggml/conv_cases.h"

namespace {

struct ConvLib : V2Lib {
    using compute_params = ggml_v2_compute_params;
    static constexpr ggml_v2_task_type TASK_INIT = GGML_V2_TASK_INIT, TASK_COMPUTE = GGML_V2_TASK_COMPUTE;
    LEGACY_GGML_FN(ggml_v2, compute_forward_conv_1d_2s)
};
using Cases = legacy_ggml::ConvCases<ConvLib>;

TEST(V2Conv, AgainstDirectConvolution) { Cases::against_direct_convolution(); }
TEST(V2Conv, SmallFixtureAndOddStrideTwo) { Cases::small_fixture_and_odd_stride_two(); }
TEST(V2FlashAttn, AgainstNaiveSoftmaxAttention) { Cases::flash_attn_against_naive_softmax_attention(); }
TEST(V2FlashFF, AgainstNaiveFeedForward) { Cases::flash_ff_against_naive_feed_forward(); }
TEST(V2ConvDeath, Checks) { Cases::checks(); }

} // namespace
