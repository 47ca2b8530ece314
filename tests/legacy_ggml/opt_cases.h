// Optimiser cases shared by the legacy libraries: Adam and L-BFGS on known functions, every
// result code by a fixture, the dump files and the default settings. Each library's test
// program runs them under its own test names; what only one library has stays in its file.

#pragma once

#include <gtest/gtest.h>

#include "legacy_ggml/legacy_lib.h"

#include <unistd.h>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace legacy_ggml {

// runs in a fresh temporary directory, so the dump files land there
struct TempDir {
    // old is the directory to go back to, and dir is the one created here and later deleted.
    std::string old, dir;
    explicit TempDir(const std::string & tag) {
        char buf[4096];
        old = getcwd(buf, sizeof buf);
        // mkdtemp replaces the six X characters in place, so it needs a writable string that ends
        // in them. The tag keeps the directories of the two libraries apart by name.
        std::string tmpl = "/tmp/" + tag + "optXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor or destructor.
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // Goes back to the old directory before deleting, so the process is not left standing in a
    // directory that no longer exists.
    ~TempDir() {
        EXPECT_EQ(chdir(old.c_str()), 0);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static bool exists(const char * f) { return access(f, F_OK) == 0; }
};

// Each test builds a small objective from the helpers, sets the parameters that matter to it, runs
// L::opt and checks the result code and the trained tensor. L::opt changes that tensor in place,
// so a second run on the same graph goes on from where the first one ended. Tests that want one
// particular stop rule switch the others off, usually with a zero tolerance or stall count.
template <class L>
struct OptCases {
    using T = typename L::tensor;
    using C = typename L::context;
    using Params = typename L::opt_params;

    // Default settings dump both graphs; with the flags off, a test leaves no dot files in the
    // current directory.
    static Params quiet(typename L::opt_type type) {
        Params p = L::opt_default_params(type);
        p.dump_forward_graph = false;
        p.dump_backward_graph = false;
        return p;
    }

    // A braced list gives the elements themselves: {10} is one element of value 10, not ten zeros.
    // The count is cast to the library's own extents type, which differs between the two.
    static T * vec(C * ctx, std::vector<float> v) {
        T * t = L::new_tensor_1d(ctx, L::F32, (typename L::ne_t)v.size());
        for (size_t i = 0; i < v.size(); i++)
            L::set_f32_1d(t, (int)i, v[i]);
        return t;
    }

    // sum((x - c)^2) + offset, x trainable
    static T * quadratic(C * ctx, T * x, const std::vector<float> & c, float offset) {
        T * f = L::sum(ctx, L::sqr(ctx, L::sub(ctx, x, vec(ctx, c))));
        // A zero offset adds no node, so f is then the sum itself.
        return offset != 0.0f ? L::add_scalar(ctx, f, L::new_f32(ctx, offset)) : f;
    }

    // (1 - x)^2 + 100 (y - x^2)^2
    static T * rosenbrock(C * ctx, T * x, T * y) {
        // The minimum is 0 at (1, 1). At (-1.2, 1) the terms are 2.2^2 = 4.84 and 100 * (1 -
        // 1.44)^2 = 19.36, so f starts at 24.2. x feeds both terms, so its gradient must add up
        // two paths.
        T * a = L::sub(ctx, L::new_f32(ctx, 1.0f), x);
        T * b = L::sub(ctx, y, L::sqr(ctx, x));
        return L::add(ctx, L::sqr(ctx, a), L::mul_scalar(ctx, L::sqr(ctx, b), L::new_f32(ctx, 100.0f)));
    }

    static void default_params() {
        const Params a = L::opt_default_params(L::ADAM);
        EXPECT_EQ(a.type, L::ADAM);
        EXPECT_EQ(a.n_threads, 1);
        EXPECT_EQ(a.max_stall, 100);
        EXPECT_TRUE(a.dump_forward_graph && a.dump_backward_graph);
        EXPECT_EQ(a.adam.max_iters, 10000);
        EXPECT_FLOAT_EQ(a.adam.alpha, 0.001f);
        EXPECT_FLOAT_EQ(a.adam.beta2, 0.999f);
        // Settings of the optimiser that was not asked for stay zero; the L-BFGS defaults are
        // checked the same way through adam.max_iters.
        EXPECT_EQ(a.lbfgs.history_size, 0);
        const Params l = L::opt_default_params(L::LBFGS);
        EXPECT_EQ(l.max_stall, 0);
        EXPECT_EQ(l.lbfgs.history_size, 6);
        EXPECT_EQ(l.lbfgs.max_iters, 100);
        EXPECT_EQ(l.lbfgs.max_trials, 20);
        EXPECT_FLOAT_EQ(l.lbfgs.curvature_coef, 0.9f);
        EXPECT_EQ(l.lbfgs.line_search, L::WOLFE);
        EXPECT_EQ(l.adam.max_iters, 0);
    }

    static void adam_minimises_quadratic_and_least_squares() {
        {
            // The offset puts the minimum at f = 1. Floats just above 1 lie about 1.2e-7 apart, so
            // a relative tolerance of 1e-9 is met there only by two equal values.
            Ctx<L> cx;
            T * x = vec(cx.ctx, {3, -2, 0.5f, 4});
            L::set_param(cx.ctx, x);
            T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f}, 1.0f);
            Params p = quiet(L::ADAM);
            // Adam moves an element by roughly alpha a step. The second element has to go from -2
            // to 2; at the default 0.001, 3000 steps would cover only about 3.
            p.adam.alpha = 0.05f;
            p.adam.max_iters = 3000;
            p.adam.f_tolerance = 1e-9f;
            p.n_threads = 2;
            const int r = L::opt(cx.ctx, p, f);
            // Either code will do, as the run may stop on the tolerance or at the limit; the
            // position check below decides.
            EXPECT_TRUE(r == L::OPT_OK || r == L::OPT_NOT_CONVERGED) << r;
            const float want[] = {1, 2, -1, 0.25f};
            for (int i = 0; i < 4; i++)
                EXPECT_NEAR(L::get_f32_1d(x, i), want[i], 2e-2);
        }
        {
            // y = X^T w_true over 20 samples of 3 features: recover w_true
            Ctx<L> cx;
            std::mt19937 rng(5);
            std::normal_distribution<float> nd(0, 1);
            // The first extent is the innermost, so sample s starts at flat index s * 3. mul_mat
            // of X (3 x 20) and w (3 x 1) sums over the features and gives 20 x 1, the shape of y.
            T * X = L::new_tensor_2d(cx.ctx, L::F32, 3, 20);
            T * y = L::new_tensor_2d(cx.ctx, L::F32, 20, 1);
            const double wt[3] = {0.5, -1.0, 2.0};
            for (int s = 0; s < 20; s++) {
                double acc = 0;
                for (int j = 0; j < 3; j++) {
                    const float v = nd(rng);
                    L::set_f32_1d(X, s * 3 + j, v);
                    acc += v * wt[j];
                }
                L::set_f32_1d(y, s, (float)acc);
            }
            // The loop number is cast to the optimiser type, 0 for Adam and 1 for L-BFGS. Each
            // pass trains a new w from zero against the same X and y.
            for (int type = 0; type < 2; type++) {
                SCOPED_TRACE(type ? "lbfgs" : "adam");
                T * w = L::new_tensor_2d(cx.ctx, L::F32, 3, 1);
                L::set_zero(w);
                L::set_param(cx.ctx, w);
                T * f = L::sum(cx.ctx, L::sqr(cx.ctx, L::sub(cx.ctx, L::mul_mat(cx.ctx, X, w), y)));
                Params p = quiet((typename L::opt_type)type);
                p.adam.alpha = 0.05f;
                p.adam.max_iters = 3000;
                p.max_stall = 0;
                const int r = L::opt(cx.ctx, p, f);
                // Adam may run out of iterations, but L-BFGS has to converge, and it is held to
                // the tighter position tolerance of 1e-3.
                EXPECT_TRUE(r == L::OPT_OK || (type == 0 && r == L::OPT_NOT_CONVERGED)) << r;
                for (int j = 0; j < 3; j++)
                    EXPECT_NEAR(L::get_f32_1d(w, j), wt[j], type ? 1e-3 : 2e-2);
            }
        }
    }

    static void lbfgs_minimises_quadratic_and_rosenbrock() {
        {
            Ctx<L> cx;
            T * x = vec(cx.ctx, {3, -2, 0.5f, 4, 7});
            L::set_param(cx.ctx, x);
            T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f, -3}, 0.0f);
            Params p = quiet(L::LBFGS);
            p.n_threads = 2;
            EXPECT_EQ(L::opt(cx.ctx, p, f), L::OPT_OK);
            const float want[] = {1, 2, -1, 0.25f, -3};
            for (int i = 0; i < 5; i++)
                EXPECT_NEAR(L::get_f32_1d(x, i), want[i], 1e-4);
        }
        {
            Ctx<L> cx;
            T * x = L::new_f32(cx.ctx, -1.2f);
            T * y = L::new_f32(cx.ctx, 1.0f);
            L::set_param(cx.ctx, x);
            L::set_param(cx.ctx, y);
            T * f = rosenbrock(cx.ctx, x, y);
            Params p = quiet(L::LBFGS);
            // Twice the default limit of 100, to leave room for following the curved valley y =
            // x^2.
            p.lbfgs.max_iters = 200;
            EXPECT_EQ(L::opt(cx.ctx, p, f), L::OPT_OK);
            // Along the valley y = x^2 an error in x about doubles in y: x = 1.002 gives y =
            // 1.004. Hence the two tolerances.
            EXPECT_NEAR(L::get_f32_1d(x, 0), 1.0, 2e-3);
            EXPECT_NEAR(L::get_f32_1d(y, 0), 1.0, 4e-3);
        }
    }

    static void adam_first_step_and_limits() {
        Ctx<L> cx;
        T * x = vec(cx.ctx, {3, -2, 1});
        L::set_param(cx.ctx, x);
        // The gradient 2(x - c) starts as 4, -8 and 0, so the three elements cover both signs and
        // no movement.
        T * f = quadratic(cx.ctx, x, {1, 2, 1}, 0.0f);
        Params p = quiet(L::ADAM);
        p.adam.max_iters = 1;
        // A zero tolerance and no stall count leave the iteration limit as the only way to end.
        p.adam.f_tolerance = 0.0f;
        p.max_stall = 0;
        EXPECT_EQ(L::opt(cx.ctx, p, f), L::OPT_NOT_CONVERGED);
        // bias correction: each element moves by alpha against its gradient's sign, none at g = 0
        EXPECT_NEAR(L::get_f32_1d(x, 0), 3 - 0.001, 1e-6);
        EXPECT_NEAR(L::get_f32_1d(x, 1), -2 + 0.001, 1e-6);
        EXPECT_FLOAT_EQ(L::get_f32_1d(x, 2), 1.0f);

        // This run starts from the x the previous one left, about 2.999 in the first element.
        p.adam.max_iters = 0;
        EXPECT_EQ(L::opt(cx.ctx, p, f), L::OPT_NOT_CONVERGED);
        EXPECT_NEAR(L::get_f32_1d(x, 0), 3 - 0.001, 1e-6);  // evaluated once, not moved
    }

    // the relative change of f is taken against |f|: a negative objective does not stop after
    // one step
    static void adam_negative_objective_keeps_going() {
        Ctx<L> cx;
        T * x = vec(cx.ctx, {3, -2, 0.5f, 4});
        L::set_param(cx.ctx, x);
        T * f = quadratic(cx.ctx, x, {1, 2, -1, 0.25f}, -10.0f);
        Params p = quiet(L::ADAM);
        p.adam.max_iters = 50;
        p.max_stall = 0;
        EXPECT_EQ(L::opt(cx.ctx, p, f), L::OPT_NOT_CONVERGED);
        // Fifty steps of about 0.001 each take the first element from 3 to about 2.95.
        EXPECT_NEAR(L::get_f32_1d(x, 0), 3 - 50 * 0.001, 2e-3);
    }

    static void lbfgs_result_codes() {
        // One row sets the line search and its limits and names the expected result. The search is
        // a plain int, cast to the library's type in the loop, so its number must match the enum.
        struct LsCase {
            const char * name;
            int line_search;
            float decrease, curvature, min_step, max_step;
            int max_trials, max_iters;
            int want;
        };
        // f = sum(x^2) from x = 10: the first trial step is 1/|g| = 0.05, to x = 9
        const LsCase cases[] = {
            {"converges", 1, 1e-4f, 0.9f, 1e-20f, 1e20f, 20, 100, L::OPT_OK},
            {"bad wolfe: curvature 1", 1, 1e-4f, 1.0f, 1e-20f, 1e20f, 20, 100, L::OPT_BAD_WOLFE},
            {"bad wolfe: decrease >= curvature", 2, 0.5f, 0.5f, 1e-20f, 1e20f, 20, 100, L::OPT_BAD_WOLFE},
            {"armijo ignores the coefficients", 0, 0.5f, 0.5f, 1e-20f, 1e20f, 20, 100, L::OPT_OK},
            {"one iteration", 1, 1e-4f, 0.9f, 1e-20f, 1e20f, 20, 1, L::OPT_NOT_CONVERGED},
            {"min step", 0, 0.99f, 0.999f, 1.0f, 1e20f, 20, 100, L::OPT_LS_MIN_STEP},
            {"max trials", 0, 0.99f, 0.999f, 1e-20f, 1e20f, 3, 100, L::OPT_LS_MAX_TRIALS},
            {"max step", 1, 1e-4f, 0.5f, 1e-20f, 0.01f, 20, 100, L::OPT_LS_MAX_STEP},
        };
        for (const LsCase & c : cases) {
            SCOPED_TRACE(c.name);
            Ctx<L> cx;
            T * x = vec(cx.ctx, {10});
            L::set_param(cx.ctx, x);
            T * f = L::sum(cx.ctx, L::sqr(cx.ctx, x));
            Params p = quiet(L::LBFGS);
            p.lbfgs.line_search = (typename L::line_search)c.line_search;
            // A step s along -g gives f = (10 - 20s)^2, and the decrease test asks for f <= 100 -
            // 400 * decrease * s. With 0.99 that holds only for s <= 0.01, so the first step of
            // 0.05 (81 against 80.2) is refused and has to shrink.
            p.lbfgs.decrease_coef = c.decrease;
            // At x = 9 the slope along the step is 18 * -20 = -360. A coefficient of 0.5 asks for
            // at least -200, so the search wants a longer step and runs into the 0.01 limit of the
            // max step row.
            p.lbfgs.curvature_coef = c.curvature;
            p.lbfgs.min_step = c.min_step;
            p.lbfgs.max_step = c.max_step;
            p.lbfgs.max_trials = c.max_trials;
            p.lbfgs.max_iters = c.max_iters;
            // A sum of squares cannot be negative, so finding -7 afterwards proves the graph was
            // not run.
            L::set_f32(f, -7.0f);
            EXPECT_EQ(L::opt(cx.ctx, p, f), c.want);
            if (c.want == L::OPT_BAD_WOLFE) {
                EXPECT_EQ(L::get_f32_1d(f, 0), -7.0f);  // f never evaluated
            }
            // The line search failures are the negative codes; the rejected Wolfe settings and the
            // iteration limit are not.
            if (c.want < 0) {
                // a failed line search leaves the last accepted point in the tensor
                EXPECT_FLOAT_EQ(L::get_f32_1d(x, 0), 10.0f);
            }
            if (c.want == L::OPT_NOT_CONVERGED) {
                EXPECT_FLOAT_EQ(L::get_f32_1d(x, 0), 9.0f);
            }
        }
    }

    static void lbfgs_special_points() {
        {
            // at the minimum: one evaluation, OK
            Ctx<L> cx;
            T * x = vec(cx.ctx, {1, 2});
            L::set_param(cx.ctx, x);
            EXPECT_EQ(L::opt(cx.ctx, quiet(L::LBFGS), quadratic(cx.ctx, x, {1, 2}, 0.0f)), L::OPT_OK);
            EXPECT_FLOAT_EQ(L::get_f32_1d(x, 0), 1.0f);
        }
        {
            // sqrt(x) at 0: an infinite gradient makes the first step 0
            Ctx<L> cx;
            T * x = vec(cx.ctx, {0});
            L::set_param(cx.ctx, x);
            EXPECT_EQ(L::opt(cx.ctx, quiet(L::LBFGS), L::sum(cx.ctx, L::sqrt(cx.ctx, x))), L::OPT_LS_BAD_STEP);
        }
        {
            // sqrt(x) from 1: the first step lands on 0 (accepted), the next direction is not a
            // number; its trials are refused until the trial limit, and x stays at the accepted 0
            Ctx<L> cx;
            // The gradient at 1 is 0.5, so the first step is 1 / 0.5 = 2 and moves x by 2 * 0.5 =
            // 1, exactly onto 0.
            T * x = vec(cx.ctx, {1});
            L::set_param(cx.ctx, x);
            Params p = quiet(L::LBFGS);
            // The Armijo rule tests only the drop in value, so the infinite gradient at 0 does not
            // prevent the step being accepted.
            p.lbfgs.line_search = L::ARMIJO;
            EXPECT_EQ(L::opt(cx.ctx, p, L::sum(cx.ctx, L::sqrt(cx.ctx, x))), L::OPT_LS_MAX_TRIALS);
            EXPECT_EQ(L::get_f32_1d(x, 0), 0.0f);
        }
        {
            // Adam on an objective that is not a number ends at its iteration limit
            Ctx<L> cx;
            T * x = vec(cx.ctx, {-1});
            L::set_param(cx.ctx, x);
            Params p = quiet(L::ADAM);
            p.adam.max_iters = 20;
            // Comparisons with NaN are false, so the tolerance cannot end the run; with the stall
            // count off too, only the limit remains.
            p.max_stall = 0;
            EXPECT_EQ(L::opt(cx.ctx, p, L::sum(cx.ctx, L::sqrt(cx.ctx, x))), L::OPT_NOT_CONVERGED);
        }
    }

    // a flat objective: the stall count and the window of past values end the run with OK, after
    // a known number of evaluations
    static void stall_and_window() {
        // The leading 1 in evaluations is the one made before the first iteration; each iteration
        // then adds one.
        struct StopCase {
            int type, max_stall, stop_window, evaluations;
        } cases[] = {
            {L::ADAM, 5, 0, 1 + 5}, {L::ADAM, 0, 3, 1 + 4}, {L::ADAM, 0, 0, 1 + 7},  // neither: the iteration limit
        };
        for (const StopCase & c : cases) {
            SCOPED_TRACE("stall " + std::to_string(c.max_stall) + " window " + std::to_string(c.stop_window));
            Ctx<L> cx;
            T * x = vec(cx.ctx, {1, 2});
            L::set_param(cx.ctx, x);
            // Multiplying x by zeros leaves f = 2 with a zero gradient, so no step changes it. The
            // value is not zero, so a relative change can still be formed.
            T * f = L::add(cx.ctx, L::sum(cx.ctx, L::mul(cx.ctx, x, vec(cx.ctx, {0, 0}))), L::new_f32(cx.ctx, 2.0f));
            Params p = quiet((typename L::opt_type)c.type);
            p.max_stall = c.max_stall;
            p.stop_window = c.stop_window;
            // The change of f is exactly 0, and 0 < 0 is false, so the tolerance cannot stop the
            // run ahead of the rule under test.
            p.adam.f_tolerance = 0.0f;
            p.adam.max_iters = 7;
            const int want = c.max_stall || c.stop_window ? L::OPT_OK : L::OPT_NOT_CONVERGED;
            EXPECT_EQ(L::opt(cx.ctx, p, f), want);
            EXPECT_EQ(f->run_count, c.evaluations);
        }
    }

    static void dump_files_type_two_and_no_context() {
        // Declared first, so it is destroyed last and the files are written and looked up inside
        // the temporary directory throughout.
        TempDir tmp(L::tag);
        Ctx<L> cx;
        T * x = vec(cx.ctx, {3});
        L::set_param(cx.ctx, x);
        T * f = quadratic(cx.ctx, x, {1}, 0.0f);
        EXPECT_EQ(L::opt(cx.ctx, quiet(L::LBFGS), f), L::OPT_OK);
        EXPECT_FALSE(TempDir::exists("opt-forward.dot"));
        EXPECT_FALSE(TempDir::exists("opt-backward.dot"));

        Params p = L::opt_default_params(L::ADAM);
        p.type = (typename L::opt_type)2;  // no optimiser runs; the dumps still do
        // Capture has to start before the call, because the graph is printed to standard output
        // while L::opt runs.
        testing::internal::CaptureStdout();
        EXPECT_EQ(L::opt(nullptr, p, f), L::OPT_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
        EXPECT_TRUE(TempDir::exists("opt-forward.dot"));
        EXPECT_TRUE(TempDir::exists("opt-backward.dot"));
        EXPECT_NEAR(L::get_f32_1d(x, 0), 1.0f, 1e-4);  // the L-BFGS minimum, left as it was
        // Delete the files of this run, or the last check below would find them and could not tell
        // whether the failed call wrote anything.
        remove("opt-forward.dot");
        remove("opt-backward.dot");

        // every context slot taken: no context of its own, nothing written
        std::vector<C *> held;
        // Small contexts are taken until init returns null, which shows that the slots are used
        // up.
        while (C * c = L::init(16))
            held.push_back(c);
        // The defaults have the dumps switched on, so a missing file shows that the call returned
        // before it reached them.
        EXPECT_EQ(L::opt(nullptr, L::opt_default_params(L::ADAM), f), L::OPT_NO_CONTEXT);
        // Give the slots back, or later tests in the same process could not create a context.
        for (C * c : held)
            L::free(c);
        EXPECT_FALSE(TempDir::exists("opt-forward.dot"));
    }

    static void assertions() {
        // This style runs the test program again for each death test instead of going on in a
        // forked copy, which matters once worker threads have been used.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * f = nullptr;
                for (int i = 0; i < L::MAX_PARAMS + 1; i++) {
                    T * x = L::new_f32(cx.ctx, 1.0f);
                    L::set_param(cx.ctx, x);
                    // The first parameter starts the sum and each later one is added, so all
                    // MAX_PARAMS + 1 are reachable from a scalar f and only the parameter count is
                    // at fault.
                    f = f ? L::add(cx.ctx, f, x) : x;
                }
                L::opt(cx.ctx, quiet(L::ADAM), f);
            },
            L::MAX_PARAMS_TEXT);
        // sqr without a sum leaves two elements, so the objective is not a scalar.
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * x = vec(cx.ctx, {1, 2});
                L::set_param(cx.ctx, x);
                L::opt(cx.ctx, quiet(L::ADAM), L::sqr(cx.ctx, x));
            },
            L::IS_SCALAR_TEXT);
    }
};

} // namespace legacy_ggml
