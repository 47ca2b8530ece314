// ggml_v2: fp16 conversion and tables, type traits, contexts and arenas, element access, graph
// building and work-buffer planning, layout switch, GPU seam of a CPU build.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-quants.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds one library context for a scope. With buf null the library finds the arena memory itself;
// otherwise the caller's buffer must outlive the holder. Tensors live in that arena, so none may
// be used after the holder is gone. A failed init leaves ctx null, which the destructor may pass
// on, since the library's free accepts null.
struct Ctx {
    ggml_v2_context * ctx;
    explicit Ctx(size_t size, void * buf = nullptr, bool headers_only = false) {
        ggml_v2_init_params p = {size, buf, headers_only};
        ctx = ggml_v2_init(p);
    }
    ~Ctx() { ggml_v2_free(ctx); }
    operator ggml_v2_context *() const { return ctx; }
};

// Comparing patterns instead of values tells -0 from +0 and lets a NaN equal itself, which == on
// floats cannot do.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Turns any 32-bit pattern into a float, so random integers reach NaNs, infinities and subnormals
// as well as ordinary numbers.
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// exact value of an fp16 pattern, computed independently of the library
double fp16_value(uint16_t h) {
    // One sign bit, five exponent bits, ten mantissa bits. For 0x2e66 this gives s = 0, e = 11, m
    // = 614, hence (1 + 614/1024) * 2^-4, about 0.099976.
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    // Exponent 0 has no implicit leading one: the value is m steps of 2^-24, which also covers
    // zero.
    if (e == 0) v = std::ldexp((double)m, -24);
    else if (e == 31) v = m ? NAN : INFINITY;
    else v = std::ldexp(1.0 + m / 1024.0, e - 15);
    return s ? -v : v;
}

// SetUp runs before each test of the fixture, so a test can run alone or in any order and still
// find the tables filled. The context is freed at once; the tables stay valid without it.
struct Fp16Init : ::testing::Test {
    void SetUp() override { Ctx c(16); } // the first init fills the tables
};

// ---- fp16 ------------------------------------------------------------------------------------

TEST_F(Fp16Init, AllPatternsDecodeExactlyAndRoundTrip) {
    // The counter is wider than 16 bits because a uint16_t would wrap from 65535 to 0 and the loop
    // would not end.
    for (uint32_t i = 0; i < 65536; i++) {
        const uint16_t h = (uint16_t)i;
        const float f = ggml_v2_fp16_to_fp32(h);
        const double want = fp16_value(h);
        // Compared as bits, so the two decoders must agree on the sign of zero and on NaN payloads
        // too.
        EXPECT_EQ(bits(f), bits(ggml_v2_fp16_to_fp32_scalar(h))) << i;
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(f)) << i;
            // NaN stays NaN in both conversions, sign kept
            const uint16_t back = ggml_v2_fp32_to_fp16(f);
            // All exponent bits set with a nonzero mantissa is a NaN; with a zero mantissa it
            // would have turned into an infinity.
            EXPECT_EQ(back & 0x7c00, 0x7c00);
            EXPECT_NE(back & 0x3ff, 0);
            EXPECT_EQ(back, ggml_v2_fp32_to_fp16_scalar(f));
        } else {
            // This equality of values treats -0 and +0 as the same. The pattern comparisons after
            // it separate them, as 0x8000 must come back as 0x8000.
            ASSERT_EQ((double)f, want) << i;
            ASSERT_EQ(ggml_v2_fp32_to_fp16(f), h) << i;
            ASSERT_EQ(ggml_v2_fp32_to_fp16_scalar(f), h) << i;
        }
    }
}

TEST_F(Fp16Init, RoundingMatchesNearestEvenOnMidpointsAndRandomFloats) {
    // every midpoint between neighbouring finite halves rounds to the even one
    for (uint32_t i = 0; i < 0x7bff; i++) {
        // For positive halves the next pattern is the next larger value, even across an exponent
        // step. The last i is 0x7bfe, so hi is at most 0x7bff, the largest finite half.
        const double lo = fp16_value((uint16_t)i), hi = fp16_value((uint16_t)(i + 1));
        const float mid = (float)((lo + hi) / 2); // exact in float
        // Even means that the lowest pattern bit is 0. For i = 0 the midpoint 2^-25 goes down to
        // pattern 0; for i = 1 the midpoint 1.5 * 2^-24 goes up to pattern 2.
        const uint16_t want = (i & 1) ? (uint16_t)(i + 1) : (uint16_t)i;
        ASSERT_EQ(ggml_v2_fp32_to_fp16(mid), want) << i;
        ASSERT_EQ(ggml_v2_fp32_to_fp16_scalar(mid), want) << i;
        ASSERT_EQ(ggml_v2_fp32_to_fp16(-mid), want | 0x8000) << i;
    }
    std::mt19937 rng(1);
    for (int i = 0; i < 200000; i++) {
        // Most of these patterns have no expected value worked out here; the check is that both
        // conversions give the same result, NaNs included.
        const float f = from_bits(rng());
        ASSERT_EQ(ggml_v2_fp32_to_fp16(f), ggml_v2_fp32_to_fp16_scalar(f)) << std::hex << bits(f);
    }
    // 65520 lies halfway between 65504, the largest finite half, and 65536. The tie goes to the
    // even pattern, which is infinity.
    EXPECT_EQ(ggml_v2_fp32_to_fp16(65520.0f), 0x7c00);
    // 0.1 * 2^14 is 1638.4, which rounds to 1638 = 1024 + 614, and 614 is the mantissa 0x266.
    EXPECT_EQ(ggml_v2_fp32_to_fp16(0.1f), 0x2e66);
    // 1e-8 is below 2^-25, half of the smallest subnormal, so it rounds to zero.
    EXPECT_EQ(ggml_v2_fp32_to_fp16(1e-8f), 0x0000);
}

TEST_F(Fp16Init, RowConversionAgreesWithScalarForEveryLength) {
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0.0f, 100.0f);
    // The lengths cover the empty row, rows shorter than 8, whole multiples of 8, and multiples
    // with 1 to 4 elements left over, so a conversion working in groups has its remainder tested
    // too.
    for (int n : {0, 1, 3, 7, 8, 11, 12, 19, 64, 67}) {
        std::vector<float> x(n);
        for (auto & v : x) v = nd(rng);
        // The extra slot holds a marker that a write beyond n elements would destroy.
        std::vector<ggml_v2_fp16_t> h(n + 1, 0xabcd);
        ggml_v2_fp32_to_fp16_row(x.data(), h.data(), n);
        for (int i = 0; i < n; i++) EXPECT_EQ(h[i], ggml_v2_fp32_to_fp16_scalar(x[i]));
        EXPECT_EQ(h[n], 0xabcd); // nothing past the row
        std::vector<float> y(n);
        ggml_v2_fp16_to_fp32_row(h.data(), y.data(), n);
        for (int i = 0; i < n; i++) EXPECT_EQ(y[i], ggml_v2_fp16_to_fp32_scalar(h[i]));
    }
}

TEST_F(Fp16Init, FunctionTablesFollowTheirFormulas) {
    // The index is the fp16 pattern of the argument, so entry 0 belongs to x = +0: e^0 is 1,
    // stored as 0x3c00, and GELU of 0 is 0.
    EXPECT_EQ(ggml_v2_table_exp_f16[0], 0x3c00);
    EXPECT_EQ(ggml_v2_table_gelu_f16[0], 0);
    const double c = std::sqrt(2.0 / M_PI);
    // Every seventh pattern is tried, which still reaches both signs and the whole exponent range.
    for (uint32_t i = 0; i < 65536; i += 7) {
        const double x = fp16_value((uint16_t)i);
        if (!std::isfinite(x) || std::fabs(x) > 10) continue;
        // GELU in its tanh approximation, so the table must follow this formula and not the one
        // with the error function.
        const double g = 0.5 * x * (1 + std::tanh(c * x * (1 + 0.044715 * x * x)));
        const double s = x / (1 + std::exp(-x));
        const double e = std::exp(x);
        // a table entry is the function at a half-precision argument, stored in half: 2^-11 of the
        // value plus the slope times the argument's rounding (tested at half values: none): 4 units
        const double tol = 2e-3;
        // GELU and SiLU pass through zero, where a purely relative bound would shrink to nothing,
        // hence the added 1.
        EXPECT_NEAR(fp16_value(ggml_v2_table_gelu_f16[i]), g, tol * (1 + std::fabs(g))) << x;
        EXPECT_NEAR(fp16_value(ggml_v2_table_silu_f16[i]), s, tol * (1 + std::fabs(s))) << x;
        if (e < 60000) {
            // The relative bound holds even among subnormal results: near x = -10, e^x is about
            // 4.5e-5, the rounding error is at most 2^-25, about 3e-8, and the bound is about
            // 9e-8.
            EXPECT_NEAR(fp16_value(ggml_v2_table_exp_f16[i]), e, tol * e) << x;
        }
    }
}

// ---- traits ----------------------------------------------------------------------------------

TEST(GgmlV2Traits, SizesNamesAndWeightTypes) {
    // blck is the number of elements in a block and size the bytes of one block; plain types have
    // blocks of one element.
    struct Row { ggml_v2_type t; int blck; size_t size; const char * name; bool q; };
    const Row rows[] = {
        {GGML_V2_TYPE_F32, 1, 4, "f32", false},    {GGML_V2_TYPE_F16, 1, 2, "f16", false},
        {GGML_V2_TYPE_Q4_0, 32, 20, "q4_0", true}, {GGML_V2_TYPE_Q4_1, 32, 24, "q4_1", true},
        {GGML_V2_TYPE_Q4_2, 16, 10, "q4_2", true}, {GGML_V2_TYPE_Q4_3, 16, 12, "q4_3", true},
        {GGML_V2_TYPE_Q5_0, 32, 22, "q5_0", true}, {GGML_V2_TYPE_Q5_1, 32, 24, "q5_1", true},
        {GGML_V2_TYPE_Q8_0, 32, 36, "q8_0", true}, {GGML_V2_TYPE_Q8_1, 32, 40, "q8_1", true},
        {GGML_V2_TYPE_I8, 1, 1, "i8", false},      {GGML_V2_TYPE_I16, 1, 2, "i16", false},
        {GGML_V2_TYPE_I32, 1, 4, "i32", false},    {GGML_V2_TYPE_Q8_1B, 32, 44, "q8_1b", true},
    };
    for (const Row & r : rows) {
        EXPECT_EQ(ggml_v2_blck_size(r.t), r.blck);
        EXPECT_EQ(ggml_v2_type_size(r.t), r.size);
        EXPECT_STREQ(ggml_v2_type_name(r.t), r.name);
        EXPECT_EQ(ggml_v2_is_quantized(r.t), r.q);
    }
    // Bytes per element: 10 / 16 = 0.625 for Q4_2 and 44 / 32 = 1.375 for Q8_1B.
    EXPECT_FLOAT_EQ(ggml_v2_type_sizef(GGML_V2_TYPE_Q4_2), 0.625f);
    EXPECT_FLOAT_EQ(ggml_v2_type_sizef(GGML_V2_TYPE_Q8_1B), 1.375f);

    // The position is the ftype number. GGML_V2_TYPE_COUNT stands at 4 and 10, numbers that name
    // no single weight type, and is also the answer for numbers outside the list.
    const int want[] = {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1,
                        GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q8_0,
                        GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_COUNT};
    for (int f = 0; f <= 10; f++) {
        EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)f), want[f]) << f;
    }
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)-1), GGML_V2_TYPE_COUNT);
    EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype)12345), GGML_V2_TYPE_COUNT);

    EXPECT_STREQ(ggml_v2_op_label(GGML_V2_OP_MAP_BINARY), "MAP_BINARY");
    // The expected text has one literal backslash before the >, while the ACC symbol below has
    // none; both are compared as they stand.
    EXPECT_STREQ(ggml_v2_op_symbol(GGML_V2_OP_CPY), "x-\\>y");
    EXPECT_STREQ(ggml_v2_op_symbol(GGML_V2_OP_ACC), "view(x,nb,offset)+=y->x");
}

TEST(GgmlV2Traits, CpuBuildAnswersNoGpu) {
    Ctx c(1024);
    EXPECT_FALSE(ggml_v2_cuda_available());
    // The build flags tell whether the CUDA path is compiled in; without a device it stays unused.
#ifdef QLMK_CUDA
    const int built_with_cublas = 1;
#else
    const int built_with_cublas = 0;
#endif
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), built_with_cublas);
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), built_with_cublas);
    EXPECT_EQ(ggml_v2_cpu_has_avx2(), 1);
    // Without a device the host allocation yields null, and the matching free has to accept that
    // null.
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    ggml_v2_cuda_host_free(nullptr);
    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4);
    // The address is kept from before the call, so the checks can show that the transform left
    // both the data and the backend of the tensor alone.
    void * data = t->data;
    ggml_v2_cuda_transform_tensor(t);
    EXPECT_EQ(t->data, data);
    EXPECT_EQ(t->backend, GGML_V2_BACKEND_CPU);
}

// ---- layout switch ---------------------------------------------------------------------------

TEST(GgmlV2Switch, SelectsTheRowFunctionTable) {
    // The switch is global to the process and decides which function table later lookups read. The
    // test leaves it at false, the setting that the other tests here also restore.
    SetQuantsUnshuffled(true);
    EXPECT_TRUE(GetQuantsUnshuffled());
    EXPECT_EQ(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1).vec_dot_type, GGML_V2_TYPE_Q8_1);
    // A null vec_dot_q means that the layout offers no dot product for the type: Q4_2 has one only
    // with the switch off.
    EXPECT_EQ(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_2).vec_dot_q, nullptr);
    SetQuantsUnshuffled(false);
    EXPECT_FALSE(GetQuantsUnshuffled());
    EXPECT_EQ(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1).vec_dot_type, GGML_V2_TYPE_Q8_1B);
    EXPECT_NE(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_2).vec_dot_q, nullptr);
    // index 13: empty in the newer table whatever the switch, Q8_1B record in the older one
    const quantize_fns_t n13 = ggml_v2_internal_get_quantize_fn(13);
    EXPECT_EQ(n13.quantize_row_q, nullptr);
    EXPECT_EQ(n13.vec_dot_type, 0);
    const quantize_fns_t o13 = ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q8_1B);
    EXPECT_NE(o13.quantize_row_q, nullptr);
    EXPECT_EQ(o13.vec_dot_type, GGML_V2_TYPE_Q8_1B);
}

// Index 13 is accepted in the test above and 14 must abort, which pins the bound exactly. The
// pattern leaves the line number open, so the assertion may move within its source.
TEST(GgmlV2SwitchDeath, InternalTableIndexIsChecked) {
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(14), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: i < GGML_V2_TYPE_COUNT");
}

// ---- contexts --------------------------------------------------------------------------------

TEST(GgmlV2Context, ArenaLayoutAndCosts) {
    // The buffer is larger than the size passed in because the library rounds 1000 up to 1008 and
    // uses all of it.
    alignas(16) static unsigned char buf[4096];
    Ctx c(1000, buf);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(c), 0u);
    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    // A tensor costs 256 bytes of bookkeeping plus its data rounded up to 16: 10 floats are 40
    // bytes, rounded to 48, so 256 + 48 = 304.
    EXPECT_EQ(ggml_v2_used_mem(c), 304u);
    EXPECT_EQ((unsigned char *)t->data, buf + 256);
    // The tensor header starts 32 bytes into the arena, after the object record, and the data
    // follows at 256.
    EXPECT_EQ((unsigned char *)t, buf + 32);
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_Q4_0, 64, 3);
    ASSERT_NE(q, nullptr);
    // Strides of a quantized tensor count blocks: nb[0] is one block of 20 bytes, a row of 64
    // values is two blocks or 40 bytes, and three rows take 120. The arena charges 128 for them
    // after rounding.
    EXPECT_EQ(q->nb[0], 20u);
    EXPECT_EQ(q->nb[1], 40u);
    EXPECT_EQ(q->nb[2], 120u);
    EXPECT_EQ(q->nb[3], 120u);
    EXPECT_EQ(ggml_v2_used_mem(c), 304u + 256 + 128);
    // the capacity is 1008 (1000 rounded up): exactly 1008 - 688 - 256 = 64 bytes of data fit
    ggml_v2_tensor * fit = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I8, 64);
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(c), 1008u);
}

// A failed allocation must not move the arena's end. The capacity is 600 rounded up to 608, and
// the first tensor takes 256 + 64 = 320 of it.
TEST(GgmlV2Context, FullArenaPrintsTheMessageAndLeavesTheContextUnchanged) {
    Ctx c(600);
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 16);
    ASSERT_NE(a, nullptr);
    const size_t used = ggml_v2_used_mem(c);
    testing::internal::CaptureStdout();
    ggml_v2_tensor * b = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b, nullptr);
    // Needed counts what is already in use: 320 + 256 + 4000 = 4576.
    EXPECT_EQ(out, "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 4576, "
                   "available 608)\n");
    EXPECT_EQ(ggml_v2_used_mem(c), used);

    // constructors give NULL: result does not fit, or the parameter tensor after it does not
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_add(c, a, a), nullptr);
    // The view needs only a 256-byte header and fits, bringing the use to 576; the parameter
    // tensor then does not, so the call returns null although the view stays in the arena.
    EXPECT_EQ(ggml_v2_rope_inplace(c, a, 0, 16, 0), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_v2_used_mem(c), used + 256); // the view made before the parameter tensor failed
}

TEST(GgmlV2Context, HeadersOnlyAndScratch) {
    {
        // The 40000 bytes of data would not fit in 1024, but a headers-only context charges just
        // the 256 bytes of bookkeeping and leaves data null.
        Ctx c(1024, nullptr, true);
        ggml_v2_tensor * t = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 100, 100);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(ggml_v2_used_mem(c), 256u);
    }
    Ctx c(2048);
    std::vector<unsigned char> sbuf(64);
    // The call returns the offset reached in the previous scratch buffer, 0 here as none was set.
    // While a scratch is set, tensor data goes there and the header still goes to the arena.
    EXPECT_EQ(ggml_v2_set_scratch(c, {0, sbuf.size(), sbuf.data()}), 0u);
    ggml_v2_tensor * t = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, sbuf.data());
    EXPECT_EQ(ggml_v2_used_mem(c), 256u);
    // scalar constructors always go to the arena
    ggml_v2_tensor * s = ggml_v2_new_f32(c, 2.5f);
    // 256 for the header and 4 bytes of data rounded up to 16 make 272.
    EXPECT_EQ(ggml_v2_used_mem(c), 256u + 272);
    EXPECT_EQ(ggml_v2_get_f32_1d(s, 0), 2.5f);
    // scratch exhausted
    testing::internal::CaptureStdout();
    // 400 bytes are asked for, with 48 of the 64 left.
    EXPECT_EQ(ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n");
    // The offset is 16, from the one tensor that went to the scratch: neither the scalar nor the
    // failed request moved it. The null buffer switches back to the arena.
    EXPECT_EQ(ggml_v2_set_scratch(c, {0, 0, nullptr}), 16u);

    // a tensor that fits the scratch but whose header does not fit the arena
    Ctx small(300);
    ggml_v2_new_tensor_1d(small, GGML_V2_TYPE_I8, 16); // 272 of 304
    ggml_v2_set_scratch(small, {0, sbuf.size(), sbuf.data()});
    testing::internal::CaptureStdout();
    // The header alone would bring the arena to 272 + 256 = 528, above its 304. The 16 bytes of
    // data would have fitted the scratch.
    EXPECT_EQ(ggml_v2_new_tensor_1d(small, GGML_V2_TYPE_F32, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed 528, available 304)\n");
    EXPECT_EQ(ggml_v2_set_scratch(small, {0, 0, nullptr}), 0u); // offset did not move
}

TEST(GgmlV2Context, SixtyFourSlots) {
    std::vector<ggml_v2_context *> v;
    // Takes every slot the library has, which works only if no other context is alive in the
    // process at this point.
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        v.push_back(ggml_v2_init({16, nullptr, false}));
        ASSERT_NE(v.back(), nullptr);
    }
    EXPECT_EQ(ggml_v2_init({16, nullptr, false}), nullptr);
    ggml_v2_context * freed = v[10];
    ggml_v2_free(freed);
    ggml_v2_free(nullptr);
    ggml_v2_free((ggml_v2_context *)&v); // unknown pointer: ignored
    ggml_v2_context * again = ggml_v2_init({16, nullptr, false});
    // The slot just freed is the only one open, so the new context has to be the same pointer.
    EXPECT_EQ(again, freed);
    v[10] = again;
    // All slots are given back; otherwise the tests that follow could not create a context.
    for (auto * c : v) ggml_v2_free(c);
}

TEST(GgmlV2Context, NamesViewsAndDups) {
    Ctx c(1 << 16);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F16, 6, 4);
    const std::string forty(40, 'n');
    // A longer name is cut to 31 characters, not refused.
    EXPECT_EQ(std::string(ggml_v2_set_name(a, forty.c_str())), std::string(31, 'n'));
    ggml_v2_tensor * tr = ggml_v2_transpose(c, a);
    // A view takes over the swapped strides and the data of the transposed tensor, while a dup
    // takes its shape only and gets packed storage of its own.
    ggml_v2_tensor * v = ggml_v2_view_tensor(c, tr);
    ggml_v2_tensor * d = ggml_v2_dup_tensor(c, tr);
    EXPECT_EQ(v->nb[0], a->nb[1]);
    EXPECT_EQ(v->nb[1], a->nb[0]);
    EXPECT_EQ(v->data, a->data);
    EXPECT_TRUE(ggml_v2_is_contiguous(d));
    EXPECT_NE(d->data, a->data);
    // Arguments after the tensor are 8 elements per row, 4 rows, a row stride of 64 bytes and an
    // offset of 32 bytes. The higher strides follow from the row stride: 64 * 4 = 256.
    ggml_v2_tensor * v2d = ggml_v2_view_2d(c, a, 8, 4, 64, 32);
    EXPECT_EQ(v2d->nb[1], 64u);
    EXPECT_EQ(v2d->nb[2], 256u);
    EXPECT_EQ(v2d->nb[3], 256u);
    EXPECT_EQ((char *)v2d->data, (char *)a->data + 32);
    // Axes 1 and 2 change places. The source has strides 4, 8 and 24, so the result has sizes 2,
    // 5, 3 and strides 4, 24, 8 with no data moved.
    ggml_v2_tensor * p = ggml_v2_permute(c, ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, 2, 3, 5), 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 5);
    EXPECT_EQ(p->ne[2], 3);
    EXPECT_EQ(p->nb[1], 24u);
    EXPECT_EQ(p->nb[2], 8u);
}

// ---- element access --------------------------------------------------------------------------

TEST(GgmlV2Elements, SizesFillsAndConversions) {
    Ctx c(1 << 20);
    EXPECT_EQ(ggml_v2_nbytes(ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_Q4_1, 4096, 2)), 6144u);
    EXPECT_EQ(ggml_v2_nbytes(ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_Q4_2, 48)), 30u);
    EXPECT_EQ(ggml_v2_element_size(ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_Q8_0, 32)), 36u);

    // Conversion to an integer type drops the fraction, so -2.7 becomes -2 and not -3.
    ggml_v2_tensor * i32 = ggml_v2_set_f32(ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_I32, 3, 2), -2.7f);
    ggml_v2_tensor * f16 = ggml_v2_set_f32(ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F16, 3, 2), -2.7f);
    // Values too large for the type keep their low bits: 300 - 256 = 44 in I8, and -70000 + 65536
    // = -4464 in I16.
    ggml_v2_tensor * i8 = ggml_v2_set_i32(ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_I8, 5, 3), 300);
    ggml_v2_tensor * i16 = ggml_v2_set_i32(ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I16, 5), -70000);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(ggml_v2_get_i32_1d(i32, i), -2);
        EXPECT_EQ(((ggml_v2_fp16_t *)f16->data)[i], ggml_v2_fp32_to_fp16(-2.7f));
    }
    for (int i = 0; i < 15; i++) EXPECT_EQ(ggml_v2_get_i32_1d(i8, i), 44);
    EXPECT_EQ(ggml_v2_get_i32_1d(i16, 4), (int16_t)(-70000));
    ggml_v2_set_f32_1d(i8, 2, -3.9f);
    EXPECT_EQ(ggml_v2_get_f32_1d(i8, 2), -3.0f);
    ggml_v2_set_i32_1d(f16, 1, 7);
    EXPECT_EQ(ggml_v2_get_f32_1d(f16, 1), 7.0f);
    ggml_v2_set_f32_1d(f16, 0, 1.7f);
    EXPECT_EQ(ggml_v2_get_i32_1d(f16, 0), 1);
}

TEST(GgmlV2ElementsDeath, BrokenInvariantsAbortWithTheirText) {
    // Each death statement runs in a child process, so it builds its own context and the abort
    // leaves this process untouched. Here the Q4_0 tensor has no single-element access.
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_get_i32_1d(ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_Q4_0, 32), 0);
    }, "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
    // After the transpose nb[0] is the old row stride of 8 bytes, not the 2 bytes of one half, so
    // flat indexing would be wrong.
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_get_f32_1d(ggml_v2_transpose(c, ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F16, 4, 4)), 0);
    }, "tensor->nb\\[0\\] == sizeof\\(ggml_v2_fp16_t\\)");
    // The 4 x 4 shapes would fit each other; the transposed first operand is what is refused.
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 4);
        ggml_v2_mul_mat(c, ggml_v2_transpose(c, a), a);
    }, "!ggml_v2_is_transposed\\(a\\)");
    // The transposed b has rows of 32 values against rows of 64 in a, so the inner sizes differ.
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_mul_mat(c, ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 64, 4),
                        ggml_v2_transpose(c, ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 32)));
    }, "ggml_v2_can_mul_mat\\(a, b\\)");
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_permute(c, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4), 0, 0, 1, 2);
    }, "axis0 != axis1");
    EXPECT_DEATH({
        Ctx c(1 << 16);
        ggml_v2_rope(c, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 64), -1, 64, 0);
    }, "n_past >= 0");
}

// An empty context, so nothing stands between the heading and the end mark. The pointer is
// formatted here with %p as well, which avoids assuming how the platform prints it.
TEST(GgmlV2Elements, PrintObjects) {
    Ctx c(1024);
    testing::internal::CaptureStdout();
    ggml_v2_print_objects(c);
    const std::string out = testing::internal::GetCapturedStdout();
    char want[128];
    snprintf(want, sizeof want, "ggml_v2_print_objects: objects in context %p:\nggml_v2_print_objects: --- end ---\n",
             (void *)c.ctx);
    EXPECT_EQ(out, want);
}

// ---- graphs ----------------------------------------------------------------------------------

TEST(GgmlV2Graph, BuildOrderAndLeafs) {
    Ctx c(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 8, 3);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 8, 2);
    ggml_v2_tensor * m = ggml_v2_mul_mat(c, a, b);
    // Rows of a and rows of b are multiplied pairwise, so the result has one column entry per row
    // of a (3) and one row per row of b (2).
    EXPECT_EQ(m->ne[0], 3);
    EXPECT_EQ(m->ne[1], 2);
    EXPECT_EQ(m->n_dims, 2);
    auto g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(m);
    EXPECT_EQ(g->thread_count, 4);
    EXPECT_EQ(g->n_nodes, 1);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    // Expanding with a tensor already in the graph must add nothing, or it would be computed
    // twice.
    ggml_v2_build_forward_expand(g.get(), m);
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 2);

    ggml_v2_tensor * p = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_param(c, p);
    ggml_v2_tensor * s = ggml_v2_sqr(c, p);
    ASSERT_NE(s->grad, nullptr);
    *g = ggml_v2_build_forward(s);
    EXPECT_EQ(g->n_nodes, 2); // p (op NONE but with a gradient) is a node
    EXPECT_EQ(g->nodes[0], p);
    // grads runs parallel to nodes: entry 1 belongs to s, which comes after its operand p.
    EXPECT_EQ(g->grads[1], s->grad);

    // repeat with equal shapes and no gradient is the operand itself
    EXPECT_EQ(ggml_v2_repeat(c, a, a), a);
    // p carries a gradient, so repeat has to make a new tensor even though the shapes are equal.
    EXPECT_NE(ggml_v2_repeat(c, p, p), p);
    // in-place softmax keeps a gradient, in-place GELU does not
    EXPECT_NE(ggml_v2_soft_max_inplace(c, p)->grad, nullptr);
    EXPECT_EQ(ggml_v2_gelu_inplace(c, p)->grad, nullptr);
    // cpy writes into b's data
    ggml_v2_tensor * dst = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F16, 24);
    // The shapes differ, 8 x 3 against 24, but the element counts match, which is enough for a
    // copy.
    EXPECT_EQ(ggml_v2_cpy(c, a, dst)->data, dst->data);
    ggml_v2_tensor * d = ggml_v2_diag(c, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 5));
    EXPECT_EQ(d->n_dims, 2);
    EXPECT_EQ(d->ne[1], 5);
    ggml_v2_tensor * s2 = ggml_v2_set_2d_inplace(c, a, ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4), 32, 8);
    // The options tensor holds integers, and the fifth is 1 for this in-place call; accordingly
    // the result shares the data of a.
    EXPECT_EQ(((int32_t *)s2->opt[0]->data)[4], 1);
    EXPECT_EQ(s2->data, a->data);
}

TEST(GgmlV2Graph, WorkBufferFollowsThePartnerTypeOfTheLayout) {
    // need is the space for src1 converted to the type that the weight type's dot product takes,
    // before the extra for threads.
    struct Row { ggml_v2_type t; bool unshuffled; size_t need; };
    // b has 32768 values. As fp16 they take 2 bytes each, 65536; in blocks of 32 they make 1024
    // blocks, of 36 bytes for Q8_0, 40 for Q8_1 and 44 for Q8_1B. F32 weights need no conversion
    // and so no buffer.
    const Row rows[] = {
        {GGML_V2_TYPE_F16, true, 65536}, {GGML_V2_TYPE_Q4_0, false, 36864}, {GGML_V2_TYPE_Q4_0, true, 36864},
        {GGML_V2_TYPE_Q4_1, true, 40960}, {GGML_V2_TYPE_Q4_1, false, 45056}, {GGML_V2_TYPE_F32, true, 0},
    };
    for (const Row & r : rows) {
        for (int n : {1, 3}) {
            // Has to come before the graph is computed, because the switch decides the partner
            // type and with it the size.
            SetQuantsUnshuffled(r.unshuffled);
            Ctx c(1 << 20);
            ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, r.t, 4096, 2);
            ggml_v2_tensor * b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4096, 8);
            memset(a->data, 0, ggml_v2_nbytes(a));
            memset(b->data, 0, ggml_v2_nbytes(b));
            auto g = std::make_unique<ggml_v2_cgraph>();
            *g = ggml_v2_build_forward(ggml_v2_mul_mat(c, a, b));
            g->thread_count = n;
            ggml_v2_graph_compute(c, g.get());
            if (r.need == 0) {
                EXPECT_EQ(g->work_tensor, nullptr);
            } else {
                ASSERT_NE(g->work_tensor, nullptr);
                // Each thread beyond the first adds 64 bytes, so three threads add 128.
                EXPECT_EQ(g->work_bytes, r.need + 64 * (n - 1)) << ggml_v2_type_name(r.t) << " " << n;
            }
        }
    }
    SetQuantsUnshuffled(false);
}

// The product needs 128 values as fp16, 256 bytes, but the caller supplies 16. A supplied work
// tensor is not replaced by a larger one; the computation aborts.
TEST(GgmlV2GraphDeath, GivenWorkTensorTooSmall) {
    EXPECT_DEATH({
        Ctx c(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F16, 64, 2);
        ggml_v2_tensor * b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 64, 2);
        auto g = std::make_unique<ggml_v2_cgraph>();
        *g = ggml_v2_build_forward(ggml_v2_mul_mat(c, a, b));
        g->thread_count = 1;
        g->work_tensor = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I8, 16);
        g->work_bytes = 16;
        ggml_v2_graph_compute(c, g.get());
    }, "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");
}

TEST(GgmlV2Graph, WorkTensorIsCreatedOnceAndReused) {
    for (bool unshuffled : {false, true}) {
        SetQuantsUnshuffled(unshuffled);
        Ctx c(4 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_Q4_1, 256, 3);
        ggml_v2_tensor * b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 256, 8);
        memset(a->data, 0, ggml_v2_nbytes(a));
        ggml_v2_set_f32(b, 1.0f);
        auto g = std::make_unique<ggml_v2_cgraph>();
        *g = ggml_v2_build_forward(ggml_v2_mul_mat(c, a, b));
        g->thread_count = 3;
        ggml_v2_graph_compute(c, g.get());
        ASSERT_NE(g->work_tensor, nullptr);
        // 2048 values are 64 blocks: 2560 bytes with the switch on, 2816 with it off. Three
        // threads add 64 * 2.
        const size_t need = 256 * 8 / 32 * (unshuffled ? 40 : 44);
        EXPECT_EQ(g->work_bytes, need + 64 * 2);
        EXPECT_EQ(ggml_v2_nbytes(g->work_tensor), need + 64 * 2);
        ggml_v2_tensor * w = g->work_tensor;
        const size_t used = ggml_v2_used_mem(c);
        // The second run must find the work tensor sufficient; a new one per run would use up the
        // arena as a graph is computed repeatedly. The run counters of graph and node still
        // advance.
        ggml_v2_graph_compute(c, g.get());
        EXPECT_EQ(g->work_tensor, w);
        EXPECT_EQ(ggml_v2_used_mem(c), used);
        EXPECT_EQ(g->run_count, 2);
        EXPECT_EQ(g->nodes[0]->run_count, 2);

        testing::internal::CaptureStdout();
        ggml_v2_graph_print(g.get());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("=== GRAPH ===\nn_nodes = 1\n"), std::string::npos);
        EXPECT_NE(out.find("perf_total_per_op_us[         MUL_MAT] =   0.001 ms"), std::string::npos);
    }
    SetQuantsUnshuffled(false);
}

TEST(GgmlV2Graph, NoRoomForTheWorkBufferIsReportedNotComputed) {
    // The capacity is 11264 bytes. The operands and the result take 768 + 8448 + 288 = 9504,
    // leaving 1760, while the work buffer would need 4096 + 64 bytes of data and a header.
    Ctx c(256 * 4 + 256 * 8 * 4 + 2048);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F16, 256, 1);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 256, 8);
    ggml_v2_tensor * m = ggml_v2_mul_mat(c, a, b);
    ASSERT_NE(m, nullptr);
    auto g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(m);
    g->thread_count = 2;
    // Both streams are captured, since the failure report looked for below goes to stderr and
    // other output may go to stdout.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v2_graph_compute(c, g.get());
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("graph not computed"), std::string::npos);
    // A zero run count shows that the computation stopped before it was counted as a run.
    EXPECT_EQ(g->run_count, 0);
}

TEST(GgmlV2Graph, DumpDot) {
    Ctx c(1 << 16);
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 4);
    ggml_v2_set_name(a, "a");
    // The same tensor is both operands, so the file must still show an edge for the second one,
    // the label \"y\" looked for below.
    ggml_v2_tensor * s = ggml_v2_add(c, a, a);
    auto g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(s);
    const std::string path = std::string(QLMK_BINARY_DIR) + "/ggml_v2_test.dot";
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(g.get(), nullptr, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_v2_graph_dump_dot: dot -Tpng"), std::string::npos);
    FILE * f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    // One byte is held back for the terminator written after the read.
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const std::string dot(buf);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.find("fillcolor = white"), std::string::npos);
    // The leaf is drawn with its name, its index among the leaves and its first two sizes.
    EXPECT_NE(dot.find("fillcolor = pink; shape = record; label=\"<x>a | CONST 0 [4, 1]\"; ]"), std::string::npos);
    EXPECT_NE(dot.find("label = \"y\"; ]"), std::string::npos);
    remove(path.c_str());
}

} // namespace
