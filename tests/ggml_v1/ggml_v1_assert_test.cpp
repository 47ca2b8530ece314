// Broken invariants of ggml_v1 end the process with
// "GGML_V1_ASSERT: otherarch/ggml_v1:<line>: <condition>".
#include "ggml_v1_test_util.h"

#include <string>

using namespace v1t;

namespace {

// POSIX extended regex matching the assertion line for `cond`.
std::string assert_re(const std::string & cond) {
    // The line number is matched as any digits, so edits that move an assertion inside the library
    // don't break these tests.
    std::string out = "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: ";
    for (char ch : cond) {
        // Conditions are C expressions full of regex operators, so each such character gets a
        // backslash: "tensor->nb[0]" becomes "tensor->nb\[0\]", which would otherwise be read as a
        // character class and miss the real text.
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    // The newline pins the end of the condition. The death test searches for a match anywhere in
    // the output, so without it "false" would also accept a longer condition that begins with that
    // word.
    return out + "\n";
}

class GgmlV1Assert : public testing::Test {
protected:
    // The threadsafe style runs each death statement in a freshly started process instead of a
    // bare fork, which matters because several cases start worker threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A construction or computation that must end with the assertion text cond.
struct DeathCase {
    const char * cond;
    // A plain function pointer, so the lambdas can't capture anything: each one builds its own
    // context inside the dying process, and the parent has nothing to release.
    void (*run)();
};

template <size_t N> void expect_deaths(const DeathCase (&cases)[N]) {
    for (const auto & cs : cases) {
        // Every case dies at this same source line, so a restarted child finds its own case by the
        // running count of death tests. The table must therefore have the same order in each run.
        // A failed expectation doesn't stop the loop.
        EXPECT_DEATH(cs.run(), assert_re(cs.cond)) << cs.cond;
    }
}

void compute_node(ggml_v1_tensor * node, int threads = 1) {
    Ctx c(1 << 20);
    compute(c, node, threads);
}

} // namespace

TEST_F(GgmlV1Assert, MaskAndRotationStayInsideTheRow) {
    const DeathCase cases[] = {
        {"n_past >= 0",
         [] {
             Ctx c(1 << 16);
             ggml_v1_diag_mask_inf(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4), -1);
         }},
        {"n_past >= 0",
         [] {
             Ctx c(1 << 16);
             ggml_v1_rope(c, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 8, 2, 2), -1, 4, 0);
         }},
        {"n_dims <= a->ne[0]",
         [] {
             // 10 is even but larger than the row length 8, so the range check is what fails and
             // not the parity check.
             Ctx c(1 << 16);
             ggml_v1_rope(c, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 8, 2, 2), 0, 10, 0);
         }},
        {"n_dims % 2 == 0",
         [] {
             // 7 fits in the row of 8, which leaves oddness as the broken rule.
             Ctx c(1 << 16);
             ggml_v1_rope(c, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 8, 2, 2), 0, 7, 1);
         }},
        // a parameter tensor changed after construction is caught by the kernel as well
        {"n_dims <= ne00",
         [] {
             Ctx c(1 << 16);
             ggml_v1_tensor * a = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 8, 2, 2);
             ggml_v1_set_zero(a);
             ggml_v1_tensor * r = ggml_v1_rope(c, a, 0, 8, 0);
             // src1 holds the rotation's integer parameters, and index 1 is n_dims. The
             // constructor accepted 8; raising it to 12 over rows of 8 can then be noticed only
             // during the computation, whose condition names ne00 instead of a->ne[0].
             ggml_v1_set_i32_1d(r->src1, 1, 12);
             compute(c, r, 1);
         }},
        {"n_past >= 0",
         [] {
             Ctx c(1 << 16);
             ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4);
             ggml_v1_set_zero(a);
             ggml_v1_tensor * r = ggml_v1_diag_mask_inf(c, a, 0);
             // Index 0 of src1 is n_past. The constructor saw a valid 0, so although the text
             // equals that of the first case, here it must come from the computation.
             ggml_v1_set_i32_1d(r->src1, 0, -3);
             compute(c, r, 1);
         }},
    };
    expect_deaths(cases);
}

// A Q4 product whose rows are not whole blocks fails instead of dropping the tail.
TEST_F(GgmlV1Assert, QuantizedProductNeedsWholeBlocks) {
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        // 48 values are one block of 32 and half of another (48 % 32 = 16). The operands agree in
        // row length, so construction succeeds and the check fires when the product is computed.
        EXPECT_DEATH(
            {
                Ctx c(1 << 20);
                ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, type, 48, 4);
                ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 48, 2);
                ggml_v1_set_zero(w);
                ggml_v1_set_zero(b);
                compute(c, ggml_v1_mul_mat(c, w, b), 2);
            },
            assert_re("ne00 % 32 == 0"));
        // The transposed view has ne00 = 4 and ne01 = 80, so the blocks now run along the second
        // extent and ne01 is the one checked: 80 % 32 = 16.
        EXPECT_DEATH(
            {
                Ctx c(1 << 20);
                ggml_v1_tensor * stored = ggml_v1_new_tensor_2d(c, type, 80, 4); // rows of 80 values
                ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2);
                ggml_v1_set_zero(stored);
                ggml_v1_set_zero(b);
                compute(c, ggml_v1_mul_mat(c, ggml_v1_transpose(c, stored), b), 2);
            },
            assert_re("ne01 % 32 == 0"));
    }
}

// The first two products pass construction and fail in the computation. In the second, strides of
// 4 and 8 are written by hand into a view, so neither equals the 2 bytes of a half. The third
// fails while being built, before any graph exists.
TEST_F(GgmlV1Assert, ProductTypeAndLayoutChecks) {
    // an I32 first operand has no product
    EXPECT_DEATH(
        {
            Ctx c(1 << 20);
            ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_I32, 8, 4);
            ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 8, 2);
            compute(c, ggml_v1_mul_mat(c, w, b), 1);
        },
        assert_re("false"));
    // F16 weights with neither stride equal to the element size
    EXPECT_DEATH(
        {
            Ctx c(1 << 20);
            ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 8, 4);
            ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 8, 2);
            ggml_v1_tensor * v = ggml_v1_view_tensor(c, w);
            v->nb[0] = 4;
            v->nb[1] = 8;
            compute(c, ggml_v1_mul_mat(c, v, b), 1);
        },
        assert_re("nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t)"));
    // Row lengths 8 and 7 differ while the second extents agree, so the shared first extent is
    // what makes the pair unfit.
    EXPECT_DEATH(
        {
            Ctx c(1 << 20);
            ggml_v1_mul_mat(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 8, 4),
                            ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 7, 4));
        },
        assert_re("ggml_v1_can_mul_mat(a, b)"));
}

TEST_F(GgmlV1Assert, ConstructorAndAccessChecks) {
    const DeathCase cases[] = {
        {"axis1 != axis2",
         [] {
             Ctx c(1 << 16);
             ggml_v1_permute(c, ggml_v1_new_tensor_4d(c, GGML_V1_TYPE_F32, 64, 16, 10, 1), 0, 1, 1, 3);
         }},
        {"axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS",
         [] {
             Ctx c(1 << 16);
             // The four axes are distinct, so the duplicate check passes and the range check sees
             // 4, one past the last axis index 3.
             ggml_v1_permute(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4), 0, 1, 2, 4);
         }},
        {"ggml_v1_can_repeat(a, b)",
         [] {
             Ctx c(1 << 16);
             // Repeating needs whole multiples in each extent: 4 is twice 2, but 6 is not a
             // multiple of 4.
             ggml_v1_repeat(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 2),
                            ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 6, 4));
         }},
        {"ggml_v1_are_same_shape(a, b)",
         [] {
             Ctx c(1 << 16);
             ggml_v1_add(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4), ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 5));
         }},
        {"ggml_v1_nelements(a) == ne0*ne1",
         [] {
             Ctx c(1 << 16);
             ggml_v1_reshape_2d(c, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 12), 5, 2);
         }},
        {"false",
         [] {
             Ctx c(1 << 16);
             ggml_v1_set_i32(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_Q4_0, 32), 7);
         }},
        {"tensor->nb[0] == sizeof(float)",
         [] {
             Ctx c(1 << 16);
             // After the transpose, neighbouring elements lie 16 bytes apart, so a flat index into
             // packed floats would read the wrong ones.
             ggml_v1_tensor * t = ggml_v1_transpose(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4));
             ggml_v1_get_f32_1d(t, 0);
         }},
        {"tensor->grad == NULL",
         [] {
             Ctx c(1 << 16);
             ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4);
             ggml_v1_set_param(c, t);
             ggml_v1_set_param(c, t);
         }},
        {"false", // CPY into an I32 tensor
         [] {
             Ctx c(1 << 16);
             ggml_v1_tensor * a = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4);
             ggml_v1_set_zero(a);
             // Both tensors have 4 elements, so the copy can be built; the missing F32 to I32
             // conversion shows up when the kernel picks a branch.
             compute(c, ggml_v1_cpy(c, a, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 4)), 1);
         }},
        {"cgraph->n_leafs < GGML_V1_MAX_NODES",
         [] {
             Ctx c(8 << 20);
             ggml_v1_tensor * acc = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1);
             // Each round adds one node and one new leaf, and the first acc is a leaf too, so
             // leaves run one ahead of nodes. The leaf limit is therefore hit first.
             for (int i = 0; i < GGML_V1_MAX_NODES; ++i) {
                 acc = ggml_v1_add(c, acc, ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1));
             }
             ggml_v1_build_forward(acc);
         }},
    };
    expect_deaths(cases);
}

// Building a graph of exactly the node limit is fine.
TEST_F(GgmlV1Assert, NodeLimitItselfIsAllowed) {
    Ctx c(8 << 20);
    ggml_v1_tensor * acc = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1);
    ggml_v1_tensor * one = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1);
    ggml_v1_set_f32(acc, 0.0f);
    ggml_v1_set_f32(one, 1.0f);
    // Reusing one leaf keeps the leaf count at 2 while the node count climbs to exactly the limit,
    // the counterpart of the case above where the leaves overflow.
    for (int i = 0; i < GGML_V1_MAX_NODES; ++i) acc = ggml_v1_add(c, acc, one);
    ggml_v1_cgraph g = ggml_v1_build_forward(acc);
    EXPECT_EQ(g.n_nodes, GGML_V1_MAX_NODES);
    EXPECT_EQ(g.n_leafs, 2);
    g.n_threads = 2;
    ggml_v1_graph_compute(c, &g);
    // The chain adds 1 to 0 once per node, and each partial sum is a whole number small enough for
    // a float to hold exactly, so equality is the right test.
    EXPECT_EQ(ggml_v1_get_f32_1d(acc, 0), 4096.0f);
}
