// ggml_v2 backward graphs: the shared rules, harness and assertions
// (tests/legacy_ggml/grad_cases.h), and what only this library has: the scalar, accumulate,
// set, view, row, mask, softmax and rope rules, mul_mat with both operands trainable, its own
// network, fixtures and assertion texts.

#include <gtest/gtest.h>

#include "ggml_v2/test_ggml_v2_legacy_lib.h"
#include "legacy_ggml/grad_cases.h"

#include <cmath>
#include <vector>

namespace {

using Cases = legacy_ggml::GradCases<V2Lib>;
using GradCase = Cases::GradCase;
using Input = Cases::Input;
using Ctx = Cases::Arena;
typedef ggml_v2_tensor T;
typedef ggml_v2_context C;

// Pairs a name and a list of input shapes with a lambda that builds one operation, for
// finite_differences below to check. In a lambda x[0], x[1] follow the order of the shapes, and
// window strides come from x[0]->nb, so they stay right if a shape is edited; the offsets mix in
// literal 4-byte floats.
std::vector<GradCase> own_cases() {
    std::vector<GradCase> v;
    auto P = Cases::P;
    auto K = Cases::K;
    v.push_back({"cpy", {P({5, 3}), K({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_cpy(c, x[0], x[1]); }});
    v.push_back({"add1", {P({5, 3}), P({1})}, [](C * c, std::vector<T *> & x) { return ggml_v2_add1(c, x[0], x[1]); }});
    v.push_back({"acc", {P({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     // The offset is one float plus one row: 4 + 24 = 28 bytes for rows of six
                     // floats, so the 3 x 2 window covers columns 1 to 3 of rows 1 and 2.
                     return ggml_v2_acc(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 1 * 4 + x[0]->nb[1]);
                 }});
    {
        GradCase l{"log", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_log(c, x[0]); }};
        // A logarithm is real only for positive inputs; a negative one would turn both the value
        // and the difference quotient into NaN.
        l.both_signs = false;
        v.push_back(l);
    }
    v.push_back({"sum_rows", {P({5, 3, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sum_rows(c, x[0]); }});
    {
        // the forward SiLU evaluates an fp16 table: compare with the exact derivative at the
        // fp16-rounded input instead of differences
        GradCase s{"silu", {P({9, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_silu(c, x[0]); }};
        // Between two neighbouring fp16 inputs the table value does not change, so a small
        // difference would see either zero or a jump. The closed form needs neither, and w holds
        // the weight of each output element in the scalar that is differentiated.
        s.exact = [](int, std::vector<T *> & x, const std::vector<float> &, const std::vector<float> & w) {
            std::vector<double> g;
            for (int i = 0; i < ggml_v2_nelements(x[0]); i++) {
                // The same rounding as the table lookup: the derivative has to be taken at the
                // input the forward pass really used.
                const double xv = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(ggml_v2_get_f32_1d(x[0], i)));
                const double sg = 1.0 / (1.0 + std::exp(-xv));
                // From x * s(x) with s' = s(1 - s) follows s(1 + x(1 - s)). At xv = 0, sg is 0.5
                // and the gradient is half of w[i].
                g.push_back(w[i] * sg * (1.0 + xv * (1.0 - sg)));
            }
            return g;
        };
        s.tol = 1e-5;
        v.push_back(s);
    }
    v.push_back({"rms_norm", {P({8, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_rms_norm(c, x[0]); }});
    // Both operands have rows of 5 values, as the product needs; the result is 3 x 4.
    v.push_back({"mul_mat", {P({5, 3}), P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_mul_mat(c, x[0], x[1]); }});
    v.push_back({"mul_mat_3d", {P({4, 3, 2}), P({4, 5, 2})},
                 [](C * c, std::vector<T *> & x) { return ggml_v2_mul_mat(c, x[0], x[1]); }});
    v.push_back({"scale", {P({5, 3}), P({1})}, [](C * c, std::vector<T *> & x) { return ggml_v2_scale(c, x[0], x[1]); }});
    v.push_back({"set", {P({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     // Offset 8 + 24 = 32 bytes: the window starts at column 2 of row 1 and ends
                     // at column 4 of row 2.
                     return ggml_v2_set(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 2 * 4 + x[0]->nb[1]);
                 }});
    v.push_back({"set_dst_only", {P({6, 4}), K({3, 2})}, [](C * c, std::vector<T *> & x) {
                     // Offset 4 places the window at columns 1 to 3 of rows 0 and 1. Those six
                     // elements of x[0] are overwritten, so their gradient has to be zero while
                     // the others pass theirs on.
                     return ggml_v2_set(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4);
                 }});
    v.push_back({"set_src_only", {K({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     // The counterpart: x[1] receives just the part of the output's gradient that
                     // lies in its window, which starts at column 1 of row 1.
                     return ggml_v2_set_2d(c, x[0], x[1], x[0]->nb[1], 4 + x[0]->nb[1]);
                 }});
    v.push_back({"cont_transpose", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_cont(c, ggml_v2_transpose(c, x[0])); }});
    v.push_back({"reshape", {P({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_reshape_2d(c, x[0], 4, 3); }});
    v.push_back({"view_2d", {P({6, 4})}, [](C * c, std::vector<T *> & x) {
                     // A 3 x 2 view from byte 28, columns 1 to 3 of rows 1 and 2. Elements of x[0]
                     // outside the view do not influence the result and must keep a zero gradient.
                     return ggml_v2_view_2d(c, x[0], 3, 2, x[0]->nb[1], 1 * 4 + x[0]->nb[1]);
                 }});
    // Shape {2, 3, 4} becomes {4, 2, 3}. This rotation of the axes is not its own inverse, so a
    // backward rule that applied the same axes again would fail, and the three unequal sizes make
    // a mix-up visible.
    v.push_back({"permute", {P({2, 3, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_permute(c, x[0], 1, 2, 0, 3); }});
    v.push_back({"get_rows", {P({4, 5})}, [](C * c, std::vector<T *> & x) {
                     T * idx = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 3);
                     // Row 2 is picked twice, so its gradient is the sum of two output rows; rows
                     // 1, 3 and 4 are never picked and get zero.
                     ggml_v2_set_i32_1d(idx, 0, 2);
                     ggml_v2_set_i32_1d(idx, 1, 0);
                     ggml_v2_set_i32_1d(idx, 2, 2);
                     return ggml_v2_get_rows(c, x[0], idx);
                 }});
    // With n_past 1, row j keeps columns up to 1 + j: row 0 loses columns 2 to 4, row 3 loses
    // none. A masked input has no influence on the output.
    v.push_back({"diag_mask_inf", {P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_diag_mask_inf(c, x[0], 1); }});
    v.push_back({"diag_mask_zero", {P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_diag_mask_zero(c, x[0], 0); }});
    {
        // the forward softmax evaluates exp through an fp16 table: compare with the Jacobian
        // y_i (w_i - sum_j y_j w_j) of the computed y instead of differences
        GradCase s{"soft_max", {P({6, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_soft_max(c, x[0]); }};
        // The literal 6 is the row length from the shape above and has to change with it. As a
        // check on the formula, equal weights in a row give a zero gradient, because a softmax row
        // always sums to one.
        s.exact = [](int, std::vector<T *> &, const std::vector<float> & y, const std::vector<float> & w) {
            std::vector<double> g(y.size());
            for (size_t r = 0; r < y.size() / 6; r++) {
                double d = 0;
                for (int i = 0; i < 6; i++) d += (double)y[r * 6 + i] * w[r * 6 + i];
                for (int i = 0; i < 6; i++) g[r * 6 + i] = y[r * 6 + i] * (w[r * 6 + i] - d);
            }
            return g;
        };
        s.tol = 1e-5;
        v.push_back(s);
    }
    v.push_back({"rope", {P({8, 2, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_rope(c, x[0], 1, 8, 0); }});
    // Rotates 4 of the 8 values per row, pairing element k with k + 2; values 4 to 7 pass through
    // and so does their gradient.
    v.push_back({"rope_neox_part", {P({8, 2, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_rope(c, x[0], 0, 4, 2); }});
    return v;
}

TEST(V2Grad, FiniteDifferencesPerRule) { Cases::finite_differences(own_cases()); }

// input [4, 3 samples] -> relu(W1 x + b1) -> W2 h + b2 -> squared error against a target
TEST(V2Grad, TwoLayerNetwork) {
    // The order of this list fixes the indices used below: x[0] input, x[1] and x[2] first layer,
    // x[3] and x[4] second layer, x[5] target.
    GradCase net{"mlp", {Input{{4, 3}, false}, Input{{4, 6}, true}, Input{{6, 1}, true}, Input{{6, 2}, true},
                         Input{{2, 1}, true}, Input{{2, 3}, false}},
                 [](C * c, std::vector<T *> & x) {
                     T * h = ggml_v2_mul_mat(c, x[1], x[0]);                  // [6, 3]
                     // The bias is a single column of 6 and is repeated over the 3 samples to
                     // match h, so its gradient is the sum over the samples.
                     h = ggml_v2_relu(c, ggml_v2_add(c, h, ggml_v2_repeat(c, x[2], h)));
                     T * y = ggml_v2_mul_mat(c, x[3], h);                     // [2, 3]
                     y = ggml_v2_add(c, y, ggml_v2_repeat(c, x[4], y));
                     return ggml_v2_sum(c, ggml_v2_sqr(c, ggml_v2_sub(c, y, x[5])));
                 }};
    Cases::check_case(net, false, 1);
    Cases::check_case(net, true, 4);
}

TEST(V2Grad, RuleFixtures) {
    Ctx cx;
    C * ctx = cx.ctx;
    // ADD1: the scalar's gradient is the sum of G, 4 for one row of four ones
    T * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    T * s = ggml_v2_new_f32(ctx, 0.5f);
    ggml_v2_set_f32(a, 1.0f);
    // Parameters are marked before an operation uses them, since results get a gradient tensor
    // only when one of their sources has one.
    ggml_v2_set_param(ctx, a);
    ggml_v2_set_param(ctx, s);
    T * out = ggml_v2_add1(ctx, a, s);
    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, &gf, false);
    // The order matters: the reset clears the gradients, the seed G = 1 goes in after it, and then
    // the backward graph runs. Seeding before the reset would leave zeros to propagate.
    ggml_v2_graph_reset(&gf);
    ggml_v2_set_f32(out->grad, 1.0f);
    ggml_v2_graph_compute(ctx, &gb);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(s->grad, 0), 4.0f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(a->grad, 2), 1.0f);

    // SQRT of 16 with G = 1 adds 0.125; RELU of [-1, 2] adds [0, 1]
    T * q = ggml_v2_new_f32(ctx, 16.0f);
    ggml_v2_set_param(ctx, q);
    T * r = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2);
    ggml_v2_set_f32_1d(r, 0, -1.0f);
    ggml_v2_set_f32_1d(r, 1, 2.0f);
    ggml_v2_set_param(ctx, r);
    T * sq = ggml_v2_sqrt(ctx, q);
    T * re = ggml_v2_relu(ctx, r);
    ggml_v2_cgraph g2 = ggml_v2_build_forward(sq);
    // The second root joins the same forward graph, so one backward build and one compute deliver
    // both gradients; each root then needs its own seed.
    ggml_v2_build_forward_expand(&g2, re);
    ggml_v2_cgraph b2 = ggml_v2_build_backward(ctx, &g2, true);
    ggml_v2_graph_reset(&g2);
    ggml_v2_set_f32(sq->grad, 1.0f);
    ggml_v2_set_f32(re->grad, 1.0f);
    ggml_v2_graph_compute(ctx, &b2);
    // d sqrt(q) / dq = 1 / (2 * 4) = 0.125.
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(q->grad, 0), 0.125f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(r->grad, 0), 0.0f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(r->grad, 1), 1.0f);

    Cases::no_gradient_is_a_copy(ctx);
}

TEST(V2GradDeath, Assertions) {
    Cases::common_assertions();
    // GELU has no backward rule in this library, so building the backward graph aborts; nothing is
    // computed. The digits in the pattern are matched loosely, so the expectation does not depend
    // on a position in the source.
    EXPECT_DEATH(
        {
            Ctx cx;
            T * a = ggml_v2_new_tensor_1d(cx.ctx, GGML_V2_TYPE_F32, 3);
            ggml_v2_set_param(cx.ctx, a);
            T * y = ggml_v2_gelu(cx.ctx, a);
            ggml_v2_cgraph gf = ggml_v2_build_forward(y);
            ggml_v2_build_backward(cx.ctx, &gf, false);
        },
        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
    // Repeating {2, 2, 2} to {4, 2, 2} is a valid forward operation; the backward rule then
    // refuses the 3-D source. The bars are escaped because an unescaped one means alternation in
    // the pattern.
    EXPECT_DEATH(
        {
            Ctx cx;
            T * a = ggml_v2_new_tensor_3d(cx.ctx, GGML_V2_TYPE_F32, 2, 2, 2);
            ggml_v2_set_param(cx.ctx, a);
            T * b = ggml_v2_new_tensor_3d(cx.ctx, GGML_V2_TYPE_F32, 4, 2, 2);
            ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_repeat(cx.ctx, a, b));
            ggml_v2_build_backward(cx.ctx, &gf, false);
        },
        "src0->n_dims == 1 \\|\\| src0->n_dims == 2");
}

} // namespace
