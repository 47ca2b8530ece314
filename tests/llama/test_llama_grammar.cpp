// The llama_v3 grammar interface over a context of a tiny model (whose vocabulary holds every single
// byte as a token): which tokens the filter allows as a table of grammars and token texts,
// including texts that end inside a UTF-8 character; acceptance, the end-of-stream rule, and the
// refusals (rules init refuses, a token that would leave no stack, a token without text).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "llama_v3-grammar-api.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

typedef llama_v3_grammar_element E;
const llama_v3_gretype END = LLAMA_V3_GRETYPE_END, ALT = LLAMA_V3_GRETYPE_ALTERNATE, NT = LLAMA_V3_GRETYPE_NONTERMINAL,
                       CH = LLAMA_V3_GRETYPE_CHAR, NOT = LLAMA_V3_GRETYPE_CHAR_NOT,
                       UP = LLAMA_V3_GRETYPE_CHAR_RNG_UPPER;

std::string g_log;

struct GrammarTest : ::testing::Test {
    static qlmk_fixtures::TempDir & dir() {
        static qlmk_fixtures::TempDir d("llamagram");
        return d;
    }
    llama_v3_context * ctx = nullptr;
    std::map<std::string, int> id_of;
    void SetUp() override {
        shape s;
        s.n_vocab = 600;
        static const model m = random_model(s, 3, 0.2f);
        static const std::string path = dir().file("m.bin");
        static bool written = write(path, model_file(m, 4, 0, 0));
        ASSERT_TRUE(written);
        llama_v3_log_set([](llama_v3_log_level, const char * t, void *) { g_log += t; }, nullptr);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 8;
        ctx = llama_v3_init_from_file(path.c_str(), p);
        ASSERT_NE(ctx, nullptr);
        for (int i = 0; i < llama_v3_n_vocab(ctx); ++i) {
            const char * t = llama_v3_token_to_str(ctx, i);
            if (t && *t && !id_of.count(t)) id_of[t] = i;
        }
    }
    void TearDown() override {
        llama_v3_free(ctx);
        llama_v3_log_set(nullptr, nullptr);
    }
    int id(const std::string & text) {
        EXPECT_TRUE(id_of.count(text)) << text;
        return id_of.count(text) ? id_of[text] : 0;
    }
    // Which of the texts the filter allows.
    std::vector<bool> allowed(const llama_v3_grammar * g, const std::vector<int> & ids) {
        std::vector<llama_token_data> d;
        for (int i : ids) d.push_back({i, 1.0f, 0.0f});
        llama_token_data_array a = {d.data(), d.size(), -1, false};
        llama_v3_sample_grammar(ctx, &a, g);
        std::vector<bool> r;
        for (auto & x : d) r.push_back(std::isfinite(x.logit));
        return r;
    }
};

llama_v3_grammar * make(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    std::vector<const E *> p;
    for (auto & r : rules) p.push_back(r.data());
    return llama_v3_grammar_init(p.data(), p.size(), start);
}

}  // namespace

TEST_F(GrammarTest, FilterAndAccept) {
    // root ::= [a-c]
    llama_v3_grammar * g = make({{{CH, 'a'}, {UP, 'c'}, {END, 0}}});
    ASSERT_NE(g, nullptr);
    const int eos = llama_v3_token_eos();
    EXPECT_EQ(allowed(g, {eos, id("b"), id("d"), id("be"), 1}), std::vector<bool>({false, true, false, false, false}));
    llama_v3_grammar_accept_token(ctx, g, id("b"));
    EXPECT_EQ(allowed(g, {eos, id("b"), id("a")}), std::vector<bool>({true, false, false}));
    // End of stream on a finished grammar changes nothing.
    llama_v3_grammar_accept_token(ctx, g, eos);
    EXPECT_EQ(allowed(g, {eos}), std::vector<bool>({true}));
    llama_v3_grammar_free(g);
    llama_v3_grammar_free(nullptr);
}

// Texts that end inside a UTF-8 character: a leading byte is allowed when the class can still
// match what it becomes; 0xC0 and 0xC1 never can.
TEST_F(GrammarTest, PartialUtf8Cases) {
    struct Case {
        const char * what;
        std::vector<E> rule;
        std::string text;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"C3 can become U+00E9", {{CH, 0xE9}, {END, 0}}, "\xC3", true},
        {"C3 cannot become U+0100", {{CH, 0x100}, {END, 0}}, "\xC3", false},
        {"C0 is never a character", {{NOT, 'a'}, {END, 0}}, "\xC0", false},
        {"C1 is never a character", {{NOT, 'a'}, {END, 0}}, "\xC1", false},
        {"E2 reaches U+20AC", {{CH, 0x20AC}, {END, 0}}, "\xE2", true},
        {"E0 starts at U+0800", {{CH, 0x7FF}, {END, 0}}, "\xE0", false},
        {"F0 starts at U+10000", {{CH, 0x10000}, {UP, 0x10FFFF}, {END, 0}}, "\xF0", true},
        {"a range overlapping the span", {{CH, 0xF0}, {UP, 0x200}, {END, 0}}, "\xC3", true},
        {"a continuation byte alone", {{NOT, 'a'}, {END, 0}}, "\x80", false},
        {"not a-z takes A", {{NOT, 'a'}, {UP, 'z'}, {END, 0}}, "A", true},
        {"not a-z refuses q", {{NOT, 'a'}, {UP, 'z'}, {END, 0}}, "q", false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        llama_v3_grammar * g = make({c.rule});
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(allowed(g, {id(c.text)}), std::vector<bool>({c.allowed}));
        llama_v3_grammar_free(g);
    }
    // The second byte completes the character across tokens.
    llama_v3_grammar * g = make({{{CH, 0xE9}, {CH, 'x'}, {END, 0}}});
    llama_v3_grammar_accept_token(ctx, g, id("\xC3"));
    EXPECT_EQ(g->pending_utf8.bytes_left, 1);
    EXPECT_EQ(g->pending_utf8.bits, 0x03u);
    EXPECT_EQ(allowed(g, {id("\xA9"), id("\xA8"), id("x")}), std::vector<bool>({true, false, false}));
    llama_v3_grammar_accept_token(ctx, g, id("\xA9"));
    EXPECT_EQ(g->pending_utf8.bytes_left, 0);
    EXPECT_EQ(allowed(g, {id("x"), id("y")}), std::vector<bool>({true, false}));
    llama_v3_grammar_free(g);
}

TEST_F(GrammarTest, AlternativesAndRefusals) {
    // root ::= x ; x ::= "a" | "b"
    llama_v3_grammar * g = make({{{NT, 1}, {END, 0}}, {{CH, 'a'}, {ALT, 0}, {CH, 'b'}, {END, 0}}});
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->stacks.size(), 2u);
    EXPECT_EQ(g->stacks[0].back()->operand, (uint32_t)'a');
    EXPECT_EQ(g->stacks[1].back()->operand, (uint32_t)'b');
    // A token that would leave no stack is reported and the grammar stays as it was.
    g_log.clear();
    llama_v3_grammar_accept_token(ctx, g, id("c"));
    EXPECT_NE(g_log.find("no way to continue"), std::string::npos);
    EXPECT_EQ(g->stacks.size(), 2u);
    // End of stream before the grammar is complete; a token id without text.
    g_log.clear();
    llama_v3_grammar_accept_token(ctx, g, llama_v3_token_eos());
    llama_v3_grammar_accept_token(ctx, g, 100000);
    EXPECT_NE(g_log.find("before the grammar is complete"), std::string::npos);
    EXPECT_NE(g_log.find("has no text"), std::string::npos);
    EXPECT_EQ(allowed(g, {id("a"), id("b"), 100000}), std::vector<bool>({true, true, false}));
    llama_v3_grammar_free(g);

    // Rules init refuses: a rule index out of range, and a left-recursive rule (x ::= x "a" | "b").
    EXPECT_EQ(make({{{NT, 5}, {END, 0}}}), nullptr);
    EXPECT_EQ(make({{{NT, 1}, {END, 0}}, {{NT, 1}, {CH, 'a'}, {ALT, 0}, {CH, 'b'}, {END, 0}}}), nullptr);
    EXPECT_EQ(make({{{CH, 'a'}, {END, 0}}}, 3), nullptr);
}
