// ggml_v2 row functions of both nibble layouts: error bounds, block layouts, rounding rules,
// vector forms against the scalar forms (bit for bit), dot products against a double reference.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-quants.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the row functions that ggml_v2_row_fns returns for a type and a nibble layout. Floats
// from random_row are quantized, then either decoded and held to the limit from block_bound, or
// multiplied with a partner row and compared with the scalar forms or a sum in double precision.
// The partner of a dot product has its own type, vec_dot_type, and must be made by
// quantize_row_q_dot of the same function set. The half-precision conversions read global tables,
// so tables_ready fills them during static initialisation, before a test runs.
struct TablesReady {
    TablesReady() {
        // The first init call fills the global tables. They do not belong to the context, so it
        // can be freed at once.
        ggml_v2_context * c = ggml_v2_init({16, nullptr, false});
        ggml_v2_free(c);
    }
};
const TablesReady tables_ready;

struct Case {
    ggml_v2_type type;
    bool unshuffled; // newer layout
};

// every type with functions, in each layout that has them
const Case kCases[] = {
    {GGML_V2_TYPE_Q4_0, true},  {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q5_0, true},
    {GGML_V2_TYPE_Q5_1, true},  {GGML_V2_TYPE_Q8_0, true},  {GGML_V2_TYPE_Q4_0, false},
    {GGML_V2_TYPE_Q4_1, false}, {GGML_V2_TYPE_Q4_2, false}, {GGML_V2_TYPE_Q4_3, false},
    {GGML_V2_TYPE_Q5_0, false}, {GGML_V2_TYPE_Q5_1, false}, {GGML_V2_TYPE_Q8_0, false},
};

std::string name(const Case & c) {
    return std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? "/new" : "/old");
}

size_t row_bytes(ggml_v2_type t, int n) {
    // Dividing first drops a partial block: 48 values of a 32-value type with 20-byte blocks give
    // 1 * 20 bytes, not 30.
    return (size_t)n / ggml_v2_blck_size(t) * ggml_v2_type_size(t);
}

// The generator is passed by reference, so successive calls continue one sequence and a row
// depends on the calls made before it. Kind 3 draws nothing and is the same each time.
std::vector<float> random_row(std::mt19937 & rng, int n, int kind) {
    std::vector<float> x(n);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::uniform_real_distribution<float> ud(-3.0f, 5.0f);
    for (int i = 0; i < n; i++) {
        switch (kind) {
            case 0: x[i] = nd(rng); break;
            case 1: x[i] = ud(rng); break;                       // asymmetric range
            // The outlier sets the block's scale and leaves the small values far below one step.
            // With 16-value blocks, only every second block contains one.
            case 2: x[i] = nd(rng) * (i % 32 == 5 ? 40.0f : 0.01f); break; // one outlier per block
            default: x[i] = (float)(i % 7) - 3.0f; break;        // few distinct values
        }
    }
    return x;
}

// largest error allowed for a block of values under the given type
double block_bound(ggml_v2_type t, const float * x, int n) {
    double amax = 0, mn = 1e30, mx = -1e30;
    for (int i = 0; i < n; i++) {
        amax = std::max(amax, (double)std::fabs(x[i]));
        mn = std::min(mn, (double)x[i]);
        mx = std::max(mx, (double)x[i]);
    }
    // A normal half has 11 significant bits, so rounding to it changes a value by at most 1/2048
    // of its size; h is twice that.
    const double h = 1.0 / 1024; // fp16 rounding of scale and minimum
    switch (t) {
        // The value of largest magnitude maps to quant 0, so its opposite would need quant 16 and
        // is capped at 15, a full step away. With -4 as the extreme the step is 0.5, and +4
        // decodes to 7 * 0.5 = 3.5, off by 4/8.
        case GGML_V2_TYPE_Q4_0: case GGML_V2_TYPE_Q4_2: return amax / 8 * (1 + 16 * h) + 1e-6;  // the capped extreme
        case GGML_V2_TYPE_Q5_0: return amax / 16 * (1 + 32 * h) + 1e-6;
        case GGML_V2_TYPE_Q4_1: return (mx - mn) / 15 * 0.5 * 1.001 + 1e-6;
        // A rounded scale is multiplied by a quant of up to 15, so its error can grow to about 15
        // * h steps on top of the usual half step. The error of the rounded minimum is added
        // separately.
        case GGML_V2_TYPE_Q4_3: return (mx - mn) / 15 * (0.5 + 16 * h) + std::fabs(mn) * h + 1e-6;
        case GGML_V2_TYPE_Q5_1: return (mx - mn) / 31 * (0.5 + 32 * h) + std::fabs(mn) * h + 1e-6;
        default: return amax / 127 * 0.5 * 1.001 + 1e-6;
    }
}

// ---- quantize / dequantize -------------------------------------------------------------------

TEST(GgmlV2Quants, RoundTripErrorBoundsPerTypeAndLayout) {
    std::mt19937 rng(3);
    const int n = 512;
    for (const Case & c : kCases) {
        const quantize_fns_t f = ggml_v2_row_fns(c.type, c.unshuffled);
        ASSERT_NE(f.dequantize_row_q, nullptr) << name(c);
        const int qk = ggml_v2_blck_size(c.type);
        for (int kind = 0; kind < 4; kind++) {
            const std::vector<float> x = random_row(rng, n, kind);
            // The fast and the reference quantizer may choose different bytes for the same block,
            // so each is held to the error limit rather than to the other's output.
            for (auto quantize : {f.quantize_row_q, f.quantize_row_q_reference}) {
                std::vector<uint8_t> q(row_bytes(c.type, n));
                std::vector<float> y(n);
                quantize(x.data(), q.data(), n);
                f.dequantize_row_q(q.data(), y.data(), n);
                for (int b = 0; b < n / qk; b++) {
                    // The limit is taken per block because each block has its own scale; a limit
                    // for the whole row would let an outlier in one block hide errors in the
                    // others.
                    const double bound = block_bound(c.type, &x[b * qk], qk);
                    for (int j = 0; j < qk; j++) {
                        ASSERT_LE(std::fabs((double)x[b * qk + j] - y[b * qk + j]), bound)
                            << name(c) << " kind " << kind << " at " << b * qk + j;
                    }
                }
            }
        }
    }
}

TEST(GgmlV2Quants, NibbleLayouts) {
    std::vector<float> x(32);
    for (int i = 0; i < 32; i++) x[i] = (float)i;
    // The field qoff is the byte where the low nibbles start and hoff the byte where the word of
    // fifth bits starts. Zero can stand for no such word because a block begins with its scale.
    struct Row { ggml_v2_type t; size_t qoff; size_t hoff; };
    for (const Row r : {Row{GGML_V2_TYPE_Q4_0, 4, 0}, Row{GGML_V2_TYPE_Q4_1, 8, 0}, Row{GGML_V2_TYPE_Q5_0, 6, 2},
                        Row{GGML_V2_TYPE_Q5_1, 8, 4}}) {
        const char * tn = ggml_v2_type_name(r.t);
        uint8_t qn[32], qo[32];
        ggml_v2_row_fns(r.t, true).quantize_row_q(x.data(), qn, 32);
        ggml_v2_row_fns(r.t, false).quantize_row_q_reference(x.data(), qo, 32);
        // the quant of value k, read back from the bytes under each layout
        for (int k = 0; k < 32; k++) {
            // Value 17 is the high nibble of quant byte 1 in the newer layout and of quant byte 8
            // in the older one.
            const int qnk = k < 16 ? (qn[r.qoff + k] & 15) : (qn[r.qoff + k - 16] >> 4);
            const int qok = (k & 1) ? (qo[r.qoff + k / 2] >> 4) : (qo[r.qoff + k / 2] & 15);
            EXPECT_EQ(qnk, qok) << tn << " value " << k;
        }
        if (r.hoff) {
            // bit k of the high bits belongs to value k under both layouts
            EXPECT_EQ(memcmp(qn + r.hoff, qo + r.hoff, 4), 0) << tn;
            uint32_t hb;
            memcpy(&hb, qn + r.hoff, 4);
            // A word of zeros would make the comparison above pass without showing anything about
            // bit order.
            EXPECT_NE(hb, 0u) << tn;
        } else {
            // a 4-bit block read under the other layout: same values, other order
            float yn[32], cross[32];
            ggml_v2_row_fns(r.t, true).dequantize_row_q(qn, yn, 32);
            ggml_v2_row_fns(r.t, false).dequantize_row_q(qn, cross, 32);
            std::vector<float> a(yn, yn + 32), b(cross, cross + 32);
            EXPECT_NE(a, b) << tn;
            // Both decoders apply the same scale and minimum to the same nibbles, so after sorting
            // only the order has been removed and the values must match exactly.
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << tn;
        }
    }
    // q4_0 of 0..31 (scale -31/8): newer byte 0 holds the quants of values 0 and 16, older of 0 and 1
    uint8_t qn[20], qo[20];
    ggml_v2_quantize_row_q4_0_reference(x.data(), qn, 32);
    ggml_v2_quantize_row_q4_0_reference_v2(x.data(), qo, 32);
    float d;
    memcpy(&d, qn, 4);
    EXPECT_FLOAT_EQ(d, -31.0f / 8);
    // With d = -3.875 the quant is x / d + 8, rounded: 0 gives 8, 16 gives 3.87 and so 4, and 1
    // gives 7.74 and so 8.
    EXPECT_EQ(qn[4], (uint8_t)(8 | (4 << 4)));
    EXPECT_EQ(qo[4], (uint8_t)(8 | (8 << 4)));
}

TEST(GgmlV2Quants, ZeroBlocksTiesAndPartialBlocks) {
    const std::vector<float> z(32, 0.0f);
    for (const Case & c : kCases) {
        const quantize_fns_t f = ggml_v2_row_fns(c.type, c.unshuffled);
        const int qk = ggml_v2_blck_size(c.type);
        std::vector<uint8_t> q(row_bytes(c.type, 32));
        f.quantize_row_q(z.data(), q.data(), 32);
        // The fill of 1 exposes an element the decoder skips. Zeros must come back exactly, also
        // for the types with a stored minimum.
        std::vector<float> y(32, 1.0f);
        f.dequantize_row_q(q.data(), y.data(), 32);
        for (float v : y) EXPECT_EQ(v, 0.0f) << name(c);
        (void)qk;
        // dot product with a zero row is 0
        const quantize_fns_t p = ggml_v2_row_fns(f.vec_dot_type, c.unshuffled);
        std::mt19937 rng(4);
        const std::vector<float> r = random_row(rng, 32, 0);
        std::vector<uint8_t> yq(row_bytes(f.vec_dot_type, 32));
        f.quantize_row_q_dot(r.data(), yq.data(), 32);
        (void)p;
        float s = 1.0f;
        f.vec_dot_q(32, &s, q.data(), yq.data());
        EXPECT_EQ(s, 0.0f) << name(c);
    }
    uint8_t q[24];
    ggml_v2_quantize_row_q4_0_reference(z.data(), q, 32);
    // In the symmetric 4-bit form zero is quant 8, so both nibbles are 8. In q5_0 it is quant 16,
    // binary 10000, which leaves the nibbles 0 and puts the single 1 in the word of fifth bits.
    for (int j = 0; j < 16; j++) EXPECT_EQ(q[4 + j], 0x88);
    ggml_v2_quantize_row_q5_0_reference(z.data(), q, 32);
    for (int j = 0; j < 16; j++) EXPECT_EQ(q[6 + j], 0x00);
    EXPECT_EQ(q[2] & q[3] & q[4] & q[5], 0xff); // quant 16: all high bits set

    // +a and -a in one q4_0 block: reference takes the first, the older fast form takes +a
    std::vector<float> t(32, 0.5f);
    t[3] = -4.0f;
    t[9] = 4.0f;
    float d;
    ggml_v2_quantize_row_q4_0_reference(t.data(), q, 32);
    memcpy(&d, q, 4);
    // The value -4 comes first, so the scale is -4 / -8 = 0.5.
    EXPECT_EQ(d, 0.5f);
    ggml_v2_quantize_row_q4_0_reference_v2(t.data(), q, 32);
    memcpy(&d, q, 4);
    EXPECT_EQ(d, 0.5f);
    ggml_v2_quantize_row_q4_0_v2(t.data(), q, 32);
    memcpy(&d, q, 4);
    // Here +4 is taken as the extreme, so the scale is 4 / -8 = -0.5. The magnitude is the same,
    // but the sign of the scale and the capped value change.
    EXPECT_EQ(d, -0.5f);

    // q8_0 ties: 2.5 -> 3 (reference, half away from zero), 2 (fast, half to even)
    std::vector<float> e(32, 0.0f);
    // A largest magnitude of 127 makes the scale 127 / 127 = 1, so the other inputs are rounded as
    // they stand. Value j is byte 4 + j, after the float scale.
    e[0] = 127.0f;
    e[1] = 2.5f;
    e[2] = -2.5f;
    uint8_t r8[36], f8[36];
    ggml_v2_quantize_row_q8_0_reference(e.data(), r8, 32);
    ggml_v2_quantize_row_q8_0(e.data(), f8, 32);
    EXPECT_EQ((int8_t)r8[5], 3);
    EXPECT_EQ((int8_t)r8[6], -3);
    EXPECT_EQ((int8_t)f8[5], 2);
    EXPECT_EQ((int8_t)f8[6], -2);

    // n = 48: one block written, the rest untouched
    for (const Case & c : kCases) {
        const quantize_fns_t f = ggml_v2_row_fns(c.type, c.unshuffled);
        const int qk = ggml_v2_blck_size(c.type);
        std::mt19937 rng(5);
        const std::vector<float> x = random_row(rng, 64, 0);
        std::vector<uint8_t> out(row_bytes(c.type, 64), 0xee);
        f.quantize_row_q(x.data(), out.data(), 48);
        // Rounding 48 down to whole blocks gives 32 values for the 32-value types and all 48 for
        // the 16-value ones. The bytes from there on must keep the 0xee fill.
        const size_t written = row_bytes(c.type, 48 / qk * qk);
        for (size_t i = written; i < out.size(); i++) ASSERT_EQ(out[i], 0xee) << name(c);
        std::vector<float> y(64, 7.0f);
        f.dequantize_row_q(out.data(), y.data(), 48);
        for (int i = 48 / qk * qk; i < 64; i++) ASSERT_EQ(y[i], 7.0f) << name(c);
    }
}

// ---- vector forms against scalar forms -------------------------------------------------------

TEST(GgmlV2Quants, VectorFormsGiveTheScalarBits) {
    std::mt19937 rng(6);
    for (const Case & c : kCases) {
        const quantize_fns_t f = ggml_v2_row_fns(c.type, c.unshuffled);
        const quantize_fns_t s = ggml_v2_row_fns_scalar(c.type, c.unshuffled);
        // The lengths are multiples of 32, so each type gets whole blocks. 32 and 96 give an odd
        // number of 32-value blocks, which reaches the leftover path of a loop that takes blocks
        // in pairs.
        for (int n : {32, 64, 96, 4096}) {
            for (int kind = 0; kind < 4; kind++) {
                const std::vector<float> x = random_row(rng, n, kind);
                const std::vector<float> w = random_row(rng, n, (kind + 1) % 4);
                std::vector<uint8_t> xq(row_bytes(c.type, n)), xs(row_bytes(c.type, n));
                f.quantize_row_q(x.data(), xq.data(), n);
                s.quantize_row_q(x.data(), xs.data(), n);
                ASSERT_EQ(xq, xs) << name(c) << " quantize_row_q n=" << n;
                const size_t yb = row_bytes(f.vec_dot_type, n);
                std::vector<uint8_t> yq(yb), ys(yb);
                f.quantize_row_q_dot(w.data(), yq.data(), n);
                s.quantize_row_q_dot(w.data(), ys.data(), n);
                ASSERT_EQ(yq, ys) << name(c) << " quantize_row_q_dot n=" << n;
                float a = 0, b = 0;
                // Both products read the same two quantized rows, so a difference can only come
                // from the product itself.
                f.vec_dot_q(n, &a, xq.data(), yq.data());
                s.vec_dot_q(n, &b, xq.data(), yq.data());
                // Comparing the bits is stricter than comparing floats: 0 and -0 count as
                // different.
                uint32_t ua, ub;
                memcpy(&ua, &a, 4);
                memcpy(&ub, &b, 4);
                ASSERT_EQ(ua, ub) << name(c) << " vec_dot n=" << n << " kind " << kind << " " << a << " " << b;
            }
        }
    }
}

TEST(GgmlV2Quants, FloatDotProductsGiveTheScalarBits) {
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // Running through each length from 0 to 129 covers the empty row and the leftover elements
    // after full vectors of common widths.
    for (int n = 0; n < 130; n++) {
        std::vector<float> x(n), y(n);
        std::vector<ggml_v2_fp16_t> hx(n), hy(n);
        for (int i = 0; i < n; i++) {
            x[i] = nd(rng);
            y[i] = nd(rng);
            hx[i] = ggml_v2_fp32_to_fp16(x[i]);
            hy[i] = ggml_v2_fp32_to_fp16(y[i]);
        }
        float a, b, c, d;
        ggml_v2_vec_dot_f32(n, &a, x.data(), y.data());
        ggml_v2_vec_dot_f32_scalar(n, &b, x.data(), y.data());
        ggml_v2_vec_dot_f16(n, &c, hx.data(), hy.data());
        ggml_v2_vec_dot_f16_scalar(n, &d, hx.data(), hy.data());
        ASSERT_EQ(memcmp(&a, &b, 4), 0) << n;
        ASSERT_EQ(memcmp(&c, &d, 4), 0) << n;
        double ref = 0, ref16 = 0, mag = 0;
        for (int i = 0; i < n; i++) {
            ref += (double)x[i] * y[i];
            // The reference multiplies the halves after conversion, so the rounding of the inputs
            // to half is not counted as an error of the product.
            ref16 += (double)ggml_v2_fp16_to_fp32(hx[i]) * ggml_v2_fp16_to_fp32(hy[i]);
            mag += std::fabs((double)x[i] * y[i]);
        }
        // The tolerance grows with the sum of absolute products because terms of opposite sign can
        // cancel, leaving a result near 0 that still carries the rounding of large terms.
        EXPECT_NEAR(a, ref, 1e-6 * (mag + 1)) << n;
        EXPECT_NEAR(c, ref16, 1e-6 * (mag + 1)) << n;
    }
}

#if defined(__F16C__)
// The 512-bit products convert the fp16 scales and minima of the blocks with the processor's
// conversion instead of the table: the two must agree on every half that is not a NaN (a NaN
// scale gives a NaN product either way).
TEST(GgmlV2Quants, ProcessorHalfConversionIsTheTableOutsideNaNs) {
    // The counter is wider than 16 bits so that it can reach 65536 and end the loop after all the
    // half patterns.
    for (uint32_t h = 0; h < 65536; h++) {
        const float t = ggml_v2_table_f32_f16[h];
        if (std::isnan(t)) {
            // Only being a NaN is required here, since the two conversions may carry different NaN
            // payload bits.
            ASSERT_TRUE(std::isnan(_cvtsh_ss((unsigned short)h))) << h;
            continue;
        }
        const float p = _cvtsh_ss((unsigned short)h);
        ASSERT_EQ(0, memcmp(&t, &p, 4)) << h;
    }
}
#endif

// ---- dot products against a double reference -------------------------------------------------

// value of element k of a partner row (q8_0, q8_1, q8_1b all start with the f32 scale; quants at 4, 8, 12)
double partner_value(ggml_v2_type t, const uint8_t * row, int k) {
    const size_t bs = ggml_v2_type_size(t);
    // Partner blocks hold 32 values. For q8_0, element 70 is in block 2 at position 6, so its
    // quant is at byte 2 * 36 + 4 + 6 = 82.
    const uint8_t * b = row + (size_t)(k / 32) * bs;
    float d;
    memcpy(&d, b, 4);
    const size_t qoff = t == GGML_V2_TYPE_Q8_0 ? 4 : t == GGML_V2_TYPE_Q8_1 ? 8 : 12;
    return (double)d * (int8_t)b[qoff + k % 32];
}

TEST(GgmlV2Quants, DotProductsMatchADoubleReference) {
    std::mt19937 rng(8);
    const int n = 1024;
    for (const Case & c : kCases) {
        const quantize_fns_t f = ggml_v2_row_fns(c.type, c.unshuffled);
        for (int kind = 0; kind < 4; kind++) {
            const std::vector<float> x = random_row(rng, n, kind);
            const std::vector<float> w = random_row(rng, n, 1);
            std::vector<uint8_t> xq(row_bytes(c.type, n)), yq(row_bytes(f.vec_dot_type, n));
            f.quantize_row_q(x.data(), xq.data(), n);
            f.quantize_row_q_dot(w.data(), yq.data(), n);
            std::vector<float> xd(n);
            // The reference uses the decoded row and the decoded partner, not the original floats,
            // so quantization error drops out and only the arithmetic of the product is measured.
            f.dequantize_row_q(xq.data(), xd.data(), n);
            // rounding scale: the per-block minimum terms are summed in single precision as well
            double ref = 0, mag = 0;
            for (int k = 0; k < n; k++) {
                const double yv = partner_value(f.vec_dot_type, yq.data(), k);
                const double t = (double)xd[k] * yv;
                double bmax = 0;
                // The largest decoded value of the block is used instead of the element itself: a
                // value near 0 can be the sum of a large minimum and a large scaled quant, and
                // each part is rounded at its own size.
                for (int j = k / 32 * 32; j < k / 32 * 32 + 32; j++) bmax = std::max(bmax, (double)std::fabs(xd[j]));
                ref += t;
                mag += bmax * std::fabs(yv);
            }
            float got;
            f.vec_dot_q(n, &got, xq.data(), yq.data());
            EXPECT_NEAR(got, ref, 2e-6 * mag + 1e-6) << name(c) << " kind " << kind;
            // the partner quantization itself stays within half a step of the activations
            for (int k = 0; k < n; k += 97) {
                double amax = 0;
                for (int j = k / 32 * 32; j < k / 32 * 32 + 32; j++) amax = std::max(amax, (double)std::fabs(w[j]));
                EXPECT_LE(std::fabs(partner_value(f.vec_dot_type, yq.data(), k) - w[k]), amax / 127 * 0.5001 + 1e-7);
            }
        }
    }
}

TEST(GgmlV2Quants, Q41DotOfZeroQuantsIsTheMinimumTimesTheScaledSums) {
    for (bool unshuffled : {true, false}) {
        const quantize_fns_t f = ggml_v2_row_fns(GGML_V2_TYPE_Q4_1, unshuffled);
        std::vector<float> x(64);
        // With all quants 0, the product of a block reduces to its minimum times the sum of the
        // partner values. The two blocks use different constants, so mixing up their sums would
        // change the result.
        for (int i = 0; i < 32; i++) x[i] = 1.5f;   // constant blocks: scale 0, quants 0, min = value
        for (int i = 32; i < 64; i++) x[i] = -0.25f;
        std::mt19937 rng(9);
        const std::vector<float> w = random_row(rng, 64, 0);
        std::vector<uint8_t> xq(row_bytes(GGML_V2_TYPE_Q4_1, 64)), yq(row_bytes(f.vec_dot_type, 64));
        f.quantize_row_q(x.data(), xq.data(), 64);
        f.quantize_row_q_dot(w.data(), yq.data(), 64);
        double want = 0;
        const size_t bs = ggml_v2_type_size(f.vec_dot_type);
        for (int b = 0; b < 2; b++) {
            float s0, s1 = 0;
            memcpy(&s0, yq.data() + b * bs + 4, 4);
            // The newer partner block stores one scaled sum at byte 4, so s1 stays 0; the older
            // one stores two, at bytes 4 and 8, which are added to get the total for the block.
            if (!unshuffled) memcpy(&s1, yq.data() + b * bs + 8, 4);
            want += (double)x[b * 32] * ((double)s0 + s1);
        }
        float got;
        f.vec_dot_q(64, &got, xq.data(), yq.data());
        EXPECT_NEAR(got, want, 1e-6) << unshuffled;
    }
}

} // namespace
