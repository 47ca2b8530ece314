// Matrix products on the current ggml's CPU backend, timed by the benchmarks' own clock: one graph
// of several weight matrices, each times its own F32 activation, with the weights in the
// repacking buffer type wherever it takes all of them (as the model loaders place them).
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include "bench_measure.h"

namespace qlmk_bench {

// The CPU backend's repacking buffer type, or null where the build has none.
inline ggml_backend_buffer_type_t repack_buft() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) return nullptr;
    auto get_extra = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts");
    if (get_extra == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t * b = get_extra(dev); b && *b; ++b) {
        if (strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
    }
    return nullptr;
}

struct Mat {
    int K, M;                          // K inputs per row, M rows (outputs)
    ggml_type type = GGML_TYPE_COUNT;  // the graph's type where not given
};

struct ProductGraph {
    ggml_backend_t backend = nullptr;
    ggml_context * wctx[2] = {nullptr, nullptr};  // weights for the repacking buffer, the others
    ggml_context * actx = nullptr;
    ggml_backend_buffer_t wbuf[2] = {nullptr, nullptr}, abuf = nullptr;
    ggml_cgraph * gf = nullptr;
    bool repacked = false;  // every Q4_0 matrix in the repacking buffer

    // n_tok columns of activation per product; the weights are random values of their types. The
    // Q4_0 matrices in whole groups of 8 rows go to the repacking buffer type where the build has
    // one, the rest to plain memory.
    ProductGraph(const std::vector<Mat> & mats, ggml_type type, int threads, int n_tok = 1) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, threads);
        const size_t n_t = mats.size() * 3 + 8;
        for (auto & c : wctx) c = ggml_init({ggml_tensor_overhead() * n_t, nullptr, true});
        actx = ggml_init({ggml_tensor_overhead() * n_t + ggml_graph_overhead(), nullptr, true});
        ggml_backend_buffer_type_t rb = repack_buft();
        std::vector<ggml_tensor *> ws, as, packed;
        gf = ggml_new_graph(actx);
        for (const Mat & m : mats) {
            const ggml_type t = m.type == GGML_TYPE_COUNT ? type : m.type;
            const bool pack = rb != nullptr && t == GGML_TYPE_Q4_0 && m.M % 8 == 0;
            ggml_tensor * a = ggml_new_tensor_2d(wctx[pack ? 0 : 1], t, m.K, m.M);
            ggml_tensor * b = ggml_new_tensor_2d(actx, GGML_TYPE_F32, m.K, n_tok);
            ws.push_back(a);
            as.push_back(b);
            if (pack) packed.push_back(a);
            ggml_build_forward_expand(gf, ggml_mul_mat(actx, a, b));
        }
        if (!packed.empty()) {
            wbuf[0] = ggml_backend_alloc_ctx_tensors_from_buft(wctx[0], rb);
            repacked = wbuf[0] != nullptr;
            for (ggml_tensor * a : packed) repacked = repacked && a->extra != nullptr;
            if (!repacked) {
                if (wbuf[0] != nullptr) ggml_backend_buffer_free(wbuf[0]);
                for (ggml_tensor * a : packed) a->buffer = nullptr, a->data = nullptr, a->extra = nullptr;
                wbuf[0] = ggml_backend_alloc_ctx_tensors_from_buft(wctx[0], ggml_backend_cpu_buffer_type());
            }
        }
        if (packed.size() < mats.size()) {
            wbuf[1] = ggml_backend_alloc_ctx_tensors_from_buft(wctx[1], ggml_backend_cpu_buffer_type());
        }
        for (ggml_backend_buffer_t b : wbuf) {
            if (b) ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        abuf = ggml_backend_alloc_ctx_tensors(actx, backend);
        // rows of one pool of quantized random values, cycled (every row is independent)
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 0.02f);
        for (size_t i = 0; i < mats.size(); i++) {
            const int K = mats[i].K, pool_rows = 64;
            std::vector<float> f((size_t)K * pool_rows);
            for (float & x : f) x = nd(rng);
            const size_t row = ggml_row_size(ws[i]->type, K);
            std::vector<uint8_t> pool(row * pool_rows), stage(ggml_nbytes(ws[i]));
            ggml_quantize_chunk(ws[i]->type, f.data(), pool.data(), 0, pool_rows, K, nullptr);
            for (size_t off = 0; off < stage.size(); off += row) memcpy(stage.data() + off, pool.data() + off % pool.size(), row);
            ggml_backend_tensor_set(ws[i], stage.data(), 0, stage.size());
            std::vector<float> act(ggml_nelements(as[i]));
            for (float & x : act) x = nd(rng) * 50;
            ggml_backend_tensor_set(as[i], act.data(), 0, ggml_nbytes(as[i]));
        }
    }
    ProductGraph(const ProductGraph &) = delete;
    ProductGraph & operator=(const ProductGraph &) = delete;

    void run() { ggml_backend_graph_compute(backend, gf); }
    // the median of n timed runs, after one untimed
    double median_seconds(int n) {
        run();
        std::vector<double> t;
        for (int i = 0; i < n; ++i) {
            const auto t0 = clk::now();
            run();
            t.push_back(secs(t0, clk::now()));
        }
        return spread(t).median;
    }
    ~ProductGraph() {
        ggml_backend_buffer_free(abuf);
        for (ggml_backend_buffer_t b : wbuf) {
            if (b) ggml_backend_buffer_free(b);
        }
        ggml_free(actx);
        for (ggml_context * c : wctx) ggml_free(c);
        ggml_backend_free(backend);
    }
};

}  // namespace qlmk_bench
