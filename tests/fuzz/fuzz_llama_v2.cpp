// libFuzzer target of the llama_v2 load path: the bytes become a model file, loaded with the nibble
// layout its header implies (read or mapped, by one bit of the input), then one short evaluation.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "llama_v2.h"

namespace {
void quiet(float, void *) {}

uint32_t word(const uint8_t * d, size_t n, size_t i) {
    if (n < 4 * (i + 1)) return 0;
    const uint8_t * p = d + 4 * i;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_llama_v2-" + std::to_string(getpid()) + ".bin";
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    // 'ggjt' version 2 files hold the newer nibble layout, every other file the older one.
    SetQuantsUnshuffled(word(data, size, 0) == 0x67676a74u && word(data, size, 1) == 2);

    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = 16;
    p.seed = 1;
    p.progress = quiet;
    p.memory_map = size > 8 && (data[size - 1] & 1);
    llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), p);
    if (ctx) {
        const int n_vocab = llama_v2_n_vocab(ctx);
        llama_v2_token toks[3] = {1, 2, 3};
        for (llama_v2_token & t : toks) t = n_vocab > 0 ? t % n_vocab : 0;
        llama_v2_eval(ctx, toks, 3, 0, 1);
        llama_v2_eval(ctx, toks, 1, 3, 1);
        llama_v2_free(ctx);
    }
    std::remove(path.c_str());
    return 0;
}
