// Third-generation GPT-J (format 104) on the current ggml.
#include "gptj_impl.h"

LoadOutcome gptj_model_load(const std::string & path, gptj_model & model, gpt_vocab & vocab, int gpu_layers) {
    return gptj_load_t<gpt_lib_v3>("gptj_model_load", path, model, vocab, FF_GPTJ_5, gpu_layers);
}

// use_scratch is kept for the callers; today's graph allocator reuses intermediate memory always.
bool gptj_eval(const gptj_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & work_bytes_per_token, bool /*use_scratch*/) {
    static gpt_eval_state<gpt_lib_v3> state;
    return gptj_eval_t<gpt_lib_v3>("gptj_eval", state, model, n_threads, n_past, tokens, logits,
                                   work_bytes_per_token, false);
}
