// The graph-compute helper keeps one work buffer: it follows each plan's size and only ever grows
// its storage.
#include <gtest/gtest.h>

#include "ggml-cpu.h"
#include "ggml.h"
#include "model_adapter.h"

namespace {

// A product of an F16 matrix with F32 columns: the plan's work memory holds the columns in F16.
struct Product {
    ggml_context * ctx;
    ggml_cgraph * graph;
    ggml_tensor * out;
    Product(int k, int n, ggml_type wtype) {
        ggml_init_params ip = {32 * 1024 * 1024, nullptr, false};
        ctx = ggml_init(ip);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, wtype, k, 8);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < k; ++j) ggml_set_f32_nd(w, j, i, 0, 0, 0.01f * (i + j % 7));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < k; ++j) ggml_set_f32_nd(x, j, i, 0, 0, 1.0f);
        out = wtype == GGML_TYPE_F32 ? ggml_add(ctx, x, x) : ggml_mul_mat(ctx, w, x);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
    ~Product() { ggml_free(ctx); }
    size_t work(int threads) { return ggml_graph_plan(graph, threads, nullptr).work_size; }
};

}  // namespace

TEST(GraphHelper, BufferFollowsPlansAndKeepsItsStorage) {
    Product big(256, 16, GGML_TYPE_F16), small(256, 4, GGML_TYPE_F16), mid(256, 8, GGML_TYPE_F16);
    Product none(256, 4, GGML_TYPE_F32);
    ASSERT_GT(big.work(2), small.work(2));
    ASSERT_EQ(none.work(2), 0u);

    qlmk_graph_compute_helper(big.graph, 2);
    EXPECT_EQ(qlmk_graph_work_size(), big.work(2));
    const void * storage = qlmk_graph_work_data();
    EXPECT_NEAR(ggml_get_f32_nd(big.out, 3, 5, 0, 0), [] {
        float s = 0;
        for (int j = 0; j < 256; ++j) s += ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.01f * (3 + j % 7)));
        return s;
    }(), 1e-2);  // row 3 of the weights against a column of ones, inputs rounded to F16

    qlmk_graph_compute_helper(small.graph, 2);
    EXPECT_EQ(qlmk_graph_work_size(), small.work(2));
    EXPECT_EQ(qlmk_graph_work_data(), storage);
    qlmk_graph_compute_helper(mid.graph, 2);
    EXPECT_EQ(qlmk_graph_work_size(), mid.work(2));
    EXPECT_EQ(qlmk_graph_work_data(), storage);

    qlmk_graph_compute_helper(none.graph, 2);
    EXPECT_EQ(qlmk_graph_work_size(), mid.work(2));
    EXPECT_FLOAT_EQ(ggml_get_f32_nd(none.out, 0, 0, 0, 0), 2.0f);
}
