// The exported samplers of llama_v2: the shared implementation over llama_v2's candidate list, clock and
// context counters.
#include "llama_v2-samplers-impl.h"
#include "llama_v2.h"
#include "ggml_v2.h"

namespace {

// Binds the templates to this runtime at compile time. add_time, add_sample, rng and n_vocab
// dereference the context, so the templates test it for null before they call them.
struct traits {
    using data = llama_v2_token_data;
    using array = llama_v2_token_data_array;
    using context = llama_v2_context;
    static int64_t now() { return ggml_v2_time_us(); }
    static void add_time(context * ctx, int64_t us) { ctx->sample_time_us += us; }
    static void add_sample(context * ctx) { ctx->sample_count++; }
    // Returned by reference so that a draw advances the context's own generator; a copy would
    // repeat the same draw. This is also the generator that the state blob saves.
    static std::mt19937 & rng(context * ctx) { return ctx->rng; }
    static int n_vocab(context * ctx) { return (int)ctx->model.hparams.n_vocab; }
};
namespace ls = llama_samplers;

}  // namespace

// Fills prob and may reorder the caller's list. A null context is accepted and just leaves the
// time unrecorded.
void llama_v2_sample_softmax(llama_v2_context * ctx, llama_v2_token_data_array * c) { ls::softmax<traits>(ctx, c); }
// Shortens the list by lowering its size; the caller's array is not reallocated.
void llama_v2_sample_top_k(llama_v2_context * ctx, llama_v2_token_data_array * c, int32_t k, size_t min_keep) {
    ls::top_k<traits>(ctx, c, k, min_keep);
}
void llama_v2_sample_top_p(llama_v2_context * ctx, llama_v2_token_data_array * c, float p, size_t min_keep) {
    ls::top_p<traits>(ctx, c, p, min_keep);
}
void llama_v2_sample_tail_free(llama_v2_context * ctx, llama_v2_token_data_array * c, float z, size_t min_keep) {
    ls::tail_free<traits>(ctx, c, z, min_keep);
}
void llama_v2_sample_typical(llama_v2_context * ctx, llama_v2_token_data_array * c, float p, size_t min_keep) {
    ls::typical<traits>(ctx, c, p, min_keep);
}
void llama_v2_sample_temperature(llama_v2_context * ctx, llama_v2_token_data_array * c, float temp) {
    ls::temperature<traits>(ctx, c, temp);
}
void llama_v2_sample_repetition_penalty(llama_v2_context * ctx, llama_v2_token_data_array * c, const int32_t * last_tokens,
                                    size_t last_tokens_size, float penalty) {
    ls::repetition_penalty<traits>(ctx, c, last_tokens, last_tokens_size, penalty);
}
void llama_v2_sample_frequency_and_presence_penalties(llama_v2_context * ctx, llama_v2_token_data_array * c,
                                                  const int32_t * last_tokens, size_t last_tokens_size,
                                                  float alpha_frequency, float alpha_presence) {
    ls::frequency_and_presence_penalties<traits>(ctx, c, last_tokens, last_tokens_size, alpha_frequency,
                                                 alpha_presence);
}
// Works without a context, in which case neither time nor sample count is recorded.
int32_t llama_v2_sample_token_greedy(llama_v2_context * ctx, llama_v2_token_data_array * c) {
    return ls::token_greedy<traits>(ctx, c);
}
// Needs a context for its generator and returns -1 without one.
int32_t llama_v2_sample_token(llama_v2_context * ctx, llama_v2_token_data_array * c) { return ls::token<traits>(ctx, c); }
// *mu is read and updated, so the caller keeps it from one token to the next; m is the number of
// top candidates used for the fit.
int32_t llama_v2_sample_token_mirostat(llama_v2_context * ctx, llama_v2_token_data_array * c, float tau, float eta, int m,
                                   float * mu) {
    return ls::token_mirostat<traits>(ctx, c, tau, eta, m, mu);
}
// Takes no m because it cuts by comparing surprise with *mu directly, with no fit.
int32_t llama_v2_sample_token_mirostat_v2(llama_v2_context * ctx, llama_v2_token_data_array * c, float tau, float eta, float * mu) {
    return ls::token_mirostat_v2<traits>(ctx, c, tau, eta, mu);
}
