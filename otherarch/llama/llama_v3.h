// llama_v3: LLaMA legacy files (GGJT version 3) on the current ggml. Flat functions with unmangled
// names; the records are opaque to callers outside the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "llama-util.h"

#define LLAMA_V3_API __attribute__((visibility("default")))
#define LLAMA_V3_MAX_DEVICES 16

typedef int32_t llama_v3_token;
struct llama_v3_model;
struct llama_v3_context;

typedef void (*llama_v3_progress_callback)(float progress, void * ctx);

struct llama_v3_context_params {
    uint32_t seed;            // 0xFFFFFFFF: the time in seconds
    int32_t n_ctx;
    int32_t n_batch;
    int32_t n_gqa;
    float rms_norm_eps;
    int32_t n_gpu_layers;
    int32_t main_gpu;
    const float * tensor_split;
    float rope_freq_base;
    float rope_freq_scale;
    llama_v3_progress_callback progress_callback;
    void * progress_callback_user_data;
    bool low_vram;
    bool mul_mat_q;
    bool f16_kv;
    bool logits_all;
    bool vocab_only;
    bool use_mmap;
    bool use_mlock;
    bool embedding;
};

struct llama_v3_model_quantize_params {
    int nthread;
    enum llama_v3_ftype ftype;
    bool allow_requantize;
    bool quantize_output_tensor;
};

struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;
    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

// Size class of a model.
enum e_model3 {
    MODEL_UNKNOWN_3 = 0,
    MODEL_3B_3 = 1,
    MODEL_7B_3 = 2,
    MODEL_13B_3 = 3,
    MODEL_30B_3 = 4,
    MODEL_34B_3 = 5,
    MODEL_65B_3 = 6,
    MODEL_70B_3 = 7,
};

// Where the weights, norms, cache and graph parts of a model go for a GPU layer count; a pure
// function of (gpu layers, n_layer, low-VRAM).
struct llama_v3_placement {
    int first_gpu_layer;            // layer i is on the GPU when i >= first_gpu_layer
    llama_v3_backend norm;          // final norm
    llama_v3_backend output;        // output projection
    llama_v3_backend layer_norms;   // norms of a GPU layer
    llama_v3_backend layer_matrices;  // matrices of a GPU layer
    bool offload_norm_nodes;        // the final norm's graph nodes
    bool offload_v;                 // value cache and value nodes
    bool offload_kq;                // key cache and key/query nodes
    int limit;                      // most layers that count as offloadable (n_layer + 3, low-VRAM n_layer + 1)
    int reported;                   // min(gpu layers, limit)
    bool vram_scratch;              // a VRAM scratch is sized
};
llama_v3_placement llama_v3_place(int gpu_layers, int n_layer, bool low_vram);

extern "C" {
LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);
LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
LLAMA_V3_API int llama_v3_max_devices(void);
LLAMA_V3_API bool llama_v3_mmap_supported(void);
LLAMA_V3_API bool llama_v3_mlock_supported(void);
LLAMA_V3_API void llama_v3_backend_init(bool numa);
LLAMA_V3_API void llama_v3_backend_free(void);
LLAMA_V3_API int64_t llama_v3_time_us(void);

LLAMA_V3_API struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model,
                                                                   struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model * model);
LLAMA_V3_API struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                                       struct llama_v3_context_params params);
LLAMA_V3_API struct llama_v3_context * llama_v3_init_from_file(const char * path_model,
                                                               struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free(struct llama_v3_context * ctx);

LLAMA_V3_API int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed);
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context * ctx);

LLAMA_V3_API int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens,
                               int n_past, int n_threads);
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past,
                                    int n_threads);
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname);

LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);

LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);
LLAMA_V3_API float * llama_v3_get_embeddings(struct llama_v3_context * ctx);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model,
                                                            llama_v3_token token);
LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context * ctx);
LLAMA_V3_API const char * llama_v3_print_system_info(void);
}

// ---- state blobs and session files ----------------------------------------------------------

// Where a state blob goes: a caller's buffer or an open file.
struct llama_v3_data_context {
    virtual void write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_v3_data_context() = default;
};

struct llama_v3_data_buffer_context : llama_v3_data_context {
    uint8_t * cursor;
    size_t bytes_written = 0;
    explicit llama_v3_data_buffer_context(uint8_t * p) : cursor(p) {}
    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return bytes_written; }
};

struct llama_v3_data_file_context : llama_v3_data_context {
    llama_v3_file * file;
    size_t bytes_written = 0;
    explicit llama_v3_data_file_context(llama_v3_file * f) : file(f) {}
    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return bytes_written; }
};

void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx);

// Size-checked forms behind the exported pair: the copy writes at most `capacity` bytes (0 when the
// blob would not fit), the set reads at most `size` bytes and refuses a blob cut short.
size_t llama_v3_copy_state_data_checked(struct llama_v3_context * ctx, uint8_t * dst, size_t capacity);
size_t llama_v3_set_state_data_checked(struct llama_v3_context * ctx, const uint8_t * src, size_t size);

int llama_v3_apply_lora_from_file_internal(const struct llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads);

extern "C" {
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst);
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context * ctx, uint8_t * src);
LLAMA_V3_API bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             llama_v3_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V3_API bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             const llama_v3_token * tokens, size_t n_token_count);

// ---- LoRA adapters ('ggla') -----------------------------------------------------------------
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                                     const char * path_base_model, int n_threads);

// ---- quantizer ------------------------------------------------------------------------------
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const struct llama_v3_model_quantize_params * params);
}

// The vector form the generation service uses: room for text length + 1 ids, once more at the
// size the tokenizer asks for.
std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text, bool add_bos);

const char * llama_v3_ftype_name(enum llama_v3_ftype ftype);
const char * llama_v3_size_text(enum e_model3 type);
int get_blas_batch_mul3(int batch);
const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx);
