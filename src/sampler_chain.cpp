// The sampler chain of the generation service and its grammar filter.
#include "sampler_chain.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "llama_v3-sampling.h"

namespace {

// The top-k setting as an int32, truncated; not-a-number keeps everything.
int32_t top_k_to_int(float k, int32_t n_vocab) {
    // NaN is the only value that compares unequal to itself, so it must be caught here: the range
    // tests below are both false for it and the cast would then be undefined.
    if (k != k) {
        return n_vocab;
    }
    // This limit is 2^31, one above INT32_MAX, which a float cannot hold exactly. From here up the
    // cast would overflow, so the value is clamped; below it 40.9 simply becomes 40.
    if (k >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (k <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t)k;
}

int32_t float_to_i32_or_min(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t)v;
}

// Softmax and draw; returns the drawn position and fills top_picks.
size_t draw_position(llama_token_data_array * candidates, std::mt19937 & rng, SamplerState & state) {
    llama_v3_sample_softmax(nullptr, candidates);
    state.top_picks.clear();
    // The 0 returned here is no valid position, so callers have to check candidates->size before
    // they index with the result.
    if (candidates->size == 0) {
        return 0;
    }
    const size_t pos = llama_v3_draw_position(candidates->data, candidates->size, rng, state.draw_cum);
    if (state.debug) {
        state.top_picks.push_back(candidates->data[pos]);
        // With pos 2 the list holds positions 2, 0, 1, 3; with pos 7 it holds 7, 0, 1, 2, 3. The
        // drawn candidate is therefore never listed twice.
        for (size_t i = 0; i < 4 && i < candidates->size; ++i) {
            if (i != pos) {
                state.top_picks.push_back(candidates->data[i]);
            }
        }
    }
    return pos;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Filters and draws

void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep) {
    // Written as a negated test so that a NaN setting also turns the filter off.
    if (!(a > 0.0f) || candidates->size <= 1) {
        return;
    }
    llama_v3_sample_softmax(nullptr, candidates);
    const float p0 = candidates->data[0].p;
    // The cut scales with the square of the top probability, so a confident distribution is
    // trimmed harder: with a = 0.2, p0 = 0.5 gives 0.05 while p0 = 0.9 gives 0.162.
    const float threshold = a * p0 * p0;
    for (size_t i = 1; i < candidates->size; ++i) {
        // The softmax left the candidates in descending order, so the first one under the
        // threshold ends the kept range. Only size shrinks; the remaining probabilities no longer
        // sum to 1 until the next softmax.
        if (candidates->data[i].p < threshold && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

// Works in two passes, first marking the ids seen in the window and then adjusting the marked
// candidates, so the cost is window plus candidates rather than their product.
void sample_rep_pen(int32_t n_ctx, int32_t window_len, float penalty, float additive,
                    const std::vector<int32_t> & window_tokens, llama_token_data_array * candidates,
                    std::vector<uint8_t> * scratch) {
    // A zero or negative window_len or n_ctx makes n non-positive and ends the call below. Capping
    // at the window's size keeps end() - n inside the vector.
    int64_t n = std::min<int64_t>(std::min<int64_t>(window_len, n_ctx), (int64_t)window_tokens.size());
    if (n <= 0 || (penalty == 1.0f && additive == 0.0f)) {
        return;
    }
    llama_token_data * d = candidates->data;
    int32_t max_id = -1;
    // Earlier filters may have reordered or dropped candidates, so the largest id is searched for
    // rather than taken from the last entry or the count.
    for (size_t i = 0; i < candidates->size; ++i) {
        max_id = std::max(max_id, d[i].id);
    }
    if (max_id >= 0) {
        // One mark per candidate id that occurs in the window.
        std::vector<uint8_t> local;
        std::vector<uint8_t> & marks = scratch ? *scratch : local;
        // assign also zeroes marks left by a previous call, which matters because the scratch
        // buffer is reused between tokens.
        marks.assign((size_t)max_id + 1, 0);
        for (auto it = window_tokens.end() - n; it != window_tokens.end(); ++it) {
            if (*it >= 0 && *it <= max_id) {
                marks[*it] = 1;
            }
        }
        for (size_t i = 0; i < candidates->size; ++i) {
            if (d[i].id >= 0 && marks[d[i].id]) {
                const float l = d[i].logit;
                // Multiplying negative logits and dividing positive ones moves both downwards when
                // penalty exceeds 1. With penalty 1.25 and additive 0.1, a logit of 2.0 becomes
                // 1.5 and -2.0 becomes -2.6.
                d[i].logit = (l <= 0.0f ? l * penalty : l / penalty) - additive;
            }
        }
    }
    // The penalty can change the ranking, so any order established earlier no longer holds and
    // later steps must sort again.
    candidates->sorted = false;
}

void sample_temperature(llama_token_data_array * candidates, float t) {
    if (t > 0.0f) {
        llama_v3_sample_temperature(nullptr, candidates, t);
    } else {
        // A tiny positive temperature stands in for zero, which cannot be a divisor. It scales the
        // logits by 256 without changing their ranking, and the top-k of 1 then leaves the draw a
        // single candidate.
        llama_v3_sample_temperature(nullptr, candidates, 1.0f / 256.0f);
        llama_v3_sample_top_k(nullptr, candidates, 1, 1);
    }
}

int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng, SamplerState & state) {
    const size_t pos = draw_position(candidates, rng, state);
    return candidates->size ? candidates->data[pos].id : -1;
}

// The draw of both mirostat versions: a weighted draw, then mu follows the observed surprise.
static int32_t draw_mirostat(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                             float * mu, SamplerState & state) {
    // The draw comes first because its softmax recomputes p over the truncated candidates, and the
    // surprise below has to use those values.
    const size_t pos = draw_position(candidates, rng, state);
    if (candidates->size == 0) {
        return -1;
    }
    // Surprise is measured in bits: p = 0.125 gives 3. With tau 5 and eta 0.1, mu then rises by
    // 0.2, which loosens the next truncation; a surprise above tau lowers it.
    const float surprise = -log2f(candidates->data[pos].p);
    *mu = *mu - eta * (surprise - tau);
    return candidates->data[pos].id;
}

int32_t sample_token_mirostat(int32_t n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int32_t m, float * mu, SamplerState & state) {
    // Truncation uses the mu left by the previous token; the draw that follows updates it for the
    // next one.
    llama_v3_mirostat_truncate(candidates, n_vocab, m, *mu);
    return draw_mirostat(candidates, rng, tau, eta, mu, state);
}

int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu, SamplerState & state) {
    llama_v3_mirostat_v2_truncate(candidates, *mu);
    return draw_mirostat(candidates, rng, tau, eta, mu, state);
}

// ---------------------------------------------------------------------------------------------
// Grammar

GrammarState::~GrammarState() {
    free_grammar(*this);
}

// Clearing the pointer lets this run repeatedly, as happens when load_grammar frees the grammar
// and the destructor later runs on the same state.
void free_grammar(GrammarState & g) {
    if (g.grammar) {
        llama_v3_grammar_free(g.grammar);
        g.grammar = nullptr;
    }
}

bool grammar_is_active(const GrammarState & g) {
    return g.grammar != nullptr;
}

bool grammar_is_finished(const GrammarState & g) {
    return llama_v3_grammar_is_finished(g.grammar);
}

bool load_grammar(GrammarState & g, const std::string & text, bool debug) {
    // The old grammar goes before the new text is examined, so a failed load leaves none active
    // instead of silently keeping the previous request's rules.
    free_grammar(g);
    if (text.empty()) {
        return false;
    }
    g.parsed = grammar_parser::parse(text.c_str());
    if (g.parsed.rules.empty()) {
        printf("\nIgnored invalid grammar sampler.");
        fflush(stdout);
        return false;
    }
    const auto root = g.parsed.symbol_ids.find("root");
    // Finding the name is not enough: its id must also index an existing rule, since it is passed
    // on below as the start rule.
    if (root == g.parsed.symbol_ids.end() || root->second >= g.parsed.rules.size()) {
        fprintf(stderr, "grammar: no rule named root\n");
        printf("\nIgnored invalid grammar sampler.");
        fflush(stdout);
        return false;
    }
    if (debug) {
        grammar_parser::print_grammar(stderr, g.parsed);
    }
    std::vector<const llama_v3_grammar_element *> rules = g.parsed.c_rules();
    g.grammar = llama_v3_grammar_init(rules.data(), rules.size(), root->second);
    if (!g.grammar) {
        fprintf(stderr, "grammar: the rules are left-recursive, cannot be used, or allow too many parses at once\n");
        printf("\nIgnored invalid grammar sampler.");
        fflush(stdout);
        return false;
    }
    return true;
}

void sample_grammar(GrammarState & g, llama_token_data_array * candidates,
                    const std::vector<std::string> & token_texts, int32_t eos_id) {
    if (!g.grammar) {
        return;
    }
    llama_v3_grammar_filter_texts(g.grammar, candidates, token_texts.data(), token_texts.size(), eos_id, &g.scratch);
}

bool grammar_accept_token(GrammarState & g, int32_t id, const std::vector<std::string> & token_texts,
                          int32_t eos_id) {
    if (!g.grammar) {
        return true;
    }
    // End-of-stream is settled before the text lookup because it is judged by whether the grammar
    // is finished, not by any text it may have.
    if (id == eos_id) {
        return llama_v3_grammar_is_finished(g.grammar);
    }
    if (id < 0 || (size_t)id >= token_texts.size()) {
        // No text: nothing would be read, and such a token is never allowed by the filter.
        return false;
    }
    const std::string & text = token_texts[id];
    return llama_v3_grammar_accept_text(g.grammar, text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// The chain

int32_t SampleLogits(const float * logits, int32_t n_ctx, int32_t n_vocab, const SamplerSettings & s,
                     const std::vector<int32_t> & penalty_window_tokens, const std::vector<logit_bias> & biases,
                     std::mt19937 & rng, SamplerState & state, GrammarState * grammar,
                     const std::vector<std::string> & token_texts, int32_t eos_id) {
    if (n_vocab <= 0 || !logits) {
        // Clears the picks of an earlier call so that they are not taken for this one's.
        state.top_picks.clear();
        return -1;
    }
    std::vector<llama_token_data> & cands = state.candidates;
    cands.resize((size_t)n_vocab);
    // Candidate i holds id i at this point. The bias loop indexes by token id and relies on that,
    // so it has to run before anything that sorts or truncates.
    for (int32_t id = 0; id < n_vocab; ++id) {
        const float l = logits[id];
        cands[id] = {id, l == l ? l : -INFINITY, 0.0f};
    }
    // arr is a view into state.candidates: filters reorder that storage and shrink arr.size, while
    // the vector itself keeps n_vocab entries until the next call.
    llama_token_data_array arr = {cands.data(), cands.size(), -1, false};

    for (const logit_bias & b : biases) {
        // -infinity excludes the token; NaN and +infinity would poison every probability.
        if (b.target_token >= 0 && b.target_token < n_vocab && !std::isnan(b.bias_value) && b.bias_value != INFINITY &&
            b.bias_value != 0.0f) {
            // Biases for the same token add up, so +2 and -0.5 give +1.5.
            cands[b.target_token].logit += b.bias_value;
        }
    }

    // The grammar filters ahead of the samplers so that they choose among allowed tokens; a top-k
    // applied first could keep only tokens the grammar then excludes.
    if (grammar && grammar->grammar) {
        sample_grammar(*grammar, &arr, token_texts, eos_id);
    }

    // A non-finite target or rate would make mu not-a-number for good: such a request samples
    // without mirostat and leaves mu as it was.
    const bool mirostat_usable = std::isfinite(s.mirostat_tau) && std::isfinite(s.mirostat_eta);
    if ((s.mirostat == 1 || s.mirostat == 2) && mirostat_usable) {
        // Only the first use starts mu from the target, for example 10 for a tau of 5. Later
        // requests continue from the current mu even if their tau differs.
        if (!state.mirostat_mu_set) {
            state.mirostat_mu = 2.0f * s.mirostat_tau;
            state.mirostat_mu_set = true;
        }
        // The mirostat path has a fixed sequence and ignores s.order, so top-k, top-p and the
        // other listed filters have no effect here.
        sample_rep_pen(n_ctx, s.rep_pen_range, s.rep_pen, s.rep_pen_slope, penalty_window_tokens, &arr,
                       &state.window_marks);
        sample_temperature(&arr, s.temperature);
        if (s.mirostat == 1) {
            return sample_token_mirostat(n_vocab, &arr, rng, s.mirostat_tau, s.mirostat_eta, 100,
                                         &state.mirostat_mu, state);
        }
        return sample_token_mirostat_v2(&arr, rng, s.mirostat_tau, s.mirostat_eta, &state.mirostat_mu, state);
    }

    // Samplers run exactly as listed, so a repeated entry is applied again and a penalty placed
    // after a filter reaches only the survivors. An empty order goes straight to the draw.
    for (const int32_t kind : s.order) {
        switch (kind) {
            case SAMPLER_TOP_K:
                llama_v3_sample_top_k(nullptr, &arr, top_k_to_int(s.top_k, n_vocab), 1);
                break;
            case SAMPLER_TOP_A:
                sample_top_a(&arr, s.top_a, 1);
                break;
            case SAMPLER_TOP_P:
                llama_v3_sample_top_p(nullptr, &arr, s.top_p, 1);
                // min_p has no entry of its own in the order; it runs wherever top-p is listed and
                // is skipped when top-p is absent.
                llama_v3_sample_min_p(nullptr, &arr, s.min_p, 1);
                break;
            case SAMPLER_TFS:
                llama_v3_sample_tail_free(nullptr, &arr, s.tfs, 1);
                break;
            case SAMPLER_TYPICAL:
                llama_v3_sample_typical(nullptr, &arr, s.typical, 1);
                break;
            case SAMPLER_TEMPERATURE:
                sample_temperature(&arr, s.temperature);
                break;
            case SAMPLER_REP_PEN:
                sample_rep_pen(n_ctx, s.rep_pen_range, s.rep_pen, s.rep_pen_slope, penalty_window_tokens, &arr,
                               &state.window_marks);
                break;
            default:
                printf("\nSampleLogits: Unknown Sampler : %d", kind);
                break;
        }
    }
    // The draw begins with its own softmax, so changes the last sampler made to logits or size are
    // reflected in the probabilities.
    return sample_token(&arr, rng, state);
}
