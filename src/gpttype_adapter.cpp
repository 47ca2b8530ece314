// The generation service: process-wide state, the load dispatcher, tokenisation by format and
// the generation loop.
#include "gpttype_adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <sys/stat.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "llama.h"
#include "old_bpe.h"
#include "sampler_chain.h"
#include "utils.h"

// ---------------------------------------------------------------------------------------------
// Process-wide state and its start-up values.

FileFormat detected_format = FF_UNKNOWN;
FileFormatExtraMeta detected_meta = {2048, 0};
FileFormat current_format = FF_UNKNOWN;
gpttype_params * service_params = nullptr;
int32_t cpu_threads = 4, batch_threads = 4, eval_batch_size = 8, prompt_chunk_size = 512, debug_mode = 0;
bool smart_context_on = false, context_shift_on = false;
std::string loaded_model_path, lora_filename, lora_base, executable_path;
std::string configuredenv, platformenv, deviceenv;
std::vector<std::string> banned_texts;
int32_t vocab_size = 0;
size_t work_bytes_per_token = 0;
gpt_vocab shared_vocab;
std::vector<std::string> rwkv_vocab;

std::vector<int32_t> held_context_tokens, smart_context_tokens, penalty_window_tokens;
std::vector<int32_t> banned_token_ids, token_count_ids;
std::vector<float> last_logits;
std::vector<std::string> stop_texts;
std::vector<logit_bias> active_biases;
std::string active_grammar_text;
int32_t n_past = 0;
std::atomic<int32_t> tokens_left{0}, unused_token_budget{0};
std::string accumulated_output;
std::deque<std::string> token_stores[TOKEN_STORE_COUNT];
int current_token_store = 0;
std::mutex output_mutex;
std::atomic<bool> service_ready{false};
std::atomic<bool> generation_finished{false};
std::atomic<int32_t> last_stop_reason{STOP_NONE};
std::atomic<float> last_eval_time{0}, last_process_time{0};
std::atomic<int32_t> last_token_count{0}, total_gens{0};
std::atomic<bool> abort_requested{false};
void (*qlmk_generate_intake_hook)() = nullptr;
void (*qlmk_generate_token_hook)() = nullptr;

std::vector<std::string> special = build_special_table();

// What the service keeps of the loaded model beyond the named process-wide state: its runtime
// (null: none), the record behind service_params, the context length as loaded (requests are
// clamped to it) and the per-id token texts, computed once per load. Ids whose text holds a zero
// byte are marked: the texts handed to the host leave those bytes out (a C host would take the
// first one for the end of the text).
struct loaded_model_record {
    const runtime_ops * runtime = nullptr;
    gpttype_params params;
    int32_t context_length = 0;
    std::vector<std::string> token_texts;
    std::vector<uint8_t> text_has_nul;
};
static loaded_model_record loaded;

// The sampler's and the grammar's state carried from one request to the next.
static SamplerState sampling;
static GrammarState active_grammar;

static std::chrono::steady_clock::time_point timer_start_point = std::chrono::steady_clock::now();

void timer_start() { timer_start_point = std::chrono::steady_clock::now(); }

double timer_check() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   timer_start_point).count();
    return ms / 1000.0;
}

static const char * const not_initialized = "\nWarning: QLMK not initialized!\n";

// A host polls in a tight loop, through a load too: each polling function warns of the missing
// model once per load, not once per call.
static std::atomic<bool> pending_output_warned{false}, abort_warned{false};

static void warn_not_initialized_once(std::atomic<bool> & warned) {
    if (!warned.exchange(true)) {
        printf("%s", not_initialized);
        fflush(stdout);
    }
}

// ---------------------------------------------------------------------------------------------
// Tokenisation by format.

// The runtime that serves a format: the loaded one, or the row of the table (which may be a
// family this build cannot run).
static const runtime_ops * runtime_of(FileFormat format) {
    const runtime_row * row = runtime_for(format);
    return row ? row->ops : nullptr;
}

void tokenize_by_format(const std::string & text, std::vector<int> & tokens, FileFormat format) {
    tokens.clear();
    const runtime_ops * rt = runtime_of(format);
    if (rt && rt->tokenize) {
        rt->tokenize(text, tokens);
        return;
    }
    tokens = gpt_tokenize(shared_vocab, text);
}

std::string token_to_text_by_format(int id, FileFormat format) {
    const runtime_ops * rt = runtime_of(format);
    if (rt && rt->token_text) {
        return rt->token_text(id);
    }
    auto it = shared_vocab.id_to_text.find(id);
    return it == shared_vocab.id_to_text.end() ? std::string() : it->second;
}

int eos_token_by_format(FileFormat format, int n_vocab) {
    const runtime_row * row = runtime_for(format);
    if (row == nullptr) {
        return 0;
    }
    if (row->ops && row->ops->eos_token) {
        return row->ops->eos_token(n_vocab);
    }
    return row->eos_rule ? row->eos_rule(n_vocab) : 0;
}

std::string tokens_to_debug_text(const std::vector<int> & tokens) {
    std::string out;
    for (int id : tokens) {
        out += "'" + token_to_text_by_format(id, current_format) + " (" + std::to_string(id) + ")', ";
    }
    utreplace(out, "\n", "\\n");
    return out;
}

std::vector<int> gpttype_get_token_arr(const std::string & input) {
    std::vector<int> ids;
    if (service_params == nullptr) {
        printf("%s", not_initialized);
        return ids;
    }
    if (debug_mode == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", current_format, input.c_str());
    }
    tokenize_by_format(input, ids, current_format);
    if (debug_mode == 1) {
        printf("\nTokens Counted: %d\n", (int)ids.size());
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Loading.

// Drops every model-specific store so a new model (maybe with a smaller vocabulary) starts clean.
static void release_loaded_model() {
    // The pollers answer "nothing loaded" from here until a load succeeds.
    service_ready.store(false, std::memory_order_release);
    if (loaded.runtime) {
        loaded.runtime->release();
        loaded.runtime = nullptr;
    }
    service_params = nullptr;
    vocab_size = 0;
    loaded.token_texts.clear();
    loaded.text_has_nul.clear();
    held_context_tokens.clear();
    smart_context_tokens.clear();
    penalty_window_tokens.clear();
    banned_token_ids.clear();
    last_logits.clear();
    n_past = 0;
    active_grammar_text.clear();
    free_grammar(active_grammar);
    shared_vocab = gpt_vocab();
}

static float automatic_rope_base(int m) {
    if (m <= 2048) return 10000.0f;
    if (m <= 3072) return 26000.0f;
    if (m <= 4096) return 32000.0f;
    if (m <= 6144) return 54000.0f;
    if (m <= 8192) return 82684.0f;
    if (m <= 12288) return 140000.0f;
    if (m <= 16384) return 200000.0f;
    if (m <= 24576) return 320000.0f;
    return 440000.0f;
}

// Traits of a format no runtime of this build serves (the older families' defaults).
static const runtime_traits unserved_traits = {8, 8, false, 0, false, 16384, false};

LoadOutcome gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                               FileFormatExtraMeta file_format_meta) {
    ggml_time_init();
    release_loaded_model();
    loaded.params = gpttype_params();
    gpttype_params & p = loaded.params;
    current_format = in_file_format;
    const runtime_row * row = runtime_for(current_format);
    const runtime_ops * rt = row ? row->ops : nullptr;
    const runtime_traits & traits = rt ? rt->traits : unserved_traits;

    cpu_threads = p.worker_threads = std::max(1, inputs.worker_threads);
    batch_threads = p.batch_worker_threads = std::max(1, inputs.batch_worker_threads);
    eval_batch_size = p.eval_batch = traits.default_eval_batch;
    p.model_file = loaded_model_path = inputs.model_path ? inputs.model_path : "";
    smart_context_on = inputs.smart_context;
    context_shift_on = inputs.context_shift;
    debug_mode = inputs.debug_level;
    prompt_chunk_size = inputs.prompt_batch_size > 0 ? inputs.prompt_batch_size : traits.default_prompt_chunk;

    int ctx_len = inputs.context_size;
    if (traits.max_context > 0 && ctx_len > traits.max_context) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        ctx_len = traits.max_context;
    }
    if (ctx_len < 1) {
        ctx_len = 512;  // a context needs room for at least one token; the runtimes' usual default
    }
    p.context_limit = ctx_len;

    float rope_base = 10000.0f, rope_scale = 1.0f;
    bool rope_custom = false;
    if (inputs.rope_scale > 0) {
        rope_base = inputs.rope_base;
        rope_scale = inputs.rope_scale;
        rope_custom = true;
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", rope_scale, rope_base);
    } else {
        int m = ctx_len;
        const int train = (int32_t)file_format_meta.train_context_length;
        if (traits.rope_from_training && ctx_len > 2048 && train > 2048) {
            m = (int)((float)ctx_len / (float)(train / 2048));
        }
        rope_base = automatic_rope_base(m);
        printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used "
               "directly instead!\n");
    }

    banned_texts.clear();
    for (int i = 0; i < QLMK_BANNED_MAX; ++i) {
        if (inputs.banned_strings[i] && inputs.banned_strings[i][0]) {
            banned_texts.emplace_back(inputs.banned_strings[i]);
        }
    }
    printf("System Info: %s\n", llama_print_system_info());
    SetQuantsUnshuffled(false);

    LoadOutcome outcome = LOAD_FAILED;
    if (rt) {
        runtime_load_settings s;
        s.model_path = loaded_model_path;
        s.lora_path = lora_filename;
        s.lora_base_path = lora_base;
        s.meta = file_format_meta;
        s.n_ctx = ctx_len;
        s.n_batch = std::max(prompt_chunk_size, eval_batch_size);
        s.threads = cpu_threads;
        s.batch_threads = batch_threads;
        s.rope_base = rope_base;
        s.rope_scale = rope_scale;
        s.rope_custom = rope_custom;
        s.gpu_layers = inputs.gpu_layer_count;
        s.main_gpu = inputs.cuda_device;
        s.tensor_split = inputs.gpu_split;
        s.low_vram = inputs.reduce_vram;
        s.use_mmap = inputs.memory_map;
        s.use_mlock = inputs.memory_lock;
        s.context_shift = context_shift_on;
        s.debug = debug_mode;
        outcome = rt->load(current_format, s);
    } else if (row) {
        fprintf(stderr, "gpttype_load_model: the %s runtime for format %d is not part of this build; "
                        "cannot load '%s'\n", row->family, (int)current_format, loaded_model_path.c_str());
    } else {
        printf("\nUnknown Model, cannot load.\n");
    }

    if (outcome == LOAD_OK) {
        loaded.runtime = rt;
        shared_vocab.longest_text = gpt_vocab_longest_text(shared_vocab);
        vocab_size = rt->n_vocab();
        // A model that cannot evaluate the whole requested context (a learned position table
        // shorter than it) serves the context it has.
        const int limit = rt->context_limit ? rt->context_limit() : 0;
        if (limit > 0 && limit < ctx_len) {
            printf("The model holds %d positions: context lowered from %d to %d.\n", limit, ctx_len, limit);
            ctx_len = limit;
            p.context_limit = ctx_len;
        }
        loaded.context_length = ctx_len;
        loaded.token_texts.resize(vocab_size > 0 ? vocab_size : 0);
        loaded.text_has_nul.assign(loaded.token_texts.size(), 0);
        for (int i = 0; i < vocab_size; ++i) {
            loaded.token_texts[i] = token_to_text_by_format(i, current_format);
            loaded.text_has_nul[i] = loaded.token_texts[i].find('\0') != std::string::npos;
        }
        service_params = &loaded.params;
        service_ready.store(true, std::memory_order_release);
    } else {
        if (rt) rt->release();
        release_loaded_model();
    }
    return outcome;
}

// llama.cpp and ggml report through one callback: errors always, the rest in debug mode.
static void dependency_log(ggml_log_level level, const char * text, void *) {
    static ggml_log_level last = GGML_LOG_LEVEL_NONE;
    if (level != GGML_LOG_LEVEL_CONT) last = level;
    if (last == GGML_LOG_LEVEL_ERROR || debug_mode == 1) {
        fputs(text, stderr);
    }
}

LoadOutcome (*qlmk_load_attempt)(const load_model_inputs, FileFormat, FileFormatExtraMeta) = gpttype_load_model;

bool qlmk_load_model(const load_model_inputs & inputs) {
    pending_output_warned.store(false);
    abort_warned.store(false);
    static bool backend_ready = false;
    if (!backend_ready) {
        llama_log_set(dependency_log, nullptr);
        llama_backend_init();
        backend_ready = true;
    }
    auto text = [](const char * s) { return std::string(s ? s : ""); };
    lora_filename = text(inputs.lora_path);
    lora_base = text(inputs.lora_base_path);
    // Opening a FIFO or a device for reading can block forever or read without end: only regular
    // files are models (or adapters).
    const std::string requested_model = text(inputs.model_path);
    const std::string * named_files[] = {&requested_model, &lora_filename, &lora_base};
    for (const std::string * p : named_files) {
        struct stat st;
        if (!p->empty() && stat(p->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            fprintf(stderr, "load_model: '%s' is not a regular file; cannot load it\n", p->c_str());
            return false;
        }
    }
    detected_format = check_file_format(text(inputs.model_path), &detected_meta);
    if (inputs.forced_format != 0) {
        if (runtime_for(inputs.forced_format) == nullptr) {
            printf("\nWARNING: FILE FORMAT FORCED TO VER %d is not a known format; the detected format is used.\n",
                   inputs.forced_format);
        } else {
            printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
                   inputs.forced_format);
            detected_format = (FileFormat)inputs.forced_format;
        }
    }
    const int v = inputs.opencl_selector;
    configuredenv = std::string("GGML_OPENCL_CONFIGURED=") + (v > 0 ? "1" : "0");
    platformenv = "GGML_OPENCL_PLATFORM=" + std::to_string((v % 100) / 10);
    deviceenv = "GGML_OPENCL_DEVICE=" + std::to_string((v % 100) % 10);
    // putenv keeps the pointer: hand it storage that lives as long as the process.
    static std::string env_store[3];
    env_store[0] = configuredenv;
    env_store[1] = platformenv;
    env_store[2] = deviceenv;
    putenv(&env_store[0][0]);
    putenv(&env_store[1][0]);
    putenv(&env_store[2][0]);
    executable_path = text(inputs.resource_prefix);

    const int f = detected_format;
    const runtime_row * row = runtime_for(f);
    const char * family = row ? row->family : "LLAMA";
    printf("\n---\nIdentified as %s model: (ver %d)\nAttempting to Load...\n---\n", family, f);

    LoadOutcome outcome = qlmk_load_attempt(inputs, detected_format, detected_meta);
    const std::vector<int> rungs = runtime_retry_ladder(f);
    for (size_t i = 0; i < rungs.size() && outcome == LOAD_RETRY; ++i) {
        detected_format = (FileFormat)rungs[i];
        printf("\n---\nRetrying as %s model: (ver %d)\nAttempting to Load...\n---\n", family, rungs[i]);
        outcome = qlmk_load_attempt(inputs, detected_format, detected_meta);
    }
    return outcome == LOAD_OK;
}

// ---------------------------------------------------------------------------------------------
// Polling helpers.

// The polling functions may run on any number of threads at any time, a load included: they read
// only service_ready, the atomics and what output_mutex guards.
const char * gpttype_get_pending_output() {
    if (!service_ready.load(std::memory_order_acquire)) {
        warn_not_initialized_once(pending_output_warned);
        return "";
    }
    // Each calling thread gets a copy of its own, so one poller's call never rewrites the text
    // another poller is still reading.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(output_mutex);
    copy = accumulated_output;
    return copy.c_str();
}

const char * gpttype_new_token(int32_t idx) {
    if (!service_ready.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(output_mutex);
    const std::deque<std::string> & store = token_stores[current_token_store];
    if (idx < 0 || (size_t)idx >= store.size()) {
        return nullptr;
    }
    return store[idx].c_str();
}

int32_t gpttype_stream_count() {
    if (!service_ready.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(output_mutex);
    return (int32_t)token_stores[current_token_store].size();
}

bool gpttype_generate_abort() {
    if (!service_ready.load(std::memory_order_acquire)) {
        warn_not_initialized_once(abort_warned);
    }
    abort_requested.store(true);
    unused_token_budget.fetch_add(tokens_left.exchange(0));
    return true;
}

void gpttype_abandon_load() {
    release_loaded_model();
}

// ---------------------------------------------------------------------------------------------
// Generation.

// Large prompt batches pay off when the CPU backend has its blocked matrix-product kernels (what a
// BLAS library once provided); a GPU BLAS is a GPU backend with a device.
static bool cpu_has_blas() {
    static int answer = -1;
    if (answer < 0) {
        answer = 0;
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        auto get = reg ? (ggml_backend_get_features_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features")
                       : nullptr;
        for (ggml_backend_feature * ft = get ? get(reg) : nullptr; ft && ft->name; ++ft) {
            if (strcmp(ft->name, "LLAMAFILE") == 0 || strcmp(ft->name, "BLAS") == 0) answer = 1;
        }
        if (ggml_backend_reg_by_name("BLAS")) answer = 1;
    }
    return answer == 1;
}

static std::string show_newlines(std::string s) {
    utreplace(s, "\n", "\\n");
    return s;
}

// Takes one token from the budget; when an abort already emptied it, the token is charged to the
// unused budget instead, so the generated count stays exact.
static void spend_token() {
    int32_t cur = tokens_left.load();
    while (cur > 0 && !tokens_left.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur <= 0) {
        unused_token_budget.fetch_sub(1);
    }
}

generation_outputs gpttype_generate_failed(generation_outputs & output) {
    // Only what the model really evaluated can be reused by the next request.
    held_context_tokens.resize(std::min<size_t>(held_context_tokens.size(), std::max(0, n_past)));
    output.status_code = 0;
    output.output_text[0] = 0;
    generation_finished.store(true, std::memory_order_release);
    return output;
}

// The request's stop texts and logit biases.
static void take_stops_and_biases(const generation_inputs & inputs) {
    stop_texts.clear();
    for (int i = 0; i < QLMK_STOP_MAX; ++i) {
        if (inputs.stop_strings[i] && inputs.stop_strings[i][0]) {
            stop_texts.emplace_back(inputs.stop_strings[i]);
        }
    }
    active_biases.clear();
    for (int i = 0; i < QLMK_BIAS_MAX; ++i) {
        const logit_bias & b = inputs.biases[i];
        // A NaN or +infinite bias would poison every probability: ignore it. -infinity excludes
        // the token.
        if (b.target_token >= 0 && b.target_token < vocab_size && b.bias_value != 0.0f &&
            !std::isnan(b.bias_value) && b.bias_value != INFINITY) {
            active_biases.push_back(b);
        }
    }

}

// The request's settings as the loop reads them.
static void copy_request_settings(const generation_inputs & inputs, const std::string & prompt,
                                  gpttype_params & params) {
    params.rng_seed = inputs.rng_seed;
    params.worker_threads = cpu_threads;
    params.batch_worker_threads = batch_threads;
    params.output_limit = inputs.output_limit;
    params.context_limit = inputs.context_limit;
    params.eval_batch = eval_batch_size;
    params.top_k_limit = inputs.top_k_limit;
    params.top_p_mass = inputs.top_p_mass;
    params.min_p_ratio = inputs.min_p_ratio;
    params.tail_free_z = inputs.tail_free_z;
    params.typical_mass = inputs.typical_mass;
    params.sampling_temperature = inputs.sampling_temperature;
    params.repeat_penalty = inputs.repeat_penalty;
    params.repeat_window = inputs.repeat_window;
    params.repeat_slope = inputs.repeat_slope;
    params.mirostat_mode = inputs.mirostat_mode;
    params.mirostat_target = inputs.mirostat_target;
    params.mirostat_rate = inputs.mirostat_rate;
    params.prompt_text = prompt;

}

// The prompt and memory as tokens, cut to leave room for gen_len tokens in a context of nctx: the
// prompt keeps its end, the memory goes in front.
static std::vector<int> fit_prompt_and_memory(const std::string & prompt, const std::string & memory, int gen_len,
                                              int nctx) {
    std::vector<int> embd_inp, memory_tokens, start_tokens;
    tokenize_by_format(prompt, embd_inp, current_format);
    if (!memory.empty()) {
        tokenize_by_format(memory, memory_tokens, current_format);
    }
    tokenize_by_format("", start_tokens, current_format);
    const bool has_start = !start_tokens.empty();
    const int start_token = has_start ? start_tokens[0] : 0;

    if ((int)embd_inp.size() + gen_len > nctx) {
        const int keep = nctx - gen_len;
        embd_inp.erase(embd_inp.begin(), embd_inp.end() - keep);
        if (has_start && !embd_inp.empty()) embd_inp[0] = start_token;
    }
    if (!memory.empty()) {
        if (has_start && !embd_inp.empty() && embd_inp[0] == start_token) embd_inp.erase(embd_inp.begin());
        if ((int)memory_tokens.size() + gen_len + 4 > nctx) {
            const int keep = std::max(0, nctx - gen_len - 4);
            memory_tokens.erase(memory_tokens.begin(), memory_tokens.end() - keep);
            if (has_start && !memory_tokens.empty()) memory_tokens[0] = start_token;
        }
        const int excess = gen_len + (int)memory_tokens.size() + (int)embd_inp.size() - nctx;
        if (excess > 0) embd_inp.erase(embd_inp.begin(), embd_inp.begin() + std::min<size_t>(excess, embd_inp.size()));
        embd_inp.insert(embd_inp.begin(), memory_tokens.begin(), memory_tokens.end());
    }

    return embd_inp;
}

// How much of the held history the new input reuses: sets n_past, the penalty window and the held
// tokens, and leaves in embd_inp what must still be evaluated.
static void reuse_held_context(const runtime_ops & rt, std::vector<int> & embd_inp, int gen_len, int nctx) {
    n_past = 0;
    if (rt.traits.recurrent_state) {
        ContextFastForward(held_context_tokens, embd_inp, n_past, penalty_window_tokens, nctx,
                           smart_context_tokens, false, true);
    } else if (rt.shift_cache && context_shift_on) {
        rt.shift_cache(held_context_tokens, embd_inp, gen_len, nctx);
        ContextFastForward(held_context_tokens, embd_inp, n_past, penalty_window_tokens, nctx,
                           smart_context_tokens, false, false);
    } else {
        ContextFastForward(held_context_tokens, embd_inp, n_past, penalty_window_tokens, nctx,
                           smart_context_tokens, smart_context_on, false);
    }
    // Sampling must start from logits of this request's input: when reuse swallowed the whole
    // input, give its last token back so it is evaluated again.
    if (embd_inp.empty() && n_past > 0 && !rt.traits.recurrent_state) {
        n_past -= 1;
        embd_inp.push_back(held_context_tokens[n_past]);
        penalty_window_tokens.pop_back();
        penalty_window_tokens.insert(penalty_window_tokens.begin(), 0);
    }
    if (rt.trim_cache) {
        rt.trim_cache(n_past);
    }
    held_context_tokens.resize(std::min<size_t>(held_context_tokens.size(), n_past));

}

// The first generation that finds the banned-token list empty builds it from the banned texts.
static void ban_tokens_once() {
    if (banned_token_ids.empty() && !banned_texts.empty()) {
        printf("\n[First Run] Banning %zu token sequences...", banned_texts.size());
        for (int i = 0; i < vocab_size; ++i) {
            const std::string & t = loaded.token_texts[i];
            for (const auto & b : banned_texts) {
                if (t.find(b) != std::string::npos) {
                    banned_token_ids.push_back(i);
                    break;
                }
            }
        }
        printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
    }

}

// The sampler chain's settings for this request.
static SamplerSettings sampler_settings_of(const generation_inputs & inputs, const gpttype_params & params) {
    std::vector<int> sampler_order;
    if (inputs.sampler_count < 1) {
        sampler_order = {6, 0, 1, 3, 4, 2, 5};
    } else {
        for (int i = 0; i < std::min(inputs.sampler_count, (int)QLMK_SAMPLER_MAX); ++i) {
            sampler_order.push_back(inputs.sampler_sequence[i]);
        }
    }
    SamplerSettings ss;
    ss.top_k = (float)params.top_k_limit;
    ss.top_a = inputs.top_a_factor;
    ss.top_p = params.top_p_mass;
    ss.min_p = params.min_p_ratio;
    ss.typical = params.typical_mass;
    ss.tfs = params.tail_free_z;
    ss.temperature = params.sampling_temperature;
    ss.rep_pen = params.repeat_penalty;
    ss.rep_pen_range = params.repeat_window;
    ss.rep_pen_slope = params.repeat_slope;
    ss.mirostat = params.mirostat_mode;
    ss.mirostat_tau = params.mirostat_target;
    ss.mirostat_eta = params.mirostat_rate;
    ss.order = sampler_order;

    return ss;
}

// Ends a generation that ran: the timing line, the statistics and the text handed to the host.
static generation_outputs finish_generation(generation_outputs & output, size_t prompt_tokens, int gen_len, int nctx,
                                            double prompt_seconds, double gen_seconds) {
    // The last sampled token was never evaluated: keep only what the context really holds.
    const int held_count = (int)held_context_tokens.size();
    held_context_tokens.resize(std::min(held_context_tokens.size(), (size_t)std::max(0, n_past)));
    const float pt = prompt_tokens == 0 ? (float)(prompt_seconds * 1000) : (float)(prompt_seconds * 1000 / prompt_tokens);
    const int generated = gen_len - unused_token_budget.load();
    const float gt = generated == 0 ? (float)(gen_seconds * 1000) : (float)(gen_seconds * 1000 / generated);
    const double total_seconds = prompt_seconds + gen_seconds;
    const float tps = (generated == 0 || total_seconds <= 0) ? 0.0f : (float)(generated / total_seconds);
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs (%.2fT/s)",
           held_count, nctx, prompt_seconds, pt, gen_seconds, gt, prompt_seconds + gen_seconds, tps);
    fflush(stdout);

    output.status_code = 1;
    last_eval_time = gt;
    last_process_time = pt;
    last_token_count = generated;
    total_gens += 1;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        const size_t n = std::min<size_t>(accumulated_output.size(), QLMK_OUTPUT_TEXT_SIZE - 1);
        memcpy(output.output_text, accumulated_output.data(), n);
        output.output_text[n] = 0;
    }
    generation_finished.store(true, std::memory_order_release);
    return output;
}

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs & output) {
    // An abort sent before this call belonged to an earlier generation.
    abort_requested.store(false);
    auto text = [](const char * s) { return std::string(s ? s : ""); };
    if (service_params == nullptr) {
        printf("%s", not_initialized);
        output.status_code = 0;
        output.output_text[0] = 0;
        generation_finished.store(true, std::memory_order_release);
        return output;
    }
    gpttype_params & params = *service_params;
    {
        // The copies get_pending_output handed out belong to their threads until they ask again.
        std::lock_guard<std::mutex> lock(output_mutex);
        accumulated_output.clear();
    }
    last_stop_reason.store(STOP_LENGTH);

    take_stops_and_biases(inputs);

    const std::string prompt = text(inputs.prompt_text);
    const std::string memory = text(inputs.memory_text);
    const std::string grammar_text = text(inputs.grammar_text);

    copy_request_settings(inputs, prompt, params);

    const bool verbose_run = debug_mode != -1 && (!inputs.quiet_mode || debug_mode > 0);

    generation_finished.store(false);
    {
        // The poller now sees an empty stream of a running generation. The texts it may still hold
        // from the last two generations stay alive and unchanged; the store of the one before them
        // is reused.
        std::lock_guard<std::mutex> lock(output_mutex);
        current_token_store = (current_token_store + 1) % TOKEN_STORE_COUNT;
        token_stores[current_token_store].clear();
    }

    if (!(inputs.grammar_keep_state && !grammar_text.empty() && grammar_text == active_grammar_text)) {
        load_grammar(active_grammar, grammar_text, debug_mode == 1);
    }
    active_grammar_text = grammar_text;

    if (params.repeat_window < 1) params.repeat_window = 1;
    if (params.top_k_limit < 1) params.top_k_limit = vocab_size;
    if (params.rng_seed == 0 || params.rng_seed == -1) params.rng_seed = (int32_t)(uint32_t)time(nullptr);

    // Requests cannot use more context than the model was loaded with, and the output must leave
    // room for the input so that no count below goes negative.
    int nctx = params.context_limit;
    if (nctx < 1 || nctx > loaded.context_length) {
        nctx = loaded.context_length;
    }
    params.context_limit = nctx;
    // The repetition window never looks further back than the context.
    params.repeat_window = std::min(params.repeat_window, nctx);
    int gen_len = std::max(0, params.output_limit);
    const int reserve = memory.empty() ? 1 : 5;
    if (gen_len > nctx - reserve) {
        gen_len = std::max(0, nctx - reserve);
    }
    params.output_limit = gen_len;

    std::vector<int> embd_inp = fit_prompt_and_memory(prompt, memory, gen_len, nctx);

    penalty_window_tokens.assign(params.repeat_window, 0);
    const runtime_ops & rt = *loaded.runtime;
    reuse_held_context(rt, embd_inp, gen_len, nctx);

    const int saved_batch = params.eval_batch;
    const int saved_threads = params.worker_threads;
    bool blas_mode = false;
    if (rt.traits.large_prompt_batches && embd_inp.size() >= 32 && cpu_has_blas()) {
        blas_mode = true;
        params.eval_batch = rt.traits.large_batch_cap > 0 ? std::min(prompt_chunk_size, rt.traits.large_batch_cap)
                                                          : prompt_chunk_size;
        // The large-batch kernels run on the evaluator's own worker threads, so the batch keeps
        // the batch thread count.
        params.worker_threads = params.batch_worker_threads = batch_threads;
    }

    if (qlmk_generate_intake_hook) qlmk_generate_intake_hook();
    unused_token_budget.store(0);
    tokens_left.store(gen_len);
    if (abort_requested.load()) {
        unused_token_budget.fetch_add(tokens_left.exchange(0));
    }
    std::mt19937 sampler_rng((uint32_t)params.rng_seed);
    timer_start();

    if (vocab_size < 1) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
    }
    ban_tokens_once();

    if (verbose_run) printf("\n");
    if (debug_mode == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", current_format);
        std::string s = tokens_to_debug_text(embd_inp) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                        " Context Size = " + std::to_string(held_context_tokens.size()) + "]\n" +
                        tokens_to_debug_text(held_context_tokens);
        s.erase(std::remove(s.begin(), s.end(), '\a'), s.end());
        printf("%s\n\n", s.c_str());
    }

    const SamplerSettings ss = sampler_settings_of(inputs, params);
    sampling.debug = debug_mode == 1;

    double prompt_seconds = 0, gen_seconds = 0;
    bool sampling_started = false;
    size_t input_consumed = 0;
    std::vector<int> pending_batch;
    // Nothing to evaluate and nothing held: there are no logits to sample from.
    if (embd_inp.empty() && n_past == 0 && !rt.traits.recurrent_state) {
        unused_token_budget.fetch_add(tokens_left.exchange(0));
    }

    while (tokens_left.load() > 0) {
        if (!sampling_started && verbose_run) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", blas_mode ? " [BLAS]" : "", (int)input_consumed,
                   embd_inp.size());
        }
        fflush(stdout);
        if (!pending_batch.empty()) {
            // Logits are read only after the last prompt batch and after each generated token.
            const bool want_logits = input_consumed >= embd_inp.size();
            if (!rt.eval(pending_batch, n_past, params.worker_threads, want_logits)) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                if (!sampling_started) return gpttype_generate_failed(output);
                // The text generated before the step that failed is the result: the generation
                // ends there, and the failed batch is not held (finish keeps n_past tokens).
                unused_token_budget.fetch_add(tokens_left.exchange(0));
                gen_seconds = timer_check();
                return finish_generation(output, embd_inp.size(), gen_len, nctx, prompt_seconds, gen_seconds);
            }
            n_past += (int)pending_batch.size();
            pending_batch.clear();
        }
        if (input_consumed < embd_inp.size()) {
            while (input_consumed < embd_inp.size() && (int)pending_batch.size() < params.eval_batch) {
                const int t = embd_inp[input_consumed];
                pending_batch.push_back(t);
                if (!penalty_window_tokens.empty()) {
                    penalty_window_tokens.erase(penalty_window_tokens.begin());
                    penalty_window_tokens.push_back(t);
                }
                held_context_tokens.push_back(t);
                ++input_consumed;
            }
            continue;
        }
        if (!sampling_started) {
            params.eval_batch = saved_batch;
            params.worker_threads = saved_threads;
            prompt_seconds = timer_check();
            timer_start();
            if (verbose_run) printf("\n");
        }
        float * logits = rt.logits();
        if (logits == nullptr) {
            fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
            return gpttype_generate_failed(output);
        }
        const int eos = eos_token_by_format(current_format, vocab_size);
        float lowest = logits[0];
        for (int i = 1; i < vocab_size; ++i) lowest = std::min(lowest, logits[i]);
        const float logit_floor = lowest < 0 ? lowest - 8 : 0;
        if (!inputs.eos_allowed && eos >= 0 && eos < vocab_size) logits[eos] = logit_floor;
        for (int id : banned_token_ids) {
            if (id < vocab_size) logits[id] = logit_floor;
        }

        const int id = SampleLogits(logits, nctx, vocab_size, ss, penalty_window_tokens, active_biases,
                                    sampler_rng, sampling, grammar_is_active(active_grammar) ? &active_grammar : nullptr,
                                    loaded.token_texts, eos);
        // A token the grammar cannot take (only possible when nothing else was left) ends the run.
        const bool grammar_stuck = grammar_is_active(active_grammar) &&
                                   !grammar_accept_token(active_grammar, id, loaded.token_texts, eos);
        if (!penalty_window_tokens.empty()) {
            penalty_window_tokens.erase(penalty_window_tokens.begin());
            penalty_window_tokens.push_back(id);
        }
        held_context_tokens.push_back(id);
        pending_batch.push_back(id);
        spend_token();
        if (qlmk_generate_token_hook) qlmk_generate_token_hook();

        const bool known = id >= 0 && id < (int)loaded.token_texts.size();
        std::string host_piece;
        if (known && loaded.text_has_nul[id]) {
            host_piece = loaded.token_texts[id];
            host_piece.erase(std::remove(host_piece.begin(), host_piece.end(), '\0'), host_piece.end());
        }
        const std::string & piece = !known ? host_piece : loaded.text_has_nul[id] ? host_piece : loaded.token_texts[id];
        {
            std::lock_guard<std::mutex> lock(output_mutex);
            if (inputs.streaming) token_stores[current_token_store].push_back(piece);
            accumulated_output += piece;
        }
        if (verbose_run) {
            printf("\rGenerating (%d / %d tokens)", gen_len - tokens_left.load(), gen_len);
        }
        if (debug_mode == 1 && !sampling.top_picks.empty()) {
            printf(" [");
            bool first = true;
            for (const auto & pick : sampling.top_picks) {
                std::string t = pick.id >= 0 && pick.id < (int)loaded.token_texts.size() ? loaded.token_texts[pick.id] : "";
                t = show_newlines(t);
                t.erase(std::remove(t.begin(), t.end(), '\a'), t.end());
                printf("%s(%s %.2f%%)", first ? "" : " ", t.c_str(), pick.p * 100.0f);
                first = false;
            }
            printf("]\n");
        }
        if (grammar_stuck) {
            unused_token_budget.fetch_add(tokens_left.exchange(0));
        }
        if (inputs.eos_allowed && id == eos) {
            unused_token_budget.fetch_add(tokens_left.exchange(0));
            if (verbose_run) printf("\n(EOS token triggered!)");
            last_stop_reason.store(STOP_EOS);
        }
        for (const auto & st : stop_texts) {
            if (accumulated_output.find(st) != std::string::npos) {
                unused_token_budget.fetch_add(tokens_left.exchange(0));
                if (verbose_run) printf("\n(Stop sequence triggered: %s)", show_newlines(st).c_str());
                last_stop_reason.store(STOP_SEQUENCE);
                break;
            }
        }
        fflush(stdout);
        sampling_started = true;
    }

    gen_seconds = timer_check();
    return finish_generation(output, embd_inp.size(), gen_len, nctx, prompt_seconds, gen_seconds);
}
