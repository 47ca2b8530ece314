// The seam between the generation service and the model runtimes.
//
// The service knows every runtime only through one row of the runtime table (runtime_table.cpp):
// a record of entry points and traits. A runtime knows this header, its tensor library and the
// library-free pieces under legacy/; never the service's own headers and never another runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gpt_vocab.h"
#include "model_adapter.h"

// ---- What the service shares with the runtimes --------------------------------------------------

// Resource prefix given at load: empty (the working directory) or ending with a path separator.
extern std::string executable_path;
// The one vocabulary record of the GPT-family and RWKV formats.
extern gpt_vocab shared_vocab;
// Token texts of an RWKV model by id; appended to by the RWKV vocabulary readers, never cleared.
extern std::vector<std::string> rwkv_vocab;
// The GPT-2 byte-to-character table (256 entries).
extern std::vector<std::string> special;
// Bytes of tensor work memory per evaluated token of a GPT-family model: 0 after a load, set by the
// warm-up evaluation, passed by reference to every later evaluation.
extern size_t work_bytes_per_token;
// The service's tokenizer of the GPT-family formats over a plain vocabulary (used by load-time probes).
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// ---- Runtime rows -----------------------------------------------------------------------------------

// What the generation loop needs to know of a runtime.
struct runtime_traits {
    int default_eval_batch;     // tokens per evaluation call while generating
    int default_prompt_chunk;   // prompt batch when the load record names none
    bool large_prompt_batches;  // long prompts may go in batches of the prompt chunk
    int large_batch_cap;        // upper bound of such a batch (0: none)
    bool recurrent_state;       // a carried state, not a cache: reuse needs the whole history as prefix,
                                // and the last token is never evaluated again
    int max_context;            // largest context the runtime accepts (0: no cap)
    bool rope_from_training;    // automatic RoPE scaling is relative to the file's training context
};

// The load request as the dispatcher has settled it.
struct runtime_load_settings {
    std::string model_path;
    std::string lora_path, lora_base_path;
    FileFormatExtraMeta meta;
    int n_ctx = 512;           // context length after the service's caps
    int n_batch = 512;         // largest batch the loop will hand to eval
    int threads = 4, batch_threads = 4;
    float rope_base = 10000.0f, rope_scale = 1.0f;
    bool rope_custom = false;  // the record gave RoPE values (else they are automatic)
    int gpu_layers = 0;
    int main_gpu = 0;
    const float * tensor_split = nullptr;  // QLMK_GPU_SPLIT_MAX entries
    bool low_vram = false;
    bool use_mmap = true, use_mlock = false;
    bool context_shift = false;
    int debug = 0;
};

struct runtime_ops {
    // The family as the console names it ("GPT-J", "LLAMA", ...).
    const char * family;
    runtime_traits traits;

    // Loads the file for the format, runs its warm-up and its checks. On LOAD_RETRY the dispatcher
    // loads the file again under the next rung of the format's retry ladder.
    LoadOutcome (*load)(FileFormat format, const runtime_load_settings & settings);
    // Frees everything the runtime holds; safe to call when nothing is loaded.
    void (*release)();

    int (*n_vocab)();
    // Tokens of a text as the format encodes a prompt (with its start token where it has one).
    // Null: the service's tokenizer over shared_vocab (the GPT-family and RWKV formats).
    void (*tokenize)(const std::string & text, std::vector<int> & out);
    // Text of one token id (empty for an id out of range). Null: the entry of shared_vocab.
    std::string (*token_text)(int id);
    // End-of-stream id for a model with n_vocab entries. Null: the family's rule in the table.
    int (*eos_token)(int n_vocab);

    // Evaluates tokens at positions n_past..; false on failure. want_logits is false for prompt
    // batches whose logits nobody reads (a runtime may skip computing them).
    bool (*eval)(const std::vector<int> & tokens, int n_past, int n_threads, bool want_logits);
    // Logits of the last evaluated token (n_vocab floats), or null.
    float * (*logits)();

    // Optional (null where it does not apply): shifts a cache in place so that more of the held
    // history is reused (context shifting), and drops cache entries from position n_past on.
    void (*shift_cache)(std::vector<int> & held, std::vector<int> & incoming, int gen_len, int nctx);
    void (*trim_cache)(int n_past);

    // Optional: the largest context the loaded model can evaluate (0: no limit of its own); the
    // service lowers the context of a load to it. Null: the context of the load stands.
    int (*context_limit)();
};

// One row of the table: a range of format codes served by one runtime (null ops: recognised, but the
// runtime is not part of this build).
struct runtime_row {
    int first, last;
    const char * family;
    const runtime_ops * ops;
    int (*eos_rule)(int n_vocab);  // the family's end-of-stream id (null: 0)
};

// The row of a format, or null for an unknown code.
const runtime_row * runtime_for(int format);
// The formats to try, in order, after a load of `format` answered LOAD_RETRY.
std::vector<int> runtime_retry_ladder(int format);

// Rows defined by the runtimes (runtime_table.cpp names them all).
extern const runtime_ops gguf_runtime;       // 6, 600: GGUF through llama.cpp
extern const runtime_ops llama_v2_runtime;   // 1-4
extern const runtime_ops llama_v3_runtime;   // 5
extern const runtime_ops gptj_v1_runtime;    // 100, 101 (ggml_v1)
extern const runtime_ops gptj_v2_runtime;    // 102, 103 (ggml_v2)
extern const runtime_ops gptj_v3_runtime;    // 104
extern const runtime_ops gpt2_v1_runtime;    // 200 (ggml_v1)
extern const runtime_ops gpt2_v2_runtime;    // 201, 202 (ggml_v2)
extern const runtime_ops gpt2_v3_runtime;    // 203
extern const runtime_ops rwkv_v2_runtime;    // 300 (ggml_v2)
extern const runtime_ops rwkv_v3_runtime;    // 301
extern const runtime_ops neox_v2_runtime;    // 400-404 (ggml_v2)
extern const runtime_ops neox_v3_runtime;    // 405, 406
extern const runtime_ops mpt_runtime;        // 500
