// ggml_v2 backward graphs: every gradient rule against central finite differences of the
// forward graph (loss sum(w * out) taken in double here), a two-layer network, and the rules'
// fixtures and assertion texts.

#include <gtest/gtest.h>

#include "ggml_v2.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

typedef ggml_v2_tensor T;
typedef ggml_v2_context C;

struct Ctx {
    C * ctx;
    explicit Ctx(size_t bytes = 32u << 20) { ctx = ggml_v2_init({bytes, nullptr, false}); }
    ~Ctx() { ggml_v2_free(ctx); }
};

void fill(T * t, std::mt19937 & rng, float lo, float hi, bool both_signs) {
    std::uniform_real_distribution<float> u(lo, hi);
    for (int i = 0; i < ggml_v2_nelements(t); i++) {
        float v = u(rng);
        if (both_signs && (rng() & 1)) v = -v;
        ggml_v2_set_f32_1d(t, i, v);
    }
}

struct Input {
    std::vector<int64_t> ne;
    bool param;
};

struct GradCase {
    const char * name;
    std::vector<Input> inputs;
    std::function<T *(C *, std::vector<T *> &)> build;
    float lo = 0.2f, hi = 1.5f; // magnitudes of the inputs
    bool both_signs = true;
    double h = 1e-3;
    double tol = 5e-3;
    // optional exact reference: gradient of input k from the inputs, out values and w
    std::function<std::vector<double>(int, std::vector<T *> &, const std::vector<float> &,
                                      const std::vector<float> &)> exact;
};

std::vector<float> values(const T * t) {
    std::vector<float> v(ggml_v2_nelements(t));
    for (size_t i = 0; i < v.size(); i++) v[i] = ggml_v2_get_f32_1d(t, (int)i);
    return v;
}

double loss(const std::vector<float> & out, const std::vector<float> & w) {
    double s = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (std::isfinite(out[i])) s += (double)out[i] * w[i];
    }
    return s;
}

void check_case(const GradCase & c, bool keep, int threads) {
    SCOPED_TRACE(std::string(c.name) + (keep ? " keep" : " new") + " threads=" + std::to_string(threads));
    Ctx cx;
    std::mt19937 rng(1234);
    std::vector<T *> in;
    for (const Input & i : c.inputs) {
        T * t = ggml_v2_new_tensor(cx.ctx, GGML_V2_TYPE_F32, (int)i.ne.size(), i.ne.data());
        fill(t, rng, c.lo, c.hi, c.both_signs);
        if (i.param) ggml_v2_set_param(cx.ctx, t);
        in.push_back(t);
    }
    T * out = c.build(cx.ctx, in);
    if (!ggml_v2_is_contiguous(out)) out = ggml_v2_cont(cx.ctx, out);
    ASSERT_NE(out->grad, nullptr);

    std::vector<float> w(ggml_v2_nelements(out));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto & v : w) v = u(rng);

    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    ggml_v2_cgraph gb = ggml_v2_build_backward(cx.ctx, &gf, keep);
    gf.thread_count = threads;
    gb.thread_count = threads;

    ggml_v2_graph_reset(&gf);
    for (size_t i = 0; i < w.size(); i++) ggml_v2_set_f32_1d(out->grad, (int)i, w[i]);
    ggml_v2_graph_compute(cx.ctx, &gb);
    const std::vector<float> out0 = values(out);

    for (size_t k = 0; k < in.size(); k++) {
        if (!c.inputs[k].param) continue;
        SCOPED_TRACE("input " + std::to_string(k));
        const std::vector<float> got = values(in[k]->grad);
        std::vector<double> want;
        if (c.exact) {
            want = c.exact((int)k, in, out0, w);
        } else {
            const std::vector<float> x0 = values(in[k]);
            for (size_t j = 0; j < x0.size(); j++) {
                const double hj = c.h * std::fmax(1.0, std::fabs(x0[j]));
                ggml_v2_set_f32_1d(in[k], (int)j, (float)(x0[j] + hj));
                ggml_v2_graph_compute(cx.ctx, &gf);
                const double lp = loss(values(out), w);
                ggml_v2_set_f32_1d(in[k], (int)j, (float)(x0[j] - hj));
                ggml_v2_graph_compute(cx.ctx, &gf);
                const double lm = loss(values(out), w);
                ggml_v2_set_f32_1d(in[k], (int)j, x0[j]);
                const double xp = (double)(float)(x0[j] + hj), xm = (double)(float)(x0[j] - hj);
                want.push_back((lp - lm) / (xp - xm));
            }
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t j = 0; j < got.size(); j++) {
            EXPECT_NEAR(got[j], want[j], c.tol * std::fmax(1.0, std::fabs(want[j]))) << "element " << j;
        }
    }
}

std::vector<GradCase> cases() {
    std::vector<GradCase> v;
    auto P = [](std::vector<int64_t> ne) { return Input{ne, true}; };
    auto K = [](std::vector<int64_t> ne) { return Input{ne, false}; };
    v.push_back({"dup", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_dup(c, x[0]); }});
    v.push_back({"cpy", {P({5, 3}), K({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_cpy(c, x[0], x[1]); }});
    v.push_back({"add", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_add(c, x[0], x[1]); }});
    v.push_back({"add1", {P({5, 3}), P({1})}, [](C * c, std::vector<T *> & x) { return ggml_v2_add1(c, x[0], x[1]); }});
    v.push_back({"acc", {P({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v2_acc(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 1 * 4 + x[0]->nb[1]);
                 }});
    v.push_back({"sub", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sub(c, x[0], x[1]); }});
    v.push_back({"mul", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_mul(c, x[0], x[1]); }});
    {
        GradCase d{"div", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_div(c, x[0], x[1]); }};
        d.both_signs = false;
        v.push_back(d);
    }
    v.push_back({"sqr", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sqr(c, x[0]); }});
    {
        GradCase d{"sqrt", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sqrt(c, x[0]); }};
        d.both_signs = false;
        v.push_back(d);
        GradCase l{"log", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_log(c, x[0]); }};
        l.both_signs = false;
        v.push_back(l);
    }
    v.push_back({"sum", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sum(c, x[0]); }});
    v.push_back({"sum_rows", {P({5, 3, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_sum_rows(c, x[0]); }});
    v.push_back({"repeat_1d", {P({3}), K({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_repeat(c, x[0], x[1]); }});
    v.push_back({"repeat_2d", {P({3, 2}), K({6, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_repeat(c, x[0], x[1]); }});
    v.push_back({"abs", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_abs(c, x[0]); }});
    v.push_back({"neg", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v2_neg(c, x[0]); }});
    v.push_back({"relu", {P({9})}, [](C * c, std::vector<T *> & x) { return ggml_v2_relu(c, x[0]); }});
    {
        // the forward SiLU evaluates an fp16 table: compare with the exact derivative at the
        // fp16-rounded input instead of differences
        GradCase s{"silu", {P({9, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_silu(c, x[0]); }};
        s.exact = [](int, std::vector<T *> & x, const std::vector<float> &, const std::vector<float> & w) {
            std::vector<double> g;
            for (int i = 0; i < ggml_v2_nelements(x[0]); i++) {
                const double xv = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(ggml_v2_get_f32_1d(x[0], i)));
                const double sg = 1.0 / (1.0 + std::exp(-xv));
                g.push_back(w[i] * sg * (1.0 + xv * (1.0 - sg)));
            }
            return g;
        };
        s.tol = 1e-5;
        v.push_back(s);
    }
    v.push_back({"rms_norm", {P({8, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_rms_norm(c, x[0]); }});
    v.push_back({"mul_mat", {P({5, 3}), P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_mul_mat(c, x[0], x[1]); }});
    v.push_back({"mul_mat_3d", {P({4, 3, 2}), P({4, 5, 2})},
                 [](C * c, std::vector<T *> & x) { return ggml_v2_mul_mat(c, x[0], x[1]); }});
    v.push_back({"scale", {P({5, 3}), P({1})}, [](C * c, std::vector<T *> & x) { return ggml_v2_scale(c, x[0], x[1]); }});
    v.push_back({"set", {P({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v2_set(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 2 * 4 + x[0]->nb[1]);
                 }});
    v.push_back({"set_dst_only", {P({6, 4}), K({3, 2})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v2_set(c, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4);
                 }});
    v.push_back({"set_src_only", {K({6, 4}), P({3, 2})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v2_set_2d(c, x[0], x[1], x[0]->nb[1], 4 + x[0]->nb[1]);
                 }});
    v.push_back({"cont_transpose", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_cont(c, ggml_v2_transpose(c, x[0])); }});
    v.push_back({"reshape", {P({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v2_reshape_2d(c, x[0], 4, 3); }});
    v.push_back({"view_2d", {P({6, 4})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v2_view_2d(c, x[0], 3, 2, x[0]->nb[1], 1 * 4 + x[0]->nb[1]);
                 }});
    v.push_back({"permute", {P({2, 3, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_permute(c, x[0], 1, 2, 0, 3); }});
    v.push_back({"get_rows", {P({4, 5})}, [](C * c, std::vector<T *> & x) {
                     T * idx = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 3);
                     ggml_v2_set_i32_1d(idx, 0, 2);
                     ggml_v2_set_i32_1d(idx, 1, 0);
                     ggml_v2_set_i32_1d(idx, 2, 2);
                     return ggml_v2_get_rows(c, x[0], idx);
                 }});
    v.push_back({"diag_mask_inf", {P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_diag_mask_inf(c, x[0], 1); }});
    v.push_back({"diag_mask_zero", {P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v2_diag_mask_zero(c, x[0], 0); }});
    {
        // the forward softmax evaluates exp through an fp16 table: compare with the Jacobian
        // y_i (w_i - sum_j y_j w_j) of the computed y instead of differences
        GradCase s{"soft_max", {P({6, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_soft_max(c, x[0]); }};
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
    v.push_back({"rope_neox_part", {P({8, 2, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v2_rope(c, x[0], 0, 4, 2); }});
    return v;
}

TEST(V2Grad, FiniteDifferencesPerRule) {
    for (const GradCase & c : cases()) {
        check_case(c, false, 1);
        check_case(c, true, 2);
    }
}

// input [4, 3 samples] -> relu(W1 x + b1) -> W2 h + b2 -> squared error against a target
TEST(V2Grad, TwoLayerNetwork) {
    GradCase net{"mlp", {Input{{4, 3}, false}, Input{{4, 6}, true}, Input{{6, 1}, true}, Input{{6, 2}, true},
                         Input{{2, 1}, true}, Input{{2, 3}, false}},
                 [](C * c, std::vector<T *> & x) {
                     T * h = ggml_v2_mul_mat(c, x[1], x[0]);                  // [6, 3]
                     h = ggml_v2_relu(c, ggml_v2_add(c, h, ggml_v2_repeat(c, x[2], h)));
                     T * y = ggml_v2_mul_mat(c, x[3], h);                     // [2, 3]
                     y = ggml_v2_add(c, y, ggml_v2_repeat(c, x[4], y));
                     return ggml_v2_sum(c, ggml_v2_sqr(c, ggml_v2_sub(c, y, x[5])));
                 }};
    check_case(net, false, 1);
    check_case(net, true, 4);
}

TEST(V2Grad, RuleFixtures) {
    Ctx cx;
    C * ctx = cx.ctx;
    // ADD1: the scalar's gradient is the sum of G, 4 for one row of four ones
    T * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    T * s = ggml_v2_new_f32(ctx, 0.5f);
    ggml_v2_set_f32(a, 1.0f);
    ggml_v2_set_param(ctx, a);
    ggml_v2_set_param(ctx, s);
    T * out = ggml_v2_add1(ctx, a, s);
    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, &gf, false);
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
    ggml_v2_build_forward_expand(&g2, re);
    ggml_v2_cgraph b2 = ggml_v2_build_backward(ctx, &g2, true);
    ggml_v2_graph_reset(&g2);
    ggml_v2_set_f32(sq->grad, 1.0f);
    ggml_v2_set_f32(re->grad, 1.0f);
    ggml_v2_graph_compute(ctx, &b2);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(q->grad, 0), 0.125f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(r->grad, 0), 0.0f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(r->grad, 1), 1.0f);

    // no gradient anywhere: an unchanged copy
    T * k1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    T * k2 = ggml_v2_gelu(ctx, ggml_v2_add(ctx, k1, k1));
    ggml_v2_cgraph g3 = ggml_v2_build_forward(k2);
    ggml_v2_cgraph b3 = ggml_v2_build_backward(ctx, &g3, true);
    EXPECT_EQ(b3.n_nodes, g3.n_nodes);
    EXPECT_EQ(b3.n_leafs, g3.n_leafs);
    for (int i = 0; i < g3.n_nodes; i++) EXPECT_EQ(b3.nodes[i], g3.nodes[i]);
}

TEST(V2GradDeath, Assertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ctx cx;
            ggml_v2_cgraph * g = new ggml_v2_cgraph();
            ggml_v2_build_backward(cx.ctx, g, false);
        },
        "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: gf->n_nodes > 0");
    EXPECT_DEATH(
        {
            Ctx cx;
            T * a = ggml_v2_new_tensor_1d(cx.ctx, GGML_V2_TYPE_F32, 3);
            ggml_v2_set_param(cx.ctx, a);
            ggml_v2_set_param(cx.ctx, a);
        },
        "tensor->grad == NULL");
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
