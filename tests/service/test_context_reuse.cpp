// Reuse of the previous request's tokens: the list helpers, the prefix match in both modes, the
// smart-context scheme, and the cases where context shifting must leave everything alone.
#include <gtest/gtest.h>

#include "gpttype_adapter.h"

using V = std::vector<int>;

TEST(ContextReuse, ListHelpers) {
    EXPECT_EQ(LongestCommonSubseq({1, 2, 3, 4}, {3, 4, 1, 2}), (V{1, 2}));  // tie: ends earlier in a
    EXPECT_EQ(LongestCommonSubseq({1, 2, 3}, {}), V{});
    EXPECT_EQ(LongestCommonSubseq({5, 6}, {7, 8}), V{});
    EXPECT_EQ(LongestCommonSubseq({9, 1, 2, 3, 9}, {0, 1, 2, 3}), (V{1, 2, 3}));
    EXPECT_TRUE(ArrStartWith({1, 2, 3}, {}));
    EXPECT_TRUE(ArrStartWith({1, 2, 3}, {1, 2}));
    EXPECT_FALSE(ArrStartWith({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(ArrStartWith({1, 2, 3}, {2}));
    EXPECT_EQ(ArrFindIndexOf({5, 6, 7}, {}), 0);
    EXPECT_EQ(ArrFindIndexOf({}, {1}), -1);
    EXPECT_EQ(ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(ArrFindIndexOf({5, 6, 7, 6, 7}, {6, 7}), 1);
    EXPECT_EQ(ArrFindIndexOf({5, 6}, {6, 7}), -1);
}

TEST(ContextReuse, PrefixMatchTable) {
    struct Case {
        const char * name;
        V held, input;
        bool full_subset;
        int n_past;
        V rest;
    };
    const Case cases[] = {
        {"extension", {1, 2, 3, 4}, {1, 2, 3, 4, 5}, false, 4, {5}},
        {"same input keeps last", {1, 2, 3}, {1, 2, 3}, false, 2, {3}},
        {"same input full subset", {1, 2, 3}, {1, 2, 3}, true, 3, {}},
        {"one-token input", {1, 2, 3}, {1}, false, 1, {}},
        {"full subset too short undoes", {1, 2, 3}, {1, 2}, true, 0, {1, 2}},
        {"full subset mismatch undoes", {1, 2, 9}, {1, 2, 3, 4}, true, 0, {1, 2, 3, 4}},
        {"empty held", {}, {1, 2}, false, 0, {1, 2}},
        {"mismatch at start", {7, 2}, {1, 2}, false, 0, {1, 2}},
        {"empty input", {1, 2}, {}, false, 0, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        V held = c.held, input = c.input, window(4, 0), smart = {42};
        int n_past = 0;
        ContextFastForward(held, input, n_past, window, 2048, smart, false, c.full_subset);
        EXPECT_EQ(n_past, c.n_past);
        EXPECT_EQ(input, c.rest);
        EXPECT_EQ(window.size(), 4u);
        EXPECT_TRUE(smart.empty());
        // The window ends with the reused tokens.
        for (int i = 0; i < c.n_past && i < 4; ++i) {
            EXPECT_EQ(window[4 - 1 - i], c.held[c.n_past - 1 - i]);
        }
    }
}

TEST(ContextReuse, SmartContextTriggersAndReuses) {
    const int nctx = 200;  // small 120, run must exceed 42, trigger needs held >= 160
    V held;
    for (int i = 0; i < 180; ++i) held.push_back(1000 + i);
    V input;
    for (int i = 0; i < 150; ++i) input.push_back(5000 + i);
    V window(8, 0), smart;
    int n_past = 0;
    testing::internal::CaptureStdout();
    ContextFastForward(held, input, n_past, window, nctx, smart, true, false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[New Smart Context Triggered! Buffered Token Allowance: 75]"), std::string::npos) << out;
    ASSERT_EQ(smart.size(), 75u);
    EXPECT_EQ(input, smart);
    EXPECT_EQ(smart.front(), 5075);

    // The next request holds the buffered half, then new text; it is cut to start at the half.
    V held2 = smart;
    V input2;
    for (int i = 0; i < 60; ++i) input2.push_back(7000 + i);  // older text that scrolled out
    input2.insert(input2.end(), smart.begin(), smart.end());
    for (int i = 0; i < 10; ++i) input2.push_back(9000 + i);
    V window2(8, 0);
    n_past = 0;
    testing::internal::CaptureStdout();
    ContextFastForward(held2, input2, n_past, window2, nctx, smart, true, false);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Reusing Smart Context: 60 allowance remaining]"), std::string::npos) << out;
    EXPECT_EQ(n_past, 75);
    ASSERT_EQ(input2.size(), 10u);
    EXPECT_EQ(input2.front(), 9000);
    EXPECT_EQ(smart.size(), 75u);
    EXPECT_EQ(window2.size(), 8u);
    EXPECT_EQ(window2.back(), smart.back());
}

TEST(ContextReuse, ShiftingLeavesShortOrMatchingListsAlone) {
    // None of these may reach the cache (a null context would crash if they did).
    struct Case { const char * name; V held, fresh; };
    V longseq;
    for (int i = 0; i < 400; ++i) longseq.push_back(i);
    V extended = longseq;
    for (int i = 0; i < 300; ++i) extended.push_back(1000 + i);
    const Case cases[] = {
        {"short lists", {1, 2, 3}, {1, 2, 3, 4}},
        {"pure extension", longseq, extended},
        {"same list", longseq, longseq},
        {"nothing common", longseq, V(500, 7)},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        V held = c.held, fresh = c.fresh;
        PurgeMissingTokens(nullptr, held, fresh, 16, 2048);
        EXPECT_EQ(held, c.held);
    }
}
