// The older LLaMA files (formats 1 to 4) through the host interface: load_model detects and loads
// each generation in the nibble layout its format implies, single-file and split into part files,
// and generate produces the greedy continuation that the runtime's own calls give, with stop
// strings, streaming and context reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_records.h"
#include "llama_v2.h"
#include "llama_v2_test_util.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;
using namespace llama_v2_test;

namespace {

// A vocabulary of the size the detector takes for an unversioned LLaMA file.
llama_writer::shape service_shape() {
    llama_writer::shape s;
    s.n_vocab = 32000;
    s.n_embd = 32;
    s.n_mult = 16;
    s.n_head = 4;
    s.n_rot = 8;
    s.n_layer = 2;
    return s;
}

// The greedy continuation through the runtime's exported calls: the prompt ids as the service
// tokenizes them, end-of-stream excluded as the service excludes it.
std::string greedy_direct(const std::string & path, int format, const std::string & prompt, int n) {
    const token_count_outputs ids = token_count(prompt.c_str());
    std::vector<int> toks(ids.token_ids, ids.token_ids + ids.token_total);
    SetQuantsUnshuffled(format == 4);
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = 256;
    p.seed = 1;
    llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), p);
    if (ctx == nullptr) return "<load failed>";
    std::string out;
    int n_past = 0;
    for (int i = 0; i < n; ++i) {
        if (llama_v2_eval(ctx, toks.data(), (int)toks.size(), n_past, 2) != 0) break;
        n_past += (int)toks.size();
        const float * lg = llama_v2_get_logits(ctx);
        int best = -1;
        for (int t = 0; t < llama_v2_n_vocab(ctx); ++t) {
            if (t == 2) continue;
            if (best < 0 || lg[t] > lg[best]) best = t;
        }
        out += llama_v2_token_to_str(ctx, best);
        toks = {best};
    }
    llama_v2_free(ctx);
    return out;
}

bool quiet_load(LoadRequest & req, std::string * console = nullptr) {
    testing::internal::CaptureStdout();
    const bool ok = load_model(req.build());
    const std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return ok;
}

std::string quiet_run(GenRequest & g, int * status) {
    testing::internal::CaptureStdout();
    const std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    return text;
}

const char * kPrompt = "Hello world, the truth";

}  // namespace

TEST(LlamaV2Service, EveryFormatLoadsAndGenerates) {
    qlmk_fixtures::TempDir dir("llv2s");
    struct Case {
        int format_version;
        ggml_v2_type type;
        uint32_t ftype;
    } cases[] = {
        {LLAMA_V2_FORMAT_GGML, GGML_V2_TYPE_Q4_0, 2},    {LLAMA_V2_FORMAT_GGMF_V1, GGML_V2_TYPE_F16, 1},
        {LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_Q4_1, 3}, {LLAMA_V2_FORMAT_GGJT_V2, GGML_V2_TYPE_Q4_0, 2},
        {LLAMA_V2_FORMAT_GGJT_V2, GGML_V2_TYPE_Q5_1, 9},
    };
    for (const Case & c : cases) {
        const int format = c.format_version + 1;
        SCOPED_TRACE("format " + std::to_string(format) + ", type " + ggml_v2_type_name(c.type));
        llama_writer::model m = llama_writer::random_model(service_shape(), 40 + format, 0.3f);
        const std::string path = dir.file("m" + std::to_string(format) + "-" + std::to_string(c.type) + ".bin");
        SetQuantsUnshuffled(format == 4);
        ASSERT_TRUE(llama_writer::write(path, v2_file(m, c.format_version, c.type, c.ftype)));
        SetQuantsUnshuffled(false);

        LoadRequest req(path, 256);
        std::string console;
        ASSERT_TRUE(quiet_load(req, &console));
        EXPECT_NE(console.find("Identified as LLAMA model: (ver " + std::to_string(format) + ")"), std::string::npos)
            << console;
        EXPECT_NE(console.find("OUTDATED format (ver " + std::to_string(format) + ")"), std::string::npos);
        EXPECT_EQ(GetQuantsUnshuffled(), format == 4);

        GenRequest g(kPrompt, 8);
        int status = 0;
        const std::string text = quiet_run(g, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(get_last_token_count(), 8);
        EXPECT_EQ(text, greedy_direct(path, format, kPrompt, 8));
        EXPECT_FALSE(text.empty());
        printf("format %d: %s\n", format, text.c_str());
    }
}

TEST(LlamaV2Service, PartFilesStopStringsStreamingAndReuse) {
    qlmk_fixtures::TempDir dir("llv2s");
    llama_writer::model m = llama_writer::random_model(service_shape(), 77, 0.3f);
    const llama_writer::file whole = v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0);
    const std::string single = dir.file("whole.bin");
    ASSERT_TRUE(llama_writer::write(single, whole));
    const std::string base = dir.file("split.bin");
    const std::vector<llama_writer::file> parts = llama_writer::split_parts(whole, 2);
    ASSERT_TRUE(llama_writer::write(base, parts[0]));
    ASSERT_TRUE(llama_writer::write(base + ".1", parts[1]));

    LoadRequest one(single, 256);
    ASSERT_TRUE(quiet_load(one));
    GenRequest g(kPrompt, 10);
    int status = 0;
    const std::string expected = quiet_run(g, &status);
    ASSERT_EQ(status, 1);

    LoadRequest split(base, 256);
    ASSERT_TRUE(quiet_load(split));
    EXPECT_EQ(quiet_run(g, &status), expected);

    // Streaming: the token texts add up to the output.
    g.rec.streaming = true;
    const std::string streamed_text = quiet_run(g, &status);
    std::string streamed;
    for (int i = 0; i < get_stream_count(); ++i) streamed += new_token(i);
    EXPECT_EQ(streamed, streamed_text);

    // A stop string taken from the middle of the greedy text ends the generation there.
    ASSERT_GT(expected.size(), 6u);
    GenRequest s(kPrompt, 10);
    s.stops = {expected.substr(3, 3)};
    const std::string stopped = quiet_run(s, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_stop_reason(), STOP_SEQUENCE);
    EXPECT_LT(stopped.size(), expected.size());

    // Context reuse: the same prompt again gives the same text.
    EXPECT_EQ(quiet_run(g, &status), expected);
}

TEST(LlamaV2Service, RefusedLoads) {
    qlmk_fixtures::TempDir dir("llv2s");
    llama_writer::model m = llama_writer::random_model(service_shape(), 3, 0.3f);
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(llama_writer::write(path, v2_file(m, LLAMA_V2_FORMAT_GGJT_V1, GGML_V2_TYPE_F32, 0)));

    // A LoRA adapter that cannot be read fails the load.
    LoadRequest lora(path, 256);
    lora.lora = dir.file("adapter.bin");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(quiet_load(lora));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to open"), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter"), std::string::npos);

    // A truncated file fails with the context message.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(path, bytes));
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(path, bytes));
    LoadRequest cut(path, 256);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(quiet_load(cut));
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_NE(err2.find("gpttype_load_model: error: failed to load model"), std::string::npos) << err2;
}
