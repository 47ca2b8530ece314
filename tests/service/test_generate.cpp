// Generation through the host interface on the built-in model: determinism, streaming, abort,
// stop conditions, banned tokens, context reuse and shifting, grammar, and hostile requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "host_records.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;

namespace {

const char * kPrompt = "It is a truth universally acknowledged";

// Loading again also serves as a reset: tests call this a second time to compare a run on reused
// context with one that starts from nothing. ASSERT_TRUE needs a void function and returns only
// from this helper, not from the calling test.
void load_builtin(bool context_shift = false, std::vector<std::string> banned = {}) {
    LoadRequest req(builtin_model());
    req.rec.context_shift = context_shift;
    req.banned = banned;
    testing::internal::CaptureStdout();
    bool ok = load_model(req.build());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
}

// GoogleTest allows one stdout capture at a time, so callers must not hold one open around this
// call. Stderr is captured separately, which is why some tests wrap the call in their own stderr
// capture.
std::string quiet_run(GenRequest & g, int * status = nullptr, std::string * console = nullptr) {
    testing::internal::CaptureStdout();
    std::string text = g.run(status);
    std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return text;
}

}  // namespace

TEST(Generate, GreedyRequestIsRepeatableAndMatchesKnownText) {
    load_builtin();
    GenRequest g(kPrompt, 24);
    int status = 0;
    std::string a = quiet_run(g, &status);
    EXPECT_EQ(status, 1);
    std::string b = quiet_run(g, &status);
    EXPECT_EQ(a, b);
    // The model's published greedy continuation.
    EXPECT_EQ(a.rfind(". I have been a most unhappy creature", 0), 0u) << a;
    EXPECT_EQ(get_last_token_count(), 24);
    EXPECT_EQ(get_last_stop_reason(), STOP_LENGTH);
    EXPECT_TRUE(has_finished());
    // The pending text outlives the run and equals the returned text in full.
    EXPECT_STREQ(get_pending_output(), a.c_str());
}

TEST(Generate, StreamingSeenFromAPollingThread) {
    load_builtin();
    GenRequest g(kPrompt, 40);
    g.rec.streaming = true;
    g.rec.top_k_limit = 40;
    g.rec.sampling_temperature = 0.8f;
    std::atomic<bool> done{false};
    // The poller alone touches counts, streamed and kept until join() returns, so they need no
    // lock; only the done flag is shared while both threads run.
    std::vector<int> counts;
    std::string streamed;
    // Texts handed out stay valid while the list grows.
    std::vector<std::pair<const char *, std::string>> kept;
    std::thread poller([&] {
        int seen = 0;
        while (!done.load()) {
            int n = get_stream_count();
            counts.push_back(n);
            // The index advances even when new_token gives null, so a token that was counted
            // before it could be read would be missing from streamed and fail the comparison with
            // the returned text.
            for (; seen < n; ++seen) {
                const char * t = new_token(seen);
                if (t) {
                    streamed += t;
                    // Stores the raw pointer beside a copy of its text. Comparing the two after
                    // the run shows whether a growing list moved or overwrote a string already
                    // handed out.
                    kept.emplace_back(t, t);
                }
            }
            get_pending_output();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Picks up tokens that arrived after the last poll. The flag is set only once the run has
        // returned, so this count is final and index n, one past the end, must give null.
        int n = get_stream_count();
        for (; seen < n; ++seen) streamed += new_token(seen);
        EXPECT_EQ(new_token(n), nullptr);
    });
    std::string text = quiet_run(g);
    done = true;
    poller.join();
    EXPECT_EQ(streamed, text);
    for (const auto & k : kept) EXPECT_STREQ(k.first, k.second.c_str());
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i - 1], counts[i]);
    EXPECT_EQ(get_stream_count(), 40);

    // Without streaming the list stays empty.
    g.rec.streaming = false;
    // The previous run left 40 entries, so a count of 0 also shows that a new request clears the
    // old list.
    quiet_run(g);
    EXPECT_EQ(get_stream_count(), 0);
}

TEST(Generate, AbortFromPollingThreadKeepsPartialText) {
    load_builtin();
    GenRequest g(kPrompt, 200);
    g.rec.context_limit = 256;
    std::atomic<bool> stop{false};
    // Either condition triggers the abort: five streamed tokens or more than ten bytes of pending
    // text. The stop flag ends the loop if generation finishes first; otherwise join() would wait
    // forever.
    std::thread poller([&] {
        while (!stop.load()) {
            if (get_stream_count() >= 5 || std::string(get_pending_output()).size() > 10) {
                abort_generate();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    g.rec.streaming = true;
    int status = 0;
    std::string text = quiet_run(g, &status);
    stop = true;
    poller.join();
    EXPECT_EQ(status, 1);
    // An abort has no stop reason of its own here: it reports STOP_LENGTH, so only the token count
    // below 200 tells it from a run that reached its limit.
    EXPECT_EQ(get_last_stop_reason(), STOP_LENGTH);
    EXPECT_LT(get_last_token_count(), 200);
    EXPECT_GE(get_last_token_count(), 1);
    EXPECT_EQ(get_stream_count(), get_last_token_count());
    EXPECT_FALSE(text.empty());
}

TEST(Generate, StopSequenceAndEndOfStream) {
    load_builtin();
    GenRequest g(kPrompt, 40);
    g.stops = {"unhappy"};
    g.rec.streaming = true;
    std::string text = quiet_run(g);
    EXPECT_EQ(get_last_stop_reason(), STOP_SEQUENCE);
    EXPECT_NE(text.find("unhappy"), std::string::npos);
    // It stopped at the token that completed the stop text.
    const int n = get_stream_count();
    // Guards the next line, where a count of 0 would ask for token -1.
    ASSERT_GT(n, 0);
    // The returned text is the streamed tokens joined, stop text included, so cutting the length
    // of the last token leaves the text as it stood one step earlier.
    std::string before_last = text.substr(0, text.size() - strlen(new_token(n - 1)));
    EXPECT_EQ(before_last.find("unhappy"), std::string::npos);
    EXPECT_EQ(get_last_token_count(), n);

    // End-of-stream (id 2) pushed up by a bias: it ends the run only when allowed.
    GenRequest e(kPrompt, 12);
    e.rec.biases[0] = {2, 100.0f};
    e.rec.eos_allowed = true;
    quiet_run(e);
    EXPECT_EQ(get_last_stop_reason(), STOP_EOS);
    // The end-of-stream token itself counts as generated, hence 1 and not 0.
    EXPECT_EQ(get_last_token_count(), 1);
    e.rec.eos_allowed = false;
    quiet_run(e);
    EXPECT_EQ(get_last_stop_reason(), STOP_LENGTH);
    EXPECT_EQ(get_last_token_count(), 12);
}

TEST(Generate, BannedStringsNeverAppear) {
    // Banning a single letter has to rule out every token that contains it, not just the token
    // equal to it; otherwise a word such as " the" would bring the "e" back.
    load_builtin(false, {"e", "E"});
    GenRequest g(kPrompt, 40);
    g.rec.top_k_limit = 20;
    g.rec.sampling_temperature = 1.0f;
    std::string text = quiet_run(g);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(text.find('E'), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
}

TEST(Generate, ExtendingTheLastRequestReusesTheCache) {
    load_builtin();
    GenRequest first(kPrompt, 16);
    std::string t1 = quiet_run(first);
    // The prompt repeats the first request and its answer, so its tokens should match what that
    // run left in the cache. Quiet mode is turned off below because the test reads the progress
    // line.
    GenRequest second(std::string(kPrompt) + t1, 16);
    second.rec.quiet_mode = false;
    std::string console;
    std::string reused = quiet_run(second, nullptr, &console);
    // The progress line counts only what still had to be evaluated.
    EXPECT_NE(console.find("/ 1 tokens)"), std::string::npos) << console;

    load_builtin();  // a fresh context
    std::string fresh = quiet_run(second);
    EXPECT_EQ(reused, fresh);
}

TEST(Generate, ContextShiftMatchesFreshEvaluation) {
    load_builtin(true);
    // A history of head + middle + tail, then a request of head + tail + more: the middle must be
    // erased from the cache and the tail reused at its new positions. With a context of 256 and 8
    // new tokens the tail has to exceed 158 tokens and at least 212 tokens must follow the head.
    auto count = [](const std::string & t) { return token_count(t.c_str()).token_total; };
    const std::string head = "Emma Woodhouse, handsome, clever, and rich,";
    const char * words[] = {" with", " very", " little", " to", " distress", " or", " vex", " her"};
    std::string middle = " she had lived nearly twenty-one years", tail;
    // Adds one word at a time and recounts, since a word may take more than one token. The count
    // uses the loaded model's vocabulary, so the load must come first.
    for (int i = 0; count(tail) < 212; ++i) tail += words[i % 8];
    // At most 255 tokens leave room in the context of 256 for the single token that request a
    // generates.
    ASSERT_LE(count(head + middle + tail), 255);

    GenRequest a(head + middle + tail, 1);
    quiet_run(a);
    GenRequest b(head + tail + " and then", 8);
    std::string console;
    std::string shifted = quiet_run(b, nullptr, &console);
    // Without this check the test could pass with no shift at all, as evaluating the whole prompt
    // again would give the same text.
    EXPECT_NE(console.find("[Context Shifting: Erased"), std::string::npos) << console;

    load_builtin(true);
    std::string fresh = quiet_run(b);
    EXPECT_EQ(shifted, fresh);
}

TEST(Generate, GrammarYieldsOneOfItsWords) {
    load_builtin();
    for (int seed : {1, 2, 3, 4, 5}) {
        GenRequest g(kPrompt, 10);
        g.grammar = "root ::= \"yes\" | \"no\"";
        g.rec.top_k_limit = 0;
        g.rec.rng_seed = seed;
        // Once a word is complete the grammar permits nothing but the end of the stream, so it
        // must be allowed for the run to finish with STOP_EOS before its limit of 10.
        g.rec.eos_allowed = true;
        std::string text = quiet_run(g);
        EXPECT_TRUE(text == "yes" || text == "no") << "'" << text << "'";
        EXPECT_EQ(get_last_stop_reason(), STOP_EOS);
    }
    // A grammar that does not parse is ignored and generation goes on.
    GenRequest bad(kPrompt, 8);
    bad.grammar = "root ::= (\"unclosed\"";
    testing::internal::CaptureStderr();
    std::string console;
    int status = 0;
    std::string text = quiet_run(bad, &status, &console);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.find("Ignored invalid grammar sampler."), std::string::npos);
    EXPECT_EQ(get_last_token_count(), 8);
}

TEST(Generate, HostileRequestsGetOrderlyAnswers) {
    load_builtin();
    std::string long_prompt;
    for (int i = 0; i < 200; ++i) long_prompt += " the quick brown fox";
    std::string mb(1 << 20, 'a');
    // Puts a space at every seventh byte, which makes words of six letters instead of one unbroken
    // run of a million.
    for (size_t i = 0; i < mb.size(); i += 7) mb[i] = ' ';

    struct Case {
        const char * name;
        std::string prompt;
        int ctx, n, sampler_count;
        float bias;
        std::string memory;
    };
    const Case cases[] = {
        {"prompt longer than context", long_prompt, 256, 16, 0, 0.0f, ""},
        {"sampler_count 99", kPrompt, 256, 8, 99, 0.0f, ""},
        {"1 MB prompt", mb, 256, 8, 0, 0.0f, ""},
        {"huge output_limit", kPrompt, 256, 1 << 30, 0, 0.0f, ""},
        {"output_limit above context with memory", kPrompt, 64, 64, 0, 0.0f, "Memory text here."},
        {"context_limit above the loaded context", kPrompt, 100000, 8, 0, 0.0f, ""},
        {"negative limits", kPrompt, -5, -5, -5, 0.0f, ""},
        {"NaN bias", kPrompt, 256, 8, 0, NAN, ""},
        {"infinite bias", kPrompt, 256, 8, 0, INFINITY, ""},
        {"empty prompt", "", 256, 8, 0, 0.0f, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        GenRequest g(c.prompt, c.n);
        g.rec.context_limit = c.ctx;
        g.rec.sampler_count = c.sampler_count;
        // Since 3 and 7 share no factor, this visits each sampler once: 0, 3, 6, 2, 5, 1, 4. Only
        // sampler_count is out of range in the cases that set it to 99 or -5.
        for (int i = 0; i < 7; ++i) g.rec.sampler_sequence[i] = (i * 3) % 7;
        g.rec.biases[0] = {5, c.bias};
        g.memory = c.memory;
        // Starts at a value the check below rejects, so a run that never sets the status fails.
        int status = -1;
        testing::internal::CaptureStderr();
        std::string text = quiet_run(g, &status);
        testing::internal::GetCapturedStderr();
        // A request may be refused or served; what matters is that it ends, stays within the
        // 256-token context even when asked for 1 << 30 tokens, and returns text that leaves room
        // for a terminator.
        EXPECT_TRUE(status == 0 || status == 1);
        EXPECT_TRUE(has_finished());
        EXPECT_LE(get_last_token_count(), 256);
        EXPECT_LT(text.size(), (size_t)QLMK_OUTPUT_TEXT_SIZE);
    }
    // The service still works normally afterwards.
    GenRequest g(kPrompt, 8);
    int status = 0;
    quiet_run(g, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 8);
}

TEST(Generate, TinyGeneratedModelsRun) {
    qlmk_fixtures::TempDir dir("gen");
    qlmk_fixtures::TinyModelParams p;
    p.n_vocab = 400;
    p.weight_type = qlmk_fixtures::WeightType::F16;
    std::string llama_path = dir.file("tiny-llama.gguf"), gpt2_path = dir.file("tiny-gpt2.gguf");
    ASSERT_TRUE(qlmk_fixtures::write_tiny_llama(llama_path, p));
    ASSERT_TRUE(qlmk_fixtures::write_tiny_gpt2(gpt2_path, p));
    for (const auto & path : {llama_path, gpt2_path}) {
        SCOPED_TRACE(path);
        LoadRequest req(path, 128);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = load_model(req.build());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        GenRequest g("hello world, the", 12);
        g.rec.context_limit = 128;
        int status = 0;
        std::string a = quiet_run(g, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(get_last_token_count(), 12);
        // There is no known text for these generated models, so the test asks only for the full
        // count of 12 and the same output when the request is repeated.
        EXPECT_EQ(quiet_run(g), a);
    }
}
