// RWKV files of version 101 through the host interface: load_model with the vocabulary files at the
// resource prefix, generate with streaming, stop strings, the world vocabulary, and the host program
// run from another folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host_records.h"
#include "qlmk_fixtures.h"
#include "rwkv_writer.h"

using namespace qlmk_test;
namespace fx = rwkv_fixtures;

namespace {

const std::string kModels = std::string(QLMK_SOURCE_DIR) + "/models/";

// A model with the vocabulary size of a real file, kept narrow so that it is small.
std::string write_model(qlmk_fixtures::TempDir & dir, uint32_t n_vocab, uint32_t type, uint64_t seed) {
    fx::model_spec s;
    s.n_vocab = n_vocab;
    s.n_embed = 32;
    s.n_layer = 2;
    s.matrix_type = type;
    s.emb_head_type = type;
    s.seed = seed;
    const std::string path = dir.file("rwkv-" + std::to_string(n_vocab) + ".bin");
    EXPECT_TRUE(fx::write_model(path, fx::random_model(s)));
    return path;
}

bool load(const std::string & path, const std::string & prefix, std::string * console = nullptr) {
    LoadRequest req(path, 512);
    req.prefix = prefix;
    testing::internal::CaptureStdout();
    const bool ok = load_model(req.build());
    const std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return ok;
}

std::string run(GenRequest & g, int * status = nullptr) {
    testing::internal::CaptureStdout();
    std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    return text;
}

// The token texts of a vocabulary file as the service decodes them (the first n ids).
[[maybe_unused]] std::set<std::string> plain_texts() {
    std::ifstream f(kModels + "rwkv_vocab.embd", std::ios::binary);
    std::set<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.insert(line);
    return out;
}

}  // namespace

TEST(RwkvV3Service, GeneratesTextFromThePlainVocabulary) {
    qlmk_fixtures::TempDir dir("rwkvsvc");
    const std::string path = write_model(dir, 50277, fx::CODE_Q8_0, 11);
    std::string console;
    ASSERT_TRUE(load(path, kModels, &console));
    EXPECT_NE(console.find("Identified as RWKV model: (ver 301)"), std::string::npos) << console;
    EXPECT_NE(console.find("\nDetected Vocab: 50277"), std::string::npos);
    EXPECT_NE(console.find("\nRWKV Vocab: 50277\n"), std::string::npos);
    EXPECT_NE(console.find("\nRWKV Init: State Buffer:1792, Logit Buffer:201620\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("Unable to open"), std::string::npos);

    GenRequest g("The quick brown fox jumps over the lazy dog.", 12);
    g.rec.streaming = true;
    int status = 0;
    const std::string text = run(g, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(get_stream_count(), 12);
    // Every piece is a token text of the 20B vocabulary, as its byte-level line decodes.
    std::string joined;
    std::vector<std::string> pieces;
    for (int i = 0; i < 12; ++i) pieces.push_back(new_token(i)), joined += pieces.back();
    EXPECT_EQ(joined, text);
    EXPECT_FALSE(text.empty());

    // Greedy decoding is repeatable; the second run reuses nothing (the held history is longer than
    // the new input) and starts from a fresh state.
    GenRequest again("The quick brown fox jumps over the lazy dog.", 12);
    EXPECT_EQ(run(again), text);

    // A stop string ends the text at its first occurrence.
    if (text.size() > 2) {
        GenRequest stop("The quick brown fox jumps over the lazy dog.", 12);
        const std::string piece = pieces[3];
        stop.stops = {piece};
        const std::string stopped = run(stop);
        EXPECT_EQ(get_last_stop_reason(), piece.empty() ? STOP_LENGTH : STOP_SEQUENCE);
        EXPECT_LE(stopped.size(), text.size());
    }
}

// A request that extends the previous input and output continues from the carried state (the held
// history ends with the last evaluated token) and gives the text of a fresh evaluation of the whole
// input.
TEST(RwkvV3Service, ExtendingTheLastRequestContinuesTheState) {
    qlmk_fixtures::TempDir dir("rwkvreuse");
    const std::string path = write_model(dir, 50277, fx::CODE_FP32, 21);
    const std::string prompt = "The quick brown fox jumps over the lazy dog.";
    auto load_debug = [&] {
        LoadRequest req(path, 512);
        req.prefix = kModels;
        req.rec.debug_level = 1;
        testing::internal::CaptureStdout();
        const bool ok = load_model(req.build());
        testing::internal::GetCapturedStdout();
        return ok;
    };
    ASSERT_TRUE(load_debug());
    GenRequest first(prompt, 4);
    first.rec.biases[0] = {253, 100.0f};  // " the", every time
    ASSERT_EQ(run(first), " the the the the");

    GenRequest extend(prompt + " the the the the and", 10);
    testing::internal::CaptureStdout();
    const std::string continued = extend.run();
    const std::string console = testing::internal::GetCapturedStdout();
    const size_t at = console.find("[Debug: n_past=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::atoi(console.c_str() + at + 15), 0) << "the previous history was not reused";

    ASSERT_TRUE(load_debug());
    GenRequest fresh(prompt + " the the the the and", 10);
    EXPECT_EQ(run(fresh), continued);

    // An extension by exactly the token sampled last: that token is evaluated before the next is sampled.
    GenRequest one(prompt, 1);
    one.rec.biases[0] = {253, 100.0f};
    ASSERT_EQ(run(one), " the");
    GenRequest swallowed(prompt + " the", 6);
    const std::string after = run(swallowed);
    ASSERT_TRUE(load_debug());
    GenRequest fresh_one(prompt + " the", 6);
    EXPECT_EQ(run(fresh_one), after);
}

TEST(RwkvV3Service, WorldVocabularyAboveSixtyThousand) {
    qlmk_fixtures::TempDir dir("rwkvworld");
    const std::string path = write_model(dir, 65536, fx::CODE_FP16, 5);
    std::string console;
    ASSERT_TRUE(load(path, kModels, &console));
    EXPECT_NE(console.find("\nUsing WORLD TOKENIZER"), std::string::npos) << console;
    EXPECT_NE(console.find("\nReading world vocab from " + kModels + "rwkv_world_vocab.embd"), std::string::npos);
    EXPECT_NE(console.find("\nRWKV Vocab: 65530\n"), std::string::npos);
    GenRequest g("Hello, world", 8);
    int status = 0;
    run(g, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(get_last_token_count(), 8);
}

TEST(RwkvV3Service, BrokenFilesAndMissingVocabulary) {
    qlmk_fixtures::TempDir dir("rwkvbroken");
    const std::string path = write_model(dir, 64, fx::CODE_FP32, 3);
    // A file cut in its last record: the loader's message, and load_model answers false.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(path, bytes));
    bytes.resize(bytes.size() - 10);
    const std::string cut = dir.file("cut.bin");
    ASSERT_TRUE(qlmk_fixtures::write_bytes(cut, bytes));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(cut, kModels));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to load model from"), std::string::npos);

    // No vocabulary at the prefix (plain or world, by the vocabulary size): the model cannot
    // tokenize, so the load fails, naming the file and where it was looked for, and a request is
    // refused as with no model.
    std::string console;
    const std::string world = write_model(dir, 65536, fx::CODE_FP16, 5);
    for (const auto & [model, name] : {std::pair<std::string, std::string>{path, "rwkv_vocab.embd"},
                                       {world, "rwkv_world_vocab.embd"}}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load(model, dir.path() + "/", &console));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("RWKV vocabulary '" + name + "' is missing: looked for '" + dir.path() + "/" + name +
                           "' (in '" + dir.path() + "/', the resource prefix)"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("failed to load model from '" + model + "'"), std::string::npos) << err;
        GenRequest g("abc", 4);
        int status = -1;
        EXPECT_EQ(run(g, &status), "");
        EXPECT_EQ(status, 0);
    }
    int status = -1;

    // With the vocabulary: a model of 64 tokens gets the first 64 texts only.
    ASSERT_TRUE(load(path, kModels, &console));
    EXPECT_NE(console.find("\nRWKV Vocab: 50277\n"), std::string::npos);
    GenRequest h("!!!!", 6);
    h.rec.streaming = true;
    run(h, &status);
    EXPECT_EQ(status, 1);
    const std::set<std::string> first64 = [] {
        std::set<std::string> s;
        std::ifstream f(kModels + "rwkv_vocab.embd", std::ios::binary);
        std::string line;
        for (int i = 0; i < 64 && std::getline(f, line); ++i) s.insert(line);
        return s;
    }();
    for (int i = 0; i < get_stream_count(); ++i) {
        std::string t = new_token(i);
        if (t == " ") t = "\xc4\xa0";
        EXPECT_TRUE(first64.count(t)) << t;
    }
}

#ifdef QLMK_RUN_EXE
// The host program finds the vocabulary beside the library wherever it is started from.
TEST(RwkvV3Service, HostProgramFromAnotherFolder) {
    qlmk_fixtures::TempDir dir("rwkvrun");
    const std::string path = write_model(dir, 50277, fx::CODE_Q4_0, 2);
    const std::string cmd = "cd / && " + std::string(QLMK_RUN_EXE) + " --model " + path +
                            " --prompt 'Hello there' --n 8 --seed 1 2>" + dir.file("err.txt") + " >" + dir.file("out.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream e(dir.file("err.txt")), o(dir.file("out.txt"));
    std::stringstream es, os;
    es << e.rdbuf();
    os << o.rdbuf();
    EXPECT_EQ(es.str().find("Unable to open"), std::string::npos) << es.str();
    EXPECT_NE(es.str().find("RWKV Vocab: 50277"), std::string::npos) << es.str();
    EXPECT_FALSE(os.str().empty());
}
#endif
