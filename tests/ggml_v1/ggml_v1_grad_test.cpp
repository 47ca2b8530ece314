// ggml_v1 backward graphs: every gradient rule against central finite differences of the
// forward graph (loss sum(w * out) taken in double here), a two-layer network, and the rules'
// fixtures and assertion texts.

#include <gtest/gtest.h>

#include "ggml_v1.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

typedef ggml_v1_tensor T;
typedef ggml_v1_context C;

struct Ctx {
    C * ctx;
    explicit Ctx(size_t bytes = 32u << 20) {
        ggml_v1_init_params p;
        p.pool_size = bytes;
        p.mem_buffer = nullptr;
        ctx = ggml_v1_init(p);
    }
    ~Ctx() { ggml_v1_free(ctx); }
};

void fill(T * t, std::mt19937 & rng, float lo, float hi, bool both_signs) {
    std::uniform_real_distribution<float> u(lo, hi);
    for (int i = 0; i < ggml_v1_nelements(t); i++) {
        float v = u(rng);
        if (both_signs && (rng() & 1)) v = -v;
        ggml_v1_set_f32_1d(t, i, v);
    }
}

struct Input {
    std::vector<int32_t> ne;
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
    std::vector<float> v(ggml_v1_nelements(t));
    for (size_t i = 0; i < v.size(); i++) v[i] = ggml_v1_get_f32_1d(t, (int)i);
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
        T * t = ggml_v1_new_tensor(cx.ctx, GGML_V1_TYPE_F32, (int)i.ne.size(), i.ne.data());
        fill(t, rng, c.lo, c.hi, c.both_signs);
        if (i.param) ggml_v1_set_param(cx.ctx, t);
        in.push_back(t);
    }
    T * out = c.build(cx.ctx, in);
    ASSERT_NE(out->grad, nullptr);

    std::vector<float> w(ggml_v1_nelements(out));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto & v : w) v = u(rng);

    ggml_v1_cgraph gf = ggml_v1_build_forward(out);
    ggml_v1_cgraph gb = ggml_v1_build_backward(cx.ctx, &gf, keep);
    gf.thread_count = threads;
    gb.thread_count = threads;

    ggml_v1_graph_reset(&gf);
    for (size_t i = 0; i < w.size(); i++) ggml_v1_set_f32_1d(out->grad, (int)i, w[i]);
    ggml_v1_graph_compute(cx.ctx, &gb);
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
                ggml_v1_set_f32_1d(in[k], (int)j, (float)(x0[j] + hj));
                ggml_v1_graph_compute(cx.ctx, &gf);
                const double lp = loss(values(out), w);
                ggml_v1_set_f32_1d(in[k], (int)j, (float)(x0[j] - hj));
                ggml_v1_graph_compute(cx.ctx, &gf);
                const double lm = loss(values(out), w);
                ggml_v1_set_f32_1d(in[k], (int)j, x0[j]);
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
    auto P = [](std::vector<int32_t> ne) { return Input{ne, true}; };
    auto K = [](std::vector<int32_t> ne) { return Input{ne, false}; };
    v.push_back({"dup", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_dup(c, x[0]); }});
    v.push_back({"add", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_add(c, x[0], x[1]); }});
    v.push_back({"sub", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_sub(c, x[0], x[1]); }});
    v.push_back({"mul", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_mul(c, x[0], x[1]); }});
    {
        GradCase d{"div", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_div(c, x[0], x[1]); }};
        d.both_signs = false;
        v.push_back(d);
        GradCase s{"sqrt", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v1_sqrt(c, x[0]); }};
        s.both_signs = false;
        v.push_back(s);
    }
    v.push_back({"sqr", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v1_sqr(c, x[0]); }});
    v.push_back({"sum", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return ggml_v1_sum(c, x[0]); }});
    v.push_back({"repeat_scalar", {P({1}), K({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v1_repeat(c, x[0], x[1]); }});
    v.push_back({"repeat_row", {P({3}), K({6, 2})}, [](C * c, std::vector<T *> & x) { return ggml_v1_repeat(c, x[0], x[1]); }});
    v.push_back({"repeat_2d", {P({3, 2}), K({6, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v1_repeat(c, x[0], x[1]); }});
    v.push_back({"abs", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v1_abs(c, x[0]); }});
    v.push_back({"neg", {P({7})}, [](C * c, std::vector<T *> & x) { return ggml_v1_neg(c, x[0]); }});
    v.push_back({"relu", {P({9})}, [](C * c, std::vector<T *> & x) { return ggml_v1_relu(c, x[0]); }});
    v.push_back({"sgn_step", {P({6})}, [](C * c, std::vector<T *> & x) {
                     return ggml_v1_add(c, ggml_v1_mul(c, ggml_v1_sgn(c, x[0]), x[0]), ggml_v1_step(c, x[0]));
                 }});
    v.push_back({"mul_mat", {K({5, 3}), P({5, 4})}, [](C * c, std::vector<T *> & x) { return ggml_v1_mul_mat(c, x[0], x[1]); }});
    v.push_back({"mul_mat_long", {K({37, 3}), P({37, 2})},
                 [](C * c, std::vector<T *> & x) { return ggml_v1_mul_mat(c, x[0], x[1]); }});
    return v;
}

TEST(V1Grad, FiniteDifferencesPerRule) {
    for (const GradCase & c : cases()) {
        check_case(c, false, 1);
        check_case(c, true, 2);
    }
}

// per sample s: h = relu(x_s W1 + b1), y = sum(h * w2) + b2, loss (y - t_s)^2; W1, b1, w2 and
// b2 are shared by the three samples
TEST(V1Grad, TwoLayerNetwork) {
    GradCase net{"mlp",
                 {Input{{4, 1}, false}, Input{{4, 1}, false}, Input{{4, 1}, false}, Input{{4, 6}, true},
                  Input{{1, 6}, true}, Input{{1, 6}, true}, Input{{1}, true}, Input{{3}, false}},
                 [](C * c, std::vector<T *> & x) {
                     T * total = nullptr;
                     for (int s = 0; s < 3; s++) {
                         T * h = ggml_v1_mul_mat(c, x[s], x[3]); // [1, 6]
                         h = ggml_v1_relu(c, ggml_v1_add(c, h, x[4]));
                         T * y = ggml_v1_add(c, ggml_v1_sum(c, ggml_v1_mul(c, h, x[5])), x[6]);
                         T * t = ggml_v1_new_f32(c, 0.3f * (float)s - 0.2f);
                         T * l = ggml_v1_sqr(c, ggml_v1_sub(c, y, t));
                         total = total ? ggml_v1_add(c, total, l) : l;
                     }
                     return total;
                 }};
    check_case(net, false, 1);
    check_case(net, true, 3);
}

// one backward pass with G seeded to 'seed' (one value for all, or per element)
std::vector<float> backward_of(C * ctx, T * param, T * out, std::vector<float> seed) {
    ggml_v1_cgraph * gf = new ggml_v1_cgraph(ggml_v1_build_forward(out));
    ggml_v1_cgraph * gb = new ggml_v1_cgraph(ggml_v1_build_backward(ctx, gf, false));
    gf->thread_count = gb->thread_count = 1;
    ggml_v1_graph_reset(gf);
    for (int i = 0; i < ggml_v1_nelements(out); i++) {
        ggml_v1_set_f32_1d(out->grad, i, seed.size() == 1 ? seed[0] : seed[i]);
    }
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
    EXPECT_EQ(backward_of(ctx, row, ggml_v1_repeat(ctx, row, big), {1, 2, 3, 4, 5, 6, 7, 8}),
              (std::vector<float>{1 + 3 + 5 + 7, 2 + 4 + 6 + 8}));

    // no gradient anywhere: an unchanged copy
    T * k1 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 3);
    T * k2 = ggml_v1_gelu(ctx, ggml_v1_add(ctx, k1, k1));
    ggml_v1_cgraph * g3 = new ggml_v1_cgraph(ggml_v1_build_forward(k2));
    ggml_v1_cgraph * b3 = new ggml_v1_cgraph(ggml_v1_build_backward(ctx, g3, true));
    EXPECT_EQ(b3->n_nodes, g3->n_nodes);
    for (int i = 0; i < g3->n_nodes; i++) EXPECT_EQ(b3->nodes[i], g3->nodes[i]);
    delete g3;
    delete b3;
}

TEST(V1GradDeath, Assertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ctx cx;
            ggml_v1_cgraph * g = new ggml_v1_cgraph();
            ggml_v1_build_backward(cx.ctx, g, false);
        },
        "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: gf->n_nodes > 0");
    EXPECT_DEATH(
        {
            Ctx cx;
            T * a = ggml_v1_new_tensor_1d(cx.ctx, GGML_V1_TYPE_F32, 3);
            ggml_v1_set_param(cx.ctx, a);
            ggml_v1_set_param(cx.ctx, a);
        },
        "tensor->grad == NULL");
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
