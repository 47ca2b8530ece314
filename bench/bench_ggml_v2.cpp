// Benchmark: ggml_v2 and ggml_v1 matrix products against the pinned current ggml, the same work
// on both sides.
//
//   bench_ggml_v2 [threads] [pairs] [pause_ms] [filter]
//
// Every case builds the same graph on both sides: one 4096 x 4096 weight matrix ("cache", small
// enough for the last-level cache in the 4- to 8-bit types), or the seven weight matrices of one
// 7B transformer layer ("layer": four 4096 x 4096, two 4096 -> 11008 and one 11008 -> 4096, far
// beyond the cache), each times its own F32 activation of 1 token (matrix-vector) or 32 tokens
// (matrix-matrix). The current ggml runs through its CPU backend with the weights in the backend's
// repacking buffer type wherever that takes the type (Q4_0 on this machine), as a model runs.
//
// Both sides are timed with this program's clock, in pairs whose order alternates; before each
// timed run the program sleeps pause_ms so that the other side's worker threads have gone idle. In
// the cache case each side computes its graph once untimed right before the timed run, so that its
// weights are in the cache. Printed per case: the median time per graph of each side, the median
// of the paired ratios ggml_v2 / ggml with their range (below 1: ggml_v2 is faster), each side's
// weight-read rate as a fraction of the read bandwidth measured at the start of the run, and the
// largest difference of the two sides' results relative to the largest result (a check that both
// computed the same products). filter, when given, runs only the cases whose name contains it
// (with a leading '=', only the case of exactly that name, e.g. "=Q4_0 layer 32").

#include "ggml_v1.h"
#include "ggml_v2.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include "bench_measure.h"
#include "bench_products.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace qlmk_bench;

namespace {

struct TypePair {
    const char * name;
    ggml_v2_type v2;
    bool unshuffled;  // the nibble layout ggml_v2 computes in
    ggml_type cur;
};

// Quantized bytes of a 4096 x 4096 matrix for each side; the matrices of a case are filled by
// cycling through them block by block (blocks are independent, and every size here is a multiple
// of the block size).
struct Pool {
    std::vector<uint8_t> v2, cur;
};

void fill_cycling(uint8_t * dst, size_t n, const std::vector<uint8_t> & src) {
    for (size_t off = 0; off < n;) {
        const size_t k = std::min(n - off, src.size());
        memcpy(dst + off, src.data(), k);
        off += k;
    }
}

size_t v2_bytes(ggml_v2_type t, const Mat & m) {
    return (size_t)m.K * m.M * ggml_v2_type_size(t) / ggml_v2_blck_size(t);
}

struct V2Side {
    ggml_v2_context * ctx = nullptr;
    ggml_v2_cgraph * g = nullptr;
    std::vector<ggml_v2_tensor *> outs;
    bool unshuffled;

    V2Side(const TypePair & p, const std::vector<Mat> & mats, int N, const Pool & pool,
           const std::vector<float> & act, int threads)
        : unshuffled(p.unshuffled) {
        size_t mem = 1 << 20;
        for (const Mat & m : mats) mem += v2_bytes(p.v2, m) + (size_t)(m.K + m.M) * N * 4 + 2 * 512 + (size_t)m.K * N * 2;
        mem += (size_t)11008 * N * 4;  // work area
        ctx = ggml_v2_init({mem, nullptr, false});
        g = new ggml_v2_cgraph;
        memset(g, 0, sizeof(*g));
        for (const Mat & m : mats) {
            ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, p.v2, m.K, m.M);
            fill_cycling((uint8_t *)a->data, v2_bytes(p.v2, m), pool.v2);
            ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, m.K, N);
            memcpy(b->data, act.data(), (size_t)m.K * N * 4);
            ggml_v2_tensor * c = ggml_v2_mul_mat(ctx, a, b);
            outs.push_back(c);
            ggml_v2_build_forward_expand(g, c);
        }
        g->thread_count = threads;
    }
    const float * out0() const { return (const float *)outs[0]->data; }
    void run() {
        SetQuantsUnshuffled(unshuffled);
        ggml_v2_graph_compute(ctx, g);
    }
    ~V2Side() {
        delete g;
        ggml_v2_free(ctx);
    }
};

struct CurSide {
    ggml_backend_t backend = nullptr;
    ggml_context * wctx = nullptr;
    ggml_context * actx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr, abuf = nullptr;
    ggml_cgraph * gf = nullptr;
    std::vector<ggml_tensor *> outs;
    bool repacked = false;

    CurSide(const TypePair & p, const std::vector<Mat> & mats, int N, const Pool & pool,
            const std::vector<float> & act, int threads) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, threads);
        const size_t n_t = mats.size() * 3 + 8;
        wctx = ggml_init({ggml_tensor_overhead() * n_t, nullptr, true});
        actx = ggml_init({ggml_tensor_overhead() * n_t + ggml_graph_overhead(), nullptr, true});
        std::vector<ggml_tensor *> ws, as;
        gf = ggml_new_graph(actx);
        for (const Mat & m : mats) {
            ggml_tensor * a = ggml_new_tensor_2d(wctx, p.cur, m.K, m.M);
            ggml_tensor * b = ggml_new_tensor_2d(actx, GGML_TYPE_F32, m.K, N);
            ggml_tensor * c = ggml_mul_mat(actx, a, b);
            ws.push_back(a);
            as.push_back(b);
            outs.push_back(c);
            ggml_build_forward_expand(gf, c);
        }
        // the repacking buffer type where it takes every weight, as the model loader chooses it
        if (ggml_backend_buffer_type_t rb = repack_buft()) {
            wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, rb);
            repacked = true;
            for (ggml_tensor * a : ws) repacked = repacked && a->extra != nullptr;
            if (!repacked) {
                ggml_backend_buffer_free(wbuf);
                wbuf = nullptr;
                for (ggml_tensor * a : ws) a->buffer = nullptr, a->data = nullptr, a->extra = nullptr;
            }
        }
        if (wbuf == nullptr) wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, ggml_backend_cpu_buffer_type());
        ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        abuf = ggml_backend_alloc_ctx_tensors(actx, backend);
        std::vector<uint8_t> stage;
        for (size_t i = 0; i < mats.size(); i++) {
            stage.resize(ggml_nbytes(ws[i]));
            fill_cycling(stage.data(), stage.size(), pool.cur);
            ggml_backend_tensor_set(ws[i], stage.data(), 0, stage.size());
            ggml_backend_tensor_set(as[i], act.data(), 0, ggml_nbytes(as[i]));
        }
    }
    void run() { ggml_backend_graph_compute(backend, gf); }
    ~CurSide() {
        ggml_backend_buffer_free(abuf);
        ggml_backend_buffer_free(wbuf);
        ggml_free(actx);
        ggml_free(wctx);
        ggml_backend_free(backend);
    }
};

Pool make_pool(const TypePair & p, const std::vector<float> & w, int K, int M) {
    Pool pool;
    SetQuantsUnshuffled(p.unshuffled);
    pool.v2.resize(v2_bytes(p.v2, {K, M}));
    if (p.v2 == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(w.data(), (ggml_v2_fp16_t *)pool.v2.data(), (size_t)K * M);
    } else {
        const quantize_fns_t f = ggml_v2_get_quantize_fns(p.v2);
        const size_t row = v2_bytes(p.v2, {K, 1});
        for (int r = 0; r < M; r++) f.quantize_row_q(w.data() + (size_t)r * K, pool.v2.data() + r * row, K);
    }
    pool.cur.resize(ggml_row_size(p.cur, K) * M);
    ggml_quantize_chunk(p.cur, w.data(), pool.cur.data(), 0, M, K, nullptr);
    return pool;
}

double weight_bytes(const std::vector<Mat> & mats, size_t type_size, int blck) {
    double b = 0;
    for (const Mat & m : mats) b += (double)m.K * m.M * type_size / blck;
    return b;
}

// ggml_v1's split 4-bit rows (all scales of a row first, then the nibble groups), quantized from
// the same floats the other sides use; only ggml_v1's Q4_0 and Q4_1 exist
std::vector<uint8_t> v1_split_rows(bool q41, const std::vector<float> & w, int K, int M) {
    const int nb = K / 32;
    const size_t row = (size_t)nb * (q41 ? 24 : 20);
    std::vector<uint8_t> out(row * M);
    for (int r = 0; r < M; r++) {
        uint8_t * o = out.data() + r * row;
        for (int b = 0; b < nb; b++) {
            const float * x = w.data() + (size_t)r * K + 32 * b;
            float mn = x[0], mx = x[0], amax = 0;
            for (int l = 0; l < 32; l++) mn = std::min(mn, x[l]), mx = std::max(mx, x[l]), amax = std::max(amax, fabsf(x[l]));
            const float d = q41 ? (mx - mn) / 15 : amax / 7, id = d != 0 ? 1 / d : 0;
            if (q41) memcpy(o + 4 * b, &mn, 4);
            memcpy(o + (q41 ? 4 * nb : 0) + 4 * b, &d, 4);
            uint8_t * q = o + (q41 ? 8 : 4) * nb + 16 * b;
            for (int k = 0; k < 16; k++) {
                const int q0 = q41 ? (int)roundf((x[2 * k] - mn) * id) : (int)roundf(x[2 * k] * id) + 8;
                const int q1 = q41 ? (int)roundf((x[2 * k + 1] - mn) * id) : (int)roundf(x[2 * k + 1] * id) + 8;
                q[k] = (uint8_t)(std::min(q0, 15) | std::min(q1, 15) << 4);
            }
        }
    }
    return out;
}

struct V1Side {
    ggml_v1_context * ctx = nullptr;
    ggml_v1_cgraph * g = nullptr;
    std::vector<ggml_v1_tensor *> outs;

    V1Side(ggml_v1_type t, const std::vector<Mat> & mats, int N, const std::vector<uint8_t> & pool,
           const std::vector<float> & act, int threads) {
        const size_t bs = t == GGML_V1_TYPE_Q4_1 ? 24 : 20;
        size_t mem = 1 << 20;
        for (const Mat & m : mats) mem += (size_t)m.K * m.M / 32 * bs + (size_t)(m.K + m.M) * N * 4 + 1024 + (size_t)m.K * N;
        mem += (size_t)11008 * N * 4;
        ggml_v1_init_params ip;
        memset(&ip, 0, sizeof ip);
        ip.mem_size = mem;
        ctx = ggml_v1_init(ip);
        g = new ggml_v1_cgraph;
        memset(g, 0, sizeof(*g));
        for (const Mat & m : mats) {
            ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, t, m.K, m.M);
            fill_cycling((uint8_t *)a->data, (size_t)m.K * m.M / 32 * bs, pool);
            ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, m.K, N);
            memcpy(b->data, act.data(), (size_t)m.K * N * 4);
            ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, a, b);
            outs.push_back(c);
            ggml_v1_build_forward_expand(g, c);
        }
        g->n_threads = threads;
    }
    const float * out0() const { return (const float *)outs[0]->data; }
    void run() { ggml_v1_graph_compute(ctx, g); }
    ~V1Side() {
        delete g;
        ggml_v1_free(ctx);
    }
};

// the paired runs of one case and its line of figures
template <class A>
void measure(const char * type, bool cache, int N, A & a, CurSide & cur, int pairs, int pause_ms, double bytes_a,
             double bytes_cur, double bw) {
    a.run();  // first runs: work buffers, page faults
    cur.run();
    std::vector<double> ta, tc, ratio;
    for (int i = 0; i < pairs; i++) {
        double t[2];
        for (int k = 0; k < 2; k++) {
            const int side = (i + k) % 2;
            usleep(pause_ms * 1000);
            if (cache) side == 0 ? a.run() : cur.run();
            const auto t0 = clk::now();
            side == 0 ? a.run() : cur.run();
            t[side] = secs(t0, clk::now());
        }
        ta.push_back(t[0] * 1e3);
        tc.push_back(t[1] * 1e3);
        ratio.push_back(t[0] / t[1]);
    }
    // the two sides' results of the first product
    std::vector<float> oc(ggml_nelements(cur.outs[0]));
    ggml_backend_tensor_get(cur.outs[0], oc.data(), 0, oc.size() * 4);
    double dmax = 0, vmax = 0;
    for (size_t j = 0; j < oc.size(); j++) {
        dmax = std::max(dmax, (double)fabsf(a.out0()[j] - oc[j]));
        vmax = std::max(vmax, (double)fabsf(oc[j]));
    }
    const Spread sv = spread(ta), sc = spread(tc), sr = spread(ratio);
    printf("%-9s %-5s %3d | %9.3f %9.3f | %5.2f [%5.2f-%5.2f] | %5.0f %5.0f | %.2g%s\n", type, cache ? "cache" : "layer",
           N, sv.median, sc.median, sr.median, sr.lo, sr.hi, 100 * bytes_a / (sv.median * 1e-3) / bw,
           100 * bytes_cur / (sc.median * 1e-3) / bw, dmax / vmax, cur.repacked ? "  (ggml repacked)" : "");
    fflush(stdout);
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int pairs = argc > 2 ? atoi(argv[2]) : 7;
    const int pause_ms = argc > 3 ? atoi(argv[3]) : 50;
    const std::string filter = argc > 4 ? argv[4] : "";
    auto skip = [&](const char * name) {
        if (filter.empty()) return false;
        if (filter[0] == '=') return filter.compare(1, std::string::npos, name) != 0;
        return std::string(name).find(filter) == std::string::npos;
    };
    const int K = 4096, M = 4096;

    ggml_cpu_init();
    const double bw = read_bandwidth(threads);

    std::mt19937 rng(42);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> w((size_t)K * M);
    for (auto & v : w) v = nd(rng) * 0.02f;
    std::vector<float> act((size_t)11008 * 32);
    for (auto & v : act) v = nd(rng);

    // ggml_v2's 16-value types of the older layout have no counterpart in the current ggml; they
    // are measured against the 32-value type of the same kind
    const TypePair types[] = {
        {"Q4_0", GGML_V2_TYPE_Q4_0, true, GGML_TYPE_Q4_0},       {"Q4_1", GGML_V2_TYPE_Q4_1, true, GGML_TYPE_Q4_1},
        {"Q5_0", GGML_V2_TYPE_Q5_0, true, GGML_TYPE_Q5_0},       {"Q5_1", GGML_V2_TYPE_Q5_1, true, GGML_TYPE_Q5_1},
        {"Q8_0", GGML_V2_TYPE_Q8_0, true, GGML_TYPE_Q8_0},       {"F16", GGML_V2_TYPE_F16, true, GGML_TYPE_F16},
        {"Q4_0/old", GGML_V2_TYPE_Q4_0, false, GGML_TYPE_Q4_0},  {"Q4_1/old", GGML_V2_TYPE_Q4_1, false, GGML_TYPE_Q4_1},
        {"Q5_0/old", GGML_V2_TYPE_Q5_0, false, GGML_TYPE_Q5_0},  {"Q5_1/old", GGML_V2_TYPE_Q5_1, false, GGML_TYPE_Q5_1},
        {"Q4_2/old", GGML_V2_TYPE_Q4_2, false, GGML_TYPE_Q4_0},  {"Q4_3/old", GGML_V2_TYPE_Q4_3, false, GGML_TYPE_Q4_1},
    };
    const std::vector<Mat> cache = {{4096, 4096}};
    const std::vector<Mat> layer = {{4096, 4096}, {4096, 4096}, {4096, 4096}, {4096, 4096},
                                    {4096, 11008}, {4096, 11008}, {11008, 4096}};

    printf("ggml_v2 and ggml_v1 vs current ggml (CPU backend): %d threads, %d alternating pairs, %d ms pause before each run\n",
           threads, pairs, pause_ms);
    printf("read bandwidth: %.1f GB/s with %d threads\n", bw / 1e9, threads);
    printf("ms per graph (medians); v2/g = ggml_v2/ggml time, median of the paired ratios [range] (lower is faster); "
           "%%bw = weight bytes/time/bandwidth\n");
    printf("%-9s %-5s %3s | %9s %9s | %5s [%5s-%5s] | %5s %5s | %s\n", "type", "shape", "tok", "ggml_v2", "ggml",
           "v2/g", "lo", "hi", "v2%bw", "g%bw", "max rel diff");
    for (const TypePair & p : types) {
        Pool pool;
        bool have_pool = false;
        for (int shape = 0; shape < 2; shape++) {
            const std::vector<Mat> & mats = shape == 0 ? cache : layer;
            for (int N : {1, 32}) {
                char name[64];
                snprintf(name, sizeof name, "%s %s %d", p.name, shape == 0 ? "cache" : "layer", N);
                if (skip(name)) continue;
                if (!have_pool) pool = make_pool(p, w, K, M), have_pool = true;
                V2Side v2(p, mats, N, pool, act, threads);
                CurSide cur(p, mats, N, pool, act, threads);
                measure(p.name, shape == 0, N, v2, cur, pairs, pause_ms,
                        weight_bytes(mats, ggml_v2_type_size(p.v2), ggml_v2_blck_size(p.v2)),
                        weight_bytes(mats, ggml_type_size(p.cur), ggml_blck_size(p.cur)), bw);
            }
        }
    }

    // ggml_v1: split 4-bit rows against the current ggml's Q4_0 (repacked) and Q4_1
    for (int q41 = 0; q41 < 2; q41++) {
        const char * name = q41 ? "v1 Q4_1" : "v1 Q4_0";
        const TypePair p = {name, GGML_V2_TYPE_COUNT, true, q41 ? GGML_TYPE_Q4_1 : GGML_TYPE_Q4_0};
        Pool pool;
        bool have_pool = false;
        for (int shape = 0; shape < 2; shape++) {
            const std::vector<Mat> & mats = shape == 0 ? cache : layer;
            for (int N : {1, 32}) {
                char cname[64];
                snprintf(cname, sizeof cname, "%s %s %d", name, shape == 0 ? "cache" : "layer", N);
                if (skip(cname)) continue;
                if (!have_pool) {
                    pool.v2 = v1_split_rows(q41, w, K, M);
                    pool.cur.resize(ggml_row_size(p.cur, K) * M);
                    ggml_quantize_chunk(p.cur, w.data(), pool.cur.data(), 0, M, K, nullptr);
                    have_pool = true;
                }
                V1Side v1(q41 ? GGML_V1_TYPE_Q4_1 : GGML_V1_TYPE_Q4_0, mats, N, pool.v2, act, threads);
                CurSide cur(p, mats, N, pool, act, threads);
                measure(name, shape == 0, N, v1, cur, pairs, pause_ms, weight_bytes(mats, q41 ? 24 : 20, 32),
                        weight_bytes(mats, ggml_type_size(p.cur), ggml_blck_size(p.cur)), bw);
            }
        }
    }
    return 0;
}
