// ggml_v2 optimisers: Adam and L-BFGS on known functions, every result code by a fixture, the
// dump files and the default settings.

#include <gtest/gtest.h>

#include "ggml_v2.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef ggml_v2_tensor T;
typedef ggml_v2_context C;

struct Ctx {
    C * ctx;
    explicit Ctx(size_t bytes = 16u << 20) { ctx = ggml_v2_init({bytes, nullptr, false}); }
    ~Ctx() { ggml_v2_free(ctx); }
};

// runs in a fresh temporary directory, so the dump files land there
struct TempDir {
    std::string old, dir;
    TempDir() {
        char buf[4096];
        old = getcwd(buf, sizeof buf);
        char tmpl[] = "/tmp/v2optXXXXXX";
        dir = mkdtemp(tmpl);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~TempDir() {
        EXPECT_EQ(chdir(old.c_str()), 0);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static bool exists(const char * f) { return access(f, F_OK) == 0; }
};

ggml_v2_opt_params quiet(ggml_v2_opt_type type) {
    ggml_v2_opt_params p = ggml_v2_opt_default_params(type);
    p.dump_forward_graph = false;
    p.dump_backward_graph = false;
    return p;
}

T * vec(C * ctx, std::vector<float> v) {
    T * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)v.size());
    for (size_t i = 0; i < v.size(); i++) ggml_v2_set_f32_1d(t, (int)i, v[i]);
    return t;
}

// sum((x - c)^2) + offset, x trainable
T * quadratic(C * ctx, T * x, const std::vector<float> & c, float offset) {
    T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, vec(ctx, c))));
    return offset != 0.0f ? ggml_v2_add1(ctx, f, ggml_v2_new_f32(ctx, offset)) : f;
}

// (1 - x)^2 + 100 (y - x^2)^2
T * rosenbrock(C * ctx, T * x, T * y) {
    T * a = ggml_v2_sub(ctx, ggml_v2_new_f32(ctx, 1.0f), x);
    T * b = ggml_v2_sub(ctx, y, ggml_v2_sqr(ctx, x));
    return ggml_v2_add(ctx, ggml_v2_sqr(ctx, a), ggml_v2_scale(ctx, ggml_v2_sqr(ctx, b), ggml_v2_new_f32(ctx, 100.0f)));
}

TEST(V2Opt, DefaultParams) {
    const ggml_v2_opt_params a = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.type, GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.max_stall, 100);
    EXPECT_TRUE(a.dump_forward_graph && a.dump_backward_graph);
    EXPECT_EQ(a.adam.max_iters, 10000);
    EXPECT_FLOAT_EQ(a.adam.alpha, 0.001f);
    EXPECT_FLOAT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.lbfgs.history_size, 0);
    const ggml_v2_opt_params l = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    EXPECT_EQ(l.max_stall, 0);
    EXPECT_EQ(l.lbfgs.history_size, 6);
    EXPECT_EQ(l.lbfgs.max_iters, 100);
    EXPECT_EQ(l.lbfgs.max_trials, 20);
    EXPECT_FLOAT_EQ(l.lbfgs.curvature_coef, 0.9f);
    EXPECT_EQ(l.lbfgs.line_search, GGML_V2_LINE_SEARCH_WOLFE);
    EXPECT_EQ(l.adam.max_iters, 0);
}

TEST(V2Opt, AdamMinimisesQuadraticAndLeastSquares) {
    {
        Ctx cx;
        T * x = vec(cx.ctx, {3, -2, 0.5f, 4});
        ggml_v2_set_param(cx.ctx, x);
        T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f}, 1.0f);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
        p.adam.alpha = 0.05f;
        p.adam.max_iters = 3000;
        p.adam.f_tolerance = 1e-9f;
        p.n_threads = 2;
        const int r = ggml_v2_opt(cx.ctx, p, f);
        EXPECT_TRUE(r == GGML_V2_OPT_OK || r == GGML_V2_OPT_NOT_CONVERGED) << r;
        const float want[] = {1, 2, -1, 0.25f};
        for (int i = 0; i < 4; i++) EXPECT_NEAR(ggml_v2_get_f32_1d(x, i), want[i], 2e-2);
    }
    {
        // y = X^T w_true over 20 samples of 3 features: recover w_true
        Ctx cx;
        std::mt19937 rng(5);
        std::normal_distribution<float> nd(0, 1);
        T * X = ggml_v2_new_tensor_2d(cx.ctx, GGML_V2_TYPE_F32, 3, 20);
        T * y = ggml_v2_new_tensor_2d(cx.ctx, GGML_V2_TYPE_F32, 20, 1);
        const double wt[3] = {0.5, -1.0, 2.0};
        for (int s = 0; s < 20; s++) {
            double acc = 0;
            for (int j = 0; j < 3; j++) {
                const float v = nd(rng);
                ggml_v2_set_f32_1d(X, s * 3 + j, v);
                acc += v * wt[j];
            }
            ggml_v2_set_f32_1d(y, s, (float)acc);
        }
        for (int type = 0; type < 2; type++) {
            SCOPED_TRACE(type ? "lbfgs" : "adam");
            T * w = ggml_v2_new_tensor_2d(cx.ctx, GGML_V2_TYPE_F32, 3, 1);
            ggml_v2_set_zero(w);
            ggml_v2_set_param(cx.ctx, w);
            T * f = ggml_v2_sum(cx.ctx, ggml_v2_sqr(cx.ctx, ggml_v2_sub(cx.ctx, ggml_v2_mul_mat(cx.ctx, X, w), y)));
            ggml_v2_opt_params p = quiet((ggml_v2_opt_type)type);
            p.adam.alpha = 0.05f;
            p.adam.max_iters = 3000;
            p.max_stall = 0;
            const int r = ggml_v2_opt(cx.ctx, p, f);
            EXPECT_TRUE(r == GGML_V2_OPT_OK || (type == 0 && r == GGML_V2_OPT_NOT_CONVERGED)) << r;
            for (int j = 0; j < 3; j++) EXPECT_NEAR(ggml_v2_get_f32_1d(w, j), wt[j], type ? 1e-3 : 2e-2);
        }
    }
}

TEST(V2Opt, LbfgsMinimisesQuadraticAndRosenbrock) {
    {
        Ctx cx;
        T * x = vec(cx.ctx, {3, -2, 0.5f, 4, 7});
        ggml_v2_set_param(cx.ctx, x);
        T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f, -3}, 0.0f);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.n_threads = 2;
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), GGML_V2_OPT_OK);
        const float want[] = {1, 2, -1, 0.25f, -3};
        for (int i = 0; i < 5; i++) EXPECT_NEAR(ggml_v2_get_f32_1d(x, i), want[i], 1e-4);
    }
    {
        Ctx cx;
        T * x = ggml_v2_new_f32(cx.ctx, -1.2f);
        T * y = ggml_v2_new_f32(cx.ctx, 1.0f);
        ggml_v2_set_param(cx.ctx, x);
        ggml_v2_set_param(cx.ctx, y);
        T * f = rosenbrock(cx.ctx, x, y);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.max_iters = 200;
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), GGML_V2_OPT_OK);
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 1.0, 2e-3);
        EXPECT_NEAR(ggml_v2_get_f32_1d(y, 0), 1.0, 4e-3);
    }
}

TEST(V2Opt, AdamFirstStepAndLimits) {
    Ctx cx;
    T * x = vec(cx.ctx, {3, -2, 1});
    ggml_v2_set_param(cx.ctx, x);
    T * f = quadratic(cx.ctx, x, {1, 2, 1}, 0.0f);
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.max_iters = 1;
    p.adam.f_tolerance = 0.0f;
    p.max_stall = 0;
    EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), GGML_V2_OPT_NOT_CONVERGED);
    // bias correction: each element moves by alpha against its gradient's sign, none at g = 0
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 3 - 0.001, 1e-6);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 1), -2 + 0.001, 1e-6);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 2), 1.0f);

    p.adam.max_iters = 0;
    EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), GGML_V2_OPT_NOT_CONVERGED);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 3 - 0.001, 1e-6); // evaluated once, not moved
}

// the relative change of f is taken against |f|: a negative objective does not stop after one step
TEST(V2Opt, AdamNegativeObjectiveKeepsGoing) {
    Ctx cx;
    T * x = vec(cx.ctx, {3, -2, 0.5f, 4});
    ggml_v2_set_param(cx.ctx, x);
    T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f}, -10.0f);
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.max_iters = 50;
    p.max_stall = 0;
    EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), GGML_V2_OPT_NOT_CONVERGED);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 3 - 50 * 0.001, 2e-3);
}

struct LsCase {
    const char * name;
    int line_search;
    float decrease, curvature, min_step, max_step;
    int max_trials, max_iters;
    int want;
};

TEST(V2Opt, LbfgsResultCodes) {
    // f = sum(x^2) from x = 10: the first trial step is 1/|g| = 0.05, to x = 9
    const LsCase cases[] = {
        {"converges", 1, 1e-4f, 0.9f, 1e-20f, 1e20f, 20, 100, GGML_V2_OPT_OK},
        {"bad wolfe: curvature 1", 1, 1e-4f, 1.0f, 1e-20f, 1e20f, 20, 100, GGML_V2_OPT_BAD_WOLFE},
        {"bad wolfe: decrease >= curvature", 2, 0.5f, 0.5f, 1e-20f, 1e20f, 20, 100, GGML_V2_OPT_BAD_WOLFE},
        {"armijo ignores the coefficients", 0, 0.5f, 0.5f, 1e-20f, 1e20f, 20, 100, GGML_V2_OPT_OK},
        {"one iteration", 1, 1e-4f, 0.9f, 1e-20f, 1e20f, 20, 1, GGML_V2_OPT_NOT_CONVERGED},
        {"min step", 0, 0.99f, 0.999f, 1.0f, 1e20f, 20, 100, GGML_V2_OPT_LS_MIN_STEP},
        {"max trials", 0, 0.99f, 0.999f, 1e-20f, 1e20f, 3, 100, GGML_V2_OPT_LS_MAX_TRIALS},
        {"max step", 1, 1e-4f, 0.5f, 1e-20f, 0.01f, 20, 100, GGML_V2_OPT_LS_MAX_STEP},
    };
    for (const LsCase & c : cases) {
        SCOPED_TRACE(c.name);
        Ctx cx;
        T * x = vec(cx.ctx, {10});
        ggml_v2_set_param(cx.ctx, x);
        T * f = ggml_v2_sum(cx.ctx, ggml_v2_sqr(cx.ctx, x));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.line_search = (ggml_v2_line_search)c.line_search;
        p.lbfgs.decrease_coef = c.decrease;
        p.lbfgs.curvature_coef = c.curvature;
        p.lbfgs.min_step = c.min_step;
        p.lbfgs.max_step = c.max_step;
        p.lbfgs.max_trials = c.max_trials;
        p.lbfgs.max_iters = c.max_iters;
        ggml_v2_set_f32(f, -7.0f);
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), c.want);
        if (c.want == GGML_V2_OPT_BAD_WOLFE) {
            EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), -7.0f); // f never evaluated
        }
        if (c.want < 0) {
            // a failed line search leaves the last accepted point in the tensor
            EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 0), 10.0f);
        }
        if (c.want == GGML_V2_OPT_NOT_CONVERGED) {
            EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 0), 9.0f);
        }
    }
}

TEST(V2Opt, LbfgsSpecialPoints) {
    {
        // at the minimum: one evaluation, OK
        Ctx cx;
        T * x = vec(cx.ctx, {1, 2});
        ggml_v2_set_param(cx.ctx, x);
        EXPECT_EQ(ggml_v2_opt(cx.ctx, quiet(GGML_V2_OPT_LBFGS), quadratic(cx.ctx, x, {1, 2}, 0.0f)), GGML_V2_OPT_OK);
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 0), 1.0f);
    }
    {
        // sqrt(x) at 0: an infinite gradient makes the first step 0
        Ctx cx;
        T * x = vec(cx.ctx, {0});
        ggml_v2_set_param(cx.ctx, x);
        EXPECT_EQ(ggml_v2_opt(cx.ctx, quiet(GGML_V2_OPT_LBFGS), ggml_v2_sum(cx.ctx, ggml_v2_sqrt(cx.ctx, x))),
                  GGML_V2_OPT_LS_BAD_STEP);
    }
    {
        // sqrt(x) from 1: the first step lands on 0 (accepted), the next direction is not a
        // number; its trials are refused until the trial limit, and x stays at the accepted 0
        Ctx cx;
        T * x = vec(cx.ctx, {1});
        ggml_v2_set_param(cx.ctx, x);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.line_search = GGML_V2_LINE_SEARCH_ARMIJO;
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, ggml_v2_sum(cx.ctx, ggml_v2_sqrt(cx.ctx, x))), GGML_V2_OPT_LS_MAX_TRIALS);
        EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 0.0f);
    }
    {
        // Adam on an objective that is not a number ends at its iteration limit
        Ctx cx;
        T * x = vec(cx.ctx, {-1});
        ggml_v2_set_param(cx.ctx, x);
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
        p.adam.max_iters = 20;
        p.max_stall = 0;
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, ggml_v2_sum(cx.ctx, ggml_v2_sqrt(cx.ctx, x))), GGML_V2_OPT_NOT_CONVERGED);
    }
}

// a flat objective: the stall count and the window of past values end the run with OK, after a
// known number of evaluations
TEST(V2Opt, StallAndWindowTests) {
    struct StopCase {
        int type, max_stall, stop_window, evaluations;
    } cases[] = {
        {GGML_V2_OPT_ADAM, 5, 0, 1 + 5},
        {GGML_V2_OPT_ADAM, 0, 3, 1 + 4},
        {GGML_V2_OPT_ADAM, 0, 0, 1 + 7}, // neither: the iteration limit
    };
    for (const StopCase & c : cases) {
        SCOPED_TRACE("stall " + std::to_string(c.max_stall) + " window " + std::to_string(c.stop_window));
        Ctx cx;
        T * x = vec(cx.ctx, {1, 2});
        ggml_v2_set_param(cx.ctx, x);
        T * f = ggml_v2_add(cx.ctx, ggml_v2_sum(cx.ctx, ggml_v2_mul(cx.ctx, x, vec(cx.ctx, {0, 0}))),
                             ggml_v2_new_f32(cx.ctx, 2.0f));
        ggml_v2_opt_params p = quiet((ggml_v2_opt_type)c.type);
        p.max_stall = c.max_stall;
        p.stop_window = c.stop_window;
        p.adam.f_tolerance = 0.0f;
        p.adam.max_iters = 7;
        const int want = c.max_stall || c.stop_window ? GGML_V2_OPT_OK : GGML_V2_OPT_NOT_CONVERGED;
        EXPECT_EQ(ggml_v2_opt(cx.ctx, p, f), want);
        EXPECT_EQ(f->run_count, c.evaluations);
    }
}

TEST(V2Opt, DumpFilesTypeTwoAndNoContext) {
    TempDir tmp;
    {
        Ctx cx;
        T * x = vec(cx.ctx, {3});
        ggml_v2_set_param(cx.ctx, x);
        T * f = quadratic(cx.ctx, x, {1}, 0.0f);
        EXPECT_EQ(ggml_v2_opt(cx.ctx, quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_OK);
        EXPECT_FALSE(TempDir::exists("opt-forward.dot"));
        EXPECT_FALSE(TempDir::exists("opt-backward.dot"));

        ggml_v2_opt_params p = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
        p.type = (ggml_v2_opt_type)2; // no optimiser runs; the dumps still do
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_opt(NULL, p, f), GGML_V2_OPT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
        EXPECT_TRUE(TempDir::exists("opt-forward.dot"));
        EXPECT_TRUE(TempDir::exists("opt-backward.dot"));
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 1.0f, 1e-4); // the L-BFGS minimum, left as it was
        remove("opt-forward.dot");
        remove("opt-backward.dot");

        // every context slot taken: no context of its own, nothing written
        std::vector<C *> held;
        while (C * c = ggml_v2_init({16, nullptr, false})) held.push_back(c);
        EXPECT_EQ(ggml_v2_opt(NULL, ggml_v2_opt_default_params(GGML_V2_OPT_ADAM), f), GGML_V2_OPT_NO_CONTEXT);
        for (C * c : held) ggml_v2_free(c);
        EXPECT_FALSE(TempDir::exists("opt-forward.dot"));
    }
}

TEST(V2OptDeath, Assertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ctx cx;
            T * f = nullptr;
            for (int i = 0; i < GGML_V2_MAX_PARAMS + 1; i++) {
                T * x = ggml_v2_new_f32(cx.ctx, 1.0f);
                ggml_v2_set_param(cx.ctx, x);
                f = f ? ggml_v2_add(cx.ctx, f, x) : x;
            }
            ggml_v2_opt(cx.ctx, quiet(GGML_V2_OPT_ADAM), f);
        },
        "np < GGML_V2_MAX_PARAMS");
    EXPECT_DEATH(
        {
            Ctx cx;
            T * x = vec(cx.ctx, {1, 2});
            ggml_v2_set_param(cx.ctx, x);
            ggml_v2_opt(cx.ctx, quiet(GGML_V2_OPT_ADAM), ggml_v2_sqr(cx.ctx, x));
        },
        "ggml_v2_is_scalar\\(f\\)");
}

} // namespace
