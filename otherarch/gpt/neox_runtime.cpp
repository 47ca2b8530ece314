// The GPT-NeoX rows of the runtime table (formats 400 to 406): the service's load branch with its
// warm-up and the probe that tells the older sequential-residual files from the parallel ones, the
// evaluation call and the records the service holds for these formats.
#include <cmath>
#include <cstdio>

#include "ggml-backend.h"
#include "ggml_v2.h"
#include "neox_model.h"
#include "runtime.h"

// Holds the one GPT-NeoX model loaded at a time and routes each call to the second- or
// third-generation evaluator by its format number. A load clears both records, reads the file,
// runs a warm-up batch and, for format 401, a probe that may turn the result into a retry. Logits
// from each run, warm-up and probe included, land in one shared buffer, so a result lasts only
// until the next run. The format is set only after a successful load, and the query and evaluation
// calls treat 0 as no model.
static int neox_format = 0;  // format of the loaded model (0: none)
static std::vector<float> neox_logits_store;

// Clearing the pointers makes a second call harmless, which matters because neox_load calls this
// at its start and again on failure. The repacked matrices are dropped while the context still
// exists. Other tensor pointers in the records keep their old values until neox_load replaces the
// records.
static void neox_release() {
    if (loaded_neox_v2.tensor_context) ggml_v2_free(loaded_neox_v2.tensor_context);
    loaded_neox_v3.repacked.reset();
    if (loaded_neox_v3.tensor_context) ggml_free(loaded_neox_v3.tensor_context);
    loaded_neox_v2.tensor_context = nullptr;
    loaded_neox_v3.tensor_context = nullptr;
    neox_format = 0;
    neox_logits_store.clear();
}

// Relies on the five format constants being consecutive. Format 0 also answers false, so callers
// check for a loaded model first.
static bool neox_is_v2(int format) { return format >= FF_NEOX_1 && format <= FF_NEOX_5; }

static bool neox_run(int format, const std::vector<int> & tokens, int n_past, int n_threads) {
    if (neox_is_v2(format)) {
        return gpt_neox_v2_eval(loaded_neox_v2, n_threads, n_past, tokens, neox_logits_store, work_bytes_per_token);
    }
    return gpt_neox_eval(loaded_neox_v3, n_threads, n_past, tokens, neox_logits_store, work_bytes_per_token, true);
}

// An older RedPajama file stored as 401 runs its layers with sequential residuals: asked to continue
// "1 2 3 4 5 6 7" with the sequential form, such a model answers 8.
static bool neox_probe_says_sequential(int n_threads) {
    // The warm-up's logits must be present and its first one a number; otherwise the probe gives
    // no verdict and the model keeps its parallel form.
    if (neox_logits_store.empty() || std::isnan(neox_logits_store[0])) return false;
    const std::vector<int> probe = gpt_tokenize(shared_vocab, "1 2 3 4 5 6 7");
    if (probe.empty()) return false;
    gpt_neox_hparams & hp = loaded_neox_v2.hparams;
    const int32_t saved = hp.par_res;
    // The flag is switched for this run only and restored before the result is looked at, so each
    // exit below leaves the record as it was.
    hp.par_res = 0;
    const bool ok = neox_run(FF_NEOX_2, probe, 0, n_threads);
    hp.par_res = saved;
    if (!ok || neox_logits_store.empty()) return false;
    size_t best = 0;
    for (size_t i = 1; i < neox_logits_store.size(); ++i) {
        // On a tie the lower token id wins.
        if (neox_logits_store[i] > neox_logits_store[best]) best = i;
    }
    auto it = shared_vocab.id_to_text.find((int)best);
    const std::string text = it == shared_vocab.id_to_text.end() ? std::string() : it->second;
    // The token may carry a leading space: "8" matches at 0 and " 8" at 1. An unknown id gives an
    // empty text, which does not match.
    const size_t at = text.find('8');
    return at == 0 || at == 1;
}

static LoadOutcome neox_load(FileFormat format, const runtime_load_settings & s) {
    // Release comes first: assigning fresh records would otherwise lose the old context pointers
    // without freeing them.
    neox_release();
    loaded_neox_v2 = gpt_neox_v2_model();
    loaded_neox_v3 = gpt_neox_model();
    loaded_neox_v2.hparams.n_ctx = loaded_neox_v3.hparams.n_ctx = s.n_ctx;
    loaded_neox_v3.hparams.rope_freq_base = s.rope_base;
    loaded_neox_v3.hparams.rope_freq_scale = s.rope_scale;

    LoadOutcome r;
    if (neox_is_v2(format)) {
        // Set for each second-generation load, in either direction, so a previous model's setting
        // does not carry over.
        SetQuantsUnshuffled(format == FF_NEOX_4 || format == FF_NEOX_5);
        r = gpt_neox_v2_model_load(s.model_path, loaded_neox_v2, shared_vocab, format);
    } else {
        r = gpt_neox_model_load(s.model_path, loaded_neox_v3, shared_vocab, format, s.gpu_layers);
    }
    if (r == LOAD_FAILED) {
        fprintf(stderr, "gpttype_load_model: failed to load model from '%s'\n", s.model_path.c_str());
        neox_release();
        return LOAD_FAILED;
    }
    if (r == LOAD_RETRY) {
        printf("\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...");
        neox_release();
        return LOAD_RETRY;
    }
    neox_format = format;
    // Bytes per token measured for an earlier model must not size this one's work memory.
    work_bytes_per_token = 0;
    neox_run(format, {0, 1, 2, 3}, 0, s.threads);  // warm-up: measures the work memory per token
    // The probe needs the warm-up's logits, so it cannot move above it. This function does not
    // pick another format; it only reports the retry.
    if (format == FF_NEOX_2 && neox_probe_says_sequential(s.threads)) {
        printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n");
        neox_release();
        return LOAD_RETRY;
    }
    return LOAD_OK;
}

static int neox_n_vocab() {
    if (neox_format == 0) return 0;
    return neox_is_v2(neox_format) ? loaded_neox_v2.hparams.n_vocab : loaded_neox_v3.hparams.n_vocab;
}

static int neox_context_limit() {
    if (neox_format == 0) return 0;
    return neox_is_v2(neox_format) ? loaded_neox_v2.hparams.n_ctx : loaded_neox_v3.hparams.n_ctx;
}

static bool neox_eval_batch(const std::vector<int> & tokens, int n_past, int n_threads, bool /*want_logits*/) {
    return neox_format != 0 && neox_run(neox_format, tokens, n_past, n_threads);
}

// The pointer refers to the shared buffer, so it must be fetched again after each evaluation.
static float * neox_logits() { return neox_logits_store.empty() ? nullptr : neox_logits_store.data(); }

#define NEOX_ROW                                                                                           \
    {"GPT-NEO-X",                                                                                          \
     {/*default_eval_batch*/ 8, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ true,                \
      /*large_batch_cap*/ 256, /*recurrent_state*/ false, /*max_context*/ 16384, /*rope_from_training*/ false}, \
     neox_load, neox_release, neox_n_vocab, nullptr, nullptr, nullptr, neox_eval_batch, neox_logits, nullptr, \
     nullptr, neox_context_limit}

// Both rows hold the same functions and share the state above, so loading through one releases a
// model loaded through the other.
const runtime_ops neox_v2_runtime = NEOX_ROW;
const runtime_ops neox_v3_runtime = NEOX_ROW;
