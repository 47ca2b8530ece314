// ggml_v2 with its CUDA units and the CUDA runtime linked in, on a machine without a usable
// device: the kernels register at load without harm, the first init probes once, says so once
// and leaves every product to the CPU; pinned memory and weight moves answer "none".

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-cuda.h"

#include <string>
#include <vector>

namespace {

TEST(GgmlV2CudaNoDevice, RunsOnTheCpu) {
    if (ggml_v2_cuda_device_count() > 0) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    SetQuantsUnshuffled(1);
    testing::internal::CaptureStdout();
    ggml_v2_context * ctx = ggml_v2_init({16 * 1024 * 1024, nullptr, false});
    ggml_v2_context * ctx2 = ggml_v2_init({1024, nullptr, false});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(out, "ggml_v2: no usable CUDA device found, matrix products run on the CPU\n");
    EXPECT_FALSE(ggml_v2_cuda_available());

    // a product the GPU path would take where a device exists
    const int n = 64;
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, n, n);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, n, n);
    for (int i = 0; i < n * n; i++) {
        ((float *)a->data)[i] = (float)(i % 7) - 3.0f;
        ((float *)b->data)[i] = (float)(i % 5) - 2.0f;
    }
    ggml_v2_tensor * c = ggml_v2_mul_mat(ctx, a, b);
    EXPECT_TRUE(ggml_v2_cuda_can_mul_mat(a, b, c));
    ggml_v2_cgraph gf = ggml_v2_build_forward(c);
    gf.thread_count = 2;
    ggml_v2_graph_compute(ctx, &gf);
    for (int j = 0; j < n; j += 13) {
        for (int i = 0; i < n; i += 11) {
            float want = 0.0f;
            for (int k = 0; k < n; k++) want += ((float *)a->data)[i * n + k] * ((float *)b->data)[j * n + k];
            EXPECT_EQ(((float *)c->data)[j * n + i], want);
        }
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    void * before = a->data;
    EXPECT_FALSE(ggml_v2_cuda_try_transform_tensor(a));
    ggml_v2_cuda_transform_tensor(a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a->data, before);
    EXPECT_EQ(a->backend, GGML_V2_BACKEND_CPU);

    ggml_v2_free(ctx2);
    ggml_v2_free(ctx);
}

} // namespace
