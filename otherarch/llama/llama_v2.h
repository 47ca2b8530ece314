// llama_v2: the LLaMA runtime of the older model files (unversioned 'ggml', GGMF v1, GGJT v1 and
// v2) on the ggml_v2 tensor library: model and context, the evaluation graph, and the two older
// tokenizers. The file layer (part files, tensor records, mapping, locking) is llama_v2-util.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml_v2.h"
#include "llama_v2-util.h"

#define LLAMA_V2_API __attribute__((visibility("default")))

// ---- records --------------------------------------------------------------------------------

typedef int32_t llama_v2_token;
typedef void (*llama_v2_progress_callback)(float progress, void * ctx);

struct llama_v2_context_params {
    int32_t n_ctx;            // context length in tokens
    int32_t gpu_layer_count;  // layers to offload to the GPU
    int32_t seed;             // negative: the current time in seconds
    bool kv_f16;              // key/value cache in F16 (else F32)
    bool all_logits;          // keep the logits of every evaluated position
    bool vocabulary_only;     // hyper-parameters and vocabulary only
    bool memory_map;          // map the model file instead of reading it
    bool memory_lock;         // lock the model's memory in RAM
    bool embedding_output;    // keep the final hidden state of the last position
    llama_v2_progress_callback progress;
    void * progress_data;
};

enum e_model2 {
    LLAMA_V2_MODEL_UNKNOWN = 0,
    LLAMA_V2_MODEL_7B = 1,
    LLAMA_V2_MODEL_13B = 2,
    LLAMA_V2_MODEL_30B = 3,
    LLAMA_V2_MODEL_65B = 4,
};

struct llama_v2_layer {
    ggml_v2_tensor * attention_norm = nullptr;
    ggml_v2_tensor * wq = nullptr;
    ggml_v2_tensor * wk = nullptr;
    ggml_v2_tensor * wv = nullptr;
    ggml_v2_tensor * wo = nullptr;
    ggml_v2_tensor * ffn_norm = nullptr;
    ggml_v2_tensor * w1 = nullptr;
    ggml_v2_tensor * w2 = nullptr;
    ggml_v2_tensor * w3 = nullptr;
};

// Host memory that prefers page-locked pages from the GPU host allocator and falls back to the heap.
struct llama_v2_pinned_buffer {
    uint8_t * addr = nullptr;
    bool pinned = false;
    size_t size = 0;

    llama_v2_pinned_buffer() = default;
    llama_v2_pinned_buffer(const llama_v2_pinned_buffer &) = delete;
    llama_v2_pinned_buffer & operator=(const llama_v2_pinned_buffer &) = delete;
    ~llama_v2_pinned_buffer() { release(); }

    // Releases what is held, then takes n bytes (contents not initialised). False: out of memory.
    bool resize(size_t n);
    void release();
};

struct llama_v2_kv_cache {
    ggml_v2_tensor * cache_k = nullptr;
    ggml_v2_tensor * cache_v = nullptr;
    ggml_v2_context * ctx = nullptr;
    llama_v2_pinned_buffer buf;
    int32_t token_count = 0;

    ~llama_v2_kv_cache();
};

struct llama_v2_model {
    e_model2 type = LLAMA_V2_MODEL_UNKNOWN;
    llama_v2_hparams hparams;

    ggml_v2_tensor * tok_embeddings = nullptr;
    ggml_v2_tensor * norm = nullptr;
    ggml_v2_tensor * output = nullptr;
    std::vector<llama_v2_layer> layers;

    ggml_v2_context * ctx = nullptr;
    llama_v2_kv_cache kv_self;
    llama_v2_pinned_buffer buf;
    std::unique_ptr<llama_v2_mmap> mapping;
    llama_v2_mlock buf_lock;
    llama_v2_mlock map_lock;

    std::vector<std::pair<std::string, ggml_v2_tensor *>> named_tensors;
    // Weights that an adapter changed while they lay in the read-only mapping: copies owned here,
    // the tensors point at them.
    std::vector<std::vector<uint8_t>> adapted_data;

    ~llama_v2_model();
};

struct llama_v2_context {
    std::mt19937 rng;

    int64_t load_time_us = 0;
    int64_t start_time_us = 0;
    bool evaluated_once = false;

    int64_t sample_time_us = 0;
    int64_t eval_time_us = 0;
    int64_t prompt_eval_time_us = 0;
    int32_t sample_count = 0;
    int32_t eval_count = 0;
    int32_t prompt_eval_token_count = 0;

    llama_v2_model model;
    llama_v2_vocab vocab;

    std::vector<float> logits;
    bool all_logits = false;
    std::vector<float> embedding;

    llama_v2_pinned_buffer compute_buffer;
    llama_v2_pinned_buffer scratch_buffers[2];

    // The graph record of the evaluations (about 100 KiB), made once per context.
    std::unique_ptr<ggml_v2_cgraph> graph;
};

// ---- GPU placement --------------------------------------------------------------------------

// What the loader offloads for a requested layer count, the layer count of the file, the layout
// switch and whether a GPU kernel set is running.
struct llama_v2_offload_plan {
    bool report = false;        // print the "[old cublas]" lines
    bool old_format_warning = false;  // the layout has no GPU path: the warning, nothing offloaded
    bool no_gpu_notice = false; // offload asked for but there is no usable GPU: the notice, CPU only
    int layers = 0;             // layers 0..layers-1 have their seven matrices offloaded
    bool output = false;        // the output matrix is offloaded too
};
llama_v2_offload_plan llama_v2_plan_offload(int gpu_layer_count, int n_layer, bool unshuffled, bool gpu_available);

// ---- graph size -----------------------------------------------------------------------------

// Nodes and leafs of the evaluation graph of a model with n_layer layers (any batch).
int llama_v2_graph_nodes(int n_layer);
int llama_v2_graph_leafs(int n_layer);

// Builds the evaluation graph into `graph` in the graph context `gctx` without computing it;
// the logits tensor, or null when the context has no room (state untouched). For tests.
ggml_v2_tensor * llama_v2_build_graph(llama_v2_context & lctx, ggml_v2_context * gctx, ggml_v2_cgraph & graph,
                                      const llama_v2_token * tokens, int n_tokens, int n_past, int n_threads,
                                      ggml_v2_tensor ** embeddings);

// ---- flat interface -------------------------------------------------------------------------

extern "C" {

LLAMA_V2_API llama_v2_context_params llama_v2_context_default_params();
LLAMA_V2_API bool llama_v2_mmap_supported();
LLAMA_V2_API bool llama_v2_mlock_supported();

LLAMA_V2_API llama_v2_context * llama_v2_init_from_file(const char * path_model, llama_v2_context_params params);
LLAMA_V2_API void llama_v2_free(llama_v2_context * ctx);

LLAMA_V2_API int llama_v2_get_kv_cache_token_count(const llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_set_rng_seed(llama_v2_context * ctx, int seed);

LLAMA_V2_API int llama_v2_eval(llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                               int n_threads);

LLAMA_V2_API int llama_v2_tokenize(llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                   int n_max_tokens, bool add_bos);

LLAMA_V2_API int llama_v2_n_vocab(const llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_ctx(const llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_embd(const llama_v2_context * ctx);

LLAMA_V2_API float * llama_v2_get_logits(llama_v2_context * ctx);
LLAMA_V2_API float * llama_v2_get_embeddings(llama_v2_context * ctx);

LLAMA_V2_API const char * llama_v2_token_to_str(const llama_v2_context * ctx, llama_v2_token token);
LLAMA_V2_API llama_v2_token llama_v2_token_bos();
LLAMA_V2_API llama_v2_token llama_v2_token_eos();
LLAMA_V2_API llama_v2_token llama_v2_token_nl();

LLAMA_V2_API void llama_v2_print_timings(llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_reset_timings(llama_v2_context * ctx);
LLAMA_V2_API const char * llama_v2_print_system_info(void);

// State blobs and session files.
LLAMA_V2_API size_t llama_v2_get_state_size(const llama_v2_context * ctx);
LLAMA_V2_API size_t llama_v2_copy_state_data(llama_v2_context * ctx, uint8_t * dst);
LLAMA_V2_API size_t llama_v2_set_state_data(llama_v2_context * ctx, uint8_t * src);
LLAMA_V2_API bool llama_v2_load_session_file(llama_v2_context * ctx, const char * path_session,
                                             llama_v2_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(llama_v2_context * ctx, const char * path_session,
                                             const llama_v2_token * tokens, size_t n_token_count);

// Quantizer: a GGJT file of 'ggml_v2' blocks in the newer nibble layout.
LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, int ftype, int nthread);

// 'ggla' LoRA adapters: 0 applied, 1 after a reported failure.
LLAMA_V2_API int llama_v2_apply_lora_from_file(llama_v2_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

}  // extern "C"

// ---- samplers -------------------------------------------------------------------------------

typedef struct llama_v2_token_data {
    int32_t token;  // token id
    float logit;    // score the filters and transforms change
    float prob;     // probability written by the softmax step
} llama_v2_token_data;

typedef struct llama_v2_token_data_array {
    llama_v2_token_data * entries;
    size_t size;
    bool sorted;    // live candidates known to be in descending logit order
} llama_v2_token_data_array;

extern "C" {
LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int32_t k,
                                   size_t min_keep);
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                                   size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                                       size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                                     size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                                const int32_t * last_tokens, size_t last_tokens_size, float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                              llama_v2_token_data_array * candidates,
                                                              const int32_t * last_tokens, size_t last_tokens_size,
                                                              float alpha_frequency, float alpha_presence);
LLAMA_V2_API int32_t llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API int32_t llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API int32_t llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                               float tau, float eta, int m, float * mu);
LLAMA_V2_API int32_t llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                                  float tau, float eta, float * mu);
}

// The size-checked set behind llama_v2_set_state_data: reads at most `size` bytes and refuses a
// blob cut short.
size_t llama_v2_set_state_data_checked(llama_v2_context * ctx, const uint8_t * src, size_t size);

int llama_v2_apply_lora_from_file_internal(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                           int n_threads);

// Vector form of the llama_v2 tokenizer (room for one id per byte plus the start id).
LLAMA_V2_API std::vector<llama_v2_token> llama_v2_tokenize(llama_v2_context * ctx, const std::string & text,
                                                           bool add_bos);

// The oldest tokenizer: the split into vocabulary pieces with the highest sum of squared lengths.
LLAMA_V2_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab,
                                                                  const std::string & text, bool add_bos);
LLAMA_V2_API int legacy_llama_v2_tokenize(llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                          int n_max_tokens, bool add_bos);
LLAMA_V2_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(llama_v2_context * ctx, const std::string & text,
                                                                  bool add_bos);

// The bigram-merge tokenizer over a vocabulary (the core of llama_v2_tokenize).
void llama_v2_tokenize_vocab(const llama_v2_vocab & vocab, const std::string & text, bool add_bos,
                             std::vector<llama_v2_token> & out);

const std::vector<std::pair<std::string, ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(llama_v2_context * ctx);
