// libFuzzer target of the rwkv_v2 loader: the bytes as a model file, then one evaluation when it loads
// and a load through the service's row with a resource prefix that holds no vocabulary (which must
// fail).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime.h"
#include "rwkv_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_rwkv_v2_" + std::to_string(getpid()) + ".bin";
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    SetQuantsUnshuffled(false);
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(path.c_str(), 1);
    if (ctx) {
        std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx));
        std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx));
        rwkv_v2_eval(ctx, 0, nullptr, state.data(), logits.data());
        rwkv_v2_free(ctx);
        executable_path = "/nonexistent-qlmk-resources/";
        runtime_load_settings s;
        s.model_path = path;
        s.threads = 1;
        if (rwkv_v2_runtime.load(FF_RWKV_1, s) != LOAD_FAILED) abort();
        rwkv_v2_runtime.release();
    }
    remove(path.c_str());
    return 0;
}
