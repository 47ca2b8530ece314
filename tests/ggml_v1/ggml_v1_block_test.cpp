// One GPT-2-style transformer block built the way the first-generation runtime builds it (layer
// norms, causal attention over an fp16 key/value memory with earlier positions, GELU MLP,
// transposed weight views), against a double-precision reference.
#include "ggml_v1_test_util.h"

#include <algorithm>

using namespace v1t;

namespace {

// The head size hd is 16 and n_ff is 256. The quantized matrices have rows of 3 * 64 = 192 and 256
// values, both whole numbers of 32-value blocks; keep that when changing these sizes.
constexpr int n_embd = 64, n_head = 4, hd = n_embd / n_head, n_ff = 4 * n_embd;
// Three new tokens follow two remembered ones, so attention sees M = 5 positions, and the memory
// has room for 8.
constexpr int n_ctx = 8, n_past = 2, N = 3, M = n_past + N;

using Mat = std::vector<std::vector<double>>; // [token][feature]

Mat layer_norm(const Mat & x, const ggml_v1_tensor * g, const ggml_v1_tensor * b) {
    Mat y = x;
    for (size_t t = 0; t < x.size(); ++t) {
        const size_t n = x[t].size();
        double mean = 0, var = 0;
        for (double v : x[t]) mean += v;
        mean /= n;
        for (double v : x[t]) var += (v - mean) * (v - mean);
        var /= n;
        for (size_t i = 0; i < n; ++i) {
            // The variance is divided by n, not n - 1, and 1e-5 is added under the root, so a
            // constant row gives zeros instead of dividing by zero. Gain and bias are applied per
            // feature.
            y[t][i] = (x[t][i] - mean) / std::sqrt(var + 1e-5) * stored_value(g, (int) i, 0) + stored_value(b, (int) i, 0);
        }
    }
    return y;
}

// y = W x + b for a weight stored with one row per output (row_major) or one row per input.
Mat linear(const Mat & x, const ggml_v1_tensor * w, bool row_major, const ggml_v1_tensor * b, int n_out) {
    Mat y(x.size(), std::vector<double>(n_out));
    for (size_t t = 0; t < x.size(); ++t) {
        for (int j = 0; j < n_out; ++j) {
            double s = stored_value(b, j, 0);
            for (size_t i = 0; i < x[t].size(); ++i) {
                // stored_value takes the index along ne[0] first. A row-major weight runs over
                // inputs there, the other kind over outputs. Since the weights are read as stored,
                // rounding from quantizing them is in the reference too and doesn't count as
                // error.
                s += (row_major ? stored_value(w, (int) i, j) : stored_value(w, j, (int) i)) * x[t][i];
            }
            y[t][j] = s;
        }
    }
    return y;
}

ggml_v1_tensor * affine(ggml_v1_context * c, ggml_v1_tensor * h, ggml_v1_tensor * g, ggml_v1_tensor * b) {
    // The one-dimensional gain and bias are repeated to the shape of h before use, because these
    // element-wise operations need equal shapes. This is the last step of layer_norm in graph
    // form.
    return ggml_v1_add(c, ggml_v1_mul(c, ggml_v1_repeat(c, g, h), h), ggml_v1_repeat(c, b, h));
}

ggml_v1_tensor * bias_add(ggml_v1_context * c, ggml_v1_tensor * h, ggml_v1_tensor * b) {
    return ggml_v1_add(c, h, ggml_v1_repeat(c, b, h));
}

} // namespace

TEST(GgmlV1Block, Gpt2BlockMatchesDoubleReference) {
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Ctx c(16 << 20);
        // The seed is the same for each thread count, and the draws follow the order of the calls
        // below, so all three runs compute the same block.
        std::mt19937 rng(11);

        auto vec = [&](int n, float lo, float hi) {
            ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, n);
            fill_uniform(t, rng, lo, hi);
            return t;
        };
        ggml_v1_tensor * ln1_g = vec(n_embd, 0.8f, 1.2f);
        ggml_v1_tensor * ln1_b = vec(n_embd, -0.1f, 0.1f);
        ggml_v1_tensor * ln2_g = vec(n_embd, 0.8f, 1.2f);
        ggml_v1_tensor * ln2_b = vec(n_embd, -0.1f, 0.1f);
        // weights as the first-generation files store them: attention and MLP-in matrices with
        // one row per input (taken through a transposed view), the MLP-out matrix row-major
        ggml_v1_tensor * w_qkv = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 3 * n_embd, n_embd);
        ggml_v1_tensor * w_proj = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, n_embd, n_embd);
        ggml_v1_tensor * w_fc = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_1, n_ff, n_embd);
        ggml_v1_tensor * w_out = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, n_ff, n_embd);
        fill_q4(w_qkv, rng, 0.04f);
        fill_uniform(w_proj, rng, -0.2f, 0.2f);
        fill_q4(w_fc, rng, 0.03f);
        fill_uniform(w_out, rng, -0.1f, 0.1f);
        ggml_v1_tensor * b_qkv = vec(3 * n_embd, -0.1f, 0.1f);
        ggml_v1_tensor * b_proj = vec(n_embd, -0.1f, 0.1f);
        ggml_v1_tensor * b_fc = vec(n_ff, -0.1f, 0.1f);
        ggml_v1_tensor * b_out = vec(n_embd, -0.1f, 0.1f);

        // Both memories are flat: position p starts at element p * n_embd, and positions after the
        // filled part stay zero until the graph writes them.
        ggml_v1_tensor * key_memory = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, n_embd * n_ctx);
        ggml_v1_tensor * value_memory = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, n_embd * n_ctx);
        ggml_v1_set_zero(key_memory);
        ggml_v1_set_zero(value_memory);
        {
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            // Fills the first 2 * 64 = 128 halves of both memories, standing in for two tokens
            // evaluated earlier.
            for (int i = 0; i < n_past * n_embd; ++i) {
                ((uint16_t *) key_memory->data)[i] = ggml_v1_fp32_to_fp16(d(rng));
                ((uint16_t *) value_memory->data)[i] = ggml_v1_fp32_to_fp16(d(rng));
            }
        }

        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n_embd, N);
        fill_uniform(x, rng, -1.0f, 1.0f);

        // reference inputs, read before the graph writes into the memories
        Mat X(N, std::vector<double>(n_embd));
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < n_embd; ++i) X[t][i] = stored_value(x, i, t);
        // Rows 0 and 1 come from the preset memories here. Rows 2 to 4 stay zero until the
        // reference has computed its own keys and values.
        Mat Kmem(M, std::vector<double>(n_embd)), Vmem(M, std::vector<double>(n_embd));
        for (int p = 0; p < n_past; ++p)
            for (int i = 0; i < n_embd; ++i) {
                Kmem[p][i] = half_to_double(((uint16_t *) key_memory->data)[p * n_embd + i]);
                Vmem[p][i] = half_to_double(((uint16_t *) value_memory->data)[p * n_embd + i]);
            }

        // ---- the graph ----
        ggml_v1_cgraph gf;
        // The graph is extended piece by piece, so its node and leaf counts must start at zero; an
        // uninitialized struct would make the first expansion append at a random index.
        std::memset(&gf, 0, sizeof(gf));
        gf.n_threads = threads;

        ggml_v1_tensor * h = affine(c, ggml_v1_norm(c, x), ln1_g, ln1_b);
        // The stored matrix is [192, 64]; transposed it is [64, 192], which times h of [64, 3]
        // gives 192 values per token: query, key and value side by side.
        ggml_v1_tensor * qkv = bias_add(c, ggml_v1_mul_mat(c, ggml_v1_transpose(c, w_qkv), h), b_qkv);
        ggml_v1_tensor * q = ggml_v1_view_2d(c, qkv, n_embd, N, qkv->nb[1], 0);
        // Keys begin 64 floats (256 bytes) into each token's row and values at 512. The views keep
        // the full row stride of 768 bytes, so they are not contiguous.
        ggml_v1_tensor * k = ggml_v1_view_2d(c, qkv, n_embd, N, qkv->nb[1], sizeof(float) * n_embd);
        ggml_v1_tensor * v = ggml_v1_view_2d(c, qkv, n_embd, N, qkv->nb[1], 2 * sizeof(float) * n_embd);
        {
            // The window starts after the past: 2 bytes * 64 * 2 = 256 bytes in, and covers the
            // three new positions.
            ggml_v1_tensor * kv = ggml_v1_view_1d(c, key_memory, N * n_embd, ggml_v1_element_size(key_memory) * n_embd * n_past);
            ggml_v1_tensor * vv = ggml_v1_view_1d(c, value_memory, N * n_embd, ggml_v1_element_size(value_memory) * n_embd * n_past);
            // These copies must enter the graph before the nodes that use attention. The later
            // views of the whole memory have no link to them, so only the order of insertion makes
            // the new keys and values arrive before they are read.
            ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(c, k, kv));
            ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(c, v, vv));
        }
        // The copy packs the strided queries and splits them into heads as [16, 4, 3]; the
        // permutation then gives [16, 3, 4], so each head is its own matrix.
        ggml_v1_tensor * Q = ggml_v1_permute(c, ggml_v1_cpy(c, q, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, hd, n_head, N)), 0, 2, 1, 3);
        ggml_v1_tensor * K = ggml_v1_permute(
            c, ggml_v1_reshape_3d(c, ggml_v1_view_1d(c, key_memory, M * n_embd, 0), hd, n_head, M), 0, 2, 1, 3);
        // K is [16, 5, 4], so the product is [5, 3, 4]: for each head, one row of five scores per
        // new token.
        ggml_v1_tensor * KQ = ggml_v1_mul_mat(c, K, Q);
        ggml_v1_tensor * KQ_scaled = ggml_v1_scale(c, KQ, ggml_v1_new_f32(c, 1.0f / sqrtf(float(n_embd) / n_head)));
        // In row t the columns after n_past + t become minus infinity: token 0 loses positions 3
        // and 4, token 2 loses none.
        ggml_v1_tensor * KQ_masked = ggml_v1_diag_mask_inf(c, KQ_scaled, n_past);
        ggml_v1_tensor * KQ_soft = ggml_v1_soft_max(c, KQ_masked);
        // Positions move to the first axis, giving [5, 16, 4] with strides of 128 and 2 bytes. No
        // copy is made, so the product below has to work on transposed halves.
        ggml_v1_tensor * V_trans = ggml_v1_permute(
            c, ggml_v1_reshape_3d(c, ggml_v1_view_1d(c, value_memory, M * n_embd, 0), hd, n_head, M), 1, 2, 0, 3);
        ASSERT_LT(V_trans->nb[1], V_trans->nb[0]); // the transposed F16 path, head size 16
        ggml_v1_tensor * KQV = ggml_v1_mul_mat(c, V_trans, KQ_soft);
        // Puts heads next to tokens again and copies the result into packed rows of 64, joining
        // the four heads of each token.
        ggml_v1_tensor * attn =
            ggml_v1_cpy(c, ggml_v1_permute(c, KQV, 0, 2, 1, 3), ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, n_embd, N));
        ggml_v1_tensor * cur = bias_add(c, ggml_v1_mul_mat(c, ggml_v1_transpose(c, w_proj), attn), b_proj);
        ggml_v1_tensor * r = ggml_v1_add(c, cur, x);
        ggml_v1_tensor * f = affine(c, ggml_v1_norm(c, r), ln2_g, ln2_b);
        f = ggml_v1_gelu(c, bias_add(c, ggml_v1_mul_mat(c, ggml_v1_transpose(c, w_fc), f), b_fc));
        f = bias_add(c, ggml_v1_mul_mat(c, w_out, f), b_out);
        ggml_v1_tensor * out = ggml_v1_add(c, f, r);
        // Appends everything not yet in the graph; the two memory copies stay ahead of it.
        ggml_v1_build_forward_expand(&gf, out);
        ggml_v1_graph_compute(c, &gf);
        ASSERT_EQ(out->ne[0], n_embd);
        ASSERT_EQ(out->ne[1], N);

        // ---- the reference ----
        const Mat H = layer_norm(X, ln1_g, ln1_b);
        const Mat QKV = linear(H, w_qkv, false, b_qkv, 3 * n_embd);
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < n_embd; ++i) {
                // the memories hold fp16
                Kmem[n_past + t][i] = half_to_double(ggml_v1_fp32_to_fp16((float) QKV[t][n_embd + i]));
                // The copy into the memory rounds to half, so the reference rounds as well;
                // without this its attention would use more exact keys and values than the graph.
                Vmem[n_past + t][i] = half_to_double(ggml_v1_fp32_to_fp16((float) QKV[t][2 * n_embd + i]));
            }
        Mat A(N, std::vector<double>(n_embd, 0.0));
        const double scale = 1.0 / std::sqrt((double) n_embd / n_head);
        for (int hh = 0; hh < n_head; ++hh) {
            for (int t = 0; t < N; ++t) {
                std::vector<double> s(M);
                double mx = -INFINITY;
                for (int p = 0; p < M; ++p) {
                    double dot = 0;
                    for (int d = 0; d < hd; ++d) dot += QKV[t][hh * hd + d] * Kmem[p][hh * hd + d];
                    // The same causal rule as the graph's mask, with the score scaled by 1 /
                    // sqrt(16) = 0.25.
                    s[p] = p > n_past + t ? -INFINITY : dot * scale;
                    mx = std::max(mx, s[p]);
                }
                double sum = 0;
                // Taking off the largest score keeps the exponentials at or below 1, and a masked
                // score gives exactly 0. Position 0 is visible to each token, so the largest score
                // is finite.
                for (int p = 0; p < M; ++p) sum += (s[p] = std::exp(s[p] - mx));
                for (int d = 0; d < hd; ++d) {
                    double o = 0;
                    for (int p = 0; p < M; ++p) o += s[p] / sum * Vmem[p][hh * hd + d];
                    A[t][hh * hd + d] = o;
                }
            }
        }
        Mat R = linear(A, w_proj, false, b_proj, n_embd);
        // R includes the residual from here on: it feeds the second layer norm and is added again
        // to the MLP output in the final comparison.
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < n_embd; ++i) R[t][i] += X[t][i];
        Mat F = linear(layer_norm(R, ln2_g, ln2_b), w_fc, false, b_fc, n_ff);
        // This is the tanh approximation of GELU, with 0.79788... = sqrt(2 / pi), not the erf
        // form. The two differ slightly, so the reference must use this one.
        for (auto & row : F)
            for (auto & v : row) v = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * v * (1.0 + 0.044715 * v * v)));
        Mat O = linear(F, w_out, true, b_out, n_embd);

        double max_err = 0, max_abs = 0;
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < n_embd; ++i) {
                const double want = O[t][i] + R[t][i];
                const double got = stored_value(out, i, t);
                max_err = std::max(max_err, std::fabs(got - want));
                max_abs = std::max(max_abs, std::fabs(want));
            }
        // The error bound below is absolute, so it would mean little if the outputs were all near
        // zero.
        EXPECT_GT(max_abs, 0.5);
        // the half-precision cache, weights' products (inputs rounded to half), softmax and GELU tables:
        // each 2^-11 to 2^-9 of its value, a dozen of them on an output's path: 1e-2 of outputs near 1
        EXPECT_LT(max_err, 1e-2) << "largest output " << max_abs;

        // the new keys and values landed in the memories at positions n_past..
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < n_embd; i += 7) {
                // stored in half (2^-11 of values near 1) after a float product: four half steps
                EXPECT_NEAR(half_to_double(((uint16_t *) key_memory->data)[(n_past + t) * n_embd + i]), Kmem[n_past + t][i], 2e-3);
                EXPECT_NEAR(half_to_double(((uint16_t *) value_memory->data)[(n_past + t) * n_embd + i]), Vmem[n_past + t][i], 2e-3);
            }
    }
}
