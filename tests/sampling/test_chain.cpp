// The sampler chain: top-a, repetition penalty with range and slope, the temperature rule,
// biases, the sampler order, mirostat's process-wide mu, top picks, and the draw.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "llama_v3-sampling.h"
#include "sampler_chain.h"

namespace {

struct Cands {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    explicit Cands(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({(int32_t)i, logits[i], 0.0f});
        }
        arr = {data.data(), data.size(), -1, sorted};
    }
    float logit_of(int32_t id) const {
        for (size_t i = 0; i < arr.size; ++i) {
            if (arr.data[i].id == id) {
                return arr.data[i].logit;
            }
        }
        return NAN;
    }
};

std::vector<float> logits_of(const std::vector<float> & probs) {
    std::vector<float> out;
    for (float p : probs) {
        out.push_back(logf(p));
    }
    return out;
}

// Runs SampleLogits without grammar and with no text vocabulary.
int32_t sample(const std::vector<float> & logits, const SamplerSettings & s, std::mt19937 & rng, SamplerState & st,
               const std::vector<logit_bias> & biases = {}, const std::vector<int32_t> & window = {}) {
    static const std::vector<std::string> no_texts;
    return SampleLogits(logits.data(), 1024, (int32_t)logits.size(), s, window, biases, rng, st, nullptr, no_texts, -1);
}

SamplerSettings greedy_settings() {
    SamplerSettings s;
    s.temperature = 0.0f;
    s.order = {SAMPLER_TEMPERATURE};
    return s;
}

} // namespace

TEST(SamplerChain, TopA) {
    struct Case {
        float a;
        size_t size_in;
        size_t want;
    };
    // Probabilities 0.5, 0.3, 0.2: threshold a * 0.25.
    for (const Case & t : std::vector<Case>{{1.0f, 3, 2}, {0.0f, 3, 3}, {-1.0f, 3, 3}, {2.0f, 3, 1}, {0.5f, 3, 3},
                                            {5.0f, 1, 1}}) {
        Cands c(logits_of({0.5f, 0.3f, 0.2f}));
        c.arr.size = t.size_in;
        sample_top_a(&c.arr, t.a, 1);
        EXPECT_EQ(c.arr.size, t.want) << "a " << t.a;
    }
}

TEST(SamplerChain, RepetitionPenaltyRangeAndSlope) {
    // Logits by id: 0 -> 1.0, 1 -> 3.0, 2 -> 2.0, 3 -> -1.0, 4 -> 0.5, 5 -> 4.0.
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, -1.0f, 0.5f, 4.0f};
    const std::vector<int32_t> window = {5, 1, 2, 2, 3};
    struct Case {
        int32_t n_ctx, range;
        float pen, slope;
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        // Last three entries {2, 2, 3}: id 2 once, id 3 multiplied (negative).
        {100, 3, 2.0f, 0.5f, {1.0f, 3.0f, 0.5f, -2.5f, 0.5f, 4.0f}},
        // The context length bounds the window: last two {2, 3}.
        {2, 3, 2.0f, 0.0f, {1.0f, 3.0f, 1.0f, -2.0f, 0.5f, 4.0f}},
        // The window's own length bounds it: all five.
        {100, 100, 2.0f, 0.0f, {1.0f, 1.5f, 1.0f, -2.0f, 0.5f, 2.0f}},
        // Penalty 1 with a slope subtracts the slope from every windowed id.
        {100, 5, 1.0f, 0.25f, {1.0f, 2.75f, 1.75f, -1.25f, 0.5f, 3.75f}},
        // Penalty 1 and slope 0, an empty range, a negative range: nothing.
        {100, 5, 1.0f, 0.0f, logits},
        {100, 0, 2.0f, 0.5f, logits},
        {100, -4, 2.0f, 0.5f, logits},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & t = cases[i];
        Cands c(logits, true);
        std::vector<uint8_t> scratch;
        sample_rep_pen(t.n_ctx, t.range, t.pen, t.slope, window, &c.arr, i % 2 ? &scratch : nullptr);
        for (int32_t id = 0; id < 6; ++id) {
            EXPECT_FLOAT_EQ(c.logit_of(id), t.want[id]) << "case " << i << " id " << id;
        }
        const bool changed = t.want != logits;
        EXPECT_EQ(c.arr.sorted, !changed) << "case " << i;
    }
    // Ids outside the vocabulary in the window are ignored.
    Cands o(logits);
    sample_rep_pen(1024, 8, 2.0f, 0.0f, {-5, 1000000, INT32_MIN, 1}, &o.arr);
    EXPECT_FLOAT_EQ(o.logit_of(1), 1.5f);
    EXPECT_FLOAT_EQ(o.logit_of(0), 1.0f);
    // The initial window of zeros penalises token 0.
    Cands z(logits);
    sample_rep_pen(1024, 4, 2.0f, 0.0f, std::vector<int32_t>(4, 0), &z.arr);
    EXPECT_FLOAT_EQ(z.logit_of(0), 0.5f);
    EXPECT_FLOAT_EQ(z.logit_of(1), 3.0f);
}

TEST(SamplerChain, TemperatureRule) {
    for (float t : {0.0f, -1.0f, NAN}) {
        Cands c({1.0f, 3.0f, 2.0f});
        sample_temperature(&c.arr, t);
        ASSERT_EQ(c.arr.size, 1u) << t;
        EXPECT_EQ(c.arr.data[0].id, 1) << t;
    }
    Cands c({1.0f, 3.0f});
    sample_temperature(&c.arr, 0.5f);
    EXPECT_EQ(c.arr.size, 2u);
    EXPECT_FLOAT_EQ(c.arr.data[1].logit, 6.0f);
}

TEST(SamplerChain, GreedyWithBiases) {
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 0.0f};
    SamplerState st;
    std::mt19937 rng(1);
    struct Case {
        std::vector<logit_bias> biases;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {{}, 1},
        {{{3, 5.0f}}, 3},
        {{{1, -10.0f}}, 2},
        {{{3, NAN}}, 1},           // not a number: ignored
        {{{3, INFINITY}}, 1},      // infinite: ignored
        {{{0, -INFINITY}, {1, -INFINITY}}, 2},  // -infinity excludes the token
        {{{1, -INFINITY}}, 2},
        {{{-1, 100.0f}, {4, 100.0f}, {1000000, 100.0f}}, 1}, // outside the vocabulary: ignored
        {{{3, 2.0f}, {3, 1.5f}}, 3}, // two biases on one id add up (3.5; each alone stays below 3)
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sample(logits, greedy_settings(), rng, st, cases[i].biases), cases[i].want) << "case " << i;
    }
}

TEST(SamplerChain, DefaultOrderAtTemperatureZeroIsGreedy) {
    SamplerSettings s;
    s.order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS, SAMPLER_TYPICAL, SAMPLER_TOP_P,
               SAMPLER_TEMPERATURE};
    s.top_k = 8;
    s.top_a = 0.1f;
    s.top_p = 0.9f;
    s.min_p = 0.05f;
    s.tfs = 0.95f;
    s.typical = 1.0f; // typical sampling reorders the list by typicality, which the later steps take as it stands
    s.temperature = 0.0f;
    s.rep_pen = 1.1f;
    s.rep_pen_range = 64;
    std::vector<float> logits(1000);
    for (size_t i = 0; i < logits.size(); ++i) {
        logits[i] = sinf((float)i) * 4.0f;
    }
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    SamplerState st;
    std::mt19937 rng(9);
    for (int rep = 0; rep < 3; ++rep) {
        EXPECT_EQ(sample(logits, s, rng, st), (int32_t)best);
    }
    // The penalty moves the choice off a repeated token.
    const std::vector<int32_t> window = {(int32_t)best};
    s.rep_pen = 100.0f;
    EXPECT_NE(sample(logits, s, rng, st, {}, window), (int32_t)best);
}

TEST(SamplerChain, UnknownSamplerIsReportedAndSkipped) {
    SamplerSettings s;
    s.temperature = 0.0f;
    s.order = {99, SAMPLER_TEMPERATURE, -3};
    SamplerState st;
    std::mt19937 rng(1);
    testing::internal::CaptureStdout();
    const int32_t id = sample({0.0f, 2.0f, 1.0f}, s, rng, st);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, 1);
    EXPECT_EQ(out, "\nSampleLogits: Unknown Sampler : 99\nSampleLogits: Unknown Sampler : -3");
}

TEST(SamplerChain, DrawFrequencies) {
    const std::vector<float> probs = {0.4f, 0.3f, 0.2f, 0.1f};
    SamplerSettings s;
    s.order = {SAMPLER_TOP_K, SAMPLER_TEMPERATURE};
    s.top_k = 4;
    s.temperature = 1.0f;
    SamplerState st;
    std::mt19937 rng(2024);
    const int n = 20000;
    std::vector<int> counts(probs.size(), 0);
    const std::vector<float> logits = logits_of(probs);
    for (int i = 0; i < n; ++i) {
        counts[sample(logits, s, rng, st)]++;
    }
    double chi2 = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        const double e = n * probs[i];
        chi2 += (counts[i] - e) * (counts[i] - e) / e;
    }
    EXPECT_LT(chi2, 16.3); // 3 degrees of freedom, p = 0.001

    // Temperature 2 flattens the distribution: p ~ sqrt(prob).
    s.temperature = 2.0f;
    std::vector<int> c2(probs.size(), 0);
    for (int i = 0; i < n; ++i) {
        c2[sample(logits, s, rng, st)]++;
    }
    double z = 0.0;
    for (float p : probs) {
        z += sqrt(p);
    }
    chi2 = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        const double e = n * sqrt(probs[i]) / z;
        chi2 += (c2[i] - e) * (c2[i] - e) / e;
    }
    EXPECT_LT(chi2, 16.3);
}

TEST(SamplerChain, MirostatMuIsSetOnceAndShared) {
    // One candidate: its surprise is 0, so each call moves mu by eta * target.
    const std::vector<float> logits = {0.0f};
    SamplerState st;
    std::mt19937 rng(1);
    SamplerSettings s;
    s.mirostat = 2;
    s.mirostat_tau = 3.0f;
    s.mirostat_eta = 0.5f;
    s.order = {99}; // ignored under mirostat: no message
    testing::internal::CaptureStdout();
    EXPECT_EQ(sample(logits, s, rng, st), 0);
    EXPECT_TRUE(st.mirostat_mu_set);
    EXPECT_FLOAT_EQ(st.mirostat_mu, 6.0f + 1.5f);
    // A new request with another target and the other version starts from the same mu.
    s.mirostat = 1;
    s.mirostat_tau = 10.0f;
    EXPECT_EQ(sample(logits, s, rng, st), 0);
    EXPECT_FLOAT_EQ(st.mirostat_mu, 7.5f + 5.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SamplerChain, MirostatAppliesPenaltyAndTemperatureOnly) {
    for (int mode = 1; mode <= 2; ++mode) {
        SamplerSettings s;
        s.mirostat = mode;
        s.mirostat_tau = 5.0f;
        s.mirostat_eta = 0.1f;
        s.top_k = 1; // would always pick one id if it were applied
        s.order = {SAMPLER_TOP_K};

        // Zipf-like logits (exponent 2): the draws vary, so the top-k setting is not used.
        const std::vector<float> zipf = {0.0f, -2.0f * logf(2.0f), -2.0f * logf(3.0f), -2.0f * logf(4.0f)};
        SamplerState st;
        std::mt19937 rng(11);
        std::vector<int> seen(4, 0);
        for (int i = 0; i < 40; ++i) {
            seen[sample(zipf, s, rng, st)]++;
        }
        int distinct = 0;
        for (int c : seen) {
            distinct += c > 0;
        }
        EXPECT_GT(distinct, 1) << "mode " << mode;

        // The repetition slope pushes the repeated id out.
        s.rep_pen_slope = 1000.0f;
        s.rep_pen_range = 8;
        const std::vector<int32_t> window = {2};
        for (int i = 0; i < 40; ++i) {
            EXPECT_NE(sample(zipf, s, rng, st, {}, window), 2) << "mode " << mode;
        }

        // Temperature 0 keeps only the most likely candidate.
        s.rep_pen_slope = 0.0f;
        s.temperature = 0.0f;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(sample({0.0f, 0.1f, 0.2f, 0.3f}, s, rng, st), 3) << "mode " << mode;
        }
    }
}

TEST(SamplerChain, TopPicksInDebugMode) {
    const std::vector<float> logits = {0.0f, 5.0f, 3.0f, 4.0f, 1.0f, 2.0f};
    SamplerState st;
    std::mt19937 rng(1);
    EXPECT_EQ(sample(logits, greedy_settings(), rng, st), 1);
    EXPECT_TRUE(st.top_picks.empty());

    st.debug = true;
    SamplerSettings s;
    s.order = {};
    for (int i = 0; i < 30; ++i) {
        const int32_t id = sample(logits, s, rng, st);
        ASSERT_FALSE(st.top_picks.empty());
        EXPECT_EQ(st.top_picks[0].id, id);
        // The first four by likelihood are 1, 3, 2, 5; the drawn one is not repeated.
        std::vector<int32_t> rest;
        for (int32_t x : {1, 3, 2, 5}) {
            if (x != id) {
                rest.push_back(x);
            }
        }
        ASSERT_EQ(st.top_picks.size(), 1 + rest.size());
        for (size_t k = 0; k < rest.size(); ++k) {
            EXPECT_EQ(st.top_picks[k + 1].id, rest[k]);
        }
    }
    // Greedy: the array holds one candidate after the temperature rule.
    EXPECT_EQ(sample(logits, greedy_settings(), rng, st), 1);
    EXPECT_EQ(st.top_picks.size(), 1u);
}

TEST(SamplerChain, HostileInputsGiveOrderlyResults) {
    SamplerState st;
    std::mt19937 rng(1);
    SamplerSettings s;
    s.order = {SAMPLER_TOP_K, SAMPLER_TOP_P, SAMPLER_TFS, SAMPLER_TYPICAL, SAMPLER_TEMPERATURE};
    s.top_k = NAN;
    s.top_p = NAN;
    s.tfs = NAN;
    s.typical = NAN;
    s.temperature = 1.0f;
    const std::vector<float> logits = {NAN, 1.0f, NAN, 2.0f};
    const int32_t id = sample(logits, s, rng, st);
    EXPECT_TRUE(id == 1 || id == 3);

    // Every logit excluded: some id is still returned, no crash.
    const std::vector<float> none = {-INFINITY, -INFINITY, -INFINITY};
    const int32_t x = sample(none, s, rng, st);
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 3);

    s.top_k = 1e20f;
    EXPECT_GE(sample({1.0f, 2.0f}, s, rng, st), 0);
    std::vector<std::string> texts;
    EXPECT_EQ(SampleLogits(nullptr, 10, 0, s, {}, {}, rng, st, nullptr, texts, -1), -1);
}

// A huge mirostat-1 estimate of k keeps every candidate; it must not wrap round to a negative k
// (which kept one and made the sampler greedy).
TEST(SamplerChain, MirostatHugeKKeepsAllCandidates) {
    std::vector<float> logits;
    for (int i = 0; i < 300; ++i) logits.push_back(-0.01f * (float)i);
    for (float mu : {40.0f, 200.0f, INFINITY}) {
        Cands c(logits);
        llama_v3_mirostat_truncate(&c.arr, 300, 100, mu);
        EXPECT_EQ(c.arr.size, 300u) << mu;
    }
    Cands small(logits);
    llama_v3_mirostat_truncate(&small.arr, 300, 100, -50.0f);
    EXPECT_EQ(small.arr.size, 1u);
}

// A non-finite mirostat target or rate turns mirostat off for that call and leaves mu alone.
TEST(SamplerChain, NonFiniteMirostatSettingsLeaveMuAlone) {
    const std::vector<float> logits = {0.0f, 1.0f, 2.0f};
    SamplerState st;
    std::mt19937 rng(1);
    SamplerSettings s;
    s.order = {SAMPLER_TEMPERATURE};
    s.temperature = 1.0f;
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (int version : {1, 2}) {
        for (float v : bad) {
            s.mirostat = version;
            s.mirostat_tau = v;
            s.mirostat_eta = 0.1f;
            const int32_t a = sample(logits, s, rng, st);
            s.mirostat_tau = 5.0f;
            s.mirostat_eta = v;
            const int32_t b = sample(logits, s, rng, st);
            EXPECT_TRUE(a >= 0 && a < 3 && b >= 0 && b < 3);
            EXPECT_FALSE(st.mirostat_mu_set);
        }
    }
    s.mirostat = 2;
    s.mirostat_tau = 5.0f;
    s.mirostat_eta = 0.1f;
    sample(logits, s, rng, st);
    EXPECT_TRUE(st.mirostat_mu_set);
    EXPECT_TRUE(std::isfinite(st.mirostat_mu));
}
