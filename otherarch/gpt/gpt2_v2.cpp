// Second-generation GPT-2 (formats 201 and 202) on ggml_v2.
#include "gpt2_impl.h"

// Binds the shared GPT-2 templates to ggml_v2; both formats take the same path, and the format and
// gpu_layers arguments are ignored.
LoadOutcome gpt2_v2_model_load(const std::string & path, gpt2_v2_model & model, gpt_vocab & vocab, FileFormat /*format*/,
                               int /*gpu_layers*/) {
    return gpt2_load_t<gpt_lib_v2>("gpt2_v2_model_load", path, model, vocab, 0);
}

bool gpt2_v2_eval(const gpt2_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat /*format*/) {
    // Separate from the first generation's state, because the graph record is a ggml_v2 type.
    static gpt_eval_state<gpt_lib_v2> state;
    return gpt2_eval_t<gpt_lib_v2>("gpt2_v2_eval", state, model, n_threads, n_past, tokens, logits, work_bytes_per_token);
}
