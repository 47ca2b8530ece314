// RWKV model files: header and record primitives with their checks.
#include "rwkv_file.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

// Reads, checks and writes RWKV model files on a stdio stream, from single values up to whole
// tensor records. The byte primitives only answer true or false; the checks built on top of them
// record error bits and print a location through two per-thread variables. The stream position
// links the calls: a tensor header is read first, and the name and data behind it are then read or
// skipped with the lengths it gave. Lookup tables turn the file's type codes into ggml types, and
// the size functions derive byte counts from those.
const char * const RWKV_V3_UNIT = "otherarch/rwkv_v3";

// Checks in this file only OR into this value and do not clear it, so bits from several failures
// add up. A caller that wants the bits of one operation sets it to zero first, as
// rwkv_quantize_model_file does.
static thread_local rwkv_error_bits global_last_error = RWKV_ERROR_NONE;
static thread_local bool global_print_errors = true;

// Returns the variable itself, not a copy, which is what lets callers clear it or OR into it by
// assigning to the call.
rwkv_error_bits & rwkv_thread_last_error() { return global_last_error; }
bool & rwkv_thread_print_errors() { return global_print_errors; }

// With a null format the variable arguments are not touched and only the location line is printed;
// the nested checks use this to add a trace line without a message.
void rwkv_print_failure(bool print, const char * unit, int line, const char * condition, const char * fmt, ...) {
    if (print && fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        std::vfprintf(stderr, fmt, args);
        va_end(args);
    }
    // The leading newline ends the message line, since a message need not bring its own; with a
    // null format it shows as a blank line.
    if (print) std::fprintf(stderr, "\n%s:%d: %s\n", unit, line, condition);
}

// A failed check of a primitive: OR the bits into the thread's value, print, answer false.
#define RWKV_FILE_FAIL(bits, condition, ...)                                                          \
    do {                                                                                              \
        global_last_error |= (bits);                                                                  \
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, condition, __VA_ARGS__);      \
        return false;                                                                                 \
    } while (0)

// Evaluates the condition once and makes the enclosing function return false when it does not
// hold, so the code after a check may rely on it. That limits its use to functions returning bool.
// The printed text is a separate argument and has to be kept in step with the expression by hand.
#define RWKV_FILE_CHECK(cond, bits, condition, ...)            \
    do {                                                       \
        if (!(cond)) RWKV_FILE_FAIL(bits, condition, __VA_ARGS__); \
    } while (0)

// ---- Tables ----------------------------------------------------------------------------------------------

const char * const rwkv_type_to_string[TYPE_COUNT + 1] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

// Indexed by file code, so the order must follow rwkv_type. Slots 4, 5, 6 and 10 hold
// GGML_TYPE_COUNT as the mark for refusal; code 7, for example, gives GGML_TYPE_Q5_0.
const int32_t rwkv_type_to_ggml[TYPE_COUNT + 1] = {
    GGML_TYPE_F32,   GGML_TYPE_F16,   GGML_TYPE_Q4_0,  GGML_TYPE_Q4_1, GGML_TYPE_COUNT, GGML_TYPE_COUNT,
    GGML_TYPE_COUNT, GGML_TYPE_Q5_0,  GGML_TYPE_Q5_1,  GGML_TYPE_Q8_0, GGML_TYPE_COUNT,
};

// Inverse of rwkv_type_to_ggml for the seven readable types.
const int32_t rwkv_type_from_ggml[GGML_TYPE_COUNT + 1] = {
#define C(t) (t == GGML_TYPE_F32    ? TYPE_FP32 \
            : t == GGML_TYPE_F16  ? TYPE_FP16 \
            : t == GGML_TYPE_Q4_0 ? TYPE_Q4_0 \
            : t == GGML_TYPE_Q4_1 ? TYPE_Q4_1 \
            : t == GGML_TYPE_Q5_0 ? TYPE_Q5_0 \
            : t == GGML_TYPE_Q5_1 ? TYPE_Q5_1 \
            : t == GGML_TYPE_Q8_0 ? TYPE_Q8_0 : TYPE_UNKNOWN)
    C(0),  C(1),  C(2),  C(3),  C(4),  C(5),  C(6),  C(7),  C(8),  C(9),  C(10), C(11), C(12), C(13), C(14),
    C(15), C(16), C(17), C(18), C(19), C(20), C(21), C(22), C(23), C(24), C(25), C(26), C(27), C(28), C(29),
    C(30), C(31), C(32), C(33), C(34), C(35), C(36), C(37), C(38), C(39), C(40), C(41), C(42), C(43),
#undef C
};
// The list above is written out by hand as C(0) to C(43). With a larger ggml type count the extra
// entries would be zero, which reads as TYPE_FP32, so the build stops here instead.
static_assert(GGML_TYPE_COUNT == 43, "rwkv_type_from_ggml lists one entry per ggml type and the count");

// The version matters only for the quantized codes: version 100 takes its block sizes from the
// fixed table below, any other version from the linked ggml.
bool rwkv_type_block(uint32_t version, uint32_t data_type, uint64_t & block_elements, uint64_t & block_bytes) {
    // Cleared first, so each return of false leaves 0, 0 and not the caller's earlier values.
    block_elements = block_bytes = 0;
    if (data_type >= TYPE_COUNT) return false;
    // The comma expression sets both outputs and yields its last operand, true.
    if (data_type == TYPE_FP32) return block_elements = 1, block_bytes = 4, true;
    if (data_type == TYPE_FP16) return block_elements = 1, block_bytes = 2, true;
    if (version == RWKV_FILE_VERSION_0) {
        // Bytes per block by code. The zeros at 4 and 6 mark codes that have no version 100 layout
        // and are turned into a false return on the next line.
        static const uint64_t bytes[TYPE_COUNT] = {4, 2, 20, 24, 0, 10, 0, 22, 24, 36};
        if (bytes[data_type] == 0) return false;
        block_elements = data_type == TYPE_Q4_2 ? 16 : 32;
        block_bytes = bytes[data_type];
        return true;
    }
    const int32_t t = rwkv_type_to_ggml[data_type];
    // GGML_TYPE_COUNT is a mark and not a type, so it must not reach the two ggml size calls
    // below.
    if (t == GGML_TYPE_COUNT) return false;
    block_elements = (uint64_t)ggml_blck_size((ggml_type)t);
    block_bytes = (uint64_t)ggml_type_size((ggml_type)t);
    return true;
}

static uint64_t data_size(uint32_t version, const rwkv_tensor_header & h) {
    uint64_t be, bb;
    if (!rwkv_type_block(version, h.data_type, be, bb)) return 0;
    // The product is formed in 128 bits before the division, because width * height alone can come
    // close to the 64-bit limit. Example: Q4_0 in version 100, 64 wide and 2 high, gives 64 * 2 *
    // 20 / 32 = 80 bytes.
    const unsigned __int128 bytes = (unsigned __int128)h.width * h.height * bb / be;
    return bytes > UINT64_MAX ? UINT64_MAX : (uint64_t)bytes;
}

// A tensor header does not know which file version it came from, so size() uses the version 101
// layout. For FP32 and FP16 both functions agree; for block types the caller must pick the one
// that matches the file.
uint64_t rwkv_tensor_header::size() const { return data_size(RWKV_FILE_VERSION_1, *this); }
uint64_t rwkv_tensor_data_size_v100(const rwkv_tensor_header & header) { return data_size(RWKV_FILE_VERSION_0, header); }

// ---- Byte primitives -------------------------------------------------------------------------------------

bool rwkv_fread_uint32(FILE * file, uint32_t & dest) { return std::fread(&dest, sizeof(uint32_t), 1, file) == 1; }

bool rwkv_fread_string(FILE * file, size_t length, std::string & dest) {
    // A length from a file is bounded by what the file still holds before anything is allocated.
    if (length == 0 || length > rwkv_fremaining(file)) return false;
    dest.resize(length);
    // Reads one item of `length` bytes, so a short read counts as zero items and fails. In that
    // case dest already has its new length and must not be used as a name.
    return std::fread(&dest[0], length, 1, file) == 1;
}

// The caller guarantees that dest has room for `length` bytes. A length taken from a file should
// be compared with rwkv_fremaining first, as the record functions below do.
bool rwkv_fread_data(FILE * file, size_t length, void * dest) {
    return length != 0 && std::fread(dest, length, 1, file) == 1;
}

bool rwkv_fwrite_uint32(FILE * file, const uint32_t value) { return std::fwrite(&value, sizeof(uint32_t), 1, file) == 1; }

// Writes neither a length nor a terminator. A reader takes the length from key_length in the
// tensor header, so that field must equal value.size().
bool rwkv_fwrite_string(FILE * file, const std::string & value) {
    return !value.empty() && std::fwrite(value.data(), value.size(), 1, file) == 1;
}

bool rwkv_fwrite_data(FILE * file, const void * data, const size_t length) {
    return length != 0 && std::fwrite(data, length, 1, file) == 1;
}

uint64_t rwkv_fremaining(FILE * file) {
    struct stat st;
    const off_t pos = ftello(file);
    // A position beyond the end gives 0, so the unsigned result cannot wrap to a huge number. A
    // stream without a position, such as a pipe, also gives 0, and the length checks then refuse
    // to read. Example: a 1000-byte file just after its 24-byte header has 976 bytes left.
    if (pos < 0 || fstat(fileno(file), &st) != 0 || st.st_size < pos) return 0;
    return (uint64_t)(st.st_size - pos);
}

// ---- Type and version helpers ----------------------------------------------------------------------------

uint32_t rwkv_type_from_string(const char * name) {
    // The match is exact and case-sensitive, and name must not be null. The loop stops before the
    // last table entry, so an unmatched name returns TYPE_UNKNOWN, which is still a valid index
    // into the type tables.
    for (uint32_t i = 0; i < TYPE_COUNT; ++i) {
        if (std::strcmp(name, rwkv_type_to_string[i]) == 0) return i;
    }
    return TYPE_UNKNOWN;
}

bool rwkv_is_file_version_in_range(uint32_t version) {
    return version >= RWKV_FILE_VERSION_MIN && version <= RWKV_FILE_VERSION_MAX;
}

size_t rwkv_nbytes_old(const struct ggml_tensor * tensor) {
    // Multiplies before dividing, so block types come out exact. For FP32 with 4 by 3 elements
    // this is 12 * 4 / 1 = 48, and the stride rule below gives 1 * 48 as well; the two differ only
    // when the strides leave gaps or overlap.
    const size_t by_elements =
        (size_t)ggml_nelements(tensor) * ggml_type_size(tensor->type) / (size_t)ggml_blck_size(tensor->type);
    const size_t by_stride = (size_t)tensor->ne[3] * tensor->nb[3];
    return by_elements > by_stride ? by_elements : by_stride;
}

// ---- Headers and records ---------------------------------------------------------------------------------

#define RWKV_FORMAT_PAGE "See https://qlmk.invalid/docs/rwkv-file-formats for the formats each version can load.\n"

// The six fields are read straight into the struct, in the machine's own byte order. The checks go
// from general to specific, and the first failure ends the call with the header already filled.
// With verify_data_types false, removed formats and version 100 block types are accepted, and the
// caller has to deal with them.
bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_types) {
    RWKV_FILE_CHECK(rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header),
                    RWKV_ERROR_FILE_READ, "rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header)", nullptr);
    RWKV_FILE_CHECK(header.magic == RWKV_FILE_MAGIC, RWKV_ERROR_FILE_MAGIC, "header.magic == 0x67676d66", nullptr);
    RWKV_FILE_CHECK(rwkv_is_file_version_in_range(header.version), RWKV_ERROR_FILE_VERSION,
                    "rwkv_is_file_version_in_range(header.version)", "Unsupported file version %d", (int)header.version);
    // Must come before the lookups below, which use data_type as a table index.
    RWKV_FILE_CHECK(header.data_type < TYPE_COUNT, RWKV_ERROR_DATA_TYPE, "header.data_type < TYPE_COUNT",
                    "Model data type out of range (%d > %d)", (int)header.data_type, TYPE_COUNT - 1);
    if (verify_data_types) {
        const int32_t ggml_type = rwkv_type_to_ggml[header.data_type];
        RWKV_FILE_CHECK(ggml_type != GGML_TYPE_COUNT, RWKV_ERROR_DATA_TYPE, "ggml_type != GGML_TYPE_COUNT",
                        "Models in %s format cannot be loaded anymore because the format was removed.\n"
                        "You need to quantize the model into another format or use an older version of rwkv.cpp.\n"
                        RWKV_FORMAT_PAGE,
                        rwkv_type_to_string[header.data_type]);
        // FP32 and FP16 have the same layout in both versions, but the block layouts differ. So
        // version 100 with FP16 passes, while version 100 with Q4_0 is refused.
        RWKV_FILE_CHECK(!ggml_is_quantized((enum ggml_type)ggml_type) || header.version == RWKV_FILE_VERSION_1,
                        RWKV_ERROR_DATA_TYPE, "(!ggml_is_quantized(ggml_type) || header.version == 101)",
                        "The quantized model file in %s format was created with an old version of rwkv.cpp and can not be loaded anymore.\n"
                        "You need to requantize the model or use an older version of rwkv.cpp.\n" RWKV_FORMAT_PAGE,
                        rwkv_type_to_string[header.data_type]);
    }
    return true;
}

// Writes the 24 bytes as given; the caller answers for the magic, version and type being valid.
bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header) {
    RWKV_FILE_CHECK(rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header)), RWKV_ERROR_FILE_WRITE,
                    "rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header))", nullptr);
    return true;
}

// Reads 16 bytes first, because the height is present only in two-dimensional records, and fetches
// the last four bytes when dim_count asks for them. On success the stream stands at the first byte
// of the name.
bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header) {
    RWKV_FILE_CHECK(rwkv_fread_data(file, sizeof(struct rwkv_tensor_header) - sizeof(uint32_t), &header),
                    RWKV_ERROR_FILE_READ,
                    "rwkv_fread_data(file, sizeof(struct rwkv_tensor_header) - sizeof(uint32_t), &header)", nullptr);
    // Lets size() use width * height for one-dimensional records too.
    header.height = 1;
    RWKV_FILE_CHECK(header.dim_count == 1 || header.dim_count == 2, RWKV_ERROR_SHAPE,
                    "header.dim_count == 1 || header.dim_count == 2", "Tensor has an invalid shape (%d dimensions)",
                    (int)header.dim_count);
    RWKV_FILE_CHECK(header.data_type < TYPE_COUNT, RWKV_ERROR_DATA_TYPE, "header.data_type < TYPE_COUNT",
                    "Tensor data type out of range (%d > %d)", (int)header.data_type, TYPE_COUNT - 1);
    // Unlike the check in the file header, this one has no switch: a record of a removed type is
    // refused in either file version. It also guarantees a real ggml type for the block size
    // lookup below.
    RWKV_FILE_CHECK(rwkv_type_to_ggml[header.data_type] != GGML_TYPE_COUNT, RWKV_ERROR_DATA_TYPE,
                    "rwkv_type_to_ggml[header.data_type] != GGML_TYPE_COUNT", "Tensor data type (%s) is no longer supported",
                    rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_FILE_CHECK(rwkv_fread_uint32(file, header.height), RWKV_ERROR_FILE_READ, "rwkv_fread_uint32(file, header.height)",
                        nullptr);
    }
    // A quantized row is made of whole blocks; the tensor library refuses anything else.
    const int64_t block = ggml_blck_size((enum ggml_type)rwkv_type_to_ggml[header.data_type]);
    // FP32 and FP16 have a block size of 1, so any width passes. With blocks of 32 a width of 64
    // passes and 48 is refused, because 16 values would be left over.
    RWKV_FILE_CHECK(header.width % block == 0, RWKV_ERROR_SHAPE, "header.width % block_size == 0",
                    "Tensor width %u is not a multiple of the block size %d of %s", header.width, (int)block,
                    rwkv_type_to_string[header.data_type]);
    return true;
}

// Drops the trailing height for one dimension, 20 - 4 = 16 bytes, mirroring the reader. This
// depends on height being the last field of the struct.
bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header) {
    RWKV_FILE_CHECK(rwkv_fwrite_data(file, &header, sizeof(struct rwkv_tensor_header) - (header.dim_count == 1 ? sizeof(uint32_t) : 0)),
                    RWKV_ERROR_FILE_WRITE,
                    "rwkv_fwrite_data(file, &header, sizeof(struct rwkv_tensor_header) - (header.dim_count == 1 ? sizeof(uint32_t) : 0))",
                    nullptr);
    return true;
}

// Expects the stream right after the tensor header and passes over name and data together. It sets
// no error bits and prints nothing; the callers do that.
bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header) {
    const uint64_t size = header.size();
    // When size is UINT64_MAX this sum wraps: a key_length of 10 would give 9. That is why the
    // test below looks at size before it looks at skip.
    const uint64_t skip = (uint64_t)header.key_length + size;
    // A seek past the end of the file succeeds; a record that the file does not hold is refused here.
    if (size == UINT64_MAX || skip > rwkv_fremaining(file) || skip > (uint64_t)INT64_MAX) return false;
    return fseeko(file, (off_t)skip, SEEK_CUR) == 0;
}

// Moves from one record to the next without loading anything, so repeated calls walk the whole
// file and check each header on the way.
bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header) {
    if (!rwkv_fread_tensor_header(file, header)) {
        // The header reader has already set its bits, so this adds only a location line for the
        // caller's level.
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fread_tensor_header(file, header)", nullptr);
        return false;
    }
    RWKV_FILE_CHECK(rwkv_fskip_tensor_data(file, header), RWKV_ERROR_DATA, "rwkv_fskip_tensor_data(file, header)", nullptr);
    return true;
}

// Needs output.header filled by rwkv_fread_tensor_header and the stream at the name. A buffer must
// hold output.header.size() bytes; output.data is then left as it was. Without a buffer the data
// is skipped and output.data becomes null.
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer) {
    RWKV_FILE_CHECK(rwkv_fread_string(file, output.header.key_length, output.name), RWKV_ERROR_FILE_READ,
                    "rwkv_fread_string(file, output.header.key_length, output.name)", nullptr);
    const uint64_t data_size = output.header.size();
    if (buffer) {
        // The size is compared with the rest of the file first, so a record that claims more than
        // the file holds leaves the buffer untouched.
        RWKV_FILE_CHECK(data_size != UINT64_MAX && data_size <= rwkv_fremaining(file) &&
                            rwkv_fread_data(file, (size_t)data_size, buffer),
                        RWKV_ERROR_FILE_READ, "rwkv_fread_data(file, data_size, buffer)", nullptr);
    } else {
        output.data = nullptr;
        // The name has already been consumed. Skipping with the original header would count
        // key_length twice and land inside the next record.
        rwkv_tensor_header name_read = output.header;
        name_read.key_length = 0;
        RWKV_FILE_CHECK(rwkv_fskip_tensor_data(file, name_read), RWKV_ERROR_FILE_READ,
                        "rwkv_fskip_tensor_data(file, output.header)", nullptr);
    }
    return true;
}

// On failure each level prints its own location line, so the output runs from the innermost check
// outwards.
bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer) {
    if (!rwkv_fread_tensor_header(file, output.header)) {
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fread_tensor_header(file, output.header)", nullptr);
        return false;
    }
    if (!rwkv_fread_tensor_data(file, output, buffer)) {
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fread_tensor_data(file, output, buffer)", nullptr);
        return false;
    }
    return true;
}

// Writes header, name and data in the order the readers expect. header.key_length must equal the
// length of the name. A failure on the name or the data only prints; bits for it have to come from
// the caller.
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor) {
    if (!rwkv_fwrite_tensor_header(file, tensor.header)) {
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fwrite_tensor_header(file, tensor.header)", nullptr);
        return false;
    }
    if (!rwkv_fwrite_string(file, tensor.name)) {
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fwrite_string(file, tensor.name)", nullptr);
        return false;
    }
    // The byte count comes from the header, not from the buffer, so data_type and the extents must
    // already describe what tensor.data holds.
    const uint64_t size = tensor.header.size();
    if (size == UINT64_MAX || !rwkv_fwrite_data(file, tensor.data, (size_t)size)) {
        rwkv_print_failure(global_print_errors, RWKV_V3_UNIT, __LINE__, "rwkv_fwrite_data(file, tensor.data, tensor.header.size())",
                           nullptr);
        return false;
    }
    return true;
}

// Expects the stream at the name. The new tensor lives in ctx, which must be a context that
// allocates data, since the bytes are read straight into tensor->data.
bool rwkv_fread_ggml_tensor_data(FILE * file, const rwkv_tensor_header & header, struct ggml_context * ctx,
                                 std::string & name, struct ggml_tensor *& tensor) {
    RWKV_FILE_CHECK(rwkv_fread_string(file, header.key_length, name), RWKV_ERROR_FILE_READ,
                    "rwkv_fread_string(file, header.key_length, name)", "Failed to read tensor name");
    // The header comes from the caller, so its code is range-checked again before it is used as an
    // index.
    const int32_t ggml_type = header.data_type < TYPE_COUNT ? rwkv_type_to_ggml[header.data_type] : GGML_TYPE_COUNT;
    RWKV_FILE_CHECK(ggml_type != GGML_TYPE_COUNT, RWKV_ERROR_UNSUPPORTED, "ggml_type != GGML_TYPE_COUNT",
                    "Unsupported tensor data type %s from %s",
                    rwkv_type_to_string[header.data_type < TYPE_COUNT ? header.data_type : TYPE_UNKNOWN], name.c_str());

    // The tensor library stops the process when a context runs out of room: look first.
    const uint64_t size = header.size();
    // The room must cover the data, ggml's overhead for one tensor and 64 spare bytes. An
    // overflowed size is ruled out first, because adding to UINT64_MAX would wrap and appear to
    // fit.
    const size_t room = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
    const bool fits = size != UINT64_MAX && (header.dim_count == 1 || header.dim_count == 2) &&
                      size + ggml_tensor_overhead() + 64 <= room;
    // Stays null when the tensor does not fit. If reading the data fails later, it already points
    // at a tensor in ctx, so callers must go by the return value.
    tensor = nullptr;
    if (fits) {
        tensor = header.dim_count == 1
                     ? ggml_new_tensor_1d(ctx, (enum ggml_type)ggml_type, header.width)
                     : ggml_new_tensor_2d(ctx, (enum ggml_type)ggml_type, header.width, header.height);
    }
    RWKV_FILE_CHECK(tensor, RWKV_ERROR_ALLOC, "tensor", "Failed to allocate tensor");
    // ggml keeps a copy of limited length; the full name goes back to the caller through `name`.
    ggml_set_name(tensor, name.c_str());

    const size_t nbytes = rwkv_nbytes_old(tensor);
    RWKV_FILE_CHECK(nbytes <= rwkv_fremaining(file) && rwkv_fread_data(file, nbytes, tensor->data), RWKV_ERROR_FILE_READ,
                    "rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data)", "Failed to read tensor data from %s",
                    name.c_str());
    return true;
}

bool rwkv_fread_ggml_tensor(FILE * file, struct ggml_context * ctx, std::string & name, struct ggml_tensor *& tensor) {
    rwkv_tensor_header header;
    // Passes RWKV_ERROR_NONE because the header reader has already recorded the precise bits; only
    // the message is added here.
    RWKV_FILE_CHECK(rwkv_fread_tensor_header(file, header), RWKV_ERROR_NONE, "rwkv_fread_tensor_header(file, header)",
                    "Invalid tensor header");
    return rwkv_fread_ggml_tensor_data(file, header, ctx, name, tensor);
}
