// First-generation GPT-J (formats 100 and 101) on ggml_v1.
#include "gptj_impl.h"

// Binds the shared loader and evaluator to ggml_v1, passing the format on because it decides the
// expected fc_in shape and the transposition during evaluation.
LoadOutcome legacy_gptj_model_load(const std::string & path, gptj_v1_model & model, gpt_vocab & vocab, FileFormat format) {
    return gptj_load_t<gpt_lib_v1>("legacy_gptj_model_load", path, model, vocab, format, 0);
}

bool legacy_gptj_eval(const gptj_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat format) {
    // One state serves all calls and lasts between them.
    static gpt_eval_state<gpt_lib_v1> state;
    return gptj_eval_t<gpt_lib_v1>("legacy_gptj_eval", state, model, n_threads, n_past, tokens, logits,
                                   work_bytes_per_token, format == FF_GPTJ_1);
}
