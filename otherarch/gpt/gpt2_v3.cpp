// Third-generation GPT-2 (format 203) on the current ggml.
#include "gpt2_impl.h"

LoadOutcome gpt2_model_load(const std::string & path, gpt2_model & model, gpt_vocab & vocab, FileFormat /*format*/,
                            int gpu_layers) {
    return gpt2_load_t<gpt_lib_v3>("gpt2_model_load", path, model, vocab, gpu_layers);
}

// use_scratch is kept for the callers; today's graph allocator reuses intermediate memory always.
bool gpt2_eval(const gpt2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & work_bytes_per_token, bool /*use_scratch*/) {
    static gpt_eval_state<gpt_lib_v3> state;
    return gpt2_eval_t<gpt_lib_v3>("gpt2_eval", state, model, n_threads, n_past, tokens, logits, work_bytes_per_token);
}
