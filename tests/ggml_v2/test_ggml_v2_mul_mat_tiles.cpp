// ggml_v2 matrix products on shapes that leave partial tiles (rows and columns left over, several
// matrices per product, rows shared unevenly by 1, 2 and 8 threads): every result element has the
// bits of the plain scalar dot product of its row and column, for every block type and layout and
// for fp16 weights.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-quants.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    ggml_v2_type type;
    bool unshuffled;
};

struct Shape {
    int K, M, N, mats;  // K values per row, M rows, N columns, matrices per product
};

// the scalar reference of one product: src1 columns converted by the scalar partner quantizer (or
// rounded to fp16), then the scalar dot product of every row and column
std::vector<float> reference(const Case & c, const ggml_v2_tensor * a, const ggml_v2_tensor * b) {
    const int K = (int)a->ne[0], M = (int)a->ne[1], N = (int)b->ne[1], mats = (int)a->ne[2];
    std::vector<float> out((size_t)M * N * mats);
    const quantize_fns_t s = ggml_v2_row_fns_scalar(c.type, c.unshuffled);
    for (int m = 0; m < mats; m++) {
        for (int j = 0; j < N; j++) {
            const float * col = (const float *)((const char *)b->data + j * b->nb[1] + m * b->nb[2]);
            std::vector<uint8_t> conv((size_t)K * 4 + 64);
            if (c.type == GGML_V2_TYPE_F16) {
                for (int k = 0; k < K; k++) ((ggml_v2_fp16_t *)conv.data())[k] = ggml_v2_fp32_to_fp16(col[k]);
            } else {
                s.quantize_row_q_dot(col, conv.data(), K);
            }
            for (int i = 0; i < M; i++) {
                const char * row = (const char *)a->data + i * a->nb[1] + m * a->nb[2];
                float r;
                if (c.type == GGML_V2_TYPE_F16) {
                    ggml_v2_vec_dot_f16_scalar(K, &r, (const ggml_v2_fp16_t *)row, (const ggml_v2_fp16_t *)conv.data());
                } else {
                    s.vec_dot_q(K, &r, row, conv.data());
                }
                out[((size_t)m * N + j) * M + i] = r;
            }
        }
    }
    return out;
}

class MulMatTiles : public ::testing::TestWithParam<Case> {};

TEST_P(MulMatTiles, EveryElementHasTheScalarBits) {
    const Case c = GetParam();
    SetQuantsUnshuffled(c.unshuffled);
    const bool f16 = c.type == GGML_V2_TYPE_F16;
    // K = 96: three blocks; 100: fp16 with a tail of 4; M = 13, 37 and 40: tiles of four and
    // eight rows and leftovers for any thread count; N = 1 (one column), 3 and 5 (column tiles
    // with leftovers), 6 and 7 (panel passes of four columns and two or three left over); K = 8192
    // with 37 columns: converted columns too long for one cache-sized group of panel passes, so
    // the panels take the columns in two or three groups, the last one partial, and the rows go in
    // several chunks of blocks; these two also have src1 large enough for its conversion to be
    // shared by the threads, the second with two matrices (34 columns in all, split unevenly)
    const Shape shapes[] = {
        {96, 13, 1, 1}, {96, 37, 5, 1}, {160, 37, 3, 2}, {f16 ? 100 : 128, 37, 5, 2}, {64, 3, 5, 1},
        {64, 40, 1, 2}, {96, 24, 6, 1}, {128, 21, 7, 2}, {8192, 21, 37, 1}, {4096, 19, 17, 2},
        // short rows without a tail in panels with an odd column left over (fp16: the attention's
        // products of one head); 32 values: one step
        {64, 24, 9, 2}, {32, 16, 5, 1},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Shape & sh : shapes) {
        ggml_v2_context * ctx = ggml_v2_init({16 << 20, nullptr, false});
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, c.type, sh.K, sh.M, sh.mats);
        ggml_v2_tensor * b = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, sh.K, sh.N, sh.mats);
        std::vector<float> row(sh.K);
        for (int64_t r = 0; r < (int64_t)sh.M * sh.mats; r++) {
            for (float & v : row) v = nd(rng);
            char * dst = (char *)a->data + r * a->nb[1];
            if (f16) {
                for (int k = 0; k < sh.K; k++) ((ggml_v2_fp16_t *)dst)[k] = ggml_v2_fp32_to_fp16(row[k]);
            } else {
                ggml_v2_get_quantize_fns(c.type).quantize_row_q(row.data(), dst, sh.K);
            }
        }
        for (int64_t i = 0; i < ggml_v2_nelements(b); i++) ((float *)b->data)[i] = nd(rng);
        const std::vector<float> want = reference(c, a, b);
        for (int threads : {1, 2, 8}) {
            ggml_v2_tensor * d = ggml_v2_mul_mat(ctx, a, b);
            auto g = std::make_unique<ggml_v2_cgraph>();
            *g = ggml_v2_build_forward(d);
            g->thread_count = threads;
            ggml_v2_graph_compute(ctx, g.get());
            ASSERT_EQ(0, memcmp(want.data(), d->data, want.size() * 4))
                << "K " << sh.K << " M " << sh.M << " N " << sh.N << " matrices " << sh.mats << ", " << threads
                << " threads";
        }
        ggml_v2_free(ctx);
    }
}

const Case kCases[] = {
    {GGML_V2_TYPE_Q4_0, true},  {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q5_0, true},  {GGML_V2_TYPE_Q5_1, true},
    {GGML_V2_TYPE_Q8_0, true},  {GGML_V2_TYPE_F16, true},   {GGML_V2_TYPE_Q4_0, false}, {GGML_V2_TYPE_Q4_1, false},
    {GGML_V2_TYPE_Q4_2, false}, {GGML_V2_TYPE_Q4_3, false}, {GGML_V2_TYPE_Q5_0, false}, {GGML_V2_TYPE_Q5_1, false},
    {GGML_V2_TYPE_Q8_0, false},
};

INSTANTIATE_TEST_SUITE_P(TypesAndLayouts, MulMatTiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> & i) {
                             return std::string(ggml_v2_type_name(i.param.type)) + (i.param.unshuffled ? "_new" : "_old");
                         });

}  // namespace
