// Polling the host interface from other threads while the host's calling thread generates and
// loads: how long the texts handed out stay valid, two pollers at once, an aborter, and polling
// through loads of the built-in GGUF model and a small model of every legacy family. The
// ThreadSanitizer configuration (QLMK_TSAN) builds and runs this program as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "gpt_writer.h"
#include "host_records.h"
#include "llama_writer.h"
#include "neox_mpt_writer.h"
#include "qlmk_fixtures.h"
#include "rwkv_writer.h"

using namespace qlmk_test;

#if defined(__SANITIZE_THREAD__)
#define QLMK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QLMK_UNDER_TSAN 1
#endif
#endif

namespace {

const char * kPrompt = "It is a truth universally acknowledged";

// Under ThreadSanitizer the pinned dependency is linked as built, not instrumented: its graph
// workers (OpenMP) synchronise where TSan cannot see, so every access the runtimes' own code makes
// on such a worker would look racy. There the models compute on the calling thread alone; the
// polling threads, the aborter and the loads are what is checked.
#ifdef QLMK_UNDER_TSAN
const int kWorkerThreads = 1;
#else
const int kWorkerThreads = 2;
#endif

bool quiet_load(LoadRequest & req, std::string * console = nullptr) {
    req.rec.worker_threads = req.rec.batch_worker_threads = kWorkerThreads;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(req.build());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out + err;
    return ok;
}

std::string quiet_run(GenRequest & g, int * status = nullptr) {
    testing::internal::CaptureStdout();
    const std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    return text;
}

size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
    return n;
}

// A model the soak loads, with the request that suits it.
struct ModelCase {
    std::string family;
    std::string path;
    int ctx;
    std::string prompt;
    std::string prefix;  // resource prefix (the RWKV vocabularies)
    int forced = 0;      // forced format (an MPT file is not told from its header)
};

// The built-in GGUF model and one small file of each legacy family, written into dir.
std::vector<ModelCase> every_family(qlmk_fixtures::TempDir & dir) {
    std::vector<ModelCase> out;
    out.push_back({"GGUF llama", builtin_model(), 256, kPrompt, ""});
    {
        llama_writer::shape s;
        s.n_vocab = 300, s.n_embd = 32, s.n_mult = 16, s.n_head = 4, s.n_rot = 8, s.n_layer = 2;
        const llama_writer::model m = llama_writer::random_model(s, 5, 0.3f);
        const std::string path = dir.file("llama-ggjt3.bin");
        EXPECT_TRUE(llama_writer::write(path, llama_writer::model_file(m, 4, 0, 0)));
        out.push_back({"LLAMA ggjt v3", path, 128, "Hello world, the truth", ""});
    }
    {
        gpt_fixtures::gpt_write_options o;
        o.generation = 3;
        o.vocab_front = {"t1", " t2", " t3", "t", "1", "2", "3", " "};
        gpt_fixtures::gptj_shape j;
        j.n_vocab = 50400, j.n_embd = 32, j.n_layer = 1, j.n_ctx = 128;
        const std::string gptj = dir.file("gptj.bin");
        EXPECT_TRUE(gpt_fixtures::write_gptj(gptj, j, o));
        out.push_back({"GPT-J", gptj, 64, "t1 t2 t3", ""});
        gpt_fixtures::gpt2_shape g;
        g.n_vocab = 50257, g.n_embd = 32, g.n_layer = 1, g.n_ctx = 128;
        const std::string gpt2 = dir.file("gpt2.bin");
        EXPECT_TRUE(gpt_fixtures::write_gpt2(gpt2, g, o));
        out.push_back({"GPT-2", gpt2, 64, "t1 t2 t3", ""});
    }
    {
        neox_mpt_fx::NeoxParams np;
        np.weight_std = 0.3f;
        const neox_mpt_fx::Model neox = neox_mpt_fx::make_neox(np);
        const std::string path = dir.file("neox.bin");
        EXPECT_TRUE(neox_mpt_fx::write_legacy(path, neox, neox_mpt_fx::neox_header(neox, 8, 0)));
        out.push_back({"GPT-NEO-X", path, 64, "the cat sat on the mat", ""});
        neox_mpt_fx::MptParams mp;
        mp.weight_std = 0.3f;
        const neox_mpt_fx::Model mpt = neox_mpt_fx::make_mpt(mp);
        const std::string mpt_path = dir.file("mpt.bin");
        EXPECT_TRUE(neox_mpt_fx::write_legacy(mpt_path, mpt, neox_mpt_fx::mpt_header(mpt, 0)));
        out.push_back({"MPT", mpt_path, 64, "the cat sat on the mat", "", 500});
    }
    {
        rwkv_fixtures::model_spec s;
        // A small vocabulary: the model takes the first texts of the vocabulary file.
        s.n_vocab = 64, s.n_embed = 32, s.n_layer = 2, s.seed = 11;
        const std::string path = dir.file("rwkv.bin");
        EXPECT_TRUE(rwkv_fixtures::write_model(path, rwkv_fixtures::random_model(s)));
        out.push_back({"RWKV", path, 128, "!!!!", std::string(QLMK_SOURCE_DIR) + "/models/"});
    }
    return out;
}

void load_builtin() {
    LoadRequest req(builtin_model());
    std::string console;
    ASSERT_TRUE(quiet_load(req, &console)) << console;
}

// A text handed out by new_token, with what it read when it was taken.
struct KeptText {
    const char * ptr;
    std::string copy;
};

}  // namespace

// A host takes new_token texts during a long generation and reads them after two short ones: the
// texts are the same bytes, still alive. Then generations of other lengths (one and none among
// them) run, and each generation's texts are checked after each of the two that follow it.
TEST(PolledTexts, TokenTextsStayUnchangedThroughTheNextTwoGenerations) {
    load_builtin();
    GenRequest first(kPrompt, 48);
    first.rec.streaming = true;
    std::atomic<bool> done{false};
    std::vector<KeptText> taken;
    std::thread poller([&] {
        while (!done.load() && get_stream_count() <= 20) std::this_thread::yield();
        for (int idx : {0, 20}) {
            const char * t = new_token(idx);
            if (t != nullptr) taken.push_back({t, t});
        }
    });
    int status = 0;
    const std::string text = quiet_run(first, &status);
    done = true;
    poller.join();
    ASSERT_EQ(status, 1);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(text.rfind(taken[0].copy, 0), 0u) << "text 0 is the start of the output";

    for (const char * prompt : {"The weather", "Mr. Darcy"}) {
        GenRequest shortish(prompt, 2);
        shortish.rec.streaming = true;
        quiet_run(shortish, &status);
        ASSERT_EQ(status, 1);
        ASSERT_EQ(get_stream_count(), 2);
        for (const KeptText & k : taken) EXPECT_STREQ(k.ptr, k.copy.c_str());
    }

    // Generations of mixed lengths; texts of generation g are checked after g + 1 and g + 2.
    struct Gen {
        const char * prompt;
        int n;
        bool streaming;
    };
    const Gen gens[] = {{"She said", 30, true}, {"It was", 1, true},  {"The house", 7, true},
                        {"Emma", 0, true},      {"A letter", 5, false}, {"The ball", 12, true},
                        {"He", 3, true},        {"Her sister", 9, true}};
    std::vector<std::vector<KeptText>> kept;
    for (const Gen & g : gens) {
        SCOPED_TRACE(std::string(g.prompt) + " / " + std::to_string(g.n));
        GenRequest req(g.prompt, g.n);
        req.rec.streaming = g.streaming;
        const std::string out = quiet_run(req, &status);
        ASSERT_EQ(status, 1);
        const int count = get_stream_count();
        EXPECT_EQ(count, g.streaming ? get_last_token_count() : 0);
        std::vector<KeptText> mine;
        std::string joined;
        for (int i = 0; i < count; ++i) {
            const char * t = new_token(i);
            ASSERT_NE(t, nullptr);
            mine.push_back({t, t});
            joined += t;
        }
        if (g.streaming) {
            EXPECT_EQ(joined, out);
        }
        kept.push_back(mine);
        for (size_t back = 1; back <= 2 && back < kept.size(); ++back) {
            for (const KeptText & k : kept[kept.size() - 1 - back]) EXPECT_STREQ(k.ptr, k.copy.c_str());
        }
    }
}

// Two pollers ask for the pending output at once: the text each one was handed stays as it was
// until that poller asks again, however often the other one asks meanwhile, and every text is a
// stage of the output (or the last generation's output, before the new one cleared it).
TEST(PolledTexts, EachPollerKeepsItsOwnPendingText) {
    load_builtin();
    GenRequest warm(kPrompt, 4);
    const std::string before = quiet_run(warm);
    GenRequest g(kPrompt, 120);
    g.rec.streaming = true;
    std::atomic<bool> done{false};
    struct PollerLog {
        std::vector<std::string> seen;
        int changed_under_me = 0;
    } logs[2];
    auto poll = [&](PollerLog & log) {
        while (!done.load()) {
            const char * p = get_pending_output();
            const std::string copy = p;
            // Give the other poller time to ask a few times.
            for (int i = 0; i < 50; ++i) std::this_thread::yield();
            if (copy != p) ++log.changed_under_me;
            if (log.seen.empty() || log.seen.back() != copy) log.seen.push_back(copy);
        }
    };
    std::thread a(poll, std::ref(logs[0])), b(poll, std::ref(logs[1]));
    int status = 0;
    const std::string text = quiet_run(g, &status);
    done = true;
    a.join();
    b.join();
    ASSERT_EQ(status, 1);
    for (const PollerLog & log : logs) {
        EXPECT_EQ(log.changed_under_me, 0);
        EXPECT_FALSE(log.seen.empty());
        for (const std::string & s : log.seen) {
            EXPECT_TRUE(text.rfind(s, 0) == 0 || s == before) << "not a stage of the output: " << s;
        }
    }
    // Once it is over, both see the whole text.
    std::string seen_by_other;
    std::thread c([&] { seen_by_other = get_pending_output(); });
    c.join();
    EXPECT_EQ(seen_by_other, text);
    EXPECT_STREQ(get_pending_output(), text.c_str());
}

// With no model (a load failed), the polling functions answer "nothing" and warn once per load,
// not once per call, however hard a poller asks.
TEST(PolledTexts, PollersSeeNothingWithoutAModelAndWarnOncePerLoad) {
    load_builtin();
    GenRequest g(kPrompt, 6);
    g.rec.streaming = true;
    quiet_run(g);
    ASSERT_EQ(get_stream_count(), 6);

    qlmk_fixtures::TempDir dir("nomodel");
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE("failed load " + std::to_string(load));
        LoadRequest req(dir.file("missing.gguf"));
        ASSERT_FALSE(quiet_load(req));
        testing::internal::CaptureStdout();
        int non_empty = 0, counted = 0, tokens = 0;
        std::thread poller([&] {
            for (int i = 0; i < 20000; ++i) {
                if (get_pending_output()[0] != 0) ++non_empty;
                counted += get_stream_count();
                tokens += new_token(0) != nullptr;
                if (i % 100 == 0) {
                    EXPECT_TRUE(abort_generate());
                }
            }
        });
        poller.join();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(non_empty, 0);
        EXPECT_EQ(counted, 0);
        EXPECT_EQ(tokens, 0);
        // One warning from the pending output, one from the abort.
        EXPECT_EQ(count_of(out, "Warning: QLMK not initialized!"), 2u) << out.substr(0, 2000);
    }
    // A load brings the answers back, and the abort sent without a model does not reach the next
    // generation.
    load_builtin();
    GenRequest after(kPrompt, 5);
    after.rec.streaming = true;
    int status = 0;
    quiet_run(after, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 5);
    EXPECT_EQ(get_stream_count(), 5);
}

// Two pollers call every getter in a tight loop and an aborter aborts at random times while the
// host loads the models of every family one after another and generates with each. Every answer
// is read as a host would read it; the sanitizers check the rest. The warnings of the loads are
// bounded by the number of loads.
TEST(PollingThreads, TwoPollersAndAnAborterThroughLoadsOfEveryFamily) {
    qlmk_fixtures::TempDir dir("soak");
    const std::vector<ModelCase> models = every_family(dir);
    ASSERT_FALSE(HasFailure());

    std::atomic<bool> stop{false};
    std::atomic<bool> abort_now{false};
    std::atomic<long> polls{0};
    // A text taken from new_token lives until the third generation after its own starts. A host that
    // keeps a text across generations it does not watch breaks that, so this host does what a real
    // one must: before a generation starts, every poll in flight began after the last one did.
    std::atomic<int> generation_epoch{0};
    std::atomic<int> poll_started[2] = {{0}, {0}};
    auto poller_of = [&](int which) {
      return [&, which] {
        while (!stop.load()) {
            poll_started[which].store(generation_epoch.load());
            const int32_t count = get_stream_count();
            for (int32_t i = std::max(0, count - 4); i < count; ++i) {
                const char * t = new_token(i);
                if (t != nullptr) {
                    volatile size_t n = strlen(t);
                    (void)n;
                }
            }
            volatile size_t pending = strlen(get_pending_output());
            (void)pending;
            (void)has_finished();
            (void)get_last_eval_time();
            (void)get_last_process_time();
            (void)get_last_token_count();
            (void)get_total_gens();
            (void)get_last_stop_reason();
            (void)new_token(-1);
            (void)new_token(count + 1);
            polls.fetch_add(1);
        }
      };
    };
    auto aborter = [&] {
        std::mt19937 rng(99);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            if (abort_now.load()) abort_generate();
        }
    };

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread p1(poller_of(0)), p2(poller_of(1)), ab(aborter);
    int loads = 0;
    std::vector<std::string> problems;
    // Long and short requests, one that asks for nothing; odd ones are aborted at random times.
    const int lengths[] = {24, 3, 12, 0, 5, 2};
    for (int round = 0; round < 2; ++round) {
        for (const ModelCase & m : models) {
            LoadRequest req(m.path, m.ctx);
            req.prefix = m.prefix;
            req.rec.forced_format = m.forced;
            req.rec.worker_threads = req.rec.batch_worker_threads = kWorkerThreads;
            ++loads;
            if (!load_model(req.build())) {
                problems.push_back(m.family + ": the load failed");
                continue;
            }
            for (int i = 0; i < 6; ++i) {
                GenRequest g(m.prompt, lengths[i]);
                g.rec.context_limit = m.ctx;
                g.rec.streaming = i != 4;
                g.rec.top_k_limit = 8;
                g.rec.rng_seed = 17 + i;
                abort_now = i % 2 == 1;
                const int epoch = generation_epoch.fetch_add(1) + 1;
                for (auto & started : poll_started) {
                    while (started.load() < epoch - 1) std::this_thread::yield();
                }
                generation_outputs out;
                const generation_outputs r = generate(g.build(), &out);
                abort_now = false;
                if (r.status_code != 1) problems.push_back(m.family + ": status " + std::to_string(r.status_code));
                if (!has_finished()) problems.push_back(m.family + ": not finished");
                if (g.rec.streaming) {
                    // No generation runs now: the stream is complete and is the output.
                    std::string joined;
                    const int32_t count = get_stream_count();
                    for (int32_t k = 0; k < count; ++k) joined += new_token(k);
                    if (count != get_last_token_count() || joined != r.output_text) {
                        problems.push_back(m.family + ": the stream is not the output");
                    }
                }
            }
        }
    }
    stop = true;
    p1.join();
    p2.join();
    ab.join();
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string & p : problems) ADD_FAILURE() << p;
    EXPECT_GT(polls.load(), 0);
    // Each load may warn once from each polling function that found no model.
    EXPECT_LE(count_of(out, "Warning: QLMK not initialized!"), 2u * loads);
}
