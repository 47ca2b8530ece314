// Backward-graph cases shared by the legacy libraries: the finite-difference harness (loss
// sum(w * out) taken in double, central differences of the forward graph), the rules both
// libraries have, and the assertions they share. A library's own rules, network and fixtures
// stay in its test file and run through the same harness.

#pragma once

#include <gtest/gtest.h>

#include "legacy_ggml/legacy_lib.h"

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace legacy_ggml {

// Checks the gradients a library's backward graph computes against central differences of its
// forward graph, or against an exact formula where a case supplies one. A GradCase holds input
// extents and a build function; check_case fills the inputs, builds both graphs, seeds the output
// gradient with random weights, runs the backward graph and compares the gradient of each
// trainable input. finite_differences sends the shared cases and then the caller's own through it.
// The remaining tests cover a graph without gradients and two assertions that abort.
template <class L>
struct GradCases {
    using T = typename L::tensor;
    using C = typename L::context;
    using G = typename L::cgraph;

    // the backward graphs want a larger arena than the forward cases
    struct Arena : legacy_ggml::Ctx<L> {
        Arena() : legacy_ggml::Ctx<L>(32u << 20) {}
    };

    // With param false the input is a constant: it is filled like the others, but set_param is not
    // called on it and its gradient is not compared.
    struct Input {
        std::vector<typename L::ne_t> ne;
        bool param;
    };

    struct GradCase {
        const char * name;
        std::vector<Input> inputs;
        std::function<T *(C *, std::vector<T *> &)> build;
        // Staying at least 0.2 away from zero keeps the difference steps, at most 0.0015 for these
        // magnitudes, from crossing the kink of abs or relu at 0.
        float lo = 0.2f, hi = 1.5f;  // magnitudes of the inputs
        bool both_signs = true;
        double h = 1e-3;
        double tol = 5e-3;
        // optional exact reference: gradient of input k from the inputs, out values and w
        std::function<std::vector<double>(int, std::vector<T *> &, const std::vector<float> &,
                                          const std::vector<float> &)>
            exact;
    };

    static Input P(std::vector<typename L::ne_t> ne) { return Input{ne, true}; }
    static Input K(std::vector<typename L::ne_t> ne) { return Input{ne, false}; }

    // The sign takes a second draw from rng, and only when both_signs is set, so changing that
    // flag also changes the magnitudes that follow.
    static void fill(T * t, std::mt19937 & rng, float lo, float hi, bool both_signs) {
        std::uniform_real_distribution<float> u(lo, hi);
        for (int i = 0; i < L::nelements(t); i++) {
            float v = u(rng);
            if (both_signs && (rng() & 1))
                v = -v;
            L::set_f32_1d(t, i, v);
        }
    }

    // An output element that is not finite adds nothing, so one infinity or NaN does not spoil the
    // differences of the other elements.
    static double loss(const std::vector<float> & out, const std::vector<float> & w) {
        double s = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (std::isfinite(out[i]))
                s += (double)out[i] * w[i];
        }
        return s;
    }

    static void check_case(const GradCase & c, bool keep, int threads) {
        SCOPED_TRACE(std::string(c.name) + (keep ? " keep" : " new") + " threads=" + std::to_string(threads));
        Arena cx;
        std::mt19937 rng(1234);
        std::vector<T *> in;
        for (const Input & i : c.inputs) {
            T * t = L::new_tensor(cx.ctx, L::F32, (int)i.ne.size(), i.ne.data());
            fill(t, rng, c.lo, c.hi, c.both_signs);
            // Parameters are marked before build runs, because an operation gets a gradient tensor
            // only if one of its sources already has one.
            if (i.param)
                L::set_param(cx.ctx, t);
            in.push_back(t);
        }
        // The output is read and its gradient seeded by flat element index, so a result that may
        // be a view is first made contiguous.
        T * out = L::contiguous(cx.ctx, c.build(cx.ctx, in));
        ASSERT_NE(out->grad, nullptr);

        // Unequal weights expose gradients that land on the wrong element; with all weights 1, two
        // swapped elements of an add would look right.
        std::vector<float> w(L::nelements(out));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto & v : w)
            v = u(rng);

        G gf = L::build_forward(out);
        G gb = L::build_backward(cx.ctx, &gf, keep);
        gf.thread_count = threads;
        gb.thread_count = threads;

        // The reset zeroes the gradients, so it must come before the seeding. With out->grad set
        // to w, the backward pass yields the derivative of sum(w * out).
        L::graph_reset(&gf);
        for (size_t i = 0; i < w.size(); i++)
            L::set_f32_1d(out->grad, (int)i, w[i]);
        // The backward graph also contains the forward nodes, so this one run fills out as well as
        // the gradients.
        L::graph_compute(cx.ctx, &gb);
        const std::vector<float> out0 = values<L>(out);

        for (size_t k = 0; k < in.size(); k++) {
            if (!c.inputs[k].param)
                continue;
            SCOPED_TRACE("input " + std::to_string(k));
            const std::vector<float> got = values<L>(in[k]->grad);
            std::vector<double> want;
            if (c.exact) {
                want = c.exact((int)k, in, out0, w);
            } else {
                const std::vector<float> x0 = values<L>(in[k]);
                for (size_t j = 0; j < x0.size(); j++) {
                    // The step grows with the element above magnitude 1: x = 0.5 uses 0.001 and x
                    // = 1.5 uses 0.0015.
                    const double hj = c.h * std::fmax(1.0, std::fabs(x0[j]));
                    L::set_f32_1d(in[k], (int)j, (float)(x0[j] + hj));
                    L::graph_compute(cx.ctx, &gf);
                    const double lp = loss(values<L>(out), w);
                    L::set_f32_1d(in[k], (int)j, (float)(x0[j] - hj));
                    L::graph_compute(cx.ctx, &gf);
                    const double lm = loss(values<L>(out), w);
                    // Put the exact old value back, or the next element and the later inputs would
                    // be differentiated at a shifted point.
                    L::set_f32_1d(in[k], (int)j, x0[j]);
                    // The tensor holds floats, so the points really evaluated are the rounded
                    // ones. Dividing by their distance instead of 2 * hj keeps that rounding out
                    // of the quotient.
                    const double xp = (double)(float)(x0[j] + hj), xm = (double)(float)(x0[j] - hj);
                    want.push_back((lp - lm) / (xp - xm));
                }
            }
            ASSERT_EQ(got.size(), want.size());
            for (size_t j = 0; j < got.size(); j++) {
                // The tolerance is absolute up to magnitude 1 and relative above it: a wanted 0.3
                // allows 0.005, a wanted 20 allows 0.1.
                EXPECT_NEAR(got[j], want[j], c.tol * std::fmax(1.0, std::fabs(want[j]))) << "element " << j;
            }
        }
    }

    // the rules both libraries differentiate, with the same inputs
    static std::vector<GradCase> common_cases() {
        std::vector<GradCase> v;
        v.push_back({"dup", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::dup(c, x[0]); }});
        v.push_back({"add", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::add(c, x[0], x[1]); }});
        v.push_back({"sub", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::sub(c, x[0], x[1]); }});
        v.push_back({"mul", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::mul(c, x[0], x[1]); }});
        {
            // Positive inputs only: the divisor stays at 0.2 or more, and sqrt below gets no
            // negative argument, which would give NaN.
            GradCase d{
                "div", {P({5, 3}), P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::div(c, x[0], x[1]); }};
            d.both_signs = false;
            v.push_back(d);
            GradCase s{"sqrt", {P({7})}, [](C * c, std::vector<T *> & x) { return L::sqrt(c, x[0]); }};
            s.both_signs = false;
            v.push_back(s);
        }
        v.push_back({"sqr", {P({7})}, [](C * c, std::vector<T *> & x) { return L::sqr(c, x[0]); }});
        v.push_back({"sum", {P({5, 3})}, [](C * c, std::vector<T *> & x) { return L::sum(c, x[0]); }});
        // Three elements fill 6 x 2 = 12 places, so each gradient element must add up four output
        // weights.
        v.push_back(
            {"repeat_row", {P({3}), K({6, 2})}, [](C * c, std::vector<T *> & x) { return L::repeat(c, x[0], x[1]); }});
        v.push_back({"repeat_2d", {P({3, 2}), K({6, 4})}, [](C * c, std::vector<T *> & x) {
                         return L::repeat(c, x[0], x[1]);
                     }});
        v.push_back({"abs", {P({7})}, [](C * c, std::vector<T *> & x) { return L::abs(c, x[0]); }});
        v.push_back({"neg", {P({7})}, [](C * c, std::vector<T *> & x) { return L::neg(c, x[0]); }});
        v.push_back({"relu", {P({9})}, [](C * c, std::vector<T *> & x) { return L::relu(c, x[0]); }});
        return v;
    }

    // every rule, new and kept backward graphs, one and two threads
    static void finite_differences(const std::vector<GradCase> & own) {
        std::vector<GradCase> all = common_cases();
        all.insert(all.end(), own.begin(), own.end());
        for (const GradCase & c : all) {
            // The two runs pair a new graph with one thread and a kept graph with two; the other
            // two pairings are not run.
            check_case(c, false, 1);
            check_case(c, true, 2);
        }
    }

    // no gradient anywhere: the backward graph is an unchanged copy of the forward one
    static void no_gradient_is_a_copy(C * ctx) {
        // set_param is not called on k1, so nothing here needs a gradient. The graphs are only
        // built, not computed, so k1 needs no values.
        T * k1 = L::new_tensor_1d(ctx, L::F32, 3);
        T * k2 = L::gelu(ctx, L::add(ctx, k1, k1));
        std::unique_ptr<G> g3(new G(L::build_forward(k2)));
        std::unique_ptr<G> b3(new G(L::build_backward(ctx, g3.get(), true)));
        EXPECT_EQ(b3->n_nodes, g3->n_nodes);
        EXPECT_EQ(b3->n_leafs, g3->n_leafs);
        for (int i = 0; i < g3->n_nodes; i++)
            EXPECT_EQ(b3->nodes[i], g3->nodes[i]);
    }

    // an empty forward graph; a tensor made trainable twice
    static void common_assertions() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                Arena cx;
                G * g = new G();
                L::build_backward(cx.ctx, g, false);
            },
            std::string(L::ASSERT_AT) + "gf->n_nodes > 0");
        // The first set_param gives the tensor its gradient; the second finds it there and aborts.
        EXPECT_DEATH(
            {
                Arena cx;
                T * a = L::new_tensor_1d(cx.ctx, L::F32, 3);
                L::set_param(cx.ctx, a);
                L::set_param(cx.ctx, a);
            },
            "tensor->grad == NULL");
    }
};

} // namespace legacy_ggml
