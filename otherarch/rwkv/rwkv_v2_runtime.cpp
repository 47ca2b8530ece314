// The service's row for version 100 RWKV files (format 300): load through rwkv_v2 with the
// vocabulary file and the recurrent-state buffers, warm-up, and one evaluation per token with the
// state carried in the service-owned buffers.
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime.h"
#include "rwkv_v2.h"
#include "rwkv_vocab.h"

namespace {

rwkv_v2_context * current_rwkv_v2_context = nullptr;
// The state and logits buffers handed to the context (element counts x 4 + 512 bytes each).
std::vector<float> state_buffer, logits_buffer;
// Logits of the last evaluation, one per vocabulary entry in use.
std::vector<float> last_logits;

void rwkv_v2_row_release() {
    rwkv_v2_free(current_rwkv_v2_context);
    current_rwkv_v2_context = nullptr;
    state_buffer.clear();
    logits_buffer.clear();
    last_logits.clear();
}

LoadOutcome rwkv_v2_row_load(FileFormat, const runtime_load_settings & s) {
    rwkv_v2_row_release();
    // A second load must not append to the texts of the first.
    rwkv_vocab.clear();
    current_rwkv_v2_context = rwkv_v2_init_from_file(s.model_path.c_str(), (uint32_t)s.threads);
    if (current_rwkv_v2_context == nullptr) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", s.model_path.c_str());
        return LOAD_FAILED;
    }
    if (!read_rwkv_vocab()) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", s.model_path.c_str());
        rwkv_v2_row_release();
        return LOAD_FAILED;
    }
    rwkv_v2_context * ctx = current_rwkv_v2_context;
    const uint32_t state_count = rwkv_v2_get_state_buffer_element_count(ctx);
    const uint32_t logits_count = rwkv_v2_get_logits_buffer_element_count(ctx);

    // Ids past the model's vocabulary have no logits: the texts of a longer vocabulary file stop
    // at n_vocab, so no such id can be tokenized, sampled or read.
    const size_t n = rwkv_vocab.size() < logits_count ? rwkv_vocab.size() : logits_count;
    for (size_t i = 0; i < n; i++) {
        shared_vocab.text_to_id[rwkv_vocab[i]] = (int)i;
        shared_vocab.id_to_text[(int)i] = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", (unsigned)rwkv_vocab.size());
    last_logits.assign(n, 0.0f);

    state_buffer.assign((size_t)state_count + 512 / sizeof(float), 0.0f);
    logits_buffer.assign((size_t)logits_count + 512 / sizeof(float), 0.0f);
    printf("\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n", (unsigned long)state_count * 4 + 512,
           (unsigned long)logits_count * 4 + 512);
    ctx->state_out = state_buffer.data();
    ctx->logits_out = logits_buffer.data();
    ctx->state_in = nullptr;

    if (!rwkv_v2_eval(ctx, 0, nullptr, ctx->state_out, ctx->logits_out)) {
        printf("\nError: RWKV old Init Eval Failed!\n");
    }
    std::memcpy(last_logits.data(), ctx->logits_out, n * sizeof(float));
    return LOAD_OK;
}

int rwkv_v2_row_n_vocab() { return (int)last_logits.size(); }

// The state after n_past tokens is in state_out; n_past 0 starts from a fresh state.
bool rwkv_v2_row_eval(const std::vector<int> & tokens, int n_past, int, bool) {
    rwkv_v2_context * ctx = current_rwkv_v2_context;
    if (ctx == nullptr) return false;
    ctx->state_in = n_past == 0 ? nullptr : ctx->state_out;
    for (int token : tokens) {
        if (!rwkv_v2_eval(ctx, token, ctx->state_in, ctx->state_out, ctx->logits_out)) return false;
        ctx->state_in = ctx->state_out;
    }
    std::memcpy(last_logits.data(), ctx->logits_out, last_logits.size() * sizeof(float));
    return true;
}

float * rwkv_v2_row_logits() { return last_logits.empty() ? nullptr : last_logits.data(); }

}  // namespace

const runtime_ops rwkv_v2_runtime = {
    "RWKV",
    {/*default_eval_batch*/ 1, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ false,
     /*large_batch_cap*/ 0, /*recurrent_state*/ true, /*max_context*/ 16384, /*rope_from_training*/ false},
    rwkv_v2_row_load,
    rwkv_v2_row_release,
    rwkv_v2_row_n_vocab,
    nullptr,  // the service's tokenizer over shared_vocab
    nullptr,  // the entry of shared_vocab
    nullptr,  // the family's rule (id 0)
    rwkv_v2_row_eval,
    rwkv_v2_row_logits,
    nullptr,
    nullptr,
};
