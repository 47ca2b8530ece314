// Both RWKV quantizers; see rwkv_quantize.h.
#include "rwkv_quantize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "ggml_v2-quants.h"
#include "legacy_file.h"
#include "rwkv_file.h"
#include "rwkv_v2.h"
#include "rwkv_v2_internal.h"
#include "staged_output.h"

// ---- shared pieces ---------------------------------------------------------------------------

namespace {

// Shared rule of both quantizers. Two-dimensional records are converted except for these two,
// which are matched by their full name; everything else is copied in its stored type. The sizing
// pass of the newer quantizer cannot call this, because it skips the names.
bool is_matrix_to_quantize(uint32_t dim_count, const std::string & name) {
    return dim_count == 2 && name != "emb.weight" && name != "head.weight";
}

}  // namespace

// Decodes finished blocks and counts their quants in 16 bins. It adds to hist without clearing it,
// so the caller starts from zeros. n counts values, not blocks, and must cover whole blocks; a
// code without a case leaves hist unchanged.
void rwkv_quantized_histogram(uint32_t version, uint32_t code, const uint8_t * blocks, uint64_t n, int64_t hist[16]) {
    // per type: values and bytes per block, offset of the quants, offset of the fifth bits (-1: none)
    int values = 32, bytes = 0, qs = 0, hb = -1;
    bool eight = false;
    // Version 100 blocks have longer fields before the quants. Q4_0 has 4 + 16 = 20 bytes there
    // against 2 + 16 = 18 in version 101, so a wrong version would shift each block and count
    // scale bytes as quants.
    const bool older = version == 100;
    switch (code) {
        case TYPE_Q4_0: bytes = older ? 20 : 18; qs = older ? 4 : 2; break;
        case TYPE_Q4_1: bytes = older ? 24 : 20; qs = older ? 8 : 4; break;
        case TYPE_Q4_2: values = 16; bytes = 10; qs = 2; break;
        // Four bytes of fifth bits start at offset 2 and the nibbles at 6: 2 + 4 + 16 = 22 bytes.
        // Both versions share this size and differ only in which nibble belongs to which value.
        case TYPE_Q5_0: bytes = 22; hb = 2; qs = 6; break;
        case TYPE_Q5_1: bytes = 24; hb = 4; qs = 8; break;
        case TYPE_Q8_0: bytes = older ? 36 : 34; qs = older ? 4 : 2; eight = true; break;
        default: return;
    }
    for (uint64_t b = 0; b < n / (uint64_t)values; b++) {
        const uint8_t * p = blocks + b * (uint64_t)bytes;
        if (eight) {
            // Dividing a signed byte by 16 rounds towards zero, and adding 8 moves the result into
            // 0 to 15. So 127 goes to bin 15, -128 to bin 0 and -127 to bin 1, while everything
            // from -15 to 15 shares bin 8.
            for (int k = 0; k < 32; k++) hist[(int8_t)p[qs + k] / 16 + 8]++;
            continue;
        }
        uint32_t high = 0;
        // Joins the four bytes with the lowest first, independent of the machine's byte order, so
        // that bit i is the fifth bit of value i.
        if (hb >= 0) high = (uint32_t)p[hb] | (uint32_t)p[hb + 1] << 8 | (uint32_t)p[hb + 2] << 16 | (uint32_t)p[hb + 3] << 24;
        // Each byte holds two values, so half as many steps as values cover the block.
        for (int j = 0; j < values / 2; j++) {
            const int lo = p[qs + j] & 15, hi = p[qs + j] >> 4;
            // the value index of each nibble: neighbour pairs in the older layout, halves in the newer
            const int klo = older ? 2 * j : j, khi = older ? 2 * j + 1 : j + values / 2;
            // Without fifth bits a nibble is already a number from 0 to 15 and serves as the bin
            // itself.
            if (hb < 0) {
                hist[lo]++;
                hist[hi]++;
            } else {
                // The fifth bit goes above the nibble, giving 0 to 31, and the shift folds
                // neighbouring pairs into 16 bins. Nibble 5 with its bit set becomes 21 and lands
                // in bin 10.
                hist[(lo | (int)((high >> klo) & 1) << 4) >> 1]++;
                hist[(hi | (int)((high >> khi) & 1) << 4) >> 1]++;
            }
        }
    }
}

// ---- the older quantizer: version 100 in and out, ggml_v2 row quantizers -----------------------

#define RWKV_V2_Q_CHECK(ok, condition, ...)                       \
    do {                                                          \
        if (!(ok)) {                                              \
            rwkv_v2_report(__LINE__, condition, __VA_ARGS__);     \
            return false;                                         \
        }                                                         \
    } while (0)

// Converts in a single pass: each record is read, checked, converted or copied, and written before
// the next one starts, so the buffers grow only to the largest record. A failed check returns at
// once, before the commit at the very end. Errors go through rwkv_v2_report and not through the
// thread's error value that the newer quantizer uses.
extern "C" bool rwkv_v2_quantize_model_file(const char * path_in, const char * path_out, const char * format_name) {
    struct format { const char * name; ggml_v2_type type; int32_t code; void (*quantize)(const float *, void *, int); };
    // The number in each row is the code written to the file and follows rwkv_type, so it skips
    // the removed formats 4 and 6. It must stay in step with the ggml_v2 type and the row function
    // beside it.
    static const format formats[] = {
        {"Q4_0", GGML_V2_TYPE_Q4_0, 2, ggml_v2_quantize_row_q4_0_reference_v2},
        {"Q4_1", GGML_V2_TYPE_Q4_1, 3, ggml_v2_quantize_row_q4_1_reference_v2},
        {"Q4_2", GGML_V2_TYPE_Q4_2, 5, ggml_v2_quantize_row_q4_2_reference},
        {"Q5_0", GGML_V2_TYPE_Q5_0, 7, ggml_v2_quantize_row_q5_0_reference_v2},
        {"Q5_1", GGML_V2_TYPE_Q5_1, 8, ggml_v2_quantize_row_q5_1_reference_v2},
        {"Q8_0", GGML_V2_TYPE_Q8_0, 9, ggml_v2_quantize_row_q8_0_reference_v2},
    };
    const format * fmt = nullptr;
    for (const format & f : formats) {
        // A null name matches nothing and is reported below like an unknown format.
        if (format_name != nullptr && std::strcmp(format_name, f.name) == 0) fmt = &f;
    }
    RWKV_V2_Q_CHECK(fmt != nullptr, "format_type != -1", "Unsupported format \"%s\"", format_name ? format_name : "(null)");
    RWKV_V2_Q_CHECK(path_in != nullptr && path_out != nullptr, "finp && fout", "Missing file path");

    {  // the first context fills the half-precision tables
        ggml_v2_init_params params = {0, nullptr, false};
        // The context is freed at once because only its side effect is wanted. This has to happen
        // before the half-precision conversion in the record loop.
        ggml_v2_free(ggml_v2_init(params));
    }
    printf("Loading model from '%s'\n", path_in);

    legacy_file in;
    RWKV_V2_Q_CHECK(in.open(path_in), "finp", "Failed to open %s for reading", path_in);
    // Has to be tested before the output is opened, while the input is still certain to be
    // untouched.
    RWKV_V2_Q_CHECK(!same_file(path_in, path_out), "output file != input file",
                    "Output file %s is the input file", path_out);
    staged_output out;
    RWKV_V2_Q_CHECK(out.open(path_out), "fout", "Failed to open %s for writing", path_out);
    FILE * fout = out.file();
    auto write_i32 = [&](int32_t v) { return std::fwrite(&v, 4, 1, fout) == 1; };

    int32_t magic = 0, version = 0;
    rwkv_v2_read_int32(in, magic);
    RWKV_V2_Q_CHECK(magic == RWKV_V2_FILE_MAGIC, "magic == RWKV_V2_FILE_MAGIC", "Unexpected magic value %d", magic);
    rwkv_v2_read_int32(in, version);
    RWKV_V2_Q_CHECK(version == RWKV_V2_FILE_VERSION, "format_version == RWKV_V2_FILE_VERSION",
                    "Unsupported file version %d", version);
    int32_t n_vocab = 0, n_embed = 0, n_layer = 0, data_type = 0;
    const bool header_read = rwkv_v2_read_int32(in, n_vocab) && rwkv_v2_read_int32(in, n_embed) &&
                             rwkv_v2_read_int32(in, n_layer) && rwkv_v2_read_int32(in, data_type);
    RWKV_V2_Q_CHECK(header_read, "header read", "Failed to read the file header");
    // This is the type of the file as a whole. Single records may still have another type, which
    // is why the loop checks them again.
    RWKV_V2_Q_CHECK(data_type == 0 || data_type == 1, "data_type == 0 || data_type == 1",
                    "Unsupported data type %d, only FP32 and FP16 can be quantized", data_type);
    // Repeats the input header with only the last field changed; the version stays the same, as
    // the blocks written below use the older layout.
    bool ok = write_i32(magic) && write_i32(version) && write_i32(n_vocab) && write_i32(n_embed) && write_i32(n_layer) &&
              write_i32(fmt->code);
    RWKV_V2_Q_CHECK(ok, "fwrite(header) == 1", "Failed to write the file header to %s", path_out);

    size_t total_in = 0, total_out = 0;
    int64_t file_hist[16] = {0};
    // The buffers live outside the loop so that a resize can reuse the memory of earlier records.
    std::vector<uint8_t> raw;
    std::vector<float> values;
    std::vector<uint8_t> quantized;
    std::string name;

    // The end is tested only between records. An input that stops inside a record therefore fails
    // one of the checks below and does not pass as finished.
    while (!in.at_end()) {
        int32_t dim_count = 0, key_length = 0, parameter_data_type = 0;
        const bool record_read = rwkv_v2_read_int32(in, dim_count) && rwkv_v2_read_int32(in, key_length) &&
                                 rwkv_v2_read_int32(in, parameter_data_type);
        // the input ends inside a record header: a damaged file, not a finished one
        RWKV_V2_Q_CHECK(record_read, "record header read", "Failed to read a parameter header");
        // The range test comes before the conversion; the check after it catches codes that are in
        // range but have no ggml_v2 type.
        RWKV_V2_Q_CHECK(parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                        "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                        "Invalid parameter data type %d", parameter_data_type);
        const ggml_v2_type parameter_type = rwkv_v2_format_to_ggml_v2_type(parameter_data_type);
        RWKV_V2_Q_CHECK(parameter_type != GGML_V2_TYPE_COUNT, "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN",
                        "Invalid parameter data type %d", parameter_data_type);
        RWKV_V2_Q_CHECK(dim_count == 1 || dim_count == 2, "dim_count == 1 || dim_count == 2",
                        "Unsupported dimension count %d", dim_count);
        int32_t width = 0, height = 1;
        rwkv_v2_read_int32(in, width);
        // One-dimensional records store no height, so the preset 1 stays.
        if (dim_count == 2) rwkv_v2_read_int32(in, height);
        // Both extents must be positive before they are cast to unsigned, where a negative number
        // would turn into a huge one.
        RWKV_V2_Q_CHECK(width > 0 && height > 0, "width > 0 && height > 0", "Parameter extents [%d, %d] out of range",
                        width, height);
        RWKV_V2_Q_CHECK(key_length > 0 && in.read_string((uint64_t)key_length, name),
                        "fread(&name[0], 1, key_length, finp) == key_length", "Failed to read parameter key");

        printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), width, height, ggml_v2_type_name(parameter_type));
        // Multiplied in 64 bits, since the product of two 32-bit extents can exceed 32 bits.
        const uint64_t n = (uint64_t)width * (uint64_t)height;
        // Used only for the closing statistics. It goes through float and may round, so the exact
        // byte count is computed separately below.
        total_in += (size_t)(ggml_v2_type_sizef(parameter_type) * (float)n);

        const bool quantize = is_matrix_to_quantize((uint32_t)dim_count, name);
        if (quantize) {
            // Only float matrices can be converted. A matrix that is already in a block type stops
            // the run, while a one-dimensional record or one of the two excepted names is copied
            // whatever its type.
            RWKV_V2_Q_CHECK(parameter_data_type == 0 || parameter_data_type == 1,
                            "parameter_data_type == 0 || parameter_data_type == 1",
                            "Unsupported parameter data type %d, only FP32 and FP16 can be quantized",
                            parameter_data_type);
            // a row of the output is a whole number of blocks
            RWKV_V2_Q_CHECK(width % ggml_v2_blck_size(fmt->type) == 0, "width % block size == 0",
                            "Parameter %s has row length %d, not a multiple of the block size %d of %s", name.c_str(),
                            width, ggml_v2_blck_size(fmt->type), fmt->name);
        }
        // a record whose type is already a block type keeps its bytes: its real data size
        const uint64_t row = rwkv_v2_row_bytes(parameter_type, (uint64_t)width);
        // Divides the remaining bytes by the row size, which avoids an overflow in row * height,
        // and runs before the buffer is sized, so a false height cannot cause a huge allocation.
        // With 1000 bytes left and rows of 256, a height of 3 passes and 4 is refused.
        RWKV_V2_Q_CHECK(width % ggml_v2_blck_size(parameter_type) == 0 && (uint64_t)height <= in.remaining() / row,
                        "fread(data, 1, size, finp) == size", "Failed to read the data of parameter %s", name.c_str());
        const uint64_t size = row * (uint64_t)height;
        raw.resize((size_t)size);
        RWKV_V2_Q_CHECK(in.read_raw(raw.data(), size), "fread(data, 1, size, finp) == size",
                        "Failed to read the data of parameter %s", name.c_str());

        // The fields go out in the order they were read. Only the data type can differ from the
        // input, and the height is left out for one dimension, as a reader expects.
        ok = write_i32(dim_count) && write_i32(key_length) && write_i32(quantize ? fmt->code : parameter_data_type) &&
             write_i32(width) && (dim_count == 1 || write_i32(height)) &&
             std::fwrite(name.data(), name.size(), 1, fout) == 1;
        RWKV_V2_Q_CHECK(ok, "fwrite(parameter header) == 1", "Failed to write parameter %s", name.c_str());

        if (quantize) {
            printf("quantizing... ");
            values.resize((size_t)n);
            if (parameter_data_type == 1) {
                const uint8_t * h = raw.data();
                // Builds each half from two bytes with the low one first and widens it. Bytes 0x00
                // 0x3C form 0x3C00, which is 1.0.
                for (uint64_t i = 0; i < n; i++) values[i] = ggml_v2_fp16_to_fp32((ggml_v2_fp16_t)(h[2 * i] | h[2 * i + 1] << 8));
            } else {
                // Copies into a float vector so that the row quantizers get properly typed and
                // aligned values.
                std::memcpy(values.data(), raw.data(), (size_t)n * sizeof(float));
            }
            // Exact size of the output. For Q4_0 with 64 values in a row, a row takes two 20-byte
            // blocks, so three rows need 120 bytes.
            const uint64_t out_size = rwkv_v2_row_bytes(fmt->type, (uint64_t)width) * (uint64_t)height;
            quantized.resize((size_t)out_size);
            // Works row by row. Since the width is a whole number of blocks, the rows lie next to
            // each other without gaps, and the histogram and the write can treat the result as one
            // run of blocks.
            for (int32_t r = 0; r < height; r++) {
                fmt->quantize(values.data() + (size_t)r * (size_t)width,
                              quantized.data() + (size_t)r * rwkv_v2_row_bytes(fmt->type, (uint64_t)width), width);
            }
            int64_t hist[16] = {0};
            // Version 100 selects the older block layout that these row functions produce.
            rwkv_quantized_histogram(100, (uint32_t)fmt->code, quantized.data(), n, hist);
            RWKV_V2_Q_CHECK(std::fwrite(quantized.data(), (size_t)out_size, 1, fout) == 1, "fwrite(data) == 1",
                            "Failed to write parameter %s", name.c_str());
            total_out += (size_t)out_size;
            // The first figure counts four bytes per value even when the input was FP16, while
            // total_in follows the stored type.
            printf("size = %8.2f MB -> %8.2f MB | hist: ", (double)n * 4 / 1024.0 / 1024.0,
                   (double)out_size / 1024.0 / 1024.0);
            for (int i = 0; i < 16; i++) {
                file_hist[i] += hist[i];
                // Bins are shown as shares of the record's values; the raw counts are kept for the
                // whole file, so large matrices weigh more in the final line.
                printf("%5.3f ", (double)hist[i] / (double)n);
            }
            printf("\n");
        } else {
            printf("size = %8.3f MB\n", (double)size / 1024.0 / 1024.0);
            // Records that are not converted go out byte for byte, matching the unchanged type in
            // the header just written.
            RWKV_V2_Q_CHECK(std::fwrite(raw.data(), (size_t)size, 1, fout) == 1, "fwrite(data) == 1",
                            "Failed to write parameter %s", name.c_str());
            total_out += (size_t)size;
        }
    }

    printf("original size     = %8.2f MB\n", (double)total_in / 1024.0 / 1024.0);
    printf("quantized size    = %8.2f MB\n", (double)total_out / 1024.0 / 1024.0);
    // The guard covers a file without records, where both totals are zero.
    printf("compression ratio = %8.2f\n", total_out ? (double)total_in / (double)total_out : 0.0);
    int64_t sum = 0;
    // The sum is zero when no record was converted; the bins are then printed as 0.
    for (int64_t h : file_hist) sum += h;
    printf("hist: ");
    for (int64_t h : file_hist) printf("%5.3f ", sum ? (double)h / (double)sum : 0.0);
    printf("\n");
    // Must stay the last step that can fail, after each record has been written, so that no
    // earlier return reaches it.
    RWKV_V2_Q_CHECK(out.commit(), "rename(temporary, fout) == 0", "Failed to write %s", path_out);
    return true;
}

// ---- the newer quantizer: version 101 out, through ggml_quantize_chunk -------------------------

#define RWKV_Q_CHECK(ok, bits, condition, ...)                                                              \
    do {                                                                                                    \
        if (!(ok)) {                                                                                        \
            rwkv_thread_last_error() |= (bits);                                                             \
            rwkv_print_failure(rwkv_thread_print_errors(), RWKV_V3_UNIT, __LINE__, condition, __VA_ARGS__); \
            return false;                                                                                   \
        }                                                                                                   \
    } while (0)

namespace {

// Closes the input on each way out, including the returns hidden in RWKV_Q_CHECK. A null handle
// from a failed open is skipped. It must not be copied, since both copies would close the same
// stream.
struct closing_file {
    FILE * f = nullptr;
    ~closing_file() { if (f) std::fclose(f); }
};

}  // namespace

// Works in two passes over the input. The first checks each record and finds the largest sizes,
// the second loads, converts or copies, and writes, using one buffer allocated in between. It
// accepts version 100 or 101 input whose header says FP32 or FP16 and writes version 101. Failures
// leave their bits in the thread's error value.
extern "C" bool rwkv_quantize_model_file(const char * path_in, const char * path_out, const char * type_name) {
    // Cleared at the start so that the bits found afterwards belong to this call alone.
    rwkv_thread_last_error() = RWKV_ERROR_NONE;
    const bool print = rwkv_thread_print_errors();

    // A name that matches no format becomes TYPE_UNKNOWN, which the table maps to GGML_TYPE_COUNT,
    // so the check below refuses it and prints "unknown".
    const uint32_t out_code = rwkv_type_from_string(type_name ? type_name : "");
    const int32_t out_ggml = rwkv_type_to_ggml[out_code];
    // FP32 and FP16 are known types but not quantized ones, so they are refused as output too. The
    // test against GGML_TYPE_COUNT comes first because that mark must not be passed to
    // ggml_is_quantized.
    RWKV_Q_CHECK(out_ggml != GGML_TYPE_COUNT && ggml_is_quantized((ggml_type)out_ggml), RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE,
                 "ggml_is_quantized(out_type)", "Unsupported output data type (%s)", rwkv_type_to_string[out_code]);
    const ggml_type out_type = (ggml_type)out_ggml;
    RWKV_Q_CHECK(path_in != nullptr && path_out != nullptr, RWKV_ERROR_ARGS, "path_in && path_out", "Missing file path");

    if (print) fprintf(stderr, "Loading model from '%s'\n", path_in);

    closing_file in;
    in.f = std::fopen(path_in, "rb");
    RWKV_Q_CHECK(in.f, RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, "in_file.file", "Failed to open %s for reading", path_in);
    struct stat in_stat;
    RWKV_Q_CHECK(fstat(fileno(in.f), &in_stat) == 0, RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT,
                 "fstat(fileno(in_file.file), &in_stat) == 0", "failed to stat file %s", path_in);
    // Comes before the output is opened, so a run with both paths naming one file ends with the
    // input unchanged.
    RWKV_Q_CHECK(!same_file(path_in, path_out), RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, "output file != input file",
                 "Output file %s is the input file", path_out);
    staged_output out;
    RWKV_Q_CHECK(out.open(path_out), RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, "out_file.file",
                 "Failed to open %s for writing", path_out);

    rwkv_file_header in_header;
    // Uses the default type verification, so removed formats and version 100 block formats already
    // fail here.
    RWKV_Q_CHECK(rwkv_fread_file_header(in.f, in_header), RWKV_ERROR_FILE, "rwkv_fread_file_header(in_file.file, in_header)",
                 "Invalid file header");
    const int32_t in_type = rwkv_type_to_ggml[in_header.data_type];
    RWKV_Q_CHECK(in_type == GGML_TYPE_F32 || in_type == GGML_TYPE_F16, RWKV_ERROR_FILE,
                 "in_type == GGML_TYPE_F32 || in_type == GGML_TYPE_F16",
                 "Unsupported input data type (%s); needs to be FP32 or FP16", rwkv_type_to_string[in_header.data_type]);
    // Copies the magic and the model's dimensions and replaces only the version and the type. An
    // FP16 input of version 100 thus becomes a version 101 file.
    rwkv_file_header out_header = in_header;
    out_header.version = RWKV_FILE_VERSION_1;
    out_header.data_type = out_code;
    RWKV_Q_CHECK(rwkv_fwrite_file_header(out.file(), out_header), RWKV_ERROR_FILE,
                 "rwkv_fwrite_file_header(out_file.file, out_header)", "Failed to write file header");

    {  // the tensor library's half-precision tables
        ggml_init_params params = {0, nullptr, true};
        ggml_free(ggml_init(params));
    }

    // Sizing pass: every record header is checked (and its data found in the file) before a byte of
    // data is written.
    const uint64_t file_size = (uint64_t)in_stat.st_size;
    // Largest need of a single record for the two parts of the buffer, and the longest name, which
    // sets the column width of the progress lines.
    uint64_t max_in = 0, max_out = 0, max_key = 0;
    const int64_t block = ggml_blck_size(out_type);
    // The skip refuses a record that runs past the end, so the position reaches file_size exactly
    // or the loop ends with an error.
    while ((uint64_t)ftello(in.f) < file_size) {
        rwkv_tensor_header header;
        RWKV_Q_CHECK(rwkv_fread_tensor_header_and_skip(in.f, header), RWKV_ERROR_FILE,
                     "rwkv_fread_tensor_header_and_skip(in_file.file, header)", nullptr);
        // Decided without the name, which is skipped in this pass. The two matrices kept by name
        // are counted as well, which can only make the buffer larger than needed.
        const bool to_quantize = (header.data_type == TYPE_FP32 || header.data_type == TYPE_FP16) && header.dim_count == 2;
        const uint64_t in_size = header.size();
        const uint64_t n = (uint64_t)header.width * header.height;
        // The block layouts of a version 100 file have no meaning in a version 101 one.
        RWKV_Q_CHECK(in_header.version == RWKV_FILE_VERSION_1 || header.data_type == TYPE_FP32 ||
                         header.data_type == TYPE_FP16,
                     RWKV_ERROR_FILE | RWKV_ERROR_DATA_TYPE, "header.data_type is FP32 or FP16 in a version 100 file",
                     "A version 100 file holds a %s record; it cannot be copied into a version 101 file",
                     rwkv_type_to_string[header.data_type]);
        // FP16 records are widened to four bytes per value in the input part. An FP16 matrix of 64
        // by 2 needs 128 * 4 = 512 bytes here, though it takes only 256 in the file.
        max_in = std::max(max_in, header.data_type == TYPE_FP16 ? n * 4 : in_size);
        // The stored FP16 bytes are loaded into the output part first, so that part must hold them
        // as well.
        if (header.data_type == TYPE_FP16) max_out = std::max(max_out, in_size);
        // A width that does not divide into blocks is no error yet, because the record may be one
        // that is kept by name. The second pass knows the name and decides.
        if (to_quantize && header.width % block == 0) {
            max_out = std::max(max_out, (uint64_t)ggml_row_size(out_type, header.width) * header.height);
        }
        max_key = std::max(max_key, (uint64_t)header.key_length);
    }
    // Returns to the first record, just behind the file header, for the second pass.
    RWKV_Q_CHECK(fseeko(in.f, sizeof(rwkv_file_header), SEEK_SET) == 0, RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                 "fseeko(in_file.file, sizeof(struct rwkv_file_header), 0) == 0", "Failed to seek in file");

    int64_t file_hist[16] = {0};
    std::vector<uint8_t> scratch;
    try {
        // One allocation serves all records. The exception is caught here and turned into an error
        // code, since this function has C linkage and reports by its return value.
        scratch.resize((size_t)(max_in + max_out));
    } catch (const std::bad_alloc &) {
        RWKV_Q_CHECK(false, RWKV_ERROR_ALLOC, "scratch.get()", "Failed to allocate buffer");
    }
    uint8_t * in_buf = scratch.data();
    // The output part begins where the largest input ends, so conversion between the two never
    // overlaps.
    uint8_t * out_buf = scratch.data() + max_in;

    size_t orig_total = 0, new_total = 0;
    while ((uint64_t)ftello(in.f) < file_size) {
        rwkv_tensor_header header;
        RWKV_Q_CHECK(rwkv_fread_tensor_header(in.f, header), RWKV_ERROR_MODEL_PARAMS,
                     "rwkv_fread_tensor_header(in_file.file, header)", "Failed to read tensor header");
        std::string name;
        RWKV_Q_CHECK(rwkv_fread_string(in.f, header.key_length, name), RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_FILE_READ,
                     "rwkv_fread_string(in_file.file, header.key_length, name)", "Failed to read tensor name");
        if (print) {
            fprintf(stderr, "%*s - [%5" PRIu32 ", %5" PRIu32 "], type = %6s ", (int)max_key, name.c_str(), header.width,
                    header.height, rwkv_type_to_string[header.data_type]);
        }
        const uint64_t orig_size = header.size();
        // FP16 goes into the output part so that it can be widened into the input part; everything
        // else is read directly into the input part.
        uint8_t * data = header.data_type == TYPE_FP16 ? out_buf : in_buf;
        // A size that overflowed to UINT64_MAX is also caught here, as it exceeds whatever remains
        // in the file.
        RWKV_Q_CHECK(orig_size <= rwkv_fremaining(in.f) && rwkv_fread_data(in.f, (size_t)orig_size, data),
                     RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_FILE_READ, "rwkv_fread_data(in_file.file, orig_size, data)",
                     "\nFailed to read tensor data of %s", name.c_str());

        // Holds its own copy of the header but only borrows the data. Changing the type below
        // leaves `header` describing the record as it was read.
        rwkv_tensor tensor{header, name, data};
        uint64_t new_size = orig_size;
        // Records already in a block type are copied, which works because the first pass refused
        // them in version 100 input.
        if ((header.data_type == TYPE_FP32 || header.data_type == TYPE_FP16) && is_matrix_to_quantize(header.dim_count, name)) {
            // a row of the output is a whole number of blocks
            RWKV_Q_CHECK(header.width % block == 0, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE,
                         "header.width % ggml_blck_size(out_type) == 0",
                         "\nTensor %s has row length %" PRIu32 ", not a multiple of the block size %d of %s", name.c_str(),
                         header.width, (int)block, rwkv_type_to_string[out_code]);
            if (print) fprintf(stderr, "quantizing... ");
            const uint64_t n = (uint64_t)header.width * header.height;
            // Must run before the quantization, which overwrites the FP16 source in out_buf with
            // the finished blocks.
            if (header.data_type == TYPE_FP16) ggml_fp16_to_fp32_row((const ggml_fp16_t *)out_buf, (float *)in_buf, (int64_t)n);
            // Starts at value 0 and converts height rows of width values without an importance
            // matrix. It returns the number of bytes produced, used here for the statistics.
            new_size = ggml_quantize_chunk(out_type, (const float *)in_buf, out_buf, 0, header.height, header.width, nullptr);
            int64_t hist[16] = {0};
            // Version 101 selects the block layouts of the current ggml.
            rwkv_quantized_histogram(101, out_code, out_buf, n, hist);
            // The type must be changed before the write, because rwkv_fwrite_tensor works out the
            // number of data bytes from this header.
            tensor.header.data_type = out_code;
            tensor.data = out_buf;
            if (print) {
                fprintf(stderr, "size = %8.2f MB -> %8.2f MB | hist: ", orig_size / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
                for (int i = 0; i < 16; i++) fprintf(stderr, "%5.3f ", (float)hist[i] / (float)n);
                fprintf(stderr, "\n");
            }
            for (int i = 0; i < 16; i++) file_hist[i] += hist[i];
        } else if (print) {
            fprintf(stderr, "size = %8.3f MB\n", orig_size / 1024.0 / 1024.0);
        }
        // Converted and copied records share this call; for a copied one the tensor still has its
        // original type and bytes.
        RWKV_Q_CHECK(rwkv_fwrite_tensor(out.file(), tensor), RWKV_ERROR_FILE_WRITE, "rwkv_fwrite_tensor(out_file.file, tensor)",
                     "Failed to write tensor %s", name.c_str());
        orig_total += (size_t)orig_size;
        new_total += (size_t)new_size;
    }

    if (print) {
        fprintf(stderr, "original size     = %8.2f MB\n", orig_total / 1024.0 / 1024.0);
        fprintf(stderr, "quantized size    = %8.2f MB\n", new_total / 1024.0 / 1024.0);
        fprintf(stderr, "compression ratio = %8.2f\n", new_total ? (float)orig_total / (float)new_total : 0.0f);
        fprintf(stderr, "hist: ");
    }
    int64_t sum = 0;
    // Stays zero when nothing was converted, and the guard in the next line then prints zeros in
    // place of a division by zero.
    for (int64_t h : file_hist) sum += h;
    for (int64_t h : file_hist) printf("%5.3f ", sum ? (float)h / (float)sum : 0.0f);
    if (print) fprintf(stderr, "\n");

    // Reached only when all records have been written. A failure here counts as a write error,
    // like one in the loop.
    RWKV_Q_CHECK(out.commit(), RWKV_ERROR_FILE_WRITE, "rename(temporary, out_file) == 0", "Failed to write %s", path_out);
    return true;
}
