// RWKV model files: the 24-byte file header, the tensor records that follow it up to the end of the
// file, the data-type codes with their lookup tables, and the stream primitives that read and write
// them. Shared by both RWKV runtimes and both RWKV quantizers.
//
// Every failing check ORs its error bits into the calling thread's error value and, when the
// thread's print switch is on, prints its message (if any) and the location line
// "\n<unit>:<line>: <condition>\n" to standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ggml.h"

// ---- Error bits -------------------------------------------------------------------------------------

// Bits 8-15 hold a group, bits 0-7 a detail; failures OR their bits in.
enum rwkv_error_flags : uint32_t {
    RWKV_ERROR_NONE = 0,

    RWKV_ERROR_ARGS = 1 << 8,
    RWKV_ERROR_FILE = 2 << 8,
    RWKV_ERROR_MODEL = 3 << 8,  // never produced
    RWKV_ERROR_MODEL_PARAMS = 4 << 8,
    RWKV_ERROR_GRAPH = 5 << 8,
    RWKV_ERROR_CTX = 6 << 8,

    RWKV_ERROR_ALLOC = 1,
    RWKV_ERROR_FILE_OPEN = 2,
    RWKV_ERROR_FILE_STAT = 3,
    RWKV_ERROR_FILE_READ = 4,
    RWKV_ERROR_FILE_WRITE = 5,
    RWKV_ERROR_FILE_MAGIC = 6,
    RWKV_ERROR_FILE_VERSION = 7,
    RWKV_ERROR_DATA_TYPE = 8,
    RWKV_ERROR_UNSUPPORTED = 9,
    RWKV_ERROR_SHAPE = 10,
    RWKV_ERROR_DIMENSION = 11,
    RWKV_ERROR_KEY = 12,  // never produced
    RWKV_ERROR_DATA = 13,
    RWKV_ERROR_PARAM_MISSING = 14,
};
typedef uint32_t rwkv_error_bits;

// The calling thread's error value (starts at 0) and print switch (starts on). Calls without a
// context to report on (loading, context creation, the file primitives, the quantizers) use them.
rwkv_error_bits & rwkv_thread_last_error();
bool & rwkv_thread_print_errors();

// Source-unit name printed in the location line of the newer runtime's failures.
extern const char * const RWKV_V3_UNIT;

// Prints a failure when `print` is set: the message (printf format, may be null) without a line
// end, then the location line "\n%s:%d: %s\n" with unit, line and condition. The switch is tested
// before each of the two writes.
void rwkv_print_failure(bool print, const char * unit, int line, const char * condition, const char * fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

// ---- Layout -------------------------------------------------------------------------------------------

#define RWKV_FILE_MAGIC 0x67676d66u
#define RWKV_FILE_VERSION_0 100u
#define RWKV_FILE_VERSION_1 101u
#define RWKV_FILE_VERSION_MIN RWKV_FILE_VERSION_0
#define RWKV_FILE_VERSION_MAX RWKV_FILE_VERSION_1

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};
static_assert(sizeof(rwkv_file_header) == 24, "the file header is 24 bytes");

// Data-type codes of the files. TYPE_COUNT (10) is never valid in a file; its name is "unknown".
enum rwkv_type : uint32_t {
    TYPE_FP32 = 0,
    TYPE_FP16 = 1,
    TYPE_Q4_0 = 2,
    TYPE_Q4_1 = 3,
    TYPE_Q4_1_O = 4,  // removed
    TYPE_Q4_2 = 5,    // removed in the newer runtime
    TYPE_Q4_3 = 6,    // removed
    TYPE_Q5_0 = 7,
    TYPE_Q5_1 = 8,
    TYPE_Q8_0 = 9,
    TYPE_COUNT = 10,
    TYPE_UNKNOWN = TYPE_COUNT,
};

// Names by code (0 to 10).
extern const char * const rwkv_type_to_string[TYPE_COUNT + 1];
// Current-ggml type by code; GGML_TYPE_COUNT marks a code the newer runtime cannot read.
extern const int32_t rwkv_type_to_ggml[TYPE_COUNT + 1];
// Code by current-ggml type (only the seven readable types are meaningful; others give TYPE_UNKNOWN).
extern const int32_t rwkv_type_from_ggml[GGML_TYPE_COUNT + 1];

// A record header: 16 bytes when one-dimensional (height reads as 1), 20 when two-dimensional.
struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;

    // Bytes of the record's data in a version 101 file (block figures of the current ggml), in 64-bit
    // arithmetic with the multiplication first; UINT64_MAX when it does not fit, 0 for a code the
    // newer runtime cannot read.
    uint64_t size() const;
};

// Bytes of a record's data in a version 100 file (the older block layouts: Q4_0 20, Q4_1 24, Q4_2 10
// per 16, Q5_0 22, Q5_1 24, Q8_0 36 bytes per 32 elements); 0 for a removed code, UINT64_MAX when
// it does not fit.
uint64_t rwkv_tensor_data_size_v100(const rwkv_tensor_header & header);

// Elements per block and bytes per block of a code in a file of the given version (0, 0 for a code
// without a layout there).
bool rwkv_type_block(uint32_t version, uint32_t data_type, uint64_t & block_elements, uint64_t & block_bytes);

// The quantizer-side record: the data belongs to the caller.
struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string name;
    uint8_t * data;
};

// ---- Primitives -----------------------------------------------------------------------------------

// One fread/fwrite of one item; a zero-size item counts as a failure. No bits, no message.
bool rwkv_fread_uint32(FILE * file, uint32_t & dest);
bool rwkv_fread_string(FILE * file, size_t length, std::string & dest);
bool rwkv_fread_data(FILE * file, size_t length, void * dest);
bool rwkv_fwrite_uint32(FILE * file, const uint32_t value);
bool rwkv_fwrite_string(FILE * file, const std::string & value);
bool rwkv_fwrite_data(FILE * file, const void * data, const size_t length);

// Bytes between the stream position and the end of the file (0 when either cannot be told).
uint64_t rwkv_fremaining(FILE * file);

uint32_t rwkv_type_from_string(const char * name);
bool rwkv_is_file_version_in_range(uint32_t version);
// Byte size of a current-ggml tensor by the older rule: max(elements * type size / block size,
// ne[3] * nb[3]).
size_t rwkv_nbytes_old(const struct ggml_tensor * tensor);

bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_types = true);
bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header);
bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header);
bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header);
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor);

// After a tensor header: the name, then a tensor of the current ggml in `ctx` with the record's data.
bool rwkv_fread_ggml_tensor_data(FILE * file, const rwkv_tensor_header & header, struct ggml_context * ctx,
                                 std::string & name, struct ggml_tensor *& tensor);
bool rwkv_fread_ggml_tensor(FILE * file, struct ggml_context * ctx, std::string & name, struct ggml_tensor *& tensor);
