// ggml_v1 forward kernels other than the matrix product.
#include "ggml_v1_test_util.h"

using namespace v1t;

namespace {

// Values are given row by row, ne0 to a row: {1, 2, 3, 4, 5, 6} with ne0 = 3 makes the rows 1 2 3
// and 4 5 6. The copy length comes from v, so v must not hold more than ne0 * ne1 values.
ggml_v1_tensor * f32_2d(ggml_v1_context * c, int ne0, int ne1, const std::vector<float> & v) {
    ggml_v1_tensor * t = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, ne0, ne1);
    std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

} // namespace

TEST(GgmlV1Kernels, ElementWiseAgainstScalarFormulas) {
    Ctx c(1 << 20);
    std::mt19937 rng(1);
    // Rows of 37 leave a tail after steps of 8 or 32, and 5 rows do not divide evenly among the 3
    // threads used below.
    const int ne0 = 37, ne1 = 5;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, ne0, ne1);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, ne0, ne1);
    // a takes both signs, and one element is set to exactly zero below, for the branches of sgn,
    // step and relu. b stays at 0.5 or more, so it can serve as divisor and under the square root.
    fill_uniform(a, rng, -2.0f, 2.0f);
    fill_uniform(b, rng, 0.5f, 2.0f);
    ((float *) a->data)[3] = 0.0f;

    // Every ref takes both operands so that one loop serves unary and binary ops. sqrt reads y,
    // since x may be negative.
    struct Op {
        const char * name;
        ggml_v1_tensor * node;
        float (*ref)(float, float);
    } ops[] = {
        {"add", ggml_v1_add(c, a, b), [](float x, float y) { return x + y; }},
        {"sub", ggml_v1_sub(c, a, b), [](float x, float y) { return x - y; }},
        {"mul", ggml_v1_mul(c, a, b), [](float x, float y) { return x * y; }},
        {"div", ggml_v1_div(c, a, b), [](float x, float y) { return x / y; }},
        {"sqr", ggml_v1_sqr(c, a), [](float x, float) { return x * x; }},
        {"sqrt", ggml_v1_sqrt(c, b), [](float, float y) { return std::sqrt(y); }},
        {"abs", ggml_v1_abs(c, a), [](float x, float) { return std::fabs(x); }},
        {"sgn", ggml_v1_sgn(c, a), [](float x, float) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }},
        {"neg", ggml_v1_neg(c, a), [](float x, float) { return -x; }},
        {"step", ggml_v1_step(c, a), [](float x, float) { return x > 0 ? 1.0f : 0.0f; }},
        {"relu", ggml_v1_relu(c, a), [](float x, float) { return x > 0 ? x : 0.0f; }},
        {"dup", ggml_v1_dup(c, a), [](float x, float) { return x; }},
    };
    for (const auto & op : ops) {
        compute(c, op.node, 3);
        for (int i = 0; i < ne0 * ne1; ++i) {
            const float x = ((float *) a->data)[i], y = ((float *) b->data)[i];
            // The comparison is exact: each op here is at most one rounded float operation per
            // element, so kernel and formula must agree without a tolerance.
            ASSERT_EQ(((float *) op.node->data)[i], op.ref(x, y)) << op.name << " at " << i;
        }
    }

    // SUM, MEAN of 1..6
    ggml_v1_tensor * s = f32_2d(c, 3, 2, {1, 2, 3, 4, 5, 6});
    ggml_v1_tensor * sum = ggml_v1_sum(c, s);
    // The mean is taken per row, not over the whole tensor: (1 + 2 + 3) / 3 = 2 and (4 + 5 + 6) /
    // 3 = 5, hence a result with ne[0] = 1.
    ggml_v1_tensor * mean = ggml_v1_mean(c, s);
    compute(c, sum, 2);
    compute(c, mean, 2);
    EXPECT_EQ(ggml_v1_get_f32_1d(sum, 0), 21.0f);
    EXPECT_EQ(mean->ne[0], 1);
    EXPECT_EQ(((float *) mean->data)[0], 2.0f);
    EXPECT_EQ(((float *) mean->data)[1], 5.0f);

    // REPEAT tiles in both directions; equal shapes give the operand itself
    ggml_v1_tensor * small = f32_2d(c, 2, 2, {1, 2, 3, 4});
    ggml_v1_tensor * shape = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 4);
    EXPECT_EQ(ggml_v1_repeat(c, small, small), small);
    ggml_v1_tensor * rep = ggml_v1_repeat(c, small, shape);
    compute(c, rep, 4);
    // Row {1, 2} becomes 1 2 1 2 and row {3, 4} becomes 3 4 3 4, then this pair of rows is
    // repeated below itself.
    const float want[16] = {1, 2, 1, 2, 3, 4, 3, 4, 1, 2, 1, 2, 3, 4, 3, 4};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(((float *) rep->data)[i], want[i]) << i;

    // SCALE scales its operand in place
    ggml_v1_tensor * sc = f32_2d(c, 2, 2, {1, 2, 3, 4});
    ggml_v1_tensor * scaled = ggml_v1_scale(c, sc, ggml_v1_new_f32(c, 0.5f));
    EXPECT_EQ(scaled->data, sc->data);
    // Eight threads share two rows, so some get no work, and no row may be scaled twice: 4 * 0.5
    // has to end as 2, not 1.
    compute(c, scaled, 8);
    EXPECT_EQ(((float *) sc->data)[3], 2.0f);
}

TEST(GgmlV1Kernels, AddWithStridedSecondOperand) {
    Ctx c(1 << 20);
    std::mt19937 rng(2);
    const int n = 9;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n, n);
    ggml_v1_tensor * bt = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n, n);
    fill_uniform(a, rng);
    fill_uniform(bt, rng);
    // The transpose only swaps strides and shares the data of bt. Neighbours in a row of b are 9 *
    // 4 = 36 bytes apart, so the kernel cannot read b as packed floats, and the expected value
    // indexes bt with i and j exchanged.
    ggml_v1_tensor * b = ggml_v1_transpose(c, bt); // nb10 != 4
    for (int threads : {1, 2, 8}) {
        // A new node for each thread count gives every run its own output, so a result left by an
        // earlier run cannot satisfy the check.
        ggml_v1_tensor * r = ggml_v1_add(c, a, b);
        compute(c, r, threads);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(((float *) r->data)[j * n + i], ((float *) a->data)[j * n + i] + ((float *) bt->data)[i * n + j]);
            }
        }
    }
}

TEST(GgmlV1Kernels, NormSoftMaxGelu) {
    Ctx c(1 << 20);
    ggml_v1_tensor * x = f32_2d(c, 4, 2, {1, 2, 3, 4, 5, 5, 5, 5});
    ggml_v1_tensor * n = ggml_v1_norm(c, x);
    compute(c, n, 2);
    // Row 1 2 3 4 has mean 2.5 and variance 1.25 (divided by 4, not 3), so the first value is -1.5
    // / 1.1180 = -1.3416.
    const float want[4] = {-1.3416f, -0.4472f, 0.4472f, 1.3416f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(((float *) n->data)[i], want[i], 1e-4f);
    // All deviations in this row are zero and so is the variance. The result must be exactly 0, so
    // the kernel may not end up dividing 0 by 0.
    for (int i = 4; i < 8; ++i) EXPECT_EQ(((float *) n->data)[i], 0.0f); // constant row

    ggml_v1_tensor * s = f32_2d(c, 3, 2, {0, -INFINITY, 0, -INFINITY, -INFINITY, -INFINITY});
    ggml_v1_tensor * sm = ggml_v1_soft_max(c, s);
    EXPECT_EQ(sm->data, s->data);
    compute(c, sm, 2);
    // Soft max overwrites its operand, so the results are read from s. The two zeros share the
    // weight, 1 / (1 + 1) = 0.5 each, and the -inf entry gets exactly 0.
    EXPECT_EQ(((float *) s->data)[0], 0.5f);
    EXPECT_EQ(((float *) s->data)[1], 0.0f);
    EXPECT_EQ(((float *) s->data)[2], 0.5f);
    // A row of only -inf has a total weight of zero, and normalising it gives NaN. This pins that
    // outcome, so a change that returns zeros here fails.
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(std::isnan(((float *) s->data)[i]));

    // softmax of a general row, against exp in double (fp16 table precision)
    std::mt19937 rng(3);
    ggml_v1_tensor * r = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 17, 3);
    fill_uniform(r, rng, -4.0f, 4.0f);
    // The inputs have to be saved first, because the next call replaces them in r.
    std::vector<float> before = floats(r);
    compute(c, ggml_v1_soft_max(c, r), 3);
    for (int row = 0; row < 3; ++row) {
        double mx = -INFINITY, sum = 0;
        // Subtracting the row maximum leaves the quotient unchanged and keeps every exponent
        // between -8 and 0, as the inputs lie between -4 and 4.
        for (int i = 0; i < 17; ++i) mx = std::max(mx, (double) before[row * 17 + i]);
        for (int i = 0; i < 17; ++i) sum += std::exp(before[row * 17 + i] - mx);
        for (int i = 0; i < 17; ++i) {
            // each exponential read from the table at a half-precision argument (|x| <= 8: a step of
            // 2^-8, so e^x off by up to 2^-9 relative) and stored in half (2^-11): about 2.4e-3 of a
            // weight at most, and weights are at most 1
            EXPECT_NEAR(((float *) r->data)[row * 17 + i], std::exp(before[row * 17 + i] - mx) / sum, 2e-3);
        }
    }

    // GELU through the fp16 table
    ggml_v1_tensor * g = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 101);
    for (int i = 0; i < 101; ++i) ((float *) g->data)[i] = -5.0f + 0.1f * (float) i;
    ggml_v1_tensor * gl = ggml_v1_gelu(c, g);
    compute(c, gl, 4);
    for (int i = 0; i < 101; ++i) {
        const double v = ((float *) g->data)[i];
        // The reference is the tanh form of GELU worked out in double. The erf form would differ
        // by more than table rounding.
        const double ref = 0.5 * v * (1 + std::tanh(0.7978845608028654 * v * (1 + 0.044715 * v * v)));
        // the argument rounded to half (|v| <= 5: a step of 2^-8, half of it 2e-3, times GELU's slope
        // of at most 1.13) and the value stored in half (2^-11 of it): 2.3e-3 + 4.9e-4, doubled
        EXPECT_NEAR(((float *) gl->data)[i], ref, 5e-3 * std::max(1.0, std::fabs(ref))) << v;
    }
}

TEST(GgmlV1Kernels, DiagMaskInf) {
    Ctx c(1 << 16);
    ggml_v1_tensor * m = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 5, 3);
    ggml_v1_set_f32(m, 1.0f);
    // With n_past = 2, row j keeps columns 0 to 2 + j: row 0 loses columns 3 and 4, row 1 loses
    // column 4, and row 2 loses none.
    ggml_v1_tensor * d = ggml_v1_diag_mask_inf(c, m, 2);
    EXPECT_EQ(d->data, m->data);
    compute(c, d, 8);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(((float *) m->data)[j * 5 + i], i > 2 + j ? -INFINITY : 1.0f) << j << "," << i;
        }
    }
    // n_past at or beyond the row length changes nothing
    ggml_v1_set_f32(m, 1.0f);
    compute(c, ggml_v1_diag_mask_inf(c, m, 5), 1);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(((float *) m->data)[i], 1.0f);
}

TEST(GgmlV1Kernels, RopeModesAndPartialRotation) {
    Ctx c(1 << 20);
    const int ne0 = 6, ne1 = 2, ne2 = 5;
    for (int mode : {0, 1}) {
        for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
            ggml_v1_tensor * x = ggml_v1_new_tensor_3d(c, type, ne0, ne1, ne2);
            std::mt19937 rng(4);
            fill_uniform(x, rng);
            // Rope rotates x in place, so the inputs are saved beforehand. They are read back
            // through stored_value, which means that for F16 the rounding done on filling is
            // already part of the reference.
            std::vector<double> before(ne0 * ne1 * ne2);
            for (int i2 = 0; i2 < ne2; ++i2)
                for (int i1 = 0; i1 < ne1; ++i1)
                    for (int i0 = 0; i0 < ne0; ++i0) before[(i2 * ne1 + i1) * ne0 + i0] = stored_value(x, i0, i1, i2);
            // Only the first 4 of the 6 columns are rotated, so columns 4 and 5 show whether the
            // kernel leaves the rest alone.
            const int n_past = 3, n_dims = 4;
            ggml_v1_tensor * r = ggml_v1_rope(c, x, n_past, n_dims, mode);
            // The parameters travel as three integers in src1, in the order n_past, n_dims, mode.
            EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 0), n_past);
            EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 1), n_dims);
            EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 2), mode);
            compute(c, r, 2);
            // float: a few roundings of 2^-24 on values below 1; half: the result stored in half,
            // 2^-11 of values below 1, plus the sines' float error: 2e-3 is four such steps
            const double tol = type == GGML_V1_TYPE_F32 ? 1e-6 : 2e-3;
            for (int i2 = 0; i2 < ne2; ++i2) {
                // In mode 0 every slice turns and n_past shifts the position: slices 0 to 4 stand
                // at 3 to 7. In mode 1 slices 0 to 2 are left as they were, and slices 3 and 4
                // turn by their own index.
                const bool rotated = mode == 0 || i2 >= n_past;
                const int p = mode == 0 ? n_past + i2 : i2;
                for (int i1 = 0; i1 < ne1; ++i1) {
                    const double * b = &before[(i2 * ne1 + i1) * ne0];
                    for (int i0 = 0; i0 < ne0; i0 += 2) {
                        double w0 = b[i0], w1 = b[i0 + 1];
                        if (rotated && i0 < n_dims) {
                            // Each pair of columns has its own frequency. At p = 3 the pair at i0
                            // = 0 turns by 3 radians, and the pair at i0 = 2 by 3 * 10000^(-2/4) =
                            // 0.03.
                            const double th = p * std::pow(10000.0, -(double) i0 / n_dims);
                            w0 = b[i0] * std::cos(th) - b[i0 + 1] * std::sin(th);
                            w1 = b[i0] * std::sin(th) + b[i0 + 1] * std::cos(th);
                        }
                        EXPECT_NEAR(stored_value(x, i0, i1, i2), w0, tol) << mode << " " << i0 << " " << i2;
                        EXPECT_NEAR(stored_value(x, i0 + 1, i1, i2), w1, tol);
                        if (!rotated || i0 >= n_dims) {
                            EXPECT_EQ(stored_value(x, i0, i1, i2), b[i0]); // untouched exactly
                        }
                    }
                }
            }
        }
    }
}

// Split rows decoded by GET_ROWS from hand-made bytes: Q4_0 stores the scales of all blocks first,
// then the nibble groups; Q4_1 stores the minima first, then the scales, then the groups.
TEST(GgmlV1Kernels, GetRowsDecodesSplitRowFixtures) {
    Ctx c(1 << 16);
    // Q4_0, one row of 64 values: d = {1.0, 0.5}; group 0 byte 0 = 0x1F (value0 q=15, value1 q=1),
    // every other byte 0x88 (zeros); group 1 byte 15 = 0x0A (value 62 q=10, value 63 q=0).
    // clang-format off
    const uint8_t q40[40] = {
        0x00, 0x00, 0x80, 0x3f,   0x00, 0x00, 0x00, 0x3f,                       // d[0] = 1, d[1] = 0.5
        0x1f, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
        0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x0a,
    };
    // Q4_1, one row of 64 values: m = {-1, 2}, d = {0.25, 2}; group 0 byte 1 = 0x4C
    // (value 2 q=12, value 3 q=4), group 1 byte 0 = 0xF0 (value 32 q=0, value 33 q=15), rest 0.
    const uint8_t q41[48] = {
        0x00, 0x00, 0x80, 0xbf,   0x00, 0x00, 0x00, 0x40,                       // m[0] = -1, m[1] = 2
        0x00, 0x00, 0x80, 0x3e,   0x00, 0x00, 0x00, 0x40,                       // d[0] = 0.25, d[1] = 2
        0x00, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    // clang-format on
    ggml_v1_tensor * w0 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 64, 2);
    ggml_v1_tensor * w1 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_1, 64, 2);
    // Two blocks of 32 values take 2 * (4 + 16) = 40 bytes in Q4_0 and 2 * (4 + 4 + 16) = 48 in
    // Q4_1. The row stride has to match, or the copies below would not fill exactly one row.
    ASSERT_EQ(w0->nb[1], sizeof(q40));
    ASSERT_EQ(w1->nb[1], sizeof(q41));
    // Row 0 is zeroed and the fixture goes into row 1, so a lookup that ignores the id or the row
    // stride decodes zeros and fails.
    ggml_v1_set_zero(w0);
    ggml_v1_set_zero(w1);
    std::memcpy((char *) w0->data + w0->nb[1], q40, sizeof(q40)); // as row 1
    std::memcpy((char *) w1->data + w1->nb[1], q41, sizeof(q41));
    ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 1);
    ggml_v1_set_i32_1d(ids, 0, 1);

    ggml_v1_tensor * r0 = ggml_v1_get_rows(c, w0, ids);
    ggml_v1_tensor * r1 = ggml_v1_get_rows(c, w1, ids);
    compute(c, r0, 1);
    compute(c, r1, 1);
    std::vector<float> e0(64, 0.0f), e1(64, 0.0f);
    // The low nibble comes first: 0x1f gives q = 15 and then q = 1, so (15 - 8) * 1 = 7 and (1 -
    // 8) * 1 = -7. A byte of 0x88 has q = 8 twice and decodes to 0.
    e0[0] = 7.0f;
    e0[1] = -7.0f;
    e0[62] = 1.0f;  // (10 - 8) * 0.5
    e0[63] = -4.0f; // (0 - 8) * 0.5
    // Q4_1 decodes as q * d + m, so a zero nibble gives the minimum of its block: -1 in the first,
    // 2 in the second.
    for (int i = 0; i < 32; ++i) e1[i] = -1.0f;
    for (int i = 32; i < 64; ++i) e1[i] = 2.0f;
    e1[2] = 12 * 0.25f - 1.0f;
    e1[3] = 4 * 0.25f - 1.0f;
    // 15 * 2 + 2 = 32, from the high nibble of 0xf0. The low nibble, value 32, is 0 and keeps the
    // minimum 2.
    e1[33] = 15 * 2.0f + 2.0f;
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(((float *) r0->data)[i], e0[i]) << "Q4_0 value " << i;
        EXPECT_EQ(((float *) r1->data)[i], e1[i]) << "Q4_1 value " << i;
    }

    // a row shorter than one block decodes to nothing
    ggml_v1_tensor * shortq = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 16, 1);
    ggml_v1_tensor * zero = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 1);
    ggml_v1_set_i32(zero, 0);
    ggml_v1_tensor * rs = ggml_v1_get_rows(c, shortq, zero);
    // The marker is written into the result before the run, so finding 42 afterwards shows that
    // nothing was stored.
    ggml_v1_set_f32(rs, 42.0f);
    compute(c, rs, 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(((float *) rs->data)[i], 42.0f);

    // F16 and F32 rows, gathered in the order of the ids
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 3, 4);
    // Multiples of 0.25 up to 2.75 are exact in half precision, so the gathered rows can be
    // compared for equality.
    for (int i = 0; i < 12; ++i) ((uint16_t *) h->data)[i] = ggml_v1_fp32_to_fp16(0.25f * (float) i);
    ggml_v1_tensor * order = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 3);
    // The ids 3, 0, 3 are out of order and repeat a row: each id yields its own output row, and
    // row 3 appears twice.
    ggml_v1_set_i32_1d(order, 0, 3);
    ggml_v1_set_i32_1d(order, 1, 0);
    ggml_v1_set_i32_1d(order, 2, 3);
    ggml_v1_tensor * rh = ggml_v1_get_rows(c, h, order);
    compute(c, rh, 1);
    const float eh[9] = {2.25f, 2.5f, 2.75f, 0.0f, 0.25f, 0.5f, 2.25f, 2.5f, 2.75f};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(((float *) rh->data)[i], eh[i]);
}

TEST(GgmlV1Kernels, CopiesConvertAndFollowStrides) {
    Ctx c(1 << 20);
    std::mt19937 rng(5);
    // F16 -> F32 exact
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 7, 3);
    fill_uniform(h, rng);
    ggml_v1_tensor * f = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 7, 3);
    ggml_v1_tensor * cp = ggml_v1_cpy(c, h, f);
    // The copy node has no storage of its own: it shares the data of its destination, so the
    // values are checked in f.
    EXPECT_EQ(cp->data, f->data);
    compute(c, cp, 1);
    for (int i = 0; i < 21; ++i) EXPECT_EQ((double) ((float *) f->data)[i], half_to_double(((uint16_t *) h->data)[i]));

    // permuted F32 -> packed F16 (round to nearest even) and -> packed F32
    ggml_v1_tensor * x = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 4, 3, 2);
    fill_uniform(x, rng);
    ggml_v1_tensor * p = ggml_v1_permute(c, x, 0, 2, 1, 3); // {4, 2, 3}
    EXPECT_EQ(p->ne[1], 2);
    EXPECT_EQ(p->ne[2], 3);
    EXPECT_EQ(p->nb[1], x->nb[2]);
    EXPECT_EQ(p->nb[2], x->nb[1]);
    // Neighbours in a row of tp are 4 * 4 = 16 bytes apart, so a copy that moves whole rows as
    // packed bytes would be wrong here. In p above, each row is still packed.
    ggml_v1_tensor * tp = ggml_v1_transpose(c, ggml_v1_reshape_2d(c, x, 4, 6)); // nb00 != 4
    ggml_v1_tensor * d16 = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 4, 2, 3);
    ggml_v1_tensor * d32 = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 4, 2, 3);
    ggml_v1_tensor * t32 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 6, 4);
    compute(c, ggml_v1_cpy(c, p, d16), 1);
    compute(c, ggml_v1_cpy(c, p, d32), 1);
    ggml_v1_tensor * dp = ggml_v1_dup(c, tp);
    compute(c, dp, 1);
    compute(c, ggml_v1_cpy(c, tp, t32), 1);
    const float * xv = (const float *) x->data;
    for (int i2 = 0; i2 < 3; ++i2)
        for (int i1 = 0; i1 < 2; ++i1)
            for (int i0 = 0; i0 < 4; ++i0) {
                // p(i0, i1, i2) is x(i0, i2, i1), and a slice of x holds 12 values. For i0 = 0, i1
                // = 1, i2 = 0 the source index is 12, while the packed destination index is 4.
                const float src = xv[i1 * 12 + i2 * 4 + i0];
                const int o = (i2 * 2 + i1) * 4 + i0;
                EXPECT_EQ(((float *) d32->data)[o], src);
                EXPECT_EQ(((uint16_t *) d16->data)[o], ggml_v1_fp32_to_fp16(src));
            }
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 6; ++i) {
            // Both ways of packing the transposed tensor, a copy into a given destination and a
            // dup, must give the same layout.
            EXPECT_EQ(((float *) t32->data)[j * 6 + i], xv[i * 4 + j]);
            EXPECT_EQ(((float *) dp->data)[j * 6 + i], xv[i * 4 + j]);
        }
}

// The F32 dot product: a fused 8-lane path for whole steps of 32, the rest in double.
TEST(GgmlV1Kernels, DotProductArithmetic) {
    Ctx c(1 << 20);
    std::mt19937 rng(6);
    // The lengths cover a tail only (31), one whole step (32), a step with a tail of 8 (40) and
    // three steps with a tail of 4 (100).
    for (int n : {31, 32, 40, 100}) {
        ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n, 1);
        ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n, 1);
        fill_uniform(a, rng);
        fill_uniform(b, rng);
        ggml_v1_tensor * r = ggml_v1_mul_mat(c, a, b);
        compute(c, r, 1);
        const float * x = (const float *) a->data;
        const float * y = (const float *) b->data;
        const int np = n / 32 * 32;
        float acc[4][8] = {};
        // Element 45 lies in the step at i = 32 with offset 13 = 8 * 1 + 5, so it goes to
        // acc[1][5]. std::fma rounds once, and a separate multiply and add could change the last
        // bit.
        for (int i = 0; i < np; i += 32)
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 8; ++l) acc[j][l] = std::fma(x[i + 8 * j + l], y[i + 8 * j + l], acc[j][l]);
        float bl[8], cl[4];
        // The order of these additions is part of the expected result: float addition is not
        // associative, and the final check allows no difference.
        for (int l = 0; l < 8; ++l) bl[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
        for (int l = 0; l < 4; ++l) cl[l] = bl[l] + bl[l + 4];
        double sum = (double) ((cl[0] + cl[1]) + (cl[2] + cl[3]));
        for (int i = np; i < n; ++i) {
            // The product is rounded to float before it is widened. Multiplying in double would
            // keep extra bits and could alter the sum.
            const float prod = x[i] * y[i];
            sum += (double) prod;
        }
        // The sum is narrowed to float only once, after the tail has been added in double.
        EXPECT_EQ(((float *) r->data)[0], (float) sum) << n;
    }
}
