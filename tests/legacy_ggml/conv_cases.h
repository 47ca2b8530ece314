// Convolution and fused-kernel cases shared by the legacy libraries: the 1-d convolutions,
// fused attention and fused feed-forward against naive double loops, the same bits for 1, 2
// and 8 threads, and the checks of the kernels. L also carries the internal compute entry of
// the stride-2 convolution and its task phases.

#pragma once

#include <gtest/gtest.h>

#include "legacy_ggml/legacy_lib.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace legacy_ggml {

// Checks a library's 1-d convolution, fused attention and fused feed-forward kernels, reached
// through the static names of L. The comparison methods fill input tensors from a fixed seed,
// build one operation, compute it through run and compare the result with plain double arithmetic,
// then compute the same node again on 2 and 8 threads and expect equal floats. The reference gets
// the values read back from the tensors, so input rounding is not counted as kernel error. Each
// case creates its own context, so no state passes between them. The methods only use gtest
// assertions and register no test themselves.
template <class L>
struct ConvCases {
    using T = typename L::tensor;
    using C = typename L::context;

    static double h2d(float v) { return L::fp16_to_fp32(L::fp32_to_fp16(v)); }

    // fills t with random values; returns them as stored (fp16-rounded for F16)
    static std::vector<double> fill(T * t, std::mt19937 & rng, float scale = 1.0f) {
        // Each value is written and then read back, so v holds what the tensor kept. For an F16
        // tensor that is the rounded number, and the reference starts from the same input as the
        // kernel.
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<double> v(L::nelements(t));
        for (size_t i = 0; i < v.size(); i++) {
            const float x = u(rng);
            L::set_f32_1d(t, (int)i, x);
            v[i] = L::get_f32_1d(t, (int)i);
        }
        return v;
    }

    static std::vector<float> run(C * ctx, T * out, int threads) {
        // Each call builds a fresh graph over the same tensors and computes out again into its own
        // data. The result is therefore copied into r, or a later run with another thread count
        // would overwrite the values it is compared with.
        typename L::cgraph gf = L::build_forward(out);
        gf.thread_count = threads;
        L::graph_compute(ctx, &gf);
        std::vector<float> r(L::nelements(out));
        for (size_t i = 0; i < r.size(); i++)
            r[i] = L::get_f32_1d(out, (int)i);
        return r;
    }

    // out[i1][o] = sum_k sum_c a[i1][c][nh + k] * b[c][o*stride + k] with zero padding
    static std::vector<double> conv_ref(const std::vector<double> & a, const std::vector<double> & b, int nk, int cin,
                                        int cout, int n, int stride, bool f16) {
        // The kernel is centred on its position, so nk must be odd: nk = 5 gives nh = 2 and k from
        // -2 to 2.
        const int nh = nk / 2;
        // With stride 2 an odd length rounds down: n = 7 gives 3 outputs, centred on positions 0,
        // 2 and 4.
        const int nout = stride == 1 ? n : n / 2;
        std::vector<double> r((size_t)nout * cout, 0.0);
        for (int i1 = 0; i1 < cout; i1++) {
            for (int o = 0; o < nout; o++) {
                double s = 0;
                for (int k = -nh; k <= nh; k++) {
                    const int p = o * stride + k;
                    // Skipping a position outside the row is the zero padding. With nk = 3 and o =
                    // 0, k = -1 gives p = -1 and adds nothing.
                    if (p < 0 || p >= n)
                        continue;
                    for (int c = 0; c < cin; c++) {
                        // b is an F32 tensor even when the kernel is F16, so its values are
                        // rounded to half precision here to match the arithmetic of the F16 case.
                        const double bv = f16 ? h2d((float)b[(size_t)c * n + p]) : b[(size_t)c * n + p];
                        s += a[((size_t)i1 * cin + c) * nk + nh + k] * bv;
                    }
                }
                r[(size_t)i1 * nout + o] = s;
            }
        }
        return r;
    }

    static void against_direct_convolution() {
        struct Shape {
            // The shapes cover a single channel, 33 input channels, odd lengths 7 and 9 for the
            // rounding at stride 2, and a kernel of width 1 that needs no padding.
            int nk, cin, cout, n;
        } shapes[] = {{3, 1, 1, 8}, {3, 3, 5, 7}, {5, 33, 4, 9}, {1, 2, 3, 6}};
        for (const Shape & s : shapes) {
            for (int f16 = 0; f16 < 2; f16++) {
                for (int stride = 1; stride <= 2; stride++) {
                    SCOPED_TRACE("nk=" + std::to_string(s.nk) + " cin=" + std::to_string(s.cin) + " n=" +
                                 std::to_string(s.n) + (f16 ? " f16" : " f32") + " stride " + std::to_string(stride));
                    Ctx<L> cx;
                    // The seed depends on the shape alone, so both strides and both types draw the
                    // same numbers. The order of the fills matters too: a takes its values before
                    // b.
                    std::mt19937 rng(s.nk * 100 + s.cin);
                    T * a = L::new_tensor_3d(cx.ctx, f16 ? L::F16 : L::F32, s.nk, s.cin, s.cout);
                    T * b = L::new_tensor_2d(cx.ctx, L::F32, s.n, s.cin);
                    const std::vector<double> av = fill(a, rng), bv = fill(b, rng);
                    T * out = stride == 1 ? L::conv_1d_1s(cx.ctx, a, b) : L::conv_1d_2s(cx.ctx, a, b);
                    // These stop the method on a wrong shape, because the loop below indexes r1 by
                    // the size of the reference.
                    ASSERT_EQ(out->ne[0], stride == 1 ? s.n : s.n / 2);
                    ASSERT_EQ(out->ne[1], s.cout);
                    const std::vector<float> r1 = run(cx.ctx, out, 1);
                    const std::vector<double> want = conv_ref(av, bv, s.nk, s.cin, s.cout, s.n, stride, f16);
                    for (size_t i = 0; i < want.size(); i++)
                        EXPECT_NEAR(r1[i], want[i], 2e-5 * (1 + std::fabs(want[i])));
                    EXPECT_EQ(run(cx.ctx, out, 2), r1);
                    EXPECT_EQ(run(cx.ctx, out, 8), r1);
                }
            }
        }
    }

    // kernel [a, b, c] over [1, 2, 3]; stride 2 over 3 positions fills the ne10 / 2 outputs of the
    // result and nothing after them
    static void small_fixture_and_odd_stride_two() {
        Ctx<L> cx;
        T * k = L::new_tensor_3d(cx.ctx, L::F32, 3, 1, 1);
        T * x = L::new_tensor_2d(cx.ctx, L::F32, 3, 1);
        const float a = 0.5f, b = -2.0f, c = 3.0f;
        L::set_f32_1d(k, 0, a);
        L::set_f32_1d(k, 1, b);
        L::set_f32_1d(k, 2, c);
        for (int i = 0; i < 3; i++)
            L::set_f32_1d(x, i, (float)(i + 1));
        // With these weights the expected row is 4, 5.5, -5. All terms are exact in float, so
        // equality is used instead of a tolerance.
        EXPECT_EQ(run(cx.ctx, L::conv_1d_1s(cx.ctx, k, x), 1),
                  (std::vector<float>{b + 2 * c, a + 2 * b + 3 * c, 2 * a + 3 * b}));

        // the kernel run directly on a result row with guard values behind it
        T * out = L::conv_1d_2s(cx.ctx, k, x);
        // Three positions give 3 / 2 = 1 output, so only buf[0] belongs to the result and the
        // other seven floats are guards.
        ASSERT_EQ(out->ne[0], 1);
        std::vector<float> buf(8, 99.0f);
        // The tensor only borrows this memory; buf has to outlive both kernel calls.
        out->data = buf.data();
        // 4 * (96 + 160) = 1024 bytes of zeroed scratch space, supplied by hand because no graph
        // is computed here to provide it.
        std::vector<char> work(4 * (3 * 32 + (2 + 3) * 32));
        // Thread 0 of 1. Both phases get the same p and so the same work buffer, and the INIT call
        // has to come before the COMPUTE call.
        typename L::compute_params p = {L::TASK_INIT, 0, 1, work.size(), work.data()};
        L::compute_forward_conv_1d_2s(&p, k, x, out);
        p.phase = L::TASK_COMPUTE;
        L::compute_forward_conv_1d_2s(&p, k, x, out);
        EXPECT_EQ(buf[0], b + 2 * c);
        for (int i = 1; i < 8; i++)
            EXPECT_EQ(buf[i], 99.0f) << i;
    }

    // out[d][i] = sum_j softmax_j(sum_e k[e][j] q[e][i] / sqrt(D), masked) v[j][d], per head
    static std::vector<double> attn_ref(const std::vector<double> & q, const std::vector<double> & k,
                                        const std::vector<double> & v, int D, int N, int M, int H, bool masked) {
        // P is the number of keys that come before the first query. With N = 3 and M = 5, P = 2:
        // masked query 0 sees keys 0 to 2 and query 2 sees all five. P must not be negative, or a
        // row could have every key masked.
        const int P = M - N;
        std::vector<double> r((size_t)D * N * H);
        for (int h = 0; h < H; h++) {
            for (int i = 0; i < N; i++) {
                std::vector<double> s(M);
                double mx = -INFINITY;
                for (int j = 0; j < M; j++) {
                    double d = 0;
                    for (int e = 0; e < D; e++)
                        d += k[((size_t)h * M + j) * D + e] * q[((size_t)h * N + i) * D + e];
                    // A masked score of minus infinity becomes a weight of exactly 0 after exp.
                    s[j] = masked && j > P + i ? -INFINITY : d / std::sqrt((double)D);
                    mx = std::fmax(mx, s[j]);
                }
                // Subtracting the largest score makes the greatest exponent 0, so exp cannot
                // overflow, and the common factor cancels in the division by sum. Key 0 is never
                // masked when P >= 0, so mx is finite.
                double sum = 0;
                for (int j = 0; j < M; j++)
                    sum += (s[j] = std::exp(s[j] - mx));
                for (int d = 0; d < D; d++) {
                    double o = 0;
                    // v is stored with the M keys contiguous for each d, unlike q and k, whose
                    // rows are the D components of one position.
                    for (int j = 0; j < M; j++)
                        o += s[j] / sum * v[((size_t)h * D + d) * M + j];
                    r[((size_t)h * N + i) * D + d] = o;
                }
            }
        }
        return r;
    }

    static void flash_attn_against_naive_softmax_attention() {
        struct Shape {
            // M is at least N in each shape, as the mask needs. N = M = 4 gives P = 0, a plain
            // causal mask.
            int D, N, M, H;
        } shapes[] = {{12, 3, 5, 2}, {16, 4, 4, 1}, {40, 2, 7, 3}, {8, 1, 1, 1}};
        for (const Shape & s : shapes) {
            for (int f16 = 0; f16 < 2; f16++) {
                for (int masked = 0; masked < 2; masked++) {
                    SCOPED_TRACE("D=" + std::to_string(s.D) + " N=" + std::to_string(s.N) +
                                 " M=" + std::to_string(s.M) + (f16 ? " f16" : " f32") + (masked ? " masked" : ""));
                    Ctx<L> cx;
                    std::mt19937 rng(s.D + s.M);
                    const typename L::type ty = f16 ? L::F16 : L::F32;
                    T * q = L::new_tensor_3d(cx.ctx, ty, s.D, s.N, s.H);
                    T * k = L::new_tensor_3d(cx.ctx, ty, s.D, s.M, s.H);
                    T * v = L::new_tensor_3d(cx.ctx, ty, s.M, s.D, s.H);
                    const std::vector<double> qv = fill(q, rng, 2.0f), kv = fill(k, rng, 2.0f), vv = fill(v, rng);
                    T * out = L::flash_attn(cx.ctx, q, k, v, masked != 0);
                    const std::vector<float> r1 = run(cx.ctx, out, 1);
                    const std::vector<double> want = attn_ref(qv, kv, vv, s.D, s.N, s.M, s.H, masked != 0);
                    // The tolerance is absolute, and twice as wide for F16 inputs.
                    for (size_t i = 0; i < want.size(); i++)
                        EXPECT_NEAR(r1[i], want[i], f16 ? 4e-3 : 2e-3);
                    EXPECT_EQ(run(cx.ctx, out, 2), r1);
                    EXPECT_EQ(run(cx.ctx, out, 8), r1);
                    // With one key the softmax weight is exactly 1, so the F32 output must equal v
                    // bit for bit in value, without a tolerance.
                    if (s.M == 1 && !f16) {
                        for (int d = 0; d < s.D; d++)
                            EXPECT_EQ(r1[d], (float)vv[d]);  // weight 1
                    }
                }
            }
        }
    }

    static void flash_ff_against_naive_feed_forward() {
        const int D = 10, M = 6, R = 3, Z = 2;
        Ctx<L> cx;
        std::mt19937 rng(11);
        T * a = L::new_tensor_3d(cx.ctx, L::F16, D, R, Z);
        T * b0 = L::new_tensor_3d(cx.ctx, L::F16, D, M, Z);
        T * b1 = L::new_tensor_1d(cx.ctx, L::F32, M);
        T * c0 = L::new_tensor_3d(cx.ctx, L::F16, M, D, Z);
        T * c1 = L::new_tensor_1d(cx.ctx, L::F32, D);
        const auto av = fill(a, rng), b0v = fill(b0, rng), b1v = fill(b1, rng), c0v = fill(c0, rng),
                   c1v = fill(c1, rng);
        T * out = L::flash_ff(cx.ctx, a, b0, b1, c0, c1);
        const std::vector<float> r1 = run(cx.ctx, out, 1);
        for (int z = 0; z < Z; z++) {
            for (int r = 0; r < R; r++) {
                std::vector<double> hid(M);
                for (int m = 0; m < M; m++) {
                    // The biases b1 and c1 are one-dimensional and are reused for each row r and
                    // each z, while the weight matrices b0 and c0 have a slice per z.
                    double s = b1v[m];
                    for (int d = 0; d < D; d++)
                        s += b0v[((size_t)z * M + m) * D + d] * av[((size_t)z * R + r) * D + d];
                    // The tanh form of GELU, applied to the hidden value after its bias has been
                    // added.
                    const double g = 0.5 * s * (1 + std::tanh(std::sqrt(2 / M_PI) * (s + 0.044715 * s * s * s)));
                    hid[m] = g;
                }
                for (int d = 0; d < D; d++) {
                    double o = c1v[d];
                    for (int m = 0; m < M; m++)
                        o += c0v[((size_t)z * D + d) * M + m] * hid[m];
                    EXPECT_NEAR(r1[((size_t)z * R + r) * D + d], o, 1e-2) << z << " " << r << " " << d;
                }
            }
        }
        EXPECT_EQ(run(cx.ctx, out, 2), r1);
        EXPECT_EQ(run(cx.ctx, out, 8), r1);
    }

    static void checks() {
        // The threadsafe style runs the death test in a freshly started process instead of
        // continuing from a bare fork, which matters once graph computations may have used
        // threads. Each statement builds its own context inside that child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A kernel of width 2 has no centre, so the odd-width check must end the process.
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * k = L::new_tensor_3d(cx.ctx, L::F32, 2, 1, 1);
                T * x = L::new_tensor_2d(cx.ctx, L::F32, 4, 1);
                run(cx.ctx, L::conv_1d_1s(cx.ctx, k, x), 1);
            },
            std::string(L::ASSERT_AT) + "ne00 % 2 == 1");
        // Four queries against three keys give P = 3 - 4 = -1.
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * q = L::new_tensor_2d(cx.ctx, L::F32, 8, 4);
                T * k = L::new_tensor_2d(cx.ctx, L::F32, 8, 3);
                T * v = L::new_tensor_2d(cx.ctx, L::F32, 3, 8);
                run(cx.ctx, L::flash_attn(cx.ctx, q, k, v, true), 1);
            },
            "P >= 0");
        // b1 has a second dimension of 2, where a single bias row is required.
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * a = L::new_tensor_2d(cx.ctx, L::F16, 4, 2);
                T * b0 = L::new_tensor_2d(cx.ctx, L::F16, 4, 3);
                T * b1 = L::new_tensor_2d(cx.ctx, L::F32, 3, 2);
                T * c0 = L::new_tensor_2d(cx.ctx, L::F16, 3, 4);
                T * c1 = L::new_tensor_1d(cx.ctx, L::F32, 4);
                run(cx.ctx, L::flash_ff(cx.ctx, a, b0, b1, c0, c1), 1);
            },
            "neb11 == 1");
        // Marking the kernel as a parameter asks for gradients. There is no run call here, so the
        // assertion has to fire while the convolution node is being built.
        EXPECT_DEATH(
            {
                Ctx<L> cx;
                T * k = L::new_tensor_3d(cx.ctx, L::F32, 3, 1, 1);
                T * x = L::new_tensor_2d(cx.ctx, L::F32, 4, 1);
                L::set_param(cx.ctx, k);
                L::conv_1d_1s(cx.ctx, k, x);
            },
            std::string(L::ASSERT_AT) + "false");
    }
};

} // namespace legacy_ggml
