// Format detection over tiny files: every header rule and its boundaries, short files, GGUF
// metadata of every shape the detector has to survive, and unreadable paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model_adapter.h"
#include "qlmk_fixtures.h"

namespace {

using qlmk_fixtures::MetaEntry;

constexpr uint32_t GGML = 0x67676d6c;
constexpr uint32_t GGMF = 0x67676d66;
constexpr uint32_t GGJT = 0x67676a74;
constexpr uint32_t GGUF = 0x46554747;

// The record the detector receives; a field that still holds its sentinel was left alone.
constexpr uint32_t CTX_SENTINEL = 777;
constexpr int32_t VER_SENTINEL = -5;

using Maker = std::function<bool(const std::string & path)>;

Maker words(std::vector<uint32_t> w, std::vector<uint8_t> tail = {}) {
    return [w, tail](const std::string & path) { return qlmk_fixtures::write_words(path, w, tail); };
}

Maker bytes(std::vector<uint8_t> b) {
    return [b](const std::string & path) { return qlmk_fixtures::write_bytes(path, b); };
}

// A GGUF file with the given keys; version_word > 0 patches the header's version afterwards,
// keep_bytes > 0 cuts the file to that many bytes.
Maker gguf(std::vector<MetaEntry> meta, uint32_t version_word = 0, uint64_t keep_bytes = 0) {
    return [meta, version_word, keep_bytes](const std::string & path) {
        if (!qlmk_fixtures::write_gguf_metadata(path, meta)) return false;
        if (version_word && !qlmk_fixtures::patch_version_word(path, version_word)) return false;
        if (keep_bytes && !qlmk_fixtures::truncate_file(path, keep_bytes)) return false;
        return true;
    };
}

// GPT-J header: magic, 50400, then words 2..6, file type in word 7.
std::vector<uint32_t> gptj(uint32_t ftype) { return {GGML, 50400, 2048, 4096, 16, 28, 256, ftype}; }

// GPT-2 style header: magic, B, context, width, heads, layers, file type.
std::vector<uint32_t> gpt2(uint32_t b, uint32_t ctx, uint32_t embd, uint32_t head, uint32_t layer, uint32_t ftype) {
    return {GGML, b, ctx, embd, head, layer, ftype};
}

// GPT-NeoX header: magic, vocabulary B, words 2..6, parallel-residual flag P (word 7), file type F (word 8).
std::vector<uint32_t> neox(uint32_t p, uint32_t f, uint32_t b = 50432) { return {GGML, b, 2048, 2560, 32, 32, 80, p, f}; }

enum class PathKind { FILE, DIRECTORY, MISSING };

struct Case {
    const char * name;
    Maker make;
    FileFormat expected;
    // Expected record afterwards (the sentinels mean "untouched").
    uint32_t ctx = CTX_SENTINEL;
    int32_t version = VER_SENTINEL;
    // Expected standard output; for GGUF files the architecture line. nullptr = nothing.
    const char * out = nullptr;
    PathKind kind = PathKind::FILE;
    bool pass_meta = true;
};

const char * arch_line(const char * arch) {
    static std::vector<std::string> keep;  // the table lives for the whole program
    keep.push_back(std::string("\nThe reported GGUF Arch is: ") + arch + "\n");
    return keep.back().c_str();
}

std::vector<Case> cases() {
    const auto llama_ctx_u32 = std::vector<MetaEntry>{MetaEntry::str("general.architecture", "llama"),
                                                      MetaEntry::u32("llama.context_length", 4096)};
    const char * llama_line = arch_line("llama");
    const char * unknown_line = arch_line("unknown");
    // The same file cut inside its metadata (its full size is well above 40 bytes).
    const uint64_t cut = 40;

    std::vector<Case> t = {
        // "ggml": MPT by word 1.
        {"mpt_4096", words({GGML, 4096}), FF_MPT_1},
        {"mpt_7168", words({GGML, 7168, 1, 2}), FF_MPT_1},
        // GPT-J by file type in word 7.
        {"gptj_f0", words(gptj(0)), FF_GPTJ_1},
        {"gptj_f1", words(gptj(1)), FF_GPTJ_1},
        {"gptj_f2", words(gptj(2)), FF_GPTJ_3},
        {"gptj_f999", words(gptj(999)), FF_GPTJ_3},
        {"gptj_f1000", words(gptj(1000)), FF_GPTJ_4},
        {"gptj_f1999", words(gptj(1999)), FF_GPTJ_4},
        {"gptj_f2000", words(gptj(2000)), FF_GPTJ_5},
        {"gptj_f_max", words(gptj(0xFFFFFFFFu)), FF_GPTJ_5},
        // GPT-2 by file type in word 6, also for the 49152..49157 range.
        {"gpt2_f0", words(gpt2(50257, 1024, 768, 12, 12, 0)), FF_GPT2_1},
        {"gpt2_f1", words(gpt2(50257, 1024, 768, 12, 12, 1)), FF_GPT2_1},
        {"gpt2_f2", words(gpt2(50257, 1024, 768, 12, 12, 2)), FF_GPT2_2},
        {"gpt2_f999", words(gpt2(50257, 1024, 768, 12, 12, 999)), FF_GPT2_2},
        {"gpt2_f1000", words(gpt2(50257, 1024, 768, 12, 12, 1000)), FF_GPT2_3},
        {"gpt2_f1999", words(gpt2(50257, 1024, 768, 12, 12, 1999)), FF_GPT2_3},
        {"gpt2_f2000", words(gpt2(50257, 1024, 768, 12, 12, 2000)), FF_GPT2_4},
        {"gpt2_49157", words(gpt2(49157, 2048, 2560, 32, 32, 1)), FF_GPT2_1},
        // The one NeoX model with a GPT-2 style header; its file type is never read.
        {"neox_gpt2_header", words(gpt2(49152, 4096, 2560, 32, 32, 1005)), FF_NEOX_6},
        {"neox_gpt2_header_no_ftype", words({GGML, 49152, 4096, 2560, 32, 32}), FF_NEOX_6},
        {"gpt2_49153_same_header", words(gpt2(49153, 4096, 2560, 32, 32, 1005)), FF_GPT2_3},
        {"gpt2_49152_other_layers", words(gpt2(49152, 4096, 2560, 32, 24, 2000)), FF_GPT2_4},
        // Unversioned LLaMA by vocabulary size.
        {"llama_32000", words({GGML, 32000, 4096, 256, 32, 32, 128, 2}), FF_LLAMA_GGML},
        {"llama_31998", words({GGML, 31998}), FF_LLAMA_GGML},
        {"llama_33000", words({GGML, 33000}), FF_LLAMA_GGML},
        {"neox_31997", words(neox(1, 1, 31997)), FF_NEOX_6},
        {"neox_33001", words(neox(0, 1, 33001)), FF_NEOX_7},
        // GPT-NeoX: parallel-residual flag and file type.
        {"neox_p2_any", words(neox(2, 1)), FF_NEOX_2},
        {"neox_p2_ftype2000", words(neox(2, 2000)), FF_NEOX_2},
        {"neox_p1_f1", words(neox(1, 1)), FF_NEOX_6},
        {"neox_p0_f1", words(neox(0, 1)), FF_NEOX_7},
        {"neox_p1_f0", words(neox(1, 0)), FF_NEOX_6},
        {"neox_p0_f0", words(neox(0, 0)), FF_NEOX_7},
        {"neox_p1_f2", words(neox(1, 2)), FF_NEOX_2},
        {"neox_p1_f999", words(neox(1, 999)), FF_NEOX_2},
        {"neox_p1_f1005", words(neox(1, 1005)), FF_NEOX_4},
        {"neox_p0_f1005", words(neox(0, 1005)), FF_NEOX_5},
        {"neox_p1_f1019", words(neox(1, 1019)), FF_NEOX_4},
        {"neox_p1_f1020", words(neox(1, 1020)), FF_NEOX_2},
        {"neox_p0_f1020", words(neox(0, 1020)), FF_NEOX_2},
        {"neox_p0_f2000", words(neox(0, 2000)), FF_NEOX_7},
        {"neox_p1_f2019", words(neox(1, 2019)), FF_NEOX_6},
        {"neox_p1_f2020", words(neox(1, 2020)), FF_NEOX_2},
        {"neox_p1_f9000", words(neox(1, 9000)), FF_NEOX_6},
        {"neox_p1_f9001", words(neox(1, 9001)), FF_NEOX_2},
        {"neox_p0_f9001", words(neox(0, 9001)), FF_NEOX_2},
        // "ggmf" and "ggjt" by version.
        {"ggmf_100", words({GGMF, 100}), FF_RWKV_1},
        {"ggmf_101", words({GGMF, 101}), FF_RWKV_2},
        {"ggmf_1", words({GGMF, 1, 32000}), FF_LLAMA_GGMF},
        {"ggmf_99", words({GGMF, 99}), FF_LLAMA_GGMF},
        {"ggjt_1", words({GGJT, 1}), FF_LLAMA_GGJT_1},
        {"ggjt_2", words({GGJT, 2}), FF_LLAMA_GGJT_2},
        {"ggjt_3", words({GGJT, 3}), FF_LLAMA_GGJT_3},
        {"ggjt_0", words({GGJT, 0}), FF_LLAMA_GGJT_3},
        // Other magic: unknown, silently.
        {"other_magic", bytes({'a', 'b', 'c', 'd', 1, 0, 0, 0}), FF_UNKNOWN},
        {"magic_big_endian_ggml", bytes({'g', 'g', 'm', 'l', 0, 0x10, 0, 0}), FF_UNKNOWN},
        // Short files: missing words count as 0, nothing past the end is read.
        {"empty_file", bytes({}), FF_UNKNOWN},
        {"two_bytes", bytes({'l', 'm'}), FF_UNKNOWN},
        {"three_bytes_of_ggml", bytes({'l', 'm', 'g'}), FF_UNKNOWN},
        {"ggml_magic_only", words({GGML}), FF_NEOX_7},           // B = P = F = 0
        {"ggml_partial_word1", words({GGML}, {0x00, 0x10}), FF_NEOX_7},  // 2 bytes of 4096 count as 0
        {"ggmf_magic_only", words({GGMF}), FF_LLAMA_GGMF},
        {"ggjt_magic_only", words({GGJT}), FF_LLAMA_GGJT_3},
        {"ggjt_partial_version", words({GGJT}, {1, 0, 0}), FF_LLAMA_GGJT_3},
        {"gptj_ends_early", words({GGML, 50400, 2048, 4096}), FF_GPTJ_1},
        {"gptj_ftype_cut", words({GGML, 50400, 2048, 4096, 16, 28, 256}, {0xD0, 0x07}), FF_GPTJ_1},
        {"gpt2_ends_before_ftype", words({GGML, 50257, 1024, 768, 12, 12}), FF_GPT2_1},
        {"neox_ends_before_ftype", words({GGML, 50432, 2048, 2560, 32, 32, 80, 1}), FF_NEOX_6},
        {"neox_ends_before_flag", words({GGML, 50432, 2048, 2560}), FF_NEOX_7},
        // GGUF: architecture line, training context length and version.
        {"gguf_llama_ctx_u32", gguf(llama_ctx_u32), FF_GGUF_GENERIC, 4096, 3, llama_line},
        {"gguf_llama_ctx_u32_null_meta", gguf(llama_ctx_u32), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, llama_line,
         PathKind::FILE, false},
        {"gguf_llama_ctx_u64", gguf({MetaEntry::str("general.architecture", "llama"),
                                     MetaEntry::u64("llama.context_length", 4096)}),
         FF_GGUF_GENERIC, CTX_SENTINEL, 3, llama_line},
        {"gguf_llama_ctx_string", gguf({MetaEntry::str("general.architecture", "llama"),
                                        MetaEntry::str("llama.context_length", "4096")}),
         FF_GGUF_GENERIC, CTX_SENTINEL, 3, llama_line},
        {"gguf_llama_ctx_array", gguf({MetaEntry::str("general.architecture", "llama"),
                                       MetaEntry::i32_array("llama.context_length", {4096})}),
         FF_GGUF_GENERIC, CTX_SENTINEL, 3, llama_line},
        {"gguf_llama_no_ctx", gguf({MetaEntry::str("general.architecture", "llama"),
                                    MetaEntry::u32("gpt2.context_length", 1024)}),
         FF_GGUF_GENERIC, CTX_SENTINEL, 3, llama_line},
        {"gguf_version_2", gguf(llama_ctx_u32, 2), FF_GGUF_GENERIC, 4096, 2, llama_line},
        {"gguf_falcon", gguf({MetaEntry::u32("falcon.context_length", 2048),
                              MetaEntry::str("general.architecture", "falcon")}),
         FF_GGUF_FALCON, 2048, 3, arch_line("falcon")},
        {"gguf_falcon_like_name", gguf({MetaEntry::str("general.architecture", "falcon-h1")}), FF_GGUF_GENERIC,
         CTX_SENTINEL, 3, arch_line("falcon-h1")},
        {"gguf_no_arch", gguf({MetaEntry::u32("llama.context_length", 4096)}), FF_GGUF_GENERIC, CTX_SENTINEL,
         VER_SENTINEL, unknown_line},
        {"gguf_no_keys", gguf({}), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        {"gguf_empty_arch", gguf({MetaEntry::str("general.architecture", ""),
                                  MetaEntry::u32(".context_length", 4096)}),
         FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        {"gguf_arch_not_string", gguf({MetaEntry::u32("general.architecture", 7)}), FF_GGUF_GENERIC, CTX_SENTINEL,
         VER_SENTINEL, unknown_line},
        {"gguf_arch_string_array", gguf({MetaEntry::str_array("general.architecture", {"falcon"})}), FF_GGUF_GENERIC,
         CTX_SENTINEL, VER_SENTINEL, unknown_line},
        // Files the GGUF reader refuses: the metadata stays unknown. A version-1 file still
        // reports its version, taken from the header.
        {"gguf_version_1", gguf(llama_ctx_u32, 1), FF_GGUF_GENERIC, CTX_SENTINEL, 1, unknown_line},
        {"gguf_version_1_null_meta", gguf(llama_ctx_u32, 1), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL,
         unknown_line, PathKind::FILE, false},
        {"gguf_version_99", gguf(llama_ctx_u32, 99), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        {"gguf_truncated", gguf(llama_ctx_u32, 0, cut), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        {"gguf_version_1_truncated", gguf(llama_ctx_u32, 1, cut), FF_GGUF_GENERIC, CTX_SENTINEL, 1, unknown_line},
        {"gguf_magic_only", words({GGUF}), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        {"gguf_partial_version", words({GGUF}, {3, 0}), FF_GGUF_GENERIC, CTX_SENTINEL, VER_SENTINEL, unknown_line},
        // Paths that do not lead to a readable file.
        {"directory", nullptr, FF_UNKNOWN, CTX_SENTINEL, VER_SENTINEL, nullptr, PathKind::DIRECTORY},
        {"missing_path", nullptr, FF_UNKNOWN, CTX_SENTINEL, VER_SENTINEL, nullptr, PathKind::MISSING},
    };
    return t;
}

TEST(CheckFileFormat, EveryRuleAndEdgeCase) {
    qlmk_fixtures::TempDir dir("format");
    ASSERT_FALSE(dir.path().empty());

    for (const Case & c : cases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        if (c.kind == PathKind::FILE) {
            ASSERT_TRUE(c.make(path));
        } else if (c.kind == PathKind::DIRECTORY) {
            path = dir.path();
        } else {
            path = dir.file("does-not-exist/model.bin");
        }

        FileFormatExtraMeta meta;
        meta.train_context_length = CTX_SENTINEL;
        meta.gguf_version = VER_SENTINEL;

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const FileFormat got = check_file_format(path, c.pass_meta ? &meta : nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(int(got), int(c.expected));
        EXPECT_EQ(meta.train_context_length, c.ctx);
        EXPECT_EQ(meta.gguf_version, c.version);
        EXPECT_EQ(out, c.out ? c.out : "");
        if (c.kind != PathKind::FILE) {
            EXPECT_EQ(err, "check_file_format: failed to open '" + path + "'\n");
        } else if (!format_is_gguf(c.expected)) {
            // Legacy headers and unknown magic: not a word on either stream.
            EXPECT_EQ(err, "");
        } else {
            // The GGUF reader may explain a refusal on standard error; the open failure is not reported.
            EXPECT_EQ(err.find("failed to open"), std::string::npos) << err;
        }
    }
}

// A complete model file: the metadata comes first and the tensor data after it is not needed.
TEST(CheckFileFormat, GgufModelWithTensors) {
    qlmk_fixtures::TempDir dir("format-model");
    qlmk_fixtures::TinyModelParams p;
    p.n_ctx_train = 1234;
    p.n_vocab = 300;
    p.n_embd = 32;
    p.n_ff = 64;
    p.n_layer = 1;
    const std::string path = dir.file("tiny.gguf");
    std::string err;
    ASSERT_TRUE(qlmk_fixtures::write_tiny_llama(path, p, &err)) << err;

    FileFormatExtraMeta meta;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_format(path, &meta), FF_GGUF_GENERIC);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe reported GGUF Arch is: llama\n");
    EXPECT_EQ(meta.train_context_length, 1234u);
    EXPECT_EQ(meta.gguf_version, 3);

    // A second detection of the same file into the same record gives the same answer.
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_format(path, &meta), FF_GGUF_GENERIC);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(meta.train_context_length, 1234u);
}

}  // namespace
