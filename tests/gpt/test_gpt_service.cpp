// GPT-J and GPT-2 files through the host interface: detection, the retry ladder and generation.
// The vocabularies have the sizes the format detection looks for (50400, 50257), so the files are
// written here at test time.
#include <gtest/gtest.h>

#include "gpt_writer.h"
#include "host_records.h"
#include "qlmk_fixtures.h"

using namespace gpt_fixtures;
using namespace qlmk_test;

namespace {
struct case_row {
    const char * what;
    bool gptj;
    int generation;
    enc e;
    bool unshuffled;
    bool transposed;
    const char * expect_in_console;  // a line the load must print
};

std::string load_and_generate(const std::string & path, std::string & console, int & status) {
    LoadRequest req(path, 64);
    testing::internal::CaptureStdout();
    const bool ok = load_model(req.build());
    GenRequest g("t1 t2 t3", 6);
    g.rec.context_limit = 64;
    std::string text = ok ? g.run(&status) : std::string();
    console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << console;
    return text;
}
}  // namespace

TEST(GptService, EveryGenerationLoadsAndGeneratesThroughTheHost) {
    qlmk_fixtures::TempDir dir("svc");
    const case_row rows[] = {
        // A first-generation F32 file in the plain orientation is detected as 100; the first rung that
        // takes its shapes is 103, whose F32 rows are the same bytes.
        {"gptj gen1 plain", true, 1, enc::F32, false, false, "Retrying as GPT-J model: (ver 103)"},
        {"gptj gen1 transposed", true, 1, enc::F16, false, true, "Identified as GPT-J model: (ver 100)"},
        // A second-generation F16 file carries file type 1: detected as 100, retried as 103.
        {"gptj gen2 F16", true, 2, enc::F16, false, false, "Retrying as GPT-J model: (ver 103)"},
        {"gptj gen2 Q4_0 older layout", true, 2, enc::Q4_0, false, false, "Identified as GPT-J model: (ver 102)"},
        {"gptj gen3 Q8_0", true, 3, enc::Q8_0, true, false, "Identified as GPT-J model: (ver 104)"},
        {"gpt2 gen1", false, 1, enc::F16, false, false, "Identified as GPT-2 model: (ver 200)"},
        {"gpt2 gen2 newer layout", false, 2, enc::Q4_1, true, false, "Identified as GPT-2 model: (ver 202)"},
        {"gpt2 gen3", false, 3, enc::F16, true, false, "Identified as GPT-2 model: (ver 203)"},
    };
    for (const auto & r : rows) {
        gpt_write_options o;
        o.generation = r.generation;
        o.weights = r.e;
        o.unshuffled = r.unshuffled;
        o.gptj_transposed = r.transposed;
        o.vocab_front = {"t1", " t2", " t3", "t", "1", "2", "3", " "};
        const std::string path = dir.file("m.bin");
        if (r.gptj) {
            gptj_shape s;
            s.n_vocab = 50400, s.n_embd = 32, s.n_layer = 1, s.n_ctx = 128;
            ASSERT_TRUE(write_gptj(path, s, o));
        } else {
            gpt2_shape s;
            s.n_vocab = 50257, s.n_embd = 32, s.n_layer = 1, s.n_ctx = 128;
            ASSERT_TRUE(write_gpt2(path, s, o));
        }
        std::string console;
        int status = 0;
        std::string text = load_and_generate(path, console, status);
        EXPECT_EQ(status, 1) << r.what;
        EXPECT_FALSE(text.empty()) << r.what;
        EXPECT_NE(console.find(r.expect_in_console), std::string::npos) << r.what << "\n" << console;
        // Greedy generation repeats.
        int status2 = 0;
        GenRequest g("t1 t2 t3", 6);
        g.rec.context_limit = 64;
        testing::internal::CaptureStdout();
        std::string again = g.run(&status2);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(text, again) << r.what;
    }
}

TEST(GptService, DamagedFileFailsTheLoad) {
    qlmk_fixtures::TempDir dir("svcbad");
    gpt2_shape s;
    s.n_vocab = 50257, s.n_embd = 32, s.n_layer = 1;
    gpt_write_options o;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_gpt2(path, s, o));
    std::vector<uint8_t> b;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(path, b));
    b.resize(b.size() - 7);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(path, b));
    LoadRequest req(path, 64);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(req.build()));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    GenRequest g("t1", 2);
    testing::internal::CaptureStdout();
    int status = -1;
    g.run(&status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
}

// A file whose memories (or position table) hold fewer positions than the requested context: the
// load lowers the context to the file's, so a request for more still generates every token it can
// (instead of failing at the first position past the file's). GPT-2 has a table of n_ctx
// positions in every generation; GPT-J's first two generations size their memories by the file's
// n_ctx, the third by the requested context.
TEST(GptService, ContextIsCappedAtWhatTheFileHolds) {
    qlmk_fixtures::TempDir dir("svcctx");
    const struct {
        const char * what;
        bool gptj;
        int generation;
        enc e;
        bool unshuffled, transposed;
        bool lowered;
    } rows[] = {
        {"gpt2 gen1", false, 1, enc::F16, false, false, true},
        {"gpt2 gen2", false, 2, enc::Q4_1, false, false, true},
        {"gpt2 gen3", false, 3, enc::F16, false, false, true},
        {"gptj gen1 (ver 100)", true, 1, enc::F16, false, true, true},
        {"gptj gen2 (ver 102)", true, 2, enc::Q4_0, false, false, true},
        {"gptj gen2 F16 (ver 103)", true, 2, enc::F16, false, false, true},
        {"gptj gen3 (ver 104)", true, 3, enc::Q8_0, true, false, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        gpt_write_options o;
        o.generation = r.generation;
        o.weights = r.e;
        o.unshuffled = r.unshuffled;
        o.gptj_transposed = r.transposed;
        o.vocab_front = {"t1", " t2", " t3", "t", "1", "2", "3", " "};
        const std::string path = dir.file("m.bin");
        if (r.gptj) {
            gptj_shape s;
            s.n_vocab = 50400, s.n_embd = 32, s.n_layer = 1, s.n_ctx = 24;
            ASSERT_TRUE(write_gptj(path, s, o));
        } else {
            gpt2_shape s;
            s.n_vocab = 50257, s.n_embd = 32, s.n_layer = 1, s.n_ctx = 24;
            ASSERT_TRUE(write_gpt2(path, s, o));
        }
        LoadRequest req(path, 128);
        testing::internal::CaptureStdout();
        const bool ok = load_model(req.build());
        std::string console = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << console;
        EXPECT_EQ(console.find("context lowered from 128 to 24") != std::string::npos, r.lowered) << console;
        GenRequest g("t1 t2 t3", 40);
        g.rec.context_limit = 128;
        int status = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string text = g.run(&status);
        const std::string err = testing::internal::GetCapturedStderr();
        console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 1) << err;
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(err.find("Failed to predict"), std::string::npos) << err;
        // The output leaves a position for the input: 23 of a context of 24, else all 40.
        EXPECT_EQ(get_last_token_count(), r.lowered ? 23 : 40);
        EXPECT_NE(console.find(r.lowered ? "ContextLimit: 24/24," : "/128,"), std::string::npos) << console;
    }
}
