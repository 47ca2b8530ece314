// GPT-2 model records of the three generations and their loaders and evaluators.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gpt_hparams.h"
#include "ggml_compat.h"
#include "gpt_lib.h"
#include "gpt_vocab.h"
#include "model_adapter.h"

// Keeps the tensor pointers, sizes and attention memories of a GPT-2 model, typed by the tensor
// library it was loaded with. A load function fills the record and the evaluator of the same
// generation reads it; the types keep generations from being mixed. The records have no destructor
// of their own that frees tensor_context, so dropping one does not release it.
template <class Lib> struct gpt2_layer_t {
    using tensor = typename Lib::tensor;
    tensor * norm_weight = nullptr;
    tensor * norm_bias = nullptr;
    tensor * ff_norm_weight = nullptr;
    tensor * ff_norm_bias = nullptr;
    // Query, key and value projections in one matrix, declared [n, 3n], or [3n, n] in the first
    // generation.
    tensor * qkv_weight = nullptr;
    tensor * qkv_bias = nullptr;
    tensor * attn_out_weight = nullptr;
    tensor * attn_out_bias = nullptr;
    tensor * ff_in_weight = nullptr;
    tensor * ff_in_bias = nullptr;
    tensor * ff_out_weight = nullptr;
    tensor * ff_out_bias = nullptr;
};

// The first generation has no output matrix of its own (the token embedding serves); its member
// stays null.
template <class Lib> struct gpt2_model_t {
    using tensor = typename Lib::tensor;
    // n_ctx is also an input: the loader takes the wanted context length from it before storing
    // the file's.
    gpt2_hparams hparams;
    tensor * final_norm_weight = nullptr;
    tensor * final_norm_bias = nullptr;
    tensor * token_embedding = nullptr;
    tensor * position_embedding = nullptr;
    tensor * output_weight = nullptr;
    // The loader keeps addresses into these elements, so the vector must not be resized while
    // loading.
    std::vector<gpt2_layer_t<Lib>> layer_tensors;
    tensor * key_memory = nullptr;
    // Laid out by position like the keys in the first two generations, but by channel in the
    // third.
    tensor * value_memory = nullptr;
    // Null means that no model is loaded, and evaluation then returns false.
    typename Lib::context * tensor_context = nullptr;
    std::map<std::string, tensor *> tensor_by_name;
    // Third generation: the matrices the CPU backend multiplies in its interleaved layout.
    ggml_repacked_weights repacked;
};

using gpt2_v1_layer = gpt2_layer_t<gpt_lib_v1>;
using gpt2_layer_v2 = gpt2_layer_t<gpt_lib_v2>;
using gpt2_layer = gpt2_layer_t<gpt_lib_v3>;
using gpt2_v1_model = gpt2_model_t<gpt_lib_v1>;
using gpt2_v2_model = gpt2_model_t<gpt_lib_v2>;
using gpt2_model = gpt2_model_t<gpt_lib_v3>;

LoadOutcome legacy_gpt2_model_load(const std::string & path, gpt2_v1_model & model, gpt_vocab & vocab, FileFormat format);
LoadOutcome gpt2_v2_model_load(const std::string & path, gpt2_v2_model & model, gpt_vocab & vocab, FileFormat format,
                               int gpu_layers);
LoadOutcome gpt2_model_load(const std::string & path, gpt2_model & model, gpt_vocab & vocab, FileFormat format,
                            int gpu_layers);

bool legacy_gpt2_eval(const gpt2_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat format);
bool gpt2_v2_eval(const gpt2_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat format);
// The tokens take positions n_past onwards, and n_past plus their number must stay within the
// file's n_ctx.
bool gpt2_eval(const gpt2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & work_bytes_per_token, bool use_scratch);

extern gpt2_v1_model loaded_gpt2_v1;
extern gpt2_v2_model loaded_gpt2_v2;
extern gpt2_model loaded_gpt2_v3;
