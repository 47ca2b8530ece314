// The llama_v3 grammar interface on the sampling unit's grammar engine: token texts come from the
// context's vocabulary, the time spent goes to its sampling counter.
#include "llama_v3-grammar-api.h"

#include <cstring>

#include "llama_v3-internal.h"

void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                             const struct llama_v3_grammar * grammar) {
    if (!ctx || !candidates || !grammar) return;
    const int64_t t0 = ggml_time_us();
    const llama_v3_token eos = llama_v3_token_eos();
    // The engine reads texts by id: hand it the live candidates renumbered by slot, with their
    // texts in that order (a token without text has an empty one, which is never allowed).
    const size_t n = candidates->size;
    std::vector<llama_token_data> view(n);
    std::vector<std::string> texts(n);
    int32_t eos_slot = -1;
    for (size_t i = 0; i < n; ++i) {
        const llama_v3_token id = candidates->data[i].id;
        view[i] = candidates->data[i];
        view[i].id = (int32_t)i;
        if (id == eos && eos_slot < 0) eos_slot = (int32_t)i;
        const char * text = llama_v3_token_to_str(ctx, id);
        if (text) texts[i] = text;
    }
    llama_token_data_array arr = {view.data(), n, -1, candidates->sorted};
    llama_v3_grammar_filter_texts(grammar, &arr, texts.data(), texts.size(), eos_slot, nullptr);
    for (size_t i = 0; i < n; ++i) {
        // An end-of-stream token past the first is filtered like it too.
        if (candidates->data[i].id == eos && (int32_t)i != eos_slot) {
            if (!llama_v3_grammar_is_finished(grammar)) candidates->data[i].logit = -INFINITY;
            continue;
        }
        candidates->data[i].logit = view[i].logit;
    }
    ctx->t_sample_us += ggml_time_us() - t0;
}

void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                   llama_v3_token token) {
    if (!ctx || !grammar) return;
    const int64_t t0 = ggml_time_us();
    if (token == llama_v3_token_eos()) {
        if (llama_v3_grammar_is_finished(grammar)) return;
        LLAMA_V3_LOG_ERROR("%s: end of stream before the grammar is complete; the grammar is unchanged\n", __func__);
        return;
    }
    const char * text = llama_v3_token_to_str(ctx, token);
    if (!text) {
        LLAMA_V3_LOG_ERROR("%s: token %d has no text; the grammar is unchanged\n", __func__, token);
        return;
    }
    if (!llama_v3_grammar_accept_text(grammar, text, strlen(text))) {
        LLAMA_V3_LOG_ERROR("%s: token %d ('%s') leaves the grammar no way to continue; the grammar is unchanged\n",
                           __func__, token, text);
        return;
    }
    ctx->t_sample_us += ggml_time_us() - t0;
}
