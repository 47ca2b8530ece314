// Pieces of the rwkv_v2 runtime shared by its loader and its quantizer.
#pragma once

#include <cstdint>

#include "ggml_v2.h"

class legacy_file;

// Source-unit name of the runtime's location lines.
#define RWKV_V2_SOURCE_NAME "otherarch/rwkv_v2"

// Prints the message (no line end) and then "\n<unit>:<line>: <condition>\n" to standard error.
void rwkv_v2_report(int line, const char * condition, const char * format, ...)
    __attribute__((format(printf, 3, 4)));

// One little-endian int32; a failed read prints its message and leaves dest at 0.
bool rwkv_v2_read_int32(legacy_file & file, int32_t & dest);

// The ggml_v2 type of a file data-type code; GGML_V2_TYPE_COUNT for 4, 6 and codes out of range.
ggml_v2_type rwkv_v2_format_to_ggml_v2_type(int32_t code);

// Bytes of one row of `width` elements (width a whole number of blocks).
uint64_t rwkv_v2_row_bytes(ggml_v2_type type, uint64_t width);
