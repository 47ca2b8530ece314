/* qlmk host interface: the records and functions a host process uses to drive libqlmk.so.
 * Plain C; System V x86-64 ABI with natural alignment. Text fields are never null: an absent
 * text is the empty string. */
#ifndef QLMK_H
#define QLMK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(QLMK_BUILDING)
#define QLMK_API __attribute__((visibility("default")))
#else
#define QLMK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { QLMK_BANNED_MAX = 16, QLMK_STOP_MAX = 16, QLMK_BIAS_MAX = 16, QLMK_SAMPLER_MAX = 7,
       QLMK_GPU_SPLIT_MAX = 16, QLMK_OUTPUT_TEXT_SIZE = 32768 };

typedef enum samplers {
    SAMPLER_TOP_K = 0,
    SAMPLER_TOP_A = 1,
    SAMPLER_TOP_P = 2,
    SAMPLER_TFS = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMPERATURE = 5,
    SAMPLER_REP_PEN = 6,
} samplers;

typedef enum StopReason {
    STOP_NONE = -1,
    STOP_LENGTH = 0,
    STOP_EOS = 1,
    STOP_SEQUENCE = 2,
} StopReason;

typedef struct logit_bias {
    int32_t target_token;
    float bias_value;
} logit_bias;

typedef struct load_model_inputs {
    int32_t worker_threads;
    int32_t batch_worker_threads;
    int32_t context_size;
    bool reduce_vram;
    bool quantized_matmul;
    const char * resource_prefix;
    const char * model_path;
    const char * lora_path;
    const char * lora_base_path;
    bool memory_map;
    bool memory_lock;
    bool smart_context;
    bool context_shift;
    int32_t opencl_selector;
    int32_t cuda_device;
    int32_t prompt_batch_size;
    int32_t debug_level;
    int32_t forced_format;
    int32_t gpu_layer_count;
    float rope_scale;
    float rope_base;
    const char * banned_strings[QLMK_BANNED_MAX];
    float gpu_split[QLMK_GPU_SPLIT_MAX];
} load_model_inputs;

typedef struct generation_inputs {
    int32_t rng_seed;
    const char * prompt_text;
    const char * memory_text;
    int32_t context_limit;
    int32_t output_limit;
    float sampling_temperature;
    int32_t top_k_limit;
    float top_a_factor;
    float top_p_mass;
    float min_p_ratio;
    float typical_mass;
    float tail_free_z;
    float repeat_penalty;
    int32_t repeat_window;
    float repeat_slope;
    int32_t mirostat_mode;
    float mirostat_rate;
    float mirostat_target;
    int32_t sampler_sequence[QLMK_SAMPLER_MAX];
    int32_t sampler_count;
    bool eos_allowed;
    const char * stop_strings[QLMK_STOP_MAX];
    bool streaming;
    const char * grammar_text;
    bool grammar_keep_state;
    bool quiet_mode;
    logit_bias biases[QLMK_BIAS_MAX];
} generation_inputs;

/* status_code 1: output_text holds the generated text (also when an evaluation failed after tokens
 * were generated: the text so far, the failure printed on standard error); 0: no model, or the
 * prompt could not be evaluated, and output_text is empty. */
typedef struct generation_outputs {
    int32_t status_code;
    char output_text[QLMK_OUTPUT_TEXT_SIZE];
} generation_outputs;

typedef struct token_count_outputs {
    int32_t token_total;
    int32_t * token_ids;
} token_count_outputs;

/* Threads.
 * - load_model, generate, token_count, printcache and SetQuantsUnshuffled are called one at a time:
 *   never two of them at once (the host's calling thread).
 * - The polling functions (new_token, get_stream_count, has_finished, get_pending_output,
 *   abort_generate) and the statistics getters may be called from any number of threads at any
 *   time, overlapping each other and any call above, load_model included. While no model is
 *   loaded (before the first load, during a load, after a failed one) they answer "nothing":
 *   new_token null, get_stream_count 0, get_pending_output the empty string; has_finished and the
 *   statistics keep the values of the last generation. get_pending_output and abort_generate print
 *   "Warning: QLMK not initialized!" at most once each per load when they find no model.
 *
 * Lifetime of the pointers the library hands out (none is ever freed by the host).
 * - new_token: a generation is a generate call made while a model is loaded. A text taken from a
 *   generation (while it runs or after it ended) stays valid and unchanged through the next two
 *   generations and ends when the third one after it starts. Loads do not end it.
 * - get_pending_output: each calling thread has its own copy. It stays valid and unchanged until
 *   the same thread calls get_pending_output again, or until that thread ends. A literal empty
 *   string (valid for ever) when no model is loaded.
 * - token_count: token_ids stays valid until the next token_count call.
 * - generate returns its record by value and fills the host's *output; it keeps no pointer to
 *   either. The texts the input records point at are read during the call only. */

/* Loading and generating (one call at a time). */
QLMK_API bool load_model(const load_model_inputs inputs);
QLMK_API generation_outputs generate(const generation_inputs inputs, generation_outputs * output);
QLMK_API token_count_outputs token_count(const char * input);

/* Polling while a generation runs (any thread, any time). */
QLMK_API const char * new_token(int32_t idx);
QLMK_API int32_t get_stream_count(void);
QLMK_API bool has_finished(void);
QLMK_API const char * get_pending_output(void);
QLMK_API bool abort_generate(void);

/* Statistics of the last generation (any thread, any time). */
QLMK_API float get_last_eval_time(void);
QLMK_API float get_last_process_time(void);
QLMK_API int32_t get_last_token_count(void);
QLMK_API int32_t get_total_gens(void);
QLMK_API int32_t get_last_stop_reason(void);

/* Debugging: prints the cache of a llama.cpp context (struct llama_context *). */
QLMK_API void printcache(void * ctx);

/* Nibble layout of the second-generation 4- and 5-bit block types. */
QLMK_API void SetQuantsUnshuffled(bool unshuffled);
QLMK_API bool GetQuantsUnshuffled(void);

#ifdef __cplusplus
}
#endif

/* Layout of the records, fixed by the host ABI. */
#ifdef __cplusplus
#define QLMK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QLMK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
QLMK_STATIC_ASSERT(sizeof(load_model_inputs) == 280, "load_model_inputs size");
QLMK_STATIC_ASSERT(sizeof(generation_inputs) == 400, "generation_inputs size");
QLMK_STATIC_ASSERT(sizeof(generation_outputs) == 32772, "generation_outputs size");
QLMK_STATIC_ASSERT(sizeof(token_count_outputs) == 16, "token_count_outputs size");
QLMK_STATIC_ASSERT(sizeof(logit_bias) == 8, "logit_bias size");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, batch_worker_threads) == 4, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, context_size) == 8, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, reduce_vram) == 12, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, quantized_matmul) == 13, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, resource_prefix) == 16, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, model_path) == 24, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, lora_path) == 32, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, lora_base_path) == 40, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, memory_map) == 48, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, memory_lock) == 49, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, smart_context) == 50, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, context_shift) == 51, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, opencl_selector) == 52, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, cuda_device) == 56, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, prompt_batch_size) == 60, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, debug_level) == 64, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, forced_format) == 68, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, gpu_layer_count) == 72, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, rope_scale) == 76, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, rope_base) == 80, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, banned_strings) == 88, "offset");
QLMK_STATIC_ASSERT(offsetof(load_model_inputs, gpu_split) == 216, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, prompt_text) == 8, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, memory_text) == 16, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, context_limit) == 24, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, output_limit) == 28, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, sampling_temperature) == 32, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, top_k_limit) == 36, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, top_a_factor) == 40, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, top_p_mass) == 44, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, min_p_ratio) == 48, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, typical_mass) == 52, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, tail_free_z) == 56, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, repeat_penalty) == 60, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, repeat_window) == 64, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, repeat_slope) == 68, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, mirostat_mode) == 72, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, mirostat_rate) == 76, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, mirostat_target) == 80, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, sampler_sequence) == 84, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, sampler_count) == 112, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, eos_allowed) == 116, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, stop_strings) == 120, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, streaming) == 248, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, grammar_text) == 256, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, grammar_keep_state) == 264, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, quiet_mode) == 265, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_inputs, biases) == 268, "offset");
QLMK_STATIC_ASSERT(offsetof(generation_outputs, output_text) == 4, "offset");
QLMK_STATIC_ASSERT(offsetof(token_count_outputs, token_ids) == 8, "offset");

#endif
