// Helpers for tests that drive libqlmk.so through its host interface.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "qlmk.h"

namespace qlmk_test {

inline std::string builtin_model() { return std::string(QLMK_SOURCE_DIR) + "/models/austen-tiny-q8_0.gguf"; }

// Owns the texts a record points at.
struct LoadRequest {
    // Set these before calling build(), since rec holds only raw pointers into them.
    std::string model, lora, lora_base, prefix;
    std::vector<std::string> banned;
    // The braces zero the fields that neither the constructor nor build() sets.
    load_model_inputs rec{};

    explicit LoadRequest(const std::string & path, int ctx = 256) : model(path) {
        rec.worker_threads = 2;
        rec.batch_worker_threads = 2;
        rec.context_size = ctx;
        rec.memory_map = true;
        rec.cuda_device = -1;
        rec.debug_level = 0;
    }
    // Refreshes each text pointer on every call, so call it again after changing a string or
    // copying the request. The returned reference is to rec itself and dies with this object.
    load_model_inputs & build() {
        static const char * empty = "";
        rec.model_path = model.c_str();
        rec.lora_path = lora.c_str();
        rec.lora_base_path = lora_base.c_str();
        rec.resource_prefix = prefix.c_str();
        for (int i = 0; i < QLMK_BANNED_MAX; ++i) {
            // With two banned strings, slots 0 and 1 point at them and the rest at "", so no slot
            // stays null; entries from QLMK_BANNED_MAX onwards are dropped.
            rec.banned_strings[i] = i < (int)banned.size() ? banned[i].c_str() : empty;
        }
        return rec;
    }
};

// Tests may adjust rec directly between construction and run(); build() overwrites only its text
// pointers.
struct GenRequest {
    std::string prompt, memory, grammar;
    std::vector<std::string> stops;
    generation_inputs rec{};

    explicit GenRequest(const std::string & p, int n = 16) : prompt(p) {
        rec.rng_seed = 1234;
        rec.context_limit = 256;
        rec.output_limit = n;
        rec.sampling_temperature = 1.0f;
        rec.top_k_limit = 1;  // greedy
        rec.top_p_mass = 1.0f;
        rec.min_p_ratio = 0.0f;
        rec.typical_mass = 1.0f;
        rec.tail_free_z = 1.0f;
        rec.repeat_penalty = 1.0f;
        rec.repeat_window = 64;
        rec.sampler_count = 0;
        rec.eos_allowed = false;
        rec.quiet_mode = true;
    }
    generation_inputs & build() {
        static const char * empty = "";
        rec.prompt_text = prompt.c_str();
        rec.memory_text = memory.c_str();
        rec.grammar_text = grammar.c_str();
        // Stops beyond QLMK_STOP_MAX are silently left out.
        for (int i = 0; i < QLMK_STOP_MAX; ++i) {
            rec.stop_strings[i] = i < (int)stops.size() ? stops[i].c_str() : empty;
        }
        return rec;
    }
    std::string run(int * status = nullptr) {
        // One output record is shared by all requests, so runs must not overlap.
        static generation_outputs out;
        generation_outputs r = generate(build(), &out);
        if (status) *status = r.status_code;
        return std::string(r.output_text);
    }
};

}  // namespace qlmk_test
