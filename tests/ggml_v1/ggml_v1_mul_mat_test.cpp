// ggml_v1 matrix product: every src0 type in the row-major and the transposed layout against a
// naive product, the quantizer's split-row output, and thread-count independence.
#include "ggml_v1_test_util.h"
#include "ggml_v1-impl.h"

#include <algorithm>

using namespace v1t;

namespace {

// src1 rows quantized as the row-major Q4 products do before their dot products.
std::vector<uint8_t> quantize_ref(bool q41, const float * x, int n) {
    const int nb = n / 32;
    std::vector<int> q(n);
    std::vector<float> d(nb), m(nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + 32 * b;
        if (!q41) {
            float amax = 0.0f;
            for (int l = 0; l < 32; ++l) amax = std::max(amax, std::fabs(xb[l]));
            d[b] = amax / 7.0f;
            const float id = d[b] != 0.0f ? 1.0f / d[b] : 0.0f;
            for (int l = 0; l < 32; ++l) {
                const float prod = xb[l] * id;
                q[32 * b + l] = (int) std::round(prod) + 8;
            }
        } else {
            float mn = xb[0], mx = xb[0];
            for (int l = 0; l < 32; ++l) {
                mn = std::min(mn, xb[l]);
                mx = std::max(mx, xb[l]);
            }
            m[b] = mn;
            d[b] = (mx - mn) / 15.0f;
            const float id = d[b] != 0.0f ? 1.0f / d[b] : 0.0f;
            for (int l = 0; l < 32; ++l) {
                const float diff = xb[l] - mn;
                const float prod = diff * id;
                q[32 * b + l] = (int) std::round(prod);
            }
        }
    }
    return make_split_row(q41, q, d, m);
}

const char * type_name(ggml_v1_type t) {
    switch (t) {
    case GGML_V1_TYPE_F32: return "F32";
    case GGML_V1_TYPE_F16: return "F16";
    case GGML_V1_TYPE_Q4_0: return "Q4_0";
    case GGML_V1_TYPE_Q4_1: return "Q4_1";
    default: return "?";
    }
}

void fill_any(ggml_v1_tensor * t, std::mt19937 & rng) {
    if (t->type == GGML_V1_TYPE_Q4_0 || t->type == GGML_V1_TYPE_Q4_1) {
        fill_q4(t, rng);
    } else {
        fill_uniform(t, rng);
    }
}

} // namespace

// The work area of a row-major Q4 product holds src1 as split rows: scales (Q4_1: minima, then
// scales) of the whole row first, then the nibble groups.
TEST(GgmlV1MulMat, QuantizedSecondOperandUsesSplitRows) {
    Ctx c(1 << 20);
    {
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 64, 1);
        ggml_v1_set_zero(w);
        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 1);
        ggml_v1_set_zero(x);
        float * xv = (float *) x->data;
        xv[0] = 7.0f;
        xv[1] = -7.0f;
        xv[3] = 0.5f;  // product with id exactly 0.5: quant 9
        xv[4] = -0.5f; // -0.5: quant 7
        // block 1 stays all zero: d = 0, every quant 8
        ggml_v1_cgraph * g = compute(c, ggml_v1_mul_mat(c, w, x), 1);
        ASSERT_NE(g->work_tensor, nullptr);
        const uint8_t * row = (const uint8_t *) g->work_tensor->data;
        EXPECT_EQ(get_f32(row + 0), 1.0f);
        EXPECT_EQ(get_f32(row + 4), 0.0f);
        const uint8_t * groups = row + 8;
        EXPECT_EQ(groups[0], 0x1F);
        EXPECT_EQ(groups[1], 0x98);
        EXPECT_EQ(groups[2], 0x87);
        for (int k = 3; k < 32; ++k) EXPECT_EQ(groups[k], 0x88) << k;
    }
    {
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_1, 64, 1);
        ggml_v1_set_zero(w);
        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 1);
        float * xv = (float *) x->data;
        for (int i = 0; i < 32; ++i) xv[i] = 3.0f;             // equal values: d = 0, min 3, quants 0
        for (int i = 0; i < 32; ++i) xv[32 + i] = (float) (i - 16); // min -16, max 15
        ggml_v1_cgraph * g = compute(c, ggml_v1_mul_mat(c, w, x), 1);
        const uint8_t * row = (const uint8_t *) g->work_tensor->data;
        EXPECT_EQ(get_f32(row + 0), 3.0f);   // m[0]
        EXPECT_EQ(get_f32(row + 4), -16.0f); // m[1]
        EXPECT_EQ(get_f32(row + 8), 0.0f);   // d[0]
        EXPECT_EQ(get_f32(row + 12), 31.0f / 15.0f);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(row[16 + k], 0x00) << k;
        EXPECT_EQ(row[32], 0x00);
        EXPECT_EQ(row[47], 0xFF);
        const auto ref = quantize_ref(true, xv, 64);
        EXPECT_EQ(std::vector<uint8_t>(row, row + 48), ref);
    }
}

// The quantized second operand, byte for byte, for rows whose products with the inverse scale
// fall on halves (rounded away from zero), just inside and outside them, on whole numbers, for
// random rows of several magnitudes, and for blocks whose least or greatest value is a zero of
// either sign (the first one met is kept).
TEST(GgmlV1MulMat, QuantizedSecondOperandRoundsEveryValue) {
    std::mt19937 rng(5);
    for (const bool q41 : {false, true}) {
        SCOPED_TRACE(q41 ? "Q4_1" : "Q4_0");
        const int K = 256, N = 8;
        Ctx c(1 << 20);
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0, K, 1);
        ggml_v1_set_zero(w);
        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, K, N);
        float * xv = (float *) x->data;
        // rows 0-2: every block spans [-7, 7] (Q4_0, d = 1) or [0, 15] (Q4_1, d = 1), so the
        // product with the inverse scale is the value itself
        for (int r = 0; r < 3; ++r) {
            for (int b = 0; b < K / 32; ++b) {
                float * xb = xv + r * K + b * 32;
                for (int l = 0; l < 32; ++l) {
                    const float h = q41 ? (float) (l % 15) + 0.5f : (float) (l % 14 - 7) + 0.5f;
                    xb[l] = r == 0 ? h : r == 1 ? std::nextafter(h, 0.0f) : std::nextafter(h, 100.0f * (h < 0 ? -1 : 1));
                    if (b % 2) xb[l] = std::round(xb[l]);  // whole numbers in odd blocks
                }
                xb[30] = q41 ? 0.0f : -7.0f;
                xb[31] = q41 ? 15.0f : 7.0f;
            }
        }
        // rows 6-7: zeros of both signs at the low end (row 6) or the high end (row 7), +0 met
        // first in even blocks and -0 in odd ones; block 7 holds zeros only
        for (int r = 6; r < 8; ++r) {
            for (int b = 0; b < K / 32; ++b) {
                float * xb = xv + r * K + b * 32;
                for (int l = 0; l < 32; ++l) xb[l] = (r == 6 ? 1.0f : -1.0f) * (float) (l % 9 + 1) * 0.37f;
                xb[3 + b] = b % 2 ? -0.0f : 0.0f;
                xb[20 + b] = b % 2 ? 0.0f : -0.0f;
                if (b == 7) {
                    for (int l = 0; l < 32; ++l) xb[l] = l % 3 ? 0.0f : -0.0f;
                }
            }
        }
        // rows 3-5: random values of growing size
        for (int r = 3; r < 6; ++r) {
            std::uniform_real_distribution<float> u(-std::pow(10.0f, (float) r - 4), std::pow(10.0f, (float) r - 4));
            for (int k = 0; k < K; ++k) xv[r * K + k] = u(rng);
        }
        ggml_v1_cgraph * g = compute(c, ggml_v1_mul_mat(c, w, x), 1);
        ASSERT_NE(g->work_tensor, nullptr);
        const size_t row = w->nb[1];
        for (int r = 0; r < N; ++r) {
            const auto ref = quantize_ref(q41, xv + r * K, K);
            const uint8_t * got = (const uint8_t *) g->work_tensor->data + r * row;
            EXPECT_EQ(std::vector<uint8_t>(got, got + row), ref) << "row " << r;
        }
    }
}

// Every product path against a naive double-precision product of the same operands: row-major
// and transposed src0 of each type, with a batch dimension; row-major results are identical for
// 1, 2 and 8 threads.
TEST(GgmlV1MulMat, EveryPathAgainstNaiveProduct) {
    struct Case {
        ggml_v1_type type;
        bool transposed;
        int K, M, N, B;
    } cases[] = {
        {GGML_V1_TYPE_F32, false, 70, 9, 5, 2},  {GGML_V1_TYPE_F16, false, 70, 9, 5, 2},
        {GGML_V1_TYPE_F16, false, 64, 33, 1, 1}, {GGML_V1_TYPE_Q4_0, false, 96, 9, 5, 2},
        {GGML_V1_TYPE_Q4_1, false, 96, 9, 5, 2}, {GGML_V1_TYPE_F32, true, 19, 40, 5, 2},
        {GGML_V1_TYPE_F32, true, 2, 33, 3, 1},   {GGML_V1_TYPE_F16, true, 19, 40, 5, 2},
        {GGML_V1_TYPE_F16, true, 9, 64, 3, 1},   {GGML_V1_TYPE_F16, true, 7, 16, 4, 3},
        {GGML_V1_TYPE_Q4_0, true, 19, 64, 5, 2}, {GGML_V1_TYPE_Q4_1, true, 19, 64, 5, 2},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(testing::Message() << type_name(cs.type) << (cs.transposed ? " transposed" : " row-major")
                                        << " K=" << cs.K << " M=" << cs.M << " N=" << cs.N << " B=" << cs.B);
        Ctx c(8 << 20);
        std::mt19937 rng(100 + cs.K + cs.M);
        ggml_v1_tensor * stored = cs.transposed ? ggml_v1_new_tensor_3d(c, cs.type, cs.M, cs.K, cs.B)
                                                : ggml_v1_new_tensor_3d(c, cs.type, cs.K, cs.M, cs.B);
        fill_any(stored, rng);
        ggml_v1_tensor * a = cs.transposed ? ggml_v1_transpose(c, stored) : stored;
        ggml_v1_tensor * b = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, cs.K, cs.N, cs.B);
        fill_uniform(b, rng);
        const float * bv = (const float *) b->data;

        // The operand values the product works on: src1 rounded to fp16 or quantized as the
        // row-major F16 and Q4 paths do, the stored weights decoded from their bytes.
        std::vector<double> bref(bv, bv + cs.K * cs.N * cs.B);
        if (!cs.transposed && cs.type == GGML_V1_TYPE_F16) {
            for (auto & v : bref) v = half_to_double(ggml_v1_fp32_to_fp16((float) v));
        }
        if (!cs.transposed && (cs.type == GGML_V1_TYPE_Q4_0 || cs.type == GGML_V1_TYPE_Q4_1)) {
            const bool q41 = cs.type == GGML_V1_TYPE_Q4_1;
            for (int r = 0; r < cs.N * cs.B; ++r) {
                const auto row = quantize_ref(q41, bv + r * cs.K, cs.K);
                for (int k = 0; k < cs.K; ++k) bref[r * cs.K + k] = split_value(q41, row.data(), cs.K, k);
            }
        }
        std::vector<double> ref(cs.M * cs.N * cs.B), mag(ref.size());
        for (int ib = 0; ib < cs.B; ++ib)
            for (int n = 0; n < cs.N; ++n)
                for (int m = 0; m < cs.M; ++m) {
                    double s = 0, sa = 0;
                    for (int k = 0; k < cs.K; ++k) {
                        const double av = cs.transposed ? stored_value(stored, m, k, ib) : stored_value(stored, k, m, ib);
                        const double t = av * bref[(ib * cs.N + n) * cs.K + k];
                        s += t;
                        sa += std::fabs(t);
                    }
                    ref[(ib * cs.N + n) * cs.M + m] = s;
                    mag[(ib * cs.N + n) * cs.M + m] = sa;
                }

        // fp16 partial sums (transposed F16) carry fp16 rounding at every accumulation step: 2^-11 of
        // the running sum per step, about 8 steps' worth against the terms' magnitudes; float sums of
        // K terms: K x 2^-24 at worst, well under 1e-5 of the magnitudes for these K
        const double rel = cs.transposed && cs.type == GGML_V1_TYPE_F16 ? 4e-3 : 1e-5;
        std::vector<float> first;
        for (int threads : {1, 2, 8}) {
            ggml_v1_tensor * r = ggml_v1_mul_mat(c, a, b);
            ASSERT_EQ(r->type, GGML_V1_TYPE_F32);
            ASSERT_EQ(r->ne[0], cs.M);
            ASSERT_EQ(r->ne[1], cs.N);
            ASSERT_EQ(r->ne[2], cs.B);
            compute(c, r, threads);
            const std::vector<float> got = floats(r);
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], ref[i], rel * mag[i] + 1e-6) << "threads " << threads << " element " << i;
            }
            if (!cs.transposed) {
                if (first.empty()) {
                    first = got;
                } else {
                    ASSERT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)))
                        << "threads " << threads;
                }
            }
        }
    }
}

// A chain of row-major products and row-wise operations over many nodes gives bit-identical
// results with 1, 2 and 8 threads.
TEST(GgmlV1MulMat, GraphIdenticalAcrossThreadCounts) {
    std::vector<float> results[3];
    const int threads[3] = {1, 2, 8};
    for (int t = 0; t < 3; ++t) {
        Ctx c(8 << 20);
        std::mt19937 rng(7);
        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 7);
        ggml_v1_tensor * w16 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 64, 96);
        ggml_v1_tensor * wq0 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 96, 64);
        ggml_v1_tensor * wq1 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_1, 64, 64);
        ggml_v1_tensor * w32 = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 33);
        ggml_v1_tensor * bias = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 96, 7);
        fill_uniform(x, rng);
        fill_uniform(w16, rng);
        fill_q4(wq0, rng);
        fill_q4(wq1, rng);
        fill_uniform(w32, rng);
        fill_uniform(bias, rng);
        ggml_v1_tensor * h = ggml_v1_norm(c, x);
        h = ggml_v1_gelu(c, ggml_v1_add(c, ggml_v1_mul_mat(c, w16, h), bias));
        h = ggml_v1_mul_mat(c, wq0, h);
        h = ggml_v1_scale(c, h, ggml_v1_new_f32(c, 0.125f));
        h = ggml_v1_soft_max(c, h);
        h = ggml_v1_mul_mat(c, wq1, h);
        h = ggml_v1_norm(c, h);
        h = ggml_v1_mul_mat(c, w32, h);
        compute(c, h, threads[t]);
        results[t] = floats(h);
    }
    ASSERT_EQ(results[0].size(), 33u * 7);
    for (int t = 1; t < 3; ++t) {
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[t].data(), results[0].size() * sizeof(float)))
            << threads[t] << " threads";
    }
}

// Row-major F32 and F16 products give, element for element, the bits of the library's own dot
// product of the weight row and the column (converted to fp16 for an F16 src0): whatever groups
// of rows and columns the product works in, with rows and columns left over, rows with a tail
// after the last step of 32 or shorter than one step, several matrices and thread counts.
TEST(GgmlV1MulMat, FloatProductsAreTheDotProductBitForBit) {
    struct Case {
        int K, M, N, B;
    } cases[] = {{70, 9, 5, 2}, {64, 4, 1, 1}, {31, 6, 3, 1}, {1280, 13, 2, 2}, {96, 33, 8, 1}, {160, 8, 7, 3}};
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
        for (const auto & cs : cases) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << type_name(type) << " K=" << cs.K << " M=" << cs.M << " N=" << cs.N
                                                << " B=" << cs.B << " threads " << threads);
                Ctx c(16 << 20);
                std::mt19937 rng(900 + cs.K * 7 + cs.M);
                ggml_v1_tensor * w = ggml_v1_new_tensor_3d(c, type, cs.K, cs.M, cs.B);
                ggml_v1_tensor * x = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, cs.K, cs.N, cs.B);
                fill_uniform(w, rng);
                fill_uniform(x, rng);
                ggml_v1_tensor * r = ggml_v1_mul_mat(c, w, x);
                compute(c, r, threads);
                const std::vector<float> got = floats(r);
                const float * xv = (const float *) x->data;
                std::vector<ggml_v1_fp16_t> col16(cs.K);
                for (int ib = 0; ib < cs.B; ++ib) {
                    for (int n = 0; n < cs.N; ++n) {
                        const float * col = xv + ((size_t) ib * cs.N + n) * cs.K;
                        for (int k = 0; k < cs.K; ++k) col16[k] = ggml_v1_fp32_to_fp16(col[k]);
                        for (int m = 0; m < cs.M; ++m) {
                            const char * row = (const char *) w->data + (size_t) ib * w->nb[2] + (size_t) m * w->nb[1];
                            float want;
                            if (type == GGML_V1_TYPE_F32) {
                                ggml_v1_vec_dot_f32(cs.K, &want, (const float *) row, col);
                            } else {
                                ggml_v1_vec_dot_f16(cs.K, &want, (const ggml_v1_fp16_t *) row, col16.data());
                            }
                            const float have = got[((size_t) ib * cs.N + n) * cs.M + m];
                            ASSERT_EQ(0, std::memcmp(&want, &have, sizeof(float)))
                                << "matrix " << ib << " column " << n << " row " << m << ": " << have << " vs " << want;
                        }
                    }
                }
            }
        }
    }
}
