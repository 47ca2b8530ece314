// Word splitter, greedy GPT tokenizer and the GPT-2 byte-to-character table.
#include "utils.h"
#include "vocab_fixtures.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

namespace {

const char * kWordPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+";

// The word pattern through std::regex: the reference for short texts (it recurses per character,
// so it cannot be used on long runs).
std::vector<std::string> regex_split(const std::string & text) {
    static const std::regex re(kWordPattern);
    std::vector<std::string> out;
    std::string str = text;
    std::smatch m;
    while (std::regex_search(str, m, re)) {
        out.push_back(m.str(0));
        str = m.suffix();
    }
    return out;
}

std::vector<std::string> split(const std::string & text) {
    std::vector<std::string> words;
    gpt_split_words(text, words);
    return words;
}

gpt_vocab make_vocab(const std::vector<std::string> & texts) {
    gpt_vocab v;
    for (size_t i = 0; i < texts.size(); ++i) {
        v.text_to_id[texts[i]] = (int32_t) i;
        v.id_to_text[(int32_t) i] = texts[i];
    }
    return v;
}

TEST(GptSplitWords, PatternIsTheDocumentedOne) {
    EXPECT_EQ(std::string(kWordPattern).size(), 94u);
}

TEST(GptSplitWords, Cases) {
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        { "", {} },
        { "it's", { "it", "'s" } },
        { "Hello world", { "Hello", " world" } },
        { "a  b", { "a", " ", " b" } },
        { "ab   ", { "ab", "   " } },
        { "2023!!", { "2023", "!!" } },
        { " \xC3\xA9", { " \xC3\xA9" } },
        { "don't we'll they're I've I'm he'd", { "don", "'t", " we", "'ll", " they", "'re", " I", "'ve", " I", "'m", " he", "'d" } },
        { "'S", { "'", "S" } },         // contractions are case-sensitive
        { "x's's", { "x", "'s", "'s" } },
        { "!!'s", { "!!'", "s" } },     // the apostrophe joins a run of the third class
        { "\n\nb", { "\n", "\n", "b" } },
        { "\tb", { "\t", "b" } },
        { " \t b", { " \t", " b" } },
        { "a1b", { "a", "1", "b" } },
        { " 12 ab", { " 12", " ab" } },
        { std::string("a\0b", 3), { "a", std::string("\0", 1), "b" } },
        { "\xE2\x96\x81x", { "\xE2\x96\x81", "x" } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(split(c.text), c.words) << "text: '" << c.text << "'";
        EXPECT_EQ(regex_split(c.text), c.words) << "reference disagrees on '" << c.text << "'";
    }
}

TEST(GptSplitWords, AppendsToTheCallersList) {
    std::vector<std::string> words = { "keep" };
    gpt_split_words("a b", words);
    EXPECT_EQ(words, (std::vector<std::string>{ "keep", "a", " b" }));
}

TEST(GptSplitWords, MatchesRegexOnRandomShortTexts) {
    // Bytes of every class, the contraction letters, an apostrophe, UTF-8 pieces and a NUL.
    const std::string alphabet = std::string("aZsStremvld'' \t\n\r\v\f  19!.-_\xC3\xA9\x80\xFF") + std::string(1, '\0');
    std::mt19937 rng(1234);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> len(0, 12);
    for (int iter = 0; iter < 15000; ++iter) {
        std::string s;
        const int n = len(rng);
        for (int i = 0; i < n; ++i) {
            s += alphabet[pick(rng)];
        }
        ASSERT_EQ(split(s), regex_split(s)) << "iteration " << iter;
    }
}

TEST(GptSplitWords, MegabyteRuns) {
    const size_t N = 1 << 20;
    // One class throughout: a single word each (a blank run at the end keeps all its blanks).
    for (char c : { 'a', '7', '!', ' ', '\n', '\x80' }) {
        const std::string s(N, c);
        const auto w = split(s);
        ASSERT_EQ(w.size(), 1u) << "byte " << (int) c;
        EXPECT_EQ(w[0].size(), N);
    }
    // letters, blanks, letters: the blank run gives up its last blank to the next word.
    const std::string s = std::string(N, 'x') + std::string(N, ' ') + std::string(N, 'y');
    const auto w = split(s);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::string(N, 'x'));
    EXPECT_EQ(w[1], std::string(N - 1, ' '));
    EXPECT_EQ(w[2], " " + std::string(N, 'y'));
    // A megabyte of short mixed words: the same as the reference on each slice of it.
    std::string mixed;
    const std::string piece = "Hello  world's 42!! \t\n";
    while (mixed.size() < N) {
        mixed += piece;
    }
    const auto wm = split(mixed);
    std::string joined;
    for (const auto & x : wm) {
        ASSERT_FALSE(x.empty());
        joined += x;
    }
    EXPECT_EQ(joined, mixed);
    // (the reference ends its last blank run at the end of its text, so that word is left out)
    const auto ref = regex_split(piece + piece);
    EXPECT_EQ(std::vector<std::string>(wm.begin(), wm.begin() + ref.size() - 1),
              std::vector<std::string>(ref.begin(), ref.end() - 1));
}

TEST(GptTokenize, GreedyLongestMatch) {
    const gpt_vocab v = make_vocab({ "a", "b", "bc", "c", "Hello", " world", " wor" });
    EXPECT_EQ(gpt_tokenize(v, "abc"), (std::vector<int32_t>{ 0, 2 }));
    EXPECT_EQ(gpt_tokenize(v, "Hello world"), (std::vector<int32_t>{ 4, 5 }));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(gpt_tokenize(v, "").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GptTokenize, UnknownBytesAreReportedInOrderAndSkipped) {
    const gpt_vocab v = make_vocab({ "a", "c" });
    testing::internal::CaptureStderr();
    const auto ids = gpt_tokenize(v, "abxc");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::vector<int32_t>{ 0, 1 }));
    EXPECT_EQ(err, "gpt_tokenize: unknown token 'b'\ngpt_tokenize: unknown token 'x'\n");

    const gpt_vocab empty;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(gpt_tokenize(empty, "hi").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpt_tokenize: unknown token 'h'\ngpt_tokenize: unknown token 'i'\n");
}

TEST(GptTokenize, LongLetterRun) {
    // A run of one class far longer than any entry: one word, matched two letters at a time.
    const gpt_vocab v = make_vocab({ "a", "aa" });
    const auto ids = gpt_tokenize(v, std::string(30001, 'a'));
    ASSERT_EQ(ids.size(), 15001u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 0);
}

TEST(GptTokenize, SpecialTokens) {
    gpt_vocab v = make_vocab({ "x", "END", "y", "xENDy", "<|a", "<|ab", "b", "a", ".", "<|end|>", "<", "|", "e", "n", "d", ">" });
    EXPECT_EQ(gpt_tokenize(v, "xENDy"), (std::vector<int32_t>{ 3 }));
    v.add_special_token("END");
    // The marker becomes its own id even where a longer entry would have spanned it.
    EXPECT_EQ(gpt_tokenize(v, "xENDy"), (std::vector<int32_t>{ 0, 1, 2 }));
    EXPECT_EQ(gpt_tokenize(v, "ENDEND"), (std::vector<int32_t>{ 1, 1 }));
    // Registered texts absent from the text change nothing.
    EXPECT_EQ(gpt_tokenize(v, "a.b"), gpt_tokenize(make_vocab({ "x", "END", "y", "xENDy", "<|a", "<|ab", "b", "a", "." }), "a.b"));

    // Two markers starting at the same place: the one registered first wins.
    gpt_vocab v1 = v;
    v1.special_texts = { "<|a", "<|ab" };
    EXPECT_EQ(gpt_tokenize(v1, "<|ab"), (std::vector<int32_t>{ 4, 6 }));
    v1.special_texts = { "<|ab", "<|a" };
    EXPECT_EQ(gpt_tokenize(v1, "<|ab"), (std::vector<int32_t>{ 5 }));
    // The leftmost occurrence wins over registration order.
    v1.special_texts = { "<|end|>", "a" };
    EXPECT_EQ(gpt_tokenize(v1, "a<|end|>b"), (std::vector<int32_t>{ 7, 9, 6 }));
    // An empty registered text takes no part.
    v1.special_texts = { "", "<|end|>" };
    EXPECT_EQ(gpt_tokenize(v1, "a<|end|>b"), (std::vector<int32_t>{ 7, 9, 6 }));
}

// The markers are matched literally, as the documented escaped regular expression matches them.
TEST(GptTokenize, SpecialSplitMatchesEscapedRegex) {
    const std::vector<std::string> specials = { "a.b", "[x]", "(?)", "\\", "a+", "<|end|>", "^$", "{1}", "|" };
    const std::string alphabet = "ab.x[]()?\\+<|end>^${}1 ";
    gpt_vocab v;
    int32_t next_id = 0;
    for (char c : alphabet) {
        const std::string s(1, c);
        if (!v.text_to_id.count(s)) {
            v.text_to_id[s] = next_id++;
        }
    }
    for (const auto & s : specials) {
        if (!v.text_to_id.count(s)) {
            v.text_to_id[s] = next_id++;
        }
        v.add_special_token(s);
    }

    std::string pattern;
    const std::regex escape("[\\[\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\{\\}]");
    for (const auto & s : specials) {
        if (!pattern.empty()) {
            pattern += "|";
        }
        pattern += std::regex_replace(s, escape, "\\$&");
    }
    const std::regex re(pattern);

    std::mt19937 rng(99);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string text;
        const int n = (int) (rng() % 14);
        for (int i = 0; i < n; ++i) {
            text += alphabet[pick(rng)];
        }
        // Reference: marker pieces by the regex, every other byte by its own entry (no other
        // entry is longer than one byte, and no marker lies inside the text between markers).
        std::vector<int32_t> expect;
        std::string work = text;
        std::smatch m;
        auto bytes = [&](const std::string & t) {
            for (char c : t) {
                expect.push_back(v.text_to_id.at(std::string(1, c)));
            }
        };
        while (std::regex_search(work, m, re)) {
            bytes(m.prefix().str());
            expect.push_back(v.text_to_id.at(m.str(0)));
            work = m.suffix().str();
        }
        bytes(work);
        ASSERT_EQ(gpt_tokenize(v, text), expect) << "text '" << text << "'";
    }
}

// The 256 entries of the byte-level map.
TEST(SpecialTable, Entries) {
    const auto t = build_special_table();
    ASSERT_EQ(t.size(), 256u);
    const struct {
        int b;
        const char * text;
    } cases[] = {
        { 0, "\xC4\x80" },   { 10, "\xC4\x8A" },  { 32, "\xC4\xA0" },  { 33, "!" },        { 65, "A" },
        { 126, "~" },        { 127, "\xC4\xA1" }, { 160, "\xC5\x82" }, { 161, "\xC2\xA1" }, { 172, "\xC2\xAC" },
        { 173, "\xC5\x83" }, { 174, "\xC2\xAE" }, { 255, "\xC3\xBF" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(t[c.b], c.text) << "byte " << c.b;
    }
    std::set<std::string> distinct(t.begin(), t.end());
    EXPECT_EQ(distinct.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(t[b].size(), (b >= 33 && b <= 126) ? 1u : 2u) << "byte " << b;
    }
}

// GPT-2 vocabulary of the dependency's tokenizer fixtures, read with the GGUF reader.
std::vector<std::string> read_gguf_tokens(const std::string & path) {
    std::vector<std::string> out;
    gguf_init_params params = { true, nullptr };
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    if (!ctx) {
        return out;
    }
    const int64_t k = gguf_find_key(ctx, "tokenizer.ggml.tokens");
    if (k >= 0 && gguf_get_kv_type(ctx, k) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, k) == GGUF_TYPE_STRING) {
        for (size_t i = 0; i < gguf_get_arr_n(ctx, k); ++i) {
            out.emplace_back(gguf_get_arr_str(ctx, k, i));
        }
    }
    gguf_free(ctx);
    return out;
}

class Gpt2Fixture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        tokens = new std::vector<std::string>(read_gguf_tokens(tokfix::model_path("ggml-vocab-gpt-2.gguf")));
    }
    static void TearDownTestSuite() {
        delete tokens;
        tokens = nullptr;
    }
    void SetUp() override {
        if (tokens->empty()) {
            GTEST_SKIP() << "tokenizer fixture not found under " << QLMK_LLAMA_SOURCE_DIR;
        }
    }
    static std::vector<std::string> * tokens;
};
std::vector<std::string> * Gpt2Fixture::tokens = nullptr;

// The GGUF file stores the byte-level characters; the GPT-family files store the bytes themselves.
std::string byte_level_decode(const std::string & s, const std::map<std::string, int> & inv) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const size_t len = ((unsigned char) s[i] < 0x80) ? 1 : 2;
        auto it = inv.find(s.substr(i, len));
        if (it == inv.end()) {
            return std::string();
        }
        out += (char) it->second;
        i += len;
    }
    return out;
}

TEST_F(Gpt2Fixture, ByteLevelAlphabetIsInTheVocabulary) {
    std::set<std::string> texts(tokens->begin(), tokens->end());
    for (const auto & e : build_special_table()) {
        EXPECT_TRUE(texts.count(e)) << "missing '" << e << "'";
    }
}

TEST_F(Gpt2Fixture, TokenizesTheShippedCases) {
    const auto table = build_special_table();
    std::map<std::string, int> inv;
    for (int b = 0; b < 256; ++b) {
        inv[table[b]] = b;
    }
    gpt_vocab v;
    for (size_t i = 0; i < tokens->size(); ++i) {
        const std::string raw = byte_level_decode((*tokens)[i], inv);
        ASSERT_FALSE(raw.empty()) << "token " << i;
        v.text_to_id[raw] = (int32_t) i;
        v.id_to_text[(int32_t) i] = raw;
    }

    const auto cases = tokfix::read_cases("ggml-vocab-gpt-2.gguf");
    ASSERT_GT(cases.size(), 30u);
    int agreeing = 0;
    for (const auto & c : cases) {
        const auto ids = gpt_tokenize(v, c.text);
        // Every byte has an entry, so the texts of the ids give back the input.
        std::string joined;
        for (int32_t id : ids) {
            joined += v.id_to_text.at(id);
        }
        EXPECT_EQ(joined, c.text);

        // The byte-pair merges of the reference ids and the greedy match must agree wherever the
        // reference gives one token per word of our split (a word that is an entry is taken whole).
        // Elsewhere they legitimately differ (longest match is not byte-pair merging, and the
        // reference splits by Unicode classes).
        const auto words = split(c.text);
        if (words.size() != c.ids.size()) {
            continue;
        }
        bool one_per_word = true;
        for (size_t i = 0; i < words.size(); ++i) {
            one_per_word = one_per_word && v.id_to_text.at(c.ids[i]) == words[i];
        }
        if (one_per_word) {
            EXPECT_EQ(ids, c.ids) << "text '" << c.text << "'";
            ++agreeing;
        }
    }
    EXPECT_GE(agreeing, 10);
}

} // namespace
