// ggml_v2 products of fp16 weights on shapes that reach every way the kernels split the work: one
// column, a few columns, many columns in tiles of three with one or two left over, columns in
// several groups, rows long enough to be taken in pieces (of 1024 values on 512-bit vectors, of
// 512 on 256-bit vectors; a last piece shorter than the others), rows too short for a single
// 32-value step, tails of 1 to 31 values, rows left over from whole groups of rows, several
// matrices, and rows shared by 1, 2 and 8 threads. Every result element must have the bits of the
// plain scalar fp16 dot product of its row and column.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-quants.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Shape {
    int K, M, N, mats;  // K values per row, M rows, N columns, matrices per product
    const char * what;
};

const Shape kShapes[] = {
    {20, 13, 5, 1, "rows shorter than one step: tails only"},
    {100, 13, 1, 1, "one column, a row left over, a tail of 4"},
    {1030, 40, 1, 2, "one column, forty rows per matrix, two matrices, a tail of 6"},
    {96, 37, 2, 1, "two columns (fewer than a tile)"},
    {100, 37, 3, 2, "three columns, two matrices"},
    {1024, 37, 4, 1, "four columns (a tile and one left), whole pieces only"},
    {2100, 37, 5, 1, "five columns (a tile and two left), whole pieces, a last piece of 32 and a tail of 20"},
    {160, 21, 32, 1, "32 columns: ten tiles and two left"},
    {1100, 9, 97, 1, "97 columns in three groups (33, 33, 31), a last piece of 64, a tail of 12"},
    {64, 8, 100, 2, "100 columns in three groups (36, 36, 28), two matrices"},
    {1543, 19, 7, 1, "seven columns, 1536 values in pieces of 512 or of 1024 and 512, a tail of 7"},
};

TEST(F16MulMat, EveryElementHasTheScalarBits) {
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Shape & sh : kShapes) {
        ggml_v2_context * ctx = ggml_v2_init({64 << 20, nullptr, false});
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, sh.K, sh.M, sh.mats);
        ggml_v2_tensor * b = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, sh.K, sh.N, sh.mats);
        ggml_v2_fp16_t * ad = (ggml_v2_fp16_t *)a->data;
        for (int64_t i = 0; i < ggml_v2_nelements(a); i++) ad[i] = ggml_v2_fp32_to_fp16(nd(rng));
        for (int64_t i = 0; i < ggml_v2_nelements(b); i++) ((float *)b->data)[i] = nd(rng);

        // the columns rounded to fp16, then the scalar dot product of every row and column
        std::vector<float> want((size_t)sh.M * sh.N * sh.mats);
        std::vector<ggml_v2_fp16_t> col(sh.K);
        for (int m = 0; m < sh.mats; m++) {
            for (int j = 0; j < sh.N; j++) {
                const float * src = (const float *)b->data + ((size_t)m * sh.N + j) * sh.K;
                for (int k = 0; k < sh.K; k++) col[k] = ggml_v2_fp32_to_fp16(src[k]);
                for (int i = 0; i < sh.M; i++) {
                    ggml_v2_vec_dot_f16_scalar(sh.K, &want[((size_t)m * sh.N + j) * sh.M + i],
                                               ad + ((size_t)m * sh.M + i) * sh.K, col.data());
                }
            }
        }
        for (int threads : {1, 2, 8}) {
            ggml_v2_tensor * d = ggml_v2_mul_mat(ctx, a, b);
            auto g = std::make_unique<ggml_v2_cgraph>();
            *g = ggml_v2_build_forward(d);
            g->thread_count = threads;
            ggml_v2_graph_compute(ctx, g.get());
            const float * got = (const float *)d->data;
            size_t bad = 0;
            while (bad < want.size() && memcmp(&want[bad], &got[bad], sizeof(float)) == 0) bad++;
            ASSERT_EQ(bad, want.size()) << sh.what << " (K " << sh.K << " M " << sh.M << " N " << sh.N
                                        << " matrices " << sh.mats << "), " << threads << " threads: element "
                                        << bad << " is " << got[bad] << ", the scalar product " << want[bad];
        }
        ggml_v2_free(ctx);
    }
}

}  // namespace
