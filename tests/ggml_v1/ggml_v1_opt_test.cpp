// ggml_v1 optimisers: the shared cases (tests/legacy_ggml/opt_cases.h) and the parameter limit,
// which only this library holds at sixteen.

#include <gtest/gtest.h>

#include "ggml_v1/ggml_v1_legacy_lib.h"
#include "legacy_ggml/opt_cases.h"

#include <vector>

namespace {

using Cases = legacy_ggml::OptCases<V1Lib>;
typedef ggml_v1_tensor T;

TEST(V1Opt, DefaultParams) { Cases::default_params(); }
TEST(V1Opt, AdamMinimisesQuadraticAndLeastSquares) { Cases::adam_minimises_quadratic_and_least_squares(); }
TEST(V1Opt, LbfgsMinimisesQuadraticAndRosenbrock) { Cases::lbfgs_minimises_quadratic_and_rosenbrock(); }
TEST(V1Opt, AdamFirstStepAndLimits) { Cases::adam_first_step_and_limits(); }
TEST(V1Opt, AdamNegativeObjectiveKeepsGoing) { Cases::adam_negative_objective_keeps_going(); }
TEST(V1Opt, LbfgsResultCodes) { Cases::lbfgs_result_codes(); }
TEST(V1Opt, LbfgsSpecialPoints) { Cases::lbfgs_special_points(); }
TEST(V1Opt, StallAndWindowTests) { Cases::stall_and_window(); }
TEST(V1Opt, DumpFilesTypeTwoAndNoContext) { Cases::dump_files_type_two_and_no_context(); }

// Takes the optimiser to its limit: GGML_V1_MAX_PARAMS scalars, each a trainable tensor of its
// own, minimised together. The starts run 2, 3, 4 and so on, so no two tensors begin alike, and
// the sum of their squares has its single minimum where all of them are zero.
TEST(V1Opt, SixteenTrainableTensors) {
    legacy_ggml::Ctx<V1Lib> cx;
    T * f = nullptr;
    std::vector<T *> xs;
    for (int i = 0; i < GGML_V1_MAX_PARAMS; i++) {
        T * x = ggml_v1_new_f32(cx.ctx, 2.0f + (float)i);
        ggml_v1_set_param(cx.ctx, x);
        xs.push_back(x);
        T * t = ggml_v1_sqr(cx.ctx, x);
        // f is null on the first pass alone, so the first square starts the sum and no constant
        // zero enters the graph.
        f = f ? ggml_v1_add(cx.ctx, f, t) : t;
    }
    EXPECT_EQ(ggml_v1_opt(cx.ctx, Cases::quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
    // The result code does not show which tensors were moved, so each one is read back.
    for (T * x : xs)
        EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 0.0f, 1e-4);
}

TEST(V1OptDeath, Assertions) { Cases::assertions(); }

} // namespace
