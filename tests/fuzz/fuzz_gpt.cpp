// Fuzzes the GPT-family loaders of every generation: the first byte picks the loader (GPT-J or GPT-2,
// generation 1 to 3), the rest is the model file; a model that loads runs one short evaluation.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "gpt2_model.h"
#include "gptj_model.h"

// f must be the free function of the ggml generation that created the context. The models are
// static, so the pointer is cleared: a later load that fails before creating a context would
// otherwise leave the old one to be freed twice.
template <class M, class Free> static void finish(M & m, Free f) {
    if (m.tensor_context) f(m.tensor_context);
    m.tensor_context = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) return 0;
    // The process id keeps fuzzers running in parallel from overwriting each other's file.
    static std::string path = "/tmp/fuzz_gpt_" + std::to_string(getpid()) + ".bin";
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    // A one-byte input leaves an empty model file, which is still passed to the loader.
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    const int pick = data[0] % 6;
    gpt_vocab v;
    std::vector<float> logits;
    size_t w = 0;
    const std::vector<int> ids = {0, 1};
    switch (pick) {
        case 0: {
            static gptj_v1_model m;
            // Set before each load, because the static model keeps whatever hparams an earlier
            // input left.
            m.hparams.n_ctx = 16;
            // Bit 3 of the same byte picks the format: 12 gives 12 % 6 = 0 with the bit set, so
            // FF_GPTJ_1; 6 also gives 0 but with the bit clear, so FF_GPTJ_2.
            if (legacy_gptj_model_load(path, m, v, (data[0] & 8) ? FF_GPTJ_1 : FF_GPTJ_2) == LOAD_OK)
                legacy_gptj_eval(m, 1, 0, ids, logits, w, FF_GPTJ_2);
            // Runs after a failed load too, since a context may already exist by then.
            finish(m, ggml_v1_free);
            break;
        }
        case 1: {
            static gptj_v2_model m;
            m.hparams.n_ctx = 16;
            if (gptj_v2_model_load(path, m, v) == LOAD_OK) gptj_v2_eval(m, 1, 0, ids, logits, w);
            finish(m, ggml_v2_free);
            break;
        }
        case 2: {
            static gptj_model m;
            m.hparams.n_ctx = 16;
            if (gptj_model_load(path, m, v, 0) == LOAD_OK) gptj_eval(m, 1, 0, ids, logits, w, true);
            finish(m, ggml_free);
            break;
        }
        case 3: {
            static gpt2_v1_model m;
            m.hparams.n_ctx = 16;
            if (legacy_gpt2_model_load(path, m, v, FF_GPT2_1) == LOAD_OK) legacy_gpt2_eval(m, 1, 0, ids, logits, w, FF_GPT2_1);
            finish(m, ggml_v1_free);
            break;
        }
        case 4: {
            static gpt2_v2_model m;
            m.hparams.n_ctx = 16;
            if (gpt2_v2_model_load(path, m, v, FF_GPT2_3, 0) == LOAD_OK) gpt2_v2_eval(m, 1, 0, ids, logits, w, FF_GPT2_3);
            finish(m, ggml_v2_free);
            break;
        }
        // Reached only by remainder 5, as data[0] % 6 is never larger.
        default: {
            static gpt2_model m;
            m.hparams.n_ctx = 16;
            if (gpt2_model_load(path, m, v, FF_GPT2_4, 0) == LOAD_OK) gpt2_eval(m, 1, 0, ids, logits, w, true);
            finish(m, ggml_free);
            break;
        }
    }
    return 0;
}
