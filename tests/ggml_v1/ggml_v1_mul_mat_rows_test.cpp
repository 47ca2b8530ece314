// ggml_v1 row-major products of split 4-bit rows: with as many rows as the kernel takes at once and with
// leftovers (row counts around 32, 16, 8 and 4), and against many columns (panels of 32 and 16 rows with
// the columns decoded once, values in segments, columns eight, four, two and one at a time); several matrices;
// 1, 2 and 8 threads and a second run with new columns. Every result has the bits of the in-order float
// sum of its row's per-byte terms against the split row the kernel's own quantizer made of the column
// (read back from the work area of the product).
#include "ggml_v1_test_util.h"

using namespace v1t;

namespace {

// sum <- sum + (x0*y0 + x1*y1) over the bytes of every block, each a separate float operation
float in_order_dot(bool q41, const uint8_t * x, const uint8_t * y, int n) {
    float sum = 0.0f;
    for (int i = 0; i + 1 < n / 32 * 32; i += 2) {
        const float x0 = split_value(q41, x, n, i), x1 = split_value(q41, x, n, i + 1);
        const float y0 = split_value(q41, y, n, i), y1 = split_value(q41, y, n, i + 1);
        const float p0 = x0 * y0;
        const float p1 = x1 * y1;
        const float t = p0 + p1;
        sum = sum + t;
    }
    return sum;
}

struct Case {
    ggml_v1_type type;
    int K, M, N, B;
};

void expect_every_rows_sum(const std::vector<Case> & cases) {
    for (const auto & cs : cases) {
        const bool q41 = cs.type == GGML_V1_TYPE_Q4_1;
        SCOPED_TRACE(testing::Message() << (q41 ? "Q4_1" : "Q4_0") << " K=" << cs.K << " M=" << cs.M << " N=" << cs.N
                                        << " B=" << cs.B);
        Ctx c(8 << 20);
        std::mt19937 rng(cs.K * 7 + cs.M);
        ggml_v1_tensor * a = ggml_v1_new_tensor_3d(c, cs.type, cs.K, cs.M, cs.B);
        fill_q4(a, rng);
        ggml_v1_tensor * b = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, cs.K, cs.N, cs.B);
        fill_uniform(b, rng);
        const size_t row = a->nb[1];
        for (int threads : {1, 2, 8, 2}) {
            fill_uniform(b, rng);  // new columns every run
            ggml_v1_tensor * r = ggml_v1_mul_mat(c, a, b);
            ggml_v1_cgraph * g = compute(c, r, threads);
            // the quantized columns stay in the work area: one split row per src1 row, in order
            ASSERT_NE(g->work_tensor, nullptr);
            const uint8_t * qy = (const uint8_t *) g->work_tensor->data;
            const std::vector<float> got = floats(r);
            for (int ib = 0; ib < cs.B; ++ib) {
                for (int n = 0; n < cs.N; ++n) {
                    for (int m = 0; m < cs.M; ++m) {
                        const uint8_t * x = (const uint8_t *) a->data + (size_t) m * row + (size_t) ib * a->nb[2];
                        const float want = in_order_dot(q41, x, qy + (size_t) (ib * cs.N + n) * row, cs.K);
                        const float have = got[((size_t) ib * cs.N + n) * cs.M + m];
                        ASSERT_EQ(0, std::memcmp(&want, &have, 4))
                            << threads << " threads, row " << m << " column " << n << " matrix " << ib << ": " << have
                            << " against " << want;
                    }
                }
            }
        }
    }
}

TEST(GgmlV1MulMatRows, ManyRowsAtOnceKeepEveryRowsSum) {
    expect_every_rows_sum({
        {GGML_V1_TYPE_Q4_0, 96, 37, 3, 2}, {GGML_V1_TYPE_Q4_1, 96, 37, 3, 2}, {GGML_V1_TYPE_Q4_0, 64, 16, 1, 1},
        {GGML_V1_TYPE_Q4_1, 160, 29, 2, 1}, {GGML_V1_TYPE_Q4_0, 32, 53, 1, 3}, {GGML_V1_TYPE_Q4_1, 64, 19, 2, 1},
        {GGML_V1_TYPE_Q4_0, 96, 27, 2, 1},
    });
}

TEST(GgmlV1MulMatPanel, ManyColumnsKeepEveryRowsSum) {
    expect_every_rows_sum({
        {GGML_V1_TYPE_Q4_0, 96, 37, 4, 2},  {GGML_V1_TYPE_Q4_1, 96, 37, 5, 2},  {GGML_V1_TYPE_Q4_0, 544, 16, 9, 1},
        {GGML_V1_TYPE_Q4_1, 544, 53, 7, 1}, {GGML_V1_TYPE_Q4_0, 288, 70, 33, 1}, {GGML_V1_TYPE_Q4_1, 32, 48, 6, 3},
        {GGML_V1_TYPE_Q4_1, 288, 48, 10, 1},
        // two matrices of 32 + 16 rows (panels of both heights, the next pass in the other
        // matrix), rows longer than one segment of either panel, odd and even column counts
        {GGML_V1_TYPE_Q4_0, 160, 48, 6, 2}, {GGML_V1_TYPE_Q4_0, 1056, 96, 11, 1}, {GGML_V1_TYPE_Q4_1, 1056, 40, 4, 1},
    });
}

}  // namespace

namespace {

// The transposed product of float and fp16 sources as its tasks compute it: task k's columns
// (blocks of ceil(ne10 / nth)) accumulate into its own zeroed partial, y <- y + x*v in column
// order with a fused multiply-add over whole steps of 32 (fp16 partials rounded after each step)
// and a separate multiply and add after them; the partials are then summed in task order.
std::vector<float> transposed_reference(bool f16, const ggml_v1_tensor * stored, const float * b, int K, int M, int N,
                                        int B, int nth) {
    const int np = M / 32 * 32;
    const int dc = (K + nth - 1) / nth;
    std::vector<float> out((size_t) M * N * B, 0.0f);
    for (int k = 0; k < nth; ++k) {
        std::vector<float> part((size_t) M * N * B, 0.0f);
        for (int ib = 0; ib < B; ++ib)
            for (int n = 0; n < N; ++n)
                for (int ic = k * dc; ic < std::min(K, (k + 1) * dc); ++ic) {
                    const float v = b[((size_t) ib * N + n) * K + ic];
                    float * y = &part[((size_t) ib * N + n) * M];
                    for (int i = 0; i < M; ++i) {
                        const float x = (float) stored_value(stored, i, ic, ib);
                        float r;
                        if (i < np) {
                            r = std::fma(x, v, y[i]);
                        } else {
                            const float p = x * v;
                            r = y[i] + p;
                        }
                        y[i] = f16 ? ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(r)) : r;
                    }
                }
        for (size_t i = 0; i < out.size(); ++i) out[i] = k == 0 ? part[i] : out[i] + part[i];
    }
    return out;
}

}  // namespace

// Transposed float and fp16 sources: every result has the bits of the task-by-task accumulation,
// with rows of whole steps, with a tail and shorter than one step, more src1 rows than the kernel
// keeps at once, tasks without columns and several matrices.
TEST(GgmlV1MulMatTransposed, FloatSourcesKeepEveryTasksAccumulation) {
    struct TCase {
        ggml_v1_type type;
        int K, M, N, B;
    } cases[] = {{GGML_V1_TYPE_F32, 19, 64, 5, 2}, {GGML_V1_TYPE_F32, 40, 70, 9, 1}, {GGML_V1_TYPE_F32, 2, 16, 3, 1},
                 {GGML_V1_TYPE_F16, 19, 64, 9, 2}, {GGML_V1_TYPE_F16, 33, 96, 17, 1}, {GGML_V1_TYPE_F16, 7, 32, 1, 3},
                 {GGML_V1_TYPE_F32, 5, 416, 1, 1},  {GGML_V1_TYPE_F16, 9, 800, 3, 1},  {GGML_V1_TYPE_F16, 6, 448, 6, 1}};
    for (const auto & cs : cases) {
        for (int threads : {1, 3, 4}) {
            const bool f16 = cs.type == GGML_V1_TYPE_F16;
            SCOPED_TRACE(testing::Message() << (f16 ? "F16" : "F32") << " K=" << cs.K << " M=" << cs.M << " N=" << cs.N
                                            << " B=" << cs.B << " threads " << threads);
            Ctx c(8 << 20);
            std::mt19937 rng(cs.K * 13 + cs.M + threads);
            ggml_v1_tensor * stored = ggml_v1_new_tensor_3d(c, cs.type, cs.M, cs.K, cs.B);
            fill_uniform(stored, rng);
            ggml_v1_tensor * bt = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, cs.K, cs.N, cs.B);
            fill_uniform(bt, rng);
            ggml_v1_tensor * r = ggml_v1_mul_mat(c, ggml_v1_transpose(c, stored), bt);
            compute(c, r, threads);
            const std::vector<float> got = floats(r);
            const std::vector<float> want =
                transposed_reference(f16, stored, (const float *) bt->data, cs.K, cs.M, cs.N, cs.B, threads);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float))) << "element " << i << ": " << got[i]
                                                                           << " vs " << want[i];
            }
        }
    }
}
