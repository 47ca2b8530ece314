// Helpers for the ggml_v1 tests: a context holder, an fp16 decoder, split-row builders and
// decoders written independently of the library, and a graph runner.
#pragma once

#include "ggml_v1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace v1t {

struct Ctx {
    ggml_v1_context * ctx = nullptr;
    explicit Ctx(size_t size = 16 * 1024 * 1024) {
        ggml_v1_init_params p;
        p.mem_size = size;
        p.mem_buffer = nullptr;
        ctx = ggml_v1_init(p);
    }
    ~Ctx() { ggml_v1_free(ctx); }
    operator ggml_v1_context *() const { return ctx; }
};

// binary16 -> double from the bit pattern.
inline double half_to_double(uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) {
        v = std::ldexp((double) mant, -24);
    } else if (exp == 31) {
        v = mant ? NAN : INFINITY;
    } else {
        v = std::ldexp((double) (mant + 1024), exp - 25);
    }
    return sign ? -v : v;
}

inline void put_f32(uint8_t * p, float v) { std::memcpy(p, &v, 4); }
inline float get_f32(const uint8_t * p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// One split row of n values (n a multiple of 32) from given quants and per-block numbers.
// Q4_0: scales, then groups. Q4_1: minima, then scales, then groups.
inline std::vector<uint8_t> make_split_row(bool q41, const std::vector<int> & q, const std::vector<float> & d,
                                           const std::vector<float> & m) {
    const size_t n = q.size();
    const size_t nb = n / 32;
    std::vector<uint8_t> row((q41 ? 24 : 20) * nb);
    size_t off = 0;
    if (q41) {
        for (size_t b = 0; b < nb; ++b) put_f32(&row[off + 4 * b], m[b]);
        off += 4 * nb;
    }
    for (size_t b = 0; b < nb; ++b) put_f32(&row[off + 4 * b], d[b]);
    off += 4 * nb;
    for (size_t b = 0; b < nb; ++b) {
        for (size_t k = 0; k < 16; ++k) {
            row[off + 16 * b + k] = (uint8_t) (q[32 * b + 2 * k] | (q[32 * b + 2 * k + 1] << 4));
        }
    }
    return row;
}

// Value i of a split row (read from the bytes as the file format defines them).
inline float split_value(bool q41, const uint8_t * row, size_t n, size_t i) {
    const size_t nb = n / 32;
    const size_t b = i / 32, j = i % 32;
    const uint8_t byte = row[(q41 ? 8 : 4) * nb + 16 * b + j / 2];
    const int q = (j % 2) ? (byte >> 4) : (byte & 15);
    if (q41) {
        const float mn = get_f32(row + 4 * b);
        const float d = get_f32(row + 4 * nb + 4 * b);
        return (float) q * d + mn;
    }
    const float d = get_f32(row + 4 * b);
    return (float) (q - 8) * d;
}

// A random split row of n values with scales around `scale`.
inline std::vector<uint8_t> random_split_row(bool q41, size_t n, std::mt19937 & rng, float scale = 0.1f) {
    std::uniform_int_distribution<int> qd(0, 15);
    std::uniform_real_distribution<float> sd(0.5f * scale, 1.5f * scale);
    std::uniform_real_distribution<float> md(-1.0f, 0.0f);
    std::vector<int> q(n);
    for (auto & v : q) v = qd(rng);
    std::vector<float> d(n / 32), m(n / 32);
    for (auto & v : d) v = sd(rng);
    for (auto & v : m) v = md(rng) * 8.0f * scale;
    return make_split_row(q41, q, d, m);
}

inline void fill_uniform(ggml_v1_tensor * t, std::mt19937 & rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    const int n = ggml_v1_nelements(t);
    if (t->type == GGML_V1_TYPE_F32) {
        float * p = (float *) t->data;
        for (int i = 0; i < n; ++i) p[i] = dist(rng);
    } else if (t->type == GGML_V1_TYPE_F16) {
        uint16_t * p = (uint16_t *) t->data;
        for (int i = 0; i < n; ++i) p[i] = ggml_v1_fp32_to_fp16(dist(rng));
    }
}

// Fills a packed Q4 matrix with random split rows.
inline void fill_q4(ggml_v1_tensor * t, std::mt19937 & rng, float scale = 0.1f) {
    const bool q41 = t->type == GGML_V1_TYPE_Q4_1;
    const int rows = ggml_v1_nrows(t);
    for (int r = 0; r < rows; ++r) {
        auto row = random_split_row(q41, (size_t) t->ne[0], rng, scale);
        std::memcpy((char *) t->data + (size_t) r * t->nb[1], row.data(), row.size());
    }
}

// Element (i0, i1, i2, i3) of a stored (packed) tensor of any type, as a double.
inline double stored_value(const ggml_v1_tensor * t, int i0, int i1, int i2 = 0, int i3 = 0) {
    const char * row = (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
    case GGML_V1_TYPE_F32: {
        float v;
        std::memcpy(&v, row + 4 * (size_t) i0, 4);
        return v;
    }
    case GGML_V1_TYPE_F16: {
        uint16_t h;
        std::memcpy(&h, row + 2 * (size_t) i0, 2);
        return half_to_double(h);
    }
    case GGML_V1_TYPE_Q4_0:
    case GGML_V1_TYPE_Q4_1:
        return split_value(t->type == GGML_V1_TYPE_Q4_1, (const uint8_t *) row, (size_t) t->ne[0], (size_t) i0);
    default:
        ADD_FAILURE() << "unexpected type";
        return 0.0;
    }
}

// Builds the graph of `out`, computes it with n threads.
inline ggml_v1_cgraph * compute(ggml_v1_context * ctx, ggml_v1_tensor * out, int n_threads) {
    static thread_local ggml_v1_cgraph graph;
    std::memset(&graph, 0, sizeof(graph));
    graph.n_threads = n_threads;
    ggml_v1_build_forward_expand(&graph, out);
    ggml_v1_graph_compute(ctx, &graph);
    return &graph;
}

inline std::vector<float> floats(const ggml_v1_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + ggml_v1_nelements(t));
}

} // namespace v1t
