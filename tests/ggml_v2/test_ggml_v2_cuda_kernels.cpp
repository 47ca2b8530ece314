// The GPU kernels of both ggml_v2 kernel sets, run on the CPU through the grid emulation, against
// the CPU row functions of the same layout: the dequantizers bit for bit (the forms with a
// minimum up to the one rounding that their fused multiply-add saves), the fused
// matrix-vector kernel against a double-precision dot product of the CPU's values.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-quants.h"
#include "test_ggml_v2_cuda_emulate.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct TablesReady {
    TablesReady() {
        ggml_v2_context * c = ggml_v2_init({16, nullptr, false});
        ggml_v2_free(c);
    }
};
const TablesReady tables_ready;

bool has_min(ggml_v2_type t) {
    return t == GGML_V2_TYPE_Q4_1 || t == GGML_V2_TYPE_Q4_3 || t == GGML_V2_TYPE_Q5_1;
}

std::vector<float> random_values(int n, unsigned seed, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(offset, 1.5f);
    std::vector<float> v((size_t)n);
    for (float & x : v) x = dist(rng);
    return v;
}

// a row of k values of type in the given layout
std::vector<uint8_t> encode(ggml_v2_type type, bool unshuffled, const std::vector<float> & x) {
    const int k = (int)x.size();
    std::vector<uint8_t> q((size_t)k * ggml_v2_type_size(type) / (size_t)ggml_v2_blck_size(type));
    if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(x.data(), (ggml_v2_fp16_t *)q.data(), (size_t)k);
    } else {
        ggml_v2_row_fns(type, unshuffled).quantize_row_q_reference(x.data(), q.data(), k);
    }
    return q;
}

std::vector<float> decode_cpu(ggml_v2_type type, bool unshuffled, const std::vector<uint8_t> & q, int k) {
    std::vector<float> y((size_t)k);
    if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)q.data(), y.data(), (size_t)k);
    } else {
        ggml_v2_row_fns(type, unshuffled).dequantize_row_q(q.data(), y.data(), k);
    }
    return y;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST(GgmlV2CudaKernels, HalfConversionIsExactForEveryPattern) {
    for (uint32_t h = 0; h < 65536; h++) {
        const float gpu = v2_kernels::half_to_float((uint16_t)h);
        const float cpu = ggml_v2_fp16_to_fp32_scalar((ggml_v2_fp16_t)h);
        if (std::isnan(cpu)) {
            ASSERT_TRUE(std::isnan(gpu)) << h;
        } else {
            ASSERT_EQ(bits(gpu), bits(cpu)) << h;
        }
    }
}

struct DequantCase {
    ggml_v2_type type;
    bool legacy; // the legacy set (older layout), else the current set (newer layout)
};

const DequantCase kDequant[] = {
    {GGML_V2_TYPE_Q4_0, false}, {GGML_V2_TYPE_Q4_1, false}, {GGML_V2_TYPE_Q5_0, false},
    {GGML_V2_TYPE_Q5_1, false}, {GGML_V2_TYPE_Q8_0, false}, {GGML_V2_TYPE_F16, false},
    {GGML_V2_TYPE_Q4_0, true},  {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q4_2, true},
    {GGML_V2_TYPE_Q4_3, true},  {GGML_V2_TYPE_Q5_0, true},  {GGML_V2_TYPE_Q5_1, true},
    {GGML_V2_TYPE_Q8_0, true},  {GGML_V2_TYPE_F16, true},
};

class Dequantize : public ::testing::TestWithParam<DequantCase> {};

// Every value of the row is written, nothing past it, and each equals the CPU's value.
TEST_P(Dequantize, MatchesTheCpuRowFunction) {
    const DequantCase c = GetParam();
    // 11 blocks of 32: not a multiple of the 256 values of a block of the current set's grid
    for (int k : {352, 1024}) {
        const std::vector<float> x = random_values(k, 7u + (unsigned)k, has_min(c.type) ? 2.0f : 0.0f);
        const std::vector<uint8_t> q = encode(c.type, !c.legacy, x);
        const std::vector<float> cpu = decode_cpu(c.type, !c.legacy, q, k);
        float maxabs = 0.0f;
        for (float v : cpu) maxabs = std::fmax(maxabs, std::fabs(v));

        const float sentinel = -12345.0f;
        std::vector<float> gpu((size_t)k + 64, sentinel);
        v2_emulate::row_fn f = c.legacy ? v2_emulate::legacy_row_of(c.type) : v2_emulate::current_row(c.type);
        ASSERT_NE(f, nullptr);
        f(q.data(), gpu.data(), k);

        for (int i = k; i < k + 64; i++) ASSERT_EQ(gpu[(size_t)i], sentinel) << "written past the row at " << i;
        for (int i = 0; i < k; i++) {
            ASSERT_NE(gpu[(size_t)i], sentinel) << "value " << i << " not written";
            if (has_min(c.type)) {
                // the device form rounds q * d + m once, the CPU form twice
                const float bound = 4.0f * FLT_EPSILON * maxabs;
                ASSERT_NEAR(gpu[(size_t)i], cpu[(size_t)i], bound) << i;
            } else {
                ASSERT_EQ(bits(gpu[(size_t)i]), bits(cpu[(size_t)i])) << i;
            }
        }
    }
}

void PrintTo(const DequantCase & c, std::ostream * os) {
    *os << (c.legacy ? "legacy " : "current ") << ggml_v2_type_name(c.type);
}

std::string dequant_name(const ::testing::TestParamInfo<DequantCase> & p) {
    return std::string(p.param.legacy ? "legacy_" : "current_") + ggml_v2_type_name(p.param.type);
}

INSTANTIATE_TEST_SUITE_P(Sets, Dequantize, ::testing::ValuesIn(kDequant), dequant_name);

// The older layout's q5_0 keeps the fifth bit of value 2j + 1 in bit 2j + 1 of high_bits: a
// block whose only set high bit is bit 3 raises value 3 alone.
TEST(GgmlV2CudaKernels, LegacyQ5_0ReadsTheFifthBitOfItsOwnValue) {
    ggml_v2_block_q5_0 b;
    memset(&b, 0, sizeof(b));
    b.scale = ggml_v2_fp32_to_fp16(1.0f);
    b.high_bits[0] = 1u << 3;
    float y[32];
    v2_kernels::dequantize_block_q5_0(&b, y, 0);
    for (int j = 0; j < 32; j++) {
        EXPECT_EQ(y[j], j == 3 ? 0.0f : -16.0f) << j;
    }
}

struct DmmvCase {
    ggml_v2_type type;
    int ncols;
};

const DmmvCase kDmmv[] = {
    {GGML_V2_TYPE_Q4_0, 96}, {GGML_V2_TYPE_Q4_1, 96}, {GGML_V2_TYPE_Q5_0, 96}, {GGML_V2_TYPE_Q5_1, 96},
    {GGML_V2_TYPE_Q8_0, 96}, {GGML_V2_TYPE_F16, 96},  {GGML_V2_TYPE_Q4_0, 512}, {GGML_V2_TYPE_Q5_1, 4096},
    {GGML_V2_TYPE_Q8_0, 64}, {GGML_V2_TYPE_F16, 32},
};

class MatVec : public ::testing::TestWithParam<DmmvCase> {};

// The fused kernel sums exactly ncols products per row (buffers of exactly the row's size, so a
// read past them is an address-sanitizer fault), close to the exact dot product of the CPU's
// dequantized row with y.
TEST_P(MatVec, SumsEveryColumnOfEachRow) {
    const DmmvCase c = GetParam();
    const int nrows = 5;
    const std::vector<float> w = random_values(nrows * c.ncols, 11u + (unsigned)c.ncols);
    const std::vector<float> y = random_values(c.ncols, 13u);
    const std::vector<uint8_t> q = encode(c.type, true, w);
    const std::vector<float> deq = decode_cpu(c.type, true, q, nrows * c.ncols);

    std::vector<float> dst((size_t)nrows, NAN);
    v2_emulate::current_dmmv(c.type)(q.data(), y.data(), dst.data(), c.ncols, nrows);
    for (int r = 0; r < nrows; r++) {
        double exact = 0.0, mag = 0.0;
        for (int i = 0; i < c.ncols; i++) {
            const double p = (double)deq[(size_t)(r * c.ncols + i)] * (double)y[(size_t)i];
            exact += p;
            mag += std::fabs(p);
        }
        EXPECT_NEAR(dst[(size_t)r], exact, 1e-5 * mag + 1e-6) << "row " << r;
    }
}

void PrintTo(const DmmvCase & c, std::ostream * os) {
    *os << ggml_v2_type_name(c.type) << " x " << c.ncols;
}

std::string dmmv_name(const ::testing::TestParamInfo<DmmvCase> & p) {
    return std::string(ggml_v2_type_name(p.param.type)) + "_" + std::to_string(p.param.ncols);
}

INSTANTIATE_TEST_SUITE_P(Current, MatVec, ::testing::ValuesIn(kDmmv), dmmv_name);

} // namespace
