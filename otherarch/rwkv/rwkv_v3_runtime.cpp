// The row of the runtime table for RWKV files of version 101 (format 301): what the service does for
// them at load (vocabulary, state and logits buffers, warm-up) and at evaluation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime.h"
#include "rwkv_v3.h"
#include "rwkv_vocab.h"

// The loaded model: its context and the buffers the service keeps for it.
static rwkv_context * current_rwkv_context = nullptr;
static std::vector<uint8_t> rwkv_state_buffer, rwkv_logits_buffer;
static int rwkv_n_vocab_used = 0;  // token ids with a text that the model can evaluate
static int rwkv_threads = 4;

static void rwkv_v3_release() {
    rwkv_free(current_rwkv_context);
    current_rwkv_context = nullptr;
    std::vector<uint8_t>().swap(rwkv_state_buffer);
    std::vector<uint8_t>().swap(rwkv_logits_buffer);
    rwkv_n_vocab_used = 0;
}

static LoadOutcome rwkv_v3_load(FileFormat, const runtime_load_settings & s) {
    rwkv_v3_release();
    // Each load reads its own vocabulary: the readers append.
    rwkv_vocab.clear();
    rwkv_threads = std::max(1, s.threads);
    current_rwkv_context = rwkv_init_from_file(s.model_path.c_str(), (uint32_t)rwkv_threads);
    if (current_rwkv_context == nullptr) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", s.model_path.c_str());
        return LOAD_FAILED;
    }
    if (s.gpu_layers > 0) rwkv_gpu_offload_layers(current_rwkv_context, (uint32_t)s.gpu_layers);

    const size_t n_vocab = rwkv_get_n_vocab(current_rwkv_context);
    printf("\nDetected Vocab: %zu", n_vocab);
    bool have_vocab;
    if (n_vocab > 60000) {
        printf("\nUsing WORLD TOKENIZER");
        have_vocab = read_rwkv_world_vocab();
    } else {
        have_vocab = read_rwkv_vocab();
    }
    if (!have_vocab) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", s.model_path.c_str());
        rwkv_v3_release();
        return LOAD_FAILED;
    }
    // Only ids the model has logits for get a text: a longer vocabulary file (or its final empty
    // entry) must not let the tokenizer or the sampler reach past them.
    const size_t n = rwkv_vocab.size();
    const size_t used = std::min(n, n_vocab);
    for (size_t i = 0; i < used; ++i) {
        shared_vocab.text_to_id[rwkv_vocab[i]] = (int)i;
        shared_vocab.id_to_text[(int)i] = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", (unsigned)n);
    rwkv_n_vocab_used = (int)used;

    const size_t state_bytes = (size_t)rwkv_get_state_buffer_element_count(current_rwkv_context) * sizeof(float) + 512;
    const size_t logits_bytes = (size_t)rwkv_get_logits_buffer_element_count(current_rwkv_context) * sizeof(float) + 512;
    printf("\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n", (unsigned long)state_bytes, (unsigned long)logits_bytes);
    rwkv_state_buffer.assign(state_bytes, 0);
    rwkv_logits_buffer.assign(logits_bytes, 0);
    rwkv_state_out(current_rwkv_context) = (float *)rwkv_state_buffer.data();
    rwkv_logits_out(current_rwkv_context) = (float *)rwkv_logits_buffer.data();
    rwkv_state_in(current_rwkv_context) = nullptr;

    if (!rwkv_eval(current_rwkv_context, (uint32_t)rwkv_threads, 0, nullptr, rwkv_state_out(current_rwkv_context),
                   rwkv_logits_out(current_rwkv_context))) {
        printf("\nError: RWKV Init Eval Failed!\n");
    }
    return LOAD_OK;
}

static int rwkv_v3_n_vocab() { return rwkv_n_vocab_used; }

static int rwkv_v3_eos(int) { return 0; }

// Evaluates a batch after the n_past tokens the state holds (n_past 0: from a fresh state). A batch
// of several tokens runs as sequences of at most the length whose graph fits.
static bool rwkv_v3_eval(const std::vector<int> & tokens, int n_past, int n_threads, bool want_logits) {
    rwkv_context * ctx = current_rwkv_context;
    if (ctx == nullptr || tokens.empty()) return false;
    float *& state_in = rwkv_state_in(ctx);
    float * state_out = rwkv_state_out(ctx);
    if (n_past == 0) state_in = nullptr;
    const size_t max_len = rwkv_get_max_sequence_len(ctx);
    size_t done = 0;
    while (done < tokens.size()) {
        const size_t left = tokens.size() - done;
        const size_t n = max_len > 1 ? std::min(left, max_len) : 1;
        float * logits = done + n == tokens.size() && want_logits ? rwkv_logits_out(ctx) : nullptr;
        bool ok;
        if (n > 1) {
            std::vector<uint32_t> run(tokens.begin() + (long)done, tokens.begin() + (long)(done + n));
            ok = rwkv_eval_sequence(ctx, (uint32_t)n_threads, run.data(), n, state_in, state_out, logits);
        } else {
            ok = rwkv_eval(ctx, (uint32_t)n_threads, (uint32_t)tokens[done], state_in, state_out, logits);
        }
        if (!ok) return false;
        state_in = state_out;
        done += n;
    }
    return true;
}

static float * rwkv_v3_logits() { return current_rwkv_context ? rwkv_logits_out(current_rwkv_context) : nullptr; }

const runtime_ops rwkv_v3_runtime = {
    "RWKV",
    {/*default_eval_batch*/ 64, /*default_prompt_chunk*/ 64, /*large_prompt_batches*/ false,
     /*large_batch_cap*/ 0, /*recurrent_state*/ true, /*max_context*/ 16384, /*rope_from_training*/ false},
    rwkv_v3_load,
    rwkv_v3_release,
    rwkv_v3_n_vocab,
    nullptr,  // tokens through the service's tokenizer over shared_vocab
    nullptr,
    rwkv_v3_eos,
    rwkv_v3_eval,
    rwkv_v3_logits,
    nullptr,
    nullptr,
};
