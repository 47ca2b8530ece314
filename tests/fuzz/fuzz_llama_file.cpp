// libFuzzer target of the LLaMA legacy file layer: the bytes become a model file that both twins'
// loaders read; a file the llama_v3 runtime loads is evaluated once.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "llama-util.h"
#include "llama_v2-util.h"
#include "llama_v3.h"

static void quiet_log(llama_v3_log_level, const char *, void *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_llama_file." + std::to_string(getpid()) + ".bin";
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    llama_v3_log_set(quiet_log, nullptr);
    try {
        llama_v3_load_tensors_map map;
        llama_v3_file_loader fl(path.c_str(), map);
    } catch (const std::exception &) {
    }
    try {
        llama_v2_model_loader ml(path, false, true);
    } catch (const std::string &) {
    } catch (const std::exception &) {
    }
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 8;
    p.use_mmap = (size & 1) != 0;
    if (llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p)) {
        const int toks[2] = {1, 2};
        llama_v3_eval(ctx, toks, 2, 0, 1);
        llama_v3_free(ctx);
    }
    return 0;
}
