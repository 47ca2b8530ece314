// libFuzzer target: the bytes as an RWKV model file through the record readers and the loader, and one
// short evaluation (a token and a sequence) of whatever loads; a file that loads also goes through
// the service's row with a resource prefix that holds no vocabulary, which must fail the load.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml.h"
#include "runtime.h"
#include "rwkv_v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_rwkv_" + std::to_string(getpid()) + ".bin";
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    rwkv_set_print_errors(nullptr, false);
    ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);

    // The primitives alone, record by record.
    if (FILE * in = std::fopen(path.c_str(), "rb")) {
        rwkv_file_header header;
        if (rwkv_fread_file_header(in, header, false)) {
            std::vector<uint8_t> buffer;
            for (int i = 0; i < 64; ++i) {
                rwkv_tensor_header th;
                if (!rwkv_fread_tensor_header(in, th)) break;
                const uint64_t n = th.size();
                if (n > rwkv_fremaining(in) || n > (64u << 20)) break;
                buffer.resize(n ? n : 1);
                rwkv_tensor t{th, std::string(), nullptr};
                if (!rwkv_fread_tensor_data(in, t, buffer.data())) break;
            }
        }
        std::fclose(in);
    }

    rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 1);
    if (ctx) {
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        const uint32_t tokens[2] = {0, (uint32_t)(rwkv_get_n_vocab(ctx) - 1)};
        rwkv_eval(ctx, 1, 0, nullptr, state.data(), logits.data());
        rwkv_eval_sequence(ctx, 1, tokens, 2, state.data(), state.data(), logits.data());
        rwkv_free(ctx);
        executable_path = "/nonexistent-qlmk-resources/";
        runtime_load_settings s;
        s.model_path = path;
        s.threads = 1;
        if (rwkv_v3_runtime.load(FF_RWKV_2, s) != LOAD_FAILED) abort();
        rwkv_v3_runtime.release();
    }
    rwkv_get_last_error(nullptr);
    return 0;
}
