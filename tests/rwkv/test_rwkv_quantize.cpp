// Both RWKV quantizers: every output re-read record by record and dequantized within a per-type
// bound of the input, unchanged records byte for byte, repeatable bytes, the outputs loading in the
// older runtime, the histogram, and the failures (bad names, damaged input, no partial output).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "qlmk_fixtures.h"
#include "rwkv_file.h"
#include "rwkv_quantize.h"
#include "rwkv_v2.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;
using qlmk_fixtures::TempDir;

namespace {

// E and F are multiples of 32, so matrix rows of either length are whole blocks for all types,
// including the 16-value blocks of Q4_2. V counts rows and need not be a multiple.
constexpr int V = 40, E = 64, L = 2, F = 128;

// One record as stored, with data still encoded; height is 1 when the record has one dimension.
struct parsed_record {
    uint32_t dims, type, width, height;
    std::string name;
    std::vector<uint8_t> data;
};
// The six header words in file order: magic, version, vocabulary size, embedding size, layer count
// and data type.
struct parsed_file {
    uint32_t words[6];
    std::vector<parsed_record> records;
};

// Little-endian read of four bytes; the caller must make sure that at + 4 does not pass the end.
uint32_t word(const std::vector<uint8_t> & b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Test-side reader: sizes from the block figures of the file's version.
bool parse(const std::string & path, parsed_file & out) {
    std::vector<uint8_t> b;
    // A file shorter than the 24-byte header is rejected here, so the six word reads below stay
    // inside the buffer.
    if (!qlmk_fixtures::read_bytes(path, b) || b.size() < 24) return false;
    for (int i = 0; i < 6; i++) out.words[i] = word(b, 4 * i);
    size_t at = 24;
    while (at < b.size()) {
        parsed_record r;
        // The dimension count, key length, type and width are present in every record, 16 bytes
        // together; the height follows only for two dimensions.
        if (at + 16 > b.size()) return false;
        r.dims = word(b, at);
        const uint32_t key = word(b, at + 4);
        r.type = word(b, at + 8);
        r.width = word(b, at + 12);
        r.height = 1;
        at += 16;
        if (r.dims == 2) { r.height = word(b, at); at += 4; }
        uint32_t be = 0, bb = 0;
        if (!fx::block_of(out.words[1], r.type, be, bb)) return false;
        // Dividing first is exact as long as the values fill whole blocks. A 64 x 2 Q4_0 record in
        // version 100 gives 128 / 32 * 20 = 80 bytes. A wrong size here would put every later
        // record out of step.
        const uint64_t size = (uint64_t)r.width * r.height / be * bb;
        if (at + key + size > b.size()) return false;
        r.name.assign(b.begin() + at, b.begin() + at + key);
        at += key;
        r.data.assign(b.begin() + at, b.begin() + at + size);
        at += size;
        out.records.push_back(std::move(r));
    }
    return true;
}

// The version matters because the same type code has different block layouts in 100 and 101. A
// failed decode is recorded without stopping; the caller's size check then ends the test.
std::vector<float> values_of(uint32_t version, const parsed_record & r) {
    std::vector<float> v;
    EXPECT_TRUE(fx::decode(version, r.type, r.data.data(), (uint64_t)r.width * r.height, v));
    return v;
}

// Largest error allowed, as a share of the largest magnitude of a row of 32 (16 for Q4_2).
double share_of(const std::string & type) {
    // About one quantization step. With a largest magnitude of 0.7, a 4-bit value may be off by
    // 0.1, a 5-bit one by about 0.047 and Q8_0 by about 0.0055. Types not named here, Q4_0, Q4_1
    // and Q4_2, take the widest share.
    if (type == "Q8_0") return 1.0 / 127;
    if (type == "Q5_0" || type == "Q5_1") return 1.0 / 15;
    return 1.0 / 7;
}

// version_in and code_in describe the input model and are read by the parameterized test alone.
// quantize looks only at older and type, so direct callers can leave the other numbers at zero.
struct run_case {
    const char * type;
    int32_t version_in, code_in;
    bool older;  // rwkv_v2_quantize_model_file (else rwkv_quantize_model_file)
    uint32_t code_out;
};

// Runs the quantizer chosen by older and discards what it prints. googletest allows one capture
// per stream at a time, so it must not be called while the caller is capturing. Tests that need
// the message call the quantizers directly.
bool quantize(const run_case & c, const std::string & in, const std::string & out) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = c.older ? rwkv_v2_quantize_model_file(in.c_str(), out.c_str(), c.type)
                            : rwkv_quantize_model_file(in.c_str(), out.c_str(), c.type);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}

// Any failure of stat counts as absent.
bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class RwkvQuantize : public testing::TestWithParam<run_case> {};

TEST_P(RwkvQuantize, OutputRereadsWithinTheTypesBoundAndRepeats) {
    SetQuantsUnshuffled(false);
    const run_case c = GetParam();
    TempDir dir("rwkvq");
    fx::model m = fx::random_model((uint32_t)c.version_in, V, E, L, F, 3);
    // Matrices and the embedding and head get the case's input type, so both FP32 and FP16 sources
    // are covered.
    m.spec.matrix_type = (uint32_t)c.code_in;
    m.spec.emb_head_type = (uint32_t)c.code_in;
    fx::model stored;
    // The output is later compared with the values handed back in stored, not with those in m.
    ASSERT_TRUE(fx::write_model(dir.file("in.bin"), m, &stored));

    ASSERT_TRUE(quantize(c, dir.file("in.bin"), dir.file("out.bin")));
    // A second run over the same input must give identical bytes, which would expose output that
    // depends on uninitialised memory or on the time of the run.
    ASSERT_TRUE(quantize(c, dir.file("in.bin"), dir.file("again.bin")));
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("out.bin"), a));
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("again.bin"), b));
    EXPECT_EQ(a, b) << "repeated runs differ";

    parsed_file pf, pin;
    ASSERT_TRUE(parse(dir.file("out.bin"), pf));
    ASSERT_TRUE(parse(dir.file("in.bin"), pin));
    // The output version follows from the quantizer, not from the input, which is version 100 in
    // every case of this suite.
    const uint32_t version_out = c.older ? 100 : 101;
    EXPECT_EQ(pf.words[0], 0x67676d66u);
    EXPECT_EQ(pf.words[1], version_out);
    EXPECT_EQ(pf.words[2], (uint32_t)V);
    EXPECT_EQ(pf.words[3], (uint32_t)E);
    EXPECT_EQ(pf.words[4], (uint32_t)L);
    EXPECT_EQ(pf.words[5], c.code_out);
    // Records are matched by index with both the input file and stored, so a quantizer has to keep
    // their number and order.
    ASSERT_EQ(pf.records.size(), m.weights.size());
    for (size_t i = 0; i < pf.records.size(); i++) {
        const parsed_record & r = pf.records[i];
        const fx::weight & t = stored.weights[i];
        ASSERT_EQ(r.name, t.name);
        EXPECT_EQ(r.width, (uint32_t)t.width);
        EXPECT_EQ(r.height, (uint32_t)t.height);
        // Only two-dimensional weights other than the embedding and the head are converted. The
        // rest must come through with type and bytes unchanged, even when they are FP16.
        const bool quantized = t.two_dim && t.name != "emb.weight" && t.name != "head.weight";
        if (!quantized) {
            EXPECT_EQ(r.type, pin.records[i].type) << r.name;
            EXPECT_EQ(r.data, pin.records[i].data) << r.name;
            continue;
        }
        EXPECT_EQ(r.type, c.code_out) << r.name;
        const std::vector<float> got = values_of(version_out, r);
        ASSERT_EQ(got.size(), t.values.size());
        // The bound is relative to the largest magnitude within one block, because each block has
        // its own scale. A slice never crosses a row, as the rows are whole blocks.
        const size_t block = std::string(c.type) == "Q4_2" ? 16 : 32;
        for (size_t s = 0; s < got.size(); s += block) {
            double amax = 0;
            for (size_t k = s; k < s + block; k++) amax = std::max(amax, (double)std::fabs(t.values[k]));
            for (size_t k = s; k < s + block; k++) {
                // The factor 1.01 and the 1e-7 leave room for float rounding. A Q8_0 block with
                // largest magnitude 0.5 may be off by about 0.004, and an all-zero block by 1e-7.
                ASSERT_LE(std::fabs(got[k] - t.values[k]), share_of(c.type) * amax * 1.01 + 1e-7)
                    << r.name << " value " << k;
            }
        }
    }
    if (c.older) {  // the older runtime reads what its quantizer wrote
        testing::internal::CaptureStderr();
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(dir.file("out.bin").c_str(), 1);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(ctx, nullptr);
        // Five vectors of E values per layer make a state of 2 * 5 * 64 = 640 floats, and there is
        // one logit per vocabulary entry. The logits are checked only for being finite, not for
        // their values.
        std::vector<float> s(L * 5 * E), l(V);
        ASSERT_TRUE(rwkv_v2_eval(ctx, 2, nullptr, s.data(), l.data()));
        for (float x : l) ASSERT_TRUE(std::isfinite(x));
        rwkv_v2_free(ctx);
    }
}

// Q4_2 appears only with the older quantizer, since the newer one refuses it. The input type
// alternates between FP16 and FP32 down each list.
INSTANTIATE_TEST_SUITE_P(
    Types, RwkvQuantize,
    testing::Values(run_case{"Q4_0", 100, 1, true, 2}, run_case{"Q4_1", 100, 0, true, 3},
                    run_case{"Q4_2", 100, 1, true, 5}, run_case{"Q5_0", 100, 0, true, 7},
                    run_case{"Q5_1", 100, 1, true, 8}, run_case{"Q8_0", 100, 0, true, 9},
                    run_case{"Q4_0", 100, 1, false, 2}, run_case{"Q4_1", 100, 0, false, 3},
                    run_case{"Q5_0", 100, 1, false, 7}, run_case{"Q5_1", 100, 0, false, 8},
                    run_case{"Q8_0", 100, 1, false, 9}),
    [](const testing::TestParamInfo<run_case> & i) {
        // Test names must be unique and use only letters, digits and underscores, hence names like
        // older_Q4_0_from_FP16.
        return std::string(i.param.older ? "older_" : "newer_") + i.param.type + (i.param.code_in ? "_from_FP16" : "_from_FP32");
    });

// The newer quantizer also reads version 101 input.
TEST(RwkvQuantizeNewer, Version101InputGivesTheSameOutputAsVersion100) {
    TempDir dir("rwkvq101");
    fx::model m100 = fx::random_model(100, V, E, 1, F, 9);
    m100.spec.matrix_type = fx::CODE_FP16;
    fx::model m101 = m100;
    // The copy keeps the same weights, so the two inputs differ only in their version. The
    // unquantized layouts are the same in both and the output is version 101 either way, so whole
    // files can be compared.
    m101.spec.version = 101;
    ASSERT_TRUE(fx::write_model(dir.file("a.bin"), m100));
    ASSERT_TRUE(fx::write_model(dir.file("b.bin"), m101));
    run_case c{"Q5_1", 0, 0, false, 8};
    ASSERT_TRUE(quantize(c, dir.file("a.bin"), dir.file("a.q")));
    ASSERT_TRUE(quantize(c, dir.file("b.bin"), dir.file("b.q")));
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("a.q"), a));
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("b.q"), b));
    EXPECT_EQ(a, b);
}

TEST(RwkvQuantizeNewer, RefusedOutputTypesCreateNoFile) {
    TempDir dir("rwkvqn");
    fx::model m = fx::random_model(100, V, E, 1, F, 9);
    ASSERT_TRUE(fx::write_model(dir.file("in.bin"), m));
    // Four ways to be refused: a known type that is not a quantized one, a name in the wrong case,
    // a type without a version 101 layout, and the filler text of the name table.
    for (const char * name : {"FP16", "q5_1", "Q4_2", "unknown"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_quantize_model_file(dir.file("in.bin").c_str(), dir.file("out.bin").c_str(), name));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rwkv_thread_last_error(), 0x108u) << name;
        // "q5_1" is shown as "unknown" because the message prints the name of the code found, and
        // an unmatched name gives the code whose text is "unknown". FP16 and Q4_2 have codes of
        // their own and keep their names.
        const char * shown = std::strcmp(name, "FP16") == 0 ? "FP16" : std::strcmp(name, "Q4_2") == 0 ? "Q4_2" : "unknown";
        EXPECT_NE(err.find(std::string("Unsupported output data type (") + shown + ")"), std::string::npos) << err;
        EXPECT_FALSE(exists(dir.file("out.bin")));
    }
}

// Failures of both quantizers: each answers false, prints its message and leaves no output (and
// an existing output file untouched).
struct failure_case {
    const char * name;
    bool older;
    // Builds the input file's bytes from a valid model; a row may damage them, change the spec
    // first or ignore the model and use another.
    std::function<std::vector<uint8_t>(const fx::model &)> input;
    const char * type;
    const char * message;
};

// Takes the model by value, so the change to the spec does not reach the caller's model.
std::vector<uint8_t> bytes_with(fx::model m, std::function<void(fx::model_spec &)> f) {
    f(m.spec);
    return fx::file_bytes(m);
}
// drop must not exceed the size of b, as the unsigned subtraction would wrap around.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}
fx::model narrow_model() {  // width 48: not a whole number of blocks of 32
    return fx::random_model(100, V, 48, 1, 64, 4);
}

// Cutting 7 bytes ends the file inside its last record, head.weight, which the message then names.
// Two stray bytes after the last record are too few for the next 32-bit field. The last row needs
// a record that would be copied and not converted: its version 100 blocks do not have the layout a
// version 101 file requires. An empty message matches whatever is printed.
const failure_case failures[] = {
    {"older_truncated_in_data", true, [](const fx::model & m) { return cut(fx::file_bytes(m), 7); }, "Q4_0",
     "Failed to read the data of parameter head.weight"},
    {"older_truncated_in_record_header", true,
     [](const fx::model & m) { auto b = fx::file_bytes(m); b.push_back(1); b.push_back(0); return b; }, "Q4_0",
     "Failed to read an int32 value from a file"},
    {"newer_truncated", false, [](const fx::model & m) { return cut(fx::file_bytes(m), 7); }, "Q4_0", ""},
    {"older_narrow_rows", true, [](const fx::model &) { return fx::file_bytes(narrow_model()); }, "Q5_0",
     "row length 48, not a multiple of the block size 32 of Q5_0"},
    {"newer_narrow_rows", false, [](const fx::model &) { return fx::file_bytes(narrow_model()); }, "Q8_0",
     "row length 48, not a multiple of the block size 32 of Q8_0"},
    {"older_version101", true, [](const fx::model & m) { return bytes_with(m, [](fx::model_spec & s) { s.version = 101; }); }, "Q4_0",
     "Unsupported file version 101"},
    {"older_quantized_input", true, [](const fx::model & m) { return bytes_with(m, [](fx::model_spec & s) { s.matrix_type = fx::CODE_Q4_0; }); },
     "Q4_0", "Unsupported data type 2, only FP32 and FP16 can be quantized"},
    {"older_quantized_matrix", true,
     [](const fx::model & m) { return bytes_with(m, [](fx::model_spec & s) { s.types["blocks.0.att.key.weight"] = fx::CODE_Q8_0; }); }, "Q4_0",
     "Unsupported parameter data type 9, only FP32 and FP16 can be quantized"},
    {"older_bad_name", true, [](const fx::model & m) { return fx::file_bytes(m); }, "Q4_3", "Unsupported format \"Q4_3\""},
    {"newer_version100_block_record", false,
     [](const fx::model & m) { return bytes_with(m, [](fx::model_spec & s) { s.emb_head_type = fx::CODE_Q8_0; }); }, "Q4_0",
     "cannot be copied into a version 101 file"},
};

class RwkvQuantizeFailure : public testing::TestWithParam<failure_case> {};

TEST_P(RwkvQuantizeFailure, FailsAndLeavesNoOutput) {
    const failure_case & c = GetParam();
    TempDir dir("rwkvqf");
    fx::model m = fx::random_model(100, V, E, 1, F, 2);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("in.bin"), c.input(m)));
    // The order matters: the first pass must find no output file, and the second plants one of
    // three bytes and expects it back unchanged. That holds only if a failing quantizer never
    // opens the final path for writing.
    for (bool existing : {false, true}) {
        if (existing) {
            ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("out.bin"), {1, 2, 3}));
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Called directly and not through quantize, because the text on stderr is checked.
        const bool ok = c.older ? rwkv_v2_quantize_model_file(dir.file("in.bin").c_str(), dir.file("out.bin").c_str(), c.type)
                                : rwkv_quantize_model_file(dir.file("in.bin").c_str(), dir.file("out.bin").c_str(), c.type);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        std::vector<uint8_t> left;
        if (existing) {
            ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("out.bin"), left));
            EXPECT_EQ(left, (std::vector<uint8_t>{1, 2, 3}));
        } else {
            EXPECT_FALSE(exists(dir.file("out.bin")));
        }
    }
    // nothing else (no temporary file) is left in the folder
    int entries = 0;
    // After the second pass both files exist, so entries is 2.
    for (const char * n : {"in.bin", "out.bin"}) entries += exists(dir.file(n));
    std::string listing;
    // ls -A also lists names that begin with a dot but leaves out . and .., so a hidden temporary
    // file would raise the count to 3.
    FILE * p = popen(("ls -A " + dir.path() + " | wc -l").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[32] = {0};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    // atoi skips the leading blanks with which some versions of wc pad the number.
    EXPECT_EQ(atoi(buf), entries);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RwkvQuantizeFailure, testing::ValuesIn(failures),
                         [](const testing::TestParamInfo<failure_case> & i) { return std::string(i.param.name); });

TEST(RwkvQuantizeBoth, OutputThatIsTheInputIsRefused) {
    TempDir dir("rwkvqs");
    fx::model m = fx::random_model(100, V, E, 1, F, 2);
    ASSERT_TRUE(fx::write_model(dir.file("in.bin"), m));
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("in.bin"), before));
    // The path differs as text but leads to the same file, so comparing the two strings would not
    // notice it.
    const std::string same = dir.path() + "/./in.bin";
    for (bool older : {true, false}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = older ? rwkv_v2_quantize_model_file(dir.file("in.bin").c_str(), same.c_str(), "Q8_0")
                              : rwkv_quantize_model_file(dir.file("in.bin").c_str(), same.c_str(), "Q8_0");
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("is the input file"), std::string::npos) << err;
    }
    // Read after both attempts, so a write by either quantizer would show up here.
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("in.bin"), after));
    EXPECT_EQ(before, after);
}

// The older quantizer copies a record that already holds blocks with its real data size, so the
// records after it stay in step.
TEST(RwkvQuantizeOlder, BlockRecordsAreCopiedWhole) {
    TempDir dir("rwkvqc");
    fx::model m = fx::random_model(100, V, E, 1, F, 2);
    fx::weight extra;
    extra.name = "extra.vector";
    // 96 values are three whole blocks of 32.
    extra.width = 96;
    extra.values.assign(96, 0.25f);
    // Placed second so that the bulk of the records follow it; had it been copied with a wrong
    // length, they would all be shifted.
    m.weights.insert(m.weights.begin() + 1, extra);
    m.spec.types["extra.vector"] = fx::CODE_Q5_1;
    m.spec.emb_head_type = fx::CODE_Q4_2;
    ASSERT_TRUE(fx::write_model(dir.file("in.bin"), m));
    ASSERT_TRUE(quantize(run_case{"Q8_0", 0, 0, true, 9}, dir.file("in.bin"), dir.file("out.bin")));
    parsed_file in, out;
    // parse works out the record sizes independently of the quantizer, so a record copied short or
    // long makes it fail or return a different number of records.
    ASSERT_TRUE(parse(dir.file("in.bin"), in));
    ASSERT_TRUE(parse(dir.file("out.bin"), out));
    ASSERT_EQ(in.records.size(), out.records.size());
    for (size_t i = 0; i < in.records.size(); i++) {
        // Only records that already held blocks are compared, as the matrices are converted to
        // Q8_0 in this run.
        if (in.records[i].type == fx::CODE_Q5_1 || in.records[i].type == fx::CODE_Q4_2) {
            EXPECT_EQ(in.records[i].data, out.records[i].data) << in.records[i].name;
        }
    }
}

TEST(RwkvQuantizeHistogram, CountsQuantsOfBothLayouts) {
    int64_t h[16] = {0};
    // older Q5_0: scale, high bits with bit k set for odd k, nibbles (value 2j -> 3, 2j+1 -> 5)
    std::vector<uint8_t> b(22, 0);
    // All four bytes are 0xaa, so the copy gives the same bits in either byte order.
    const uint32_t high = 0xaaaaaaaau;
    std::memcpy(&b[2], &high, 4);
    // Each byte is 0x53, with 3 in the low nibble and 5 in the high one.
    for (int j = 0; j < 16; j++) b[6 + j] = 3 | 5 << 4;
    rwkv_quantized_histogram(100, 7, b.data(), 32, h);
    // A 5-bit quant runs from 0 to 31 and is halved to fit 16 bins. Even positions have no high
    // bit, so 3 falls in bin 1; odd ones have it, so 5 + 16 = 21 falls in bin 10.
    EXPECT_EQ(h[3 >> 1], 16);          // even values: 3
    EXPECT_EQ(h[(5 | 16) >> 1], 16);   // odd values: 21
    // the same bytes in the newer layout: values 0..15 low nibbles with bits 0..15
    int64_t g[16] = {0};
    // Here the low nibbles are the first 16 values and the high nibbles the last 16, so the
    // alternating bits split each half. 3, 19, 5 and 21 occur eight times each, in bins 1, 9, 2
    // and 10.
    rwkv_quantized_histogram(101, 7, b.data(), 32, g);
    EXPECT_EQ(g[3 >> 1], 8);
    EXPECT_EQ(g[(3 | 16) >> 1], 8);
    EXPECT_EQ(g[5 >> 1], 8);
    EXPECT_EQ(g[(5 | 16) >> 1], 8);
    // Q8_0 of the current layout: q / 16 + 8
    std::vector<uint8_t> q(34, 0);
    // The first two bytes are the scale and the other 32 the quants, of which two are set to the
    // extremes.
    q[2] = (uint8_t)(int8_t)-127;
    q[3] = 127;
    int64_t e[16] = {0};
    rwkv_quantized_histogram(101, 9, q.data(), 32, e);
    // The division truncates toward zero: -127 / 16 is -7, which gives bin 1 and not 0. 127 gives
    // 7 + 8 = 15, and the 30 zeros land in bin 8.
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[15], 1);
    EXPECT_EQ(e[8], 30);
}

}  // namespace
