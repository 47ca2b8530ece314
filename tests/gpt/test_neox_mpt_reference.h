// Double-precision forward passes of GPT-NeoX and MPT, written from the architectures' published
// definitions (not from the runtimes): the logits of every position of a token sequence.
//
// GPT-NeoX: layer norm with bias, a fused projection laid out head by head (q, k, v of head h at
// h*3d), rotary embedding of the first n_rot dimensions of each head in the rotate-half form
// (dimension i pairs with i + n_rot/2, angle pos * base^(-2i/n_rot)), causal softmax attention
// scaled by 1/sqrt(d), dense output with bias, and either the parallel residual
// x + attn(ln1(x)) + mlp(ln2(x)) or the sequential one y = x + attn(ln1(x)); y + mlp(ln2(y)).
// MPT: layer norms without bias, the fused projection in thirds, an optional clamp of it, ALiBi
// biases slope_h * (j - i) with MPT's slopes (gen_slopes over the next power of two of the head
// count, odd-then-even interleave otherwise), no biases anywhere, the output tied to the embedding.
// The activation is GELU in its tanh form.
#pragma once

#include <cmath>
#include <vector>

#include "ggml_half_sums.h"
#include "gpt_reference.h"
#include "neox_mpt_writer.h"

namespace neox_mpt_ref {

inline double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

inline std::vector<double> layer_norm(const std::vector<double> & x, const std::vector<float> * g,
                                      const std::vector<float> * b) {
    const size_t n = x.size();
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= n;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= n;
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5);
        if (g) y[i] *= (*g)[i];
        if (b) y[i] += (*b)[i];
    }
    return y;
}

// W is [rows = out, cols = in] stored row after row (ne0 = in).
inline std::vector<double> matvec(const std::vector<float> & w, const std::vector<double> & x, size_t out,
                                  const std::vector<float> * bias = nullptr) {
    const size_t in = x.size();
    std::vector<double> y(out, 0.0);
    for (size_t r = 0; r < out; ++r) {
        double s = 0;
        const float * row = &w[r * in];
        for (size_t c = 0; c < in; ++c) s += (double)row[c] * x[c];
        y[r] = s + (bias ? (*bias)[r] : 0.0);
    }
    return y;
}

// MPT's ALiBi slopes for n_heads heads.
inline std::vector<double> mpt_slopes(int n_heads, double alibi_bias_max) {
    int p2 = 1;
    while (p2 < n_heads) p2 *= 2;
    std::vector<double> s(p2);
    for (int i = 0; i < p2; ++i) s[i] = 1.0 / std::pow(2.0, (i + 1) * (alibi_bias_max / p2));
    if (p2 == n_heads) return s;
    std::vector<double> out;
    for (int i = 1; i < p2; i += 2) out.push_back(s[i]);
    for (int i = 0; i < p2; i += 2) out.push_back(s[i]);
    out.resize(n_heads);
    return out;
}

inline void rotate_half(double * x, int n_rot, int pos, double base, double scale) {
    const int half = n_rot / 2;
    for (int i = 0; i < half; ++i) {
        const double theta = scale * pos * std::pow(base, -2.0 * i / n_rot);
        const double c = std::cos(theta), s = std::sin(theta);
        const double x0 = x[i], x1 = x[i + half];
        x[i] = x0 * c - x1 * s;
        x[i + half] = x0 * s + x1 * c;
    }
}

struct Options {
    double rope_base = 10000.0, rope_scale = 1.0;
    int par_res = -1;  // -1: the model's own flag
    // The roundings of an evaluation (gpt_reference::rounding; none: the exact pass). With
    // fused_attention and half-precision attention, the weighted sum of the values is kept in half
    // precision as the fused attention keeps it: position after position, each rescaling for a new
    // largest score and each added value rounded to half.
    gpt_reference::rounding r;
    bool fused_attention = false;
};

// Logits of every position, [T][n_vocab].
inline std::vector<std::vector<double>> forward(const neox_mpt_fx::Model & m, const std::vector<int> & tokens,
                                                const Options & o = Options()) {
    const int T = (int)tokens.size(), n = m.n_embd, H = m.n_head, d = n / H, V = m.n_vocab;
    const bool mpt = m.is_mpt;
    const int par_res = o.par_res >= 0 ? o.par_res : m.par_res;
    const std::vector<float> & emb = m.w(mpt ? "transformer.wte.weight" : "gpt_neox.embed_in.weight");
    std::vector<std::vector<double>> x(T, std::vector<double>(n));
    for (int t = 0; t < T; ++t) {
        for (int i = 0; i < n; ++i) x[t][i] = emb[(size_t)tokens[t] * n + i];
    }
    const std::vector<double> slopes = mpt ? mpt_slopes(H, m.alibi_bias_max) : std::vector<double>();
    const bool half = o.r.half_attention_and_gelu;
    auto mv = [&](const std::vector<float> & w, const std::vector<double> & in, size_t out,
                  const std::vector<float> * bias = nullptr) { return matvec(w, gpt_reference::product_input(in, o.r), out, bias); };
    auto act = [&](double e) { return gpt_reference::gelu_typed(e, o.r); };
    for (int l = 0; l < m.n_layer; ++l) {
        const std::string p = (mpt ? "transformer.blocks." : "gpt_neox.layers.") + std::to_string(l);
        auto W = [&](const char * s) -> const std::vector<float> & { return m.w(p + s); };
        // attention inputs
        std::vector<std::vector<double>> q(T), k(T), v(T);
        for (int t = 0; t < T; ++t) {
            std::vector<double> h, qkv;
            if (mpt) {
                h = layer_norm(x[t], &W(".norm_1.weight"), nullptr);
                qkv = mv(W(".attn.Wqkv.weight"), h, 3 * n);
                if (m.clip_qkv > 0) {
                    for (double & e : qkv) e = std::fmax(-m.clip_qkv, std::fmin(m.clip_qkv, e));
                }
                q[t].assign(qkv.begin(), qkv.begin() + n);
                k[t].assign(qkv.begin() + n, qkv.begin() + 2 * n);
                v[t].assign(qkv.begin() + 2 * n, qkv.end());
            } else {
                h = layer_norm(x[t], &W(".input_layernorm.weight"), &W(".input_layernorm.bias"));
                qkv = mv(W(".attention.query_key_value.weight"), h, 3 * n, &W(".attention.query_key_value.bias"));
                q[t].resize(n);
                k[t].resize(n);
                v[t].resize(n);
                for (int hh = 0; hh < H; ++hh) {
                    for (int i = 0; i < d; ++i) {
                        q[t][hh * d + i] = qkv[hh * 3 * d + i];
                        k[t][hh * d + i] = qkv[hh * 3 * d + d + i];
                        v[t][hh * d + i] = qkv[hh * 3 * d + 2 * d + i];
                    }
                    rotate_half(&q[t][hh * d], m.n_rot, t, o.rope_base, o.rope_scale);
                    rotate_half(&k[t][hh * d], m.n_rot, t, o.rope_base, o.rope_scale);
                }
            }
            if (half) gpt_reference::round_f16(q[t]), gpt_reference::round_f16(k[t]), gpt_reference::round_f16(v[t]);
        }
        std::vector<std::vector<double>> next(T);
        for (int t = 0; t < T; ++t) {
            std::vector<double> att(n, 0.0);
            for (int hh = 0; hh < H; ++hh) {
                std::vector<double> s(t + 1);
                double mx = -1e300;
                for (int j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (int i = 0; i < d; ++i) dot += q[t][hh * d + i] * k[j][hh * d + i];
                    s[j] = dot / std::sqrt((double)d) + (mpt ? slopes[hh] * (j - t) : 0.0);
                    mx = std::fmax(mx, s[j]);
                }
                if (half && o.fused_attention) {
                    std::vector<double> acc(d, 0.0);
                    double M = -1e300, S = 0;
                    for (int j = 0; j <= t; ++j) {
                        double ms = 1, vs = 1;
                        if (s[j] > M) {
                            ms = std::exp(M - s[j]);
                            M = s[j];
                            for (double & e : acc) e = gpt_reference::round_f16(e * ms);
                        } else {
                            vs = std::exp(s[j] - M);
                        }
                        for (int i = 0; i < d; ++i) acc[i] = gpt_reference::round_f16(acc[i] + v[j][hh * d + i] * vs);
                        S = S * ms + vs;
                    }
                    for (int i = 0; i < d; ++i) att[hh * d + i] = acc[i] / S;
                    continue;
                }
                double sum = 0;
                for (int j = 0; j <= t; ++j) sum += (s[j] = std::exp(s[j] - mx));
                for (int j = 0; j <= t; ++j) {
                    const double w = half ? gpt_reference::round_f16(s[j] / sum) : s[j] / sum;
                    for (int i = 0; i < d; ++i) att[hh * d + i] += w * v[j][hh * d + i];
                }
            }
            if (mpt) {
                const std::vector<double> a = mv(W(".attn.out_proj.weight"), att, n);
                std::vector<double> y(n);
                for (int i = 0; i < n; ++i) y[i] = x[t][i] + a[i];
                const std::vector<double> h2 = layer_norm(y, &W(".norm_2.weight"), nullptr);
                std::vector<double> up = mv(W(".ffn.up_proj.weight"), h2, 4 * n);
                for (double & e : up) e = act(e);
                const std::vector<double> down = mv(W(".ffn.down_proj.weight"), up, n);
                for (int i = 0; i < n; ++i) y[i] += down[i];
                next[t] = y;
            } else {
                const std::vector<double> a = mv(W(".attention.dense.weight"), att, n, &W(".attention.dense.bias"));
                auto mlp = [&](const std::vector<double> & in) {
                    const std::vector<double> h2 =
                        layer_norm(in, &W(".post_attention_layernorm.weight"), &W(".post_attention_layernorm.bias"));
                    std::vector<double> up = mv(W(".mlp.dense_h_to_4h.weight"), h2, 4 * n, &W(".mlp.dense_h_to_4h.bias"));
                    for (double & e : up) e = act(e);
                    return mv(W(".mlp.dense_4h_to_h.weight"), up, n, &W(".mlp.dense_4h_to_h.bias"));
                };
                std::vector<double> y(n);
                if (par_res) {
                    const std::vector<double> f = mlp(x[t]);
                    for (int i = 0; i < n; ++i) y[i] = x[t][i] + a[i] + f[i];
                } else {
                    for (int i = 0; i < n; ++i) y[i] = x[t][i] + a[i];
                    const std::vector<double> f = mlp(y);
                    for (int i = 0; i < n; ++i) y[i] += f[i];
                }
                next[t] = y;
            }
        }
        x = next;
    }
    std::vector<std::vector<double>> logits(T);
    for (int t = 0; t < T; ++t) {
        if (mpt) {
            logits[t] = mv(emb, layer_norm(x[t], &m.w("transformer.norm_f.weight"), nullptr), V);
        } else {
            logits[t] = mv(m.w("embed_out.weight"),
                               layer_norm(x[t], &m.w("gpt_neox.final_layer_norm.weight"),
                                          &m.w("gpt_neox.final_layer_norm.bias")),
                               V);
        }
    }
    return logits;
}

// The bound on an evaluation's logits against the exact pass (gpt_reference::typed_bound) for products
// whose inputs take the type input, in the product form of the attention or the fused one (either
// when both may run), on the current ggml or not.
inline double typed_bound(const neox_mpt_fx::Model & m, const std::vector<int> & tokens, gpt_reference::rounding::product input,
                          bool current_ggml, bool product_form, bool fused, const Options & base = Options()) {
    using gpt_reference::rounding;
    const auto exact = forward(m, tokens, base);
    double sigma = 0, sigma_half = 0;
    for (int f = 0; f < 2; ++f) {
        if ((f == 0 && !product_form) || (f == 1 && !fused)) continue;
        Options typed = base, half = base;
        typed.fused_attention = half.fused_attention = f == 1;
        typed.r.input = input, typed.r.half_attention_and_gelu = true;
        half.r.input = input == rounding::product::f16 ? input : rounding::product::none, half.r.half_attention_and_gelu = true;
        sigma = std::max(sigma, gpt_reference::spread(forward(m, tokens, typed), exact));
        sigma_half = std::max(sigma_half, gpt_reference::spread(forward(m, tokens, half), exact));
    }
    return gpt_reference::typed_bound(sigma, sigma_half, current_ggml && ggml_cpu_sums_halves_in_half());
}

}  // namespace neox_mpt_ref
