// The older BPE tokenizer, its vocabulary check and special-token division, and the older
// token-to-piece, on hand-made vocabularies and on the dependency's vocabulary fixtures.
#include "old_bpe.h"
#include "utils.h"
#include "vocab_fixtures.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

old_bpe_vocab make_vocab(const std::vector<std::string> & texts, const std::vector<std::string> & merges,
                         old_bpe_vocab::kind_t kind = old_bpe_vocab::KIND_BPE) {
    old_bpe_vocab v;
    v.kind = kind;
    v.id_to_text = texts;
    v.token_types.assign(texts.size(), old_bpe_vocab::TYPE_NORMAL);
    v.merges = merges;
    v.build_lookups();
    return v;
}

std::vector<int32_t> tok(const old_bpe_vocab & v, const std::string & text) {
    std::vector<int32_t> ids;
    llm_tokenizer_bpe_old t(v);
    t.tokenize(text, ids);
    return ids;
}

TEST(OldBpeVocab, MergeEntriesAndLookups) {
    const old_bpe_vocab v = make_vocab({ "a", "b", "a", "c" }, { "a b", "ab", " a b", "a  b", "", "a b", "x y" });
    using P = std::pair<std::string, std::string>;
    const std::map<P, int32_t> expect = {
        { P("a", "b"), 0 },   // its repetition at 5 keeps rank 0
        { P("", ""), 1 },     // no blank at index 1 or later (and the empty entry at 4)
        { P(" a", "b"), 2 },  // a blank at index 0 does not split
        { P("a", " b"), 3 },
        { P("x", "y"), 6 },
    };
    EXPECT_EQ(v.bpe_ranks, expect);
    EXPECT_EQ(v.token_to_id.at("a"), 2); // a repeated text keeps its highest id
    EXPECT_EQ(v.token_to_id.at("b"), 1);
}

TEST(OldBpeTokenizer, MergeOrder) {
    // Equal ranks: the pair further left merges first.
    const old_bpe_vocab tie = make_vocab({ "a", "aa" }, { "a a" });
    EXPECT_EQ(tok(tie, "aaa"), (std::vector<int32_t>{ 1, 0 }));
    EXPECT_EQ(tok(tie, "aaaa"), (std::vector<int32_t>{ 1, 1 }));

    // "b c" merges first; the candidate (a, b) made before its right symbol grew is stale and must
    // not join "a" and "bc" into "abc".
    const old_bpe_vocab stale = make_vocab({ "a", "b", "c", "bc", "ab", "abc" }, { "b c", "a b" });
    EXPECT_EQ(tok(stale, "abc"), (std::vector<int32_t>{ 0, 3 }));

    // Chained merges by rank; a candidate whose left symbol was merged away is skipped.
    const old_bpe_vocab chain = make_vocab({ "h", "e", "l", "o", "he", "ll", "hell", "hello", "lo" },
                                           { "h e", "l l", "he ll", "hell o", "l o" });
    EXPECT_EQ(tok(chain, "hello"), (std::vector<int32_t>{ 7 }));
    EXPECT_EQ(tok(chain, "helo"), (std::vector<int32_t>{ 4, 8 }));
}

TEST(OldBpeTokenizer, BlanksAndNewlinesUseByteLevelMerges) {
    // Merge entries are written with U+0120 for a blank and U+010A for a newline; the tokens here
    // hold the plain bytes.
    const old_bpe_vocab v = make_vocab({ " ", "w", " w", "\n", "\n\n", "x" }, { "\xC4\xA0 w", "\xC4\x8A \xC4\x8A" });
    EXPECT_EQ(tok(v, "x w"), (std::vector<int32_t>{ 5, 2 }));
    EXPECT_EQ(tok(v, "\n\n\n"), (std::vector<int32_t>{ 4, 3 }));
}

TEST(OldBpeTokenizer, SymbolsAndByteFallback) {
    const std::string e_acute = "\xC3\xA9";
    // A multi-byte character is one symbol: found whole ...
    EXPECT_EQ(tok(make_vocab({ e_acute, "x" }, {}), "x" + e_acute), (std::vector<int32_t>{ 1, 0 }));
    // ... else byte by byte, by its one-byte text or its <0xNN> form.
    EXPECT_EQ(tok(make_vocab({ "\xC3", "<0xA9>" }, {}), e_acute), (std::vector<int32_t>{ 0, 1 }));
    // A stray continuation byte is a symbol of one byte.
    EXPECT_EQ(tok(make_vocab({ "\x80", "\x80\x80" }, {}), "\x80\x80"), (std::vector<int32_t>{ 0, 0 }));
    // A lead byte at the end of a word does not run past it.
    EXPECT_EQ(tok(make_vocab({ "\xE2\x96", "x" }, {}), "x\xE2\x96"), (std::vector<int32_t>{ 1, 0 }));

    // Bytes covered by neither form are reported and dropped.
    testing::internal::CaptureStderr();
    const auto ids = tok(make_vocab({ "a" }, {}), "a" + e_acute + "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: byte not found in vocab: '\xC3'\nERROR: byte not found in vocab: '\xA9'\n");
    EXPECT_EQ(ids, (std::vector<int32_t>{ 0, 0 }));

    EXPECT_TRUE(tok(make_vocab({ "a" }, {}), "").empty());
}

TEST(OldBpeTokenizer, LongRun) {
    // A 30,000-letter word merged pairwise by one rule.
    const old_bpe_vocab v = make_vocab({ "a", "aa" }, { "a a" });
    const auto ids = tok(v, std::string(30001, 'a'));
    ASSERT_EQ(ids.size(), 15001u);
    EXPECT_EQ(ids.back(), 0);
}

struct check_output {
    std::string out, err;
    bool switched;
};

check_output run_check(const old_bpe_vocab & v, bool initially) {
    bool sw = initially;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    old_bpe_vocab_check(v, sw);
    check_output r;
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    r.switched = sw;
    return r;
}

size_t count(const std::string & s, const std::string & what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
        ++n;
    }
    return n;
}

TEST(OldBpeVocabCheck, EmptyEntriesSwitchOnce) {
    const std::string fall_back = "\nFalling Back to older tokenizer...";
    const std::string valid = ": validcodepoints\n";
    const std::string repeated = ": vocab.id_to_token.size() == vocab.token_to_id.size()\n";

    // Two empty merge entries and an empty token text: reported once.
    auto r = run_check(make_vocab({ "a", "", "b" }, { "a b", "", "" }), false);
    EXPECT_TRUE(r.switched);
    EXPECT_EQ(r.out, fall_back);
    EXPECT_EQ(count(r.err, "GGML_ASSERT_CONTINUE: "), 1u);
    EXPECT_EQ(count(r.err, valid), 1u);

    // Only a BPE-kind vocabulary has its merges checked; its token texts are checked all the same.
    r = run_check(make_vocab({ "a", "b" }, { "" }, old_bpe_vocab::KIND_WORD_MARKER), false);
    EXPECT_FALSE(r.switched);
    EXPECT_EQ(r.err + r.out, "");
    r = run_check(make_vocab({ "a", "" }, {}, old_bpe_vocab::KIND_WORD_MARKER), false);
    EXPECT_TRUE(r.switched);
    EXPECT_EQ(count(r.err, valid), 1u);

    // Already switched: nothing more is checked for empties.
    r = run_check(make_vocab({ "a", "" }, { "" }), true);
    EXPECT_TRUE(r.switched);
    EXPECT_EQ(r.err + r.out, "");

    // A repeated text is reported whatever the switch; the switch is not touched.
    for (bool initially : { false, true }) {
        r = run_check(make_vocab({ "a", "b", "a" }, { "a b" }), initially);
        EXPECT_EQ(r.switched, initially);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count(r.err, repeated), 1u);
        EXPECT_EQ(r.err.rfind("GGML_ASSERT_CONTINUE: ", 0), 0u);
    }

    r = run_check(make_vocab({ "a", "b" }, { "a b" }), false);
    EXPECT_FALSE(r.switched);
    EXPECT_EQ(r.err + r.out, "");
}

TEST(OldBpeTokenizeGguf, SpecialTokenDivision) {
    old_bpe_vocab v = make_vocab({ "a", "b", " ", "<S>", "<M>", "<S>x", " b", "c" }, { "\xC4\xA0 b" });
    v.bos = 3;
    // Longest first, as the loader orders them.
    v.specials = { { 5, "<S>x", false, false }, { 3, "<S>", false, false }, { 4, "<M>", true, true } };
    using V = std::vector<int32_t>;
    const struct {
        std::string text;
        bool bos;
        V expect;
    } cases[] = {
        { "", true, { 3 } },
        { "", false, {} },
        { "a<S>b", false, { 0, 3, 1 } },
        { "a<S>xb", false, { 0, 5, 1 } },            // the longer marker is cut out first
        { "<S><S>", true, { 3, 3, 3 } },
        { "a <M> b", false, { 0, 4, 1 } },           // blanks beside a stripping marker go
        { "a <S> b", false, { 0, 2, 3, 6 } },        // and stay beside a plain one
        { "<M>", false, { 4 } },
        { "  <M>  ", false, { 4 } },
        { "c<M>c<S>c<M>", true, { 3, 7, 4, 7, 3, 7, 4 } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(old_bpe_tokenize_gguf(v, c.text, c.bos), c.expect) << "'" << c.text << "'";
    }
}

TEST(OldBpePiece, HandMadeVocabularies) {
    old_bpe_vocab spm = make_vocab({ "<unk>", "<s>", "\xE2\x96\x81Hello", "<0x0A>", "<0x", "user", "x" }, {},
                                   old_bpe_vocab::KIND_WORD_MARKER);
    spm.token_types = { old_bpe_vocab::TYPE_UNKNOWN, old_bpe_vocab::TYPE_CONTROL, old_bpe_vocab::TYPE_NORMAL,
                        old_bpe_vocab::TYPE_BYTE,    old_bpe_vocab::TYPE_BYTE,    old_bpe_vocab::TYPE_USER_DEFINED,
                        old_bpe_vocab::TYPE_UNUSED };
    char buf[16];
    auto piece = [&](const old_bpe_vocab & v, int32_t id, int32_t len) {
        memset(buf, '#', sizeof(buf));
        const int32_t n = llama_token_to_piece_old(v, id, buf, len);
        return std::make_pair(n, n > 0 ? std::string(buf, n) : std::string(buf, 3));
    };
    using R = std::pair<int32_t, std::string>;
    EXPECT_EQ(piece(spm, -1, 16), R(0, "###"));
    EXPECT_EQ(piece(spm, 7, 16), R(0, "###"));
    EXPECT_EQ(piece(spm, 2, 16), R(6, " Hello"));
    EXPECT_EQ(piece(spm, 2, 6), R(6, " Hello"));
    EXPECT_EQ(piece(spm, 2, 3), R(-6, "###"));   // too small: nothing written
    EXPECT_EQ(piece(spm, 0, 16), R(3, "\xE2\x96\x85"));
    EXPECT_EQ(piece(spm, 0, 2), R(-3, "###"));
    EXPECT_EQ(piece(spm, 1, 16), R(0, "###"));
    EXPECT_EQ(piece(spm, 3, 16), R(1, "\n"));
    EXPECT_EQ(piece(spm, 3, 0), R(-1, "###"));
    EXPECT_EQ(piece(spm, 4, 16), R(1, std::string(1, '\0'))); // no digits: the byte 0
    EXPECT_EQ(piece(spm, 5, 16), R(0, "###"));
    EXPECT_EQ(piece(spm, 6, 16), R(0, "###"));

    // A BPE-kind vocabulary gives the stored text as it is, the word marker included.
    old_bpe_vocab bpe = make_vocab({ "\xC4\xA0the\xC4\x8A", "\xE2\x96\x81x" }, {});
    EXPECT_EQ(piece(bpe, 0, 16), R(7, "\xC4\xA0the\xC4\x8A"));
    EXPECT_EQ(piece(bpe, 1, 16), R(4, "\xE2\x96\x81x"));
}

// ---------------------------------------------------------------------------------------------
// GGUF reading

class OldBpeGgufFile : public testing::Test {
protected:
    std::string path;
    void SetUp() override {
        path = testing::TempDir() + "qlmk_oldbpe_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".gguf";
    }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(OldBpeGgufFile, ReadsTypesAndMerges) {
    gguf_context * ctx = gguf_init_empty();
    const char * merges[] = { "a b", "", "ab c" };
    gguf_set_arr_str(ctx, "tokenizer.ggml.merges", merges, 3);
    const int32_t types[] = { 1, 3, 6 };
    gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 3);
    ASSERT_TRUE(gguf_write_to_file(ctx, path.c_str(), true));
    gguf_free(ctx);

    old_bpe_vocab v;
    v.id_to_text = { "a", "b", "c", "d" };
    ASSERT_TRUE(old_bpe_read_gguf(v, path));
    EXPECT_EQ(v.merges, (std::vector<std::string>{ "a b", "", "ab c" }));
    EXPECT_EQ(v.token_types, (std::vector<int32_t>{ 1, 3, 6, 1 })); // beyond the array: normal
}

TEST_F(OldBpeGgufFile, WrongKeyTypesAreIgnored) {
    gguf_context * ctx = gguf_init_empty();
    const int32_t ints[] = { 1, 2 };
    gguf_set_arr_data(ctx, "tokenizer.ggml.merges", GGUF_TYPE_INT32, ints, 2);
    const char * strs[] = { "x", "y" };
    gguf_set_arr_str(ctx, "tokenizer.ggml.token_type", strs, 2);
    ASSERT_TRUE(gguf_write_to_file(ctx, path.c_str(), true));
    gguf_free(ctx);

    old_bpe_vocab v;
    v.id_to_text = { "a", "b" };
    EXPECT_TRUE(old_bpe_read_gguf(v, path));
    EXPECT_TRUE(v.merges.empty());
    EXPECT_EQ(v.token_types, (std::vector<int32_t>{ 1, 1 }));

    ctx = gguf_init_empty();
    gguf_set_val_u32(ctx, "tokenizer.ggml.merges", 7);
    gguf_set_val_str(ctx, "tokenizer.ggml.token_type", "x");
    ASSERT_TRUE(gguf_write_to_file(ctx, path.c_str(), true));
    gguf_free(ctx);
    EXPECT_TRUE(old_bpe_read_gguf(v, path));
    EXPECT_TRUE(v.merges.empty());
}

TEST_F(OldBpeGgufFile, UnreadableFilesFailWithAMessage) {
    { std::ofstream(path, std::ios::binary) << "GGUF\x03\x00\x00\x00garbage"; }
    old_bpe_vocab v;
    v.id_to_text = { "a" };
    for (const std::string & p : { path, path + ".missing", testing::TempDir() }) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(old_bpe_read_gguf(v, p)) << p;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read the tokenizer data of " + p),
                  std::string::npos);
        EXPECT_TRUE(v.merges.empty());
        EXPECT_EQ(v.token_types, (std::vector<int32_t>{ 1 }));
    }
}

// ---------------------------------------------------------------------------------------------
// The dependency's vocabulary fixtures

class VocabFixture : public testing::Test {
protected:
    static tokfix::model_ptr load(const std::string & name, old_bpe_vocab & v) {
        tokfix::model_ptr m = tokfix::load_vocab_model(name);
        if (m) {
            EXPECT_TRUE(old_bpe_vocab_load(v, llama_model_get_vocab(m.get()), tokfix::model_path(name)));
        }
        return m;
    }
};

// The fixtures store byte-level characters (U+0120 for a blank, ...); the files the older
// tokenizer was made for store the bytes themselves. This gives such a view of a fixture.
old_bpe_vocab byte_level_decoded(const old_bpe_vocab & v) {
    const auto table = build_special_table();
    std::map<std::string, char> inv;
    for (int b = 0; b < 256; ++b) {
        inv[table[b]] = (char) b;
    }
    old_bpe_vocab d = v;
    for (auto & t : d.id_to_text) {
        std::string out;
        size_t i = 0;
        bool ok = true;
        while (i < t.size() && ok) {
            const size_t len = ((unsigned char) t[i] < 0x80) ? 1 : 2;
            auto it = inv.find(t.substr(i, len));
            ok = it != inv.end();
            if (ok) {
                out += it->second;
            }
            i += len;
        }
        if (ok) {
            t = out;
        }
    }
    for (auto & s : d.specials) {
        s.text = d.id_to_text[s.id];
    }
    d.build_lookups();
    return d;
}

// Texts on which the older and the current pre-split must agree: printable ASCII, blanks and
// newlines only (the current one splits by Unicode classes and the older merge lookup rewrites
// only blanks and newlines).
bool plain_ascii(const std::string & s) {
    for (unsigned char c : s) {
        if (!((c >= 0x20 && c < 0x7F) || c == '\n')) {
            return false;
        }
    }
    return true;
}

TEST_F(VocabFixture, Gpt2MatchesTheShippedCasesOnPlainText) {
    old_bpe_vocab v;
    auto m = load("ggml-vocab-gpt-2.gguf", v);
    if (!m) {
        GTEST_SKIP() << "fixture not found";
    }
    EXPECT_EQ(v.kind, old_bpe_vocab::KIND_BPE);
    EXPECT_EQ(v.n_tokens(), 50257);
    EXPECT_EQ(v.merges.size(), 50000u);
    EXPECT_EQ(v.bos, 50256);

    const old_bpe_vocab d = byte_level_decoded(v);
    int compared = 0;
    for (const auto & c : tokfix::read_cases("ggml-vocab-gpt-2.gguf")) {
        if (!plain_ascii(c.text)) {
            continue;
        }
        EXPECT_EQ(tok(d, c.text), c.ids) << "'" << c.text << "'";
        ++compared;
    }
    EXPECT_GE(compared, 25);

    // On the fixture as stored the merged word " world" is no key (the key is U+0120 "world"),
    // and its blank has neither a one-byte nor a <0x20> entry: the older rules drop it.
    testing::internal::CaptureStderr();
    const auto ids = tok(v, "Hello world");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: byte not found in vocab: ' '\n");
    std::vector<int32_t> expect = { v.token_to_id.at("Hello") };
    for (char c : std::string("world")) {
        expect.push_back(v.token_to_id.at(std::string(1, c)));
    }
    EXPECT_EQ(ids, expect);
}

TEST_F(VocabFixture, SpecialDivisionMatchesTheDependency) {
    for (const char * name : { "ggml-vocab-gpt-2.gguf", "ggml-vocab-mpt.gguf" }) {
        old_bpe_vocab v;
        auto m = load(name, v);
        if (!m) {
            GTEST_SKIP() << "fixture not found";
        }
        const llama_vocab * vocab = llama_model_get_vocab(m.get());
        ASSERT_FALSE(v.specials.empty()) << name;
        for (size_t i = 1; i < v.specials.size(); ++i) {
            ASSERT_GE(v.specials[i - 1].text.size(), v.specials[i].text.size());
        }
        const old_bpe_vocab d = byte_level_decoded(v);
        const std::string eot = "<|endoftext|>";
        for (const std::string text : { "Hello<|endoftext|> world", "<|endoftext|>", "a<|endoftext|><|endoftext|>b",
                                         " <|endoftext|>\n<|endoftext|> ", "<|endof<|endoftext|>text|>" }) {
            auto ours = old_bpe_tokenize_gguf(d, text, true);
            auto lib = tokfix::lib_tokenize(vocab, text, false, true);
            if (v.bos != -1) {
                ASSERT_FALSE(ours.empty());
                EXPECT_EQ(ours.front(), v.bos);
                ours.erase(ours.begin());
            }
            EXPECT_EQ(ours, lib) << name << " '" << text << "'";
        }
    }
}

TEST_F(VocabFixture, PiecesOfAWordMarkerVocabulary) {
    old_bpe_vocab v;
    auto m = load("ggml-vocab-llama-spm.gguf", v);
    if (!m) {
        GTEST_SKIP() << "fixture not found";
    }
    const llama_vocab * vocab = llama_model_get_vocab(m.get());
    EXPECT_EQ(v.kind, old_bpe_vocab::KIND_WORD_MARKER);
    char buf[64];
    auto piece = [&](int32_t id, bool use_old) {
        const int32_t n = gguf_token_to_piece(vocab, v, use_old, id, buf, sizeof(buf));
        return n > 0 ? std::string(buf, n) : std::string();
    };
    EXPECT_EQ(piece(0, true), "\xE2\x96\x85");             // <unk>
    EXPECT_EQ(piece(1, true), "");                         // <s>
    const int32_t nl = v.token_to_id.at("<0x0A>");
    EXPECT_EQ(piece(nl, true), "\n");
    const int32_t hello = v.token_to_id.at("\xE2\x96\x81Hello");
    EXPECT_EQ(piece(hello, true), " Hello");
    EXPECT_EQ(piece(hello, false), " Hello");
    EXPECT_EQ(gguf_token_to_piece(vocab, v, false, -1, buf, sizeof(buf)), 0);
    EXPECT_EQ(gguf_token_to_piece(vocab, v, false, v.n_tokens(), buf, sizeof(buf)), 0);
    EXPECT_EQ(gguf_token_to_piece(vocab, v, true, v.n_tokens(), buf, sizeof(buf)), 0);
    // Normal tokens read the same either way.
    for (int32_t id = 0; id < v.n_tokens(); id += 97) {
        if (v.token_types[id] == old_bpe_vocab::TYPE_NORMAL) {
            EXPECT_EQ(piece(id, true), piece(id, false)) << id;
        }
    }
}

TEST_F(VocabFixture, PiecesOfABpeVocabulary) {
    old_bpe_vocab v;
    auto m = load("ggml-vocab-gpt-2.gguf", v);
    if (!m) {
        GTEST_SKIP() << "fixture not found";
    }
    const llama_vocab * vocab = llama_model_get_vocab(m.get());
    char buf[64];
    const int32_t the = v.token_to_id.at("\xC4\xA0the");
    // The older function gives the stored text, the dependency the decoded bytes.
    int32_t n = gguf_token_to_piece(vocab, v, true, the, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\xC4\xA0the");
    n = gguf_token_to_piece(vocab, v, false, the, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), " the");
    EXPECT_EQ(gguf_token_to_piece(vocab, v, true, the, buf, 2), -5);

    // A BPE token whose stored type is neither normal nor control is refused with a check line.
    old_bpe_vocab odd = v;
    odd.token_types[the] = old_bpe_vocab::TYPE_USER_DEFINED;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gguf_token_to_piece(vocab, odd, false, the, buf, sizeof(buf)), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("GGML_ASSERT_CONTINUE: ", 0), 0u);
    EXPECT_NE(err.find(": false\n"), std::string::npos);

    // The real file passes the vocabulary check silently.
    const auto r = run_check(v, false);
    EXPECT_FALSE(r.switched);
    EXPECT_EQ(r.err + r.out, "");
}

} // namespace
