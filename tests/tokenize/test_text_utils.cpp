// utreplace, the UTF-8 conversions and json_parse.
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

TEST(Utreplace, Cases) {
    const struct {
        std::string text, needle, repl, expect;
    } cases[] = {
        { "no newline", "\n", "\\n", "no newline" },
        { "\n\n", "\n", "\\n", "\\n\\n" },
        { "aaa", "a", "aa", "aaaaaa" },      // inserted text is not searched again
        { "aaaa", "aa", "b", "bb" },         // occurrences do not overlap
        { "abcabc", "abc", "", "" },
        { "xyz", "xyzw", "q", "xyz" },
        { "", "a", "b", "" },
        { "a.b.c", ".", "::", "a::b::c" },
        { "keep", "", "x", "keep" },         // an empty needle changes nothing
    };
    for (const auto & c : cases) {
        // utreplace edits its argument in place, so each case works on a copy and c.text stays
        // whole for the failure message.
        std::string s = c.text;
        utreplace(s, c.needle, c.repl);
        EXPECT_EQ(s, c.expect) << "'" << c.text << "' / '" << c.needle << "'";
    }
}

TEST(Utf8Conversion, RoundTrips) {
    // Every character sits in one wchar_t, U+1F600 included, so the table needs a 32-bit wchar_t,
    // as on Linux; 16 bits would cut that value. The last row gives explicit lengths because a
    // plain literal would end at the zero byte.
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        { L"", "" },
        { L"abc", "abc" },
        { std::wstring(1, (wchar_t) 0xE9), "\xC3\xA9" },
        { std::wstring(1, (wchar_t) 0x2581), "\xE2\x96\x81" },
        { std::wstring(1, (wchar_t) 0x1F600), "\xF0\x9F\x98\x80" },
        { std::wstring(1, (wchar_t) 0x10FFFF), "\xF4\x8F\xBF\xBF" },
        { std::wstring(1, (wchar_t) 0xFEFF) + L"x", "\xEF\xBB\xBFx" }, // a byte-order mark is a character
        { std::wstring(1, (wchar_t) 0), std::string(1, '\0') },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(convert_to_utf8(c.wide), c.utf8);
        EXPECT_EQ(convert_to_wstring(c.utf8), c.wide);
    }
}

TEST(Utf8Conversion, Failures) {
    // EXPECT_THROW alone cannot compare the message, hence the explicit catch. 0x110000 is one
    // past the last code point, 0x10FFFF, which still converts in the round trips.
    try {
        convert_to_utf8(std::wstring(1, (wchar_t) 0x110000));
        FAIL() << "no error";
    } catch (const std::range_error & e) {
        EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
    EXPECT_THROW(convert_to_utf8(L"a" + std::wstring(1, (wchar_t) -1)), std::range_error);

    // Invalid UTF-8 gives the empty wide string, never an error.
    for (const char * bad : { "\xC3", "\xFF", "ab\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\xE2\x96" }) {
        // The inputs are, in order: a lead byte alone, a byte UTF-8 never uses, a stray
        // continuation after good text, an overlong zero, a value past U+10FFFF and a three-byte
        // character cut short. Starting from "x" proves that the empty result was really assigned.
        std::wstring w = L"x";
        EXPECT_NO_THROW(w = convert_to_wstring(bad));
        EXPECT_TRUE(w.empty()) << "input " << bad;
    }
}

class JsonParse : public testing::Test {
protected:
    std::string path;
    void SetUp() override {
        // Process id and test name keep tests that run side by side from writing the same file.
        path = testing::TempDir() + "qlmk_json_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::map<std::string, int32_t> parse(const std::string & content) {
        // The temporary stream closes at the end of this statement, which flushes the content
        // before json_parse opens the file. Opening truncates, so parse can be called repeatedly
        // and each call sees only its own text.
        std::ofstream(path, std::ios::binary) << content;
        return json_parse(path);
    }
};

TEST_F(JsonParse, Objects) {
    using M = std::map<std::string, int32_t>;
    // A value that is no number, or does not fit in int32_t such as 2147483648, gives a new key 0
    // but leaves the id of an existing key alone. In keys, an escaped quote loses its backslash,
    // while an escaped backslash stays as two characters.
    const struct {
        std::string json;
        M expect;
    } cases[] = {
        { "{\"a\": 1, \"b\":2}", { { "a", 1 }, { "b", 2 } } },
        { "x{\"a\": 1}", {} },                                   // first byte is not a brace
        { " {\"a\": 1}", {} },
        { "", {} },
        { "{}", {} },
        { "{\"\\u0120word\": 5}", { { " word", 5 } } },
        { "{\"\\u010a\": 4}", { { "\n", 4 } } },
        { "{\"say\\\"hi\": 3}", { { "say\"hi", 3 } } },
        { "{\"\\\\\": 6, \"b\": 7}", { { "\\\\", 6 }, { "b", 7 } } }, // an escaped backslash ends before the quote
        { "{\"a\": \"7\"}", { { "a", 7 } } },
        { "{\"a\": 7}", { { "a", 7 } } },
        { "{\"a\": x}", { { "a", 0 } } },
        { "{\"a\": 99999999999}", { { "a", 0 } } },
        { "{\"a\": 2147483647, \"b\": -2147483648, \"c\": 2147483648}", { { "a", 2147483647 }, { "b", INT32_MIN }, { "c", 0 } } },
        { "{\"a\": 1, \"a\": x}", { { "a", 1 } } },               // an existing key keeps its id
        { "{\"a\": 1, \"a\": 9}", { { "a", 9 } } },
        { "{\"a\":-5,\"b\":  +12abc}", { { "a", -5 }, { "b", 12 } } },
        { "{\n  \"a\": 1,\n  \"b\": 2\n}", { { "a", 1 }, { "b", 2 } } },
        { "{\"a\": 3}{\"b\": 4}", { { "a", 3 }, { "b", 4 } } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parse(c.json), c.expect) << c.json;
    }
}

TEST_F(JsonParse, TruncatedFiles) {
    using M = std::map<std::string, int32_t>;
    EXPECT_EQ(parse("{\"a\": 12"), (M{ { "a", 12 } }));   // cut inside an unquoted value
    EXPECT_EQ(parse("{\"a\": \"1"), M{});                  // inside a quoted value
    EXPECT_EQ(parse("{\"ab"), M{});                        // inside a key
    EXPECT_EQ(parse("{\"a\""), M{});
    EXPECT_EQ(parse("{\"a\" "), M{});
    EXPECT_EQ(parse("{\"a\":"), M{});
    EXPECT_EQ(parse("{\"a\\"), M{});                       // a backslash as the last byte

    // Every prefix of a complete file reads without running past its end.
    const std::string full = "{\"\\u0120the\": 262, \"x\\\"y\": \"15\", \"\\\\\": 59, \"last\": 50256}";
    const M whole = parse(full);
    EXPECT_EQ(whole, (M{ { " the", 262 }, { "x\"y", 15 }, { "\\\\", 59 }, { "last", 50256 } }));
    for (size_t n = 0; n < full.size(); ++n) {
        const M part = parse(full.substr(0, n));
        EXPECT_LE(part.size(), whole.size()) << n;
        // Only keys are compared, since a cut can shorten an unquoted number: a prefix ending
        // after "26" of 262 gives " the" the id 26. An unfinished key must not show up at all.
        for (const auto & kv : part) {
            EXPECT_TRUE(whole.count(kv.first)) << "prefix " << n << " key " << kv.first;
        }
    }
}

TEST_F(JsonParse, UnreadableFiles) {
    const std::string missing = path + ".missing";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(json_parse(missing).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + missing + "\n");

    // GoogleTest allows one stderr capture at a time, so the previous one has to be fetched before
    // this starts.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(json_parse(testing::TempDir()).empty()); // a directory
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open"), std::string::npos);
}

} // namespace
