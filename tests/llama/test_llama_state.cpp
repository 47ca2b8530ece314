// State blobs and session files of llama_v3 contexts, read back by the test-side parser: the layout
// (generator text, logits with their zero tail, embedding, cache header, K and V blocks in their
// orders, checked against keys and values computed here for position 0), the round trip (equal
// bytes, generator and next logits), the refused blobs (mismatched contexts, bad fields, cuts
// anywhere) that leave the context unchanged, and the session file with its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "llama_peri_fixtures.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;
using namespace llama_peri;

namespace {

// The log callback is a plain function without captures, so its text is gathered in a global.
// Tests clear it before the call whose message they check.
std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

struct StateTest : ::testing::Test {
    // The order of these members matters: path is built from dir, and members are initialised in
    // the order they are declared.
    qlmk_fixtures::TempDir dir{"llamastate"};
    std::string path = dir.file("m.bin");
    model m = random_model(shape{}, 9, 0.2f);
    // Contexts handed out by open() stay owned by the fixture and are freed in TearDown, so tests
    // must not free them.
    std::vector<llama_v3_context *> open_ctx;

    void SetUp() override {
        ASSERT_TRUE(write(path, model_file(m, 4, 0, 0)));
        llama_v3_log_set(capture_log, nullptr);
    }
    void TearDown() override {
        for (auto * c : open_ctx) llama_v3_free(c);
        llama_v3_log_set(nullptr, nullptr);
    }
    llama_v3_context * open(int n_ctx = 32, bool f16 = true, bool logits_all = false, bool embedding = false,
                            uint32_t seed = 1) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = n_ctx;
        p.f16_kv = f16;
        p.logits_all = logits_all;
        p.embedding = embedding;
        p.seed = seed;
        llama_v3_context * c = llama_v3_init_from_file(path.c_str(), p);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The gathered
        // log is printed to tell why a load failed.
        EXPECT_NE(c, nullptr) << g_log;
        open_ctx.push_back(c);
        return c;
    }
    // The state size is an upper limit that buys enough room; the copy returns the bytes really
    // used, and the buffer is cut to that. Two blobs are then equal only if their lengths match as
    // well.
    static std::vector<uint8_t> blob(llama_v3_context * c) {
        std::vector<uint8_t> b(llama_v3_get_state_size(c));
        b.resize(llama_v3_copy_state_data(c, b.data()));
        return b;
    }
    // Elements in one key or value row, that is per layer and position. Multiplied by the element
    // size it gives the row width the parser needs.
    size_t W() const { return m.s.n_embd_kv(); }
};

const std::vector<int> kTokens = {1, 40, 77, 9, 250};

// The standard text form of the generator holds its whole state, so equal text means equal later
// output.
std::string rng_text(const std::mt19937 & r) {
    std::ostringstream ss;
    ss << r;
    return ss.str();
}

// Key and value rows of layer 0 at position 0 (RoPE is the identity there).
void kv_at_zero(const model & m, int token, std::vector<double> & k, std::vector<double> & v) {
    const uint32_t E = m.s.n_embd;
    const weight & emb = m.get("tok_embeddings.weight");
    const weight & g = m.get("layers.0.attention_norm.weight");
    std::vector<double> x(E), h(E);
    double ss = 0;
    for (uint32_t i = 0; i < E; ++i) {
        // The embedding table is stored row by row, E values per token.
        x[i] = emb.values[size_t(token) * E + i];
        ss += x[i] * x[i];
    }
    // RMS normalisation: the row is divided by the root of its mean square. The small constant
    // sits inside the root and has to match the one in the runtime, or the keys and values drift
    // apart.
    const double sc = 1.0 / std::sqrt(ss / E + 5e-6);
    for (uint32_t i = 0; i < E; ++i) h[i] = x[i] * sc * g.values[i];
    // Matrix times h, with ne[0] as the input width and ne[1] as the number of rows. Sums are kept
    // in double so that the reference adds next to no rounding of its own.
    auto mv = [&](const weight & w) {
        std::vector<double> y(w.ne[1], 0.0);
        for (uint32_t o = 0; o < w.ne[1]; ++o) {
            for (uint32_t i = 0; i < w.ne[0]; ++i) y[o] += double(w.values[size_t(o) * w.ne[0] + i]) * h[i];
        }
        return y;
    };
    k = mv(m.get("layers.0.attention.wk.weight"));
    v = mv(m.get("layers.0.attention.wv.weight"));
}

}  // namespace

TEST_F(StateTest, BlobLayoutAndRoundTrip) {
    // Both cache types run the same steps; only the element size and the tolerance differ.
    for (bool f16 : {false, true}) {
        SCOPED_TRACE(f16 ? "f16 cache" : "f32 cache");
        llama_v3_context * a = open(32, f16);
        ASSERT_EQ(llama_v3_eval(a, kTokens.data(), (int)kTokens.size(), 0, 2), 0);
        const std::vector<uint8_t> b = blob(a);
        const size_t es = f16 ? 2 : 4;
        state_blob s;
        // The blob does not carry its own shape, so row width in bytes and layer count have to be
        // passed in. A wrong element size would put the boundary between K and V in the wrong
        // place.
        ASSERT_TRUE(parse_state(b.data(), b.size(), W() * es, m.s.n_layer, s));
        EXPECT_EQ(s.total, b.size());
        // A fresh generator of seed 1 (nothing was sampled).
        EXPECT_EQ(s.rng_text, rng_text(std::mt19937(1)));
        // Without logits_all there is room for one row only, although five tokens were evaluated.
        EXPECT_EQ(s.logits_cap, (uint64_t)m.s.n_vocab);
        ASSERT_EQ(s.logits.size(), (size_t)m.s.n_vocab);
        EXPECT_EQ(0, memcmp(s.logits.data(), llama_v3_get_logits(a), s.logits.size() * 4));
        EXPECT_TRUE(s.embedding.empty());
        EXPECT_EQ(s.kv_ntok, (int)kTokens.size());
        EXPECT_NE(s.kv_size, 0u);
        // 65580 is the sum of the fixed parts: 8 for the text length, 65536 for the text area, 16
        // for the logits capacity and count, 8 for the embedding count and 12 for the cache
        // header. The last term is the kv_size field, not the length of the rows saved.
        EXPECT_EQ(llama_v3_get_state_size(a), 65580 + 4 * s.logits_cap + s.kv_size);
        // K: layer, position, element; V: layer, element, position.
        std::vector<double> k0, v0;
        kv_at_zero(m, kTokens[0], k0, v0);
        const size_t t = kTokens.size();
        // Reads element i of a block as a number for either cache type. memcpy is used because
        // bytes in a vector<uint8_t> may not be read through a float pointer.
        auto elem = [&](const std::vector<uint8_t> & blk, size_t i) -> double {
            if (!f16) {
                float f;
                memcpy(&f, &blk[i * 4], 4);
                return f;
            }
            uint16_t h;
            memcpy(&h, &blk[i * 2], 2);
            const uint32_t sign = (h >> 15) & 1, ex = (h >> 10) & 31, man = h & 1023;
            // Half precision by hand: an exponent of 0 means a subnormal, man * 2^-24; otherwise
            // the hidden bit 1024 is added. 0x3C00 has exponent 15 and mantissa 0, so it gives
            // 1024 * 2^-10 = 1.
            const double val = ex == 0 ? std::ldexp(double(man), -24) : std::ldexp(double(man | 1024), int(ex) - 25);
            return sign ? -val : val;
        };
        // Half-precision cache: the stored value's own rounding, 2^-11 relative, and its float path
        // (a 64-term product and the rotation) under 4e-6: 4 units of 2^-11. Float cache: the float
        // path alone, 64 x 2^-24 = 4e-6 at worst: 1e-4 is 25 times that.
        const double tol = f16 ? 2e-3 : 1e-4;
        for (size_t w = 0; w < W(); ++w) {
            // Position 0 comes first in K, so its elements lie side by side. V runs through the
            // positions of one element first, so element w of position 0 is at w * t; with five
            // tokens, element 2 is at index 10.
            EXPECT_NEAR(elem(s.k, w), k0[w], tol * (1 + std::fabs(k0[w]))) << w;
            EXPECT_NEAR(elem(s.v, w * t), v0[w], tol * (1 + std::fabs(v0[w]))) << w;
        }

        // Into another context of the same shape (another seed): the same bytes come back and the
        // next token's logits agree.
        llama_v3_context * c = open(32, f16, false, false, 77);
        std::vector<uint8_t> src = b;
        // The unchecked form takes no length, so the buffer is widened to the full state size of
        // the receiving context. That keeps reads up to that size inside the vector.
        src.resize(llama_v3_get_state_size(c));
        EXPECT_EQ(llama_v3_set_state_data(c, src.data()), b.size());
        // Equal bytes also show that the generator of seed 77 was replaced, as its text is part of
        // the blob.
        EXPECT_EQ(blob(c), b);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(c), (int)t);
        const int next = 123;
        // The next token attends to the restored positions, so equal logits show that the cache is
        // usable and not merely copied. Both contexts run with one thread, and the results are
        // compared bit by bit.
        ASSERT_EQ(llama_v3_eval(a, &next, 1, (int)t, 1), 0);
        ASSERT_EQ(llama_v3_eval(c, &next, 1, (int)t, 1), 0);
        EXPECT_EQ(0, memcmp(llama_v3_get_logits(a), llama_v3_get_logits(c), m.s.n_vocab * 4));
    }
}

TEST_F(StateTest, EmbeddingAndAllLogitsTravel) {
    // 16 positions, with logits kept for each token and the embedding switched on, so every
    // optional part of the blob is filled.
    llama_v3_context * a = open(16, true, true, true);
    ASSERT_EQ(llama_v3_eval(a, kTokens.data(), 3, 0, 1), 0);
    const std::vector<uint8_t> b = blob(a);
    state_blob s;
    ASSERT_TRUE(parse_state(b.data(), b.size(), W() * 2, m.s.n_layer, s));
    // Room is reserved for 16 rows but only the 3 evaluated ones are held. The other 13 must be
    // written as zeros, or blobs of equal contexts could differ in leftover bytes.
    EXPECT_EQ(s.logits_cap, 16u * m.s.n_vocab);
    EXPECT_EQ(s.logits.size(), 3u * m.s.n_vocab);
    EXPECT_EQ(s.logits_tail, std::vector<uint8_t>((s.logits_cap - s.logits.size()) * 4, 0));
    ASSERT_EQ(s.embedding.size(), m.s.n_embd);
    EXPECT_EQ(0, memcmp(s.embedding.data(), llama_v3_get_embeddings(a), m.s.n_embd * 4));
    llama_v3_context * c = open(16, true, true, true);
    std::vector<uint8_t> src = b;
    // The receiver is opened with the same settings, since another logits capacity or embedding
    // length would be refused.
    src.resize(llama_v3_get_state_size(c));
    EXPECT_EQ(llama_v3_set_state_data(c, src.data()), b.size());
    EXPECT_EQ(blob(c), b);
}

// Blobs that do not fit the context or are damaged are refused and change nothing.
TEST_F(StateTest, RefusedBlobsLeaveTheContextUnchanged) {
    llama_v3_context * a = open(32, true);
    ASSERT_EQ(llama_v3_eval(a, kTokens.data(), (int)kTokens.size(), 0, 1), 0);
    const std::vector<uint8_t> good = blob(a);
    state_blob s;
    ASSERT_TRUE(parse_state(good.data(), good.size(), W() * 2, m.s.n_layer, s));
    // Offsets follow the fixed layout: 8 + 65536 = 65544 is where the logits capacity starts, the
    // values begin 16 bytes later, and the embedding count comes after the whole capacity, not
    // after the values held. The embedding is empty here, so the cache header follows directly.
    const size_t logits_at = 65544, emb_at = 65560 + 4 * s.logits_cap, kv_at = emb_at + 8, k_at = kv_at + 12;
    const size_t block = s.k.size();

    // Another seed and other tokens give the target a state unlike the good blob, so even a partly
    // applied one would show up in the comparison.
    llama_v3_context * target = open(32, true, false, false, 5);
    const int other[2] = {3, 4};
    ASSERT_EQ(llama_v3_eval(target, other, 2, 0, 1), 0);
    const std::vector<uint8_t> before = blob(target);

    // Writes the field in the byte order of the host and at any offset, aligned or not.
    auto put64 = [](std::vector<uint8_t> & b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); };
    struct Case {
        const char * what;
        std::function<void(std::vector<uint8_t> &)> edit;
        size_t keep;  // bytes handed to the checked form (0: all)
    };
    // The edits damage one field each and leave the rest good, so a refusal can only come from
    // that field. The text starts at byte 8, after its length. The position count is at kv_at + 8,
    // behind the 8-byte cache size, and 33 is one more than the 32 positions there are. The cut
    // cases have no edit and only hand over fewer bytes.
    const std::vector<Case> cases = {
        {"generator text too long", [&](std::vector<uint8_t> & b) { put64(b, 0, 65537); }, 0},
        {"generator text garbage", [&](std::vector<uint8_t> & b) { b[8] = 'x'; b[9] = 'y'; }, 0},
        {"generator text cut", [&](std::vector<uint8_t> & b) { put64(b, 0, 20); }, 0},
        {"logits capacity", [&](std::vector<uint8_t> & b) { put64(b, logits_at, s.logits_cap + 1); }, 0},
        {"logits beyond capacity", [&](std::vector<uint8_t> & b) { put64(b, logits_at + 8, s.logits_cap + 1); }, 0},
        {"embedding length", [&](std::vector<uint8_t> & b) { put64(b, emb_at, 1); }, 0},
        {"cache size", [&](std::vector<uint8_t> & b) { put64(b, kv_at, s.kv_size - 1); }, 0},
        {"positions beyond n_ctx", [&](std::vector<uint8_t> & b) { int32_t t = 33; memcpy(&b[kv_at + 8], &t, 4); }, 0},
        {"negative positions", [&](std::vector<uint8_t> & b) { int32_t t = -1; memcpy(&b[kv_at + 8], &t, 4); }, 0},
        {"cut in the generator", nullptr, 1000},
        {"cut in the logits", nullptr, logits_at + 100},
        {"cut in the cache header", nullptr, kv_at + 10},
        {"cut in the keys", nullptr, k_at + block / 2},
        {"cut in the values", nullptr, k_at + block + block / 2},
        {"one byte short", nullptr, good.size() - 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        if (c.edit) c.edit(b);
        g_log.clear();
        // The buffer keeps its full size and just the length passed is smaller, so the check has
        // to go by that number.
        EXPECT_EQ(llama_v3_set_state_data_checked(target, b.data(), c.keep ? c.keep : b.size()), 0u);
        EXPECT_FALSE(g_log.empty());
        // Comparing the whole blob covers generator, logits and cache together. It also lets all
        // cases share one target, since each leaves it as found.
        EXPECT_EQ(blob(target), before);
    }

    // Contexts of another shape refuse the blob: all logits, an F32 cache, another context length.
    struct Other {
        int n_ctx;
        bool f16, all;
    };
    // Each context differs from the source in one setting. All logits raises the logits capacity
    // 32 times; F32 elements and a context of 64 change the cache size instead.
    for (const Other & o : {Other{32, true, true}, Other{32, false, false}, Other{64, true, false}}) {
        llama_v3_context * c = open(o.n_ctx, o.f16, o.all);
        const std::vector<uint8_t> prev = blob(c);
        std::vector<uint8_t> b = good;
        // These contexts may have a larger state than the blob, and the call gets no length, so
        // the buffer is padded to whichever is larger.
        b.resize(std::max(b.size(), llama_v3_get_state_size(c)));
        EXPECT_EQ(llama_v3_set_state_data(c, b.data()), 0u);
        EXPECT_EQ(blob(c), prev);
    }
    // The checked copy refuses a destination too small.
    std::vector<uint8_t> small(good.size() - 1);
    // One byte too few must give 0, not a shortened blob.
    EXPECT_EQ(llama_v3_copy_state_data_checked(a, small.data(), small.size()), 0u);
    // The exact blob length is enough, although it is less than llama_v3_get_state_size reports.
    std::vector<uint8_t> exact(good.size());
    EXPECT_EQ(llama_v3_copy_state_data_checked(a, exact.data(), exact.size()), good.size());
    EXPECT_EQ(exact, good);
}

TEST_F(StateTest, SessionFiles) {
    llama_v3_context * a = open(32, true);
    ASSERT_EQ(llama_v3_eval(a, kTokens.data(), (int)kTokens.size(), 0, 1), 0);
    const std::string sp = dir.file("s.ggsn");
    ASSERT_TRUE(llama_v3_save_session_file(a, sp.c_str(), kTokens.data(), kTokens.size()));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(sp, bytes));
    session_file sf;
    // 52 is the size of the hyperparameter record in bytes, 13 fields of 4; the parser needs it to
    // find where the token count and ids begin.
    ASSERT_TRUE(parse_session(bytes, 52, sf));
    EXPECT_EQ(sf.magic, 0x6767736eu);
    // The lowest byte of the magic comes first, so the file is little-endian. The edits of single
    // bytes below count on that.
    EXPECT_EQ(bytes[0], 0x6e);
    EXPECT_EQ(sf.version, 1u);
    uint32_t hp[13];
    memcpy(hp, sf.hparams.data(), 52);
    EXPECT_EQ(hp[0], m.s.n_vocab);
    EXPECT_EQ(hp[1], 32u);  // n_ctx
    EXPECT_EQ(hp[2], m.s.n_embd);
    EXPECT_EQ(sf.tokens, kTokens);
    // The state part is the same blob that the copy call gives, without padding up to the full
    // state size.
    EXPECT_EQ(sf.state, blob(a));

    // Load into a fresh context.
    llama_v3_context * c = open(32, true, false, false, 3);
    // Filled with -7, which is no token id, and larger than needed, so the count must come from n
    // and not from the vector's length.
    std::vector<int> ids(16, -7);
    size_t n = 0;
    ASSERT_TRUE(llama_v3_load_session_file(c, sp.c_str(), ids.data(), ids.size(), &n)) << g_log;
    EXPECT_EQ(n, kTokens.size());
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + n), kTokens);
    EXPECT_EQ(blob(c), sf.state);

    // Refusals: nothing of the context, ids or count changes.
    const std::vector<uint8_t> before = blob(c);
    struct Case {
        const char * what;
        // A function and not the bytes themselves, so that each case builds its file only when it
        // runs and from an undamaged copy.
        std::function<std::vector<uint8_t>()> bytes;
        size_t capacity;
        const char * message;
    };
    // Turns an edit in place into such a function. The inner lambda captures by value: it outlives
    // this call, and a reference to f would dangle.
    auto edit = [&](std::function<void(std::vector<uint8_t> &)> f) {
        return [=] {
            std::vector<uint8_t> b = bytes;
            f(b);
            return b;
        };
    };
    // The state is the last part of the file, so its start is found by counting back from the end.
    const size_t state_at = bytes.size() - sf.state.size();
    // Byte 4 is the low byte of the version, after the magic. The hyperparameters start at byte 8,
    // so byte 12 is the low byte of their second field, n_ctx. The oversized state is one byte
    // beyond what the context can hold, and the cut in the ids takes off the state, the last id
    // and half of the one before.
    const std::vector<Case> cases = {
        {"foreign magic", edit([](std::vector<uint8_t> & b) { b[0] = 'x'; }), 16, "unknown (magic, version)"},
        {"version 2", edit([](std::vector<uint8_t> & b) { b[4] = 2; }), 16, "unknown (magic, version)"},
        {"other n_ctx", edit([](std::vector<uint8_t> & b) { b[12] = 64; }), 16, "model hparams didn't match"},
        {"too many ids", [&] { return bytes; }, 4, "token count in session file exceeded capacity! 5 > 4"},
        {"state too big", edit([&](std::vector<uint8_t> & b) { b.resize(state_at + llama_v3_get_state_size(c) + 1, 0); }), 16,
         "the state size in session file is too big"},
        {"cut in the values", edit([](std::vector<uint8_t> & b) { b.resize(b.size() - 10); }), 16, "cut short"},
        {"cut in the ids", edit([&](std::vector<uint8_t> & b) { b.resize(state_at - 6); }), 16,
         "error loading session file"},
        {"empty", [] { return std::vector<uint8_t>(); }, 16, "error loading session file"},
    };
    const std::string bad = dir.file("bad.ggsn");
    for (const Case & cs : cases) {
        SCOPED_TRACE(cs.what);
        ASSERT_TRUE(qlmk_fixtures::write_bytes(bad, cs.bytes()));
        std::vector<int> out(16, -7);
        // 99 and the -7 values are marks: a load that wrote count or ids before finding the error
        // would change them.
        size_t count = 99;
        g_log.clear();
        EXPECT_FALSE(llama_v3_load_session_file(c, bad.c_str(), out.data(), cs.capacity, &count));
        // The message is checked as well, so a file refused for some other reason than the one
        // intended fails the test.
        EXPECT_NE(g_log.find(cs.message), std::string::npos) << g_log;
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(out, std::vector<int>(16, -7));
        EXPECT_EQ(blob(c), before);
    }
    g_log.clear();
    EXPECT_FALSE(llama_v3_load_session_file(c, dir.file("missing").c_str(), ids.data(), ids.size(), &n));
    EXPECT_NE(g_log.find("failed to open"), std::string::npos);

    // A save that cannot complete leaves the old file as it was and no partial file beside it.
    const std::string sub = dir.file("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string keep = sub + "/s.ggsn";
    ASSERT_TRUE(qlmk_fixtures::write_bytes(keep, {1, 2, 3}));
    // Without write permission on the directory no new file can be made in it, while the old one
    // can still be read.
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    // Root passes this check in spite of the mode bits and could save, so the refusal is tested
    // only for other users.
    const bool root = access(sub.c_str(), W_OK) == 0;
    if (!root) {
        EXPECT_FALSE(llama_v3_save_session_file(a, keep.c_str(), kTokens.data(), kTokens.size()));
        std::vector<uint8_t> k;
        ASSERT_TRUE(qlmk_fixtures::read_bytes(keep, k));
        EXPECT_EQ(k, std::vector<uint8_t>({1, 2, 3}));
    }
    // Write permission has to come back, or the file inside could not be removed when the
    // temporary directory is cleared.
    chmod(sub.c_str(), 0755);
    // The parent directory does not exist, so this save fails for root too.
    EXPECT_FALSE(llama_v3_save_session_file(a, (sub + "/none/s.ggsn").c_str(), kTokens.data(), kTokens.size()));
}

// ---- llama_v2 --------------------------------------------------------------------------------

#include "llama_v2.h"

TEST_F(StateTest, V2BlobsAndSessions) {
    const std::string p2 = dir.file("m2.bin");
    ASSERT_TRUE(write(p2, model_file(m, 3, 0, 0)));
    // Opens an llama_v2 context, with its output on stderr captured. The fixture keeps track of
    // llama_v3 contexts only, so these are freed by hand at the end of the test.
    auto open2 = [&](int n_ctx, int seed) {
        llama_v2_context_params p = llama_v2_context_default_params();
        p.n_ctx = n_ctx;
        p.seed = seed;
        p.kv_f16 = true;
        p.progress = [](float, void *) {};
        testing::internal::CaptureStderr();
        llama_v2_context * c = llama_v2_init_from_file(p2.c_str(), p);
        testing::internal::GetCapturedStderr();
        return c;
    };
    llama_v2_context * a = open2(32, 1);
    llama_v2_context * b = open2(32, 9);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(llama_v2_eval(a, kTokens.data(), (int)kTokens.size(), 0, 1), 0);
    // The logits area past the held logits is skipped: the destination's bytes stay.
    std::vector<uint8_t> blob(llama_v2_get_state_size(a), 0xAB);
    // Uses a buffer of the full state size without trimming it; n tells how much of it is the
    // blob. The local name hides the fixture's blob(), which works on llama_v3 contexts only.
    const size_t n = llama_v2_copy_state_data(a, blob.data());
    state_blob s;
    ASSERT_TRUE(parse_state(blob.data(), n, m.s.n_embd * 2, m.s.n_layer, s));
    EXPECT_EQ(s.total, n);
    EXPECT_EQ(s.rng_text, rng_text(std::mt19937(1)));
    EXPECT_EQ(s.logits.size(), (size_t)m.s.n_vocab);
    EXPECT_EQ(s.kv_ntok, (int)kTokens.size());
    EXPECT_EQ(llama_v2_get_state_size(a), 65580 + 4 * s.logits_cap + s.kv_size);
    std::vector<double> k0, v0;
    kv_at_zero(m, kTokens[0], k0, v0);
    // The first element of K belongs to layer 0, position 0, element 0 and is compared with k0[0],
    // decoded from half precision as in the llama_v3 test.
    uint16_t h;
    memcpy(&h, &s.k[0], 2);
    EXPECT_NEAR(std::ldexp(double((h & 1023) | 1024), int((h >> 10) & 31) - 25) * ((h >> 15) ? -1 : 1), k0[0],
                2e-3 * (1 + std::fabs(k0[0])));

    // Into another context: same bytes back, same next logits.
    std::vector<uint8_t> src = blob;
    // No widening is needed here, as the buffer already has the full state size and b has the same
    // shape as a.
    EXPECT_EQ(llama_v2_set_state_data(b, src.data()), n);
    // The same 0xAB filler as before: the skipped logits area keeps it, so the two whole buffers
    // can be compared.
    std::vector<uint8_t> again(llama_v2_get_state_size(b), 0xAB);
    EXPECT_EQ(llama_v2_copy_state_data(b, again.data()), n);
    EXPECT_EQ(again, blob);
    const int next = 77;
    ASSERT_EQ(llama_v2_eval(a, &next, 1, (int)kTokens.size(), 1), 0);
    ASSERT_EQ(llama_v2_eval(b, &next, 1, (int)kTokens.size(), 1), 0);
    EXPECT_EQ(0, memcmp(llama_v2_get_logits(a), llama_v2_get_logits(b), m.s.n_vocab * 4));

    // Cut short anywhere: refused, nothing changes.
    std::vector<uint8_t> before(llama_v2_get_state_size(b), 0);
    // b has evaluated one more token since it took the blob, so its state now differs from it and
    // a partial load would be seen. This buffer and the one in the loop both start as zeros, which
    // makes the skipped bytes equal.
    const size_t nb = llama_v2_copy_state_data(b, before.data());
    // The cuts fall in the generator text, 4 bytes into the logit values (the 16 bytes before them
    // are capacity and count), where the values block starts, K and V being equally long, and one
    // byte before the end.
    for (size_t keep : {size_t(100), size_t(65544 + 20), n - s.k.size(), n - 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_set_state_data_checked(b, blob.data(), keep), 0u) << keep;
        testing::internal::GetCapturedStderr();
        std::vector<uint8_t> now(llama_v2_get_state_size(b), 0);
        EXPECT_EQ(llama_v2_copy_state_data(b, now.data()), nb);
        EXPECT_EQ(now, before);
    }

    // Session files: a 32-byte header record, the ids, the blob; a context of another n_ctx refuses it.
    const std::string sp = dir.file("s2.ggsn");
    // The ids are stored as given: a has evaluated a sixth token by now, yet the file holds the
    // five passed here.
    ASSERT_TRUE(llama_v2_save_session_file(a, sp.c_str(), kTokens.data(), kTokens.size()));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(sp, bytes));
    session_file sf;
    ASSERT_TRUE(parse_session(bytes, 32, sf));
    EXPECT_EQ(sf.magic, 0x6767736eu);
    EXPECT_EQ(sf.tokens, kTokens);
    uint32_t hp[8];
    memcpy(hp, sf.hparams.data(), 32);
    EXPECT_EQ(hp[0], m.s.n_vocab);
    EXPECT_EQ(hp[1], 32u);
    std::vector<int> ids(8, -1);
    size_t count = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(llama_v2_load_session_file(b, sp.c_str(), ids.data(), ids.size(), &count));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, kTokens.size());
    // Only n_ctx differs, 16 against the 32 in the file, so the stored hyperparameters no longer
    // match.
    llama_v2_context * c = open2(16, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llama_v2_load_session_file(c, sp.c_str(), ids.data(), ids.size(), &count));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("model hparams didn't match"), std::string::npos);
    // Taking 3 bytes off the end cuts into the values block, while header and ids stay whole, so
    // the error is found only in the state.
    bytes.resize(bytes.size() - 3);
    ASSERT_TRUE(qlmk_fixtures::write_bytes(sp, bytes));
    // Set to a mark again, because the successful load above left the real count in it; the
    // refused one must not write it.
    count = 99;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llama_v2_load_session_file(b, sp.c_str(), ids.data(), ids.size(), &count));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cut short"), std::string::npos);
    EXPECT_EQ(count, 99u);
    llama_v2_free(a);
    llama_v2_free(b);
    llama_v2_free(c);
}
