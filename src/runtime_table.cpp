// The one place that names every runtime: format codes to runtime rows, and the retry ladders.
#include "runtime.h"

// A row whose ops are null is a family this build recognises but cannot run.
static const runtime_row runtime_table[] = {
    {1, 4, "LLAMA", nullptr},
    {5, 5, "LLAMA", &llama_v3_runtime},
    {6, 6, "LLAMA", &gguf_runtime},
    {100, 101, "GPT-J", nullptr},
    {102, 103, "GPT-J", nullptr},
    {104, 104, "GPT-J", nullptr},
    {200, 200, "GPT-2", nullptr},
    {201, 202, "GPT-2", nullptr},
    {203, 203, "GPT-2", nullptr},
    {300, 300, "RWKV", nullptr},
    {301, 301, "RWKV", nullptr},
    {400, 404, "GPT-NEO-X", nullptr},
    {405, 406, "GPT-NEO-X", nullptr},
    {500, 500, "MPT", nullptr},
    {600, 600, "FALCON", &gguf_runtime},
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
