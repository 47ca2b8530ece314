// libFuzzer target of the GPT-NeoX and MPT loaders: the input is a model file, loaded under formats
// 400, 402 and 403 (second generation: the older record codes, the seven-word header, the eight-word
// header), 405 (third generation) and 500 (MPT); a file that loads is evaluated once on two tokens.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ggml-backend.h"
#include "ggml_v2.h"
#include "gpt_vocab.h"
#include "mpt_model.h"
#include "neox_model.h"

namespace {

std::string temp_path() {
    char tmpl[] = "/tmp/fuzz_neox_mpt_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return tmpl;
}

uint32_t word(const uint8_t * data, size_t size, size_t i) {
    const size_t at = 4 + 4 * i;
    if (at + 4 > size) return 0;
    return (uint32_t)data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 | (uint32_t)data[at + 3] << 24;
}

// The harness's memory budget: the key and value memories a header asks for (the loaders allocate
// whatever the machine grants, which here would be the fuzzer's limit rather than a finding).
bool within_budget(uint64_t n_embd, uint64_t n_layer, uint64_t n_ctx) {
    return n_embd * n_layer * n_ctx <= (1ull << 26);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = temp_path();
    static bool quiet = false;
    if (!quiet) {
        // The loaders report every header line on standard output.
        if (!freopen("/dev/null", "w", stdout)) return 0;
        quiet = true;
    }
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    const int requested_ctx = 16;
    const std::vector<int> tokens = {0, 1};
    gpt_vocab vocab;

    // GPT-NeoX: n_vocab, n_ctx, n_embd, n_head, n_layer, ...
    const uint64_t neox_ctx = std::max<uint64_t>(word(data, size, 1), requested_ctx);
    if (within_budget(word(data, size, 2), word(data, size, 4), neox_ctx)) {
        for (int format : {400, 402, 403}) {
            gpt_neox_v2_model m;
            m.hparams.n_ctx = requested_ctx;
            SetQuantsUnshuffled(format >= 403);
            if (gpt_neox_v2_model_load(path, m, vocab, (FileFormat)format) == LOAD_OK) {
                std::vector<float> logits;
                size_t w = 0;
                gpt_neox_v2_eval(m, 1, 0, tokens, logits, w);
            }
            if (m.tensor_context) ggml_v2_free(m.tensor_context);
        }
        gpt_neox_model m3;
        m3.hparams.n_ctx = requested_ctx;
        if (gpt_neox_model_load(path, m3, vocab, FF_NEOX_6, 0) == LOAD_OK) {
            std::vector<float> logits;
            size_t w = 0;
            gpt_neox_eval(m3, 1, 0, tokens, logits, w, true);
        }
        m3.repacked.reset();
        if (m3.tensor_context) ggml_free(m3.tensor_context);
    }

    // MPT: d_model, max_seq_len, n_heads, n_layers, ... (the context is at most the request).
    if (within_budget(word(data, size, 0), word(data, size, 3), requested_ctx)) {
        mpt_model m;
        m.hparams.n_ctx = requested_ctx;
        if (mpt_model_load(path, m, vocab, 0)) {
            std::vector<float> logits;
            size_t w = 0;
            mpt_eval(m, 1, 0, tokens, logits, false, w, true);
        }
        mpt_free(m);
    }
    return 0;
}
