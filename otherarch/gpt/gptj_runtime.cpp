// The GPT-J rows of the runtime table (formats 100 to 104): the service's load branch with its
// warm-up checks, the evaluation call and the records the service holds for these formats.
#include <cmath>
#include <cstdio>

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "gptj_model.h"
#include "runtime.h"

// Loads GPT-J files for the service, evaluates token batches and hands out the logits. The three
// records, the loaded format and the logits store are shared by all functions here, and
// gptj_format selects the record that evaluations and size queries use. A load first releases the
// old model, sets the requested context, fills the record of its generation and then runs a
// warm-up that can still turn success into a retry. The rows at the end publish these functions to
// the service.
gptj_v1_model loaded_gptj_v1;
gptj_v2_model loaded_gptj_v2;
gptj_model loaded_gptj_v3;

static int gptj_format = 0;  // format of the loaded model (0: none)
static std::vector<float> gptj_logits_store;

// Can be called repeatedly, and on a partly finished load, because each context is tested before
// it is freed and nulled afterwards.
static void gptj_release() {
    if (loaded_gptj_v1.tensor_context) ggml_v1_free(loaded_gptj_v1.tensor_context);
    if (loaded_gptj_v2.tensor_context) ggml_v2_free(loaded_gptj_v2.tensor_context);
    if (loaded_gptj_v3.tensor_context) ggml_free(loaded_gptj_v3.tensor_context);
    loaded_gptj_v3.repacked.reset();
    loaded_gptj_v1.tensor_context = nullptr;
    loaded_gptj_v2.tensor_context = nullptr;
    loaded_gptj_v3.tensor_context = nullptr;
    gptj_format = 0;
    gptj_logits_store.clear();
}

// Takes the format as an argument and writes to the shared logits store, so each call replaces the
// previous result.
static bool gptj_run(int format, const std::vector<int> & tokens, int n_past, int n_threads) {
    if (format == FF_GPTJ_1 || format == FF_GPTJ_2) {
        return legacy_gptj_eval(loaded_gptj_v1, n_threads, n_past, tokens, gptj_logits_store, work_bytes_per_token,
                                (FileFormat)format);
    }
    if (format == FF_GPTJ_3 || format == FF_GPTJ_4) {
        return gptj_v2_eval(loaded_gptj_v2, n_threads, n_past, tokens, gptj_logits_store, work_bytes_per_token);
    }
    if (format == FF_GPTJ_5) {
        return gptj_eval(loaded_gptj_v3, n_threads, n_past, tokens, gptj_logits_store, work_bytes_per_token, true);
    }
    return false;
}

static LoadOutcome gptj_load(FileFormat format, const runtime_load_settings & s) {
    gptj_release();
    // Must precede the load, which overwrites the field with the file's value; only the third
    // generation compares the two.
    loaded_gptj_v1.hparams.n_ctx = loaded_gptj_v2.hparams.n_ctx = loaded_gptj_v3.hparams.n_ctx = s.n_ctx;
    loaded_gptj_v3.hparams.rope_freq_base = s.rope_base;
    loaded_gptj_v3.hparams.rope_freq_scale = s.rope_scale;

    // A format that matches no branch ends as a failure.
    LoadOutcome r = LOAD_FAILED;
    if (format == FF_GPTJ_1 || format == FF_GPTJ_2) {
        r = legacy_gptj_model_load(s.model_path, loaded_gptj_v1, shared_vocab, format);
    } else if (format == FF_GPTJ_3 || format == FF_GPTJ_4) {
        // Set for both formats, so a format 3 file does not inherit the setting of a format 4 file
        // loaded earlier.
        SetQuantsUnshuffled(format == FF_GPTJ_4);
        r = gptj_v2_model_load(s.model_path, loaded_gptj_v2, shared_vocab, s.gpu_layers);
    } else if (format == FF_GPTJ_5) {
        r = gptj_model_load(s.model_path, loaded_gptj_v3, shared_vocab, s.gpu_layers);
    }
    if (r == LOAD_FAILED) {
        fprintf(stderr, "gpttype_load_model: failed to load model from '%s'\n", s.model_path.c_str());
        gptj_release();
        return LOAD_FAILED;
    }
    if (r == LOAD_RETRY) {
        printf("\nTensor Transposition Detected! Retrying GPT-J model loading...");
        gptj_release();
        return LOAD_RETRY;
    }
    gptj_format = format;
    // The previous model's measurement does not apply to this one.
    work_bytes_per_token = 0;

    // Warm-up: it measures the work memory per token and shows whether the weights were read in the
    // layout they were written in.
    auto bad_logits = [&]() {
        printf("\nBad Logits detected! Retrying GPT-J model loading...");
        gptj_release();
        return LOAD_RETRY;
    };
    if (format == FF_GPTJ_1 || format == FF_GPTJ_2) {
        gptj_run(format, {0, 1, 2, 3}, 0, s.threads);
        // Only a NaN in the first logit rejects the load here; the second prompt below is for the
        // later formats.
        if (!gptj_logits_store.empty() && std::isnan(gptj_logits_store[0])) return bad_logits();
        return LOAD_OK;
    }
    gptj_run(format, {0, 1, 2, 3}, 0, s.threads);
    // A copy, because the next run overwrites the store that b refers to.
    const std::vector<float> a = gptj_logits_store;
    gptj_run(format, {4, 5, 6, 7}, 0, s.threads);
    const std::vector<float> & b = gptj_logits_store;
    if (b.empty()) return LOAD_OK;
    if (std::isnan(b[0])) return bad_logits();
    // Guarantees that indices 0 to 4 exist in both arrays for the comparison below.
    if (a.size() <= 4 || b.size() <= 4 || a.size() != b.size()) {
        printf("\nError: Logit array sizes are bad!\n");
        return LOAD_OK;
    }
    bool same = true;
    // Two different prompts should not give the same logits; if the first five all match, the
    // weights are taken as misread.
    for (int i = 0; i < 5; ++i) same = same && a[i] == b[i];
    if (same) return bad_logits();
    return LOAD_OK;
}

static int gptj_n_vocab() {
    switch (gptj_format) {
        case FF_GPTJ_1:
        case FF_GPTJ_2: return loaded_gptj_v1.hparams.n_vocab;
        case FF_GPTJ_3:
        case FF_GPTJ_4: return loaded_gptj_v2.hparams.n_vocab;
        case FF_GPTJ_5: return loaded_gptj_v3.hparams.n_vocab;
        default: return 0;
    }
}

// The first two generations size their memories by the file's n_ctx, the third by the larger of it
// and the requested context: no position past it can be evaluated.
static int gptj_context_limit() {
    switch (gptj_format) {
        case FF_GPTJ_1:
        case FF_GPTJ_2: return loaded_gptj_v1.hparams.n_ctx;
        case FF_GPTJ_3:
        case FF_GPTJ_4: return loaded_gptj_v2.hparams.n_ctx;
        case FF_GPTJ_5: return loaded_gptj_v3.hparams.n_ctx;
        default: return 0;
    }
}

static bool gptj_eval_batch(const std::vector<int> & tokens, int n_past, int n_threads, bool /*want_logits*/) {
    return gptj_format != 0 && gptj_run(gptj_format, tokens, n_past, n_threads);
}

// The pointer refers to the shared store, so the next evaluation or release may invalidate it.
static float * gptj_logits() { return gptj_logits_store.empty() ? nullptr : gptj_logits_store.data(); }

// Entries are positional and must follow the member order of runtime_ops. The rows differ only in
// large_prompt_batches, which is off for the first generation.
#define GPTJ_ROW(large)                                                                                     \
    {"GPT-J",                                                                                               \
     {/*default_eval_batch*/ 8, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ large,                \
      /*large_batch_cap*/ 256, /*recurrent_state*/ false, /*max_context*/ 16384, /*rope_from_training*/ false}, \
     gptj_load, gptj_release, gptj_n_vocab, nullptr, nullptr, nullptr, gptj_eval_batch, gptj_logits, nullptr, nullptr, \
     gptj_context_limit}

const runtime_ops gptj_v1_runtime = GPTJ_ROW(false);
const runtime_ops gptj_v2_runtime = GPTJ_ROW(true);
const runtime_ops gptj_v3_runtime = GPTJ_ROW(true);
