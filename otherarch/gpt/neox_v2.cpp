// GPT-NeoX on the second-generation tensor library (formats 400 to 404).
#include "neox_impl.h"

// The one instance of this format's model in the process.
gpt_neox_v2_model loaded_neox_v2;

LoadOutcome gpt_neox_v2_model_load(const std::string & path, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                   FileFormat format) {
    // The closing 0 is the number of leading layers for a GPU; this loader takes no such
    // parameter, so none are requested.
    return gpt_neox_load_t<gpt_lib_v2>("gpt_neox_v2_model_load", path, model, vocab, format, 0);
}

ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx, ggml_v2_tensor * input) {
    return gpt_neox_ff_t<gpt_lib_v2>(layer, ctx, input);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token) {
    // The state outlives the call and is shared by every model evaluated here, so two evaluations
    // must not overlap.
    static gpt_eval_state<gpt_lib_v2> state;
    return gpt_neox_eval_t<gpt_lib_v2>("gpt_neox_v2_eval", state, model, n_threads, n_past, tokens, logits,
                                       work_bytes_per_token);
}
