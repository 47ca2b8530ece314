// Second-generation GPT-J (formats 102 and 103) on ggml_v2.
#include "gptj_impl.h"

// Binds the shared loader and evaluator to ggml_v2, without transposition or offloaded layers.
LoadOutcome gptj_v2_model_load(const std::string & path, gptj_v2_model & model, gpt_vocab & vocab, int /*gpu_layers*/) {
    // FF_GPTJ_3 stands for both formats, as the loader consults the format only in the first
    // generation.
    return gptj_load_t<gpt_lib_v2>("gptj_v2_model_load", path, model, vocab, FF_GPTJ_3, 0);
}

bool gptj_v2_eval(const gptj_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & work_bytes_per_token) {
    static gpt_eval_state<gpt_lib_v2> state;
    return gptj_eval_t<gpt_lib_v2>("gptj_v2_eval", state, model, n_threads, n_past, tokens, logits,
                                   work_bytes_per_token, false);
}
