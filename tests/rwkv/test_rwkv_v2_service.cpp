// Version 100 RWKV files through the host interface: load_model and generate on an FP16 file and on
// a file written by the older quantizer, checked against a greedy decode straight through rwkv_v2,
// with the state carried across the requests of a conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "host_records.h"
#include "qlmk_fixtures.h"
#include "rwkv_v2.h"
#include "rwkv_writer.h"

namespace fx = rwkv_fixtures;
using namespace qlmk_test;
using qlmk_fixtures::TempDir;

namespace {

constexpr int V = 40, E = 64, L = 2, F = 128;

// 40 one-character token texts; id 0 (a) is the end-of-stream id, which the requests do not allow.
const std::string kTokens = "abcdefghijklmnopqrstuvwxyz.,0123456789!?";

// Greedy continuation of the prompt's characters through the runtime itself, id 0 excluded.
std::string direct_greedy(const std::string & path, const std::string & prompt, int n) {
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(path.c_str(), 2);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return "";
    std::vector<float> state(L * 5 * E), logits(V);
    bool fresh = true;
    auto feed = [&](int t) {
        EXPECT_TRUE(rwkv_v2_eval(ctx, t, fresh ? nullptr : state.data(), state.data(), logits.data()));
        fresh = false;
    };
    for (char c : prompt) feed((int)kTokens.find(c));
    std::string out;
    for (int i = 0; i < n; i++) {
        const int best = (int)(std::max_element(logits.begin() + 1, logits.end()) - logits.begin());
        out += kTokens[best];
        if (i + 1 < n) feed(best);
    }
    rwkv_v2_free(ctx);
    return out;
}

class RwkvV2Service : public testing::Test {
protected:
    void SetUp() override {
        std::string lines;
        for (char c : kTokens) lines += std::string(1, c) + "\n";
        ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("rwkv_vocab.embd"), std::vector<uint8_t>(lines.begin(), lines.end())));
        fx::model m = fx::random_model(100, V, E, L, F, 17);
        m.spec.matrix_type = fx::CODE_FP16;
        m.spec.emb_head_type = fx::CODE_FP16;
        ASSERT_TRUE(fx::write_model(dir.file("fp16.bin"), m));
    }
    bool load(const std::string & path) {
        LoadRequest req(path);
        req.prefix = dir.path() + "/";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = load_model(req.build());
        console = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string run(const std::string & prompt, int n, int * status) {
        GenRequest g(prompt, n);
        testing::internal::CaptureStdout();
        std::string text = g.run(status);
        testing::internal::GetCapturedStdout();
        return text;
    }
    TempDir dir{"rwkv2svc"};
    std::string console;
};

TEST_F(RwkvV2Service, GeneratesTheRuntimesGreedyTextAndCarriesTheStateAcrossRequests) {
    ASSERT_TRUE(load(dir.file("fp16.bin")));
    EXPECT_NE(console.find("RWKV old Init: State Buffer:"), std::string::npos) << console;
    int status = 0;
    const std::string first = run("hello", 12, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 12);
    EXPECT_EQ(first, direct_greedy(dir.file("fp16.bin"), "hello", 12));
    EXPECT_EQ(run("hello", 12, &status), first);  // a repeated request: same text

    // The next turn extends the whole history, so the service continues from the held state.
    const std::string turn = "hello" + first + "ok";
    const std::string second = run(turn, 8, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(second, direct_greedy(dir.file("fp16.bin"), turn, 8));
}

TEST_F(RwkvV2Service, QuantizedFileGenerates) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rwkv_v2_quantize_model_file(dir.file("fp16.bin").c_str(), dir.file("q5_1.bin").c_str(), "Q5_1"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(load(dir.file("q5_1.bin")));
    int status = 0;
    const std::string text = run("abc", 10, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, direct_greedy(dir.file("q5_1.bin"), "abc", 10));
}

TEST_F(RwkvV2Service, DamagedFileFailsTheLoad) {
    std::vector<uint8_t> b;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("fp16.bin"), b));
    b.resize(b.size() / 2);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(dir.file("half.bin"), b));
    EXPECT_FALSE(load(dir.file("half.bin")));
}

// A model whose vocabulary file is not at the prefix cannot tokenize: the load fails, saying which
// file was looked for where, and a request after it is refused as with no model. A sound load after
// it works again.
TEST_F(RwkvV2Service, MissingVocabularyFailsTheLoad) {
    ASSERT_TRUE(load(dir.file("fp16.bin")));
    TempDir bare("rwkv2novocab");
    LoadRequest req(dir.file("fp16.bin"));
    req.prefix = bare.path() + "/";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(req.build());
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("RWKV vocabulary 'rwkv_vocab.embd' is missing: looked for '" + bare.path() +
                       "/rwkv_vocab.embd' (in '" + bare.path() + "/', the resource prefix)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("failed to load model from '" + dir.file("fp16.bin") + "'"), std::string::npos) << err;
    int status = -1;
    EXPECT_EQ(run("abc", 4, &status), "");
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(load(dir.file("fp16.bin")));
    EXPECT_EQ(run("abc", 4, &status), direct_greedy(dir.file("fp16.bin"), "abc", 4));
    EXPECT_EQ(status, 1);
}

}  // namespace
