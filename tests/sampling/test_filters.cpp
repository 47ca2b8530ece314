// The token filters on llama.cpp's candidate array: hand-computed tables per filter, and the
// weighted draw against the expected distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "llama_v3-sampling.h"

namespace {

// Owns the records and the array view that the filters work on. arr points into data, so data must
// not grow after construction, and a copy's arr would still point at the first object's records.
struct Cands {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    // An id is the position in the input, and p starts at 0, which lets a test see whether
    // probabilities were computed. The sorted flag is passed on unchecked, so a case can claim an
    // order that the logits do not have.
    explicit Cands(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({(int32_t)i, logits[i], 0.0f});
        }
        // Set after the loop, since push_back may move the records while the vector grows.
        arr = {data.data(), data.size(), -1, sorted};
    }
    // Goes by arr.size, not data.size(): a filter cuts the list by lowering arr.size, and the
    // vector keeps its full length.
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }
};

// Logits whose softmax is exactly the given probabilities (in id order).
std::vector<float> logits_of(const std::vector<float> & probs) {
    // exp(log p) is p, so softmax divides by the sum of the inputs and changes nothing when they
    // add up to 1. Each p must be above 0 to have a finite logit.
    std::vector<float> out;
    for (float p : probs) {
        out.push_back(logf(p));
    }
    return out;
}

// In falling order, so ids follow likelihood and id 0 is the best candidate.
const std::vector<float> kP532 = {0.5f, 0.3f, 0.2f};

} // namespace

TEST(SamplingFilters, SoftmaxSortsAndNormalises) {
    Cands c({1.0f, 3.0f, 2.0f});
    llama_v3_sample_softmax(nullptr, &c.arr);
    EXPECT_TRUE(c.arr.sorted);
    // The powers of e for logits 3, 2 and 1 are about 20.09, 7.39 and 2.72, with sum 30.19; hence
    // 0.665, 0.245 and 0.090 below.
    EXPECT_EQ(c.ids(), (std::vector<int32_t>{1, 2, 0}));
    // the expected probabilities are given to three decimals
    EXPECT_NEAR(c.arr.data[0].p, 0.665f, 1e-3);
    EXPECT_NEAR(c.arr.data[1].p, 0.245f, 1e-3);
    EXPECT_NEAR(c.arr.data[2].p, 0.090f, 1e-3);

    // A list marked sorted is trusted as it stands.
    Cands s({1.0f, 3.0f, 2.0f}, true);
    llama_v3_sample_softmax(nullptr, &s.arr);
    EXPECT_EQ(s.ids(), (std::vector<int32_t>{0, 1, 2}));

    // With no records there is no first logit to scale by, so the call has to cope with a size of
    // 0.
    Cands e({});
    llama_v3_sample_softmax(nullptr, &e.arr);
    EXPECT_EQ(e.arr.size, 0u);
}

TEST(SamplingFilters, TopK) {
    struct Case {
        std::vector<float> logits;
        bool sorted;
        int32_t k;
        size_t min_keep;
        std::vector<int32_t> want;
    };
    // By falling logit the ids are 1, 2, 0, 3. The count kept is the larger of k and min_keep,
    // capped at the list size: k = 1 with min_keep = 3 keeps three. Where the list is marked
    // sorted, the first two positions are kept although id 2 has a higher logit than id 0.
    const std::vector<Case> cases = {
        {{1, 3, 2, 0}, false, 2, 1, {1, 2}},
        {{1, 3, 2, 0}, false, 0, 1, {1}},          // k raised to min_keep
        {{1, 3, 2, 0}, false, 10, 1, {1, 2, 0, 3}}, // capped at size, fully sorted
        {{1, 3, 2, 0}, false, 4, 1, {1, 2, 0, 3}},
        {{1, 3, 2, 0}, false, 1, 3, {1, 2, 0}},
        {{1, 3, 2, 0}, true, 2, 1, {0, 1}},         // sorted flag trusted
        {{1, 3, 2, 0}, false, -3, 0, {}},           // negative k without a minimum keeps nothing
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & t = cases[i];
        Cands c(t.logits, t.sorted);
        llama_v3_sample_top_k(nullptr, &c.arr, t.k, t.min_keep);
        EXPECT_EQ(c.ids(), t.want) << "case " << i;
        EXPECT_TRUE(c.arr.sorted) << "case " << i;
    }
}

TEST(SamplingFilters, TopPAndMinP) {
    struct Case {
        bool min_p; // false: top-p
        float p;
        size_t min_keep;
        size_t want_size;
    };
    // Top-p adds up 0.5, 0.8, 1.0 and stops once the sum reaches p: 0.7 needs two candidates, 0.9
    // three. The candidate at hand is counted before the test, so p = 0 still keeps one, even with
    // min_keep 0. Min-p keeps what reaches p times the best probability. No limit falls exactly on
    // a sum or a probability, where rounding could tip the result.
    const std::vector<Case> cases = {
        {false, 0.7f, 1, 2}, {false, 0.45f, 1, 1}, {false, 0.9f, 1, 3}, {false, 0.1f, 3, 3},
        {false, 0.0f, 1, 1}, {false, 0.0f, 0, 1},
        {true, 0.5f, 1, 2},  // threshold 0.25
        {true, 0.7f, 1, 1},  // threshold 0.35
        {true, 0.7f, 3, 3},  {true, 0.1f, 1, 3},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & t = cases[i];
        Cands c(logits_of(kP532));
        if (t.min_p) {
            llama_v3_sample_min_p(nullptr, &c.arr, t.p, t.min_keep);
        } else {
            llama_v3_sample_top_p(nullptr, &c.arr, t.p, t.min_keep);
        }
        EXPECT_EQ(c.arr.size, t.want_size) << "case " << i;
        EXPECT_EQ(c.arr.data[0].id, 0) << "case " << i;
    }
    // p = 1 for top-p and p = 0 for min-p leave the list untouched: no sort, no probabilities.
    for (int which = 0; which < 2; ++which) {
        // Deliberately out of order, so that a sort would show in the ids.
        Cands c({1.0f, 3.0f, 2.0f});
        if (which == 0) {
            llama_v3_sample_top_p(nullptr, &c.arr, 1.0f, 1);
        } else {
            llama_v3_sample_min_p(nullptr, &c.arr, 0.0f, 1);
        }
        EXPECT_FALSE(c.arr.sorted);
        EXPECT_EQ(c.ids(), (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(c.arr.data[0].p, 0.0f);
    }
}

TEST(SamplingFilters, TailFree) {
    struct Case {
        std::vector<float> probs;
        float z;
        size_t min_keep;
        size_t want_size;
    };
    // The weights are added from the front, and the first index i at which the sum exceeds z, with
    // i at least min_keep, becomes the new size. For 0.652, 0.043, 0.304 and z = 0.7 the sums are
    // 0.652, 0.695 and 1.0, so index 2 cuts and two remain. With three candidates there is only
    // index 0; min_keep = 1 rules it out and nothing is cut.
    const std::vector<Case> cases = {
        // One second difference, normalised to 1.
        {{0.5f, 0.3f, 0.2f}, 0.5f, 0, 0},
        {{0.5f, 0.3f, 0.2f}, 0.5f, 1, 3},
        // Second differences 0.15, 0.01, 0.07 -> 0.652, 0.043, 0.304.
        {{0.5f, 0.25f, 0.15f, 0.06f, 0.04f}, 0.7f, 1, 2},
        {{0.5f, 0.25f, 0.15f, 0.06f, 0.04f}, 0.6f, 1, 1},
        {{0.5f, 0.25f, 0.15f, 0.06f, 0.04f}, 0.6f, 0, 0},
        {{0.5f, 0.25f, 0.15f, 0.06f, 0.04f}, 0.99f, 1, 2},
        // Evenly spaced probabilities: no curvature, each second difference counts 1/2.
        {{0.4f, 0.3f, 0.2f, 0.1f}, 0.6f, 1, 1},
        {{0.4f, 0.3f, 0.2f, 0.1f}, 0.4f, 0, 0},
        // z >= 1 and lists of two do nothing.
        {{0.5f, 0.3f, 0.2f}, 1.0f, 1, 3},
        {{0.6f, 0.4f}, 0.1f, 0, 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & t = cases[i];
        Cands c(logits_of(t.probs));
        llama_v3_sample_tail_free(nullptr, &c.arr, t.z, t.min_keep);
        EXPECT_EQ(c.arr.size, t.want_size) << "case " << i;
    }
}

TEST(SamplingFilters, Typical) {
    // Probabilities 0.5, 0.3, 0.2: entropy 1.0297; |surprise - entropy| = 0.337, 0.174, 0.580,
    // so the typicality order is ids 1, 0, 2.
    struct Case {
        float p;
        size_t min_keep;
        std::vector<int32_t> want;
    };
    // In typicality order the probabilities add up as 0.3, 0.8, 1.0, and the list is cut after the
    // candidate that takes the sum above p: p = 0.5 keeps ids 1 and 0, while p = 0.2 is passed by
    // id 1 alone unless min_keep asks for more.
    const std::vector<Case> cases = {
        {0.5f, 1, {1, 0}},
        {0.2f, 1, {1}},
        {0.2f, 0, {1, 0, 2}}, // min_keep 0 never cuts, the list is still reordered
        {0.2f, 2, {1, 0}},
        {0.95f, 1, {1, 0, 2}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Cands c(logits_of(kP532));
        llama_v3_sample_typical(nullptr, &c.arr, cases[i].p, cases[i].min_keep);
        EXPECT_EQ(c.ids(), cases[i].want) << "case " << i;
        // The flag is set although the order is by typicality and not by logit. A later filter
        // that relies on it will therefore take this order as it stands.
        EXPECT_TRUE(c.arr.sorted) << "case " << i;
    }
    // With p = 1 the filter returns before any work, so neither the flag nor the order changes.
    Cands c({1.0f, 3.0f, 2.0f});
    llama_v3_sample_typical(nullptr, &c.arr, 1.0f, 1);
    EXPECT_FALSE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (std::vector<int32_t>{0, 1, 2}));
}

TEST(SamplingFilters, TemperatureAndPenalties) {
    Cands t({1.0f, -2.0f, 4.0f});
    llama_v3_sample_temperature(nullptr, &t.arr, 2.0f);
    EXPECT_FLOAT_EQ(t.arr.data[0].logit, 0.5f);
    EXPECT_FLOAT_EQ(t.arr.data[1].logit, -1.0f);
    EXPECT_FLOAT_EQ(t.arr.data[2].logit, 2.0f);

    // Repetition: positive logits divided, non-positive multiplied, each id once.
    const std::vector<int32_t> hist = {0, 0, 0, 1};
    Cands r({2.0f, -2.0f, 1.0f, 0.0f}, true);
    llama_v3_sample_repetition_penalty(nullptr, &r.arr, hist.data(), hist.size(), 2.0f);
    EXPECT_FLOAT_EQ(r.arr.data[0].logit, 1.0f);
    EXPECT_FLOAT_EQ(r.arr.data[1].logit, -4.0f);
    EXPECT_FLOAT_EQ(r.arr.data[2].logit, 1.0f);
    // Penalties can change the ranking, so the flag must be dropped or a later filter would skip
    // its sort.
    EXPECT_FALSE(r.arr.sorted);
    // Penalty 1 or an empty history returns at once (sorted flag kept).
    for (int which = 0; which < 2; ++which) {
        // Marked sorted beforehand so that the early return can be told from a pass that changes
        // no logit. The first round uses penalty 1 with the full history, the second penalty 2
        // with a history of length 0.
        Cands n({2.0f, -2.0f}, true);
        llama_v3_sample_repetition_penalty(nullptr, &n.arr, hist.data(), which ? 0 : hist.size(),
                                           which ? 2.0f : 1.0f);
        EXPECT_TRUE(n.arr.sorted);
        EXPECT_FLOAT_EQ(n.arr.data[0].logit, 2.0f);
    }

    // Frequency 0.5, presence 1.0: seen three times -> -2.5, once -> -1.5.
    const std::vector<int32_t> h2 = {2, 2, 2, 0};
    Cands f({1.0f, 1.0f, 1.0f});
    llama_v3_sample_frequency_and_presence_penalties(nullptr, &f.arr, h2.data(), h2.size(), 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(f.arr.data[0].logit, -0.5f);
    EXPECT_FLOAT_EQ(f.arr.data[1].logit, 1.0f);
    EXPECT_FLOAT_EQ(f.arr.data[2].logit, -1.5f);
}

TEST(SamplingFilters, GreedyAndLogSoftmax) {
    // Ids 1 and 2 tie at 5; the earlier position wins.
    Cands g({2.0f, 5.0f, 5.0f});
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &g.arr), 1);

    std::vector<float> v = {1.0f, 2.0f, 3.0f};
    llama_v3_log_softmax(v.data(), v.size());
    float sum = 0.0f;
    for (float x : v) {
        sum += expf(x);
    }
    // Exponentials that add up to 1 show the normalisation, and the unchanged distance of 1
    // between neighbours shows that each value was shifted by the same amount.
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    EXPECT_NEAR(v[2] - v[1], 1.0f, 1e-6);

    // Guidance scale 1 gives the log-softmax of the main logits.
    Cands c({1.0f, 2.0f, 3.0f});
    // Far from the main logits on purpose: at scale 1 the guidance values cancel out, so any trace
    // of them would show. The expected values are those left in v above, computed from the same
    // three logits.
    std::vector<float> guide = {0.0f, 5.0f, -1.0f};
    llama_v3_sample_classifier_free_guidance_logits(&c.arr, guide.data(), 3, 1.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(c.arr.data[i].logit, v[i], 1e-5);
    }
}

TEST(SamplingFilters, DrawMatchesStandardDiscreteDistribution) {
    const std::vector<float> probs = {0.1f, 0.4f, 0.05f, 0.3f, 0.15f};
    std::vector<llama_token_data> recs;
    std::vector<double> w;
    for (size_t i = 0; i < probs.size(); ++i) {
        // The logits are all equal and only p differs, so the draw must take its weights from p.
        recs.push_back({(int32_t)i, 0.0f, probs[i]});
        w.push_back(probs[i]);
    }
    // Equal seeds: the draws agree over 500 rounds only if both sides also use up the same amount
    // of generator output each time.
    std::mt19937 a(1234), b(1234);
    std::discrete_distribution<int> dist(w.begin(), w.end());
    // Working storage shared by all the draws, including the last one below, which has two weights
    // after rounds with five.
    std::vector<double> cum;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ((int)llama_v3_draw_position(recs.data(), recs.size(), a, cum), dist(b)) << "draw " << i;
    }

    // A single candidate is returned without touching the generator.
    std::mt19937 r(7), r_copy(7);
    Cands one({0.3f});
    EXPECT_EQ(llama_v3_sample_token_rng(&one.arr, r), 0);
    EXPECT_TRUE(r == r_copy);

    // Weights that are not numbers do not crash the draw.
    std::vector<llama_token_data> bad = {{0, 0.0f, NAN}, {1, 0.0f, NAN}};
    // No ranking can be made from such weights, so just a position inside the list is required.
    EXPECT_LT(llama_v3_draw_position(bad.data(), bad.size(), r, cum), 2u);
}

TEST(SamplingFilters, DrawFrequencies) {
    const std::vector<float> probs = {0.5f, 0.25f, 0.15f, 0.07f, 0.03f};
    std::mt19937 rng(42);
    const int n = 20000;
    std::vector<int> counts(probs.size(), 0);
    for (int i = 0; i < n; ++i) {
        // Built anew for each draw, so that nothing a call does to the array carries over to the
        // next.
        Cands c(logits_of(probs));
        const int32_t id = llama_v3_sample_token_rng(&c.arr, rng);
        // Fatal, because the id is used as an index into counts right after.
        ASSERT_GE(id, 0);
        ASSERT_LT(id, (int32_t)probs.size());
        counts[id]++;
    }
    double chi2 = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        const double e = n * probs[i];
        chi2 += (counts[i] - e) * (counts[i] - e) / e;
    }
    // Pearson's statistic over five classes. The rarest one is expected 20000 * 0.03 = 600 times,
    // plenty for the chi-square approximation, and the fixed seed makes the outcome repeatable.
    EXPECT_LT(chi2, 18.5); // 4 degrees of freedom, p = 0.001
}

TEST(SamplingFilters, MirostatV1CutsAtZipfEstimate) {
    // p_i proportional to 1/(i+1)^2: the Zipf exponent is 2, so with N = 100 the kept count is
    // k = floor(sqrt(2^mu / (1 - 1/N))).
    struct Case {
        float mu;
        size_t want_k;
    };
    // For mu = 4 the root of 16 / 0.99 is 4.02, so 4 are kept; mu = 6 gives 8.04 and mu = 2 gives
    // 2.01. For mu = -20 the estimate rounds down to 0 and is raised to 1.
    for (const Case & t : std::vector<Case>{{4.0f, 4}, {6.0f, 8}, {2.0f, 2}, {-20.0f, 1}}) {
        std::vector<float> logits;
        for (int i = 0; i < 100; ++i) {
            // The logarithm of 1 / (i + 1)^2. The missing normalising constant does not matter, as
            // softmax divides it out.
            logits.push_back(-2.0f * logf((float)(i + 1)));
        }
        Cands c(logits);
        std::mt19937 rng(3);
        // A copy, since the call overwrites mu and the last check needs the starting value.
        float mu = t.mu;
        const int32_t id = llama_v3_sample_token_mirostat_rng(&c.arr, rng, 100, 3.0f, 0.5f, 100, &mu);
        EXPECT_EQ(c.arr.size, t.want_k) << "mu " << t.mu;
        // Ids follow likelihood here, so the kept ones are 0 to k - 1. A negative id would turn
        // into a huge size_t and fail as well.
        ASSERT_LT((size_t)id, t.want_k);
        float p = 0.0f;
        for (size_t i = 0; i < c.arr.size; ++i) {
            if (c.arr.data[i].id == id) {
                p = c.arr.data[i].p;
            }
        }
        // The surprise is -log2 of the probability after the cut, and mu moves against its
        // distance from the target 3 at rate 0.5. With one candidate left p is 1 and the surprise
        // 0, so mu goes from -20 to -18.5.
        EXPECT_NEAR(mu, t.mu - 0.5f * (-log2f(p) - 3.0f), 1e-5);
    }
}

TEST(SamplingFilters, MirostatV2BelowBestKeepsOne) {
    Cands c(logits_of(kP532));
    std::mt19937 rng(5);
    float mu = 0.5f; // below the best candidate's surprise of 1 bit
    const int32_t id = llama_v3_sample_token_mirostat_v2_rng(&c.arr, rng, 2.0f, 0.25f, &mu);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(c.arr.size, 1u);
    // The surviving candidate is renormalised to p = 1, so its surprise is 0, not the 1 bit it had
    // before the cut, and mu rises by the full rate times target, to 1.0.
    EXPECT_FLOAT_EQ(mu, 0.5f + 0.25f * 2.0f);
}

TEST(SamplingFilters, NotANumberLogitsKeepTheSortSound) {
    std::vector<float> logits(200);
    for (size_t i = 0; i < logits.size(); ++i) {
        logits[i] = (i % 3 == 0) ? NAN : (float)i;
    }
    Cands c(logits);
    llama_v3_sample_top_k(nullptr, &c.arr, 5, 1);
    // Every index divisible by 3 is not a number, which removes 198 and 195 from the top. Such
    // values compare false with everything and would break the ordering a sort relies on, so they
    // have to be ranked last explicitly.
    EXPECT_EQ(c.ids(), (std::vector<int32_t>{199, 197, 196, 194, 193}));
    Cands d(logits);
    llama_v3_sample_softmax(nullptr, &d.arr);
    EXPECT_EQ(d.arr.data[0].id, 199);
    EXPECT_TRUE(std::isnan(d.arr.data[199].logit));
}

TEST(SamplingFilters, LargeListsSortLikeTheReference) {
    // Long lists take the radix path: the order of the logits must match a plain sort, with
    // special values (negative zero, infinities, not-a-number last) in their places.
    std::mt19937 rng(77);
    std::normal_distribution<float> nd(0.0f, 5.0f);
    std::vector<float> logits(5000);
    for (size_t i = 0; i < logits.size(); ++i) {
        // The first six remainders each occur 52 times in 5000, so every special value is present
        // in numbers and spread over the whole list.
        switch (i % 97) {
            case 0: logits[i] = NAN; break;
            case 1: logits[i] = -INFINITY; break;
            case 2: logits[i] = INFINITY; break;
            case 3: logits[i] = -0.0f; break;
            case 4: logits[i] = 0.0f; break;
            case 5: logits[i] = -1e-40f; break; // subnormal
            default: logits[i] = nd(rng);
        }
    }
    std::vector<float> want;
    size_t nans = 0;
    for (float l : logits) {
        // False only for not-a-number. Those are left out of the reference because the plain
        // comparison below gives no valid order with them.
        if (l == l) {
            want.push_back(l);
        } else {
            nans++;
        }
    }
    std::sort(want.begin(), want.end(), [](float a, float b) { return a > b; });

    Cands c(logits);
    llama_v3_sample_softmax(nullptr, &c.arr);
    for (size_t i = 0; i < want.size(); ++i) {
        // Compared by value: the two zeros count as equal, so their order among themselves is left
        // open.
        ASSERT_EQ(c.arr.data[i].logit == want[i], true) << "position " << i;
    }
    for (size_t i = want.size(); i < logits.size(); ++i) {
        EXPECT_TRUE(std::isnan(c.arr.data[i].logit));
    }
    EXPECT_EQ(nans, logits.size() - want.size());
    // Matching logits alone would not reveal a record that was lost, doubled or given another's
    // id. Each id must appear once and still carry its own logit.
    std::vector<bool> seen(logits.size(), false);
    for (size_t i = 0; i < c.arr.size; ++i) {
        ASSERT_FALSE(seen[c.arr.data[i].id]);
        seen[c.arr.data[i].id] = true;
        ASSERT_TRUE(c.arr.data[i].logit == logits[c.arr.data[i].id] ||
                    (std::isnan(c.arr.data[i].logit) && std::isnan(logits[c.arr.data[i].id])));
    }

    // Top-k with a large k keeps the same leading records.
    Cands k(logits);
    llama_v3_sample_top_k(nullptr, &k.arr, 300, 1);
    ASSERT_EQ(k.arr.size, 300u);
    for (size_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(k.arr.data[i].logit == want[i]) << i;
    }
}
