// ggml_v2 behind the shared legacy test cases (tests/legacy_ggml/).

#pragma once

#include "ggml_v2.h"
#include "legacy_ggml/legacy_lib.h"

struct V2Lib {
    LEGACY_GGML_LIBRARY(ggml_v2, GGML_V2)
    using ne_t = int64_t;
    static ggml_v2_context * init(size_t bytes) { return ggml_v2_init({bytes, nullptr, false}); }
    static ggml_v2_tensor * add_scalar(ggml_v2_context * c, ggml_v2_tensor * a, ggml_v2_tensor * s) {
        return ggml_v2_add1(c, a, s);
    }
    static ggml_v2_tensor * mul_scalar(ggml_v2_context * c, ggml_v2_tensor * a, ggml_v2_tensor * s) {
        return ggml_v2_scale(c, a, s);
    }
    // views and permutes are copied out before their gradients are read element by element
    static ggml_v2_tensor * contiguous(ggml_v2_context * c, ggml_v2_tensor * t) {
        return ggml_v2_is_contiguous(t) ? t : ggml_v2_cont(c, t);
    }
};
