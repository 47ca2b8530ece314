// ggml_v1 backward graphs: the shared rules, harness and assertions
// (tests/legacy_ggml/grad_cases.h), and what only this library has: the sign and step rules,
// mul_mat with a constant first operand, its own network, fixtures and assertion texts.

#include <gtest/gtest.h>

#include "ggml_v1/ggml_v1_legacy_lib.h"
#include "legacy_ggml/grad_cases.h"

#include <vector>

namespace {

using Cases = legacy_ggml::GradCases<V1Lib>;
using GradCase = Cases::GradCase;
using Input = Cases::Input;
using Ctx = Cases::Arena;
typedef ggml_v1_tensor T;
typedef ggml_v1_context C;

std::vector<float> values(const T * t) { return legacy_ggml::values<V1Lib>(t); }

// Each entry gives a name, the input shapes and a lambda that builds the output from x. x follows
// the order of the shape list, so reordering the shapes means renumbering the indices in the
// lambda.
std::vector<GradCase> own_cases() {
    std::vector<GradCase> v;
    auto P = Cases::P;
    auto K = Cases::K;
    // The one-element source is spread over 6 x 2 = 12 places, so its gradient is the sum over 12
    // output elements.
    v.push_back({"repeat_scalar", {P({1}), K({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v1_repeat(c, x[0], x[1]); }});
    // sgn(x) * x is |x|, whose slope is sgn(x), and step(x) is flat on either side of zero.
    // Neither sgn nor step may therefore pass on a gradient of its own, or the result departs from
    // the finite difference.
    v.push_back({"sgn_step", {P({6})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v1_add(c, ggml_v1_mul(c, ggml_v1_sgn(c, x[0]), x[0]), ggml_v1_step(c, x[0]));
                 }});
    v.push_back({"mul_mat", {K({5, 3}), P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v1_mul_mat(c, x[0], x[1]); }});
    // 37 = 32 + 5, so each dot product has one whole step of 32 and a tail of 5, unlike the case
    // above, which is shorter than a step.
    v.push_back({"mul_mat_long", {K({37, 3}), P({37, 2})},
                 [](C * c, std::vector<T *> & x) { return ggml_v1_mul_mat(c, x[0], x[1]); }});
    return v;
}

TEST(V1Grad, FiniteDifferencesPerRule) { Cases::finite_differences(own_cases()); }

// per sample s: h = relu(x_s W1 + b1), y = sum(h * w2) + b2, loss (y - t_s)^2; W1, b1, w2 and
// b2 are shared by the three samples
TEST(V1Grad, TwoLayerNetwork) {
    // The lambda reads these by position: x[0] to x[2] are the samples, x[3] is W1, x[4] b1, x[5]
    // w2 and x[6] b2. The flag is true for the trained tensors.
    GradCase net{"mlp",
                 {Input{{4, 1}, false}, Input{{4, 1}, false}, Input{{4, 1}, false}, Input{{4, 6}, true},
                  Input{{1, 6}, true}, Input{{1, 6}, true}, Input{{1}, true}, Input{{3}, false}},
                 [](C * c, std::vector<T *> & x) {
                     T * total = nullptr;
                     for (int s = 0; s < 3; s++) {
                         // The sample must be the first operand: the backward rule asserts when a
                         // gradient is needed for the first operand of mul_mat, as the death test
                         // below expects.
                         T * h = ggml_v1_mul_mat(c, x[s], x[3]); // [1, 6]
                         h = ggml_v1_relu(c, ggml_v1_add(c, h, x[4]));
                         T * y = ggml_v1_add(c, ggml_v1_sum(c, ggml_v1_mul(c, h, x[5])), x[6]);
                         // The targets are -0.2, 0.1 and 0.4 for s = 0, 1, 2.
                         T * t = ggml_v1_new_f32(c, 0.3f * (float)s - 0.2f);
                         T * l = ggml_v1_sqr(c, ggml_v1_sub(c, y, t));
                         // All three losses end in one graph, so the gradient of each shared
                         // tensor has to add up over three uses instead of keeping the last one.
                         total = total ? ggml_v1_add(c, total, l) : l;
                     }
                     return total;
                 }};
    Cases::check_case(net, false, 1);
    Cases::check_case(net, true, 3);
}

// one backward pass with G seeded to 'seed' (one value for all, or per element)
std::vector<float> backward_of(C * ctx, T * param, T * out, std::vector<float> seed) {
    ggml_v1_cgraph * gf = new ggml_v1_cgraph(ggml_v1_build_forward(out));
    ggml_v1_cgraph * gb = new ggml_v1_cgraph(ggml_v1_build_backward(ctx, gf, false));
    gf->thread_count = gb->thread_count = 1;
    // The reset clears the gradients, that of out included, so it has to come before the seeding
    // below.
    ggml_v1_graph_reset(gf);
    for (int i = 0; i < ggml_v1_nelements(out); i++) {
        ggml_v1_set_f32_1d(out->grad, i, seed.size() == 1 ? seed[0] : seed[i]);
    }
    // Only gb is run: it holds the forward nodes as well, so the values the rules read, such as
    // the root in the sqrt rule, are computed in the same pass.
    ggml_v1_graph_compute(ctx, gb);
    std::vector<float> g = values(param->grad);
    delete gf;
    delete gb;
    return g;
}

TEST(V1Grad, RuleFixtures) {
    Ctx cx;
    C * ctx = cx.ctx;
    T * r = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 2);
    ggml_v1_set_f32_1d(r, 0, -1.0f);
    ggml_v1_set_f32_1d(r, 1, 2.0f);
    ggml_v1_set_param(ctx, r);
    EXPECT_EQ(backward_of(ctx, r, ggml_v1_relu(ctx, r), {1.0f}), (std::vector<float>{0.0f, 1.0f}));

    T * q = ggml_v1_new_f32(ctx, 16.0f);
    ggml_v1_set_param(ctx, q);
    // The slope is 0.5 / sqrt(16) = 0.125, and times the seed 3 it gives 0.375, which is exact in
    // binary, so equality can be asked for.
    EXPECT_EQ(backward_of(ctx, q, ggml_v1_sqrt(ctx, q), {3.0f}), (std::vector<float>{0.375f}));

    T * s = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 3);
    ggml_v1_set_param(ctx, s);
    EXPECT_EQ(backward_of(ctx, s, ggml_v1_sum(ctx, s), {2.0f}), (std::vector<float>{2, 2, 2}));

    T * one = ggml_v1_new_f32(ctx, 1.0f);
    ggml_v1_set_param(ctx, one);
    T * five = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 5);
    EXPECT_EQ(backward_of(ctx, one, ggml_v1_repeat(ctx, one, five), {1, 2, 3, 4, 5}), (std::vector<float>{15.0f}));

    // a larger source: each element takes the sum over its copies
    T * row = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 2);
    ggml_v1_set_param(ctx, row);
    T * big = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2);
    // The pair is tiled twice along each dimension, so element 0 sits at flat positions 0, 2, 4, 6
    // and element 1 at 1, 3, 5, 7.
    EXPECT_EQ(backward_of(ctx, row, ggml_v1_repeat(ctx, row, big), {1, 2, 3, 4, 5, 6, 7, 8}),
              (std::vector<float>{1 + 3 + 5 + 7, 2 + 4 + 6 + 8}));

    Cases::no_gradient_is_a_copy(ctx);
}

TEST(V1GradDeath, Assertions) {
    Cases::common_assertions();
    EXPECT_DEATH(
        {
            Ctx cx;
            T * a = ggml_v1_new_tensor_2d(cx.ctx, GGML_V1_TYPE_F32, 4, 3);
            T * b = ggml_v1_new_tensor_2d(cx.ctx, GGML_V1_TYPE_F32, 4, 2);
            ggml_v1_set_param(cx.ctx, a);
            ggml_v1_cgraph * gf = new ggml_v1_cgraph(ggml_v1_build_forward(ggml_v1_mul_mat(cx.ctx, a, b)));
            ggml_v1_build_backward(cx.ctx, gf, false);
        },
        "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: false");
}

} // namespace
