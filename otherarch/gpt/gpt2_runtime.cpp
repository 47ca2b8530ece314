// The GPT-2 rows of the runtime table (formats 200 to 203): the service's load branch with its
// warm-up, the evaluation call and the records the service holds for these formats.
#include <cstdio>

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "gpt2_model.h"
#include "runtime.h"

// Runs whichever GPT-2 generation is loaded behind one set of functions. gpt2_load frees the
// previous model, picks the loader by format, records that format in gpt2_format and runs a
// warm-up batch; from then on evaluation, vocabulary size and context limit are dispatched on the
// recorded number. The three table rows at the end share these functions and statics, so loading
// through one row frees a model loaded through another.
gpt2_v1_model loaded_gpt2_v1;
gpt2_v2_model loaded_gpt2_v2;
gpt2_model loaded_gpt2_v3;

// Zero means no model: the size queries then answer 0 and evaluation returns false. It is set only
// after a loader has succeeded.
static int gpt2_format = 0;
static std::vector<float> gpt2_logits_store;

// Also runs at the start of a load and after a failed one, so it has to cope with records that
// hold nothing; nulling each context keeps a repeated call from freeing it twice. The evaluators'
// static work buffers are left alone and serve the next model.
static void gpt2_release() {
    if (loaded_gpt2_v1.tensor_context) ggml_v1_free(loaded_gpt2_v1.tensor_context);
    if (loaded_gpt2_v2.tensor_context) ggml_v2_free(loaded_gpt2_v2.tensor_context);
    if (loaded_gpt2_v3.tensor_context) ggml_free(loaded_gpt2_v3.tensor_context);
    loaded_gpt2_v3.repacked.reset();
    loaded_gpt2_v1.tensor_context = nullptr;
    loaded_gpt2_v2.tensor_context = nullptr;
    loaded_gpt2_v3.tensor_context = nullptr;
    gpt2_format = 0;
    gpt2_logits_store.clear();
}

static bool gpt2_run(int format, const std::vector<int> & tokens, int n_past, int n_threads) {
    switch (format) {
        case FF_GPT2_1:
            return legacy_gpt2_eval(loaded_gpt2_v1, n_threads, n_past, tokens, gpt2_logits_store, work_bytes_per_token,
                                    (FileFormat)format);
        case FF_GPT2_2:
        case FF_GPT2_3:
            return gpt2_v2_eval(loaded_gpt2_v2, n_threads, n_past, tokens, gpt2_logits_store, work_bytes_per_token,
                                (FileFormat)format);
        case FF_GPT2_4:
            return gpt2_eval(loaded_gpt2_v3, n_threads, n_past, tokens, gpt2_logits_store, work_bytes_per_token, true);
        default: return false;
    }
}

static LoadOutcome gpt2_load(FileFormat format, const runtime_load_settings & s) {
    gpt2_release();
    loaded_gpt2_v1.hparams.n_ctx = loaded_gpt2_v2.hparams.n_ctx = loaded_gpt2_v3.hparams.n_ctx = s.n_ctx;
    LoadOutcome r = LOAD_FAILED;
    if (format == FF_GPT2_1) {
        r = legacy_gpt2_model_load(s.model_path, loaded_gpt2_v1, shared_vocab, format);
    } else if (format == FF_GPT2_2 || format == FF_GPT2_3) {
        // Both formats use the same loader and record; this switch, true only for FF_GPT2_3, has
        // to be set before the load starts.
        SetQuantsUnshuffled(format == FF_GPT2_3);
        r = gpt2_v2_model_load(s.model_path, loaded_gpt2_v2, shared_vocab, format, s.gpu_layers);
    } else if (format == FF_GPT2_4) {
        r = gpt2_model_load(s.model_path, loaded_gpt2_v3, shared_vocab, format, s.gpu_layers);
    }
    if (r == LOAD_FAILED) {
        fprintf(stderr, "gpttype_load_model: failed to load model from '%s'\n", s.model_path.c_str());
        gpt2_release();
        return LOAD_FAILED;
    }
    if (r == LOAD_RETRY) {
        printf("\nTensor Transposition Detected! Retrying GPT-2 model loading...");
        gpt2_release();
        return LOAD_RETRY;
    }
    gpt2_format = format;
    // The evaluators measure only while this is 0, so without the reset the previous model's
    // figure would stay. The four warm-up tokens then give the memory used divided by 4.
    work_bytes_per_token = 0;
    gpt2_run(format, {0, 1, 2, 3}, 0, s.threads);  // warm-up: measures the work memory per token
    return LOAD_OK;
}

static int gpt2_n_vocab() {
    switch (gpt2_format) {
        case FF_GPT2_1: return loaded_gpt2_v1.hparams.n_vocab;
        case FF_GPT2_2:
        case FF_GPT2_3: return loaded_gpt2_v2.hparams.n_vocab;
        case FF_GPT2_4: return loaded_gpt2_v3.hparams.n_vocab;
        default: return 0;
    }
}

static bool gpt2_eval_batch(const std::vector<int> & tokens, int n_past, int n_threads, bool /*want_logits*/) {
    return gpt2_format != 0 && gpt2_run(gpt2_format, tokens, n_past, n_threads);
}

// The position table has the file's n_ctx rows: no position past it can be evaluated.
static int gpt2_context_limit() {
    switch (gpt2_format) {
        case FF_GPT2_1: return loaded_gpt2_v1.hparams.n_ctx;
        case FF_GPT2_2:
        case FF_GPT2_3: return loaded_gpt2_v2.hparams.n_ctx;
        case FF_GPT2_4: return loaded_gpt2_v3.hparams.n_ctx;
        default: return 0;
    }
}

// The pointer leads into the store itself, so the next evaluation or a release can invalidate it.
static float * gpt2_logits() { return gpt2_logits_store.empty() ? nullptr : gpt2_logits_store.data(); }

#define GPT2_ROW(large)                                                                                     \
    {"GPT-2",                                                                                               \
     {/*default_eval_batch*/ 8, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ large,                \
      /*large_batch_cap*/ 256, /*recurrent_state*/ false, /*max_context*/ 16384, /*rope_from_training*/ false}, \
     gpt2_load, gpt2_release, gpt2_n_vocab, nullptr, nullptr, nullptr, gpt2_eval_batch, gpt2_logits, nullptr, nullptr, \
     gpt2_context_limit}

// The rows differ only in large_prompt_batches, which is off for the first generation.
const runtime_ops gpt2_v1_runtime = GPT2_ROW(false);
const runtime_ops gpt2_v2_runtime = GPT2_ROW(true);
const runtime_ops gpt2_v3_runtime = GPT2_ROW(true);
