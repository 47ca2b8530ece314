// Measuring pieces every benchmark program may use, with no dependency on the host interface: this
// program's own clock, the median and range of a set of figures, the one way ratios are printed,
// and the machine's read bandwidth.
#pragma once

#include <immintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qlmk_bench {

using clk = std::chrono::steady_clock;
inline double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Processor seconds this process has used (every thread, user and system). On a machine shared with
// other work, a phase's processor time moves far less than its wall time: a worker that waits for a
// descheduled one spins, a descheduled one costs nothing.
inline double cpu_secs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

struct Spread {
    double median = 0, lo = 0, hi = 0;
};
inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double med = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    return {med, v.front(), v.back()};
}

// Every benchmark states a comparison as one side's time over the other's, named on the line:
// "qlmk/llama.cpp time = 1.070 (0.981-1.102; lower is faster)". ratios are paired time ratios.
inline std::string time_ratio(const char * num, const char * den, const std::vector<double> & ratios) {
    const Spread s = spread(ratios);
    char buf[160];
    snprintf(buf, sizeof buf, "%s/%s time = %.3f (%.3f-%.3f; lower is faster)", num, den, s.median, s.lo, s.hi);
    return buf;
}
inline std::string time_ratio(const char * num, const char * den, double ratio) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s/%s time = %.3f (lower is faster)", num, den, ratio);
    return buf;
}

// Sums of one thread's share of the buffer in 256-bit lanes, four loads of 32 bytes in flight.
__attribute__((target("avx2"))) inline uint64_t read_share(const uint64_t * p, size_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a = _mm256_add_epi64(a, _mm256_load_si256((const __m256i *)(p + i)));
        b = _mm256_add_epi64(b, _mm256_load_si256((const __m256i *)(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_load_si256((const __m256i *)(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_load_si256((const __m256i *)(p + i + 12)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256((__m256i *)lanes, _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) s += p[i];
    return s;
}

// Read bandwidth in bytes per second with `threads` threads, each reading its share of a buffer far
// larger than the last-level cache with 256-bit loads (as the products read their weights); each
// thread first writes its own share, so its pages are placed as the thread's own. The best of a
// few passes.
inline double read_bandwidth(int threads, size_t bytes = size_t(1) << 30) {
    if (threads < 1) threads = 1;
    const size_t n = bytes / 8;
    uint64_t * buf = static_cast<uint64_t *>(std::aligned_alloc(64, (n * 8 + 63) / 64 * 64));
    if (buf == nullptr) return 0;
    // shares of whole 64-byte lines, so every share starts aligned
    auto lo_of = [&](int t) { return n / 8 * t / threads * 8; };
    auto hi_of = [&](int t) { return t + 1 == threads ? n : n / 8 * (t + 1) / threads * 8; };
    std::atomic<uint64_t> sink{0};
    auto run = [&](bool fill) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t]() {
                const size_t lo = lo_of(t), hi = hi_of(t);
                if (fill) {
                    for (size_t i = lo; i < hi; ++i) buf[i] = i;
                } else {
                    sink += read_share(buf + lo, hi - lo);
                }
            });
        }
        for (auto & th : ts) th.join();
    };
    run(true);
    double best = 0;
    for (int pass = 0; pass < 6; ++pass) {
        const auto t0 = clk::now();
        run(false);
        best = std::max(best, (double)(n * 8) / secs(t0, clk::now()));
    }
    std::free(buf);
    if (sink.load() == 1) std::fputc(' ', stderr);  // keeps the sums
    return best;
}

}  // namespace qlmk_bench
