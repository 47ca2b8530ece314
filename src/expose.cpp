// The exported host interface.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gpttype_adapter.h"
#include "llama.h"

extern "C" {

// Nothing may leave the library as an exception: every entry point answers a failure instead.
static void report_exception(const char * fn, const std::exception * e) {
    fprintf(stderr, "%s: error: %s\n", fn, e ? e->what() : "unknown exception");
}

// A load that merely fails returns its own false from inside the try block; only an exception
// reaches the lines after the handlers.
QLMK_API bool load_model(const load_model_inputs inputs) {
    try {
        return qlmk_load_model(inputs);
    } catch (const std::exception & e) {
        report_exception("load_model", &e);
    } catch (...) {
        report_exception("load_model", nullptr);
    }
    // An exception may have interrupted the load at any step, so the abandoned load is dealt with
    // before the host gets its answer.
    gpttype_abandon_load();
    return false;
}

QLMK_API generation_outputs generate(const generation_inputs inputs, generation_outputs * output) {
    if (output == nullptr) {
        // The host must hand us its record; answer with a failure of our own.
        static generation_outputs scratch;
        scratch.status_code = 0;
        scratch.output_text[0] = 0;
        // Marks the generation as finished even on this path, so a host polling has_finished does
        // not wait forever.
        generation_finished.store(true, std::memory_order_release);
        return scratch;
    }
    try {
        return gpttype_generate(inputs, *output);
    } catch (const std::exception & e) {
        report_exception("generate", &e);
    } catch (...) {
        report_exception("generate", nullptr);
    }
    // Both handlers fall through to here, so an exception still gives the host a failure answer
    // built on its own record.
    return gpttype_generate_failed(*output);
}

QLMK_API const char * new_token(int32_t idx) { return gpttype_new_token(idx); }

QLMK_API int32_t get_stream_count(void) { return gpttype_stream_count(); }

// The acquire load pairs with the release store in generate: a host that sees true also sees what
// was written before that store.
QLMK_API bool has_finished(void) { return generation_finished.load(std::memory_order_acquire); }
QLMK_API float get_last_eval_time(void) { return last_eval_time; }
QLMK_API float get_last_process_time(void) { return last_process_time; }
QLMK_API int32_t get_last_token_count(void) { return last_token_count; }
QLMK_API int32_t get_total_gens(void) { return total_gens; }
QLMK_API int32_t get_last_stop_reason(void) { return last_stop_reason.load(); }

QLMK_API const char * get_pending_output(void) {
    try {
        return gpttype_get_pending_output();
    } catch (const std::exception & e) {
        report_exception("get_pending_output", &e);
    } catch (...) {
        report_exception("get_pending_output", nullptr);
    }
    // A failure yields an empty string literal, which the host can read like normal output and
    // which stays valid.
    return "";
}

QLMK_API bool abort_generate(void) { return gpttype_generate_abort(); }

// The ids live in the shared token_count_ids, so the returned pointer holds only until the next
// call replaces or clears that vector. A null input counts as empty text.
QLMK_API token_count_outputs token_count(const char * input) {
    try {
        std::string text = input ? input : "";
        token_count_ids = gpttype_get_token_arr(text);
    } catch (const std::exception & e) {
        report_exception("token_count", &e);
        // Without this the failed call would report the ids of the previous one.
        token_count_ids.clear();
    } catch (...) {
        report_exception("token_count", nullptr);
        token_count_ids.clear();
    }
    token_count_outputs out;
    out.token_total = (int32_t)token_count_ids.size();
    out.token_ids = token_count_ids.empty() ? nullptr : token_count_ids.data();
    return out;
}

// The current cache keeps its cells private; what it does tell is each sequence's position
// range, so that is what the dump shows, one line per held position.
static void printcache_impl(void * ctx);

QLMK_API void printcache(void * ctx) {
    try {
        printcache_impl(ctx);
    } catch (...) {
        report_exception("printcache", nullptr);
    }
}

static void printcache_impl(void * ctx) {
    std::string out = "\n";
    if (ctx != nullptr) {
        llama_memory_t mem = llama_get_memory((llama_context *)ctx);
        llama_pos lo = llama_memory_seq_pos_min(mem, 0);
        llama_pos hi = llama_memory_seq_pos_max(mem, 0);
        // llama.cpp answers -1 for a sequence without cells, and then only the leading newline is
        // printed. A null context ends the same way.
        if (lo >= 0) {
            for (llama_pos p = lo; p <= hi; ++p) {
                // The first number counts from the lowest position: with lo = 3 and hi = 5 the
                // lines are numbered 0 to 2 for positions 3 to 5.
                out += std::to_string(p - lo) + "= pos:" + std::to_string(p) + " delta:0\n";
            }
        }
    }
    printf("%s", out.c_str());
}

}  // extern "C"
