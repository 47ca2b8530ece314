// libFuzzer target: generation requests built from the input, on the built-in model, while a second
// thread polls (stream texts, pending output, the finished flag, the statistics) and sometimes
// aborts. Every request must answer; the process must never end.
//
// Input: a fixed head of settings (see the reads below), then the prompt; a 0x1e byte in the
// prompt part starts the grammar text, a 0x1f byte starts a stop text.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_records.h"

namespace {

struct Bytes {
    const uint8_t * p;
    size_t n, at = 0;
    uint8_t u8() { return at < n ? p[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= (uint32_t)u8() << (8 * i);
        return v;
    }
    int32_t i32() { return (int32_t)u32(); }
    float f32() {
        const uint32_t w = u32();
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
};

const char * const grammars[] = {
    "", "root ::= [a-z ]+", "root ::= \"yes\" | \"no\"", "root ::= x\nx ::= \"a\" x \"b\" | \"a\" x \"c\" | \"\"",
    "root ::= (", "root ::= [^\\x00]*", "root ::= \"\\x00\" [a]", "root ::= a*\na ::= b?\nb ::= \"x\"?",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static bool loaded = [] {
        if (!freopen("/dev/null", "w", stdout)) return false;
        qlmk_test::LoadRequest req(std::string(QLMK_SOURCE_DIR) + "/models/austen-tiny-q8_0.gguf", 96);
        req.rec.context_shift = true;
        return load_model(req.build());
    }();
    if (!loaded) return 0;
    Bytes b{data, size};
    const uint8_t flags = b.u8();
    std::string prompt, grammar_extra, stop;
    qlmk_test::GenRequest g("", 1);
    g.rec.output_limit = (flags & 1) ? b.i32() : (int32_t)(b.u8() % 12);
    g.rec.context_limit = (flags & 2) ? b.i32() : (int32_t)(b.u8() % 128);
    g.rec.top_k_limit = b.i32();
    g.rec.top_a_factor = b.f32();
    g.rec.top_p_mass = b.f32();
    g.rec.min_p_ratio = b.f32();
    g.rec.tail_free_z = b.f32();
    g.rec.typical_mass = b.f32();
    g.rec.sampling_temperature = b.f32();
    g.rec.repeat_penalty = b.f32();
    g.rec.repeat_window = b.i32();
    g.rec.repeat_slope = b.f32();
    g.rec.mirostat_mode = b.u8() % 4;
    g.rec.mirostat_target = b.f32();
    g.rec.mirostat_rate = b.f32();
    g.rec.rng_seed = b.i32();
    g.rec.eos_allowed = flags & 4;
    g.rec.streaming = flags & 8;
    g.rec.grammar_keep_state = flags & 16;
    g.rec.sampler_count = b.u8() % 10;
    for (int i = 0; i < g.rec.sampler_count && i < QLMK_SAMPLER_MAX; ++i) g.rec.sampler_sequence[i] = (int8_t)b.u8() % 9;
    const int n_bias = b.u8() % 4;
    for (int i = 0; i < n_bias && i < QLMK_BIAS_MAX; ++i) {
        g.rec.biases[i].target_token = b.i32() % 2048;
        g.rec.biases[i].bias_value = b.f32();
    }
    g.grammar = grammars[b.u8() % (sizeof(grammars) / sizeof(grammars[0]))];
    std::string * target = &prompt;
    while (b.at < b.n) {
        const char c = (char)b.u8();
        if (c == 0x1e) {
            target = &g.grammar;
        } else if (c == 0x1f) {
            target = &stop;
        } else {
            target->push_back(c);
        }
    }
    // Texts reach the library as C strings.
    for (std::string * s : {&prompt, &g.grammar, &stop}) s->erase(std::remove(s->begin(), s->end(), '\0'), s->end());
    g.prompt = prompt;
    if (!stop.empty()) g.stops = {stop};
    const uint8_t abort_at = flags >> 5;  // 0: never

    std::atomic<bool> done{false};
    std::thread poller([&] {
        int rounds = 0;
        while (!done.load()) {
            const int n = get_stream_count();
            for (int i = -1; i <= n; ++i) {
                const char * t = new_token(i);
                if (t) (void)strlen(t);
            }
            (void)strlen(get_pending_output());
            (void)has_finished();
            (void)get_last_token_count();
            (void)get_last_eval_time();
            if (abort_at && ++rounds == abort_at) abort_generate();
            std::this_thread::yield();
        }
    });
    int status = -1;
    g.run(&status);
    done.store(true);
    poller.join();
    return 0;
}
