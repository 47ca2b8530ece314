// Measuring pieces every benchmark program may use, with no dependency on the host interface: this
// program's own clock, the median and range of a set of figures, and the machine's read bandwidth.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qlmk_bench {

using clk = std::chrono::steady_clock;
inline double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

// Read bandwidth in bytes per second with `threads` threads, each summing its share of a buffer far
// larger than the last-level cache; the best of a few passes.
inline double read_bandwidth(int threads, size_t bytes = size_t(1) << 30) {
    std::vector<uint64_t> buf(bytes / 8);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = i;
    std::atomic<uint64_t> sink{0};
    double best = 0;
    for (int pass = 0; pass < 4; ++pass) {
        auto t0 = clk::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t]() {
                const size_t lo = buf.size() * t / threads, hi = buf.size() * (t + 1) / threads;
                uint64_t a = 0, b = 0, c = 0, d = 0;
                for (size_t i = lo; i + 4 <= hi; i += 4) {
                    a += buf[i];
                    b += buf[i + 1];
                    c += buf[i + 2];
                    d += buf[i + 3];
                }
                sink += a + b + c + d;
            });
        }
        for (auto & th : ts) th.join();
        best = std::max(best, bytes / secs(t0, clk::now()));
    }
    return best;
}

}  // namespace qlmk_bench
