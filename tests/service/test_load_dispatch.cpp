// The load path inside the service: the retry ladder (with scripted loader outcomes), the RoPE
// and context settings, LoRA adapters, and tokenisation of GGUF vocabularies by format.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ggml.h"
#include "gguf.h"
#include "gpttype_adapter.h"
#include "host_records.h"
#include "llama.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;
using qlmk_fixtures::MetaEntry;

namespace {

// Shared between scripted_attempt and the ladder test: the test fills scripted with the outcomes
// to hand out, and reads from attempted which formats were tried, in order.
std::vector<LoadOutcome> scripted;
std::vector<int> attempted;

// Stands in for the real loader and never opens the model. It notes the format, then takes the
// next outcome off the front of the script. Once the script is used up it answers LOAD_FAILED, so
// an attempt too many ends the ladder and still shows up in attempted.
LoadOutcome scripted_attempt(const load_model_inputs, FileFormat f, FileFormatExtraMeta) {
    attempted.push_back(f);
    if (scripted.empty()) return LOAD_FAILED;
    LoadOutcome o = scripted.front();
    scripted.erase(scripted.begin());
    return o;
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; ++p) ++n;
    return n;
}

// First words of the header-only files written below. The word alone does not settle the format:
// GPT-J, GPT-2 and GPT-NEO-X headers all start with GGML here and are told apart by the words
// after it.
constexpr uint32_t GGML = 0x67676d6c, GGMF = 0x67676d66, GGJT = 0x67676a74;

}  // namespace

TEST(RetryLadder, RungsAndMessagesByFamily) {
    qlmk_fixtures::TempDir dir("ladder");
    const LoadOutcome R = LOAD_RETRY, K = LOAD_OK, F = LOAD_FAILED;
    // One file header, the outcomes its attempts will get, and the formats that must be tried as a
    // result.
    struct Case {
        const char * name;
        std::vector<uint32_t> header;
        std::vector<LoadOutcome> outcomes;
        std::vector<int> attempts;
        bool ok;
        // May be null when a single attempt is expected, because the name is used just for the
        // lines printed by retries.
        const char * family;
    };
    // LOAD_RETRY moves to the next rung, while LOAD_OK and LOAD_FAILED stop the ladder. With {R,
    // K} a file detected as 100 is tried as 100, then as 103, and loads. With four R it goes 100,
    // 103, 102, 101 and the load fails, as no rung is left. The GPT-J headers differ in their last
    // word alone: 1 gives 100, 5 gives 102 and 2000 gives 104.
    const Case cases[] = {
        {"gptj 100 retried to the end", {GGML, 50400, 2048, 4096, 16, 28, 64, 1}, {R, R, R, R}, {100, 103, 102, 101}, false, "GPT-J"},
        {"gptj 100 loads as 103", {GGML, 50400, 2048, 4096, 16, 28, 64, 1}, {R, K}, {100, 103}, true, "GPT-J"},
        {"gptj 102 retries 102 first", {GGML, 50400, 2048, 4096, 16, 28, 64, 5}, {R, R, R}, {102, 102, 101}, false, "GPT-J"},
        {"gptj 104 fails without retry", {GGML, 50400, 2048, 4096, 16, 28, 64, 2000}, {F}, {104}, false, "GPT-J"},
        {"gpt2 200", {GGML, 50257, 1024, 768, 12, 12, 1}, {R, R, R}, {200, 202, 201}, false, "GPT-2"},
        {"neox 401 goes to 402", {GGML, 50432, 2048, 2560, 32, 32, 32, 2}, {R, K}, {401, 402}, true, "GPT-NEO-X"},
        {"neox 404 retries 404 first", {GGML, 50432, 2048, 2560, 32, 32, 32, 0, 1005}, {R, R, R}, {404, 404, 400}, false, "GPT-NEO-X"},
        {"mpt once", {GGML, 4096, 0}, {R}, {500}, false, nullptr},
        {"rwkv once", {GGMF, 100}, {R}, {300}, false, nullptr},
        {"llama ggjt once", {GGJT, 3}, {R}, {5}, false, nullptr},
    };
    // The loader hook is global, so it is put back after the loop; later tests in this program
    // load real files through it.
    auto saved = qlmk_load_attempt;
    qlmk_load_attempt = scripted_attempt;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("model.bin");
        ASSERT_TRUE(qlmk_fixtures::write_words(path, c.header));
        // Script and log are both reset for each case, so nothing left from the previous one can
        // shift the expected order.
        scripted = c.outcomes;
        attempted.clear();
        LoadRequest req(path);
        testing::internal::CaptureStdout();
        bool ok = load_model(req.build());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(attempted, c.attempts);
        // Detection is announced once however many rungs follow, and each further attempt prints
        // one retry line: four attempts give three.
        EXPECT_EQ(count_of(out, "\n---\nIdentified as "), 1u);
        EXPECT_EQ(count_of(out, "Retrying as "), c.attempts.size() - 1);
        // Starts at 1 because the first attempt is the identified format, not a retry.
        for (size_t i = 1; i < c.attempts.size(); ++i) {
            std::string line = std::string("\n---\nRetrying as ") + c.family + " model: (ver " +
                               std::to_string(c.attempts[i]) + ")\nAttempting to Load...\n---\n";
            EXPECT_NE(out.find(line), std::string::npos) << line;
        }
    }
    qlmk_load_attempt = saved;
}

TEST(LoadSettings, RopeAndContextLines) {
    qlmk_fixtures::TempDir dir("rope");
    // Zero for rope_scale and rope_base asks for automatic scaling; a null yarn leaves the scaling
    // type out of the file.
    struct Case {
        const char * name;
        int ctx, train;
        float rope_scale, rope_base;
        const char * yarn;
        const char * expect;
    };
    // Up to the 2048 case the base stays at 10000, and 3072 raises it to 26000. At 8192 the
    // trained length matters as well: 4096 gives base 32000, while 4095 gives 82684, the same as
    // 2048, so the boundary lies exactly at 4096. The 16385 case is one past 16k (16384) and must
    // not be lowered for a GGUF file.
    const Case cases[] = {
        {"short context", 2048, 256, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:10000.0)."},
        {"3072", 3072, 256, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:26000.0)."},
        {"8192 trained 4096", 8192, 4096, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:32000.0)."},
        {"8192 trained 2048", 8192, 2048, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:82684.0)."},
        {"8192 trained 4095", 8192, 4095, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:82684.0)."},
        {"above 16k kept for gguf", 16385, 256, 0, 0, nullptr, "Automatic RoPE Scaling: Using (scale:1.000, base:320000.0)."},
        {"yarn model", 4096, 256, 0, 0, "yarn", "Automatic RoPE Scaling: Using model internal value."},
        {"custom", 4096, 256, 0.5f, 10000.0f, nullptr, "Using Custom RoPE scaling (scale:0.500, base:10000.0)."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        qlmk_fixtures::TinyModelParams p;
        p.n_vocab = 300;
        p.n_embd = 32;
        p.n_ff = 64;
        p.n_layer = 1;
        // The trained length goes into the file's metadata, and the load must read it from there
        // to choose the base.
        p.n_ctx_train = c.train;
        if (c.yarn) p.extra_meta.push_back(MetaEntry::str("llama.rope.scaling.type", c.yarn));
        std::string path = dir.file("m.gguf");
        ASSERT_TRUE(qlmk_fixtures::write_tiny_llama(path, p));
        LoadRequest req(path, c.ctx);
        req.rec.rope_scale = c.rope_scale;
        req.rec.rope_base = c.rope_base;
        testing::internal::CaptureStdout();
        bool ok = load_model(req.build());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        // Checked for every GGUF case, the one above 16k included.
        EXPECT_EQ(out.find("Only GGUF models can use max context above 16k"), std::string::npos);
    }
    // Legacy files are held to 16k.
    std::string path = dir.file("gpt2.bin");
    // The same seven words as the GPT-2 ladder case, this time with the saved loader back in
    // place. There are no tensors behind them, so the load fails, but the context warning must be
    // printed all the same.
    ASSERT_TRUE(qlmk_fixtures::write_words(path, {GGML, 50257, 1024, 768, 12, 12, 1}));
    LoadRequest req(path, 16385);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(req.build()));
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k."),
              std::string::npos);
    // The header-only file reaches the GPT-2 loader, which refuses it.
    EXPECT_NE(err.find("failed to load model from"), std::string::npos) << err;
}

namespace {

// A GGUF LoRA adapter for the first query matrix of a tiny llama model.
bool write_lora(const std::string & path, int n_embd, int rank, float alpha) {
    // The last field is no_alloc. With false, tensor data lives in this 16 MiB pool and can be
    // filled through the data pointers below; with true there would be no memory behind them.
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.type", "adapter");
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "adapter.type", "lora");
    gguf_set_val_f32(g, "adapter.lora.alpha", alpha);
    // Two layers with a query and a value matrix each make four pairs, so eight tensors, named
    // after the weight they adapt plus .lora_a or .lora_b.
    for (int layer = 0; layer < 2; ++layer) {
        for (const char * part : {"attn_q", "attn_v"}) {
            // ggml gives the row length first: a has rank rows of n_embd values and b has n_embd
            // rows of rank values, so their product has the n_embd by n_embd shape of the weight.
            ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, rank);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rank, n_embd);
            std::string base = "blk." + std::to_string(layer) + "." + part + ".weight";
            ggml_set_name(a, (base + ".lora_a").c_str());
            ggml_set_name(b, (base + ".lora_b").c_str());
            float * da = (float *)a->data, * db = (float *)b->data;
            // Both tensors hold n_embd * rank values, so one loop fills them.
            for (int i = 0; i < n_embd * rank; ++i) {
                // A fixed pattern instead of random numbers, so each run writes the same adapter.
                // The remainder lies in 0..100, which maps to -0.5..0.5: i = 0 gives -0.5 and i =
                // 1 gives (37 - 50) / 50 / 2 = -0.13. The b values must not all be zero, or the
                // product would change nothing.
                da[i] = 0.5f * (float)((i * 37 % 101) - 50) / 50.0f;
                db[i] = 0.5f * (float)((i * 53 % 97) - 48) / 48.0f;
            }
            gguf_add_tensor(g, a);
            gguf_add_tensor(g, b);
        }
    }
    // Passing false writes the tensor data as well as the metadata. The data is still read from
    // the ggml pool at this point, so ctx has to be freed after the write.
    bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

}  // namespace

TEST(LoadLora, AdaptersApplyOrFailTheLoad) {
    qlmk_fixtures::TempDir dir("lora");
    qlmk_fixtures::TinyModelParams p;
    p.n_vocab = 400;
    std::string model = dir.file("m.gguf");
    ASSERT_TRUE(qlmk_fixtures::write_tiny_llama(model, p));
    std::string adapter = dir.file("a.gguf");
    // The width must be the model's own n_embd, or the adapter would not fit its matrices.
    ASSERT_TRUE(write_lora(adapter, p.n_embd, 4, 8.0f));
    std::string ggla = dir.file("old.bin");
    ASSERT_TRUE(qlmk_fixtures::write_words(ggla, {0x67676c61, 1, 4, 8}));

    // Loads the model with the given adapter, or with none for an empty path, and returns the text
    // of a fixed request. If the load fails it returns an empty string without generating, and the
    // caller looks at ok and err.
    auto run = [&](const std::string & lora, bool * ok, std::string * err) {
        LoadRequest req(model, 128);
        req.lora = lora;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        *ok = load_model(req.build());
        std::string out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        if (!*ok) return std::string();
        GenRequest g("the lady said", 12);
        g.rec.context_limit = 128;
        // A second capture of stdout can start here because the one around the load has already
        // been read and closed.
        testing::internal::CaptureStdout();
        std::string text = g.run();
        testing::internal::GetCapturedStdout();
        return text;
    };
    bool ok = false;
    std::string err;
    std::string plain = run("", &ok, &err);
    ASSERT_TRUE(ok);
    std::string adapted = run(adapter, &ok, &err);
    ASSERT_TRUE(ok) << err;
    // Model, prompt and request settings are the same in both runs, so a difference in the text
    // comes from the adapter.
    EXPECT_NE(adapted, plain);

    // The returned text is ignored from here on; the refusal shows in ok and in the message.
    run(dir.file("missing.gguf"), &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter"), std::string::npos) << err;
    run(ggla, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("older 'ggla' format"), std::string::npos) << err;
}

namespace {

// Reads the shipped tokenizer cases: inputs separated by a marker line, one line of ids each.
bool read_cases(const std::string & base, std::vector<std::string> & inputs, std::vector<std::vector<int>> & ids) {
    // Binary mode keeps the bytes as they are, which matters because the inputs are compared
    // exactly and may contain line breaks.
    std::ifstream fi(base + ".inp", std::ios::binary), fo(base + ".out", std::ios::binary);
    if (!fi || !fo) return false;
    std::stringstream ss;
    ss << fi.rdbuf();
    std::string all = ss.str();
    const std::string sep = "\n__ggml_vocab_test__\n";
    size_t pos = 0;
    while (true) {
        size_t next = all.find(sep, pos);
        // An input counts when a marker follows it, so text after the last marker is dropped.
        if (next == std::string::npos) break;
        inputs.push_back(all.substr(pos, next - pos));
        pos = next + sep.size();
    }
    std::string line;
    while (std::getline(fo, line)) {
        // A blank line gives an empty list that is still stored, as an input may have no tokens
        // and the two lists are matched by position.
        std::vector<int> v;
        std::istringstream ls(line);
        int x;
        while (ls >> x) v.push_back(x);
        ids.push_back(v);
    }
    // Callers index ids with the position of an input, so unequal counts are reported as failure.
    return !inputs.empty() && inputs.size() == ids.size();
}

}  // namespace

TEST(TokenizeByFormat, GgufVocabulariesMatchShippedCases) {
    for (const char * name : {"llama-spm", "gpt-2", "mpt"}) {
        SCOPED_TRACE(name);
        std::string base = std::string(QLMK_LLAMA_SOURCE_DIR) + "/models/ggml-vocab-" + name + ".gguf";
        std::vector<std::string> inputs;
        std::vector<std::vector<int>> expected;
        ASSERT_TRUE(read_cases(base, inputs, expected));
        llama_model_params mp = llama_model_default_params();
        // Loads the vocabulary without the weights, which is enough for tokenising.
        mp.vocab_only = true;
        llama_model * model = llama_model_load_from_file(base.c_str(), mp);
        ASSERT_NE(model, nullptr);
        const llama_vocab * vocab = llama_model_get_vocab(model);
        // The tokenizer functions take a format but no model, so the GGUF model has to be put in
        // the global before the first call.
        current_gguf_model = model;
        current_format = FF_GGUF_GENERIC;
        std::vector<int> start;
        // Tokenising the empty string yields just what the vocabulary adds by itself, and that
        // becomes the expected prefix of each case.
        tokenize_by_format("", start, current_format);
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::vector<int> got;
            tokenize_by_format(inputs[i], got, current_format);
            std::vector<int> want = start;  // the begin-of-stream token, where the vocabulary adds one
            want.insert(want.end(), expected[i].begin(), expected[i].end());
            EXPECT_EQ(got, want) << "case " << i << ": '" << inputs[i] << "'";
            // Token texts put the input back together (the word-marker vocabulary adds one blank).
            std::string text;
            // Skips the added start tokens, which are not part of the input text.
            for (size_t k = start.size(); k < got.size(); ++k) text += token_to_text_by_format(got[k], current_format);
            if (std::string(name) == "llama-spm" && !text.empty() && text[0] == ' ') text.erase(0, 1);
            EXPECT_EQ(text, inputs[i]) << "case " << i;
        }
        EXPECT_EQ(eos_token_by_format(current_format, llama_vocab_n_tokens(vocab)), llama_vocab_eos(vocab));
        // Cleared before the model is freed, so the global never points at released memory.
        current_gguf_model = nullptr;
        llama_model_free(model);
    }
}

TEST(TokenizeByFormat, OtherFormatsUseTheGptVocabulary) {
    // Id 50256 is the answer while it fits the vocabulary: it does with 50257 entries, but not
    // with 50000, where the result falls back to 0.
    EXPECT_EQ(eos_token_by_format(FF_GPT2_1, 50257), 50256);
    EXPECT_EQ(eos_token_by_format(FF_GPT2_1, 50000), 0);
    EXPECT_EQ(eos_token_by_format(FF_GPTJ_5, 50400), 50256);
    // Size is not the sole criterion: 50432 entries would have room for 50256, yet this format
    // answers 0.
    EXPECT_EQ(eos_token_by_format(FF_NEOX_6, 50432), 0);
    EXPECT_EQ(eos_token_by_format(FF_LLAMA_GGJT_3, 32000), 2);
    EXPECT_EQ(eos_token_by_format(FF_RWKV_2, 65536), 0);
    // Starts with a leftover id to show that tokenising replaces the contents of the list and does
    // not append to them.
    std::vector<int> ids = {7};
    tokenize_by_format("", ids, FF_GPT2_1);
    EXPECT_TRUE(ids.empty());
    // An id that has no text gives an empty string.
    EXPECT_EQ(token_to_text_by_format(12345, FF_GPT2_1), "");
    // tokens_to_debug_text takes no format argument, so the global one is set first; an empty list
    // must give empty text.
    current_format = FF_GPT2_1;
    EXPECT_EQ(tokens_to_debug_text({}), "");
}
