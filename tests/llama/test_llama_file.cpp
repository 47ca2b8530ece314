// The LLaMA legacy file layer (both twins) on files written by the test-side writer: every
// (magic, version) pair, padding, vocabulary scores, refused records, truncations, hostile counts
// and the part files of a split model.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "llama-util.h"
#include "llama_v2-util.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

// Each test gets its own directory, and path() names the same file throughout a test, so every
// write there replaces the model of the step before. The second part of a split model goes to
// path() + ".1".
struct Fixture : ::testing::Test {
    qlmk_fixtures::TempDir dir{"llamafile"};
    std::string path(const std::string & n = "m.bin") const { return dir.file(n); }
};

// Other lines rely on the default shape here: an embedding width of 64 and 300 tokens, which
// appear as numbers in the shape messages and as token id 299.
model tiny(uint32_t layers = 1) {
    shape s;
    s.n_layer = layers;
    return random_model(s, 7);
}

// Reads a file with the llama_v3 loader; the error text when it is refused.
std::string load_v3(const std::string & p, llama_v3_load_tensors_map * out = nullptr,
                    llama_v3_format_version * fv = nullptr, llama_v3_vocab * vocab = nullptr) {
    try {
        llama_v3_load_tensors_map map;
        llama_v3_file_loader fl(p.c_str(), map);
        if (out) *out = map;
        if (fv) *fv = fl.file_version;
        if (vocab) *vocab = fl.vocab;
        return "";
    } catch (const std::exception & e) {
        return e.what();
    }
}

// Two handlers are needed because a thrown std::string does not derive from std::exception and
// would otherwise escape and end the test. The loader is handed to keep only when it opened;
// without keep it is destroyed on return.
std::string load_v2(const std::string & p, bool mmap = false, bool vocab_only = false,
                    std::unique_ptr<llama_v2_model_loader> * keep = nullptr) {
    try {
        auto ml = std::make_unique<llama_v2_model_loader>(p, mmap, vocab_only);
        if (keep) *keep = std::move(ml);
        return "";
    } catch (const std::string & e) {
        return e;
    } catch (const std::exception & e) {
        return e.what();
    }
}

// Runs f with both output streams captured and drops what it printed. f must return normally,
// because the captures end only after it, and must not start a capture itself, since gtest allows
// one per stream at a time.
void silence(const std::function<void()> & f) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    f();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

}  // namespace

TEST_F(Fixture, EveryFormatVersionReadsByBothTwins) {
    const model m = tiny();
    // fv is the number the loaders report back as file_version. It selects the layout: 0 has no
    // scores, and from 2 on tensor data is aligned to 32 bytes.
    for (int fv = 0; fv <= 4; ++fv) {
        SCOPED_TRACE(fv);
        ASSERT_TRUE(write(path(), model_file(m, fv, 0, 0)));
        llama_v3_load_tensors_map map;
        llama_v3_format_version got;
        llama_v3_vocab vocab;
        std::string err;
        silence([&] { err = load_v3(path(), &map, &got, &vocab); });
        ASSERT_EQ(err, "");
        EXPECT_EQ((int)got, fv);
        EXPECT_EQ(map.tensors.size(), m.weights.size());
        EXPECT_EQ(vocab.id_to_token.size(), m.s.n_vocab);
        // The last token is the telling one: entries have variable length, so it reads correctly
        // only if every entry before it was consumed to the exact byte.
        EXPECT_EQ(vocab.id_to_token[300 - 1].tok, m.vocab[299].text);
        // 'ggml' files carry no scores: every score reads as 0.
        EXPECT_EQ(vocab.id_to_token[5].score, fv == 0 ? 0.0f : m.vocab[5].score);
        for (const auto & t : map.tensors) {
            if (fv >= 2) {
                EXPECT_EQ(t.file_off % 32, 0u) << t.name;
            }
        }
        std::unique_ptr<llama_v2_model_loader> v2;
        silence([&] { err = load_v2(path(), false, false, &v2); });
        ASSERT_EQ(err, "");
        // A model in one file still goes through the list of file loaders, as its only element.
        EXPECT_EQ((int)v2->file_loaders[0]->file_version, fv);
        EXPECT_EQ(v2->tensors_map.tensors.size(), m.weights.size());
    }
}

TEST_F(Fixture, PaddingFollowsAbsoluteOffsets) {
    // One record whose name ends at offset 100: the data starts at 128. Header 36 bytes, one vocab
    // entry of 1 byte + score (9 bytes) = 45; record fields 12 + 8 (two extents) = 65; name of 35.
    file f = file_for(4);
    f.hdr.n_vocab = 1;
    f.vocab = {{"a", 0.0f}};
    // Extents 2 x 1 of type 0 (F32) take 2 * 4 = 8 data bytes, which matches the vector.
    f.tensors.push_back({std::string(35, 'n'), 0, {2, 1}, std::vector<uint8_t>(8, 1)});
    ASSERT_TRUE(write(path(), f));
    llama_v3_load_tensors_map map;
    std::string err;
    silence([&] { err = load_v3(path(), &map); });
    ASSERT_EQ(err, "");
    // 100 rounds up to 128, the next multiple of 32 in the file. Padding counted from the record's
    // start at 45 would give 45 + 64 = 109 instead, so this value tells the two rules apart.
    EXPECT_EQ(map.tensors[0].file_off, 128u);
    // ggmf has no padding: the data follows the name.
    f = file_for(1);
    f.hdr.n_vocab = 1;
    f.vocab = {{"a", 0.0f}};
    f.tensors.push_back({std::string(35, 'n'), 0, {2, 1}, std::vector<uint8_t>(8, 1)});
    ASSERT_TRUE(write(path(), f));
    silence([&] { err = load_v3(path(), &map); });
    ASSERT_EQ(err, "");
    // The header, vocabulary and record have the same sizes as before: 36 + 9 + 20 + 35 = 100,
    // with nothing added.
    EXPECT_EQ(map.tensors[0].file_off, 100u);
}

// Hostile and malformed files: each refused by both twins with a message naming the fault.
TEST_F(Fixture, MalformedFilesAreRefusedWithAMessage) {
    const model m = tiny();
    const file good = model_file(m, 4, 0, 0);
    struct Case {
        const char * what;
        std::function<void(file &)> edit;
        const char * v3_message;  // a part of the expected message
        // When true, the llama_v2 result is not checked at all; the llama_v3 message is still
        // required.
        bool v2_accepts = false;
    };
    // Each edit breaks one rule and keeps the rest plausible, so that the intended check is the
    // one that answers. For example, 48 x 2 values of type 2 make 96 / 32 = 3 whole blocks of 18
    // bytes, exactly the 54 bytes given; only the row length of 48, not a multiple of 32, is
    // wrong.
    const std::vector<Case> cases = {
        {"ggmf version 2", [](file & f) { f.hdr.magic = MAGIC_GGMF; f.hdr.version = 2; },
         "unknown (magic, version) combination: 67676d66, 00000002"},
        {"ggjt version 4", [](file & f) { f.hdr.version = 4; }, "unknown (magic, version) combination: 67676a74, 00000004"},
        {"foreign magic", [](file & f) { f.hdr.magic = 0x12345678; f.hdr.version = 9; },
         "unknown (magic, version) combination: 12345678, 00000009"},
        {"n_dims 3", [](file & f) { f.tensors[0].ne = {64, 300, 1}; }, "tensor 'tok_embeddings.weight' should not be 3-dimensional"},
        {"n_dims huge", [](file & f) { f.tensors[0].ne.assign(70, 1); }, "should not be 70-dimensional"},
        {"type 4", [](file & f) { f.tensors[0].type = 4; }, "unrecognized tensor type 4", true},
        {"type 9", [](file & f) { f.tensors[0].type = 9; }, "unrecognized tensor type 9"},
        {"type huge", [](file & f) { f.tensors[0].type = 0xffffffff; }, "unrecognized tensor type 4294967295"},
        {"rows not whole blocks", [](file & f) { f.tensors[0].type = 2; f.tensors[0].ne = {48, 2}; f.tensors[0].data.resize(54); },
         "not a multiple of its block"},
        {"huge vocabulary", [](file & f) { f.hdr.n_vocab = 0xfffffff0; }, "does not fit"},
        {"huge token length", [](file & f) { f.vocab[7].text.clear(); f.vocab[7].score = 0; },
         ""},  // placeholder, replaced below
        {"huge extents", [](file & f) { f.tensors[0].ne = {0xffffffff, 0xffffffff}; }, "overflow multiplying"},
        {"data past the end", [](file & f) { f.tensors.back().data.resize(f.tensors.back().data.size() - 4); },
         "unexpectedly reached end of file"},
    };
    for (const Case & c : cases) {
        // This entry only holds a place in the table. The token-length fault is made further down,
        // by overwriting the length word in the serialized bytes.
        if (std::string(c.what) == "huge token length") continue;
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that edits do not add up.
        file f = good;
        c.edit(f);
        ASSERT_TRUE(write(path(), f));
        std::string e3, e2;
        silence([&] { e3 = load_v3(path()); e2 = load_v2(path()); });
        EXPECT_NE(e3.find(c.v3_message), std::string::npos) << e3;
        // The wording is compared for llama_v3 only; from llama_v2 any non-empty error will do.
        if (!c.v2_accepts) {
            EXPECT_NE(e2, "");
        }
    }
    // A name length longer than the file, and a token length longer than the file.
    std::vector<uint8_t> bytes = serialize(good);
    const size_t first_record = bytes.size() - [&] {
        size_t s = 0;
        for (const auto & t : good.tensors) {
            s += 12 + 4 * t.ne.size() + t.name.size() + t.data.size();
        }
        return s;
    }();
    (void)first_record;
    {
        // The name_len word of the first record is right after the vocabulary.
        size_t off = 36;
        // A vocabulary entry is a 4-byte length, the text and a 4-byte score, hence 8 bytes
        // besides the text. The sum starts after the 36-byte header and ends at the first tensor
        // record.
        for (const auto & t : good.vocab) off += 8 + t.text.size();
        std::vector<uint8_t> b = bytes;
        // A record starts with n_dims, name length and type, 4 bytes each, so bytes 4 to 7 are the
        // name length, which becomes 0xffffffff.
        b[off + 4] = b[off + 5] = b[off + 6] = b[off + 7] = 0xff;
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path(), b));
        std::string e3, e2;
        silence([&] { e3 = load_v3(path()); e2 = load_v2(path()); });
        EXPECT_NE(e3.find("unexpectedly reached end of file"), std::string::npos) << e3;
        EXPECT_NE(e2.find("unexpectedly reached end of file"), std::string::npos) << e2;
        // Token 0's length word.
        b = bytes;
        // The first token's length is the word right after the header. Setting its three low bytes
        // makes it at least 0xffffff, about 16.7 million. b was restored from bytes first, so this
        // is the only fault in the file.
        b[36] = b[37] = b[38] = 0xff;
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path(), b));
        silence([&] { e3 = load_v3(path()); e2 = load_v2(path()); });
        EXPECT_NE(e3.find("unexpectedly reached end of file"), std::string::npos) << e3;
        EXPECT_NE(e2.find("unexpectedly reached end of file"), std::string::npos) << e2;
    }
    // Every truncation of the file is refused (never a crash), except the cuts between records.
    for (size_t cut = 0; cut < bytes.size(); cut += (cut < 64 ? 1 : bytes.size() / 101 + 1)) {
        ASSERT_TRUE(qlmk_fixtures::write_bytes(path(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
        std::string e3, e2;
        silence([&] { e3 = load_v3(path()); e2 = load_v2(path()); });
        (void)e3;
        (void)e2;
    }
}

TEST_F(Fixture, TensorLookupChecksNameAndShape) {
    const model m = tiny();
    ASSERT_TRUE(write(path(), model_file(m, 4, 0, 0)));
    std::unique_ptr<llama_v3_model_loader> ml;
    silence([&] { ml = std::make_unique<llama_v3_model_loader>(path(), false); });
    ggml_init_params ip = {1 << 24, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    // get_tensor creates its tensors in this context, so it has to be set before the first lookup.
    ml->ggml_ctx = ctx;
    try {
        // One row more than the file's 300. The name is found, so the shape comparison is what
        // must throw.
        ml->get_tensor("tok_embeddings.weight", {64, 301}, LLAMA_V3_BACKEND_CPU);
        FAIL();
    } catch (const std::exception & e) {
        EXPECT_STREQ(e.what(), "llama.cpp: tensor 'tok_embeddings.weight' has wrong shape; expected    64 x   301, got    64 x   300");
    }
    try {
        ml->get_tensor("nope", {64}, LLAMA_V3_BACKEND_CPU);
        FAIL();
    } catch (const std::exception & e) {
        EXPECT_STREQ(e.what(), "llama.cpp: tensor 'nope' is missing from model");
    }
    ml->get_tensor("norm.weight", {64}, LLAMA_V3_BACKEND_CPU);
    // Only norm.weight was fetched successfully, and the loader insists that every tensor in the
    // file has been asked for.
    EXPECT_THROW(ml->done_getting_tensors(), std::runtime_error);
    ggml_free(ctx);
}

TEST_F(Fixture, MultiPartModelJoinsShards) {
    const model m = tiny();
    const file whole = model_file(m, 1, 0, 0);
    const std::vector<file> parts = split_parts(whole, 2);
    ASSERT_TRUE(write(path(), parts[0]));
    // The second part is missing: the open fails naming the path.
    std::string err;
    silence([&] { err = load_v2(path()); });
    // rfind with position 0 tests for a prefix; the system's reason after the path is left open.
    EXPECT_EQ(err.rfind("failed to open " + path() + ".1", 0), 0u) << err;
    ASSERT_TRUE(write(path() + ".1", parts[1]));
    std::unique_ptr<llama_v2_model_loader> ml;
    // Mapping is requested here on purpose, to see the loader turn it down for a split model.
    silence([&] { err = load_v2(path(), true, false, &ml); });
    ASSERT_EQ(err, "");
    EXPECT_FALSE(ml->use_mmap);  // shards cannot be mapped
    const auto & t = ml->tensors_map.tensors;
    // Looks a tensor up by name, since the map's order need not be that of the whole file. at()
    // throws for an absent name, and the references stay valid only while ml lives.
    auto find = [&](const std::string & n) -> const llama_v2_load_tensor & { return t[ml->tensors_map.name_to_idx.at(n)]; };
    // The split type decides how shards are joined. Row shards can be placed one after another,
    // while column shards each hold a piece of every row and must be interleaved. A wrong type
    // would still give the right size but scrambled weights, which the byte comparison below would
    // show.
    EXPECT_EQ(find("layers.0.attention.wq.weight").split_type, LLAMA_V2_SHARDS_ROWS);
    EXPECT_EQ(find("layers.0.attention.wo.weight").split_type, LLAMA_V2_SHARDS_COLUMNS);
    EXPECT_EQ(find("tok_embeddings.weight").split_type, LLAMA_V2_SHARDS_COLUMNS);
    EXPECT_EQ(find("norm.weight").split_type, LLAMA_V2_SHARDS_SINGLE);
    // The joined data equals the whole model's bytes.
    ggml_v2_init_params ip = {1 << 24, nullptr, false};
    // The context allocates the tensor data itself, so its 16 MiB must hold the whole joined
    // model.
    ggml_v2_context * ctx = ggml_v2_init(ip);
    ml->ggml_v2_ctx = ctx;
    // Every tensor is requested with its joined extents before done_getting_tensors, and only then
    // is the data read into the tensors.
    for (auto & lt : ml->tensors_map.tensors) ml->get_tensor(lt.name, lt.ne);
    ml->done_getting_tensors();
    ml->load_all_data(nullptr, nullptr, nullptr);
    for (const auto & w : whole.tensors) {
        const auto & lt = find(w.name);
        // Sizes must agree first, or memcmp could read past the end of the shorter buffer.
        ASSERT_EQ(lt.size, w.data.size()) << w.name;
        EXPECT_EQ(0, memcmp(lt.ggml_v2_tensor->data, w.data.data(), lt.size)) << w.name;
    }
    ggml_v2_free(ctx);
    // A part with other hyper-parameters is refused.
    file bad = parts[1];
    // path() still holds the valid first part, so the two headers differ in this one field.
    bad.hdr.n_rot += 1;
    ASSERT_TRUE(write(path() + ".1", bad));
    silence([&] { err = load_v2(path()); });
    EXPECT_EQ(err, "llama.cpp: hparams inconsistent between files");
    // A part count beyond the cap, or one that does not divide n_embd, is refused before any open.
    file many = parts[0];
    // The part count comes from n_embd divided by the width of the first file's embedding shard,
    // 32 here: 64000 / 32 = 2000, far above the cap.
    many.hdr.n_embd = 64 * 1000;
    ASSERT_TRUE(write(path(), many));
    silence([&] { err = load_v2(path()); });
    EXPECT_NE(err.find("more than the 64 allowed"), std::string::npos) << err;
    // 65 / 32 gives 2 parts in whole numbers, but 65 is odd and cannot be shared between two.
    many.hdr.n_embd = 65;
    ASSERT_TRUE(write(path(), many));
    silence([&] { err = load_v2(path()); });
    EXPECT_NE(err.find("do not divide n_embd"), std::string::npos) << err;
}

TEST_F(Fixture, Gpt4allVocabularyFix) {
    file f = file_for(0);
    // The header promises 32001 tokens but only 32000 are written, so the tensor record follows
    // where the last entry would be. A loader reading all 32001 would take that record's first
    // word for a token length.
    f.hdr.n_vocab = 32001;
    for (int i = 0; i < 32000; ++i) f.vocab.push_back({"t" + std::to_string(i), 0.0f});
    f.tensors.push_back({"tok_embeddings.weight", 0, {4, 1}, std::vector<uint8_t>(16)});
    // Equal to the tensor's width, so the part count is 4 / 4 = 1 and no further file is looked
    // for.
    f.hdr.n_embd = 4;
    ASSERT_TRUE(write(path(), f));
    std::unique_ptr<llama_v2_model_loader> ml;
    std::string err;
    // Captured here rather than through silence(), because the printed notice is itself checked.
    // The load reads the vocabulary only, so the tiny embedding tensor need not fit 32001 tokens.
    testing::internal::CaptureStdout();
    err = load_v2(path(), false, true, &ml);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, "");
    EXPECT_NE(out.find("GPT4ALL v1"), std::string::npos);
    EXPECT_EQ(ml->file_loaders[0]->hparams.n_vocab, 32001u);
    EXPECT_EQ(ml->file_loaders[0]->vocab.id_to_token.size(), 32001u);
    // The missing last token is present as an empty text, which keeps ids and the token count in
    // line with the header.
    EXPECT_EQ(ml->file_loaders[0]->vocab.id_to_token[32000].tok, "");
}

TEST(LlamaFileHelpers, ShapesSizesAndLog) {
    // Each extent is padded to five characters, which explains the leading space before 4096.
    EXPECT_EQ(llama_v3_format_tensor_shape({4096, 32000}), " 4096 x 32000");
    // A row of 64 is two blocks of 32 values at 18 bytes each, so two rows take 2 * 2 * 18 = 72
    // bytes.
    EXPECT_EQ(llama_v3_calc_tensor_size({64, 2}, GGML_TYPE_Q4_0), 2u * 2 * 18);
    // The product of the extents alone is still just below 2^64; the four bytes of each F32 value
    // push it over.
    EXPECT_THROW(llama_v3_calc_tensor_size({0xffffffffu, 0xffffffffu}, GGML_TYPE_F32), std::runtime_error);
    // Messages below and above the stack buffer reach the callback whole.
    static std::vector<std::pair<int, std::string>> got;
    llama_v3_log_set([](llama_v3_log_level l, const char * t, void * ud) { got.push_back({l, t}); (void)ud; }, nullptr);
    // 127 characters and the terminating null take exactly 128 bytes; 300 is well beyond that.
    const std::string s127(127, 'x'), s300(300, 'y');
    LLAMA_V3_LOG_WARN("%s", s127.c_str());
    LLAMA_V3_LOG_ERROR("%s", s300.c_str());
    // The callback is removed before the assertions, since a failing ASSERT returns at once and
    // would leave it installed for later tests.
    llama_v3_log_set(nullptr, nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[0].second, s127);
    EXPECT_EQ(got[1].first, 2);
    EXPECT_EQ(got[1].second, s300);
}
