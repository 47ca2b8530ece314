#pragma once

// Internal to ggml_v2: trait tables and the GPU hand-off shared by its units.

#include "ggml_v2.h"

extern const int    GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT];
extern const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT];

// true when a started GPU kernel set takes this product (never in a CPU build)
bool ggml_v2_gpu_takes_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                               struct ggml_v2_tensor * dst);
// hands the whole product to the kernel set that was started
void ggml_v2_gpu_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                         struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
