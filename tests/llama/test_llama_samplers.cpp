// The exported samplers of llama_v3 and llama_v2: the filters and transforms as a table of cases
// run on both runtimes (with their differing top-p and tail-free rules), the pickers (greedy,
// the random draw against a reference made here from two MT19937 outputs per draw, Mirostat 1
// and 2 with their sample counts), the guidance sampler, and the mends: an empty list gives -1,
// a negative k empties the list instead of wrapping, a guidance list of the wrong size is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "llama_v2.h"
#include "llama_v3-internal.h"
#include "llama_v3-samplers.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

// The overloads of init and tok hide the field differences of the two runtimes, so the list
// template below can be written once. The llama_v3 array has one more field, the selected index,
// which starts at -1 for no choice.
inline void init(llama_token_data_array & a, llama_token_data * d, size_t n, bool sorted) {
    a = llama_token_data_array{d, n, -1, sorted};
}
inline void init(llama_v2_token_data_array & a, llama_v2_token_data * d, size_t n, bool sorted) {
    a = llama_v2_token_data_array{d, n, sorted};
}
inline int32_t tok(const llama_token_data & d) { return d.id; }
inline int32_t tok(const llama_v2_token_data & d) { return d.token; }

// The llama_v3 forms work on llama.cpp's candidate list, the llama_v2 forms on their own.
template <class D> struct list {
    // v owns the candidates and a only points into it. Growing v after construction, or copying a
    // list, would leave a pointing at the wrong storage, so each test builds its lists in place
    // and passes &x.a.
    std::vector<D> v;
    typename std::conditional<std::is_same<D, llama_token_data>::value, llama_token_data_array,
                              llama_v2_token_data_array>::type a;
    // Token ids are the positions in the logits given, so an expected id can be read straight off
    // a case. p starts at 0; a sampler that needs probabilities has to compute them itself.
    explicit list(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) v.push_back(D{(int32_t)i, logits[i], 0.0f});
        init(a, v.data(), v.size(), sorted);
    }
    // Goes up to a.size and not v.size(): a filter shortens the list by lowering the size in the
    // array struct, while the vector keeps its length. Order matters too, as samplers sort in
    // place.
    std::vector<int> tokens() const {
        std::vector<int> t;
        for (size_t i = 0; i < a.size; ++i) t.push_back(tok(v[i]));
        return t;
    }
    std::vector<float> logits() const {
        std::vector<float> t;
        for (size_t i = 0; i < a.size; ++i) t.push_back(v[i].logit);
        return t;
    }
};
using list3 = list<llama_token_data>;
using list2 = list<llama_v2_token_data>;

// Expands to two lambdas with a comma between them, which fill the v3 and v2 fields of a
// FilterCase from one table entry. The call text must name the candidate list c, and since nothing
// is captured, its other arguments must be constants.
#define BOTH(call)                                                      \
    [](llama_token_data_array * c) { llama_v3_##call; },            \
    [](llama_v2_token_data_array * c) { llama_v2_##call; }

struct FilterCase {
    const char * what;
    std::vector<float> logits;
    std::function<void(llama_token_data_array *)> v3;
    std::function<void(llama_v2_token_data_array *)> v2;
    // Two lists, because the runtimes disagree on top-p and tail-free; for the other filters both
    // hold the same ids.
    std::vector<int> want_v3, want_v2;  // tokens left, in list order
};

// Logs of probabilities that sum to 1, so softmax gives back 0.5, 0.3 and 0.2 and the cumulative
// sums are 0.5, 0.8 and 1.
const float l5 = std::log(0.5f), l3 = std::log(0.3f), l2 = std::log(0.2f);

}  // namespace

TEST(LlamaSamplers, FiltersOnBothRuntimes) {
    // Top-p 0.7 shows the difference in rules: the sum passes 0.7 at the second token (0.8), which
    // llama_v3 keeps and llama_v2 drops. With p 0.4 and no minimum the first token already passes,
    // leaving one and none. In the typical cases the entropy is about 0.95 nats; token 1 (surprise
    // 1.44) is slightly nearer to it than token 0 (0.44), so it comes first.
    const std::vector<FilterCase> cases = {
        {"softmax sorts", {1, 3, 2}, BOTH(sample_softmax(nullptr, c)), {1, 2, 0}, {1, 2, 0}},
        {"top-k 0 keep 1", {1, 3, 2}, BOTH(sample_top_k(nullptr, c, 0, 1)), {1}, {1}},
        {"top-k beyond size", {1, 3, 2, 0}, BOTH(sample_top_k(nullptr, c, 10, 0)), {1, 2, 0, 3}, {1, 2, 0, 3}},
        {"top-k partial", {1, 3, 2, 0, 5}, BOTH(sample_top_k(nullptr, c, 2, 0)), {4, 1}, {4, 1}},
        {"top-k negative", {1, 3, 2}, BOTH(sample_top_k(nullptr, c, -5, 0)), {}, {}},
        {"top-p 1 untouched", {1, 3, 2}, BOTH(sample_top_p(nullptr, c, 1.0f, 1)), {0, 1, 2}, {0, 1, 2}},
        {"top-p .7", {l5, l3, l2}, BOTH(sample_top_p(nullptr, c, 0.7f, 1)), {0, 1}, {0}},
        {"top-p keep 0", {l5, l3, l2}, BOTH(sample_top_p(nullptr, c, 0.4f, 0)), {0}, {}},
        {"top-p keep 3", {l5, l3, l2}, BOTH(sample_top_p(nullptr, c, 0.4f, 3)), {0, 1, 2}, {0, 1, 2}},
        {"tail-free keep 0", {l5, l3, l2}, BOTH(sample_tail_free(nullptr, c, 0.5f, 0)), {}, {}},
        {"tail-free keep 1", {l5, l3, l2}, BOTH(sample_tail_free(nullptr, c, 0.5f, 1)), {0, 1, 2}, {0, 1, 2}},
        {"tail-free two", {1, 2}, BOTH(sample_tail_free(nullptr, c, 0.1f, 0)), {0, 1}, {0, 1}},
        // Equal probabilities: no curvature; the newer rule spreads it evenly, the older one gets
        // not-a-number values and keeps everything.
        {"tail-free flat", {0, 0, 0, 0}, BOTH(sample_tail_free(nullptr, c, 0.6f, 0)), {0}, {0, 1, 2, 3}},
        {"typical keep 0", {3, 2, 1, 0}, BOTH(sample_typical(nullptr, c, 0.1f, 0)), {1, 0, 2, 3}, {1, 0, 2, 3}},
        {"typical keep 1", {3, 2, 1, 0}, BOTH(sample_typical(nullptr, c, 0.1f, 1)), {1}, {1}},
        {"typical p 1", {3, 2, 1, 0}, BOTH(sample_typical(nullptr, c, 1.0f, 1)), {0, 1, 2, 3}, {0, 1, 2, 3}},
    };
    for (const FilterCase & fc : cases) {
        SCOPED_TRACE(fc.what);
        // Each runtime gets its own list, since the filters change order and size in place.
        list3 a(fc.logits);
        list2 b(fc.logits);
        fc.v3(&a.a);
        fc.v2(&b.a);
        EXPECT_EQ(a.tokens(), fc.want_v3);
        EXPECT_EQ(b.tokens(), fc.want_v2);
    }
    // With the largest logit taken off, the terms are 1, e^-1 = 0.368 and e^-2 = 0.135, with sum
    // 1.503. That gives 0.665, 0.245 and 0.090 in sorted order.
    list3 s({1, 3, 2});
    llama_v3_sample_softmax(nullptr, &s.a);
    EXPECT_TRUE(s.a.sorted);
    EXPECT_NEAR(s.v[0].p, 0.665, 1e-3);
    EXPECT_NEAR(s.v[1].p, 0.245, 1e-3);
    EXPECT_NEAR(s.v[2].p, 0.090, 1e-3);
    // Top-p of 1 has to return before it sorts; the flag still being false shows that no softmax
    // ran.
    list3 p({1, 3, 2});
    llama_v3_sample_top_p(nullptr, &p.a, 1.0f, 1);
    EXPECT_FALSE(p.a.sorted);
    // An empty list has no first element to take the maximum from, so softmax must return with the
    // size still 0.
    list3 e({});
    llama_v3_sample_softmax(nullptr, &e.a);
    EXPECT_EQ(e.a.size, 0u);
}

TEST(LlamaSamplers, Transforms) {
    // Token 0 occurs three times, token 1 once and token 2 not at all. The repetition penalty
    // ignores the count: 2 / 2 = 1 for a positive logit, -1 * 2 = -2 for a negative one. The
    // frequency penalty uses it: token 0 loses 3 * 0.5 + 1 = 2.5, token 1 loses 1 * 0.5 + 1 = 1.5.
    const int32_t hist[] = {0, 0, 0, 1};
    struct Case {
        const char * what;
        std::function<void(llama_token_data_array *)> v3;
        std::function<void(llama_v2_token_data_array *)> v2;
        std::vector<float> want;
        // Penalties can change the order, so they must clear the flag. Temperature divides all
        // logits by the same positive number and keeps it, as do calls that have nothing to do.
        bool sorted_after;
    };
    const std::vector<Case> cases = {
        {"temperature", [](llama_token_data_array * c) { llama_v3_sample_temperature(nullptr, c, 2.0f); },
         [](llama_v2_token_data_array * c) { llama_v2_sample_temperature(nullptr, c, 2.0f); }, {1, -0.5f, 1.5f}, true},
        {"repetition",
         [&](llama_token_data_array * c) { llama_v3_sample_repetition_penalty(nullptr, c, hist, 4, 2.0f); },
         [&](llama_v2_token_data_array * c) { llama_v2_sample_repetition_penalty(nullptr, c, hist, 4, 2.0f); },
         {1, -2, 3}, false},
        {"repetition 1.0",
         [&](llama_token_data_array * c) { llama_v3_sample_repetition_penalty(nullptr, c, hist, 4, 1.0f); },
         [&](llama_v2_token_data_array * c) { llama_v2_sample_repetition_penalty(nullptr, c, hist, 4, 1.0f); },
         {2, -1, 3}, true},
        {"repetition no history",
         [&](llama_token_data_array * c) { llama_v3_sample_repetition_penalty(nullptr, c, hist, 0, 2.0f); },
         [&](llama_v2_token_data_array * c) { llama_v2_sample_repetition_penalty(nullptr, c, hist, 0, 2.0f); },
         {2, -1, 3}, true},
        {"frequency and presence",
         [&](llama_token_data_array * c) {
             llama_v3_sample_frequency_and_presence_penalties(nullptr, c, hist, 4, 0.5f, 1.0f);
         },
         [&](llama_v2_token_data_array * c) {
             llama_v2_sample_frequency_and_presence_penalties(nullptr, c, hist, 4, 0.5f, 1.0f);
         },
         {2 - 2.5f, -1 - 1.5f, 3}, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The list is marked sorted although 2, -1, 3 is not in order. The transforms work entry
        // by entry, so this only serves to show whether the flag is cleared.
        list3 a({2, -1, 3}, true);
        list2 b({2, -1, 3}, true);
        c.v3(&a.a);
        c.v2(&b.a);
        // Exact comparison is fine here: the inputs and results are all small multiples of 0.5,
        // which a float holds without rounding.
        EXPECT_EQ(a.logits(), c.want);
        EXPECT_EQ(b.logits(), c.want);
        EXPECT_EQ(a.a.sorted, c.sorted_after);
        EXPECT_EQ(b.a.sorted, c.sorted_after);
    }
}

namespace {

struct Contexts : ::testing::Test {
    // One directory for all tests of the fixture, made on first use, so the model files below
    // outlive a single test.
    static qlmk_fixtures::TempDir & dir() {
        static qlmk_fixtures::TempDir d("llamasamp");
        return d;
    }
    llama_v3_context * v3 = nullptr;
    llama_v3_context * guide = nullptr;
    llama_v2_context * v2 = nullptr;
    void SetUp() override {
        // The model and its two files are function statics: made by the first SetUp and reused
        // after that, while the contexts are opened anew for each test. Generators and sample
        // counts therefore start fresh every time.
        static const model m = random_model(shape{}, 12, 0.2f);
        const std::string p3 = dir().file("m3.bin"), p2 = dir().file("m2.bin");
        static bool written = write(p3, model_file(m, 4, 0, 0)) && write(p2, model_file(m, 3, 0, 0));
        ASSERT_TRUE(written);
        llama_v3_log_set([](llama_v3_log_level, const char *, void *) {}, nullptr);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 8;
        // The same seed as in q below and in the reference generator of DrawsFollowTheGenerator;
        // all three have to agree for the draws to match.
        p.seed = 1234;
        v3 = llama_v3_init_from_file(p3.c_str(), p);
        guide = llama_v3_init_from_file(p3.c_str(), p);
        llama_v2_context_params q = llama_v2_context_default_params();
        q.n_ctx = 8;
        q.seed = 1234;
        q.progress = [](float, void *) {};
        // The llama_v2 load is silenced by capturing stderr, whereas llama_v3 has a log callback
        // for that.
        testing::internal::CaptureStderr();
        v2 = llama_v2_init_from_file(p2.c_str(), q);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(v3 && guide && v2);
    }
    void TearDown() override {
        llama_v3_free(v3);
        llama_v3_free(guide);
        llama_v2_free(v2);
        // The callback is set without naming a context, so it is taken back here and not left in
        // place for later tests.
        llama_v3_log_set(nullptr, nullptr);
    }
};

// The draw made here from the description: softmax in descending order (single precision), the
// probabilities as double weights, their cumulative table ending at exactly 1, and
// u = (a + b * 2^32) * 2^-64 from two generator outputs.
int reference_draw(std::vector<float> logits, std::mt19937 & gen) {
    std::vector<int> order(logits.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (int)i;
    // Positions are sorted, not values, so the drawn place can be turned back into a token id at
    // the end.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    std::vector<float> p(order.size());
    float sum = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        // Subtracting the largest logit keeps every exponent at or below 0, so exp cannot
        // overflow.
        p[i] = std::exp(logits[order[i]] - logits[order[0]]);
        sum += p[i];
    }
    for (float & x : p) x /= sum;
    // Must come before the generator is used: a single candidate takes no outputs, and drawing
    // here would put the reference out of step with the runtimes in all later rounds.
    if (p.size() < 2) return order[0];
    double dsum = 0;
    for (float x : p) dsum += x;
    std::vector<double> cum(p.size());
    double run = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        run += p[i] / dsum;
        cum[i] = run;
    }
    // Rounding could leave the last sum just under 1. A u above it would make lower_bound return
    // the end, and order[pos] would read past the vector.
    cum.back() = 1.0;
    // The declarators are evaluated left to right, so the first output is the low half and the
    // second the high half. Swapping them gives other draws.
    const double a = gen(), b = gen();
    double u = (a + b * 4294967296.0) * std::ldexp(1.0, -64);
    // With both outputs near their maximum the sum rounds up to 2^64 and u becomes 1; it is pulled
    // back to the largest double below 1.
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    // The first cumulative value not below u wins. With 0.5, 0.8, 1 and u = 0.6 that is position
    // 1.
    const size_t pos = std::lower_bound(cum.begin(), cum.end(), u) - cum.begin();
    return order[pos];
}

}  // namespace

TEST_F(Contexts, DrawsFollowTheGenerator) {
    // ref runs on through all rounds, as do the generators inside the contexts, so one draw too
    // many or too few shows up in the rounds after it. The logits come from a separate generator
    // to leave ref alone.
    std::mt19937 ref(1234);
    std::mt19937 data_gen(7);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 1 to 40, five times over. The rounds of size 1 count as samples below
        // although they use no generator output.
        std::vector<float> logits(1 + round % 40);
        for (float & x : logits) x = nd(data_gen);
        list3 a(logits);
        list2 b(logits);
        const int want = reference_draw(logits, ref);
        EXPECT_EQ(llama_v3_sample_token(v3, &a.a), want) << round;
        EXPECT_EQ(llama_v2_sample_token(v2, &b.a), want) << round;
    }
    EXPECT_EQ(v3->n_sample, 200);
    EXPECT_EQ(v2->sample_count, 200);
    // One candidate: returned, the generator untouched.
    const std::mt19937 before = v3->rng;
    list3 one({0.5f});
    EXPECT_EQ(llama_v3_sample_token(v3, &one.a), 0);
    EXPECT_TRUE(v3->rng == before);
}

TEST_F(Contexts, PickersAndMirostat) {
    // Tokens 1 and 2 tie for the maximum; the earlier one is expected.
    list3 g({2, 5, 5});
    list2 g2({2, 5, 5});
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &g.a), 1);
    EXPECT_EQ(llama_v2_sample_token_greedy(v2, &g2.a), 1);
    // An empty list has nothing to pick.
    list3 e({});
    list2 e2({});
    float mu = 5.0f;
    EXPECT_EQ(llama_v3_sample_token_greedy(v3, &e.a), -1);
    EXPECT_EQ(llama_v3_sample_token(v3, &e.a), -1);
    EXPECT_EQ(llama_v3_sample_token_mirostat(v3, &e.a, 5.0f, 0.1f, 100, &mu), -1);
    EXPECT_EQ(llama_v3_sample_token_mirostat_v2(v3, &e.a, 5.0f, 0.1f, &mu), -1);
    EXPECT_EQ(llama_v2_sample_token(v2, &e2.a), -1);
    EXPECT_EQ(llama_v2_sample_token_mirostat_v2(v2, &e2.a, 5.0f, 0.1f, &mu), -1);
    EXPECT_EQ(mu, 5.0f);

    // Mirostat 2 with mu below the best candidate's surprise keeps one and raises mu by eta * tau.
    std::vector<float> logits(50);
    // Ids follow falling probability, so a token id is also its rank. The best candidate has a
    // probability of about 0.096, a surprise of about 3.4 bits, well above the mu of 0.1 used
    // next.
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = -0.1f * i;
    {
        list3 a(logits);
        list2 b(logits);
        float mu3 = 0.1f, mu2 = 0.1f;
        EXPECT_EQ(llama_v3_sample_token_mirostat_v2(v3, &a.a, 3.0f, 0.5f, &mu3), 0);
        EXPECT_EQ(llama_v2_sample_token_mirostat_v2(v2, &b.a, 3.0f, 0.5f, &mu2), 0);
        EXPECT_EQ(a.a.size, 1u);
        EXPECT_FLOAT_EQ(mu3, 0.1f + 1.5f);
        EXPECT_FLOAT_EQ(mu2, 0.1f + 1.5f);
    }
    // Mirostat 1: the kept count follows k = (2^mu e / (1 - N^-e))^(1/s) from the Zipf estimate;
    // llama_v2 counts the pick twice.
    {
        list3 a(logits);
        list2 b(logits);
        float mu3 = 6.0f, mu2 = 6.0f;
        // Counts are compared as differences, because the Mirostat 2 picks above have already
        // raised them.
        const int32_t n3 = v3->n_sample, n2 = v2->sample_count;
        const int x3 = llama_v3_sample_token_mirostat(v3, &a.a, 3.0f, 0.1f, 100, &mu3);
        const int x2 = llama_v2_sample_token_mirostat(v2, &b.a, 3.0f, 0.1f, 100, &mu2);
        EXPECT_EQ(v3->n_sample, n3 + 1);
        EXPECT_EQ(v2->sample_count, n2 + 2);
        // Reference k: equal logit steps make the probability ratios constant.
        double st = 0, stt = 0;
        const double bi = 0.1;  // ln(p_i / p_{i+1})
        for (int i = 0; i < 49; ++i) {
            // s is the least-squares slope through the origin of the log probability ratios over
            // the log rank ratios, the sum of t * b divided by the sum of t * t.
            const double t = std::log(double(i + 2) / (i + 1));
            st += t * bi;
            stt += t * t;
        }
        const double s = st / stt, eps = s - 1;
        // s comes to about 0.41, so eps is negative; numerator and denominator are then both
        // negative and k is about 2. N is 300 here, not the 50 candidates.
        const double k = std::pow(std::pow(2.0, 6.0) * eps / (1 - std::pow(300.0, -eps)), 1 / s);
        const size_t want = (size_t)std::min<double>(50, std::max<double>(1, std::floor(k)));
        // One candidate either way is allowed, since floor can land on the neighbouring integer
        // when the estimate is made with other rounding.
        EXPECT_NEAR((double)a.a.size, (double)want, 1.0);
        // The list was already in falling order, so the kept candidates are the ids from 0 to size
        // - 1 and the pick must be one of them.
        EXPECT_LT(x3, (int)a.a.size);
        EXPECT_LT(x2, (int)b.a.size);
        EXPECT_NE(mu3, 6.0f);
    }
    // m = 1 uses no terms: not a number, so one candidate stays.
    {
        list3 a(logits);
        float mu3 = 6.0f;
        EXPECT_EQ(llama_v3_sample_token_mirostat(v3, &a.a, 3.0f, 0.1f, 1, &mu3), 0);
        EXPECT_EQ(a.a.size, 1u);
    }
}

TEST_F(Contexts, ClassifierFreeGuidance) {
    const int t1 = 5, t2 = 9;
    // Different tokens at position 0 of the same model give the two contexts different logits;
    // with equal ones the guidance would have no effect to measure.
    ASSERT_EQ(llama_v3_eval(v3, &t1, 1, 0, 1), 0);
    ASSERT_EQ(llama_v3_eval(guide, &t2, 1, 0, 1), 0);
    const int n = llama_v3_n_vocab(v3);
    // Both sets are copied before any guidance call, as a successful call overwrites the logits
    // held by guide.
    std::vector<float> base(llama_v3_get_logits(v3), llama_v3_get_logits(v3) + n);
    std::vector<float> g(llama_v3_get_logits(guide), llama_v3_get_logits(guide) + n);
    // Log-softmax in double, with the maximum taken off first so that exp stays at or below 1. The
    // vector comes in by value, so base and g remain raw.
    auto lsm = [](std::vector<float> v) {
        double mx = *std::max_element(v.begin(), v.end()), s = 0;
        for (float x : v) s += std::exp(x - mx);
        for (float & x : v) x = float(x - mx - std::log(s));
        return v;
    };
    // A list shorter than the vocabulary is refused and left alone.
    list3 shortl(std::vector<float>(base.begin(), base.begin() + 10));
    llama_v3_sample_classifier_free_guidance(v3, &shortl.a, guide, 1.5f);
    EXPECT_EQ(shortl.logits(), std::vector<float>(base.begin(), base.begin() + 10));
    EXPECT_EQ(std::vector<float>(llama_v3_get_logits(guide), llama_v3_get_logits(guide) + n), g);

    list3 full(base);
    llama_v3_sample_classifier_free_guidance(v3, &full.a, guide, 1.5f);
    const std::vector<float> lb = lsm(base), lg = lsm(g);
    for (int i = 0; i < n; ++i) {
        // The result is the guide's value plus 1.5 times the distance to the main one: lb = -1 and
        // lg = -2 give -0.5, further from the guide than lb itself.
        EXPECT_NEAR(full.v[i].logit, 1.5f * (lb[i] - lg[i]) + lg[i], 1e-4) << i;
        // The guide's own logits buffer is normalised in place, a side effect that callers who
        // reuse it will see.
        EXPECT_NEAR(llama_v3_get_logits(guide)[i], lg[i], 1e-4) << i;
    }
}
