// ggml_v1 convolutions, fused attention and fused feed-forward: the shared cases
// (tests/legacy_ggml/conv_cases.h), which reach the stride-2 kernel through the internal header.

#include <gtest/gtest.h>

#include "ggml_v1-impl.h"
#include "ggml_v1/ggml_v1_legacy_lib.h"
#include "legacy_ggml/conv_cases.h"

namespace {

struct ConvLib : V1Lib {
    using compute_params = ggml_v1_compute_params;
    static constexpr ggml_v1_task_type TASK_INIT = GGML_V1_TASK_INIT, TASK_COMPUTE = GGML_V1_TASK_COMPUTE;
    LEGACY_GGML_FN(ggml_v1, compute_forward_conv_1d_2s)
};
using Cases = legacy_ggml::ConvCases<ConvLib>;

TEST(V1Conv, AgainstDirectConvolution) { Cases::against_direct_convolution(); }
TEST(V1Conv, SmallFixtureAndOddStrideTwo) { Cases::small_fixture_and_odd_stride_two(); }
TEST(V1FlashAttn, AgainstNaiveSoftmaxAttention) { Cases::flash_attn_against_naive_softmax_attention(); }
TEST(V1FlashFF, AgainstNaiveFeedForward) { Cases::flash_ff_against_naive_feed_forward(); }
TEST(V1ConvDeath, Checks) { Cases::checks(); }

} // namespace
