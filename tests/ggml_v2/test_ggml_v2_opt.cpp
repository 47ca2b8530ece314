// ggml_v2 optimisers: the shared cases (tests/legacy_ggml/opt_cases.h).

#include <gtest/gtest.h>

#include "ggml_v2/test_ggml_v2_legacy_lib.h"
#include "legacy_ggml/opt_cases.h"

namespace {

using Cases = legacy_ggml::OptCases<V2Lib>;

// Each test forwards to one static member of OptCases instantiated with V2Lib, so the optimiser
// expectations live in the shared template and V2Lib alone decides which library they run against.
// A case added to the template runs here only once a TEST line calls it.
TEST(V2Opt, DefaultParams) { Cases::default_params(); }
TEST(V2Opt, AdamMinimisesQuadraticAndLeastSquares) { Cases::adam_minimises_quadratic_and_least_squares(); }
TEST(V2Opt, LbfgsMinimisesQuadraticAndRosenbrock) { Cases::lbfgs_minimises_quadratic_and_rosenbrock(); }
TEST(V2Opt, AdamFirstStepAndLimits) { Cases::adam_first_step_and_limits(); }
TEST(V2Opt, AdamNegativeObjectiveKeepsGoing) { Cases::adam_negative_objective_keeps_going(); }
TEST(V2Opt, LbfgsResultCodes) { Cases::lbfgs_result_codes(); }
TEST(V2Opt, LbfgsSpecialPoints) { Cases::lbfgs_special_points(); }
TEST(V2Opt, StallAndWindowTests) { Cases::stall_and_window(); }
TEST(V2Opt, DumpFilesTypeTwoAndNoContext) { Cases::dump_files_type_two_and_no_context(); }
TEST(V2OptDeath, Assertions) { Cases::assertions(); }

} // namespace
