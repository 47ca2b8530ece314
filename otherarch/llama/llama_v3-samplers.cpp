// The llama_v3 samplers that need a context, on the sampling unit's draw, Mirostat truncation and
// guidance: this unit adds the context's generator, its sample counter and its sampling time.
#include "llama_v3-samplers.h"

#include "llama_v3-internal.h"

int32_t llama_v3_sample_token(struct llama_v3_context * ctx, llama_token_data_array * candidates) {
    if (!ctx || !candidates || candidates->size == 0) return -1;
    const int64_t t0 = ggml_time_us();
    const int32_t result = llama_v3_sample_token_rng(candidates, ctx->rng);
    ctx->t_sample_us += ggml_time_us() - t0;
    ctx->n_sample++;
    return result;
}

int32_t llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_token_data_array * candidates, float tau,
                                       float eta, int m, float * mu) {
    if (!ctx || !candidates || !mu || candidates->size == 0) return -1;
    const int64_t t0 = ggml_time_us();
    const int32_t result = llama_v3_sample_token_mirostat_rng(candidates, ctx->rng, (int32_t)ctx->model.hparams.n_vocab,
                                                              tau, eta, m, mu);
    ctx->t_sample_us += ggml_time_us() - t0;
    ctx->n_sample++;
    return result;
}

int32_t llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                          float tau, float eta, float * mu) {
    if (!ctx || !candidates || !mu || candidates->size == 0) return -1;
    const int64_t t0 = ggml_time_us();
    const int32_t result = llama_v3_sample_token_mirostat_v2_rng(candidates, ctx->rng, tau, eta, mu);
    ctx->t_sample_us += ggml_time_us() - t0;
    ctx->n_sample++;
    return result;
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                              struct llama_v3_context * guidance_ctx, float scale) {
    if (!ctx || !guidance_ctx || !candidates) return;
    const int64_t t0 = ggml_time_us();
    const size_t n_vocab = (size_t)llama_v3_n_vocab(ctx);
    // The step writes one candidate per vocabulary entry and reads as many guidance logits: a list
    // of another length, or guidance logits of another vocabulary, are refused.
    if (candidates->size != n_vocab || (size_t)llama_v3_n_vocab(guidance_ctx) != n_vocab ||
        guidance_ctx->logits.size() < n_vocab) {
        LLAMA_V3_LOG_ERROR("%s: the candidates (%zu) and the guidance logits (%zu) must both hold the %zu of the "
                           "vocabulary\n",
                           __func__, candidates->size, guidance_ctx->logits.size(), n_vocab);
        return;
    }
    llama_v3_sample_classifier_free_guidance_logits(candidates, llama_v3_get_logits(guidance_ctx), n_vocab, scale);
    ctx->t_sample_us += ggml_time_us() - t0;
}
