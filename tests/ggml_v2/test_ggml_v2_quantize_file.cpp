// ggml_v2 file quantizers: bytes and histograms of every per-type function and both chunk entry
// points, the histogram decoded here from the written blocks; refusals of partial rows and blocks.

#include <gtest/gtest.h>

#include "ggml_v2.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs each quantizer in kCases through the common file_fn signature (source, destination, value
// count, values per row, histogram) and checks the returned size, the bytes and the counts. A Case
// row carries the block geometry; block_quants uses it to unpack one block and hist_of turns the
// unpacked quants into 16 buckets, which gives a count independent of the library's own. The later
// tests cover refused shapes, empty input and the chunk entry points, which are compared with the
// per-type functions. The tables_ready object is built during static initialisation, so the
// library's lookup tables are filled before a test runs.
struct TablesReady {
    TablesReady() { ggml_v2_free(ggml_v2_init({16, nullptr, false})); }
};
const TablesReady tables_ready;

typedef size_t (*file_fn)(const float *, void *, int, int, int64_t *);

// NIB does not fix the nibble order by itself: block_quants combines it with Case::newer. The two
// Q5 layouts carry their order in the enumerator.
enum Layout { NIB, Q5_SPLIT, Q5_PAIRS, Q8 };

struct Case {
    const char * name;
    file_fn fn;
    ggml_v2_type type;
    int qk;
    size_t block;
    Layout layout;
    int quant_offset; // bytes before the quants in a block
    bool newer;       // newer-layout set
};

// Block sizes are header plus packed quants: q4_0 takes 4 + 32/2 = 20 bytes, q4_2_v2 takes 2 +
// 16/2 = 10, and q8_0 takes 4 + 32 = 36. For the 5-bit types the last 4 header bytes hold the
// fifth bits, so q5_0 takes 6 + 16 = 22.
const Case kCases[] = {
    {"q4_0", ggml_v2_quantize_q4_0, GGML_V2_TYPE_Q4_0, 32, 20, NIB, 4, true},
    {"q4_1", ggml_v2_quantize_q4_1, GGML_V2_TYPE_Q4_1, 32, 24, NIB, 8, true},
    {"q5_0", ggml_v2_quantize_q5_0, GGML_V2_TYPE_Q5_0, 32, 22, Q5_SPLIT, 6, true},
    {"q5_1", ggml_v2_quantize_q5_1, GGML_V2_TYPE_Q5_1, 32, 24, Q5_SPLIT, 8, true},
    {"q8_0", ggml_v2_quantize_q8_0, GGML_V2_TYPE_Q8_0, 32, 36, Q8, 4, true},
    {"q4_0_v2", ggml_v2_quantize_q4_0_v2, GGML_V2_TYPE_Q4_0, 32, 20, NIB, 4, false},
    {"q4_1_v2", ggml_v2_quantize_q4_1_v2, GGML_V2_TYPE_Q4_1, 32, 24, NIB, 8, false},
    {"q4_2_v2", ggml_v2_quantize_q4_2_v2, GGML_V2_TYPE_Q4_2, 16, 10, NIB, 2, false},
    {"q4_3_v2", ggml_v2_quantize_q4_3_v2, GGML_V2_TYPE_Q4_3, 16, 12, NIB, 4, false},
    {"q5_0_v2", ggml_v2_quantize_q5_0_v2, GGML_V2_TYPE_Q5_0, 32, 22, Q5_PAIRS, 6, false},
    {"q5_1_v2", ggml_v2_quantize_q5_1_v2, GGML_V2_TYPE_Q5_1, 32, 24, Q5_PAIRS, 8, false},
    {"q8_0_v2", ggml_v2_quantize_q8_0_v2, GGML_V2_TYPE_Q8_0, 32, 36, Q8, 4, false},
};

// quants of one block in value order, decoded from the bytes
std::vector<int> block_quants(const Case & c, const uint8_t * b) {
    std::vector<int> q(c.qk);
    const uint8_t * qs = b + c.quant_offset;
    if (c.layout == Q8) {
        for (int j = 0; j < 32; j++) q[j] = (int8_t)qs[j];
        return q;
    }
    // Split order keeps the first half of the values in the low nibbles and the second half in the
    // high ones. With 32 values, value 21 is the high nibble of byte 5 when split, but the high
    // nibble of byte 10 when stored in pairs.
    const bool split = c.layout == Q5_SPLIT || (c.layout == NIB && c.newer);
    for (int j = 0; j < c.qk; j++) {
        if (split) {
            q[j] = j < c.qk / 2 ? (qs[j] & 15) : (qs[j - c.qk / 2] >> 4);
        } else {
            q[j] = (j & 1) ? (qs[j / 2] >> 4) : (qs[j / 2] & 15);
        }
    }
    if (c.layout == Q5_SPLIT || c.layout == Q5_PAIRS) {
        uint32_t h;
        // The word of fifth bits sits directly before the quants, and bit j belongs to value j in
        // both 5-bit layouts, so only the nibbles depend on the order. The result ranges from 0 to
        // 31.
        memcpy(&h, b + c.quant_offset - 4, 4);
        for (int j = 0; j < 32; j++) q[j] |= ((h >> j) & 1) << 4;
    }
    return q;
}

std::vector<int64_t> hist_of(const Case & c, const std::vector<uint8_t> & dst, int nblocks) {
    std::vector<int64_t> h(16, 0);
    for (int i = 0; i < nblocks; i++) {
        for (int q : block_quants(c, dst.data() + (size_t)i * c.block)) {
            if (c.layout == Q8) {
                // Division truncates toward zero, so -15 to 15 all land in bucket 8, while -20
                // gives -1 + 8 = 7 and 127 gives 15. An arithmetic shift would put -15 in bucket 7
                // and break the match.
                h[q / 16 + 8]++;
            } else if (c.layout == NIB) {
                h[q]++;
            } else {
                // Five-bit quants 0 to 31 are folded in pairs into the 16 buckets, so quants 16
                // and 17 share bucket 8.
                h[q >> 1]++;
            }
        }
    }
    return h;
}

std::vector<float> random_values(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.5f, 2.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = nd(rng);
    return x;
}

TEST(V2FileQuantize, BytesHistogramAndRowsPerType) {
    // A row of 96 values is whole for both block lengths: 3 blocks of 32 or 6 of 16. The full
    // input of 288 values therefore gives 9 or 18 blocks.
    const int k = 96, rows = 3, n = k * rows;
    const std::vector<float> x = random_values(n, 7);
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.name);
        const int nb = n / c.qk;
        // The 64 extra bytes keep the 0xAB fill unless a quantizer runs past its last block.
        std::vector<uint8_t> dst((size_t)nb * c.block + 64, 0xAB);
        std::vector<int64_t> hist(16, 5); // added to, never cleared
        const size_t bytes = c.fn(x.data(), dst.data(), n, k, hist.data());
        ASSERT_EQ(bytes, (size_t)nb * c.block);
        for (size_t i = bytes; i < dst.size(); i++) ASSERT_EQ(dst[i], 0xAB) << "wrote past the blocks";

        const std::vector<int64_t> want = hist_of(c, dst, nb);
        int64_t total = 0;
        for (int b = 0; b < 16; b++) {
            EXPECT_EQ(hist[b] - 5, want[b]) << "bucket " << b;
            total += hist[b] - 5;
        }
        // Each value must be counted exactly once, whatever the block length.
        EXPECT_EQ(total, n);

        // rows are quantized one by one: the same bytes as quantizing each row alone
        std::vector<uint8_t> one((size_t)(k / c.qk) * c.block);
        std::vector<int64_t> h1(16, 0);
        for (int r = 0; r < rows; r++) {
            ASSERT_EQ(c.fn(x.data() + r * k, one.data(), k, k, h1.data()), one.size());
            EXPECT_EQ(0, memcmp(one.data(), dst.data() + r * one.size(), one.size())) << "row " << r;
        }

        // the written blocks decode near the input (type's own step size)
        std::vector<float> y(n);
        // The layout is not an argument of ggml_v2_get_quantize_fns, so the lambda selects the
        // older one immediately before the lookup. Swapping the two calls could fetch a decoder
        // for the wrong nibble order.
        const quantize_fns_t f = c.newer ? ggml_v2_internal_get_quantize_fn(c.type) : [&] {
            SetQuantsUnshuffled(false);
            return ggml_v2_get_quantize_fns(c.type);
        }();
        f.dequantize_row_q(dst.data(), y.data(), n);
        double maxerr = 0, maxabs = 0;
        for (int i = 0; i < n; i++) {
            maxerr = std::fmax(maxerr, std::fabs((double)y[i] - x[i]));
            maxabs = std::fmax(maxabs, std::fabs((double)x[i]));
        }
        // The bound uses the largest magnitude of the whole input, so it is looser than a
        // per-block one. A symmetric 4-bit step is max/8 and the capped extreme can be off by a
        // full step, which stays below max/7; the 5-bit case is the same with 16 and 15.
        const double levels = c.layout == Q8 ? 127 : (c.layout == NIB ? 7 : 15);
        EXPECT_LT(maxerr, maxabs / levels * 1.01 + 1e-3);
    }
}

TEST(V2FileQuantize, ZeroRowFillsTheMiddleBucket) {
    std::vector<float> zeros(32, 0.0f);
    std::vector<uint8_t> dst(64);
    for (const Case & c : kCases) {
        if (std::string(c.name) == "q4_1" || std::string(c.name) == "q4_1_v2" || std::string(c.name) == "q5_1" ||
            std::string(c.name) == "q5_1_v2" || std::string(c.name) == "q4_3_v2") {
            continue; // the types with a minimum put zeros at quant 0
        }
        SCOPED_TRACE(c.name);
        std::vector<int64_t> hist(16, 0);
        c.fn(zeros.data(), dst.data(), 32, 32, hist.data());
        // Zero is quant 8 in the 4-bit types, quant 16 in the 5-bit ones (16 >> 1 = 8) and 0 in
        // the 8-bit ones (0 / 16 + 8 = 8), so all 32 values share one bucket.
        EXPECT_EQ(hist[8], 32);
    }
}

TEST(V2FileQuantize, Q8BothSetsAgreeAndNZero) {
    const std::vector<float> x = random_values(256, 3);
    std::vector<uint8_t> a(8 * 36), b(8 * 36);
    std::vector<int64_t> ha(16, 0), hb(16, 0);
    EXPECT_EQ(ggml_v2_quantize_q8_0(x.data(), a.data(), 256, 64, ha.data()), 8u * 36);
    EXPECT_EQ(ggml_v2_quantize_q8_0_v2(x.data(), b.data(), 256, 64, hb.data()), 8u * 36);
    // Each 8-bit quant fills a whole byte, so there is no nibble order in which the two sets could
    // differ.
    EXPECT_EQ(a, b);
    EXPECT_EQ(ha, hb);

    std::vector<int64_t> h(16, 3);
    uint8_t guard = 0x5A;
    // With n = 0 there are no blocks to write, so a one-byte destination is enough and the counts
    // stay at 3.
    EXPECT_EQ(ggml_v2_quantize_q4_0(x.data(), &guard, 0, 32, h.data()), 0u);
    EXPECT_EQ(guard, 0x5A);
    EXPECT_EQ(h, std::vector<int64_t>(16, 3));
}

// not whole rows, or rows that are not whole blocks: refused, nothing written
TEST(V2FileQuantize, PartialRowsAndBlocksAreRefused) {
    const std::vector<float> x = random_values(128, 5);
    // {96, 64} leaves half a row, {48, 48} is one row of one and a half 32-value blocks, and {100,
    // 50} has whole rows that fit neither block length. In {64, -32} the remainder is 0, so only
    // the sign gives it away.
    struct Bad { int n, k; } bad[] = {{96, 64}, {48, 48}, {64, 0}, {64, -32}, {100, 50}};
    for (const Case & c : kCases) {
        for (const Bad & b : bad) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(b.n) + " k=" + std::to_string(b.k));
            // Testing k > 0 first keeps the remainder from dividing by zero. Only {48, 48} with
            // the 16-value types is skipped, since 48 is three whole blocks there.
            if (b.k > 0 && b.n % b.k == 0 && b.k % c.qk == 0) continue; // whole for 16-value blocks
            std::vector<uint8_t> dst(512, 0xCD);
            std::vector<int64_t> hist(16, 0);
            EXPECT_EQ(c.fn(x.data(), dst.data(), b.n, b.k, hist.data()), 0u);
            EXPECT_EQ(dst, std::vector<uint8_t>(512, 0xCD));
            EXPECT_EQ(hist, std::vector<int64_t>(16, 0));
        }
    }
}

TEST(V2FileQuantize, ChunkEntryPoints) {
    const std::vector<float> x = random_values(256, 9);
    struct ChunkCase { ggml_v2_type type; file_fn newer, older; size_t block; int qk; } cc[] = {
        {GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0, ggml_v2_quantize_q4_0_v2, 20, 32},
        {GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1, ggml_v2_quantize_q4_1_v2, 24, 32},
        {GGML_V2_TYPE_Q4_2, nullptr, ggml_v2_quantize_q4_2_v2, 10, 16},
        {GGML_V2_TYPE_Q4_3, nullptr, ggml_v2_quantize_q4_3_v2, 12, 16},
        {GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0, ggml_v2_quantize_q5_0_v2, 22, 32},
        {GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1, ggml_v2_quantize_q5_1_v2, 24, 32},
        {GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0, ggml_v2_quantize_q8_0_v2, 36, 32},
    };
    // The start counts values, not bytes, and the destination passed is the base of the whole
    // buffer. For Q4_0 the chunk begins at byte 64 / 32 * 20 = 40 and the returned size, 128 / 32
    // * 20 = 80, covers this chunk alone.
    const int start = 64, n = 128;
    for (const ChunkCase & c : cc) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        for (int older = 0; older < 2; older++) {
            file_fn per_type = older ? c.older : c.newer;
            std::vector<uint8_t> got(16 * 40, 0), want(16 * 40, 0);
            std::vector<int64_t> hg(16, 0), hw(16, 0);
            const size_t r = older ? ggml_v2_quantize_chunk_v2(c.type, x.data(), got.data(), start, n, hg.data())
                                   : ggml_v2_quantize_chunk(c.type, x.data(), got.data(), start, n, hg.data());
            if (per_type == nullptr) {
                EXPECT_EQ(r, 0u); // Q4_2 and Q4_3 exist only in the older layout
                EXPECT_EQ(got, want);
                continue;
            }
            EXPECT_EQ(r, (size_t)n / c.qk * c.block);
            per_type(x.data() + start, want.data() + (size_t)start / c.qk * c.block, n, n, hw.data());
            // Comparing the whole buffers also checks placement, because the bytes before and
            // after the chunk must still be zero.
            EXPECT_EQ(got, want);
            EXPECT_EQ(hg, hw);
        }
    }
    // types without a file quantizer
    const ggml_v2_type others[] = {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_Q8_1B,
                                   GGML_V2_TYPE_I8, GGML_V2_TYPE_I16, GGML_V2_TYPE_I32};
    for (ggml_v2_type t : others) {
        std::vector<int64_t> h(16, 0);
        uint8_t buf[64] = {0};
        EXPECT_EQ(ggml_v2_quantize_chunk(t, x.data(), buf, 0, 32, h.data()), 0u);
        EXPECT_EQ(ggml_v2_quantize_chunk_v2(t, x.data(), buf, 0, 32, h.data()), 0u);
    }
    // start = 16 suits the 16-value blocks only
    std::vector<uint8_t> buf(200);
    std::vector<int64_t> h(16, 0);
    // Two 16-value blocks are written: 2 * 10 bytes here and 2 * 12 for Q4_3.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), buf.data(), 16, 32, h.data()), 20u);
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), buf.data(), 16, 32, h.data()), 24u);
}

TEST(V2FileQuantizeDeath, ChunkStartOffBlock) {
    // The threadsafe style starts the test binary again for each death check, so static
    // initialisation fills the tables in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> x = random_values(96, 1);
    std::vector<uint8_t> buf(200);
    std::vector<int64_t> h(16, 0);
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), buf.data(), 16, 32, h.data()),
                 "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK4_0 == 0");
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q5_1, x.data(), buf.data(), 16, 32, h.data()),
                 "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: start % QK5_1 == 0");
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q8_0, x.data(), buf.data(), 8, 32, h.data()),
                 "start % QK8_0 == 0");
}

} // namespace
