// The MPT model record on the current ggml, its loader and evaluator.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gpt_hparams.h"
#include "gpt_lib.h"
#include "ggml_compat.h"
#include "gpt_vocab.h"

struct mpt_layer {
    ggml_tensor * norm_weight = nullptr;
    ggml_tensor * qkv_weight = nullptr;
    ggml_tensor * attn_out_weight = nullptr;
    ggml_tensor * ff_norm_weight = nullptr;
    ggml_tensor * ff_in_weight = nullptr;
    ggml_tensor * ff_out_weight = nullptr;
};

struct mpt_model {
    mpt_hparams hparams;
    ggml_tensor * token_embedding = nullptr;
    ggml_tensor * final_norm_weight = nullptr;
    std::vector<mpt_layer> layer_tensors;
    ggml_tensor * key_memory = nullptr;
    ggml_tensor * value_memory = nullptr;
    ggml_context * tensor_context = nullptr;
    std::map<std::string, ggml_tensor *> tensor_by_name;
    // The product matrices moved into the CPU backend's interleaved layout. The embedding serves the
    // lookup and, as output_weight (an interleaved copy, or the embedding itself), the logits.
    ggml_repacked_weights repacked;
    ggml_repacked_weights repacked_output;
    ggml_tensor * output_weight = nullptr;
};

// Frees the model's tensor context and what the load placed beside it.
void mpt_free(mpt_model & model);

// Format 500. The record's n_ctx (the requested context) is set by the caller and lowered to the
// file's max_seq_len when that is smaller. False on any failure (there is no retry for MPT); the
// tensor context is freed then.
bool mpt_model_load(const std::string & path, mpt_model & model, gpt_vocab & vocab, int gpu_layers);

// With return_all_logits, logits receives N x n_vocab values, position by position; otherwise the
// last position's n_vocab.
bool mpt_eval(const mpt_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
              std::vector<float> & logits, bool return_all_logits, size_t & work_bytes_per_token, bool use_scratch);

// The process-wide record the service holds for this format.
extern mpt_model loaded_mpt;
