// Model files and adapters that the dependency cannot take: copies of the built-in model with one
// metadata value changed, and LoRA adapters with damaged keys or tensors. Each must fail the load
// with a message naming what is wrong, and leave the service able to load a good model again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "host_records.h"
#include "qlmk_fixtures.h"

using namespace qlmk_test;
using qlmk_fixtures::MetaEntry;

namespace {

// Keeps what one load_model call returned together with what it printed, so a test can search the
// error text after the capture has ended.
struct LoadResult {
    bool ok = false;
    std::string out, err;
};

// Runs one load with both console streams captured. GoogleTest allows one capture per stream at a
// time, so both are closed here before a caller can start the next. The request comes by
// reference, so a test can change a field and load it again.
LoadResult load(LoadRequest & req) {
    LoadResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = load_model(req.build());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Generates with the console output thrown away: the captures are read just to end them, and the
// result is the returned text plus the code stored through status.
std::string quiet_generate(GenRequest & g, int * status) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string text = g.run(status);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return text;
}

// The built-in model loads and answers after a refused file.
void expect_good_model_works() {
    LoadRequest req(builtin_model(), 128);
    LoadResult r = load(req);
    // An ASSERT in a helper returns from this helper alone. The calling test is still marked as
    // failed but runs on.
    ASSERT_TRUE(r.ok) << r.err;
    GenRequest g("It is a truth", 3);
    g.rec.context_limit = 128;
    // Starting at -1 keeps a run that never stores a status from passing as 1, or as 0 in the
    // refusal tests.
    int status = -1;
    quiet_generate(g, &status);
    EXPECT_EQ(status, 1);
}

}  // namespace

TEST(HostileModels, EditedMetadataIsRefusedNamingTheKey) {
    qlmk_fixtures::TempDir dir("hostile");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::string> tokens = qlmk_fixtures::read_gguf_strings(builtin_model(), "tokenizer.ggml.tokens");
    // Index 300 is written below, so the list needs at least 301 entries.
    ASSERT_GT(tokens.size(), 300u);
    std::vector<std::string> repeated = tokens;
    // Overwriting an entry leaves the token count as it was, so the duplicate text is the one
    // thing that differs from the good vocabulary.
    repeated[300] = repeated[299];

    // One edited copy of the model: the entries in set are written, those in remove are dropped,
    // and key must then turn up in the error output.
    struct Case {
        const char * name;
        std::vector<MetaEntry> set;
        std::vector<std::string> remove;
        const char * key;  // the message names it
    };
    // The cases cover values out of range, values that contradict each other and values of the
    // wrong type. Where two keys are involved, key says which one gets the blame: 4 experts with 8
    // used must be reported under llama.expert_used_count, and so must an expert count of 4 set
    // without a used count. The type cases keep plausible values, such as 256.0f for the context
    // length or the string "2" for the layer count, so it is the stored type that must be refused.
    const std::vector<Case> cases = {
        {"no-layers", {MetaEntry::u32("llama.block_count", 0)}, {}, "llama.block_count"},
        {"too-many-layers", {MetaEntry::u32("llama.block_count", 100000)}, {}, "llama.block_count"},
        {"too-many-experts", {MetaEntry::u32("llama.expert_count", 5000), MetaEntry::u32("llama.expert_used_count", 2)}, {},
         "llama.expert_count"},
        {"more-used-than-experts", {MetaEntry::u32("llama.expert_count", 4), MetaEntry::u32("llama.expert_used_count", 8)},
         {}, "llama.expert_used_count"},
        {"used-without-experts", {MetaEntry::u32("llama.expert_used_count", 2)}, {}, "llama.expert_used_count"},
        {"experts-without-used", {MetaEntry::u32("llama.expert_count", 4)}, {}, "llama.expert_used_count"},
        {"rope-type-empty", {MetaEntry::str("llama.rope.scaling.type", "")}, {}, "llama.rope.scaling.type"},
        {"rope-type-unknown", {MetaEntry::str("llama.rope.scaling.type", "spiral")}, {}, "llama.rope.scaling.type"},
        {"alignment-unaligned", {MetaEntry::u32("general.alignment", 1)}, {}, "general.alignment"},
        {"rms-eps-nan", {MetaEntry::f32("llama.attention.layer_norm_rms_epsilon", nan)}, {},
         "llama.attention.layer_norm_rms_epsilon"},
        {"rms-eps-inf", {MetaEntry::f32("llama.attention.layer_norm_rms_epsilon", inf)}, {},
         "llama.attention.layer_norm_rms_epsilon"},
        {"rms-eps-negative", {MetaEntry::f32("llama.attention.layer_norm_rms_epsilon", -1.0f)}, {},
         "llama.attention.layer_norm_rms_epsilon"},
        {"repeated-token-text", {MetaEntry::str_array("tokenizer.ggml.tokens", repeated)}, {}, "tokenizer.ggml.tokens"},
        {"arch-not-a-string", {MetaEntry::u32("general.architecture", 7)}, {}, "general.architecture"},
        {"arch-missing", {}, {"general.architecture"}, "general.architecture"},
        {"context-as-float", {MetaEntry::f32("llama.context_length", 256.0f)}, {}, "llama.context_length"},
        {"layers-as-string", {MetaEntry::str("llama.block_count", "2")}, {}, "llama.block_count"},
        {"embedding-as-array", {MetaEntry::i32_array("llama.embedding_length", {64, 64})}, {}, "llama.embedding_length"},
        {"rope-base-as-array", {MetaEntry::f32_array("llama.rope.freq_base", {1.0f, 2.0f})}, {}, "llama.rope.freq_base"},
        {"bos-as-string", {MetaEntry::str("tokenizer.ggml.bos_token_id", "1")}, {}, "tokenizer.ggml.bos_token_id"},
        {"model-as-array", {MetaEntry::str_array("tokenizer.ggml.model", {"llama"})}, {}, "tokenizer.ggml.model"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        std::string why;
        // A copy that cannot be written ends the whole test, since a load of a missing file would
        // also fail and prove nothing about the metadata.
        ASSERT_TRUE(qlmk_fixtures::write_edited_gguf(builtin_model(), path, c.set, c.remove, &why)) << why;
        LoadRequest req(path, 128);
        LoadResult r = load(req);
        EXPECT_FALSE(r.ok);
        // The check reads stderr, so a message printed to stdout would not satisfy it.
        EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
        // After a refused load there must be no model to answer with: the request returns empty
        // text and status 0, not output from some earlier model.
        GenRequest g("It is", 2);
        int status = -1;
        EXPECT_EQ(quiet_generate(g, &status), "");
        EXPECT_EQ(status, 0);
    }
    // Runs once after all the refusals, so anything they left behind in the service would show up
    // here.
    expect_good_model_works();
}

// Contexts smaller than the warm-up: the load succeeds and a request answers.
TEST(HostileModels, TinyContextsLoadAndGenerate) {
    // The request asks for 4 new tokens, more than even the largest of these contexts holds, and
    // the prompt is several words long. Generation must still end with status 1; the text itself
    // is not checked.
    for (int ctx : {1, 2, 3}) {
        SCOPED_TRACE(ctx);
        LoadRequest req(builtin_model(), ctx);
        LoadResult r = load(req);
        ASSERT_TRUE(r.ok) << r.err;
        GenRequest g("It is a truth universally acknowledged", 4);
        g.rec.context_limit = ctx;
        int status = -1;
        quiet_generate(g, &status);
        EXPECT_EQ(status, 1);
    }
}

TEST(HostileModels, DamagedLoraAdaptersAreRefused) {
    qlmk_fixtures::TempDir dir("lora");
    {
        // An undamaged adapter from the same writer must load first. Otherwise the refusals below
        // could come from the fixture and not from the damage.
        const std::string good = dir.file("good.gguf");
        ASSERT_TRUE(qlmk_fixtures::write_lora_for(builtin_model(), good, 4));
        LoadRequest req(builtin_model(), 128);
        req.lora = good;
        LoadResult r = load(req);
        ASSERT_TRUE(r.ok) << r.err;
    }
    // The string in named is looked for in stderr. It is a metadata key, or for the tensor case a
    // piece of the message.
    struct Case {
        const char * name;
        int tensor_type;
        std::vector<MetaEntry> meta;
        const char * named;
    };
    // The first five cases override one metadata key each and leave the tensor type alone; the
    // last does the reverse.
    const std::vector<Case> cases = {
        {"type-not-string", 0, {MetaEntry::u32("general.type", 1)}, "general.type"},
        {"arch-array", 0, {MetaEntry::str_array("general.architecture", {"llama"})}, "general.architecture"},
        {"adapter-type-int", 0, {MetaEntry::i32("adapter.type", 3)}, "adapter.type"},
        {"alpha-string", 0, {MetaEntry::str("adapter.lora.alpha", "8")}, "adapter.lora.alpha"},
        {"alpha-array", 0, {MetaEntry::f32_array("adapter.lora.alpha", {8.0f})}, "adapter.lora.alpha"},
        {"i32-tensors", 26 /* GGML_TYPE_I32 */, {}, "type i32"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        ASSERT_TRUE(qlmk_fixtures::write_lora_for(builtin_model(), path, 4, c.tensor_type, c.meta));
        LoadRequest req(builtin_model(), 128);
        req.lora = path;
        LoadResult r = load(req);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
    expect_good_model_works();
}

// A path that is no regular file is refused at once (a FIFO would block the open forever).
TEST(HostileModels, NonRegularFilesAreRefused) {
    qlmk_fixtures::TempDir dir("fifo");
    const std::string fifo = dir.file("pipe.gguf");
    // The mode gives the owner read and write access, so permissions are no reason for the
    // refusal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, a directory and a character device all exist and can be named as a model path, so
    // the message must come from the kind of file and not from a missing one.
    for (const std::string & path : {fifo, dir.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        LoadRequest req(path, 128);
        LoadResult r = load(req);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
    // A forced format outside the known codes counts as detection.
    LoadRequest req(builtin_model(), 128);
    // The same request is loaded twice, with a code far above the known ones and then a negative
    // one, and both loads must succeed on the built-in model.
    req.rec.forced_format = 77777;
    LoadResult r = load(req);
    EXPECT_TRUE(r.ok) << r.err;
    req.rec.forced_format = -5;
    r = load(req);
    EXPECT_TRUE(r.ok) << r.err;
}
