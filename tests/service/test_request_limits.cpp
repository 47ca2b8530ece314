// Requests at the edges of what the host can ask for, on the built-in model: huge windows and
// limits, aborts at awkward moments, NUL bytes in the output, the polling window across two
// generations, and vocabularies without some byte token.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "gpttype_adapter.h"
#include "host_records.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;

namespace {

bool quiet_load(LoadRequest & req) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(req.build());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}

std::string quiet_run(GenRequest & g, int * status) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return text;
}

int token_id_of(const std::string & text) {
    const auto tokens = qlmk_fixtures::read_gguf_strings(builtin_model(), "tokenizer.ggml.tokens");
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == text) return (int)i;
    }
    return -1;
}

class RequestLimits : public testing::Test {
protected:
    static void SetUpTestSuite() {
        LoadRequest req(builtin_model(), 128);
        req.rec.context_shift = true;
        ASSERT_TRUE(quiet_load(req));
    }
    void TearDown() override {
        qlmk_generate_intake_hook = nullptr;
        qlmk_generate_token_hook = nullptr;
    }
};

}  // namespace

TEST_F(RequestLimits, HugeWindowsAndLimitsAreClampedToTheContext) {
    struct Case {
        int window, limit;
    };
    for (const Case & c : {Case{INT_MAX, 3}, Case{100000000, 3}, Case{64, INT_MAX}, Case{64, INT_MIN}}) {
        SCOPED_TRACE(std::to_string(c.window) + " " + std::to_string(c.limit));
        GenRequest g("It is a truth universally acknowledged", c.limit);
        g.rec.context_limit = 128;
        g.rec.repeat_window = c.window;
        g.rec.repeat_penalty = 1.1f;
        int status = -1;
        quiet_run(g, &status);
        EXPECT_EQ(status, 1);
        EXPECT_GE(get_last_token_count(), 0);
        EXPECT_LE(get_last_token_count(), 128);
    }
}

// An abort that arrives while the request is being prepared still ends it.
TEST_F(RequestLimits, AbortBeforeTheBudgetIsSetIsKept) {
    qlmk_generate_intake_hook = [] { abort_generate(); };
    GenRequest g("It is a truth", 8);
    int status = -1;
    testing::internal::CaptureStdout();
    std::string text = g.run(&status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(get_last_token_count(), 0);
    // An abort sent between generations does not cut the next one.
    qlmk_generate_intake_hook = nullptr;
    abort_generate();
    GenRequest again("It is a truth", 4);
    quiet_run(again, &status);
    EXPECT_EQ(get_last_token_count(), 4);
}

// An abort and a stop text in the same step: the count is the tokens really generated.
TEST_F(RequestLimits, AbortAndStopInOneStepCountOnlyGeneratedTokens) {
    GenRequest probe("It is a truth", 1);
    int status = -1;
    const std::string first = quiet_run(probe, &status);
    ASSERT_FALSE(first.empty());
    static int calls;
    calls = 0;
    qlmk_generate_token_hook = [] {
        if (++calls == 2) abort_generate();
    };
    GenRequest g("It is a truth", 10);
    g.stops = {"\x01never"};
    quiet_run(g, &status);
    EXPECT_EQ(get_last_token_count(), 2);  // abort alone
    calls = 0;
    GenRequest h("It is a truth", 10);
    h.stops = {first};
    qlmk_generate_token_hook = [] { abort_generate(); };
    quiet_run(h, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 1);
    EXPECT_EQ(get_last_stop_reason(), STOP_SEQUENCE);
}

// A generated NUL byte is left out of the texts a C host reads; nothing after it is lost.
TEST_F(RequestLimits, NulBytesAreLeftOutOfHostTexts) {
    const int nul = token_id_of("<0x00>");
    ASSERT_GE(nul, 0);
    GenRequest g("It is a truth", 6);
    g.rec.biases[0] = {nul, 1000.0f};
    g.rec.repeat_slope = 1e6f;  // once generated, the NUL token is out of reach
    g.rec.repeat_window = 64;
    g.rec.streaming = true;
    int status = -1;
    testing::internal::CaptureStdout();
    static generation_outputs out;
    generation_outputs r = generate(g.build(), &out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status_code, 1);
    EXPECT_EQ(get_last_token_count(), 6);
    EXPECT_GT(strlen(r.output_text), 0u);
    EXPECT_STREQ(get_pending_output(), r.output_text);
    ASSERT_EQ(get_stream_count(), 6);
    EXPECT_STREQ(new_token(0), "");
    std::string joined;
    for (int i = 0; i < 6; ++i) joined += new_token(i);
    EXPECT_EQ(joined, std::string(r.output_text));
    (void)status;
}

// The texts a poller took from one generation stay readable while the next one runs and after.
TEST_F(RequestLimits, StreamTextsOutliveTheNextGeneration) {
    GenRequest a("It is a truth", 5);
    a.rec.streaming = true;
    int status = -1;
    quiet_run(a, &status);
    ASSERT_EQ(get_stream_count(), 5);
    std::vector<const char *> held;
    std::vector<std::string> copies;
    for (int i = 0; i < 5; ++i) {
        held.push_back(new_token(i));
        copies.emplace_back(held.back());
    }
    static bool reset_seen;
    reset_seen = false;
    qlmk_generate_intake_hook = [] { reset_seen = !has_finished() && get_stream_count() == 0; };
    GenRequest b("She was the youngest", 7);
    b.rec.streaming = true;
    quiet_run(b, &status);
    EXPECT_TRUE(reset_seen);
    EXPECT_EQ(get_stream_count(), 7);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(held[i]), copies[i]);
    EXPECT_EQ(get_total_gens() > 0, true);
}

// A vocabulary without the byte token of some byte: texts with that byte tokenize without it,
// and neither token_count nor generate fails across the interface.
TEST(RequestBytes, MissingByteTokenFallsBack) {
    qlmk_fixtures::TempDir dir("bytes");
    auto tokens = qlmk_fixtures::read_gguf_strings(builtin_model(), "tokenizer.ggml.tokens");
    const int id = token_id_of("<0x07>");
    ASSERT_GE(id, 0);
    tokens[id] = "qlmk-no-byte-07";
    const std::string path = dir.file("nobyte.gguf");
    ASSERT_TRUE(qlmk_fixtures::write_edited_gguf(builtin_model(), path,
                                                 {qlmk_fixtures::MetaEntry::str_array("tokenizer.ggml.tokens", tokens)}));
    LoadRequest req(path, 128);
    ASSERT_TRUE(quiet_load(req));
    testing::internal::CaptureStderr();
    token_count_outputs with_byte = token_count("It is\x07 a truth");
    std::string err = testing::internal::GetCapturedStderr();
    token_count_outputs without = token_count("It is a truth");
    EXPECT_EQ(with_byte.token_total, without.token_total);
    EXPECT_NE(err.find("no token"), std::string::npos) << err;
    GenRequest g("It is\x07 a truth", 3);
    int status = -1;
    quiet_run(g, &status);
    EXPECT_EQ(status, 1);
}
