// The llama_v3 row of the runtime table: what the service does for a GGJT version 3 LLaMA file at
// load (context, warm-up) and at evaluation, and the context it holds for the life of the process.
#include <cstdio>

#include "llama_v3.h"
#include "runtime.h"

namespace {

// Runs one LLaMA model at a time behind a table of plain functions. The pointer below is the state
// they share: load replaces it, release clears it, and tokenizing, evaluation and reading logits
// go through it. A caller loads first, then turns text into ids, evaluates them at a position and
// reads the logits. Before a load, the query functions return zero, empty, false or null instead
// of reaching into a missing context.
llama_v3_context * current_llama_v3_context = nullptr;

void release() {
    llama_v3_free(current_llama_v3_context);
    current_llama_v3_context = nullptr;
}

LoadOutcome load(FileFormat format, const runtime_load_settings & s) {
    (void)format;
    // The old context goes before the new one is created, so two models are not held at once and a
    // failed load leaves the pointer null.
    release();
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 0xFFFFFFFF;
    p.n_ctx = s.n_ctx;
    p.n_batch = s.n_batch;
    p.n_gpu_layers = s.gpu_layers;
    // A negative index becomes 0, so -1 selects device 0.
    p.main_gpu = s.main_gpu < 0 ? 0 : s.main_gpu;
    p.tensor_split = nullptr;
    if (s.tensor_split) {
        for (int i = 0; i < LLAMA_V3_MAX_DEVICES; ++i) {
            // One nonzero entry is enough to pass the whole array: {0, 3, 0, ...} is kept, while
            // all zeros leaves the pointer null. The loop reads 16 entries, so the array must hold
            // that many.
            if (s.tensor_split[i] != 0.0f) p.tensor_split = s.tensor_split;
        }
    }
    p.rope_freq_base = s.rope_base;
    p.rope_freq_scale = s.rope_scale;
    p.low_vram = s.low_vram;
    p.f16_kv = true;
    p.logits_all = false;
    p.use_mmap = s.use_mmap;
    p.use_mlock = s.use_mlock;

    current_llama_v3_context = llama_v3_init_from_file(s.model_path.c_str(), p);
    if (current_llama_v3_context == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", s.model_path.c_str());
        return LOAD_FAILED;
    }
    if (!s.lora_path.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", s.lora_path.c_str());
        const char * base = nullptr;
        if (!s.lora_base_path.empty()) {
            printf("Using LORA base model: %s\n", s.lora_base_path.c_str());
            base = s.lora_base_path.c_str();
        }
        if (llama_v3_apply_lora_from_file(current_llama_v3_context, s.lora_path.c_str(), base, s.threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            return LOAD_FAILED;
        }
    }
    const std::vector<int> warm = {1, 2, 3, 4};
    // A failed warm-up is only printed; the load still succeeds. It runs at position 0, where a
    // new prompt also starts.
    if (llama_v3_eval(current_llama_v3_context, warm.data(), (int)warm.size(), 0, s.threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return LOAD_OK;
}

int n_vocab() { return current_llama_v3_context ? llama_v3_n_vocab(current_llama_v3_context) : 0; }

void tokenize(const std::string & text, std::vector<int> & out) {
    out.clear();
    if (!current_llama_v3_context) return;
    out = llama_v3_tokenize(current_llama_v3_context, text, true);
}

std::string token_text(int id) {
    if (!current_llama_v3_context) return std::string();
    const char * t = llama_v3_token_to_str(current_llama_v3_context, id);
    // A null text becomes an empty string, since building std::string from null is undefined.
    return t ? std::string(t) : std::string();
}

int eos_token(int) { return llama_v3_token_eos(); }

bool eval(const std::vector<int> & tokens, int n_past, int n_threads, bool want_logits) {
    (void)want_logits;
    if (!current_llama_v3_context || tokens.empty()) return false;
    return llama_v3_eval(current_llama_v3_context, tokens.data(), (int)tokens.size(), n_past, n_threads) == 0;
}

float * logits() { return current_llama_v3_context ? llama_v3_get_logits(current_llama_v3_context) : nullptr; }

}  // namespace

// Entries bind by position, so their order must follow the fields of runtime_ops.
const runtime_ops llama_v3_runtime = {
    "LLAMA",
    {/*default_eval_batch*/ 8, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ true, /*large_batch_cap*/ 0,
     /*recurrent_state*/ false, /*max_context*/ 16384, /*rope_from_training*/ false},
    load,
    release,
    n_vocab,
    tokenize,
    token_text,
    eos_token,
    eval,
    logits,
    nullptr,
    nullptr,
};
