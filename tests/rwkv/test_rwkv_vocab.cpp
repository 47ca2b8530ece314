// RWKV vocabulary readers and the tool that makes the shipped vocabulary files.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "../../tools/make_rwkv_vocab/make_rwkv_vocab.h"
#include "qlmk_fixtures.h"
#include "rwkv_vocab.h"
#include "runtime.h"

// This program stands in for the service: it owns the prefix, the vocabulary and the byte table, the latter built
// here from the GPT-2 definition (printable bytes are themselves, the rest take 256, 257, ...).
std::string executable_path;
// The readers append here and do not clear it, so a test that expects an exact list must empty or
// set it before reading.
std::vector<std::string> rwkv_vocab;
// The lambda fills the table during static initialisation, before the first test runs. Entry b
// holds the UTF-8 text that stands for byte b in the plain vocabulary file.
std::vector<std::string> special = [] {
    std::vector<std::string> t(256);
    // Counts the remapped bytes so far. Bytes 0 to 32 are all remapped, so the space (32) becomes
    // 256 + 32 = 288, U+0120, written c4 a0; the line feed (10) becomes 266, written c4 8a.
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        const bool keep = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        const unsigned cp = keep ? (unsigned)b : 256u + (unsigned)n++;
        // One or two UTF-8 bytes are enough: 68 bytes are remapped, so the highest code point is
        // 256 + 67 = 323, far below the three-byte range.
        if (cp < 0x80) t[b] = std::string(1, (char)cp);
        else t[b] = {(char)(0xc0 | (cp >> 6)), (char)(0x80 | (cp & 0x3f))};
    }
    return t;
}();

namespace {

// Gives a test its own folder and an empty vocabulary. It does not put executable_path back at the
// end, so each test sets the prefix itself, through this type or directly.
struct vocab_dir {
    qlmk_fixtures::TempDir dir{"rwkvv"};
    vocab_dir() {
        // The slash is needed because the prefix and the file name are joined with nothing between
        // them, as the expected messages below show.
        executable_path = dir.path() + "/";
        rwkv_vocab.clear();
    }
    // Writes the text byte for byte, so carriage returns and a missing final line feed reach the
    // reader exactly as the case gives them.
    void put(const std::string & name, const std::string & text) {
        qlmk_fixtures::write_bytes(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
    }
};

using entries = std::vector<std::string>;

}  // namespace

TEST(RwkvVocab, PlainFileCases) {
    struct plain_case {
        const char * what;
        std::string file;
        entries want;
    };
    // The wanted texts are the decoded bytes: c4 a0 in the file is the table's text for byte 32
    // and comes back as one space. An entry ends at a line feed or at the end of the file, which
    // is why an empty file still yields one empty entry.
    const plain_case cases[] = {
        {"two lines, no final line feed", "\xc4\xa0hello\n!", {" hello", "!"}},
        {"two spaces", "\xc4\xa0\xc4\xa0", {"  "}},
        {"line feed byte", "\xc4\x8a", {"\n"}},
        {"final line feed adds an empty entry", "a\nb\n", {"a", "b", ""}},
        {"empty file", "", {""}},
        // The texts of 0xC3 and 0x9F give the two bytes of the character, not one merged byte.
        {"two-byte character", "\xc3\x83\xc5\x81", {"\xc3\x9f"}},
        {"carriage return stays", "x\r\n", {"x\r", ""}},
    };
    for (const plain_case & c : cases) {
        // A new folder and a cleared list for each case; without them the entries of earlier cases
        // would stay in front.
        vocab_dir d;
        d.put("rwkv_vocab.embd", c.file);
        testing::internal::CaptureStdout();
        read_rwkv_vocab();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rwkv_vocab, c.want) << c.what;
        EXPECT_NE(out.find("\nReading vocab from " + executable_path + "rwkv_vocab.embd"), std::string::npos);
    }
}

TEST(RwkvVocab, WorldFileCases) {
    struct world_case {
        const char * what;
        std::string file;
        entries want;
    };
    // The reader puts a placeholder at index 0, so line n of the file lands at index n. Digits are
    // taken in pairs within a line: "616" gives 0x61 and then a lone 6, read as 0x06. The last
    // case passes a length because its text ends in a zero byte.
    const world_case cases[] = {
        {"pairs", "61\n6263\n", {"<<UNUSED_TOKEN>>", "a", "bc", ""}},
        {"odd length", "616", {"<<UNUSED_TOKEN>>", "a\x06"}},
        {"empty file", "", {"<<UNUSED_TOKEN>>", ""}},
        // Pairs without a hexadecimal digit are skipped, never end the reading.
        {"carriage return", "61\r\n62", {"<<UNUSED_TOKEN>>", "a", "b"}},
        {"stray letters", "zz61\nq", {"<<UNUSED_TOKEN>>", "a", ""}},
        {"full byte", "ff00", {"<<UNUSED_TOKEN>>", std::string("\xff\x00", 2)}},
    };
    for (const world_case & c : cases) {
        vocab_dir d;
        d.put("rwkv_world_vocab.embd", c.file);
        testing::internal::CaptureStdout();
        read_rwkv_world_vocab();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rwkv_vocab, c.want) << c.what;
        EXPECT_NE(out.find("\nReading world vocab from "), std::string::npos);
    }
}

TEST(RwkvVocab, MissingFilesAndRepeatedReads) {
    vocab_dir d;
    // A marker entry: it shows later that a failed read neither clears the list nor adds to it,
    // not even the world reader's placeholder.
    rwkv_vocab = {"kept"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_rwkv_vocab());
    EXPECT_FALSE(read_rwkv_world_vocab());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to open RWKV vocab file"), std::string::npos);
    EXPECT_NE(out.find("Unable to open RWKV world vocab file"), std::string::npos);
    // Which file, the path tried and the folder it was looked for in.
    for (const char * name : {"rwkv_vocab.embd", "rwkv_world_vocab.embd"}) {
        EXPECT_NE(err.find("RWKV vocabulary '" + std::string(name) + "' is missing: looked for '" + executable_path +
                           name + "' (in '" + executable_path + "', the resource prefix)"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(rwkv_vocab, entries{"kept"});
    // An empty prefix is the working directory (where the tests run, no vocabulary lies).
    if (access("rwkv_vocab.embd", F_OK) != 0) {
        // Saved because the readers further down need the temporary folder again.
        const std::string prefix = executable_path;
        executable_path.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_rwkv_vocab());
        const std::string here = testing::internal::GetCapturedStderr();
        // The text is not needed, but the capture has to end: GoogleTest allows one capture of a
        // stream at a time, and stdout is captured again below.
        testing::internal::GetCapturedStdout();
        executable_path = prefix;
        EXPECT_NE(here.find("looked for 'rwkv_vocab.embd' (in the working directory)"), std::string::npos) << here;
    }
    rwkv_vocab = {"kept"};

    // The readers append: a second read adds a second copy.
    d.put("rwkv_vocab.embd", "a");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_rwkv_vocab());
    EXPECT_TRUE(read_rwkv_vocab());
    testing::internal::GetCapturedStdout();
    // The inner parentheses keep the commas of the braced list from being read as extra macro
    // arguments.
    EXPECT_EQ(rwkv_vocab, (entries{"kept", "a", "a"}));
}

// The shipped files: the readers see the whole vocabularies with their known texts, and a fresh
// build from the public sources gives the same bytes.
TEST(RwkvVocab, ShippedFiles) {
    executable_path = std::string(QLMK_SOURCE_DIR) + "/models/";
    rwkv_vocab.clear();
    testing::internal::CaptureStdout();
    read_rwkv_vocab();
    testing::internal::GetCapturedStdout();
    // Fatal on a wrong size, since the fixed indexes below would otherwise read past the end.
    ASSERT_EQ(rwkv_vocab.size(), 50277u);
    EXPECT_EQ(rwkv_vocab[0], "<|endoftext|>");
    EXPECT_EQ(rwkv_vocab[50276], std::string(2, ' '));  // the last of the space runs
    // This also shows that the file has no final line feed, which would have added an empty entry.
    for (size_t i = 0; i < rwkv_vocab.size(); ++i) ASSERT_FALSE(rwkv_vocab[i].empty()) << i;

    rwkv_vocab.clear();
    testing::internal::CaptureStdout();
    read_rwkv_world_vocab();
    testing::internal::GetCapturedStdout();
    // Index 0 is the placeholder, so the 65530 entries hold ids 1 to 65529.
    ASSERT_EQ(rwkv_vocab.size(), 65530u);
    // Built with a length, as a plain "" literal would be the empty string and not one zero byte.
    // This entry and the space at 33 both sit at byte value + 1.
    EXPECT_EQ(rwkv_vocab[1], std::string(1, '\0'));
    EXPECT_EQ(rwkv_vocab[33], " ");
    EXPECT_EQ(rwkv_vocab[65529], std::string(128, ' '));

    const std::string src = std::string(QLMK_SOURCE_DIR) + "/../shared/vocab/";
    std::string json, listing;
    // The checks above need only the shipped files and have already run; without the sources just
    // the rebuild comparison is skipped.
    if (!make_rwkv_vocab::read_file(src + "20B_tokenizer.json", json) ||
        !make_rwkv_vocab::read_file(src + "rwkv_vocab_v20230424.txt", listing)) {
        GTEST_SKIP() << "public vocabulary sources not present at " << src;
    }
    std::string plain, world, err, shipped_plain, shipped_world;
    ASSERT_TRUE(make_rwkv_vocab::plain_vocab_from_tokenizer_json(json, plain, err)) << err;
    ASSERT_TRUE(make_rwkv_vocab::world_vocab_from_listing(listing, world, err)) << err;
    ASSERT_TRUE(make_rwkv_vocab::read_file(std::string(QLMK_SOURCE_DIR) + "/models/rwkv_vocab.embd", shipped_plain));
    ASSERT_TRUE(make_rwkv_vocab::read_file(std::string(QLMK_SOURCE_DIR) + "/models/rwkv_world_vocab.embd", shipped_world));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole vocabularies.
    EXPECT_TRUE(plain == shipped_plain) << "models/rwkv_vocab.embd differs from a fresh build";
    EXPECT_TRUE(world == shipped_world) << "models/rwkv_world_vocab.embd differs from a fresh build";
}

TEST(RwkvVocab, ToolLiteralsAndDamagedSources) {
    std::string out, err;
    ASSERT_TRUE(make_rwkv_vocab::world_vocab_from_listing("1 '\\x00' 1\n2 b'\\xe4\\xb8' 2\n3 '\\u00e9' 2\n4 '\\$' 2\n", out, err)) << err;
    EXPECT_EQ(out, "00\ne4b8\nc3a9\n5c24");
    EXPECT_FALSE(make_rwkv_vocab::world_vocab_from_listing("1 'ab' 3\n", out, err));  // length mismatch
    EXPECT_FALSE(make_rwkv_vocab::world_vocab_from_listing("2 'a' 1\n", out, err));   // ids out of order
    ASSERT_TRUE(make_rwkv_vocab::plain_vocab_from_tokenizer_json(
        R"({"added_tokens":[{"id":2,"content":"  "}],"model":{"vocab":{"a":0,"\u0120b":1}}})", out, err)) << err;
    // The literal is split before b because b is a hexadecimal digit and would be taken into the
    // \xa0 escape.
    EXPECT_EQ(out, "a\n\xc4\xa0" "b\n\xc4\xa0\xc4\xa0");
    EXPECT_FALSE(make_rwkv_vocab::plain_vocab_from_tokenizer_json(R"({"model":{"vocab":{"a":1}}})", out, err));  // id 0 missing
    EXPECT_FALSE(make_rwkv_vocab::plain_vocab_from_tokenizer_json(R"({"model":)", out, err));
}
