// The runtime row of the older LLaMA files (formats 1 to 4) on llama_v2: the load branch with its
// layout switch and warm-up, the tokenizers by format, evaluation and logits.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "llama_v2.h"
#include "runtime.h"

namespace {

// The one llama_v2 context of the process and the format it was loaded for.
llama_v2_context * current_llama_v2_context = nullptr;
int loaded_format = 0;

// The end-of-stream id of both LLaMA runtimes.
const int llama_eos_token = 2;

void release() {
    llama_v2_free(current_llama_v2_context);
    current_llama_v2_context = nullptr;
    loaded_format = 0;
}

LoadOutcome load(FileFormat format, const runtime_load_settings & s) {
    release();
    // Files of GGJT version 2 hold the 4- and 5-bit blocks in the newer nibble layout, every
    // older file in the older one; the switch must stand before the first tensor is read.
    SetQuantsUnshuffled(format == FF_LLAMA_GGJT_2);

    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx = s.n_ctx;
    params.gpu_layer_count = s.gpu_layers;
    params.seed = -1;
    params.kv_f16 = true;
    params.all_logits = false;
    params.memory_map = s.use_mmap;
    params.memory_lock = s.use_mlock;

    current_llama_v2_context = llama_v2_init_from_file(s.model_path.c_str(), params);
    if (current_llama_v2_context == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", s.model_path.c_str());
        return LOAD_FAILED;
    }
    loaded_format = format;
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better results!\n---\n",
           (int)format);

    if (!s.lora_path.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", s.lora_path.c_str());
        const char * base = nullptr;
        if (!s.lora_base_path.empty()) {
            printf("Using LORA base model: %s\n", s.lora_base_path.c_str());
            base = s.lora_base_path.c_str();
        }
        if (llama_v2_apply_lora_from_file(current_llama_v2_context, s.lora_path.c_str(), base, s.threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            return LOAD_FAILED;
        }
    }

    // Warm-up at position 0; its result is not tested (a model too small for these ids refuses it).
    const int n_vocab = llama_v2_n_vocab(current_llama_v2_context);
    std::vector<llama_v2_token> warm = {1, 2, 3, 4};
    for (auto & t : warm) t = std::min(t, std::max(n_vocab - 1, 0));
    llama_v2_eval(current_llama_v2_context, warm.data(), (int)warm.size(), 0, s.threads);
    return LOAD_OK;
}

int n_vocab() { return current_llama_v2_context ? llama_v2_n_vocab(current_llama_v2_context) : 0; }

void tokenize(const std::string & text, std::vector<int> & out) {
    out.clear();
    if (current_llama_v2_context == nullptr) return;
    if (loaded_format == FF_LLAMA_GGML) {
        out = legacy_llama_v2_tokenize(current_llama_v2_context, text, true);
    } else {
        out = llama_v2_tokenize(current_llama_v2_context, text, true);
    }
}

std::string token_text(int id) {
    const char * s = current_llama_v2_context ? llama_v2_token_to_str(current_llama_v2_context, id) : nullptr;
    return s ? std::string(s) : std::string();
}

int eos_token(int) { return llama_eos_token; }

bool eval(const std::vector<int> & tokens, int n_past, int n_threads, bool) {
    if (current_llama_v2_context == nullptr || tokens.empty()) return false;
    return llama_v2_eval(current_llama_v2_context, tokens.data(), (int)tokens.size(), n_past, n_threads) == 0;
}

float * logits() { return current_llama_v2_context ? llama_v2_get_logits(current_llama_v2_context) : nullptr; }

}  // namespace

extern const runtime_ops llama_v2_runtime = {
    /*family=*/"LLAMA",
    /*traits=*/{/*default_eval_batch=*/8, /*default_prompt_chunk=*/8, /*large_prompt_batches=*/true,
                /*large_batch_cap=*/0, /*recurrent_state=*/false, /*max_context=*/16384,
                /*rope_from_training=*/false},
    load,
    release,
    n_vocab,
    tokenize,
    token_text,
    eos_token,
    eval,
    logits,
    /*shift_cache=*/nullptr,
    /*trim_cache=*/nullptr,
};
