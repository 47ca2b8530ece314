// The host interface before and around loading: start-up values, the not-loaded answers, hostile
// model files, and a good load of the built-in model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_records.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;

// Runs first: the state right after the library was loaded.
TEST(ServiceStartup, AnswersBeforeAnyLoad) {
    // These getters are read before anything else touches the service, since the calls further
    // down change what some of them return. A stop reason of -1 means no generation has ended yet.
    EXPECT_EQ(get_last_stop_reason(), -1);
    EXPECT_EQ(get_total_gens(), 0);
    EXPECT_FALSE(has_finished());
    EXPECT_EQ(get_stream_count(), 0);
    // With an empty stream both index 0 and a negative index are out of range, and the answer is a
    // null pointer, not an empty string.
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);

    // One capture spans the four calls below, so their warnings land in a single text that can be
    // counted. The getters above stay outside it.
    testing::internal::CaptureStdout();
    const char * pending = get_pending_output();
    EXPECT_TRUE(abort_generate());
    token_count_outputs tc = token_count("hello");
    GenRequest g("hello");
    int status = -1;
    std::string text = g.run(&status);
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_NE(pending, nullptr);
    EXPECT_STREQ(pending, "");
    EXPECT_EQ(tc.token_total, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "");
    // This was false at the top: a refused generate still marks itself finished, so a host polling
    // for the end does not wait forever.
    EXPECT_TRUE(has_finished());
    // pending output, abort, token count and generate each warn once
    size_t warnings = 0;
    // The ++pos moves one character past the start of a match, so the next find cannot return the
    // same one again.
    for (size_t pos = 0; (pos = out.find("Warning: QLMK not initialized!", pos)) != std::string::npos; ++pos) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 4u) << out;
}

// Every hostile file fails the load with a message and leaves the service as if nothing loaded.
TEST(ServiceLoad, HostileFilesFailCleanly) {
    qlmk_fixtures::TempDir dir("load");
    std::vector<uint8_t> model;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(builtin_model(), model));

    struct Case {
        std::string name;
        std::string path;
    };
    std::vector<Case> cases;
    // ASSERT_TRUE returns from the lambda only: a failed write marks the test as failed and adds
    // no case, while the remaining cases still run.
    auto add_bytes = [&](const std::string & name, const std::vector<uint8_t> & bytes) {
        std::string p = dir.file(name);
        ASSERT_TRUE(qlmk_fixtures::write_bytes(p, bytes));
        cases.push_back({name, p});
    };
    add_bytes("empty", {});
    add_bytes("three-bytes", {'G', 'G', 'U'});
    // A GGUF header is 24 bytes: magic 4, version 4, two 8-byte counts. The cuts leave the magic
    // alone, magic and version, then the whole header with nothing behind it; the last one drops a
    // single byte of the file.
    for (size_t cut : {4ul, 8ul, 24ul, 100ul, 4096ul, model.size() / 2, model.size() - 1}) {
        add_bytes("truncated-" + std::to_string(cut), std::vector<uint8_t>(model.begin(), model.begin() + cut));
    }
    {
        std::vector<uint8_t> garbage(model.begin(), model.begin() + 64 * 1024);
        // Starting at 24 keeps the header intact, so the reader gets as far as the metadata. Bytes
        // 24, 31, 38 and so on change, because XOR with a nonzero value always alters a byte.
        for (size_t i = 24; i < garbage.size(); i += 7) garbage[i] ^= 0x5a;  // metadata scrambled
        add_bytes("garbage-meta", garbage);
    }
    {
        std::string p = dir.file("ctx-as-u64.gguf");
        ASSERT_TRUE(qlmk_fixtures::write_gguf_metadata(p, {qlmk_fixtures::MetaEntry::str("general.architecture", "llama"),
                                                           qlmk_fixtures::MetaEntry::u64("llama.context_length", 4096)}));
        cases.push_back({"wrong-key-type", p});
    }
    {
        std::string p = dir.file("v1.gguf");
        // The whole model is copied and only its version word changed, so the version is the one
        // reason left for refusing it.
        std::vector<uint8_t> head(model.begin(), model.end());
        ASSERT_TRUE(qlmk_fixtures::write_bytes(p, head));
        ASSERT_TRUE(qlmk_fixtures::patch_version_word(p, 1));
        cases.push_back({"gguf-v1", p});
    }
    {
        // On Linux a directory can be opened for reading and fails only at the first read, a
        // different path from the missing file below.
        std::string p = dir.file("a-directory");
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        cases.push_back({"directory", p});
    }
    cases.push_back({"missing", dir.file("no-such-file.gguf")});
    add_bytes("legacy-gptj-header", {0x6c, 0x6d, 0x67, 0x67, 0xe0, 0xc4, 0, 0});

    // All cases load in one process, so each also shows that the failure before it left nothing
    // behind that upsets the next load.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        LoadRequest req(c.path);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = load_model(req.build());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        // The message may arrive on either stream.
        EXPECT_FALSE((out + err).empty());
        // No model: polling and tokenizing answer as before any load.
        testing::internal::CaptureStdout();
        token_count_outputs tc = token_count("hello");
        GenRequest g("hello");
        int status = -1;
        g.run(&status);
        std::string after = testing::internal::GetCapturedStdout();
        EXPECT_EQ(tc.token_total, 0);
        EXPECT_EQ(status, 0);
        EXPECT_NE(after.find("Warning: QLMK not initialized!"), std::string::npos);
    }
}

TEST(ServiceLoad, BuiltinModelLoadsAndCountsTokens) {
    LoadRequest req(builtin_model());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(load_model(req.build()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Identified as LLAMA model: (ver 6)"), std::string::npos) << out;
    EXPECT_NE(out.find("The reported GGUF Arch is: llama"), std::string::npos) << out;
    EXPECT_NE(out.find("System Info: "), std::string::npos);
    EXPECT_NE(out.find("Automatic RoPE Scaling: Using (scale:1.000, base:10000.0)."), std::string::npos) << out;

    token_count_outputs empty = token_count("");
    // ASSERT, not EXPECT, because token_ids[0] is read next and must exist.
    ASSERT_EQ(empty.token_total, 1);  // the begin-of-stream token alone
    EXPECT_EQ(empty.token_ids[0], 1);
    token_count_outputs tc = token_count("It is a truth universally acknowledged");
    ASSERT_GT(tc.token_total, 3);
    EXPECT_EQ(tc.token_ids[0], 1);
    for (int i = 0; i < tc.token_total; ++i) {
        EXPECT_GE(tc.token_ids[i], 0);
        EXPECT_LT(tc.token_ids[i], 1024);
    }

    // A second, failing load drops the first model.
    LoadRequest bad("/nonexistent/model.gguf");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The stdout capture stays open past this call because token_count prints its not-loaded
    // warning there.
    EXPECT_FALSE(load_model(bad.build()));
    testing::internal::GetCapturedStderr();
    token_count_outputs none = token_count("hello");
    testing::internal::GetCapturedStdout();
    // A loaded model would count at least the begin-of-stream token, so zero proves the first
    // model is gone.
    EXPECT_EQ(none.token_total, 0);
}

TEST(ServiceLoad, OpenClEntriesAndForcedFormat) {
    struct Case { int selector; const char * conf; const char * plat; const char * dev; };
    // The expected values follow the decimal digits: 345 gives platform 345 / 10 % 10 = 4 and
    // device 345 % 10 = 5. Division truncates toward zero, so -12 gives -1 and -2, and only a
    // selector above zero counts as configured.
    const Case cases[] = {{12, "1", "1", "2"}, {0, "0", "0", "0"}, {345, "1", "4", "5"}, {-12, "0", "-1", "-2"}};
    for (const auto & c : cases) {
        LoadRequest req("/nonexistent/model.bin");
        req.rec.opencl_selector = c.selector;
        req.rec.forced_format = 999;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(req.build()));
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("WARNING: FILE FORMAT FORCED TO VER 999"), std::string::npos);
        // 999 is no format: the detected one (none, for a missing file) is used.
        EXPECT_NE(out.find("Identified as LLAMA model: (ver 0)"), std::string::npos);
        EXPECT_NE(out.find("Unknown Model, cannot load."), std::string::npos);
        // The variables are set even though the load fails. They persist in the process, so the 0
        // case after 12 also checks that old values are overwritten.
        EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.conf);
        EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.plat);
        EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.dev);
    }
}
