// GPT-NeoX model records of the second (ggml_v2) and third (current ggml) generations, their
// loaders, evaluators and the feed-forward block.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gpt_hparams.h"
#include "gpt_lib.h"
#include "ggml_compat.h"
#include "gpt_vocab.h"
#include "model_adapter.h"

template <class Lib> struct gpt_neox_layer_t {
    using tensor = typename Lib::tensor;
    tensor * norm_weight = nullptr;
    tensor * norm_bias = nullptr;
    tensor * qkv_weight = nullptr;
    tensor * qkv_bias = nullptr;
    tensor * attn_out_weight = nullptr;
    tensor * attn_out_bias = nullptr;
    tensor * ff_norm_weight = nullptr;
    tensor * ff_norm_bias = nullptr;
    tensor * ff_in_weight = nullptr;
    tensor * ff_in_bias = nullptr;
    tensor * ff_out_weight = nullptr;
    tensor * ff_out_bias = nullptr;
};

template <class Lib> struct gpt_neox_model_t {
    using tensor = typename Lib::tensor;
    gpt_neox_hparams hparams;
    tensor * final_norm_weight = nullptr;
    tensor * final_norm_bias = nullptr;
    tensor * token_embedding = nullptr;
    tensor * output_weight = nullptr;
    std::vector<gpt_neox_layer_t<Lib>> layer_tensors;
    tensor * key_memory = nullptr;
    tensor * value_memory = nullptr;
    typename Lib::context * tensor_context = nullptr;
    std::map<std::string, tensor *> tensor_by_name;
    // Third generation: the product matrices moved into the CPU backend's interleaved layout.
    ggml_repacked_weights repacked;
};

using gpt_neox_layer_v2 = gpt_neox_layer_t<gpt_lib_v2>;
using gpt_neox_layer = gpt_neox_layer_t<gpt_lib_v3>;
using gpt_neox_v2_model = gpt_neox_model_t<gpt_lib_v2>;
using gpt_neox_model = gpt_neox_model_t<gpt_lib_v3>;

// Formats 400 to 404: the format decides where par_res comes from and, for 400, how the tensor
// records' type codes are read. A tensor whose stored bytes do not match its type frees the
// context and answers LOAD_RETRY.
LoadOutcome gpt_neox_v2_model_load(const std::string & path, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                   FileFormat format);
// Formats 405 and 406 (the format is not consulted); the record's n_ctx (the requested context) and
// RoPE pair are set by the caller before the call.
LoadOutcome gpt_neox_model_load(const std::string & path, gpt_neox_model & model, gpt_vocab & vocab, FileFormat format,
                                int gpu_layers);

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & work_bytes_per_token);
bool gpt_neox_eval(const gpt_neox_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                   std::vector<float> & logits, size_t & work_bytes_per_token, bool use_scratch);

// The feed-forward block of one layer on input; the caller adds the residuals.
ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx, ggml_v2_tensor * input);
ggml_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_context * ctx, ggml_tensor * input);

// The process-wide records the service holds for these formats.
extern gpt_neox_v2_model loaded_neox_v2;
extern gpt_neox_model loaded_neox_v3;
