// A GGJT v3 LLaMA file through the host interface (load_model, generate): repeatable greedy text,
// streaming, stop strings, grammar, reuse of the previous context, and refused files; and the same
// weights as GGUF run by llama.cpp give the same greedy tokens and close logits.
#include <gtest/gtest.h>

#include <cmath>

#include "host_records.h"
#include "llama.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;
using namespace llama_writer;

namespace {

constexpr uint32_t kQ8_0 = 8;

struct Files {
    qlmk_fixtures::TempDir dir{"llamav3svc"};
    std::string ggjt = dir.file("tiny-ggjt3.bin");
    model m;
    Files() {
        shape s;
        s.n_vocab = 600;
        m = random_model(s, 21, 0.2f);
        EXPECT_TRUE(write(ggjt, model_file(m, 4, kQ8_0, 7)));
    }
};

Files & files() {
    static Files f;
    return f;
}

bool load(const std::string & path, int ctx = 128) {
    LoadRequest req(path, ctx);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ok = load_model(req.build());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
}

std::string run(GenRequest & g, int * status = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string text = g.run(status);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return text;
}

const char * kPrompt = "Hello world, the truth";

}  // namespace

TEST(LlamaV3Service, GeneratesRepeatablyWithStreamingAndStops) {
    ASSERT_TRUE(load(files().ggjt));
    GenRequest g(kPrompt, 12);
    g.rec.streaming = true;
    int status = 0;
    const std::string a = run(g, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 12);
    EXPECT_EQ(get_stream_count(), 12);
    EXPECT_EQ(get_last_stop_reason(), STOP_LENGTH);
    ASSERT_FALSE(a.empty());
    // Again: the previous context is reused and the text is the same.
    EXPECT_EQ(run(g), a);
    // A stop string cut from the middle of the text ends generation there.
    const std::string stop = a.substr(a.size() / 2, 2);
    GenRequest s(kPrompt, 12);
    s.stops = {stop};
    const std::string cut = run(s);
    EXPECT_EQ(get_last_stop_reason(), STOP_SEQUENCE);
    EXPECT_NE(cut.find(stop), std::string::npos);
    EXPECT_EQ(a.rfind(cut.substr(0, cut.find(stop)), 0), 0u);
    // A longer prompt that starts with the last one's history.
    GenRequest longer(std::string(kPrompt) + a, 4);
    EXPECT_EQ(run(longer, &status).empty(), false);
    EXPECT_EQ(status, 1);
}

TEST(LlamaV3Service, GrammarYieldsOneOfItsWords) {
    ASSERT_TRUE(load(files().ggjt));
    for (int seed : {1, 2, 3}) {
        GenRequest g(kPrompt, 10);
        g.grammar = "root ::= \"yes\" | \"no\"";
        g.rec.top_k_limit = 0;
        g.rec.rng_seed = seed;
        g.rec.eos_allowed = true;
        const std::string text = run(g);
        EXPECT_TRUE(text == "yes" || text == "no") << "'" << text << "'";
    }
}

TEST(LlamaV3Service, BadFilesFailTheLoadAndTheHostGoesOn) {
    qlmk_fixtures::TempDir dir("llamav3bad");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(files().ggjt, bytes));
    const std::string p = dir.file("cut.bin");
    ASSERT_TRUE(qlmk_fixtures::write_bytes(p, std::vector<uint8_t>(bytes.begin(), bytes.end() - 100)));
    EXPECT_FALSE(load(p));
    // An adapter that cannot be read fails the load with a message rather than being ignored.
    LoadRequest req(files().ggjt, 128);
    req.lora = dir.file("adapter.bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(req.build());
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("failed to apply lora adapter"), std::string::npos) << err;
    // The good file loads again afterwards.
    ASSERT_TRUE(load(files().ggjt));
    GenRequest g(kPrompt, 3);
    int status = 0;
    run(g, &status);
    EXPECT_EQ(status, 1);
}

// The same weights through llama.cpp (GGUF) and llama_v3 (GGJT v3): the same greedy tokens, and
// logits that differ by summation order and the F16 caches (F32 weights, bound 2e-2) and, with
// Q8_0 weights, by where the activations' own Q8_0 rounding falls (bound 0.25); the logits of
// the tiny model are of order 1 to 10.
TEST(LlamaV3Service, SameWeightsAsGgufGiveTheSameTokens) {
    struct Case {
        uint32_t type, ftype;
        double bound;
    };
    llama_backend_init();
    for (const Case & c : std::vector<Case>{{0, 0, 2e-2}, {kQ8_0, 7, 0.25}}) {
        SCOPED_TRACE(c.type);
        qlmk_fixtures::TempDir dir("llamav3gguf");
        const std::string ggjt = dir.file("m.bin"), gguf = dir.file("m.gguf");
        const model & m = files().m;
        ASSERT_TRUE(write(ggjt, model_file(m, 4, c.type, c.ftype)));
        std::string err;
        ASSERT_TRUE(write_gguf(gguf, m, c.type, 5e-6f, &err)) << err;
        llama_model_params mp = llama_model_default_params();
        testing::internal::CaptureStderr();
        llama_model * lm = llama_model_load_from_file(gguf.c_str(), mp);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 64;
        cp.n_batch = 64;
        cp.n_threads = 2;
        cp.n_threads_batch = 2;
        llama_context * lc = lm ? llama_init_from_model(lm, cp) : nullptr;
        llama_v3_context_params vp = llama_v3_context_default_params();
        vp.n_ctx = 64;
        llama_v3_log_set([](llama_v3_log_level, const char *, void *) {}, nullptr);
        llama_v3_context * vc = llama_v3_init_from_file(ggjt.c_str(), vp);
        llama_v3_log_set(nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(lm, nullptr);
        ASSERT_NE(lc, nullptr);
        ASSERT_NE(vc, nullptr);
        const int n_vocab = (int)m.s.n_vocab;
        std::vector<int> a = {1, 300, 301, 302, 77, 78};
        double worst = 0;
        int n_past = 0, agree = 0;
        for (int step = 0; step < 16; ++step) {
            std::vector<llama_token> batch(a.begin() + n_past, a.end());
            ASSERT_EQ(llama_decode(lc, llama_batch_get_one(batch.data(), (int32_t)batch.size())), 0);
            ASSERT_EQ(llama_v3_eval(vc, a.data() + n_past, (int)(a.size() - n_past), n_past, 2), 0);
            const float * la = llama_get_logits_ith(lc, -1);
            const float * lb = llama_v3_get_logits(vc);
            int ia = 0, ib = 0;
            for (int i = 0; i < n_vocab; ++i) {
                if (la[i] > la[ia]) ia = i;
                if (lb[i] > lb[ib]) ib = i;
                worst = std::max(worst, (double)std::fabs(la[i] - lb[i]));
            }
            float second = -1e30f;
            for (int i = 0; i < n_vocab; ++i) {
                if (i != ia) second = std::max(second, la[i]);
            }
            // The greedy pick agrees unless llama.cpp's two best logits are within the bound.
            if (la[ia] - second > 2 * c.bound) {
                EXPECT_EQ(ia, ib) << "step " << step;
            }
            agree += ia == ib;
            // Both continue with llama.cpp's token, so the two histories stay the same.
            n_past = (int)a.size();
            a.push_back(ia);
        }
        EXPECT_LT(worst, c.bound) << "max abs logit difference";
        printf("type %u: max abs logit difference against llama.cpp %.3g, greedy agreement %d/16\n", c.type, worst,
               agree);
        llama_v3_free(vc);
        llama_free(lc);
        llama_model_free(lm);
    }
}
