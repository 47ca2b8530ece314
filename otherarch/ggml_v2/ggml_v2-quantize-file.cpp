// ggml_v2 file quantizers: rows of f32 weights to the block bytes a quantized model file stores,
// with a 16-bucket histogram of the quants produced. They always use the reference row
// quantizers and write the layout of their own set (the `_v2` names: the older, neighbour-pair
// layout), whatever the layout switch says.
//
// A request whose value count is not a whole number of rows, or whose row length is not a whole
// number of blocks, is refused with 0 bytes and nothing written: the last row would reach past
// the caller's buffers.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"

// block lengths as the assertion texts name them
#define QK4_0 GGML_V2_QK4_0
#define QK4_1 GGML_V2_QK4_1
#define QK4_2 GGML_V2_QK4_2
#define QK4_3 GGML_V2_QK4_3
#define QK5_0 GGML_V2_QK5_0
#define QK5_1 GGML_V2_QK5_1
#define QK8_0 GGML_V2_QK8_0

namespace {

// The reference row quantizers all have this shape, which lets one template below serve every
// block type.
typedef void (*v2_row_quantizer)(const float * x, void * y, int k);

// How a block's quants are read for counting. Four-bit types need no layout, since every nibble is
// counted wherever it sits. For five-bit types the layout matters, because each nibble has to be
// joined with the high bit of the same value.
enum v2_hist_kind { V2_HIST_NIBBLES, V2_HIST_Q5_SPLIT, V2_HIST_Q5_PAIRS, V2_HIST_Q8 };

// counts the quants of nb blocks of type B into hist
template <typename B, v2_hist_kind KIND>
void v2_count(const B * y, int nb, int64_t * hist) {
    // Adds to hist and never clears it, so counts build up over rows and calls. The caller
    // provides 16 counters and sets their starting values.
    for (int i = 0; i < nb; i++) {
        const B & b = y[i];
        if constexpr (KIND == V2_HIST_Q8) {
            // Division rounds toward zero, so -15 to 15 all fall in bucket 8, -20 in bucket 7, 127
            // in bucket 15 and -127 in bucket 1.
            for (int j = 0; j < GGML_V2_QK8_0; j++) hist[b.quants[j] / 16 + 8]++;
        } else if constexpr (KIND == V2_HIST_NIBBLES) {
            // Goes by the number of quant bytes, two values each, so it fits blocks of 16 and of
            // 32 values alike.
            for (size_t j = 0; j < sizeof(b.quants); j++) {
                hist[b.quants[j] & 15]++;
                hist[b.quants[j] >> 4]++;
            }
        } else {
            // Bit j is the fifth bit of value j, with byte 0 holding those of values 0 to 7.
            const uint32_t h = (uint32_t)b.high_bits[0] | ((uint32_t)b.high_bits[1] << 8) |
                               ((uint32_t)b.high_bits[2] << 16) | ((uint32_t)b.high_bits[3] << 24);
            for (int j = 0; j < 32; j++) {
                int nib;
                if constexpr (KIND == V2_HIST_Q5_SPLIT) {
                    // Values 0 to 15 are in the low nibbles and 16 to 31 in the high ones: value
                    // 20 is the high nibble of byte 4.
                    nib = j < 16 ? (b.quants[j] & 15) : (b.quants[j - 16] >> 4);
                } else {
                    // Neighbours share a byte: value 20 is the low nibble of byte 10 and value 21
                    // the high one.
                    nib = (j & 1) ? (b.quants[j / 2] >> 4) : (b.quants[j / 2] & 15);
                }
                const int q = nib | (int)(((h >> j) & 1) << 4);
                // A five-bit quant runs from 0 to 31, so two neighbouring values share a bucket:
                // nibble 5 with its high bit set is 21 and counts in bucket 10.
                hist[q >> 1]++;
            }
        }
    }
}

// Quantizes n values in rows of k and returns the bytes written. B, QK, KIND and the quantizer
// must all describe the same type and layout: nothing here checks it, and a wrong KIND would still
// run but miscount.
template <typename B, int QK, v2_hist_kind KIND>
size_t v2_quantize_file(v2_row_quantizer quantize, const float * src, void * dst, int n, int k, int64_t * hist) {
    if (n <= 0) return 0;
    // k is tested first because it is the divisor of the next test.
    if (k <= 0 || n % k != 0 || k % QK != 0) return 0;
    B * y = (B *)dst;
    for (int b = 0; b < n; b += k) {
        // Exact, since b is a multiple of k and k of QK. With n = 64, k = 32 and blocks of 32, the
        // second row starts at block 1 and the result is the size of two blocks.
        B * row = y + b / QK;
        quantize(src + b, row, k);
        // Counts the row from the blocks just written, so it has to follow the quantizer.
        v2_count<B, KIND>(row, k / QK, hist);
    }
    return (size_t)(n / QK) * sizeof(B);
}

} // namespace

extern "C" {

size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_0, GGML_V2_QK4_0, V2_HIST_NIBBLES>(ggml_v2_quantize_row_q4_0_reference,
                                                                               src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_1, GGML_V2_QK4_1, V2_HIST_NIBBLES>(ggml_v2_quantize_row_q4_1_reference,
                                                                               src, dst, n, k, hist);
}
// The five-bit functions of this set pass the split kind, to match the way their quantizer packs
// the nibbles.
size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q5_0, GGML_V2_QK5_0, V2_HIST_Q5_SPLIT>(ggml_v2_quantize_row_q5_0_reference,
                                                                                src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q5_1, GGML_V2_QK5_1, V2_HIST_Q5_SPLIT>(ggml_v2_quantize_row_q5_1_reference,
                                                                                src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q8_0, GGML_V2_QK8_0, V2_HIST_Q8>(ggml_v2_quantize_row_q8_0_reference, src,
                                                                          dst, n, k, hist);
}

size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_0, GGML_V2_QK4_0, V2_HIST_NIBBLES>(
        ggml_v2_quantize_row_q4_0_reference_v2, src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_1, GGML_V2_QK4_1, V2_HIST_NIBBLES>(
        ggml_v2_quantize_row_q4_1_reference_v2, src, dst, n, k, hist);
}
// This type and q4_3 have a file quantizer only in the `_v2` set. Their blocks hold 16 values, so
// a row of 32 gives two blocks.
size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_2, GGML_V2_QK4_2, V2_HIST_NIBBLES>(ggml_v2_quantize_row_q4_2_reference,
                                                                               src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q4_3, GGML_V2_QK4_3, V2_HIST_NIBBLES>(ggml_v2_quantize_row_q4_3_reference,
                                                                               src, dst, n, k, hist);
}
// Same block type as the function without `_v2`, but neighbour pairs in the bytes. Both the
// quantizer and the histogram kind differ, and they have to change together.
size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q5_0, GGML_V2_QK5_0, V2_HIST_Q5_PAIRS>(
        ggml_v2_quantize_row_q5_0_reference_v2, src, dst, n, k, hist);
}
size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q5_1, GGML_V2_QK5_1, V2_HIST_Q5_PAIRS>(
        ggml_v2_quantize_row_q5_1_reference_v2, src, dst, n, k, hist);
}
// Uses the same quantizer as ggml_v2_quantize_q8_0: whole bytes have no nibble order, so both sets
// give the same output.
size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return v2_quantize_file<ggml_v2_block_q8_0, GGML_V2_QK8_0, V2_HIST_Q8>(ggml_v2_quantize_row_q8_0_reference, src,
                                                                          dst, n, k, hist);
}

// Quantizes values start to start + n of a larger array, where src and dst are the beginnings of
// the whole input and output. n is passed as the row length too, so the chunk is a single row, and
// an n that is not a whole number of blocks gives 0. The result covers this chunk only. Chunks
// that do not overlap write separate blocks, but hist is updated without locking, so parallel
// callers each need their own.
size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                              int64_t * hist) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: {
            // start counts values, not blocks, and must fall on a block boundary, or start / QK4_0
            // would round down and overwrite part of an earlier chunk. With 32 values per block,
            // start = 64 writes from block 2.
            GGML_V2_ASSERT(start % QK4_0 == 0);
            return ggml_v2_quantize_q4_0(src + start, (ggml_v2_block_q4_0 *)dst + start / QK4_0, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_1: {
            GGML_V2_ASSERT(start % QK4_1 == 0);
            return ggml_v2_quantize_q4_1(src + start, (ggml_v2_block_q4_1 *)dst + start / QK4_1, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_0: {
            GGML_V2_ASSERT(start % QK5_0 == 0);
            return ggml_v2_quantize_q5_0(src + start, (ggml_v2_block_q5_0 *)dst + start / QK5_0, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_1: {
            GGML_V2_ASSERT(start % QK5_1 == 0);
            return ggml_v2_quantize_q5_1(src + start, (ggml_v2_block_q5_1 *)dst + start / QK5_1, n, n, hist);
        }
        case GGML_V2_TYPE_Q8_0: {
            GGML_V2_ASSERT(start % QK8_0 == 0);
            return ggml_v2_quantize_q8_0(src + start, (ggml_v2_block_q8_0 *)dst + start / QK8_0, n, n, hist);
        }
        // Covers q4_2 and q4_3, which this set does not write, as well as the types that are not
        // quantized. Nothing is written.
        default:
            return 0;
    }
}

// The `_v2` counterpart, with the same rules for start, n and hist. It also takes q4_2 and q4_3.
size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                 int64_t * hist) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: {
            GGML_V2_ASSERT(start % QK4_0 == 0);
            return ggml_v2_quantize_q4_0_v2(src + start, (ggml_v2_block_q4_0 *)dst + start / QK4_0, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_1: {
            GGML_V2_ASSERT(start % QK4_1 == 0);
            return ggml_v2_quantize_q4_1_v2(src + start, (ggml_v2_block_q4_1 *)dst + start / QK4_1, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_2: {
            // The boundary depends on the type: start = 48 is block 3 here with 16 values per
            // block, but would fail the assertion for a type with 32.
            GGML_V2_ASSERT(start % QK4_2 == 0);
            return ggml_v2_quantize_q4_2_v2(src + start, (ggml_v2_block_q4_2 *)dst + start / QK4_2, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_3: {
            GGML_V2_ASSERT(start % QK4_3 == 0);
            return ggml_v2_quantize_q4_3_v2(src + start, (ggml_v2_block_q4_3 *)dst + start / QK4_3, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_0: {
            GGML_V2_ASSERT(start % QK5_0 == 0);
            return ggml_v2_quantize_q5_0_v2(src + start, (ggml_v2_block_q5_0 *)dst + start / QK5_0, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_1: {
            GGML_V2_ASSERT(start % QK5_1 == 0);
            return ggml_v2_quantize_q5_1_v2(src + start, (ggml_v2_block_q5_1 *)dst + start / QK5_1, n, n, hist);
        }
        case GGML_V2_TYPE_Q8_0: {
            GGML_V2_ASSERT(start % QK8_0 == 0);
            return ggml_v2_quantize_q8_0_v2(src + start, (ggml_v2_block_q8_0 *)dst + start / QK8_0, n, n, hist);
        }
        default:
            return 0;
    }
}

} // extern "C"
