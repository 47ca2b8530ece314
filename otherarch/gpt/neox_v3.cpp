// GPT-NeoX on the current ggml (formats 405 and 406), with the placement of leading layers on a GPU.
#include "neox_impl.h"

gpt_neox_model loaded_neox_v3;

LoadOutcome gpt_neox_model_load(const std::string & path, gpt_neox_model & model, gpt_vocab & vocab, FileFormat format,
                                int gpu_layers) {
    model.repacked.reset();
    const LoadOutcome r = gpt_neox_load_t<gpt_lib_v3>("gpt_neox_model_load", path, model, vocab, format, gpu_layers);
    if (r == LOAD_OK) {
        // The layer matrices and the output matrix are only ever the first operand of a product
        // (the token table is read by rows and stays): the interleaved layout.
        std::vector<ggml_tensor **> slots = {&model.output_weight};
        for (gpt_neox_layer & l : model.layer_tensors) {
            for (ggml_tensor ** t : {&l.qkv_weight, &l.attn_out_weight, &l.ff_in_weight, &l.ff_out_weight}) slots.push_back(t);
        }
        model.repacked.repack(slots, &model.tensor_by_name, true);
    }
    return r;
}

ggml_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_context * ctx, ggml_tensor * input) {
    return gpt_neox_ff_t<gpt_lib_v3>(layer, ctx, input);
}

// Intermediates live in the evaluation's allocator buffer, reused layer after layer, which is what
// the scratch buffers once provided; use_scratch therefore changes nothing here.
bool gpt_neox_eval(const gpt_neox_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                   std::vector<float> & logits, size_t & work_bytes_per_token, bool /*use_scratch*/) {
    static gpt_eval_state<gpt_lib_v3> state;
    return gpt_neox_eval_t<gpt_lib_v3>("gpt_neox_eval", state, model, n_threads, n_past, tokens, logits,
                                       work_bytes_per_token);
}
