// The token samplers of llama_v2 with its own rules (top-p drops the candidate that crosses p,
// tail-free has no zero-sum guard, Mirostat 1 counts two samples), written over the runtime's
// candidate record, clock and context counters. llama_v3's forms are the sampling unit's
// (otherarch/sampling), whose rules differ exactly there. The traits `S` give:
//   S::data, S::array                   candidate record ({token, logit, prob}) and list ({entries, size, sorted})
//   S::context                          the runtime's context
//   S::now()                            the runtime's microsecond clock
//   S::add_time(ctx, us), S::add_sample(ctx), S::rng(ctx), S::n_vocab(ctx)
// A picking function on an empty list returns -1 (there is nothing to pick).
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace llama_samplers {

// Descending logits with not-a-number logits last: a strict weak order even after a transform
// made NaN (a plain `>` is not one, and std::sort may then run past the list).
struct logit_greater {
    template <class D> bool operator()(const D & a, const D & b) const {
        // The second half puts a number before a NaN: (1, NaN) is true and (NaN, 1) is false. Two
        // NaNs compare false both ways and so count as equal.
        return a.logit > b.logit || (b.logit != b.logit && a.logit == a.logit);
    }
};

// Measures from construction to done(). There is no destructor to do it, so a path that returns
// without calling done() records nothing. A null context turns recording off.
template <class S> struct timer {
    typename S::context * ctx;
    int64_t t0;
    explicit timer(typename S::context * c) : ctx(c), t0(S::now()) {}
    void done() {
        if (ctx) S::add_time(ctx, S::now() - t0);
    }
};

// Sorts unless the list is flagged as sorted, then fills prob. It relies on that flag, so code
// that may change the order of the logits has to clear it.
template <class S> void softmax(typename S::context * ctx, typename S::array * c) {
    timer<S> t(ctx);
    if (!c->sorted) {
        std::sort(c->entries, c->entries + c->size, logit_greater());
        c->sorted = true;
    }
    if (c->size > 0) {
        // The first logit is the largest after sorting. Subtracting it keeps the exponents at or
        // below 0, so expf cannot overflow: logits 2, 1, 0 give 1, 0.368, 0.135 and, divided by
        // 1.503, 0.665, 0.245, 0.090.
        const float max_l = c->entries[0].logit;
        float cum_sum = 0.0f;
        for (size_t i = 0; i < c->size; ++i) {
            const float p = expf(c->entries[i].logit - max_l);
            c->entries[i].prob = p;
            cum_sum += p;
        }
        for (size_t i = 0; i < c->size; ++i) c->entries[i].prob /= cum_sum;
    }
    t.done();
}

template <class S> void top_k(typename S::context * ctx, typename S::array * c, int32_t k, size_t min_keep) {
    timer<S> t(ctx);
    // The order of the limits matters: min_keep raises k first and the list size caps it last, so
    // k = 40 on 10 candidates ends as 10.
    k = std::max(k, (int32_t)min_keep);
    // A negative k (with keep_at_least 0) cannot cut the list below empty.
    k = std::max(k, (int32_t)0);
    k = std::min(k, (int32_t)c->size);
    if (!c->sorted) {
        const logit_greater comp;
        if (k == (int32_t)c->size) std::sort(c->entries, c->entries + c->size, comp);
        else std::partial_sort(c->entries, c->entries + k, c->entries + c->size, comp);
        // After a partial sort just the first k entries are in order, but the flag holds because
        // the list is cut to those k below.
        c->sorted = true;
    }
    c->size = (size_t)k;
    t.done();
}

template <class S> void top_p(typename S::context * ctx, typename S::array * c, float p, size_t min_keep) {
    if (p >= 1.0f) return;
    timer<S> t(ctx);
    softmax<S>(ctx, c);
    float cum_sum = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        cum_sum += c->entries[i].prob;
        // Setting the size to i leaves out the candidate that crosses p. With 0.5, 0.3, 0.2, p =
        // 0.7 and min_keep 1, the sum reaches 0.8 at i = 1 and one candidate stays. With min_keep
        // 0 the list can become empty.
        if (cum_sum > p && i >= min_keep) {
            c->size = i;
            break;
        }
    }
    t.done();
}

template <class S> void tail_free(typename S::context * ctx, typename S::array * c, float z, size_t min_keep) {
    // Second differences need at least three candidates; the test also keeps size - 2 from
    // wrapping around.
    if (z >= 1.0f || c->size <= 2) return;
    timer<S> t(ctx);  // the inner softmax is counted too
    softmax<S>(nullptr, c);
    std::vector<float> first_derivatives(c->size - 1);
    std::vector<float> second_derivatives(c->size - 2);
    for (size_t i = 0; i < first_derivatives.size(); ++i) {
        first_derivatives[i] = c->entries[i].prob - c->entries[i + 1].prob;
    }
    for (size_t i = 0; i < second_derivatives.size(); ++i) {
        // Probabilities 0.5, 0.3, 0.15, 0.05 have differences 0.2, 0.15, 0.1 and second
        // differences 0.05, 0.05, which normalize to 0.5 and 0.5. With z = 0.7 and min_keep 1 the
        // sum passes z at i = 1, so one candidate stays.
        second_derivatives[i] = fabsf(first_derivatives[i] - first_derivatives[i + 1]);
    }
    float second_derivatives_sum = 0.0f;
    for (float d : second_derivatives) second_derivatives_sum += d;
    // No guard for a zero sum: the quotients are then not numbers and no index qualifies.
    for (float & d : second_derivatives) d /= second_derivatives_sum;
    float cum_sum = 0.0f;
    // Stays at the full size when the sum does not pass z, so nothing is cut.
    size_t last_idx = c->size;
    for (size_t i = 0; i < second_derivatives.size(); ++i) {
        cum_sum += second_derivatives[i];
        if (cum_sum > z && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    c->size = last_idx;
    t.done();
}

// Keeps the candidates whose surprise, -log(prob), lies closest to the entropy of the list, until
// their probabilities add up to more than p.
template <class S> void typical(typename S::context * ctx, typename S::array * c, float p, size_t min_keep) {
    if (p >= 1.0f) return;
    timer<S> t(ctx);
    softmax<S>(nullptr, c);
    float entropy = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        const float pr = c->entries[i].prob;
        // Zero probabilities are left out because 0 * log(0) would turn the entropy into NaN.
        if (pr > 0.0f) entropy += -pr * logf(pr);
    }
    std::vector<float> shifted_scores(c->size);
    // For 0.6, 0.3, 0.1 the entropy is about 0.898 and the distances are 0.387, 0.306, 1.405, so
    // the 0.3 candidate ranks first. With p = 0.5 and min_keep 1 the sum goes 0.3, 0.9 and two
    // candidates stay.
    for (size_t i = 0; i < c->size; ++i) shifted_scores[i] = fabsf(-logf(c->entries[i].prob) - entropy);
    std::vector<size_t> indices(c->size);
    for (size_t i = 0; i < c->size; ++i) indices[i] = i;
    std::sort(indices.begin(), indices.end(),
              [&](size_t a, size_t b) { return shifted_scores[a] < shifted_scores[b]; });
    float cum_sum = 0.0f;
    size_t last_idx = indices.size();
    for (size_t i = 0; i < indices.size(); ++i) {
        cum_sum += c->entries[indices[i]].prob;
        if (cum_sum > p && i >= min_keep - 1) {  // unsigned: keep_at_least 0 never cuts
            last_idx = i + 1;
            break;
        }
    }
    // Gathered in a separate vector because `indices` refers to the old positions, which writing
    // in place would overwrite.
    std::vector<typename S::data> new_candidates;
    new_candidates.reserve(last_idx);
    for (size_t i = 0; i < last_idx; ++i) new_candidates.push_back(c->entries[indices[i]]);
    std::copy(new_candidates.begin(), new_candidates.end(), c->entries);
    c->size = new_candidates.size();
    t.done();
}

// The sorted flag is left alone: dividing by a positive temperature does not change the order.
template <class S> void temperature(typename S::context * ctx, typename S::array * c, float temp) {
    timer<S> t(ctx);
    for (size_t i = 0; i < c->size; ++i) c->entries[i].logit /= temp;
    t.done();
}

template <class S>
void repetition_penalty(typename S::context * ctx, typename S::array * c, const int32_t * last_tokens,
                        size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f) return;
    timer<S> t(ctx);
    for (size_t i = 0; i < c->size; ++i) {
        const int32_t * end = last_tokens + last_tokens_size;
        // A token is penalized once, however often it occurs in last_tokens.
        if (std::find(last_tokens, end, c->entries[i].token) == end) continue;
        // The two branches make a penalty above 1 lower the logit on either side of zero: with 2,
        // a logit of 3 becomes 1.5 and -3 becomes -6.
        if (c->entries[i].logit <= 0) c->entries[i].logit *= penalty;
        else c->entries[i].logit /= penalty;
    }
    c->sorted = false;
    t.done();
}

template <class S>
void frequency_and_presence_penalties(typename S::context * ctx, typename S::array * c, const int32_t * last_tokens,
                                      size_t last_tokens_size, float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) return;
    timer<S> t(ctx);
    std::unordered_map<int32_t, int> token_count;
    for (size_t i = 0; i < last_tokens_size; ++i) token_count[last_tokens[i]]++;
    for (size_t i = 0; i < c->size; ++i) {
        auto it = token_count.find(c->entries[i].token);
        if (it == token_count.end()) continue;
        const int count = it->second;
        // The frequency part grows with the count and the presence part is added once: 3
        // occurrences with 0.1 and 0.5 subtract 0.3 + 0.5 = 0.8.
        c->entries[i].logit -= float(count) * alpha_frequency + float(count > 0) * alpha_presence;
    }
    c->sorted = false;
    t.done();
}

template <class S> int32_t token_greedy(typename S::context * ctx, typename S::array * c) {
    if (c->size == 0) return -1;
    timer<S> t(ctx);
    size_t best = 0;
    for (size_t i = 1; i < c->size; ++i) {
        // A plain scan, with no need for sorting or probabilities; the strict comparison lets the
        // earliest of equal logits win.
        if (c->entries[i].logit > c->entries[best].logit) best = i;
    }
    const int32_t result = c->entries[best].token;
    if (ctx) {
        t.done();
        S::add_sample(ctx);
    }
    return result;
}

template <class S> int32_t token(typename S::context * ctx, typename S::array * c) {
    if (c->size == 0 || !ctx) return -1;
    timer<S> t(ctx);
    // Probabilities are computed again over what earlier samplers left, so a shortened list is
    // normalized before the draw.
    softmax<S>(nullptr, c);
    std::vector<double> probs(c->size);
    for (size_t i = 0; i < c->size; ++i) probs[i] = c->entries[i].prob;
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    const int idx = dist(S::rng(ctx));
    const int32_t result = c->entries[idx].token;
    t.done();
    S::add_sample(ctx);
    return result;
}

template <class S>
int32_t token_mirostat(typename S::context * ctx, typename S::array * c, float tau, float eta, int m, float * mu) {
    if (c->size == 0 || !ctx || !mu) return -1;
    const float N = float(S::n_vocab(ctx));
    int64_t t_start_sample_us = S::now();
    softmax<S>(nullptr, c);

    float sum_ti_bi = 0.0f, sum_ti_sq = 0.0f;
    // Fits a power law to the top m candidates: s_hat is the least-squares slope of log
    // probability ratios over log rank ratios. The second bound keeps i + 1 inside the list.
    // Probabilities 0.6 and 0.15 with m = 2 give log 4 / log 2 = 2.
    for (size_t i = 0; i < size_t(m - 1) && i < c->size - 1; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(c->entries[i].prob / c->entries[i + 1].prob);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1;
    const float k = powf((epsilon_hat * powf(2, *mu)) / (1 - powf(N, -epsilon_hat)), 1 / s_hat);
    int32_t ki;
    // Casting a float outside the int range is undefined. NaN fails both comparisons too, and
    // INT32_MIN is then raised to 1 by the min_keep passed to top_k.
    if (!(k >= -2147483648.0f && k < 2147483648.0f)) ki = INT32_MIN;
    else ki = (int32_t)k;
    top_k<S>(nullptr, c, ki, 1);
    // Time is booked before the draw because token() measures itself.
    S::add_time(ctx, S::now() - t_start_sample_us);

    const int32_t X = token<S>(ctx, c);
    t_start_sample_us = S::now();
    size_t x = 0;
    while (x < c->size && c->entries[x].token != X) ++x;
    // The probability is the one token() computed over the shortened list, not the one from before
    // the cut.
    const float observed_surprise = -log2f(c->entries[x].prob);
    // Positive when the pick was more surprising than tau. A pick of probability 0.25 has surprise
    // 2; with tau 5 and eta 0.1, e is -3 and *mu rises by 0.3, which widens the next cut.
    const float e = observed_surprise - tau;
    *mu = *mu - eta * e;
    S::add_time(ctx, S::now() - t_start_sample_us);
    S::add_sample(ctx);  // the older rule counts the pick once more
    return X;
}

template <class S>
int32_t token_mirostat_v2(typename S::context * ctx, typename S::array * c, float tau, float eta, float * mu) {
    if (c->size == 0 || !ctx || !mu) return -1;
    int64_t t_start_sample_us = S::now();
    softmax<S>(ctx, c);
    size_t cut = c->size;
    for (size_t i = 0; i < c->size; ++i) {
        // Surprise grows along the sorted list, so the first one above *mu marks the cut: 0.5,
        // 0.25, 0.125, 0.125 with *mu = 2.5 keeps two.
        if (-log2f(c->entries[i].prob) > *mu) {
            cut = i;
            break;
        }
    }
    // Keeps the top candidate even if it exceeds *mu, so there is something to draw.
    if (cut == 0) cut = 1;
    c->size = cut;
    softmax<S>(ctx, c);
    S::add_time(ctx, S::now() - t_start_sample_us);
    const int32_t X = token<S>(ctx, c);
    t_start_sample_us = S::now();
    size_t x = 0;
    while (x < c->size && c->entries[x].token != X) ++x;
    const float observed_surprise = -log2f(c->entries[x].prob);
    const float e = observed_surprise - tau;
    *mu = *mu - eta * e;
    S::add_time(ctx, S::now() - t_start_sample_us);
    return X;
}

// Works in place: the array holds the exponentials between the loops, and their sum must be
// complete before the logarithms are taken.
inline void log_softmax(float * array, size_t size) {
    if (size == 0) return;
    float max_l = array[0];
    for (size_t i = 1; i < size; ++i) max_l = std::max(max_l, array[i]);
    float sum = 0.0f;
    for (size_t i = 0; i < size; ++i) {
        const float p = expf(array[i] - max_l);
        sum += p;
        array[i] = p;
    }
    for (size_t i = 0; i < size; ++i) array[i] = logf(array[i] / sum);
}

}  // namespace llama_samplers
