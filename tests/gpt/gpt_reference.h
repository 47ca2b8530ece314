// Double-precision forward passes written from the architectures' definitions, on the float values a
// runtime sees after decoding its weights (gpt_fixtures::ref_weights): the yardstick the GPT-family
// tests hold the runtimes (and llama.cpp on the same weights) to.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpt_writer.h"
#include "typed_rounding.h"

namespace gpt_reference {

using gpt_fixtures::ref_tensor;
using gpt_fixtures::ref_weights;
using vecd = std::vector<double>;

inline vecd matvec(const ref_tensor & w, const vecd & x) {  // w is [in, out]
    vecd y(w.ne1, 0.0);
    for (int64_t o = 0; o < w.ne1; ++o) {
        double s = 0;
        for (int64_t i = 0; i < w.ne0; ++i) s += (double)w.at(i, o) * x[i];
        y[o] = s;
    }
    return y;
}
inline vecd add(vecd a, const ref_tensor & b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b.v[i];
    return a;
}
inline vecd layer_norm(const vecd & x, const ref_tensor & g, const ref_tensor & b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g.v[i] + b.v[i];
    return y;
}
inline double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }

// Causal multi-head attention of position t over keys/values 0..t.
inline vecd attend(const vecd & q, const std::vector<vecd> & K, const std::vector<vecd> & V, int n_head) {
    const int n = (int)q.size(), d = n / n_head;
    vecd o(n, 0.0);
    for (int h = 0; h < n_head; ++h) {
        std::vector<double> s(K.size());
        double mx = -1e300;
        for (size_t p = 0; p < K.size(); ++p) {
            double dot = 0;
            for (int i = 0; i < d; ++i) dot += q[h * d + i] * K[p][h * d + i];
            s[p] = dot / std::sqrt((double)d);
            mx = std::max(mx, s[p]);
        }
        double z = 0;
        for (double & v : s) z += (v = std::exp(v - mx));
        for (size_t p = 0; p < K.size(); ++p)
            for (int i = 0; i < d; ++i) o[h * d + i] += s[p] / z * V[p][h * d + i];
    }
    return o;
}

using typed_rounding::product_input;
using typed_rounding::round_f16;
using typed_rounding::rounding;
using typed_rounding::spread;
using typed_rounding::typed_bound;

inline double gelu_typed(double v, const rounding & r) {
    if (!r.half_attention_and_gelu) return gelu(v);
    if (std::fabs(v) >= 10) return v > 0 ? v : 0.0;  // outside the table
    return round_f16(gelu(round_f16(v)));
}
// As attend, with the attention weights rounded to half before their product with the values when
// r says so (the keys, values and query are the caller's to round).
inline vecd attend_typed(const vecd & q, const std::vector<vecd> & K, const std::vector<vecd> & V, int n_head,
                         const rounding & r) {
    if (!r.half_attention_and_gelu) return attend(q, K, V, n_head);
    const int n = (int)q.size(), d = n / n_head;
    vecd o(n, 0.0);
    for (int h = 0; h < n_head; ++h) {
        std::vector<double> w(K.size());
        double mx = -1e300, z = 0;
        for (size_t p = 0; p < K.size(); ++p) {
            double dot = 0;
            for (int i = 0; i < d; ++i) dot += q[h * d + i] * K[p][h * d + i];
            mx = std::max(mx, w[p] = dot / std::sqrt((double)d));
        }
        for (double & v : w) z += (v = std::exp(v - mx));
        for (size_t p = 0; p < K.size(); ++p) {
            const double pw = round_f16(w[p] / z);
            for (int i = 0; i < d; ++i) o[h * d + i] += pw * V[p][h * d + i];
        }
    }
    return o;
}

// GPT-J: parallel attention and feed-forward on one layer norm, rotary embedding turning pairs
// (2i, 2i+1) of the first n_rot values of each head, output projection with a bias. The logits of
// every position of ids, exact or with the roundings of r.
inline std::vector<vecd> gptj_logits(const ref_weights & W, const gpt_fixtures::gptj_shape & s, const std::vector<int> & ids,
                                     const rounding & r = {}) {
    const int n = s.n_embd, d = n / s.n_head;
    const bool half = r.half_attention_and_gelu;
    auto mv = [&](const ref_tensor & w, const vecd & x) { return matvec(w, product_input(x, r)); };
    std::vector<vecd> x(ids.size());
    for (size_t t = 0; t < ids.size(); ++t) {
        const ref_tensor & e = W.at("transformer.wte.weight");
        x[t].assign(e.v.begin() + (size_t)ids[t] * n, e.v.begin() + (size_t)(ids[t] + 1) * n);
    }
    auto rope = [&](vecd & v, int pos) {
        for (int h = 0; h < s.n_head; ++h)
            for (int i = 0; i < s.n_rot / 2; ++i) {
                const double th = pos * std::pow(10000.0, -2.0 * i / s.n_rot);
                double & a = v[h * d + 2 * i];
                double & b = v[h * d + 2 * i + 1];
                const double a0 = a, b0 = b;
                a = a0 * std::cos(th) - b0 * std::sin(th);
                b = a0 * std::sin(th) + b0 * std::cos(th);
            }
    };
    for (int l = 0; l < s.n_layer; ++l) {
        const std::string p = "transformer.h." + std::to_string(l);
        std::vector<vecd> K, V, H;
        for (size_t t = 0; t < x.size(); ++t) {
            H.push_back(layer_norm(x[t], W.at(p + ".ln_1.weight"), W.at(p + ".ln_1.bias")));
            vecd k = mv(W.at(p + ".attn.k_proj.weight"), H[t]);
            rope(k, (int)t);
            K.push_back(k);
            V.push_back(mv(W.at(p + ".attn.v_proj.weight"), H[t]));
            if (half) round_f16(K.back()), round_f16(V.back());
        }
        for (size_t t = 0; t < x.size(); ++t) {
            vecd q = mv(W.at(p + ".attn.q_proj.weight"), H[t]);
            rope(q, (int)t);
            if (half) round_f16(q);
            std::vector<vecd> Kt(K.begin(), K.begin() + t + 1), Vt(V.begin(), V.begin() + t + 1);
            vecd a = mv(W.at(p + ".attn.out_proj.weight"), attend_typed(q, Kt, Vt, s.n_head, r));
            vecd f = add(mv(W.at(p + ".mlp.fc_in.weight"), H[t]), W.at(p + ".mlp.fc_in.bias"));
            for (double & v : f) v = gelu_typed(v, r);
            f = add(mv(W.at(p + ".mlp.fc_out.weight"), f), W.at(p + ".mlp.fc_out.bias"));
            for (int i = 0; i < n; ++i) x[t][i] += a[i] + f[i];
        }
    }
    std::vector<vecd> logits;
    for (const vecd & xt : x) {
        logits.push_back(add(mv(W.at("lm_head.weight"), layer_norm(xt, W.at("transformer.ln_f.weight"), W.at("transformer.ln_f.bias"))),
                             W.at("lm_head.bias")));
    }
    return logits;
}

// GPT-2: learned positions, fused q/k/v in thirds, sequential residuals, tied or own output matrix.
// The logits of every position of ids (each position sees itself and those before it), exact or
// with the roundings of r.
inline std::vector<vecd> gpt2_logits(const ref_weights & W, const gpt_fixtures::gpt2_shape & s,
                                     const std::vector<int> & ids, bool own_head, const rounding & r = {}) {
    auto mv = [&](const ref_tensor & w, const vecd & x) { return matvec(w, product_input(x, r)); };
    const bool half = r.half_attention_and_gelu;
    const int n = s.n_embd;
    std::vector<vecd> x(ids.size());
    for (size_t t = 0; t < ids.size(); ++t) {
        const ref_tensor & e = W.at("model/wte");
        const ref_tensor & pe = W.at("model/wpe");
        x[t].resize(n);
        for (int i = 0; i < n; ++i) x[t][i] = (double)e.at(i, ids[t]) + pe.at(i, (int64_t)t);
    }
    for (int l = 0; l < s.n_layer; ++l) {
        const std::string p = "model/h" + std::to_string(l);
        std::vector<vecd> Q, K, V;
        for (size_t t = 0; t < x.size(); ++t) {
            vecd qkv = add(mv(W.at(p + "/attn/c_attn/w"), layer_norm(x[t], W.at(p + "/ln_1/g"), W.at(p + "/ln_1/b"))),
                           W.at(p + "/attn/c_attn/b"));
            Q.emplace_back(qkv.begin(), qkv.begin() + n);
            K.emplace_back(qkv.begin() + n, qkv.begin() + 2 * n);
            V.emplace_back(qkv.begin() + 2 * n, qkv.end());
            if (half) round_f16(Q.back()), round_f16(K.back()), round_f16(V.back());
        }
        for (size_t t = 0; t < x.size(); ++t) {
            std::vector<vecd> Kt(K.begin(), K.begin() + t + 1), Vt(V.begin(), V.begin() + t + 1);
            const vecd o = attend_typed(Q[t], Kt, Vt, s.n_head, r);
            vecd a = add(mv(W.at(p + "/attn/c_proj/w"), o), W.at(p + "/attn/c_proj/b"));
            vecd res = x[t];
            for (int i = 0; i < n; ++i) res[i] += a[i];
            vecd f = add(mv(W.at(p + "/mlp/c_fc/w"), layer_norm(res, W.at(p + "/ln_2/g"), W.at(p + "/ln_2/b"))), W.at(p + "/mlp/c_fc/b"));
            for (double & v : f) v = gelu_typed(v, r);
            f = add(mv(W.at(p + "/mlp/c_proj/w"), f), W.at(p + "/mlp/c_proj/b"));
            for (int i = 0; i < n; ++i) x[t][i] = res[i] + f[i];
        }
    }
    std::vector<vecd> logits;
    for (const vecd & xt : x) {
        logits.push_back(mv(W.at(own_head ? "model/lm_head" : "model/wte"), layer_norm(xt, W.at("model/ln_f/g"), W.at("model/ln_f/b"))));
    }
    return logits;
}

// The logits of the last position of ids.
inline vecd gpt2_reference(const ref_weights & W, const gpt_fixtures::gpt2_shape & s, const std::vector<int> & ids,
                           bool own_head) {
    return gpt2_logits(W, s, ids, own_head).back();
}

}  // namespace gpt_reference
