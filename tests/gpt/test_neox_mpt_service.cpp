// GPT-NeoX (formats 400 to 406) and MPT (500) files through the host interface: detection or a forced
// format, load_model, and generate compared with the greedy continuation of the double-precision
// reference; the probe that reloads older sequential-residual files; streaming, stop strings,
// grammar and context reuse; MPT's context limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_records.h"
#include "neox_mpt_writer.h"
#include "qlmk_fixtures.h"
#include "test_neox_mpt_reference.h"

using namespace neox_mpt_fx;
using namespace qlmk_test;

namespace {

const char * kPrompt = "the cat sat on the mat";

bool quiet_load(const std::string & path, int forced, int ctx, std::string * console = nullptr) {
    LoadRequest req(path, ctx);
    req.rec.forced_format = forced;
    testing::internal::CaptureStdout();
    const bool ok = load_model(req.build());
    const std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return ok;
}

std::string quiet_run(GenRequest & g, int * status = nullptr) {
    testing::internal::CaptureStdout();
    std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    return text;
}

std::vector<int> prompt_ids(const char * text) {
    token_count_outputs t = token_count(text);
    return std::vector<int>(t.token_ids, t.token_ids + t.token_total);
}

// The reference's greedy continuation as text; the end-of-stream id 0 is never picked (the service
// holds it down while the request does not allow it).
std::string reference_greedy(const Model & m, std::vector<int> ids, int n, int par_res = -1) {
    neox_mpt_ref::Options o;
    o.par_res = par_res;
    std::string text;
    for (int i = 0; i < n; ++i) {
        const std::vector<double> lg = neox_mpt_ref::forward(m, ids, o).back();
        const int best = (int)(std::max_element(lg.begin() + 1, lg.end()) - lg.begin());
        ids.push_back(best);
        text += m.vocab[best];
    }
    return text;
}

struct FormatCase {
    const char * name;
    int forced;  // 0: detected from the header
    int words;
    uint32_t ftype_word;
    int par_res;
    Store store;
    bool mpt;
};

class NeoxMptService : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NeoxMptService, LoadsAndGeneratesTheReferenceContinuation) {
    const FormatCase & c = GetParam();
    Model m;
    if (c.mpt) {
        MptParams p;
        p.store = c.store;
        p.clip_qkv = 0.4f;
        p.weight_std = 0.3f;
        m = make_mpt(p);
    } else {
        NeoxParams p;
        p.store = c.store;
        p.par_res = c.par_res;
        p.weight_std = 0.3f;
        m = make_neox(p);
    }
    qlmk_fixtures::TempDir dir("neoxsvc");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, c.mpt ? mpt_header(m, c.ftype_word) : neox_header(m, c.words, c.ftype_word),
                             c.forced == 400 ? record_code(c.store, true) : -1));
    std::string console;
    ASSERT_TRUE(quiet_load(path, c.forced, 64, &console)) << console;
    if (c.forced == 0) {
        EXPECT_NE(console.find(std::string("(ver ") + std::to_string(c.name[0] == '4' ? atoi(c.name) : 500) + ")"),
                  std::string::npos)
            << console;
    }
    const std::vector<int> ids = prompt_ids(kPrompt);
    ASSERT_EQ(ids.size(), 6u);
    GenRequest g(kPrompt, 10);
    int status = 0;
    const std::string text = quiet_run(g, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 10);
    EXPECT_EQ(text, reference_greedy(m, ids, 10)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NeoxMptService,
    ::testing::Values(FormatCase{"400_forced", 400, 7, 0, 1, Store::F32, false},
                      FormatCase{"401_forced", 401, 7, 1, 1, Store::F16, false},
                      FormatCase{"402_forced", 402, 7, 0, 0, Store::F32, false},
                      FormatCase{"403_detected", 0, 8, 1001, 1, Store::F16, false},
                      FormatCase{"404_detected", 0, 8, 1000, 0, Store::F32, false},
                      FormatCase{"405_detected", 0, 8, 1, 1, Store::F16, false},
                      FormatCase{"406_detected", 0, 8, 2000, 0, Store::F32, false},
                      FormatCase{"500_forced", 500, 8, 0, 1, Store::F32, true},
                      FormatCase{"500_forced_f16", 500, 8, 1, 1, Store::F16, true}),
    [](const ::testing::TestParamInfo<FormatCase> & i) { return std::string("f") + i.param.name; });

// A model whose every continuation is one token: the head's norm gain is zero, so the logits are the
// output matrix times the norm bias alone.
Model constant_answer(const std::string & answer) {
    NeoxParams p;
    p.store = Store::F32;
    Model m = make_neox(p);
    const int id = (int)(std::find(m.vocab.begin(), m.vocab.end(), answer) - m.vocab.begin());
    EXPECT_LT(id, m.n_vocab) << answer;
    if (id >= m.n_vocab) return m;
    for (float & v : m.find("gpt_neox.final_layer_norm.weight")->v) v = 0.0f;
    std::vector<float> & bias = m.find("gpt_neox.final_layer_norm.bias")->v;
    std::fill(bias.begin(), bias.end(), 0.0f);
    bias[0] = 1.0f;
    m.find("embed_out.weight")->v[(size_t)id * m.n_embd] = 50.0f;
    return m;
}

// A file detected as 401 whose sequential reading continues "1 2 3 4 5 6 7" with 8 (or a text whose
// first 8 is its first or second byte) is loaded again as 402; an 8 further in does not count.
TEST(NeoxMptServiceProbe, OlderSequentialFilesAreReloadedAs402) {
    struct Row {
        const char * answer;
        bool reload;
    } rows[] = {{" 8", true}, {"18", true}, {"8", true}, {" 128", false}, {" 7", false}};
    for (const Row & r : rows) {
        const Model m = constant_answer(r.answer);
        qlmk_fixtures::TempDir dir("neoxprobe");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, m, neox_header(m, 7, 0)));
        std::string console;
        ASSERT_TRUE(quiet_load(path, 401, 64, &console)) << r.answer << console;
        const bool reloaded = console.find("Old RedPajama NeoX Detected!") != std::string::npos;
        EXPECT_EQ(reloaded, r.reload) << r.answer;
        EXPECT_EQ(console.find("(ver 402)") != std::string::npos, r.reload) << r.answer;
        GenRequest g("1 2 3", 3);
        EXPECT_EQ(quiet_run(g), std::string(r.answer) + r.answer + r.answer);
    }
}

// Streaming, stop strings, grammar and context reuse on each generation and MPT.
TEST(NeoxMptServiceLoop, StreamingStopsGrammarAndReuse) {
    struct Row {
        int forced;
        bool mpt;
    } rows[] = {{403, false}, {405, false}, {500, true}};
    for (const Row & r : rows) {
        Model m;
        if (r.mpt) {
            MptParams p;
            p.weight_std = 0.3f;
            m = make_mpt(p);
        } else {
            NeoxParams p;
            p.weight_std = 0.3f;
            m = make_neox(p);
        }
        qlmk_fixtures::TempDir dir("neoxloop");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, m, r.mpt ? mpt_header(m, 0) : neox_header(m, 8, 0)));
        ASSERT_TRUE(quiet_load(path, r.forced, 64));

        GenRequest g(kPrompt, 8);
        g.rec.streaming = true;
        const std::string full = quiet_run(g);
        EXPECT_EQ(get_stream_count(), 8) << r.forced;
        std::string streamed;
        for (int i = 0; i < get_stream_count(); ++i) streamed += new_token(i);
        EXPECT_EQ(streamed, full) << r.forced;

        // Stop at the third generated token's text.
        std::string third;
        {
            GenRequest t(kPrompt, 3);
            const std::string three = quiet_run(t);
            GenRequest two(kPrompt, 2);
            third = three.substr(quiet_run(two).size());
        }
        ASSERT_FALSE(third.empty());
        GenRequest s(kPrompt, 8);
        s.stops = {third};
        const std::string stopped = quiet_run(s);
        EXPECT_EQ(get_last_stop_reason(), STOP_SEQUENCE) << r.forced;
        EXPECT_NE(stopped.find(third), std::string::npos);

        // Grammar: only one of two words, then the end.
        GenRequest gr(kPrompt, 4);
        gr.grammar = "root ::= \" cat\" | \" mat\"";
        gr.rec.eos_allowed = true;
        const std::string word = quiet_run(gr);
        // The end-of-stream token (id 0, the text " ") ends it and is shown like any token.
        EXPECT_TRUE(word == " cat " || word == " mat ") << "[" << word << "]";
        EXPECT_EQ(get_last_stop_reason(), STOP_EOS);

        // Reuse: extending the last request gives what a fresh context gives.
        GenRequest first(kPrompt, 6);
        const std::string t1 = quiet_run(first);
        GenRequest second(std::string(kPrompt) + t1, 6);
        const std::string reused = quiet_run(second);
        ASSERT_TRUE(quiet_load(path, r.forced, 64));
        EXPECT_EQ(quiet_run(second), reused) << r.forced;
    }
}

// MPT's context is the smaller of the request and max_seq_len, and the service never evaluates past
// it: a request for 512 positions and 100 tokens on a model of 24 ends without a failed evaluation.
TEST(NeoxMptServiceLoop, MptContextLimitHolds) {
    MptParams p;
    p.max_seq_len = 24;
    p.weight_std = 0.3f;
    const Model m = make_mpt(p);
    qlmk_fixtures::TempDir dir("mptctx");
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(write_legacy(path, m, mpt_header(m, 0)));
    ASSERT_TRUE(quiet_load(path, 500, 512));
    GenRequest g(kPrompt, 100);
    g.rec.context_limit = 512;
    g.rec.quiet_mode = false;
    int status = 0;
    testing::internal::CaptureStdout();
    g.run(&status);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    // The output is held to what fits (23 tokens after a one-token prompt), the context to 24.
    EXPECT_EQ(get_last_token_count(), 23);
    EXPECT_NE(console.find("ContextLimit: 24/24"), std::string::npos) << console;
}

// Detection picks MPT for the 4096 and 7168 widths; such a header without its tensors fails cleanly.
TEST(NeoxMptServiceLoop, DetectedMptWidthsReachTheMptLoader) {
    for (int width : {4096, 7168}) {
        MptParams p;
        p.d_model = 64;
        Model m = make_mpt(p);
        m.n_embd = width;
        m.tensors.clear();
        qlmk_fixtures::TempDir dir("mptwide");
        const std::string path = dir.file("m.bin");
        ASSERT_TRUE(write_legacy(path, m, mpt_header(m, 1)));
        std::string console;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(quiet_load(path, 0, 256, &console));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(console.find("Identified as MPT model: (ver 500)"), std::string::npos) << console;
        EXPECT_NE(err.find("mpt_model_load"), std::string::npos) << err;
    }
}

}  // namespace
