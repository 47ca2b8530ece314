// Shared pieces of the llama_v2 tests: files of the tiny models in ggml_v2 block types (either
// nibble layout), and a plain double-precision forward pass of the LLaMA architecture as
// llama_v2 defines it (RMS epsilon 1e-6, rotary pairs of neighbours over the head width, base 10000).
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "llama_writer.h"

namespace llama_v2_test {

// Encodes a 2-D weight as ggml_v2 `type` in the layout the switch stands at, and replaces its values
// by what the blocks decode to (so the reference sees the quantized model).
inline std::vector<uint8_t> encode_v2(llama_writer::weight & w, ggml_v2_type type) {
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

// Logits of every position of `tokens` (evaluated from position 0), n_vocab per row.
inline std::vector<double> reference_logits(const llama_writer::model & m, const std::vector<int> & tokens) {
    const int E = (int)m.s.n_embd, V = (int)m.s.n_vocab, H = (int)m.s.n_head, D = E / H, F = (int)m.s.n_ff();
    const int L = (int)m.s.n_layer, N = (int)tokens.size();
    auto W = [&](const std::string & name) -> const std::vector<float> & { return m.get(name).values; };
    // y = W x for a weight of extents {in, out}
    auto matvec = [](const std::vector<float> & w, const std::vector<double> & x, int out) {
        const int in = (int)x.size();
        std::vector<double> y(out, 0.0);
        for (int o = 0; o < out; ++o) {
            double s = 0;
            for (int i = 0; i < in; ++i) s += (double)w[(size_t)o * in + i] * x[i];
            y[o] = s;
        }
        return y;
    };
    auto rms = [](const std::vector<double> & x, const std::vector<float> & g) {
        double ss = 0;
        for (double v : x) ss += v * v;
        const double scale = 1.0 / std::sqrt(ss / x.size() + 1e-6);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * g[i];
        return y;
    };
    auto rope = [&](std::vector<double> & v, int p) {
        for (int h = 0; h < H; ++h) {
            for (int k = 0; k < D; k += 2) {
                const double theta = p * std::pow(10000.0, -(double)k / D);
                const double c = std::cos(theta), s = std::sin(theta);
                double & a = v[h * D + k];
                double & b = v[h * D + k + 1];
                const double x0 = a, x1 = b;
                a = x0 * c - x1 * s;
                b = x0 * s + x1 * c;
            }
        }
    };

    std::vector<std::vector<double>> x(N, std::vector<double>(E));
    const std::vector<float> & emb = W("tok_embeddings.weight");
    for (int t = 0; t < N; ++t) {
        for (int e = 0; e < E; ++e) x[t][e] = emb[(size_t)tokens[t] * E + e];
    }
    for (int l = 0; l < L; ++l) {
        const std::string p = "layers." + std::to_string(l);
        std::vector<std::vector<double>> q(N), k(N), v(N);
        for (int t = 0; t < N; ++t) {
            const std::vector<double> h = rms(x[t], W(p + ".attention_norm.weight"));
            q[t] = matvec(W(p + ".attention.wq.weight"), h, E);
            k[t] = matvec(W(p + ".attention.wk.weight"), h, E);
            v[t] = matvec(W(p + ".attention.wv.weight"), h, E);
            rope(q[t], t);
            rope(k[t], t);
        }
        for (int t = 0; t < N; ++t) {
            std::vector<double> att(E, 0.0);
            for (int h = 0; h < H; ++h) {
                std::vector<double> s(t + 1);
                double mx = -1e300;
                for (int j = 0; j <= t; ++j) {
                    double d = 0;
                    for (int i = 0; i < D; ++i) d += q[t][h * D + i] * k[j][h * D + i];
                    s[j] = d / std::sqrt((double)D);
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (double & z : s) sum += (z = std::exp(z - mx));
                for (int j = 0; j <= t; ++j) {
                    for (int i = 0; i < D; ++i) att[h * D + i] += s[j] / sum * v[j][h * D + i];
                }
            }
            const std::vector<double> o = matvec(W(p + ".attention.wo.weight"), att, E);
            for (int e = 0; e < E; ++e) x[t][e] += o[e];
            const std::vector<double> h = rms(x[t], W(p + ".ffn_norm.weight"));
            std::vector<double> g = matvec(W(p + ".feed_forward.w1.weight"), h, F);
            const std::vector<double> u = matvec(W(p + ".feed_forward.w3.weight"), h, F);
            for (int i = 0; i < F; ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            const std::vector<double> d = matvec(W(p + ".feed_forward.w2.weight"), g, E);
            for (int e = 0; e < E; ++e) x[t][e] += d[e];
        }
    }
    std::vector<double> out;
    for (int t = 0; t < N; ++t) {
        const std::vector<double> h = rms(x[t], W("norm.weight"));
        const std::vector<double> lg = matvec(W("output.weight"), h, V);
        out.insert(out.end(), lg.begin(), lg.end());
    }
    return out;
}

}  // namespace llama_v2_test
