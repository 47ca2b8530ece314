// The RWKV quantizers: rwkv_quantize_model_file writes a version 101 file in the block layouts of the
// current ggml; rwkv_v2_quantize_model_file (declared in rwkv_v2.h) a version 100 file in the older
// ggml_v2 layouts. Both write to a temporary file beside the output and rename it into place only
// when the whole file is written.
#pragma once

#include <cstdint>

#define RWKV_QUANTIZE_API __attribute__((visibility("default")))

extern "C" {
// Quantizes an FP32/FP16 RWKV file (version 100 or 101) into a version 101 file; type_name is one
// of "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0". Failures set the thread's error bits.
RWKV_QUANTIZE_API bool rwkv_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                                const char * type_name);
}

// Adds to hist the 16-bucket histogram of the quants of n values written as blocks of the file
// data-type code (version 100: the older ggml_v2 layouts; 101: the current ggml's). 4-bit quants
// count as themselves, 5-bit ones halved, 8-bit ones as q / 16 + 8.
void rwkv_quantized_histogram(uint32_t version, uint32_t code, const uint8_t * blocks, uint64_t n, int64_t hist[16]);
