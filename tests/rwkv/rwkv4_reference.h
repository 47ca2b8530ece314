// A plain double-precision RWKV-4 forward pass for one token, written from the architecture's
// definition (time mixing with the numerically stable weighted key-value recurrence, channel
// mixing, pre-normalised residual blocks) for checking the runtimes' numbers.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "rwkv_writer.h"
#include "typed_rounding.h"

namespace rwkv4_reference {

// Weights by name as float vectors; matrices row-major with the row length (width) fastest.
using weight_fn = std::function<const std::vector<float> &(const std::string &)>;

struct model {
    int n_vocab, n_embed, n_layer, n_ffn;
    weight_fn w;
};

// The reference over a test model's values (which must outlive it).
inline model of(const rwkv_fixtures::model & m) {
    const rwkv_fixtures::model_spec & s = m.spec;
    return {(int)s.n_vocab, (int)s.n_embed, (int)s.n_layer, (int)(s.ffn ? s.ffn : 4 * s.n_embed),
            [&m](const std::string & name) -> const std::vector<float> & { return m.find(name)->values; }};
}

// n_layer * 5 * n_embed values per layer: ffn_prev_x, att_prev_x, att_num, att_den, att_max.
inline std::vector<double> initial_state(const model & m) {
    std::vector<double> s((size_t)m.n_layer * 5 * m.n_embed, 0.0);
    for (int i = 0; i < m.n_layer; i++)
        for (int j = 0; j < m.n_embed; j++) s[((size_t)i * 5 + 4) * m.n_embed + j] = -1e30;
    return s;
}

inline std::vector<double> layer_norm(const std::vector<double> & x, const std::vector<float> & w,
                                      const std::vector<float> & b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= (double)x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= (double)x.size();
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    return y;
}

// W of extents [width = x.size(), height] times x.
inline std::vector<double> matvec(const std::vector<float> & W, const std::vector<double> & x) {
    const size_t width = x.size(), height = W.size() / width;
    std::vector<double> y(height, 0.0);
    for (size_t j = 0; j < height; j++) {
        double s = 0;
        for (size_t i = 0; i < width; i++) s += (double)W[j * width + i] * x[i];
        y[j] = s;
    }
    return y;
}

// Evaluates one token: updates the state in place and returns the logits. With matrices and head,
// the types the inputs of the layers' products and of the head's take (typed_rounding.h; none: exact).
inline std::vector<double> eval(const model & m, int token, std::vector<double> & state,
                                typed_rounding::rounding::product matrices = typed_rounding::rounding::product::none,
                                typed_rounding::rounding::product head = typed_rounding::rounding::product::none) {
    typed_rounding::rounding rl, rh;
    rl.input = matrices, rh.input = head;
    auto matvec = [&](const std::vector<float> & W, const std::vector<double> & in) {
        return rwkv4_reference::matvec(W, typed_rounding::product_input(in, rl));
    };
    const size_t E = (size_t)m.n_embed;
    const std::vector<float> & emb = m.w("emb.weight");
    std::vector<double> x(emb.begin() + (long)token * (long)E, emb.begin() + (long)(token + 1) * (long)E);
    x = layer_norm(x, m.w("blocks.0.ln0.weight"), m.w("blocks.0.ln0.bias"));
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int i = 0; i < m.n_layer; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        double * ffn_prev = &state[((size_t)i * 5 + 0) * E];
        double * att_prev = &state[((size_t)i * 5 + 1) * E];
        double * num = &state[((size_t)i * 5 + 2) * E];
        double * den = &state[((size_t)i * 5 + 3) * E];
        double * mx = &state[((size_t)i * 5 + 4) * E];

        std::vector<double> x0 = layer_norm(x, m.w(p + "ln1.weight"), m.w(p + "ln1.bias"));
        auto mix = [&](const std::vector<double> & a, const double * prev, const std::string & name) {
            const std::vector<float> & mk = m.w(name);
            std::vector<double> r(E);
            for (size_t j = 0; j < E; j++) r[j] = a[j] * mk[j] + prev[j] * (1.0 - mk[j]);
            return r;
        };
        std::vector<double> r = matvec(m.w(p + "att.receptance.weight"), mix(x0, att_prev, p + "att.time_mix_r"));
        std::vector<double> k = matvec(m.w(p + "att.key.weight"), mix(x0, att_prev, p + "att.time_mix_k"));
        std::vector<double> v = matvec(m.w(p + "att.value.weight"), mix(x0, att_prev, p + "att.time_mix_v"));
        const std::vector<float> & tf = m.w(p + "att.time_first");
        const std::vector<float> & td = m.w(p + "att.time_decay");
        std::vector<double> rw(E);
        for (size_t j = 0; j < E; j++) {
            const double ww = tf[j] + k[j];
            const double q = std::max(mx[j], ww);
            const double e1 = std::exp(mx[j] - q), e2 = std::exp(ww - q);
            const double wkv = (e1 * num[j] + e2 * v[j]) / (e1 * den[j] + e2);
            const double ww2 = mx[j] + td[j];
            const double q2 = std::max(ww2, k[j]);
            const double f1 = std::exp(ww2 - q2), f2 = std::exp(k[j] - q2);
            num[j] = f1 * num[j] + f2 * v[j];
            den[j] = f1 * den[j] + f2;
            mx[j] = q2;
            rw[j] = sig(r[j]) * wkv;
        }
        for (size_t j = 0; j < E; j++) att_prev[j] = x0[j];
        std::vector<double> att = matvec(m.w(p + "att.output.weight"), rw);
        for (size_t j = 0; j < E; j++) x[j] += att[j];

        std::vector<double> c0 = layer_norm(x, m.w(p + "ln2.weight"), m.w(p + "ln2.bias"));
        std::vector<double> cr = matvec(m.w(p + "ffn.receptance.weight"), mix(c0, ffn_prev, p + "ffn.time_mix_r"));
        std::vector<double> ck = matvec(m.w(p + "ffn.key.weight"), mix(c0, ffn_prev, p + "ffn.time_mix_k"));
        for (double & z : ck) z = z > 0 ? z * z : 0.0;
        std::vector<double> cv = matvec(m.w(p + "ffn.value.weight"), ck);
        for (size_t j = 0; j < E; j++) ffn_prev[j] = c0[j];
        for (size_t j = 0; j < E; j++) x[j] += sig(cr[j]) * cv[j];
    }
    x = layer_norm(x, m.w("ln_out.weight"), m.w("ln_out.bias"));
    return rwkv4_reference::matvec(m.w("head.weight"), typed_rounding::product_input(x, rh));
}

// The logits of each of tokens from the initial state, exact or with the input types of eval.
inline std::vector<std::vector<double>> run(const model & m, const std::vector<int> & tokens,
                                            typed_rounding::rounding::product matrices = typed_rounding::rounding::product::none,
                                            typed_rounding::rounding::product head = typed_rounding::rounding::product::none) {
    std::vector<double> state = initial_state(m);
    std::vector<std::vector<double>> out;
    for (int t : tokens) out.push_back(eval(m, t, state, matrices, head));
    return out;
}

// The bound on a runtime's logits of tokens against the exact pass: typed_rounding::typed_bound of
// the products' input types (all half-precision roundings here, when any), with the half sums of the
// current ggml where its CPU backend makes them; and where both types are float, single-precision
// sums alone: a product of K terms (at most n_ffn) has a spread of sqrt(K) x 2^-24 / sqrt(3) of its
// result, a logit's path passes 7 products per layer and the head, and 8 spreads bound the largest.
inline double typed_bound(const model & m, const std::vector<int> & tokens, typed_rounding::rounding::product matrices,
                          typed_rounding::rounding::product head, bool current_ggml) {
    using P = typed_rounding::rounding::product;
    const auto exact = run(m, tokens);
    if (matrices == P::none && head == P::none) {
        double largest = 0;
        for (const auto & l : exact)
            for (double v : l) largest = std::max(largest, std::fabs(v));
        return 8 * std::sqrt(7.0 * m.n_layer + 1) * std::sqrt((double)m.n_ffn) * std::ldexp(1.0, -24) / std::sqrt(3.0) * largest;
    }
    const double sigma = typed_rounding::spread(run(m, tokens, matrices, head), exact);
    const bool all_half = (matrices == P::none || matrices == P::f16) && (head == P::none || head == P::f16);
    return typed_rounding::typed_bound(sigma, all_half ? sigma : 0.0, current_ggml && ggml_cpu_sums_halves_in_half());
}

}  // namespace rwkv4_reference
