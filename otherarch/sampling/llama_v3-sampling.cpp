// Token samplers of the llama_v3 runtime on llama.cpp's candidate array.
#include "llama_v3-sampling.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

namespace {

// Per-thread scratch buffers: the samplers run once per generated token over the whole
// vocabulary, so the temporary arrays are kept instead of reallocated.
struct scratch_buffers {
    // Holds the probability differences of tail-free sampling, the scores of typical sampling and
    // the normalised logits of guidance in turn, so its content is valid only within one sampler
    // call.
    std::vector<float> f1;
    std::vector<float> f2;
    std::vector<size_t> idx;
    std::vector<llama_token_data> recs;
    std::vector<int32_t> ids;
    std::vector<double> cum;
};

// Hands out the calling thread's own buffers, so samplers on different threads need no lock. Sizes
// and contents are left over from the previous user: each caller must resize or assign a buffer
// before reading it, and must not hold one across a call that uses the same member.
scratch_buffers & scratch() {
    static thread_local scratch_buffers s;
    return s;
}

// Sortable key of a logit: ascending keys give descending logits; not-a-number sorts last.
inline uint32_t descending_key(float f) {
    // Only not-a-number differs from itself. Its key is the largest possible, behind even negative
    // infinity, whose key is 0xFF800000.
    if (f != f) {
        return 0xFFFFFFFFu;
    }
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    // IEEE bit patterns of positive floats already grow with the value, so setting the top bit
    // puts them above all negatives; negatives grow the wrong way and are inverted whole. The
    // final inversion turns ascending into descending: 1.0 (0x3F800000) gets key 0x407FFFFF, -1.0
    // (0xBF800000) gets 0xBF800000, so 1.0 sorts first.
    const uint32_t asc = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return ~asc;
}

// Sorts records by descending logit (order among equal logits unspecified). Large lists go
// through a three-pass radix sort on the logit bits, small ones through std::sort.
void sort_descending(llama_token_data * d, size_t n) {
    constexpr size_t kRadixMin = 1024;
    if (n < kRadixMin) {
        std::sort(d, d + n, llama_v3_logit_greater());
        return;
    }
    struct keyed {
        uint32_t key;
        llama_token_data rec;
    };
    // Kept per thread like the scratch buffers, but here because the record type is local to this
    // function. Every element is overwritten before it is read, so old contents do no harm.
    static thread_local std::vector<keyed> a, b;
    a.resize(n);
    b.resize(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = {descending_key(d[i].logit), d[i]};
    }
    // Three passes of 11 bits cover 33 bits, enough for the 32-bit key; the last pass sees only
    // the top 10 bits.
    constexpr int kBits = 11;
    constexpr uint32_t kBuckets = 1u << kBits;
    uint32_t count[kBuckets];
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = pass * kBits;
        memset(count, 0, sizeof count);
        for (size_t i = 0; i < n; ++i) {
            count[(a[i].key >> shift) & (kBuckets - 1)]++;
        }
        // Turns the counts into start positions: counts 3, 0, 2 become 0, 3, 3, the slot where
        // each bucket's first record goes.
        uint32_t sum = 0;
        for (uint32_t k = 0; k < kBuckets; ++k) {
            const uint32_t c = count[k];
            count[k] = sum;
            sum += c;
        }
        // Must run forward: records with equal digits then keep the order of the earlier passes,
        // and the sort on lower digits survives the sort on higher ones.
        for (size_t i = 0; i < n; ++i) {
            b[count[(a[i].key >> shift) & (kBuckets - 1)]++] = a[i];
        }
        // The output of this pass is the input of the next, and after the last pass the result is
        // in a.
        a.swap(b);
    }
    for (size_t i = 0; i < n; ++i) {
        d[i] = a[i].rec;
    }
}

// Truncates toward zero; not-a-number and values outside the int32 range give INT32_MIN.

} // namespace

extern "C" {

// Turns logits into probabilities, sorting the list first unless its sorted flag is set. A caller
// that changes logits so that their order may change must clear that flag, because the first entry
// is taken as the maximum.
void llama_v3_sample_softmax(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates) {
    llama_token_data * d = candidates->data;
    const size_t n = candidates->size;
    if (!candidates->sorted) {
        sort_descending(d, n);
        candidates->sorted = true;
    }
    if (n == 0) {
        return;
    }
    // Subtracting the largest logit keeps every exponent at or below zero, so expf cannot
    // overflow, and the ratios stay the same. Logits 2 and 1 become 1 and 0.368, then 0.731 and
    // 0.269.
    const float max_l = d[0].logit;
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float p = expf(d[i].logit - max_l);
        d[i].p = p;
        sum += p;
    }
    for (size_t i = 0; i < n; ++i) {
        d[i].p /= sum;
    }
}

// Keeps the k highest logits without computing probabilities. With k 40 and 10 candidates all 10
// stay; with k 0 and min_keep 1 one stays.
void llama_v3_sample_top_k(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates, int32_t k,
                           size_t min_keep) {
    // k is raised to min_keep and capped at size, both compared as int32.
    const int32_t keep = min_keep > (size_t)INT32_MAX ? INT32_MAX : (int32_t)min_keep;
    const int32_t size_i = candidates->size > (size_t)INT32_MAX ? INT32_MAX : (int32_t)candidates->size;
    k = std::max(k, keep);
    k = std::min(k, size_i);
    if (k < 0) {
        // A negative k with no minimum cannot shrink the list below nothing: keep none.
        k = 0;
    }
    llama_token_data * d = candidates->data;
    if (!candidates->sorted) {
        // A large k: a full sort costs less than a partial one, and its first k are the same.
        if ((size_t)k == candidates->size || (size_t)k > 256) {
            sort_descending(d, candidates->size);
        } else {
            // Only the first k entries end up in order. The sorted flag set next still holds,
            // because the unordered rest is cut off below.
            std::partial_sort(d, d + k, d + candidates->size, llama_v3_logit_greater());
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t)k;
}

// Keeps the shortest leading run whose probabilities add up to at least p, extended to min_keep.
// With 0.5, 0.3, 0.2 and p 0.7 the sum reaches 0.8 at the second entry, so two stay. If the sum
// never reaches p the list stays whole. The kept probabilities are not rescaled here; a later
// softmax does that.
void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_token_data_array * candidates, float p,
                           size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_v3_sample_softmax(ctx, candidates);
    const llama_token_data * d = candidates->data;
    float cum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum += d[i].p;
        if (cum >= p && i + 1 >= min_keep) {
            candidates->size = i + 1;
            break;
        }
    }
}

void llama_v3_sample_min_p(struct llama_v3_context * ctx, llama_token_data_array * candidates, float p,
                           size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    llama_v3_sample_softmax(ctx, candidates);
    const llama_token_data * d = candidates->data;
    // The cutoff is relative to the best candidate: with 0.6, 0.3, 0.1 and p 0.2 it is 0.12, so
    // the third entry is dropped. As the list is sorted, the first entry below it ends the scan
    // once min_keep is met.
    const float threshold = p * d[0].p;
    size_t i = 1; // the most likely candidate always stays
    for (; i < candidates->size; ++i) {
        if (d[i].p < threshold && i >= min_keep) {
            break;
        }
    }
    candidates->size = i;
}

// Cuts the list where the probability curve flattens, judged by the absolute second differences of
// the sorted probabilities. Two differences need at least three candidates, hence the early
// return.
void llama_v3_sample_tail_free(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    llama_v3_sample_softmax(nullptr, candidates);
    const llama_token_data * d = candidates->data;
    const size_t n = candidates->size;

    std::vector<float> & d1 = scratch().f1;
    std::vector<float> & d2 = scratch().f2;
    d1.resize(n - 1);
    d2.resize(n - 2);
    for (size_t i = 0; i + 1 < n; ++i) {
        d1[i] = d[i].p - d[i + 1].p;
    }
    for (size_t i = 0; i + 2 < n; ++i) {
        d2[i] = fabsf(d1[i] - d1[i + 1]);
    }
    float sum = 0.0f;
    for (size_t i = 0; i < d2.size(); ++i) {
        sum += d2[i];
    }
    // A nearly straight curve has second differences too small to divide by, so each position then
    // gets the same weight.
    if (sum > 1e-6f) {
        for (float & v : d2) {
            v /= sum;
        }
    } else {
        const float u = 1.0f / (float)d2.size();
        for (float & v : d2) {
            v = u;
        }
    }
    float cum = 0.0f;
    // The weights now add up to about 1, and the cut falls where their running sum passes z.
    // Probabilities 0.5, 0.3, 0.15, 0.05 give differences 0.2, 0.15, 0.1 and two equal weights of
    // 0.5.
    for (size_t i = 0; i < d2.size(); ++i) {
        cum += d2[i];
        if (cum > z && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

// Prefers candidates whose surprise is closest to the entropy of the distribution, which need not
// be the most likely ones. With 0.4, 0.3, 0.3 the entropy is about 1.089 and the scores are 0.173,
// 0.115, 0.115, so for p 0.5 and min_keep 1 both 0.3 entries are kept and the 0.4 entry is
// dropped.
void llama_v3_sample_typical(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_v3_sample_softmax(nullptr, candidates);
    llama_token_data * d = candidates->data;
    const size_t n = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // A probability that underflowed to zero contributes nothing; without the test, zero times
        // the infinite logarithm would make the entropy not-a-number.
        if (d[i].p > 0.0f) {
            entropy += -d[i].p * logf(d[i].p);
        }
    }
    std::vector<float> & score = scratch().f1;
    std::vector<size_t> & order = scratch().idx;
    score.resize(n);
    order.resize(n);
    for (size_t i = 0; i < n; ++i) {
        score[i] = fabsf(-logf(d[i].p) - entropy);
        order[i] = i;
    }
    // Ascending score; not-a-number scores last.
    std::sort(order.begin(), order.end(), [&score](size_t a, size_t b) {
        const float sa = score[a], sb = score[b];
        return sa < sb || (sb != sb && sa == sa);
    });

    size_t kept = n;
    float cum = 0.0f;
    for (size_t j = 0; j < n; ++j) {
        cum += d[order[j]].p;
        // min_keep - 1 wraps for min_keep 0, which therefore never allows a cut.
        if (cum > p && j >= min_keep - 1) {
            kept = j + 1;
            break;
        }
    }
    // The selection is gathered in a separate buffer because writing straight into d could
    // overwrite records that a later position still needs.
    std::vector<llama_token_data> & recs = scratch().recs;
    recs.resize(kept);
    for (size_t j = 0; j < kept; ++j) {
        recs[j] = d[order[j]];
    }
    std::copy(recs.begin(), recs.end(), d);
    candidates->size = kept;
}

// The sorted flag is left alone, which relies on temp being positive: division then keeps the
// order. The probabilities are stale until the next softmax.
void llama_v3_sample_temperature(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates, float temp) {
    llama_token_data * d = candidates->data;
    for (size_t i = 0; i < candidates->size; ++i) {
        d[i].logit /= temp;
    }
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates,
                                        const int32_t * history, size_t history_len, float penalty) {
    if (history_len == 0 || penalty == 1.0f) {
        return;
    }
    std::vector<int32_t> & ids = scratch().ids;
    // Sorted and without duplicates, the history can be searched by bisection. Each candidate is
    // penalised once, however often its token occurred.
    ids.assign(history, history + history_len);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    llama_token_data * d = candidates->data;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (!std::binary_search(ids.begin(), ids.end(), d[i].id)) {
            continue;
        }
        // Dividing a negative logit would raise it, so negatives are multiplied instead. Penalty
        // 1.25 turns 2.0 into 1.6 and -2.0 into -2.5, lower in both cases.
        if (d[i].logit <= 0.0f) {
            d[i].logit *= penalty;
        } else {
            d[i].logit /= penalty;
        }
    }
    candidates->sorted = false;
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * /*ctx*/,
                                                      llama_token_data_array * candidates, const int32_t * history,
                                                      size_t history_len, float frequency_penalty,
                                                      float presence_penalty) {
    if (history_len == 0 || (frequency_penalty == 0.0f && presence_penalty == 0.0f)) {
        return;
    }
    std::unordered_map<int32_t, int> counts;
    for (size_t i = 0; i < history_len; ++i) {
        counts[history[i]]++;
    }
    llama_token_data * d = candidates->data;
    for (size_t i = 0; i < candidates->size; ++i) {
        auto it = counts.find(d[i].id);
        if (it == counts.end()) {
            continue;
        }
        const int c = it->second;
        // The frequency part grows with the count, the presence part is charged once. A token seen
        // 3 times with penalties 0.5 and 0.2 loses 1.7.
        d[i].logit -= (float)c * frequency_penalty + (float)(c > 0) * presence_penalty;
    }
    candidates->sorted = false;
}

// Scans the logits directly, so neither order nor probabilities are needed. Among equal logits the
// first wins; an empty list gives -1.
int32_t llama_v3_sample_token_greedy(struct llama_v3_context * /*ctx*/, llama_token_data_array * candidates) {
    if (candidates->size == 0) {
        return -1;
    }
    const llama_token_data * d = candidates->data;
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (d[i].logit > d[best].logit) {
            best = i;
        }
    }
    return d[best].id;
}

} // extern "C"

// Replaces the values in place by their log-probabilities, without reordering them. A value so far
// below the maximum that expf gives zero ends as negative infinity.
void llama_v3_log_softmax(float * values, size_t n) {
    if (n == 0) {
        return;
    }
    float max_v = values[0];
    for (size_t i = 1; i < n; ++i) {
        max_v = std::max(max_v, values[i]);
    }
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float e = expf(values[i] - max_v);
        values[i] = e;
        sum += e;
    }
    for (size_t i = 0; i < n; ++i) {
        values[i] = logf(values[i] / sum);
    }
}

// Entry i of the candidates is paired with guidance_logits[i], so both must be in the same token
// order when this runs, before anything sorts the list. The guidance array is overwritten with its
// log-probabilities.
void llama_v3_sample_classifier_free_guidance_logits(llama_token_data_array * candidates, float * guidance_logits,
                                                     size_t n_vocab, float scale) {
    const size_t n = std::min(n_vocab, candidates->size);
    std::vector<float> & base = scratch().f1;
    base.resize(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        base[i] = candidates->data[i].logit;
    }
    llama_v3_log_softmax(base.data(), base.size());
    llama_v3_log_softmax(guidance_logits, n_vocab);
    for (size_t i = 0; i < n; ++i) {
        const float g = guidance_logits[i];
        // Moves away from the guidance value along the difference: scale 1 gives the base, scale 0
        // the guidance. With base -1, guidance -3 and scale 1.5 the result is 0.
        candidates->data[i].logit = (base[i] - g) * scale + g;
    }
}

// Picks an index in proportion to p, which need not add up to 1. Fewer than two entries consume no
// random numbers; otherwise exactly two outputs are taken, even if the sum then proves unusable
// and 0 is returned.
size_t llama_v3_draw_position(const llama_token_data * data, size_t n, std::mt19937 & rng, std::vector<double> & cum) {
    if (n < 2) {
        return 0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += (double)data[i].p;
    }
    // A uniform value from two successive 32-bit outputs, in [0, 1).
    const uint64_t a = rng();
    const uint64_t b = rng();
    double u = ((double)a + (double)b * 4294967296.0) * (1.0 / 18446744073709551616.0);
    // Converting 64 random bits to a double can round up to exactly 1, which would leave the
    // half-open range.
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        return 0;
    }
    cum.resize(n);
    double run = 0.0;
    for (size_t i = 0; i < n; ++i) {
        run += (double)data[i].p / sum;
        cum[i] = run;
    }
    // Rounding can leave the running sum slightly below 1, and a larger u would then find no
    // entry. The search takes the first sum not below u: with 0.2, 0.5, 0.3 and u 0.6 the sums are
    // 0.2, 0.7, 1 and index 1 is drawn.
    cum[n - 1] = 1.0;
    const size_t pos = (size_t)(std::lower_bound(cum.begin(), cum.end(), u) - cum.begin());
    return pos < n ? pos : n - 1;
}

int32_t llama_v3_sample_token_rng(llama_token_data_array * candidates, std::mt19937 & rng) {
    llama_v3_sample_softmax(nullptr, candidates);
    if (candidates->size == 0) {
        return -1;
    }
    const size_t pos = llama_v3_draw_position(candidates->data, candidates->size, rng, scratch().cum);
    return candidates->data[pos].id;
}

namespace {

// Surprise of a drawn token in bits: probability 0.25 gives 2. It reads p as the last softmax left
// it, and an id not in the list gives 0.
float surprise_of(const llama_token_data_array * candidates, int32_t id) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == id) {
            return -log2f(candidates->data[i].p);
        }
    }
    return 0.0f;
}

} // namespace

// Estimates how steeply probability falls with rank, derives from it and the target mu how many
// candidates to keep, and leaves the cut to top-k. The probabilities are not rescaled afterwards;
// the draw that follows does so.
void llama_v3_mirostat_truncate(llama_token_data_array * candidates, int32_t n_vocab, int32_t m, float mu) {
    const float N = (float)n_vocab;
    llama_v3_sample_softmax(nullptr, candidates);
    if (candidates->size == 0) {
        return;
    }
    const llama_token_data * d = candidates->data;
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // m - 1 as an unsigned size: m <= 0 sets no limit, m == 1 uses no terms.
    const size_t limit = (size_t)(int64_t)m - 1;
    for (size_t i = 0; i + 1 < candidates->size && i < limit; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(d[i].p / d[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    // Least-squares slope through the origin of log-probability drop against log-rank step, so
    // probabilities proportional to 1/rank give 1. With no terms it is 0/0, not-a-number, which
    // the count below turns into one candidate.
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float eps = s_hat - 1.0f;
    const float k = powf((eps * powf(2.0f, mu)) / (1.0f - powf(N, -eps)), 1.0f / s_hat);
    // k as a count of candidates: at least one, at most all of them (a huge estimate keeps all,
    // it must not wrap round to a negative int32; not-a-number keeps one, as before).
    const double kd = (double)k;
    const double all = (double)candidates->size;
    const int32_t k_count = !(kd >= 1.0) ? 1 : kd >= all ? (int32_t)std::min<size_t>(candidates->size, INT32_MAX)
                                                           : (int32_t)kd;
    llama_v3_sample_top_k(nullptr, candidates, k_count, 1);
}

void llama_v3_mirostat_v2_truncate(llama_token_data_array * candidates, float mu) {
    llama_v3_sample_softmax(nullptr, candidates);
    size_t cut = candidates->size;
    // Surprise rises along the sorted list, so the first entry above mu ends the kept part. With
    // mu 3 that is the first probability below 0.125.
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > mu) {
            cut = i;
            break;
        }
    }
    // Even the most likely token can exceed mu; it is kept so that a non-empty list always leaves
    // something to draw.
    if (cut == 0 && candidates->size > 0) {
        cut = 1;
    }
    candidates->size = cut;
    llama_v3_sample_softmax(nullptr, candidates);
}

// One step of a feedback loop: truncate by mu, draw, then correct mu by the surprise seen. The
// caller must pass the same mu to the next step. An empty list gives -1 and leaves mu unchanged.
int32_t llama_v3_sample_token_mirostat_rng(llama_token_data_array * candidates, std::mt19937 & rng, int32_t n_vocab,
                                           float tau, float eta, int32_t m, float * mu) {
    llama_v3_mirostat_truncate(candidates, n_vocab, m, *mu);
    if (candidates->size == 0) {
        return -1;
    }
    const int32_t x = llama_v3_sample_token_rng(candidates, rng);
    // Measured after the draw, whose softmax rescaled the survivors, so this is the surprise
    // within the truncated list. With tau 5, eta 0.1 and a surprise of 7, mu falls by 0.2 and the
    // next step is stricter.
    const float observed = surprise_of(candidates, x);
    *mu = *mu - eta * (observed - tau);
    return x;
}

// Same loop as the first variant, but the cut compares each surprise with mu directly and so needs
// neither the vocabulary size nor m.
int32_t llama_v3_sample_token_mirostat_v2_rng(llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                                              float eta, float * mu) {
    llama_v3_mirostat_v2_truncate(candidates, *mu);
    const int32_t x = llama_v3_sample_token_rng(candidates, rng);
    // Nothing was drawn from an empty list, so mu must not be corrected by a surprise of 0.
    if (x < 0) {
        return x;
    }
    const float observed = surprise_of(candidates, x);
    *mu = *mu - eta * (observed - tau);
    return x;
}
