// The MPT row of the runtime table (format 500): the service's load branch with its warm-up, the
// evaluation call and the record the service holds for this format.
#include <cstdio>

#include "mpt_model.h"
#include "runtime.h"

static bool mpt_loaded = false;
static std::vector<float> mpt_logits_store;

static void mpt_release() {
    mpt_free(loaded_mpt);
    mpt_loaded = false;
    mpt_logits_store.clear();
}

static LoadOutcome mpt_load(FileFormat, const runtime_load_settings & s) {
    mpt_release();
    loaded_mpt = mpt_model();
    loaded_mpt.hparams.n_ctx = s.n_ctx;
    if (!mpt_model_load(s.model_path, loaded_mpt, shared_vocab, s.gpu_layers)) {
        fprintf(stderr, "gpttype_load_model: failed to load model from '%s'\n", s.model_path.c_str());
        mpt_release();
        return LOAD_FAILED;
    }
    mpt_loaded = true;
    work_bytes_per_token = 0;
    // Warm-up: measures the work memory per token; its result is not tested.
    mpt_eval(loaded_mpt, s.threads, 0, {0, 1, 2, 3}, mpt_logits_store, false, work_bytes_per_token, true);
    return LOAD_OK;
}

static int mpt_n_vocab() { return mpt_loaded ? loaded_mpt.hparams.n_vocab : 0; }
static int mpt_context_limit() { return mpt_loaded ? loaded_mpt.hparams.n_ctx : 0; }

static bool mpt_eval_batch(const std::vector<int> & tokens, int n_past, int n_threads, bool /*want_logits*/) {
    return mpt_loaded && mpt_eval(loaded_mpt, n_threads, n_past, tokens, mpt_logits_store, false, work_bytes_per_token, true);
}

static float * mpt_logits() { return mpt_logits_store.empty() ? nullptr : mpt_logits_store.data(); }

const runtime_ops mpt_runtime = {
    "MPT",
    {/*default_eval_batch*/ 8, /*default_prompt_chunk*/ 8, /*large_prompt_batches*/ true,
     /*large_batch_cap*/ 256, /*recurrent_state*/ false, /*max_context*/ 16384, /*rope_from_training*/ false},
    mpt_load, mpt_release, mpt_n_vocab, nullptr, nullptr, nullptr, mpt_eval_batch, mpt_logits, nullptr, nullptr,
    mpt_context_limit};
