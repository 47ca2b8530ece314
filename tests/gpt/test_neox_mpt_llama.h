// Greedy continuation of a token list by the pinned llama.cpp on a GGUF file: the independent
// reference of the third-generation runtimes on the same weights.
#pragma once

#include <string>
#include <vector>

#include "llama.h"

namespace neox_mpt_llama {

// Empty on failure.
inline std::vector<int> greedy(const std::string & gguf, std::vector<int> prompt, int n_new, int n_ctx = 64) {
    static bool ready = false;
    if (!ready) {
        llama_backend_init();
        // The empty callback drops llama.cpp's log lines, which keeps them out of the test output.
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        ready = true;
    }
    std::vector<int> out;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(gguf.c_str(), mp);
    if (!model) return out;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    // Batch sizes equal to the context let the whole prompt go through in a single decode.
    cp.n_batch = n_ctx;
    cp.n_ubatch = n_ctx;
    cp.n_threads = cp.n_threads_batch = 2;
    llama_context * ctx = llama_init_from_model(model, cp);
    if (!ctx) {
        llama_model_free(model);
        return out;
    }
    const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::vector<llama_token> batch(prompt.begin(), prompt.end());
    for (int i = 0; i < n_new; ++i) {
        // The first pass decodes the whole prompt and later ones a single token, whose position
        // follows on from the context's memory. With 6 prompt tokens and n_new 16, that fills 6 +
        // 15 = 21 positions, since the last pick is never decoded. A failed decode leaves out
        // shorter than n_new.
        if (llama_decode(ctx, llama_batch_get_one(batch.data(), (int32_t)batch.size())) != 0) break;
        const float * lg = llama_get_logits_ith(ctx, -1);
        int best = 0;
        for (int v = 1; v < n_vocab; ++v) {
            // The strict comparison gives a tie to the lowest id, as argmax in test_neox.cpp does.
            if (lg[v] > lg[best]) best = v;
        }
        out.push_back(best);
        batch.assign(1, best);
    }
    llama_free(ctx);
    llama_model_free(model);
    return out;
}

}  // namespace neox_mpt_llama
