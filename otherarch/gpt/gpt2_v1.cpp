// First-generation GPT-2 (format 200) on ggml_v1.
#include "gpt2_impl.h"

// Binds the shared GPT-2 load and evaluation templates to ggml_v1, ignoring the format argument
// and asking for no GPU layers.
LoadOutcome legacy_gpt2_model_load(const std::string & path, gpt2_v1_model & model, gpt_vocab & vocab, FileFormat /*format*/) {
    return gpt2_load_t<gpt_lib_v1>("legacy_gpt2_model_load", path, model, vocab, 0);
}

bool legacy_gpt2_eval(const gpt2_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat /*format*/) {
    // Static, so a buffer grown by one call serves later calls and later models.
    static gpt_eval_state<gpt_lib_v1> state;
    return gpt2_eval_t<gpt_lib_v1>("legacy_gpt2_eval", state, model, n_threads, n_past, tokens, logits, work_bytes_per_token);
}
