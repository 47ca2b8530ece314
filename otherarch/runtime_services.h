// What the generation service needs of the legacy runtimes: their load, evaluation, tokenizer and
// vocabulary entry points and the records it holds for them. Each runtime unit implements its
// part; until a runtime is built into the library, loading a file of its format fails with a
// message naming the format (see gpttype_load_model).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_adapter.h"

// Declares how the generation service drives several model families through plain functions over
// records whose layout stays hidden here. The LLaMA and RWKV loaders return a context pointer that
// later calls take back, while the GPT-family loaders fill a model and vocabulary the caller
// supplies. Evaluation follows loading, with the caller passing the position n_past, except for
// RWKV, where the caller carries a state buffer from call to call. Parameter and hyper-parameter
// records are complete types, so the service can set their fields directly.
struct gpt_vocab;

// ---- LLaMA legacy runtimes (llama_v2 on ggml_v2, llama_v3 on the current ggml) --------------

struct llama_v2_context;
struct llama_v3_context;

// Unlike the v3 record, this has no batch size, device choice or rope settings, and its seed is
// signed.
struct llama_v2_context_params {
    int n_ctx = 512;
    int n_gpu_layers = 0;
    int seed = -1;
    bool f16_kv = true;
    bool logits_all = false;
    bool vocab_only = false;
    bool use_mmap = true;
    bool use_mlock = false;
    bool embedding = false;
    void (*progress_callback)(float progress, void * ctx) = nullptr;
    void * progress_callback_user_data = nullptr;
};

// Passed by value to the loader, so field order and types must stay in step with the record of the
// same name in llama_v3.h. A field added or moved in just one of them would shift what the other
// side reads.
struct llama_v3_context_params {
    // The conversion gives 0xFFFFFFFF, the value that asks for a seed taken from the time.
    uint32_t seed = (uint32_t)-1;
    int32_t n_ctx = 512;
    int32_t n_batch = 512;
    int32_t n_gqa = 1;
    float rms_norm_eps = 5e-6f;
    int32_t n_gpu_layers = 0;
    int32_t main_gpu = 0;
    // Only the pointer is copied with the record, so the array stays the caller's and must outlive
    // its use.
    const float * tensor_split = nullptr;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
    void (*progress_callback)(float progress, void * ctx) = nullptr;
    void * progress_callback_user_data = nullptr;
    bool low_vram = false;
    bool mul_mat_q = false;
    bool f16_kv = true;
    bool logits_all = false;
    bool vocab_only = false;
    bool use_mmap = true;
    bool use_mlock = false;
    bool embedding = false;
};

llama_v2_context_params llama_v2_context_default_params();
llama_v2_context * llama_v2_init_from_file(const char * path_model, llama_v2_context_params params);
// Returns a status int, unlike the GPT-family calls, which report success as a bool or a
// LoadOutcome; a test copied from one to the other can be inverted.
int llama_v2_apply_lora_from_file(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
int llama_v2_n_vocab(const llama_v2_context * ctx);
int llama_v2_eval(llama_v2_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
float * llama_v2_get_logits(llama_v2_context * ctx);
const char * llama_v2_token_to_str(const llama_v2_context * ctx, int32_t token);
// Same signature as the tokenizer below, so calling the wrong one compiles without a warning.
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);
std::vector<int32_t> llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos);

llama_v3_context_params llama_v3_context_default_params();
llama_v3_context * llama_v3_init_from_file(const char * path_model, llama_v3_context_params params);
int llama_v3_apply_lora_from_file(llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads);
int llama_v3_n_vocab(const llama_v3_context * ctx);
// Zero means success. The n_tokens ids are placed from position n_past on: 4 ids at n_past 10 take
// positions 10 to 13, and the next call passes 14.
int llama_v3_eval(llama_v3_context * ctx, const int32_t * tokens, int n_tokens, int n_past, int n_threads);
float * llama_v3_get_logits(llama_v3_context * ctx);
// Callers check for null before building a string from the result.
const char * llama_v3_token_to_str(const llama_v3_context * ctx, int32_t token);
std::vector<int32_t> llama_v3_tokenize(llama_v3_context * ctx, const std::string & text, bool add_bos);
int32_t llama_v3_token_eos();

// ---- GPT-family runtimes --------------------------------------------------------------------

// Hyper-parameters the service reads and writes; the defaults are those of a fresh record.
struct gptj_hparams {
    // With these defaults a head is 4096 / 16 = 256 wide, and n_rot 64 covers a quarter of it.
    int32_t n_vocab = 50400, n_ctx = 2048, n_embd = 4096, n_head = 16, n_layer = 28, n_rot = 64, ftype = 1;
    float rope_freq_base = 10000.0f, rope_freq_scale = 1.0f;
};
// No n_rot or rope fields here: GPT-2 learns its position embeddings, so there is no rotation to
// scale.
struct gpt2_hparams {
    int32_t n_vocab = 50257, n_ctx = 1024, n_embd = 768, n_head = 12, n_layer = 12, ftype = 1;
};
struct gpt_neox_hparams {
    // A head is 4096 / 32 = 128 wide by default, and n_rot 32 is again a quarter of it.
    int32_t n_vocab = 50257, n_ctx = 4096, n_embd = 4096, n_head = 32, n_layer = 16, n_rot = 32;
    int32_t par_res = 1, ftype = 1;
    float rope_freq_base = 10000.0f, rope_freq_scale = 1.0f;
};
// The sizes start at 0, so they must be filled before use; a head width of d_model / n_heads would
// divide by zero. Positions come from ALiBi biases, hence no rope fields, and the width is d_model
// where the other records say n_embd.
struct mpt_hparams {
    int32_t d_model = 0, max_seq_len = 0, n_heads = 0, n_layers = 0, n_vocab = 0;
    float alibi_bias_max = 0, clip_qkv = 0;
    int32_t ftype = 0, n_ctx = 0;
};

// Model records, defined by their runtimes.
struct gptj_v1_model;
struct gptj_v2_model;
struct gptj_model;
struct gpt2_v1_model;
struct gpt2_v2_model;
struct gpt2_model;
struct gpt_neox_v2_model;
struct gpt_neox_model;
struct mpt_model;

// Model and vocabulary are non-const references that the caller owns and must keep alive for later
// evaluation. The format is passed because one loader serves more than one file layout.
LoadOutcome legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                   FileFormat file_format);
LoadOutcome gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab, int gpulayers);
LoadOutcome gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers);
LoadOutcome legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                   FileFormat file_format);
LoadOutcome gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                               FileFormat file_format, int gpulayers);
LoadOutcome gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab, FileFormat file_format,
                            int gpulayers);
// Takes no GPU layer count, unlike the other v2 loaders.
LoadOutcome gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                   FileFormat file_format);
LoadOutcome gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                FileFormat file_format, int gpulayers);
// Returns a bool where the other loaders of this family return a LoadOutcome, so the caller has to
// translate the result.
bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpulayers);

// The model is read-only here. Results come back in embd_w, and mem_per_token is passed by
// reference so its value carries over between calls; keep one variable per loaded model.
bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                      FileFormat file_format);
bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token);
// The current evaluators add use_scratch as the last argument; the legacy and v2 forms do not have
// it.
bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch);
bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                      FileFormat file_format);
bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat file_format);
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch);
// Needs no file format, although the matching loader does.
bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token);
bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                   bool use_scratch);
// Here logits_all sits between embd_w and mem_per_token, so an argument list copied from another
// evaluator does not fit.
bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch);

// ---- RWKV runtimes ---------------------------------------------------------------------------

struct rwkv_context;
struct rwkv_v2_context;

// The thread count is fixed here for v2, whose evaluation call takes none; the newer runtime also
// takes one per evaluation.
rwkv_v2_context * rwkv_v2_init_from_file(const char * model_file_path, uint32_t n_threads);
// Counts floats, not bytes: 1000 elements need a 4000-byte buffer.
uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context * ctx);
uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context * ctx);
// Handles one token per call. A prompt of 3 tokens takes 3 calls, with the state written by one
// read by the next, so the order of tokens matters.
bool rwkv_v2_eval(rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                  float * logits_out);

rwkv_context * rwkv_init_from_file(const char * model_file_path, uint32_t n_threads);
bool rwkv_gpu_offload_layers(rwkv_context * ctx, uint32_t n_layers);
size_t rwkv_get_n_vocab(const rwkv_context * ctx);
uint32_t rwkv_get_state_buffer_element_count(const rwkv_context * ctx);
uint32_t rwkv_get_logits_buffer_element_count(const rwkv_context * ctx);
bool rwkv_eval(rwkv_context * ctx, uint32_t n_threads, uint32_t token, const float * state_in, float * state_out,
               float * logits_out);
// Runs a whole sequence from one starting state to one final state, in place of a call per token.
// Ids are unsigned here, while the service's token vectors hold int32_t.
bool rwkv_eval_sequence(rwkv_context * ctx, uint32_t n_threads, const uint32_t * tokens, size_t sequence_len,
                        const float * state_in, float * state_out, float * logits_out);

// RWKV vocabulary files, looked up at the resource prefix given at load.
void read_rwkv_vocab();
void read_rwkv_world_vocab();
// A shared global: the readers above take no arguments and return nothing, so this list must be
// filled before token texts are looked up in it.
extern std::vector<std::string> rwkv_vocab;
