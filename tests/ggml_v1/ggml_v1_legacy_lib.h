// ggml_v1 behind the shared legacy test cases (tests/legacy_ggml/).

#pragma once

#include "ggml_v1.h"
#include "legacy_ggml/legacy_lib.h"

struct V1Lib {
    LEGACY_GGML_LIBRARY(ggml_v1, GGML_V1)
    using ne_t = int32_t;
    static ggml_v1_context * init(size_t bytes) {
        ggml_v1_init_params p;
        p.pool_size = bytes;
        p.mem_buffer = nullptr;
        return ggml_v1_init(p);
    }
    // a scalar added to / multiplied into a tensor: the plain ops, which take a one-element operand
    static ggml_v1_tensor * add_scalar(ggml_v1_context * c, ggml_v1_tensor * a, ggml_v1_tensor * s) {
        return ggml_v1_add(c, a, s);
    }
    static ggml_v1_tensor * mul_scalar(ggml_v1_context * c, ggml_v1_tensor * a, ggml_v1_tensor * s) {
        return ggml_v1_mul(c, a, s);
    }
    // no view ops here, so every result is contiguous already
    static ggml_v1_tensor * contiguous(ggml_v1_context *, ggml_v1_tensor * t) { return t; }
};
