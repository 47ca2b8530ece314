// Internals of the generation service shared by its units: the parameter record, the
// process-wide state, and the entry points behind the exported host functions.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qlmk.h"
#include "runtime.h"

struct llama_context;
struct llama_model;

struct gpttype_params {
    int32_t rng_seed = 0;
    int32_t worker_threads = 0;
    int32_t batch_worker_threads = 0;
    int32_t output_limit = 0;
    int32_t context_limit = 0;
    int32_t eval_batch = 0;
    int32_t top_k_limit = 0;
    float top_p_mass = 0;
    float min_p_ratio = 0;
    float tail_free_z = 0;
    float typical_mass = 0;
    float sampling_temperature = 0;
    float repeat_penalty = 0;
    int32_t repeat_window = 0;
    float repeat_slope = 0;
    int32_t mirostat_mode = 0;
    float mirostat_target = 0;
    float mirostat_rate = 0;
    std::string model_file;
    std::string prompt_text;
};

// Settings of the last load.
extern FileFormat detected_format;
extern FileFormatExtraMeta detected_meta;
extern FileFormat current_format;
extern gpttype_params * service_params;
extern int32_t cpu_threads, batch_threads, eval_batch_size, prompt_chunk_size, debug_mode;
extern bool smart_context_on, context_shift_on;
extern std::string loaded_model_path, lora_filename, lora_base;
extern std::string configuredenv, platformenv, deviceenv;
extern std::vector<std::string> banned_texts;
extern int32_t vocab_size;
extern bool use_old_bpe_tokenizer;

// Loaded model slots.
extern llama_context * current_gguf_context;
extern llama_model * current_gguf_model;

// Stores of the generation loop.
extern std::vector<int32_t> held_context_tokens, smart_context_tokens, penalty_window_tokens;
extern std::vector<int32_t> banned_token_ids, token_count_ids;
extern std::vector<float> last_logits;
extern std::vector<std::string> stop_texts;
extern std::vector<logit_bias> active_biases;
extern std::string active_grammar_text;
extern int32_t n_past;
extern std::atomic<int32_t> tokens_left, unused_token_budget;
extern std::string accumulated_output;
// The streamed token texts of the last three generations, guarded by output_mutex. Each store is
// a deque: appending never moves the texts new_token has already handed out. A generation that
// starts takes the store of the generation three back (no text of it can be handed out any more)
// and empties it, so a text stays valid and unchanged through the next two generations.
enum { TOKEN_STORE_COUNT = 3 };
extern std::deque<std::string> token_stores[TOKEN_STORE_COUNT];
extern int current_token_store;
extern std::mutex output_mutex;
// Whether a model is loaded: the one piece of the load state the polling functions read (they
// never touch service_params, which a load rewrites). Cleared before a load releases the old
// model, set once the new one is ready.
extern std::atomic<bool> service_ready;
extern std::atomic<bool> generation_finished;
extern std::atomic<int32_t> last_stop_reason;
// Statistics of the last generation, read by the host from any thread at any time.
extern std::atomic<float> last_eval_time, last_process_time;
extern std::atomic<int32_t> last_token_count, total_gens;
// Set by abort_generate; a generation that starts clears it, and one that finds it set once its
// token budget is in place ends at once (an abort sent while the request was being prepared).
extern std::atomic<bool> abort_requested;
// Called by generate after the request is prepared and before the token budget is set, and after
// each sampled token is charged to the budget (tests; null otherwise).
extern void (*qlmk_generate_intake_hook)();
extern void (*qlmk_generate_token_hook)();


// Entry points.
bool qlmk_load_model(const load_model_inputs & inputs);
// The attempt load_model makes for each rung of the retry ladder (replaceable by tests).
extern LoadOutcome (*qlmk_load_attempt)(const load_model_inputs, FileFormat, FileFormatExtraMeta);
LoadOutcome gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                               FileFormatExtraMeta file_format_meta);
generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs & output);
// The answer of a generation that could not run (or was cut short by an exception): status 0, an
// empty text, the finished flag set, and only what the model really evaluated kept for reuse.
generation_outputs gpttype_generate_failed(generation_outputs & output);
// Drops whatever a load that was cut short by an exception left behind.
void gpttype_abandon_load();
// The text generated so far, copied for the calling thread: the text stays as it is until the
// same thread asks again (or ends). Empty while no model is loaded.
const char * gpttype_get_pending_output();
bool gpttype_generate_abort();
// The streamed token texts of the current store (empty while no model is loaded).
const char * gpttype_new_token(int32_t idx);
int32_t gpttype_stream_count();
std::vector<int> gpttype_get_token_arr(const std::string & input);

// Tokenisation by format.
void tokenize_by_format(const std::string & text, std::vector<int> & tokens, FileFormat format);
std::string token_to_text_by_format(int id, FileFormat format);
int eos_token_by_format(FileFormat format, int n_vocab);
std::string tokens_to_debug_text(const std::vector<int> & tokens);

// Context reuse.
std::vector<int> LongestCommonSubseq(const std::vector<int> a, const std::vector<int> b);
bool ArrStartWith(const std::vector<int> targetArray, const std::vector<int> searchSeq);
int ArrFindIndexOf(const std::vector<int> targetArray, const std::vector<int> searchSeq);
void ContextFastForward(std::vector<int> & current_context_tokens, std::vector<int> & embd_inp,
                        int & n_past, std::vector<int> & last_n_tokens, const int nctx,
                        std::vector<int> & smartcontext, bool useSmartContext, bool requireFullSubset);
void PurgeMissingTokens(llama_context * ctx, std::vector<int> & current_context_tokens,
                        std::vector<int> & new_context_tokens, const int genamt, const int nctx);
