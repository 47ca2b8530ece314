// Shared pieces of the llama_v2 tests: files of the tiny models in ggml_v2 block types (either
// nibble layout), and the reference forward pass with llama_v2's RMS epsilon (1e-6).
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "llama_reference.h"
#include "llama_writer.h"

namespace llama_v2_test {

// Encodes a 2-D weight as ggml_v2 `type` in the layout the switch stands at, and replaces its values
// by what the blocks decode to (so the reference sees the quantized model).
inline std::vector<uint8_t> encode_v2(llama_writer::weight & w, ggml_v2_type type) {
    // ggml_v2's row functions read its half-precision table, which its first context fills (before
    // that, block scales decode to 0)
    static const bool tables = [] {
        ggml_v2_init_params ip = {1024, nullptr, true};
        if (ggml_v2_context * c = ggml_v2_init(ip)) ggml_v2_free(c);
        return true;
    }();
    (void)tables;
    const size_t n = w.values.size();
    const int64_t ne0 = w.ne[0];
    std::vector<uint8_t> out;
    if (type == GGML_V2_TYPE_F32) {
        out.resize(n * 4);
        std::memcpy(out.data(), w.values.data(), out.size());
    } else if (type == GGML_V2_TYPE_F16) {
        out.resize(n * 2);
        ggml_v2_fp32_to_fp16_row(w.values.data(), (ggml_v2_fp16_t *)out.data(), n);
        for (size_t i = 0; i < n; ++i) w.values[i] = ggml_v2_fp16_to_fp32(((ggml_v2_fp16_t *)out.data())[i]);
    } else {
        const quantize_fns_t fns = ggml_v2_get_quantize_fns(type);
        const size_t row_bytes = ggml_v2_type_size(type) * (size_t)(ne0 / ggml_v2_blck_size(type));
        const size_t rows = n / (size_t)ne0;
        out.resize(row_bytes * rows);
        for (size_t r = 0; r < rows; ++r) {
            fns.quantize_row_q_reference(w.values.data() + r * ne0, out.data() + r * row_bytes, (int)ne0);
            fns.dequantize_row_q(out.data() + r * row_bytes, w.values.data() + r * ne0, (int)ne0);
        }
    }
    return out;
}

// The file of model m for a format version with its matrices as ggml_v2 `type`; m's values become
// the decoded ones. Call with the layout switch set as the loader will have it.
inline llama_writer::file v2_file(llama_writer::model & m, int format_version, ggml_v2_type type, uint32_t ftype) {
    llama_writer::file f = llama_writer::model_file(m, format_version, 0, ftype);
    for (size_t i = 0; i < m.weights.size(); ++i) {
        if (m.weights[i].ne.size() != 2) continue;
        f.tensors[i].type = (uint32_t)type;
        f.tensors[i].data = encode_v2(m.weights[i], type);
    }
    return f;
}

// Logits of every position of `tokens` (evaluated from position 0), n_vocab per row, with the RMS
// epsilon llama_v2 uses.
inline std::vector<double> reference_logits(const llama_writer::model & m, const std::vector<int> & tokens) {
    return llama_reference::all_logits(m, tokens, 1e-6);
}

}  // namespace llama_v2_test
