// The two older LLaMA tokenizers over small hand-made vocabularies: the bigram merge with its
// byte fallback, and the oldest tokenizer's longest-pieces split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llama_v2.h"

namespace {

// A vocabulary of (text, score) entries, id = position.
llama_v2_vocab make_vocab(const std::vector<std::pair<std::string, float>> & entries) {
    llama_v2_vocab v;
    v.id_to_token.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        v.id_to_token[i].tok = entries[i].first;
        v.id_to_token[i].score = entries[i].second;
        v.token_to_id[entries[i].first] = (int32_t)i;
    }
    return v;
}

// 259 entries: <unk>, <s>, </s>, then the 256 single bytes at id byte + 3, then extra pieces.
llama_v2_vocab byte_vocab(const std::vector<std::pair<std::string, float>> & extra) {
    std::vector<std::pair<std::string, float>> e = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}};
    for (int b = 0; b < 256; ++b) e.push_back({"<0x" + std::to_string(b) + ">", 0});
    e.insert(e.end(), extra.begin(), extra.end());
    return make_vocab(e);
}

std::vector<int> merge(const llama_v2_vocab & v, const std::string & text, bool bos) {
    std::vector<llama_v2_token> out;
    llama_v2_tokenize_vocab(v, text, bos, out);
    return out;
}

}  // namespace

TEST(LlamaV2Tokenizer, BigramMergeCases) {
    // ids: 259 a, 260 b, 261 c, 262 ab, 263 bc, 264 abc, 265 "é" (2 bytes)
    const llama_v2_vocab v = byte_vocab({{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -0.5f}, {"bc", -0.5f},
                                         {"abc", -2}, {"\xC3\xA9", -1}});
    struct Case {
        const char * name;
        std::string text;
        bool bos;
        std::vector<int> want;
    } cases[] = {
        {"empty text gives nothing, not even the start id", "", true, {}},
        {"ties go to the leftmost pair, then the merged pair grows", "abc", false, {264}},
        {"start id first", "ab", true, {1, 262}},
        {"two-byte character kept whole", "\xC3\xA9" "a", false, {265, 259}},
        {"unknown character falls back byte by byte", "\xE2\x82\xAC", false, {0xE2 + 3, 0x82 + 3, 0xAC + 3}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(merge(v, c.text, c.bos), c.want) << c.name;
    }
    // With only ab and bc at equal scores, the leftmost pair wins: a+b first, then c stays alone.
    const llama_v2_vocab tie = byte_vocab({{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 1}});
    EXPECT_EQ(merge(tie, "abc", false), (std::vector<int>{262, 261}));
}

TEST(LlamaV2Tokenizer, ByteFallbackNeverLeavesTheVocabulary) {
    // A vocabulary of 10 entries has no byte pieces: fallback ids become the unknown id 0.
    const llama_v2_vocab v = make_vocab({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"a", 0}, {"b", 0}, {"c", 0},
                                         {"d", 0}, {"e", 0}, {"f", 0}, {"g", 0}});
    const std::vector<int> out = merge(v, "a\xFFz", false);
    EXPECT_EQ(out, (std::vector<int>{3, 0, 0}));
    EXPECT_TRUE(legacy_llama_v2_tokenize(v, "\xFF", false) == std::vector<int>{0});
    for (int id : legacy_llama_v2_tokenize(v, "azb", true)) {
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 10);
    }
}

TEST(LlamaV2OldestTokenizer, LongestPiecesWin) {
    // ids: 0 <unk>, 1 <s>, 2 </s>, 3 ab, 4 cd, 5 abcd, 6 a, 7 b, 8 c, 9 d, 10 abc, 11 bcd
    const llama_v2_vocab v = make_vocab({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"ab", 0}, {"cd", 0}, {"abcd", 0},
                                         {"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"abc", 0}, {"bcd", 0}});
    struct Case {
        const char * name;
        std::string text;
        bool bos;
        std::vector<int> want;
    } cases[] = {
        {"one piece of 4 (16) beats 2+2 (8)", "abcd", false, {5}},
        {"start id first", "abcd", true, {1, 5}},
        {"empty text with the start id", "", true, {1}},
        {"empty text without it", "", false, {}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(legacy_llama_v2_tokenize(v, c.text, c.bos), c.want) << c.name;
    }
    const llama_v2_vocab tie = make_vocab({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"a", 0}, {"d", 0}, {"abc", 0},
                                           {"bcd", 0}});
    // a+bcd and abc+d both score 10; a+bcd reaches the end first and the later equal split does not
    // replace it.
    EXPECT_EQ(legacy_llama_v2_tokenize(tie, "abcd", false), (std::vector<int>{3, 6}));
}

TEST(LlamaV2OldestTokenizer, UnreachableTailKeepsTheHead) {
    // 300 entries so that byte + 3 ids exist; "ab" is a piece, "z" is not.
    std::vector<std::pair<std::string, float>> e = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}};
    for (int i = 3; i < 300; ++i) e.push_back({"#" + std::to_string(i), 0});
    e[299].first = "ab";
    const llama_v2_vocab v = make_vocab(e);
    testing::internal::CaptureStdout();
    const std::vector<int> out = legacy_llama_v2_tokenize(v, "abz", true);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("failed to tokenize string!"), std::string::npos);
    // The head survives; the unreachable byte comes as its byte piece.
    EXPECT_EQ(out, (std::vector<int>{1, 299, 'z' + 3}));
}

TEST(LlamaV2OldestTokenizer, IdZeroIsAPiece) {
    const llama_v2_vocab v = make_vocab({{"x", 0}, {"<s>", 0}, {"</s>", 0}});
    EXPECT_EQ(legacy_llama_v2_tokenize(v, "xx", false), (std::vector<int>{0, 0}));
}

TEST(LlamaV2OldestTokenizer, MoreThan8096IdsThroughTheContextForm) {
    llama_v2_context ctx;
    ctx.vocab = make_vocab({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"a", 0}, {"b", 0}});
    std::string text;
    for (int i = 0; i < 9000; ++i) text += (i % 2) ? 'a' : 'b';
    testing::internal::CaptureStderr();
    const std::vector<int> out = legacy_llama_v2_tokenize(&ctx, text, true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 9001u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[9000], 3);
    EXPECT_NE(err.find("legacy_llama_v2_tokenize: too many tokens"), std::string::npos);

    // The llama_v2 vector form always has room; its flat form reports overflow.
    std::vector<llama_v2_token> room(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_tokenize(&ctx, "abab", room.data(), 3, true), -5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(llama_v2_tokenize(&ctx, std::string("abab"), true), (std::vector<int>{1, 3, 4, 3, 4}));
}
