// rwkv_v2: the older RWKV runtime. Version 100 RWKV files on the ggml_v2 tensor library: one arena
// holds every parameter and the one-token graph, built once at load; the recurrent state lives in
// caller buffers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml_v2.h"

#define RWKV_V2_API __attribute__((visibility("default")))

#define RWKV_V2_FILE_MAGIC 0x67676d66
#define RWKV_V2_FILE_VERSION 100
// File data-type codes 0 to 9 (4 and 6 name removed formats).
#define RWKV_V2_FORMAT_TYPE_COUNT 10

// Graph objects of the one-token graph: per layer and for the parts outside the layers. The loader
// refuses a model whose graph would not fit under the tensor library's node cap.
#define RWKV_V2_NODES_PER_LAYER 69
#define RWKV_V2_NODES_FIXED 8
#define RWKV_V2_LEAFS_PER_LAYER 31
#define RWKV_V2_LEAFS_FIXED 8

#ifdef __cplusplus
#include <vector>

struct rwkv_v2_layer {
    ggml_v2_tensor * ln1_weight;
    ggml_v2_tensor * ln1_bias;
    ggml_v2_tensor * att_time_mix_k;
    ggml_v2_tensor * att_time_mix_v;
    ggml_v2_tensor * att_time_mix_r;
    ggml_v2_tensor * att_time_first;
    ggml_v2_tensor * att_time_decay;
    ggml_v2_tensor * att_key;
    ggml_v2_tensor * att_value;
    ggml_v2_tensor * att_receptance;
    ggml_v2_tensor * att_output;
    ggml_v2_tensor * ln2_weight;
    ggml_v2_tensor * ln2_bias;
    ggml_v2_tensor * ffn_time_mix_k;
    ggml_v2_tensor * ffn_time_mix_r;
    ggml_v2_tensor * ffn_key;
    ggml_v2_tensor * ffn_value;
    ggml_v2_tensor * ffn_receptance;
};

struct rwkv_v2_model {
    int32_t n_vocab;
    int32_t n_layer;
    int32_t n_embed;
    int32_t data_type;

    ggml_v2_tensor * emb;
    ggml_v2_tensor * ln0_weight;
    ggml_v2_tensor * ln0_bias;
    std::vector<rwkv_v2_layer> layers;
    ggml_v2_tensor * ln_out_weight;
    ggml_v2_tensor * ln_out_bias;
    ggml_v2_tensor * head;
};

struct rwkv_v2_context {
    rwkv_v2_model * model;
    ggml_v2_tensor * token_tensor;
    ggml_v2_tensor * state;
    ggml_v2_tensor ** state_outputs;
    ggml_v2_tensor * logits;
    ggml_v2_context * tensor_context;
    ggml_v2_cgraph * graph;
    // Buffers of the generation service, kept here for it; never read or freed by the runtime.
    float * state_in;
    float * state_out;
    float * logits_out;
};
#else
struct rwkv_v2_context;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Loads a version 100 file and builds its graph for n_threads workers; null after a printed failure.
RWKV_V2_API struct rwkv_v2_context * rwkv_v2_init_from_file(const char * model_file_path, uint32_t n_threads);

// Evaluates one token. state_in (n_layer * 5 * n_embed floats) may be null for a fresh state and may
// be the same buffer as state_out; logits_out receives n_vocab floats.
RWKV_V2_API bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                              float * logits_out);

RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx);

RWKV_V2_API void rwkv_v2_free(struct rwkv_v2_context * ctx);

// Writes a quantized version 100 copy of an FP32/FP16 version 100 file; format_name is one of
// "Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1", "Q8_0".
RWKV_V2_API bool rwkv_v2_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                             const char * format_name);

// The ggml_v2 build features as "AVX = 1 | AVX2 = 1 | ... | ".
RWKV_V2_API const char * rwkv_v2_get_system_info_string(void);

#ifdef __cplusplus
}
#endif
