// RWKV file primitives: header and record readers against files made by the test-side writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qlmk_fixtures.h"
#include "rwkv_file.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;

namespace {

// A stream over bytes (a real file, so that the size checks see it).
struct byte_stream {
    // The constructor writes into dir, so dir comes before f. Members are destroyed after the
    // destructor body has run, so the stream is closed before dir goes away.
    qlmk_fixtures::TempDir dir{"rwkvf"};
    FILE * f = nullptr;
    explicit byte_stream(const std::vector<uint8_t> & bytes) {
        const std::string p = dir.file("f.bin");
        qlmk_fixtures::write_bytes(p, bytes);
        f = std::fopen(p.c_str(), "rb");
    }
    ~byte_stream() {
        if (f) std::fclose(f);
    }
};

// Lays each word out low byte first by shifting, whatever the host's byte order: 0x67676d66
// becomes 66 6d 67 67.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b;
    for (uint32_t v : w)
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

// Reads the thread's error mask and resets it to zero. The readers OR their bits into that mask,
// so a check that did not clear it would pass its bits on to the next one.
uint32_t take_error() {
    const uint32_t e = rwkv_thread_last_error();
    rwkv_thread_last_error() = 0;
    return e;
}

}  // namespace

TEST(RwkvFile, TablesAndHelpers) {
    // The name table is indexed by type code and has one more entry at TYPE_COUNT, "unknown".
    // Lookup by name is case-sensitive, and a name that matches no type gives 10, as "q5_0" shows
    // next to "Q5_0".
    EXPECT_STREQ(rwkv_type_to_string[5], "Q4_2");
    EXPECT_STREQ(rwkv_type_to_string[TYPE_COUNT], "unknown");
    EXPECT_EQ(rwkv_type_from_string("Q5_0"), 7u);
    EXPECT_EQ(rwkv_type_from_string("q5_0"), 10u);
    EXPECT_EQ(rwkv_type_from_string("unknown"), 10u);
    // Codes 4, 5, 6 and the out-of-range 10 have no ggml type and map to GGML_TYPE_COUNT; the
    // remaining seven must survive the trip to ggml and back.
    for (uint32_t code : {4u, 5u, 6u, 10u}) EXPECT_EQ(rwkv_type_to_ggml[code], GGML_TYPE_COUNT) << code;
    for (uint32_t code : {0u, 1u, 2u, 3u, 7u, 8u, 9u}) EXPECT_EQ(rwkv_type_from_ggml[rwkv_type_to_ggml[code]], (int32_t)code);
    EXPECT_TRUE(rwkv_is_file_version_in_range(100));
    EXPECT_TRUE(rwkv_is_file_version_in_range(101));
    EXPECT_FALSE(rwkv_is_file_version_in_range(99));
    EXPECT_FALSE(rwkv_is_file_version_in_range(102));

    // 4096 x 4096 values are 524288 blocks of 32, and at 18 bytes a block that makes 9437184.
    rwkv_tensor_header h{2, 4, TYPE_Q4_0, 4096, 4096};
    EXPECT_EQ(h.size(), 9437184u);
    h = {1, 4, TYPE_FP32, 10, 1};
    EXPECT_EQ(h.size(), 40u);
    // The element count alone still fits in 64 bits, but 34 bytes for every 32 values pushes the
    // product past the top. The size must then saturate at UINT64_MAX, since a wrapped result
    // would look like a small, plausible record.
    h = {2, 4, TYPE_Q8_0, 0xffffffe0u, 0xffffffffu};  // does not fit in 64 bits
    EXPECT_EQ(h.size(), UINT64_MAX);
    // Version 100 blocks have other sizes: 128 values of Q4_0 are 4 blocks of 20 bytes, and of
    // Q4_2 8 blocks of 16 values at 10 bytes, so both come to 80.
    h = {2, 4, TYPE_Q4_0, 64, 2};
    EXPECT_EQ(rwkv_tensor_data_size_v100(h), 80u);
    h = {2, 4, TYPE_Q4_2, 64, 2};
    EXPECT_EQ(rwkv_tensor_data_size_v100(h), 80u);
    EXPECT_EQ(h.size(), 0u);  // no layout in version 101
}

// One six-word header and the outcome expected of it. bits is the whole error mask, compared for
// equality; an empty message is found in every string, so the accepted rows pass the text check.
struct header_case {
    const char * what;
    uint32_t magic, version, data_type;
    bool ok;
    uint32_t bits;
    const char * message;  // substring of standard error
};

TEST(RwkvFile, FileHeaderChecks) {
    // In a failing row the fields ahead of the bad one are valid, so the check under test is the
    // one that fires. Q8_0 is refused under version 100 and Q4_2 under 101, with the same bits but
    // different messages.
    const header_case cases[] = {
        {"v101 Q4_0", RWKV_FILE_MAGIC, 101, TYPE_Q4_0, true, 0, ""},
        {"v100 FP16", RWKV_FILE_MAGIC, 100, TYPE_FP16, true, 0, ""},
        {"bad magic", 0x67676d6c, 101, 0, false, 6, "header.magic == 0x67676d66"},
        {"version 99", RWKV_FILE_MAGIC, 99, 0, false, 7, "Unsupported file version 99"},
        {"type 10", RWKV_FILE_MAGIC, 101, 10, false, 8, "Model data type out of range (10 > 9)"},
        {"v101 Q4_2", RWKV_FILE_MAGIC, 101, TYPE_Q4_2, false, 8, "Models in Q4_2 format cannot be loaded anymore"},
        {"v100 Q8_0", RWKV_FILE_MAGIC, 100, TYPE_Q8_0, false, 8,
         "The quantized model file in Q8_0 format was created with an old version"},
    };
    for (const header_case & c : cases) {
        byte_stream s(words({c.magic, c.version, 50, 8, 1, c.data_type}));
        rwkv_file_header h{};
        testing::internal::CaptureStderr();
        const bool ok = rwkv_fread_file_header(s.f, h, true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(take_error(), c.bits) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        if (!c.ok) {
            // The leading newline requires the source location to start a line of its own after
            // earlier text.
            EXPECT_NE(err.find("\notherarch/rwkv_v3:"), std::string::npos) << err;
        }
    }
    // Short header: a read failure; without type checks a quantized version 100 header passes.
    {
        // Three words are 12 of the header's 24 bytes. The expected message contains the text of
        // the failing read call, so this check depends on that wording.
        byte_stream s(words({RWKV_FILE_MAGIC, 101, 50}));
        rwkv_file_header h{};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_fread_file_header(s.f, h, true));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header)"),
                  std::string::npos);
        EXPECT_EQ(take_error(), 4u);
    }
    {
        byte_stream s(words({RWKV_FILE_MAGIC, 100, 50, 8, 1, TYPE_Q4_0}));
        rwkv_file_header h{};
        EXPECT_TRUE(rwkv_fread_file_header(s.f, h, false));
        // n_vocab is the third word, so 50 shows that the fields were filled in and not just
        // accepted.
        EXPECT_EQ(h.n_vocab, 50u);
    }
}

TEST(RwkvFile, ErrorBitsAreOredAndPrintingCanBeSwitchedOff) {
    // A bit already in the mask must survive the failure: 0x200 with the short read's 4 ORed in
    // gives 0x204.
    rwkv_thread_last_error() = 0x200;
    rwkv_thread_print_errors() = false;
    byte_stream s(words({1}));
    rwkv_file_header h{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_fread_file_header(s.f, h, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The switch is thread state that outlives the test. Left off, it would leave stderr empty for
    // later tests that search it for messages.
    rwkv_thread_print_errors() = true;
    EXPECT_EQ(take_error(), 0x204u);
}

// Holds raw bytes where header_case holds words, because a record header may be followed by name
// bytes that are not a multiple of four.
struct tensor_case {
    const char * what;
    std::vector<uint8_t> bytes;
    bool ok;
    uint32_t bits;
    const char * message;
};

TEST(RwkvFile, TensorHeaderChecks) {
    // Appends the two name bytes that the key length of 2 announces. The failing rows go without
    // them, as reading stops before the name.
    auto name = [](std::vector<uint8_t> b) {
        b.insert(b.end(), {'a', 'b'});
        return b;
    };
    // The first 16 bytes are read together and the height separately, only for two dimensions.
    // Three words therefore fail in the first read, and four words with a dimension count of 2
    // fail in the second. Width 48 leaves half a block of 32 over.
    const tensor_case cases[] = {
        {"1-D", name(words({1, 2, TYPE_FP32, 8})), true, 0, ""},
        {"2-D height 1", name(words({2, 2, TYPE_FP16, 8, 1})), true, 0, ""},
        {"3 dims", words({3, 2, TYPE_FP32, 8, 1}), false, 10, "Tensor has an invalid shape (3 dimensions)"},
        {"type 12", words({1, 2, 12, 8}), false, 8, "Tensor data type out of range (12 > 9)"},
        {"type Q4_3", words({1, 2, TYPE_Q4_3, 32}), false, 8, "Tensor data type (Q4_3) is no longer supported"},
        {"short", words({1, 2, 0}), false, 4, "sizeof(struct rwkv_tensor_header) - sizeof(uint32_t)"},
        {"no height", words({2, 2, 0, 8}), false, 4, "rwkv_fread_uint32(file, header.height)"},
        {"partial block", words({2, 2, TYPE_Q4_0, 48, 1}), false, 10, "not a multiple of the block size 32 of Q4_0"},
    };
    for (const tensor_case & c : cases) {
        byte_stream s(c.bytes);
        rwkv_tensor_header h{};
        testing::internal::CaptureStderr();
        const bool ok = rwkv_fread_tensor_header(s.f, h);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(take_error(), c.bits) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        if (ok) {
            // A 1-D record stores no height, so the reader has to supply 1; the accepted 2-D row
            // also has height 1, which lets one check serve both.
            EXPECT_EQ(h.height, 1u);
            // Four words or five have been consumed, which leaves the stream at the first byte of
            // the name.
            EXPECT_EQ(ftello(s.f), h.dim_count == 1 ? 16 : 20) << c.what;
        }
    }
}

TEST(RwkvFile, RecordsFromTheWriterReadBackExactly) {
    const uint32_t types[] = {fx::CODE_FP32, fx::CODE_FP16, fx::CODE_Q4_0, fx::CODE_Q4_1,
                              fx::CODE_Q5_0, fx::CODE_Q5_1, fx::CODE_Q8_0};
    std::vector<fx::record> records;
    // Rows of 64 are two whole blocks of 32, so the same values can be encoded in each of the
    // listed types.
    std::vector<float> values(64 * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * (float)i - 0.5f;
    for (uint32_t t : types) {
        fx::record r;
        r.name = std::string("t.") + rwkv_type_to_string[t];
        r.dim_count = 2;
        r.data_type = t;
        r.width = 64;
        r.height = 3;
        ASSERT_TRUE(fx::encode(101, t, values.data(), values.size(), 64, r.data));
        records.push_back(r);
    }
    fx::header fh;
    std::vector<uint8_t> bytes = fx::file_bytes(fh, records);
    byte_stream s(bytes);
    rwkv_file_header h{};
    ASSERT_TRUE(rwkv_fread_file_header(s.f, h, true));
    for (const fx::record & r : records) {
        rwkv_tensor t{};
        // rwkv_fread_tensor gets a bare pointer and no capacity, so the buffer must already hold
        // as many bytes as the record's header implies.
        std::vector<uint8_t> buf(r.data.size());
        ASSERT_TRUE(rwkv_fread_tensor(s.f, t, buf.data())) << r.name;
        EXPECT_EQ(t.name, r.name);
        EXPECT_EQ(t.header.size(), r.data.size()) << r.name;
        EXPECT_EQ(buf, r.data) << r.name;
    }
    // Nothing left over means the record sizes add up to exactly the file's length.
    EXPECT_EQ(rwkv_fremaining(s.f), 0u);

    // The writer of the primitives gives the same bytes back.
    qlmk_fixtures::TempDir dir("rwkvw");
    FILE * out = std::fopen(dir.file("w.bin").c_str(), "wb");
    // The zero fields have to agree with what a default fx::header writes, or the byte comparison
    // at the end fails in the header.
    rwkv_file_header wh{RWKV_FILE_MAGIC, 101, 0, 0, 0, 0};
    ASSERT_TRUE(rwkv_fwrite_file_header(out, wh));
    for (const fx::record & r : records) {
        // The tensor only borrows r's bytes; the cast is needed because its data pointer is not
        // const.
        rwkv_tensor t{{r.dim_count, (uint32_t)r.name.size(), r.data_type, r.width, r.height}, r.name,
                      const_cast<uint8_t *>(r.data.data())};
        ASSERT_TRUE(rwkv_fwrite_tensor(out, t));
    }
    // Closing flushes the buffered bytes, which must happen before the file is read back.
    std::fclose(out);
    std::vector<uint8_t> written;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("w.bin"), written));
    EXPECT_EQ(written, bytes);
}

TEST(RwkvFile, DamagedRecords) {
    // Empty name, zero elements, a name longer than the file, data cut short, a skip past the end.
    struct rec_case {
        const char * what;
        std::vector<uint8_t> bytes;
        const char * message;
    };
    auto with = [](std::vector<uint8_t> b, std::initializer_list<uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    // All four rows end in error 4, so the message tells them apart. Reads of zero bytes count as
    // failures too, both for the name and for the data. In the last row four FP32 values need 16
    // bytes and 4 are there.
    const rec_case cases[] = {
        {"empty name", with(words({1, 0, 0, 1}), {1, 2, 3, 4}), "rwkv_fread_string(file, output.header.key_length, output.name)"},
        {"zero elements", with(words({1, 1, 0, 0}), {'a'}), "rwkv_fread_data(file, data_size, buffer)"},
        {"huge name", with(words({1, 0xfffffff0u, 0, 1}), {'a'}), "rwkv_fread_string(file, output.header.key_length"},
        {"short data", with(words({1, 1, 0, 4}), {'a', 0, 0, 0, 0}), "rwkv_fread_data(file, data_size, buffer)"},
    };
    for (const rec_case & c : cases) {
        byte_stream s(c.bytes);
        rwkv_tensor t{};
        std::vector<uint8_t> buf(64);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_fread_tensor(s.f, t, buf.data())) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(take_error(), 4u) << c.what;
    }
    // A skip past the end of the file is refused (bits 13 from the skipping reader).
    byte_stream s(with(words({1, 1, 0, 4}), {'a', 0, 0}));
    rwkv_tensor_header h{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_fread_tensor_header_and_skip(s.f, h));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rwkv_fskip_tensor_data(file, header)"), std::string::npos);
    EXPECT_EQ(take_error(), 13u);
}

TEST(RwkvFile, GgmlTensorReader) {
    std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
    fx::record r;
    r.name = "w";
    r.dim_count = 2;
    r.data_type = fx::CODE_FP32;
    r.width = 4;
    r.height = 2;
    fx::encode(101, fx::CODE_FP32, values.data(), 8, 4, r.data);
    std::vector<uint8_t> bytes = fx::file_bytes(fx::header{}, {r});
    // Drops the 24-byte file header, because the tensor reader expects the stream to stand at a
    // record.
    bytes.erase(bytes.begin(), bytes.begin() + 24);
    // With no_alloc false the tensor's data lives inside the context's 1 MiB, so t may be read
    // only until ggml_free.
    ggml_init_params ip = {1 << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    {
        byte_stream s(bytes);
        std::string name;
        ggml_tensor * t = nullptr;
        ASSERT_TRUE(rwkv_fread_ggml_tensor(s.f, ctx, name, t));
        EXPECT_EQ(name, "w");
        EXPECT_STREQ(ggml_get_name(t), "w");
        // ne[0] is the row length and ne[1] the number of rows, the same order as width and height
        // in the record.
        EXPECT_EQ(t->ne[0], 4);
        EXPECT_EQ(t->ne[1], 2);
        EXPECT_EQ(((float *)t->data)[7], 8.0f);
        EXPECT_EQ(rwkv_nbytes_old(t), 32u);
    }
    {
        // Data cut short: 4 with the record's name in the message.
        bytes.resize(bytes.size() - 4);
        byte_stream s(bytes);
        std::string name;
        ggml_tensor * t = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_fread_ggml_tensor(s.f, ctx, name, t));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read tensor data from w"), std::string::npos);
        EXPECT_EQ(take_error(), 4u);
    }
    ggml_free(ctx);
    {
        // A context without room: refused before the tensor library is asked.
        ggml_init_params small = {ggml_tensor_overhead() + 8, nullptr, false};
        ggml_context * tiny = ggml_init(small);
        fx::record big = r;
        byte_stream s([&] {
            auto b = fx::file_bytes(fx::header{}, {big});
            b.erase(b.begin(), b.begin() + 24);
            return b;
        }());
        std::string name;
        ggml_tensor * t = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_fread_ggml_tensor(s.f, tiny, name, t));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to allocate tensor"), std::string::npos);
        EXPECT_EQ(take_error(), 1u);
        ggml_free(tiny);
    }
}
