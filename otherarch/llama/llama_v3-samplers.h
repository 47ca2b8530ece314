// The llama_v3 samplers that need a context: the random draw and Mirostat (the context's generator
// and counters) and classifier-free guidance (a guidance context's logits). The filters and
// transforms are the sampling unit's (llama_v3-sampling.h), on the same candidate list.
#pragma once

#include "llama_v3-sampling.h"
#include "llama_v3.h"

extern "C" {
LLAMA_V3_API int32_t llama_v3_sample_token(struct llama_v3_context * ctx, llama_token_data_array * candidates);
LLAMA_V3_API int32_t llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                                    float tau, float eta, int m, float * mu);
LLAMA_V3_API int32_t llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                       llama_token_data_array * candidates, float tau, float eta,
                                                       float * mu);
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_token_data_array * candidates,
                                                           struct llama_v3_context * guidance_ctx, float scale);
}
