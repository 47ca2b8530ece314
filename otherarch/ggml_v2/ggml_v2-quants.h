#pragma once

// Internal to ggml_v2: block records, row functions of both nibble layouts, the fp16 tables and the
// vector helpers shared by the kernels. Every name carries the ggml_v2 prefix.

#include "ggml_v2.h"

#include <string.h>

#define GGML_V2_QK4_0 32
#define GGML_V2_QK4_1 32
#define GGML_V2_QK4_2 16
#define GGML_V2_QK4_3 16
#define GGML_V2_QK5_0 32
#define GGML_V2_QK5_1 32
#define GGML_V2_QK8_0 32
#define GGML_V2_QK8_1 32

typedef struct {
    float   scale;
    uint8_t quants[GGML_V2_QK4_0 / 2];
} ggml_v2_block_q4_0;

typedef struct {
    float   scale;
    float   min;
    uint8_t quants[GGML_V2_QK4_1 / 2];
} ggml_v2_block_q4_1;

typedef struct {
    ggml_v2_fp16_t scale;
    uint8_t        quants[GGML_V2_QK4_2 / 2];
} ggml_v2_block_q4_2;

typedef struct {
    ggml_v2_fp16_t scale;
    ggml_v2_fp16_t min;
    uint8_t        quants[GGML_V2_QK4_3 / 2];
} ggml_v2_block_q4_3;

typedef struct {
    ggml_v2_fp16_t scale;
    uint8_t        high_bits[4]; // little-endian 32-bit word, bit k = bit 4 of value k
    uint8_t        quants[GGML_V2_QK5_0 / 2];
} ggml_v2_block_q5_0;

typedef struct {
    ggml_v2_fp16_t scale;
    ggml_v2_fp16_t min;
    uint8_t        high_bits[4];
    uint8_t        quants[GGML_V2_QK5_1 / 2];
} ggml_v2_block_q5_1;

typedef struct {
    float  scale;
    int8_t quants[GGML_V2_QK8_0];
} ggml_v2_block_q8_0;

typedef struct {
    float  scale;
    float  scaled_sum;
    int8_t quants[GGML_V2_QK8_1];
} ggml_v2_block_q8_1;

typedef struct {
    float  scale;
    float  scaled_sum_lo;
    float  scaled_sum_hi;
    int8_t quants[GGML_V2_QK8_1];
} ggml_v2_block_q8_1b;

static_assert(sizeof(ggml_v2_block_q4_0) == 20, "q4_0 block size");
static_assert(sizeof(ggml_v2_block_q4_1) == 24, "q4_1 block size");
static_assert(sizeof(ggml_v2_block_q4_2) == 10, "q4_2 block size");
static_assert(sizeof(ggml_v2_block_q4_3) == 12, "q4_3 block size");
static_assert(sizeof(ggml_v2_block_q5_0) == 22, "q5_0 block size");
static_assert(sizeof(ggml_v2_block_q5_1) == 24, "q5_1 block size");
static_assert(sizeof(ggml_v2_block_q8_0) == 36, "q8_0 block size");
static_assert(sizeof(ggml_v2_block_q8_1) == 40, "q8_1 block size");
static_assert(sizeof(ggml_v2_block_q8_1b) == 44, "q8_1b block size");

#ifdef __cplusplus
extern "C" {
#endif

// fp16 tables, filled by the first ggml_v2_init
extern float          ggml_v2_table_f32_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

// bit-exact software conversions (the hardware path gives the same results)
float          ggml_v2_fp16_to_fp32_scalar(ggml_v2_fp16_t h);
ggml_v2_fp16_t ggml_v2_fp32_to_fp16_scalar(float f);

// newer layout (split halves)
void ggml_v2_quantize_row_q4_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k);
void ggml_v2_dequantize_row_q4_0(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_1(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_0(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_1(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q8_0(const void * x, float * y, int k);
void ggml_v2_vec_dot_q4_0_q8_0(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q4_1_q8_1(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q5_0_q8_0(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q5_1_q8_1(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q8_0_q8_0(const int n, float * s, const void * x, const void * y);

// older layout (neighbour pairs)
void ggml_v2_quantize_row_q4_0_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_2_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_3_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1b_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_0_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_3(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1b(const float * x, void * y, int k);
void ggml_v2_dequantize_row_q4_0_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_1_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_3(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_0_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_1_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q8_0_v2(const void * x, float * y, int k);
void ggml_v2_vec_dot_q4_0_q8_0_v2(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q4_1_q8_1b(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q4_2_q8_0(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q4_3_q8_1b(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q5_0_q8_0_v2(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q5_1_q8_1b(const int n, float * s, const void * x, const void * y);
void ggml_v2_vec_dot_q8_0_q8_0_v2(const int n, float * s, const void * x, const void * y);

// The two row-function tables (newer layout when unshuffled is set), with the vectorised
// functions, and the same tables with the plain scalar forms of every function (same results).
quantize_fns_t ggml_v2_row_fns(enum ggml_v2_type type, bool unshuffled);
quantize_fns_t ggml_v2_row_fns_scalar(enum ggml_v2_type type, bool unshuffled);

// A tile of dot products: the rows x rows of x (x_stride bytes apart) against the cols converted
// rows of y (y_stride bytes apart), result (r, c) to s[c * s_stride + r], each bit for bit the
// value of the single dot product of the pair. No tile exists (fn is NULL) where the vector code
// is not built.
typedef void (*ggml_v2_vec_dot_tile_t)(int n, float * s, size_t s_stride, const void * x, size_t x_stride,
                                       const void * y, size_t y_stride);
typedef struct {
    ggml_v2_vec_dot_tile_t fn;
    int rows, cols;
} ggml_v2_tile_t;
// the tile for one column (matrix-vector) and the one for many columns
typedef struct {
    ggml_v2_tile_t one_col, many_cols;
} ggml_v2_tile_fns_t;
// the tiles of a block type's dot product in a layout, and of the fp16 dot product
ggml_v2_tile_fns_t ggml_v2_row_tile_fns(enum ggml_v2_type type, bool unshuffled);
ggml_v2_tile_fns_t ggml_v2_f16_tile_fns(void);

// F32 and fp16 dot products (fixed lane and reduction order), with their scalar forms
void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y);
void ggml_v2_vec_dot_f16(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);
void ggml_v2_vec_dot_f32_scalar(const int n, float * s, const float * x, const float * y);
void ggml_v2_vec_dot_f16_scalar(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y);

#ifdef __cplusplus
}
#endif

static inline float ggml_v2_lookup_fp16(ggml_v2_fp16_t h) {
    return ggml_v2_table_f32_f16[h];
}
