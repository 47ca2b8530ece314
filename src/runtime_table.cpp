// The one place that names every runtime: format codes to runtime rows, and the retry ladders.
#include "runtime.h"

// End-of-stream ids of the older families.
static int llama_eos(int) { return 2; }
static int gpt_eos(int n_vocab) { return n_vocab >= 50257 ? 50256 : 0; }

// A row whose ops are null is a family this build recognises but cannot run.
static const runtime_row runtime_table[] = {
    {1, 4, "LLAMA", &llama_v2_runtime, llama_eos},
    {5, 5, "LLAMA", &llama_v3_runtime, llama_eos},
    {6, 6, "LLAMA", &gguf_runtime, nullptr},
    {100, 101, "GPT-J", &gptj_v1_runtime, gpt_eos},
    {102, 103, "GPT-J", &gptj_v2_runtime, gpt_eos},
    {104, 104, "GPT-J", &gptj_v3_runtime, gpt_eos},
    {200, 200, "GPT-2", &gpt2_v1_runtime, gpt_eos},
    {201, 202, "GPT-2", &gpt2_v2_runtime, gpt_eos},
    {203, 203, "GPT-2", &gpt2_v3_runtime, gpt_eos},
    {300, 300, "RWKV", &rwkv_v2_runtime, nullptr},
    {301, 301, "RWKV", &rwkv_v3_runtime, nullptr},
    {400, 404, "GPT-NEO-X", &neox_v2_runtime, nullptr},
    {405, 406, "GPT-NEO-X", &neox_v3_runtime, nullptr},
    {500, 500, "MPT", &mpt_runtime, nullptr},
    {600, 600, "FALCON", &gguf_runtime, nullptr},
};

const runtime_row * runtime_for(int format) {
    for (const runtime_row & row : runtime_table) {
        if (format >= row.first && format <= row.last) return &row;
    }
    return nullptr;
}

std::vector<int> runtime_retry_ladder(int format) {
    if (format == FF_GPTJ_1) return {FF_GPTJ_4, FF_GPTJ_3, FF_GPTJ_2};
    if (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) return {FF_GPTJ_3, FF_GPTJ_2};
    if (format >= FF_GPT2_1 && format <= FF_GPT2_4) return {FF_GPT2_3, FF_GPT2_2};
    if (format == FF_NEOX_2) return {FF_NEOX_3, FF_NEOX_1};
    if (format >= FF_NEOX_1 && format <= FF_NEOX_7) return {FF_NEOX_5, FF_NEOX_1};
    return {};
}
