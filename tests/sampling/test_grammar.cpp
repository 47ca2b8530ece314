// Grammar text parser, the recogniser over code points, and grammar-constrained sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sampler_chain.h"

namespace {

const char * kInvalidMessage = "\nIgnored invalid grammar sampler.";

struct Cands {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    explicit Cands(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            data.push_back({(int32_t)i, 0.0f, 0.0f});
        }
        arr = {data.data(), data.size(), -1, false};
    }
    // Ids left with a finite logit.
    std::set<int32_t> allowed() const {
        std::set<int32_t> out;
        for (size_t i = 0; i < arr.size; ++i) {
            if (arr.data[i].logit != -INFINITY) {
                out.insert(arr.data[i].id);
            }
        }
        return out;
    }
};

// Loads a grammar and reports whether it became active, capturing what was printed.
bool load(GrammarState & g, const std::string & text, std::string * printed = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_grammar(g, text, false);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (printed) {
        *printed = out;
    }
    return ok;
}

std::set<int32_t> allowed_now(GrammarState & g, const std::vector<std::string> & texts, int32_t eos) {
    Cands c(texts.size());
    sample_grammar(g, &c.arr, texts, eos);
    return c.allowed();
}

} // namespace

TEST(GrammarParser, AcceptsAndRefusesTexts) {
    struct Case {
        const char * text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"root ::= \"yes\" | \"no\"", true},
        {"# leading comment\nroot ::= a | b # trailing\na ::= \"x\"\n\nb ::= [a-z]+\n", true},
        {"root ::= \"\\x41\\u00e9\\U0001F600\\n\\t\\r\\\\\\\"\" [\\]\\[]", true},
        {"root ::= [^a-z0-9]* \"end\"?", true},
        {"root ::= (\"a\" (\"b\" | \"c\")?)+", true},
        {"root ::= \"a\" |\n  \"b\" |\n  ( \"c\"\n  \"d\" )", true},
        {"root ::= \"a\" | ", true},
        {"root ::= x\r\nx ::= \"é\"\r\n", true},
        {"root ::= [] | [^]", true},
        {"root ::= \"abc", false},          // unterminated literal
        {"root = \"a\"", false},            // no ::=
        {"root ::= [a-z", false},           // unterminated class
        {"root ::= (\"a\"", false},         // missing )
        {"root ::= * \"a\"", false},        // nothing to repeat
        {"root ::= \"\\q\"", false},        // unknown escape
        {"root ::= \"\\x4\"", false},       // short hex escape
        {"root ::= \"\\", false},           // escape at the end
        {"root ::= foo", false},            // undefined rule
        {"root ::= \"a\"\n  \"b\"", false}, // a rule ends at the newline
        {"::= \"a\"", false},
        {"root ::= \"a\" )", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        testing::internal::CaptureStderr();
        const grammar_parser::parse_state st = grammar_parser::parse(cases[i].text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!st.rules.empty(), cases[i].valid) << "case " << i << ": " << cases[i].text;
        EXPECT_EQ(err.empty(), cases[i].valid) << "case " << i << ": " << err;
    }
    EXPECT_TRUE(grammar_parser::parse("").rules.empty());
    EXPECT_TRUE(grammar_parser::parse(nullptr).rules.empty());
}

TEST(GrammarParser, DeepNestingIsRefusedWithoutCrash) {
    for (const size_t depth : {size_t(100000), size_t(grammar_parser::MAX_NESTING + 1)}) {
        const std::string text = "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')');
        GrammarState g;
        std::string printed;
        EXPECT_FALSE(load(g, text, &printed)) << depth;
        EXPECT_EQ(printed, kInvalidMessage);
    }
    // Nesting within the limit works.
    const size_t depth = grammar_parser::MAX_NESTING;
    const std::string text = "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')');
    GrammarState g;
    ASSERT_TRUE(load(g, text));
    const std::vector<std::string> texts = {"a", "b"};
    EXPECT_EQ(allowed_now(g, texts, -1), (std::set<int32_t>{0}));
}

TEST(GrammarParser, SymbolsRulesAndPrinting) {
    const grammar_parser::parse_state st = grammar_parser::parse("root ::= a \"z\"*\na ::= \"x\"\n");
    ASSERT_EQ(st.rules.size(), 3u); // root, a, and the repetition
    EXPECT_EQ(st.symbol_ids.at("root"), 0u);
    EXPECT_EQ(st.symbol_ids.at("a"), 1u);
    const auto c = st.c_rules();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1][0].type, LLAMA_V3_GRETYPE_CHAR);
    EXPECT_EQ(c[1][0].operand, (uint32_t)'x');
    EXPECT_EQ(c[1][1].type, LLAMA_V3_GRETYPE_END);

    // Groups become rules of their own, next to the named ones.
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= (\"a\") root-1\nroot-1 ::= \"b\"\n"));
    const std::vector<std::string> texts = {"ab", "a", "b"};
    EXPECT_EQ(allowed_now(g, texts, -1), (std::set<int32_t>{0, 1}));

    FILE * f = tmpfile();
    ASSERT_NE(f, nullptr);
    grammar_parser::print_grammar(f, grammar_parser::parse("root ::= \"ab\" | [^x-z0]"));
    rewind(f);
    char buf[256] = {0};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "root ::= [a] [b] | [^x-z0] \n");
}

TEST(GrammarLoad, InvalidGrammarsAreIgnored) {
    const std::vector<std::string> texts = {
        "root ::= \"a",                          // syntax error
        "answer ::= \"yes\"",                    // no root
        "root ::= undefined-rule",               // undefined reference
        "root ::= root \"a\" | \"a\"",           // direct left recursion
        "root ::= a \"x\"\na ::= b\nb ::= root | \"y\"", // indirect
        "root ::= e root \"a\" | \"b\"\ne ::= \"\"",   // behind a rule that matches nothing
        "root ::= (\"a\"?)*",                    // repeating something that may be empty
        "root ::= \"a\"**",
    };
    for (const std::string & t : texts) {
        GrammarState g;
        std::string printed;
        EXPECT_FALSE(load(g, t, &printed)) << t;
        EXPECT_EQ(printed, kInvalidMessage) << t;
        EXPECT_FALSE(grammar_is_active(g));
        // Sampling and acceptance without a grammar change nothing.
        Cands c(3);
        sample_grammar(g, &c.arr, {"a", "b", "c"}, 2);
        EXPECT_EQ(c.allowed().size(), 3u);
        EXPECT_TRUE(grammar_accept_token(g, 0, {"a"}, 2));
    }
    // An empty text removes the grammar without a message.
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= \"a\""));
    std::string printed;
    EXPECT_FALSE(load(g, "", &printed));
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(grammar_is_active(g));
    // Right recursion is fine.
    EXPECT_TRUE(load(g, "root ::= \"a\" root | \"b\""));
}

TEST(GrammarEngine, DecodeUtf8WithPartialState) {
    struct Case {
        std::string text;
        llama_v3_partial_utf8 start;
        std::vector<uint32_t> want;
        llama_v3_partial_utf8 end;
    };
    const std::vector<Case> cases = {
        {"ab", {0, 0}, {'a', 'b', 0}, {'b', 0}},
        {"\xC3\xA9", {0, 0}, {0xE9, 0}, {0xE9, 0}},
        {"\xE2\x82", {0, 0}, {0}, {0x82, 1}},       // cut inside a three-byte character
        {"\xAC!", {0x82, 1}, {0x20AC, '!', 0}, {'!', 0}}, // and finished by the next text
        {"\x80", {0, 0}, {0}, {0, -1}},             // continuation byte at a start
        {"A", {3, 1}, {0}, {0, -1}},                // the open sequence is not continued
        {"x", {0, -1}, {'x', 0}, {'x', 0}},         // an invalid state counts as none
        {"", {5, 2}, {0}, {5, 2}},
        {std::string("a\0b", 3), {0, 0}, {'a', 0}, {'a', 0}}, // cut at the first zero byte
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto r = llama_v3_grammar_decode_utf8(cases[i].text, cases[i].start);
        EXPECT_EQ(r.first, cases[i].want) << "case " << i;
        EXPECT_EQ(r.second.bits, cases[i].end.bits) << "case " << i;
        EXPECT_EQ(r.second.bytes_left, cases[i].end.bytes_left) << "case " << i;
    }
}

TEST(GrammarEngine, ClassOfThreeAndFinishedState) {
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= [a-c]"));
    const std::vector<std::string> texts = {"b", "d", "bb", "", "EOS"};
    const int32_t eos = 4;
    EXPECT_FALSE(grammar_is_finished(g));
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{0}));
    ASSERT_TRUE(grammar_accept_token(g, 0, texts, eos));
    EXPECT_TRUE(grammar_is_finished(g));
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{eos}));
    // The end-of-stream token of a finished grammar changes nothing.
    EXPECT_TRUE(grammar_accept_token(g, eos, texts, eos));
    EXPECT_TRUE(grammar_is_finished(g));
}

TEST(GrammarEngine, MultiByteCharacterAcrossTokens) {
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= \"\xC3\xA9\" \"!\""));
    const std::vector<std::string> texts = {"\xC3", "\xA9", "a", "\xC3\xA9", "!", "\xC0", "EOS"};
    const int32_t eos = 6;
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{0, 3}));
    ASSERT_TRUE(grammar_accept_token(g, 0, texts, eos));
    EXPECT_EQ(g.grammar->pending_utf8.bits, 3u);
    EXPECT_EQ(g.grammar->pending_utf8.bytes_left, 1);
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{1}));
    ASSERT_TRUE(grammar_accept_token(g, 1, texts, eos));
    EXPECT_EQ(g.grammar->pending_utf8.bytes_left, 0);
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{4}));
    ASSERT_TRUE(grammar_accept_token(g, 4, texts, eos));
    EXPECT_EQ(allowed_now(g, texts, eos), (std::set<int32_t>{eos}));

    // A lead byte 0xC0 could only start an overlong form: refused; 0xC3 may still fit.
    ASSERT_TRUE(load(g, "root ::= [^a]"));
    EXPECT_EQ(allowed_now(g, {"\xC0", "\xC3", "a", "A"}, -1), (std::set<int32_t>{1, 3}));
    ASSERT_TRUE(load(g, "root ::= [^a-z]"));
    EXPECT_EQ(allowed_now(g, {"A", "q"}, -1), (std::set<int32_t>{0}));
}

TEST(GrammarEngine, RefusedTokensLeaveTheGrammarUnchanged) {
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= \"yes\" | \"no\""));
    ASSERT_EQ(g.grammar->stacks.size(), 2u); // one stack per alternative, in order
    EXPECT_EQ(g.grammar->stacks[0].back()->operand, (uint32_t)'y');
    EXPECT_EQ(g.grammar->stacks[1].back()->operand, (uint32_t)'n');

    const std::vector<std::string> texts = {"y", "x", "EOS"};
    const int32_t eos = 2;
    ASSERT_TRUE(grammar_accept_token(g, 0, texts, eos));
    const auto before = g.grammar->stacks;
    // End of stream while unfinished, a text no parse can read, an id without a text.
    EXPECT_FALSE(grammar_accept_token(g, eos, texts, eos));
    EXPECT_FALSE(grammar_accept_token(g, 1, texts, eos));
    EXPECT_FALSE(grammar_accept_token(g, 77, texts, eos));
    EXPECT_EQ(g.grammar->stacks, before);
    EXPECT_FALSE(grammar_is_finished(g));
}

TEST(GrammarEngine, InitRefusesRulesItCannotRun) {
    using E = llama_v3_grammar_element;
    const E ok[] = {{LLAMA_V3_GRETYPE_CHAR, 'a'}, {LLAMA_V3_GRETYPE_END, 0}};
    const E bad_ref[] = {{LLAMA_V3_GRETYPE_NONTERMINAL, 5}, {LLAMA_V3_GRETYPE_END, 0}};
    const E bad_range[] = {{LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'z'}, {LLAMA_V3_GRETYPE_END, 0}};
    const E bad_alt[] = {{LLAMA_V3_GRETYPE_NONTERMINAL, 0}, {LLAMA_V3_GRETYPE_CHAR_ALT, 'a'},
                         {LLAMA_V3_GRETYPE_END, 0}};
    const E bad_type[] = {{(llama_v3_gretype)9, 0}, {LLAMA_V3_GRETYPE_END, 0}};
    const E self[] = {{LLAMA_V3_GRETYPE_NONTERMINAL, 0}, {LLAMA_V3_GRETYPE_CHAR, 'a'}, {LLAMA_V3_GRETYPE_END, 0}};
    struct Case {
        const E * rule;
        size_t start;
        bool valid;
    };
    for (const Case & t : std::vector<Case>{{ok, 0, true}, {ok, 1, false}, {bad_ref, 0, false},
                                            {bad_range, 0, false}, {bad_alt, 0, false}, {bad_type, 0, false},
                                            {self, 0, false}}) {
        const E * rules[] = {t.rule};
        llama_v3_grammar * g = llama_v3_grammar_init(rules, 1, t.start);
        EXPECT_EQ(g != nullptr, t.valid);
        llama_v3_grammar_free(g);
    }
    EXPECT_EQ(llama_v3_grammar_init(nullptr, 1, 0), nullptr);
    llama_v3_grammar_free(nullptr);
}

TEST(GrammarEngine, DeepStacksAndStackBound) {
    // Nesting grows the stack one level per "(": advancing stays iterative.
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= \"(\" root \")\" | \"x\""));
    const std::vector<std::string> texts = {"(", ")", "x", "EOS"};
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(grammar_accept_token(g, 0, texts, 3));
    }
    EXPECT_EQ(allowed_now(g, texts, 3), (std::set<int32_t>{0, 2}));

    // Every "a" doubles the ways the text may end: the stack set hits its bound, and the token
    // that would exceed it is refused without changing the grammar.
    ASSERT_TRUE(load(g, "root ::= x\nx ::= \"a\" x \"b\" | \"a\" x \"c\" | \"\""));
    const std::vector<std::string> at = {"a"};
    int accepted = 0;
    while (accepted < 40 && grammar_accept_token(g, 0, at, -1)) {
        accepted++;
    }
    EXPECT_LT(accepted, 40);
    EXPECT_GT(accepted, 5);
    EXPECT_LE(g.grammar->stacks.size(), LLAMA_V3_GRAMMAR_MAX_STACKS);
    const auto before = g.grammar->stacks.size();
    EXPECT_FALSE(grammar_accept_token(g, 0, at, -1));
    EXPECT_EQ(g.grammar->stacks.size(), before);
}

TEST(GrammarSampling, YesOrNoThenEndOfStream) {
    const std::vector<std::string> texts = {"y", "es", "no", "n", "o", "yes", "x", "", "ye", "s", "EOS", "nope"};
    const int32_t eos = 10;
    const std::vector<float> logits(texts.size(), 0.0f);
    SamplerSettings s;
    s.order = {SAMPLER_TEMPERATURE};
    s.temperature = 1.0f;
    std::set<std::string> outcomes;
    GrammarState g;
    SamplerState st;
    for (int seed = 0; seed < 60; ++seed) {
        ASSERT_TRUE(load(g, "root ::= \"yes\" | \"no\""));
        std::mt19937 rng(seed);
        std::string text;
        bool ended = false;
        for (int step = 0; step < 10 && !ended; ++step) {
            const int32_t id = SampleLogits(logits.data(), 64, (int32_t)logits.size(), s, {}, {}, rng, st, &g, texts, eos);
            ASSERT_TRUE(grammar_accept_token(g, id, texts, eos));
            if (id == eos) {
                ended = true;
            } else {
                text += texts[id];
            }
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(text == "yes" || text == "no") << text;
        outcomes.insert(text);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"yes", "no"}));

    // A bias towards an excluded token does not get it through.
    ASSERT_TRUE(load(g, "root ::= \"yes\" | \"no\""));
    std::mt19937 rng(1);
    const std::vector<logit_bias> biases = {{6, 50.0f}, {eos, 50.0f}};
    const int32_t id = SampleLogits(logits.data(), 64, (int32_t)logits.size(), s, {}, biases, rng, st, &g, texts, eos);
    EXPECT_TRUE(id == 0 || id == 2 || id == 3 || id == 5 || id == 8) << id;
}

TEST(GrammarSampling, NothingAllowedEndsOrderly) {
    // A vocabulary without the letters the grammar needs: every candidate is excluded; the draw
    // still returns an id and the acceptance step refuses it without aborting.
    GrammarState g;
    ASSERT_TRUE(load(g, "root ::= \"z\""));
    const std::vector<std::string> texts = {"a", "b", "EOS"};
    const std::vector<float> logits = {0.0f, 1.0f, 2.0f};
    SamplerSettings s;
    s.order = {SAMPLER_TOP_K, SAMPLER_TEMPERATURE};
    s.top_k = 3;
    SamplerState st;
    std::mt19937 rng(3);
    const int32_t id = SampleLogits(logits.data(), 64, 3, s, {}, {}, rng, st, &g, texts, 2);
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 3);
    EXPECT_FALSE(grammar_accept_token(g, id, texts, 2));
    EXPECT_TRUE(grammar_is_active(g));
}

TEST(GrammarParser, RandomTextsGiveOrderlyResults) {
    // Fragments of the grammar language shuffled together: every text either loads or is
    // ignored with the message, and a loaded grammar can be sampled and advanced.
    const std::vector<std::string> pieces = {"root", " ::= ", "a", " ::= ", "\"", "x", "[", "]", "^", "-", "(", ")",
                                             "|", "*", "+", "?", "\n", "#c\n", "\\", "\\x4", "\\u00e9", " ", "\xC3",
                                             "\xA9", "b", "root ::= ", "a ::= \"a\"\n", "\"\""};
    const std::vector<std::string> texts = {"a", "x", "b", "\xC3", "\xA9", "-", "", "EOS", "xa", "\xC3\xA9"};
    std::mt19937 rng(99);
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = (i % 2) ? "root ::= " : "";
        const int n = 1 + (int)(rng() % 12);
        for (int k = 0; k < n; ++k) {
            text += pieces[rng() % pieces.size()];
        }
        GrammarState g;
        std::string printed;
        if (!load(g, text, &printed)) {
            if (!printed.empty()) {
                ASSERT_EQ(printed, kInvalidMessage) << text;
            }
            continue;
        }
        loaded++;
        for (int step = 0; step < 4; ++step) {
            const std::set<int32_t> ok = allowed_now(g, texts, 7);
            if (ok.empty()) {
                break;
            }
            const int32_t id = *ok.begin();
            ASSERT_TRUE(grammar_accept_token(g, id, texts, 7)) << text << " id " << id;
            if (id == 7) {
                break;
            }
        }
    }
    EXPECT_GT(loaded, 50);
}

// Nested optional pieces that all read the same character: every level doubles the ways the text
// can be parsed. Such a grammar would make each step cost seconds, so it is refused.
TEST(GrammarEngine, DoublingParsesAreRefused) {
    std::string text = "root ::= a1\n";
    for (int i = 1; i < 12; ++i) {
        text += "a" + std::to_string(i) + " ::= a" + std::to_string(i + 1) + " a" + std::to_string(i + 1) + "\n";
    }
    text += "a12 ::= \"x\"?\n";
    GrammarState g;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_grammar(g, text, false));
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Ignored invalid grammar sampler."), std::string::npos);
    EXPECT_FALSE(grammar_is_active(g));
    // Three levels stay well within the bound and work.
    EXPECT_TRUE(load_grammar(g, "root ::= a1\na1 ::= a2 a2\na2 ::= \"x\"?\n", false));
    const std::vector<std::string> texts = {"x", "y", "EOS"};
    EXPECT_TRUE(grammar_accept_token(g, 0, texts, 2));
    EXPECT_FALSE(grammar_accept_token(g, 1, texts, 2));
}
