// A plain double-precision forward pass of the LLaMA architecture for checking the runtimes'
// numbers: RMSNorm, rotary embedding on neighbouring pairs over the head width, causal softmax
// attention with grouped key/value heads, SwiGLU feed-forward. The RMS epsilon is the caller's (the
// runtimes differ in it); the rotary base is 10000.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "llama_writer.h"
#include "typed_rounding.h"

namespace llama_reference {

class pass {
public:
    // With r, the roundings of an evaluation (typed_rounding::rounding: here its half-precision
    // attention is the cache, queries and weights, without a GELU); with fused and half-precision
    // attention, the weighted sum of the values kept in half precision as the fused attention keeps it
    // (position after position, each rescaling for a new largest score and each added value rounded);
    // with silu_table, SiLU read from a half-precision table at a half-precision argument (ggml_v2).
    pass(const llama_writer::model & m, double rms_eps, const typed_rounding::rounding & r = {}, bool fused = false,
         bool silu_table = false)
        : m_(m), eps_(rms_eps), r_(r), fused_(fused), silu_table_(silu_table), k_cache_(m.s.n_layer), v_cache_(m.s.n_layer) {}

    // Logits of one token at position pos; every earlier position must have been fed, in order.
    std::vector<double> step(int token, int pos) {
        const llama_writer::shape & s = m_.s;
        const int E = (int)s.n_embd, H = (int)s.n_head, D = E / H, HKV = H / (int)s.n_gqa, EKV = (int)s.n_embd_kv();
        const llama_writer::weight & emb = m_.get("tok_embeddings.weight");
        std::vector<double> x(E);
        for (int i = 0; i < E; ++i) x[i] = emb.values[(size_t)token * E + i];
        for (uint32_t l = 0; l < s.n_layer; ++l) {
            const std::string p = "layers." + std::to_string(l);
            const std::vector<double> h = rmsnorm(x, m_.get(p + ".attention_norm.weight"));
            std::vector<double> q = mv(m_.get(p + ".attention.wq.weight"), h);
            std::vector<double> k = mv(m_.get(p + ".attention.wk.weight"), h);
            std::vector<double> v = mv(m_.get(p + ".attention.wv.weight"), h);
            rope(q, pos, H, D);
            rope(k, pos, HKV, D);
            if (half()) typed_rounding::round_f16(q), typed_rounding::round_f16(k), typed_rounding::round_f16(v);
            std::vector<double> & kc = k_cache_[l];
            std::vector<double> & vc = v_cache_[l];
            kc.resize((size_t)(pos + 1) * EKV);
            vc.resize((size_t)(pos + 1) * EKV);
            std::copy(k.begin(), k.end(), kc.begin() + (size_t)pos * EKV);
            std::copy(v.begin(), v.end(), vc.begin() + (size_t)pos * EKV);
            std::vector<double> att(E, 0.0);
            for (int hq = 0; hq < H; ++hq) {
                const int hk = hq / (int)s.n_gqa;
                std::vector<double> w(pos + 1);
                double mx = -1e300;
                for (int t = 0; t <= pos; ++t) {
                    double d = 0;
                    for (int i = 0; i < D; ++i) d += q[hq * D + i] * kc[(size_t)t * EKV + hk * D + i];
                    w[t] = d / std::sqrt((double)D);
                    mx = std::max(mx, w[t]);
                }
                if (half() && fused_) {
                    std::vector<double> acc(D, 0.0);
                    double M = -1e300, S = 0;
                    for (int t = 0; t <= pos; ++t) {
                        double ms = 1, vs = 1;
                        if (w[t] > M) {
                            ms = std::exp(M - w[t]);
                            M = w[t];
                            for (double & e : acc) e = typed_rounding::round_f16(e * ms);
                        } else {
                            vs = std::exp(w[t] - M);
                        }
                        for (int i = 0; i < D; ++i) acc[i] = typed_rounding::round_f16(acc[i] + vc[(size_t)t * EKV + hk * D + i] * vs);
                        S = S * ms + vs;
                    }
                    for (int i = 0; i < D; ++i) att[hq * D + i] = acc[i] / S;
                    continue;
                }
                double sum = 0;
                for (double & z : w) sum += (z = std::exp(z - mx));
                for (int t = 0; t <= pos; ++t) {
                    const double wt = half() ? typed_rounding::round_f16(w[t] / sum) : w[t] / sum;
                    for (int i = 0; i < D; ++i) att[hq * D + i] += wt * vc[(size_t)t * EKV + hk * D + i];
                }
            }
            const std::vector<double> o = mv(m_.get(p + ".attention.wo.weight"), att);
            for (int i = 0; i < E; ++i) x[i] += o[i];
            const std::vector<double> h2 = rmsnorm(x, m_.get(p + ".ffn_norm.weight"));
            std::vector<double> a = mv(m_.get(p + ".feed_forward.w1.weight"), h2);
            const std::vector<double> b = mv(m_.get(p + ".feed_forward.w3.weight"), h2);
            for (size_t i = 0; i < a.size(); ++i) {
                const double z = silu_table_ ? typed_rounding::round_f16(a[i]) : a[i];
                const double si = z / (1.0 + std::exp(-z));
                a[i] = (silu_table_ ? typed_rounding::round_f16(si) : si) * b[i];
            }
            const std::vector<double> f = mv(m_.get(p + ".feed_forward.w2.weight"), a);
            for (int i = 0; i < E; ++i) x[i] += f[i];
        }
        return mv(m_.get("output.weight"), rmsnorm(x, m_.get("norm.weight")));
    }

private:
    bool half() const { return r_.half_attention_and_gelu; }
    std::vector<double> mv(const llama_writer::weight & w, const std::vector<double> & x) const {
        return matvec(w, typed_rounding::product_input(x, r_));
    }
    // w.ne = {in, out}: row o holds the in weights of output o.
    static std::vector<double> matvec(const llama_writer::weight & w, const std::vector<double> & x) {
        const uint32_t in = w.ne[0], out = w.ne[1];
        std::vector<double> y(out, 0.0);
        for (uint32_t o = 0; o < out; ++o) {
            double sum = 0;
            for (uint32_t i = 0; i < in; ++i) sum += (double)w.values[(size_t)o * in + i] * x[i];
            y[o] = sum;
        }
        return y;
    }
    std::vector<double> rmsnorm(const std::vector<double> & x, const llama_writer::weight & g) const {
        double ss = 0;
        for (double v : x) ss += v * v;
        const double scale = 1.0 / std::sqrt(ss / (double)x.size() + eps_);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * g.values[i];
        return y;
    }
    static void rope(std::vector<double> & x, int pos, int n_heads, int head_dim) {
        for (int h = 0; h < n_heads; ++h) {
            for (int i = 0; i < head_dim; i += 2) {
                const double theta = pos * std::pow(10000.0, -(double)i / head_dim);
                const double c = std::cos(theta), s = std::sin(theta);
                double & a = x[h * head_dim + i];
                double & b = x[h * head_dim + i + 1];
                const double a0 = a, b0 = b;
                a = a0 * c - b0 * s;
                b = a0 * s + b0 * c;
            }
        }
    }

    const llama_writer::model & m_;
    double eps_;
    typed_rounding::rounding r_;
    bool fused_, silu_table_;
    std::vector<std::vector<double>> k_cache_, v_cache_;  // per layer: positions x n_embd_kv
};

// Logits of every position of `tokens` fed from position 0, n_vocab per row.
inline std::vector<double> all_logits(const llama_writer::model & m, const std::vector<int> & tokens, double rms_eps,
                                      const typed_rounding::rounding & r = {}, bool fused = false, bool silu_table = false) {
    pass p(m, rms_eps, r, fused, silu_table);
    std::vector<double> out;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::vector<double> lg = p.step(tokens[t], (int)t);
        out.insert(out.end(), lg.begin(), lg.end());
    }
    return out;
}

// The bound on an evaluation's logits of tokens against the exact pass (typed_rounding::typed_bound),
// for products whose inputs take the type input, a half-precision cache (half_cache) or a float one,
// the attention in the product form, the fused one or either (the larger spread counts), SiLU from a
// half-precision table or not; current_ggml: the evaluation runs on the current ggml, whose CPU
// backend may sum half-precision products in half.
struct evaluation {
    typed_rounding::rounding::product input = typed_rounding::rounding::product::none;
    bool half_cache = true, product_form = true, fused = false, silu_table = false, current_ggml = true;
};
inline double typed_bound(const llama_writer::model & m, const std::vector<int> & tokens, double rms_eps, const evaluation & e) {
    using typed_rounding::rounding;
    const std::vector<std::vector<double>> exact = {all_logits(m, tokens, rms_eps)};
    double sigma = 0, sigma_half = 0;
    for (int f = 0; f < 2; ++f) {
        if ((f == 0 && !e.product_form) || (f == 1 && !e.fused)) continue;
        rounding typed, half;
        typed.input = e.input, typed.half_attention_and_gelu = e.half_cache;
        half.input = e.input == rounding::product::f16 ? e.input : rounding::product::none, half.half_attention_and_gelu = e.half_cache;
        sigma = std::max(sigma, typed_rounding::spread({all_logits(m, tokens, rms_eps, typed, f == 1, e.silu_table)}, exact));
        sigma_half = std::max(sigma_half, typed_rounding::spread({all_logits(m, tokens, rms_eps, half, f == 1, e.silu_table)}, exact));
    }
    return typed_rounding::typed_bound(sigma, sigma_half, e.current_ggml && ggml_cpu_sums_halves_in_half());
}
// The same with a half-precision cache and SiLU computed in float.
inline double typed_bound(const llama_writer::model & m, const std::vector<int> & tokens, double rms_eps,
                          typed_rounding::rounding::product input, bool product_form, bool fused, bool current_ggml) {
    evaluation e;
    e.input = input, e.product_form = product_form, e.fused = fused, e.current_ggml = current_ggml;
    return typed_bound(m, tokens, rms_eps, e);
}

// The bound on an evaluation in float throughout (float weights, cache and activations) against the
// exact pass with the logits exact: single-precision roundings only, 2^-24 relative each. A product of
// K terms sums them with a spread of about sqrt(K) x 2^-24 / sqrt(3) of its result (K at most n_ff); a
// logit's path passes 5 products per layer (query/key/value, output, the two up, down; the softmax and
// norms add single roundings), so its spread is about sqrt(5 n_layer) times that of the largest logit,
// and 8 spreads bound the largest error (typed_rounding.h).
inline double float_bound(const llama_writer::model & m, const std::vector<double> & exact) {
    double largest = 0;
    for (double v : exact) largest = std::max(largest, std::fabs(v));
    return 8 * std::sqrt(5.0 * m.s.n_layer) * std::sqrt((double)m.s.n_ff()) * std::ldexp(1.0, -24) / std::sqrt(3.0) * largest;
}

}  // namespace llama_reference
