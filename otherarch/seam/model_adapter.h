// Types shared by the generation service and the legacy runtimes: file formats, load outcomes,
// the process-wide stopwatch and the graph-compute helper of the runtimes on the current ggml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum FileFormat {
    FF_UNKNOWN = 0,
    FF_LLAMA_GGML = 1,
    FF_LLAMA_GGMF = 2,
    FF_LLAMA_GGJT_1 = 3,
    FF_LLAMA_GGJT_2 = 4,
    FF_LLAMA_GGJT_3 = 5,
    FF_GGUF_GENERIC = 6,

    FF_GPTJ_1 = 100,
    FF_GPTJ_2 = 101,
    FF_GPTJ_3 = 102,
    FF_GPTJ_4 = 103,
    FF_GPTJ_5 = 104,

    FF_GPT2_1 = 200,
    FF_GPT2_2 = 201,
    FF_GPT2_3 = 202,
    FF_GPT2_4 = 203,

    FF_RWKV_1 = 300,
    FF_RWKV_2 = 301,

    FF_NEOX_1 = 400,
    FF_NEOX_2 = 401,
    FF_NEOX_3 = 402,
    FF_NEOX_4 = 403,
    FF_NEOX_5 = 404,
    FF_NEOX_6 = 405,
    FF_NEOX_7 = 406,

    FF_MPT_1 = 500,
    FF_GGUF_FALCON = 600,
};

struct FileFormatExtraMeta {
    uint32_t train_context_length = 2048;
    int32_t gguf_version = 0;
};
static_assert(sizeof(FileFormatExtraMeta) == 8, "FileFormatExtraMeta is 8 bytes");

enum LoadOutcome {
    LOAD_FAILED = 0,
    LOAD_OK = 1,
    LOAD_RETRY = 2,
};

inline bool format_is_llama_legacy(int f) { return f >= 1 && f <= 5; }
inline bool format_is_gguf(int f) { return f == FF_GGUF_GENERIC || f == FF_GGUF_FALCON; }
inline bool format_is_gptj(int f) { return f >= 100 && f <= 104; }
inline bool format_is_gpt2(int f) { return f >= 200 && f <= 203; }
inline bool format_is_rwkv(int f) { return f == FF_RWKV_1 || f == FF_RWKV_2; }
inline bool format_is_neox(int f) { return f >= 400 && f <= 406; }
inline bool format_is_mpt(int f) { return f == FF_MPT_1; }

// Identifies a model file from its header; fills meta for GGUF files (meta may be null).
FileFormat check_file_format(const std::string & path, FileFormatExtraMeta * meta);

// Process-wide stopwatch, seconds at millisecond resolution.
void timer_start();
double timer_check();

struct ggml_cgraph;
// Computes a current-ggml graph with n_threads, reusing one growing work buffer.
void qlmk_graph_compute_helper(ggml_cgraph * graph, int n_threads);
// The helper's work buffer: its size and where its storage lives.
size_t qlmk_graph_work_size();
const void * qlmk_graph_work_data();
