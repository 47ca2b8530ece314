// Token samplers of the llama_v3 runtime, working in place on llama.cpp's candidate array
// (llama_token_data_array of llama.h). They are shared by the generation service, which calls
// them with a null context, and by the llama_v3 runtime.
//
// Conventions:
// - Every filter changes the array in place: it reorders the live records, changes logits or
//   probabilities and only ever shrinks `size`. Records past `size` are left as they are.
// - `sorted` is true when the live records are known to be in descending logit order.
// - The context argument is accepted for the runtime's flat interface and is not read here
//   (timing is the runtime's business); null is always fine.
// - The draws that need a random generator take it explicitly (C++ interface below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "llama.h"

#ifndef LLAMA_V3_API
#define LLAMA_V3_API __attribute__((visibility("default")))
#endif

struct llama_v3_context;

extern "C" {

// Sorts by descending logit unless already sorted, then sets p = exp(logit - max) / sum.
LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_token_data_array * candidates);

// Keeps the k most likely candidates (k raised to min_keep, capped at size).
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                        int32_t k, size_t min_keep);

// Keeps the smallest prefix whose probability mass reaches p (and at least min_keep).
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                        float p, size_t min_keep);

// Keeps the candidates whose probability is at least p times the largest probability.
LLAMA_V3_API void llama_v3_sample_min_p(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                        float p, size_t min_keep);

// Tail-free sampling: cuts where the normalised second differences of the sorted
// probabilities have summed past z.
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                            float z, size_t min_keep);

// Locally typical sampling: keeps the candidates whose surprise is closest to the entropy
// until their mass exceeds p. The kept records end up ordered by that closeness.
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                          float p, size_t min_keep);

// Divides every live logit by temp (no special values).
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                              float temp);

// Penalises every candidate whose id occurs in the first history_len entries of history.
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_token_data_array * candidates,
                                                     const int32_t * history, size_t history_len, float penalty);

// logit -= count * frequency_penalty + (count > 0) * presence_penalty.
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_token_data_array * candidates,
                                                                   const int32_t * history, size_t history_len,
                                                                   float frequency_penalty, float presence_penalty);

// Id of the first candidate with the highest logit; -1 for an empty array.
LLAMA_V3_API int32_t llama_v3_sample_token_greedy(struct llama_v3_context * ctx, llama_token_data_array * candidates);

} // extern "C"

// In-place log-softmax of n values.
void llama_v3_log_softmax(float * values, size_t n);

// Classifier-free guidance against a guidance model's logits (n_vocab values, overwritten by
// their log-softmax). The candidates must be the full list in id order.
void llama_v3_sample_classifier_free_guidance_logits(llama_token_data_array * candidates, float * guidance_logits,
                                                     size_t n_vocab, float scale);

// Draws a position with probability proportional to weight(i) = data[i].p (as double), using
// two 32-bit outputs of rng per draw; fewer than two records give position 0 and leave rng
// alone. cum is a reusable buffer. Weights that are not finite or sum to zero give position 0.
size_t llama_v3_draw_position(const llama_token_data * data, size_t n, std::mt19937 & rng,
                              std::vector<double> & cum);

// Softmax, then a weighted draw; returns the drawn id (-1 for an empty array).
int32_t llama_v3_sample_token_rng(llama_token_data_array * candidates, std::mt19937 & rng);

// The truncation steps of mirostat: version 1 keeps the top k that a Zipf estimate over the
// first m candidates gives for the surprise bound mu; version 2 keeps the candidates whose
// surprise is within mu (at least one). Both leave the kept candidates with probabilities.
void llama_v3_mirostat_truncate(llama_token_data_array * candidates, int32_t n_vocab, int32_t m, float mu);
void llama_v3_mirostat_v2_truncate(llama_token_data_array * candidates, float mu);

// Mirostat version 1 (Zipf estimate over the first m candidates) and version 2. mu is the
// caller's running surprise bound, updated after the draw. Return the drawn id.
int32_t llama_v3_sample_token_mirostat_rng(llama_token_data_array * candidates, std::mt19937 & rng, int32_t n_vocab,
                                           float tau, float eta, int32_t m, float * mu);
int32_t llama_v3_sample_token_mirostat_v2_rng(llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                                              float eta, float * mu);

// Descending-logit order that places not-a-number logits last (a strict weak order even
// when a transform produced NaN).
struct llama_v3_logit_greater {
    bool operator()(const llama_token_data & a, const llama_token_data & b) const {
        return a.logit > b.logit || (b.logit != b.logit && a.logit == a.logit);
    }
};
