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

// the fused kernels (ggml_v2-conv.cpp)
void ggml_v2_compute_forward_conv_1d_1s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_conv_1d_2s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_attn_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_attn_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                            const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                                            bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_ff(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a,
                                      const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1,
                                      const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1,
                                      struct ggml_v2_tensor * dst);
