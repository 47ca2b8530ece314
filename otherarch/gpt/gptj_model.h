// GPT-J model records of the three generations and their loaders and evaluators.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gpt_hparams.h"
#include "ggml_compat.h"
#include "gpt_lib.h"
#include "gpt_vocab.h"
#include "model_adapter.h"

// Holds a GPT-J model as two templates over the tensor library, so one record layout serves all
// three generations. A loader fills the hyperparameters, the tensor pointers, the name map and the
// key and value memories; the evaluators take the record as const and reach the weights through
// it. The caller sets hparams.n_ctx before loading, since the loader reads it as the requested
// context.
template <class Lib> struct gptj_layer_t {
    using tensor = typename Lib::tensor;
    tensor * norm_weight = nullptr;
    tensor * norm_bias = nullptr;
    tensor * query_weight = nullptr;
    tensor * key_weight = nullptr;
    tensor * value_weight = nullptr;
    tensor * attn_out_weight = nullptr;
    tensor * ff_in_weight = nullptr;
    tensor * ff_in_bias = nullptr;
    tensor * ff_out_weight = nullptr;
    tensor * ff_out_bias = nullptr;
};

// The record does not free its tensor context when destroyed; whoever holds it must do so, and a
// copy shares the same tensors.
template <class Lib> struct gptj_model_t {
    using tensor = typename Lib::tensor;
    gptj_hparams hparams;
    tensor * final_norm_weight = nullptr;
    tensor * final_norm_bias = nullptr;
    tensor * token_embedding = nullptr;
    tensor * output_weight = nullptr;
    tensor * output_bias = nullptr;
    std::vector<gptj_layer_t<Lib>> layer_tensors;
    tensor * key_memory = nullptr;
    tensor * value_memory = nullptr;
    // Null means that no model is loaded; the evaluator tests this before it touches a tensor.
    typename Lib::context * tensor_context = nullptr;
    std::map<std::string, tensor *> tensor_by_name;
    // Third generation: the matrices the CPU backend multiplies in its interleaved layout.
    ggml_repacked_weights repacked;
};

using gptj_layer_v1 = gptj_layer_t<gpt_lib_v1>;
using gptj_layer_v2 = gptj_layer_t<gpt_lib_v2>;
using gptj_layer = gptj_layer_t<gpt_lib_v3>;
using gptj_v1_model = gptj_model_t<gpt_lib_v1>;
using gptj_v2_model = gptj_model_t<gpt_lib_v2>;
using gptj_model = gptj_model_t<gpt_lib_v3>;

// LOAD_RETRY is distinct from LOAD_FAILED: the runtime reports it as a transposed layout.
LoadOutcome legacy_gptj_model_load(const std::string & path, gptj_v1_model & model, gpt_vocab & vocab, FileFormat format);
LoadOutcome gptj_v2_model_load(const std::string & path, gptj_v2_model & model, gpt_vocab & vocab, int gpu_layers = 0);
LoadOutcome gptj_model_load(const std::string & path, gptj_model & model, gpt_vocab & vocab, int gpu_layers);

// The format matters here because FF_GPTJ_1 matrices are transposed during evaluation.
bool legacy_gptj_eval(const gptj_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token, FileFormat format);
bool gptj_v2_eval(const gptj_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & work_bytes_per_token);
bool gptj_eval(const gptj_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & work_bytes_per_token, bool use_scratch);

// The process-wide records the service holds for these formats.
extern gptj_v1_model loaded_gptj_v1;
extern gptj_v2_model loaded_gptj_v2;
extern gptj_model loaded_gptj_v3;
