// Benchmark: ggml_v2 matrix products against the pinned current ggml, same shapes and threads.
//
//   bench_ggml_v2 [threads] [repetitions]
//
// 4096 x 4096 weights in Q4_0, Q5_1, Q8_0 and F16 times an F32 activation of 1 token
// (matrix-vector) and of 32 tokens (matrix-matrix). The two libraries run alternately, so both
// see the same machine load; printed are the median and the best time per product of each and
// the ratios ggml_v2 / ggml (below 1: ggml_v2 is faster). Each case runs as a graph holding one
// product and as a graph of 16 products: ggml_v2 starts its worker threads once per graph
// computation, so a one-product graph carries the whole thread start-up.

#include "ggml_v2.h"

#include "ggml.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double> & v) {
    return *std::min_element(v.begin(), v.end());
}

struct Pair {
    const char * name;
    ggml_v2_type v2;
    ggml_type cur;
};

struct V2Case {
    ggml_v2_context * ctx = nullptr;
    ggml_v2_cgraph * g = nullptr;
    ggml_v2_tensor * out = nullptr;

    V2Case(const Pair & p, const std::vector<float> & w, const std::vector<float> & x, int K, int M, int N, int threads,
           int G) {
        const size_t wbytes = (size_t)K * M * ggml_v2_type_size(p.v2) / ggml_v2_blck_size(p.v2);
        const size_t mem = wbytes + (size_t)G * ((size_t)K * N * 4 + (size_t)M * N * 4 + 4096) + (size_t)K * N * 4 +
                           (1 << 20);
        ctx = ggml_v2_init({mem, nullptr, false});
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, p.v2, K, M);
        if (p.v2 == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(w.data(), (ggml_v2_fp16_t *)a->data, (size_t)K * M);
        } else {
            const quantize_fns_t f = ggml_v2_get_quantize_fns(p.v2);
            for (int r = 0; r < M; r++) {
                f.quantize_row_q(w.data() + (size_t)r * K, (char *)a->data + (size_t)r * a->nb[1], K);
            }
        }
        g = new ggml_v2_cgraph;
        memset(g, 0, sizeof(*g));
        for (int i = 0; i < G; i++) {
            ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, N);
            memcpy(b->data, x.data(), (size_t)K * N * 4);
            ggml_v2_tensor * c = ggml_v2_mul_mat(ctx, a, b);
            if (i == 0) out = c;
            ggml_v2_build_forward_expand(g, c);
        }
        g->thread_count = threads;
        ggml_v2_graph_compute(ctx, g); // warm-up, creates the work buffer
    }
    void run() { ggml_v2_graph_compute(ctx, g); }
    ~V2Case() {
        delete g;
        ggml_v2_free(ctx);
    }
};

struct CurCase {
    ggml_context * ctx = nullptr;
    ggml_cgraph * gf = nullptr;
    ggml_cplan plan;
    std::vector<uint8_t> work;
    ggml_tensor * out = nullptr;

    CurCase(const Pair & p, const std::vector<float> & w, const std::vector<float> & x, int K, int M, int N, int threads,
            int G) {
        const size_t mem = ggml_row_size(p.cur, K) * M + (size_t)G * ((size_t)K * N * 4 + (size_t)M * N * 4 + 4096) +
                           (8 << 20);
        ggml_init_params ip = {mem, nullptr, false};
        ctx = ggml_init(ip);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, p.cur, K, M);
        ggml_quantize_chunk(p.cur, w.data(), a->data, 0, M, K, nullptr);
        gf = ggml_new_graph(ctx);
        for (int i = 0; i < G; i++) {
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
            memcpy(b->data, x.data(), (size_t)K * N * 4);
            ggml_tensor * c = ggml_mul_mat(ctx, a, b);
            if (i == 0) out = c;
            ggml_build_forward_expand(gf, c);
        }
        plan = ggml_graph_plan(gf, threads, nullptr);
        work.resize(plan.work_size + 64);
        plan.work_data = work.data();
        run();
    }
    void run() { ggml_graph_compute(gf, &plan); }
    ~CurCase() { ggml_free(ctx); }
};

} // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int reps = argc > 2 ? atoi(argv[2]) : 30;
    const int K = 4096, M = 4096;

    SetQuantsUnshuffled(true); // newer nibble layout, as the later model files have it
    ggml_cpu_init();

    std::mt19937 rng(42);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> w((size_t)K * M);
    for (auto & v : w) v = nd(rng) * 0.02f;
    std::vector<float> x((size_t)K * 32);
    for (auto & v : x) v = nd(rng);

    const Pair pairs[] = {
        {"Q4_0", GGML_V2_TYPE_Q4_0, GGML_TYPE_Q4_0},
        {"Q5_1", GGML_V2_TYPE_Q5_1, GGML_TYPE_Q5_1},
        {"Q8_0", GGML_V2_TYPE_Q8_0, GGML_TYPE_Q8_0},
        {"F16", GGML_V2_TYPE_F16, GGML_TYPE_F16},
    };

    printf("ggml_v2 vs current ggml: %dx%d weights, %d threads, %d alternating runs, ms per product\n", K, M, threads,
           reps);
    printf("%-5s %6s %8s | %9s %9s %6s | %9s %9s %6s | %s\n", "type", "tokens", "products", "v2 med", "ggml med",
           "ratio", "v2 best", "ggml best", "ratio", "out[0] v2 / ggml");
    for (const Pair & p : pairs) {
        for (int N : {1, 32}) {
            for (int G : {1, 16}) {
                V2Case v2(p, w, x, K, M, N, threads, G);
                CurCase cur(p, w, x, K, M, N, threads, G);
                const int r = N == 1 ? reps : std::max(5, reps / 4);
                std::vector<double> tv, tc;
                for (int i = 0; i < r; i++) {
                    double t0 = now_ms();
                    v2.run();
                    tv.push_back((now_ms() - t0) / G);
                    t0 = now_ms();
                    cur.run();
                    tc.push_back((now_ms() - t0) / G);
                }
                printf("%-5s %6d %8d | %9.3f %9.3f %6.2f | %9.3f %9.3f %6.2f | %.4f / %.4f\n", p.name, N, G, median(tv),
                       median(tc), median(tv) / median(tc), best(tv), best(tc), best(tv) / best(tc),
                       ((float *)v2.out->data)[0], ((float *)cur.out->data)[0]);
                fflush(stdout);
            }
        }
    }
    return 0;
}
