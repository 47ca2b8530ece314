#pragma once

// Internal to ggml_v2: the fp16 matrix-product kernels on wide vectors: on 512-bit vectors tiles
// for one and for a few columns, and on 512- or 256-bit vectors a panel for many columns. Every
// result has the bits of ggml_v2_vec_dot_f16 of its row and column. Where a kernel is not built,
// its function returns an empty entry (fn NULL) and the products take the 256-bit tiles or the
// single dot products.

#include "ggml_v2-quants.h"

#ifdef __cplusplus
extern "C" {
#endif

ggml_v2_tile_fns_t ggml_v2_f16_tile_fns_512(void);
// the one-column tile on 256-bit vectors (where the 512-bit tiles are built: none)
ggml_v2_tile_t ggml_v2_f16_col_tile_256(void);
ggml_v2_panel_t ggml_v2_f16_panel_fn(void);

#ifdef __cplusplus
}
#endif
