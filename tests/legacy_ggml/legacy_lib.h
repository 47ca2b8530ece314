// The two legacy tensor libraries seen through one small traits struct, so a test case can be
// written once and run against each. A library's test program defines its struct with
// LEGACY_GGML_LIBRARY(prefix, PREFIX) plus what differs by more than the name (context
// construction, extents type, scalar ops) and links only its own library.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

// static forwarders prefix_name(...) -> L::name(...)
#define LEGACY_GGML_FN(p, name)                            \
    template <class... A>                                  \
    static auto name(A... a)->decltype(p##_##name(a...)) { \
        return p##_##name(a...);                           \
    }

// Gives a traits struct its types, constants and forwarders by pasting the lower-case prefix p
// onto types and functions and the upper-case P onto constants. The library's header must come
// first, since the type aliases are resolved where the macro is expanded. Each forwarder is a
// template, so a function the library lacks causes an error only when a test calls it. Arguments
// are passed on by value, so a literal 0 arrives as an int and cannot stand for a null pointer;
// nullptr can. The text constants are used as regular expressions by the death tests, hence the
// escaped parentheses and the digit pattern in place of a source line number.
#define LEGACY_GGML_LIBRARY(p, P)                                                                          \
    using tensor = p##_tensor;                                                                             \
    using context = p##_context;                                                                           \
    using cgraph = p##_cgraph;                                                                             \
    using type = p##_type;                                                                                 \
    using opt_params = p##_opt_params;                                                                     \
    using opt_type = p##_opt_type;                                                                         \
    using line_search = p##_line_search;                                                                   \
    static constexpr type F32 = P##_TYPE_F32, F16 = P##_TYPE_F16, I32 = P##_TYPE_I32;                      \
    static constexpr opt_type ADAM = P##_OPT_ADAM, LBFGS = P##_OPT_LBFGS;                                  \
    static constexpr line_search WOLFE = P##_LINE_SEARCH_WOLFE, ARMIJO = P##_LINE_SEARCH_ARMIJO;           \
    static constexpr int OPT_OK = P##_OPT_OK, OPT_NOT_CONVERGED = P##_OPT_NOT_CONVERGED,                   \
                         OPT_NO_CONTEXT = P##_OPT_NO_CONTEXT, OPT_BAD_WOLFE = P##_OPT_BAD_WOLFE,           \
                         OPT_LS_BAD_STEP = P##_OPT_LS_BAD_STEP, OPT_LS_MIN_STEP = P##_OPT_LS_MIN_STEP,     \
                         OPT_LS_MAX_STEP = P##_OPT_LS_MAX_STEP, OPT_LS_MAX_TRIALS = P##_OPT_LS_MAX_TRIALS; \
    static constexpr int MAX_PARAMS = P##_MAX_PARAMS;                                                      \
    /* texts of the death tests: the assertion line's head, and the names that appear in it */             \
    static constexpr const char * tag = #p;                                                                \
    static constexpr const char * ASSERT_AT = #P "_ASSERT: otherarch/" #p ":[0-9]+: ";                     \
    static constexpr const char * MAX_PARAMS_TEXT = "np < " #P "_MAX_PARAMS";                              \
    static constexpr const char * IS_SCALAR_TEXT = #p "_is_scalar\\(f\\)";                                 \
    LEGACY_GGML_FN(p, free)                                                                                \
    LEGACY_GGML_FN(p, nelements)                                                                           \
    LEGACY_GGML_FN(p, new_tensor)                                                                          \
    LEGACY_GGML_FN(p, new_tensor_1d)                                                                       \
    LEGACY_GGML_FN(p, new_tensor_2d)                                                                       \
    LEGACY_GGML_FN(p, new_tensor_3d)                                                                       \
    LEGACY_GGML_FN(p, new_f32)                                                                             \
    LEGACY_GGML_FN(p, set_f32)                                                                             \
    LEGACY_GGML_FN(p, set_f32_1d)                                                                          \
    LEGACY_GGML_FN(p, get_f32_1d)                                                                          \
    LEGACY_GGML_FN(p, set_zero)                                                                            \
    LEGACY_GGML_FN(p, set_param)                                                                           \
    LEGACY_GGML_FN(p, fp16_to_fp32)                                                                        \
    LEGACY_GGML_FN(p, fp32_to_fp16)                                                                        \
    LEGACY_GGML_FN(p, dup)                                                                                 \
    LEGACY_GGML_FN(p, add)                                                                                 \
    LEGACY_GGML_FN(p, sub)                                                                                 \
    LEGACY_GGML_FN(p, mul)                                                                                 \
    LEGACY_GGML_FN(p, div)                                                                                 \
    LEGACY_GGML_FN(p, sqr)                                                                                 \
    LEGACY_GGML_FN(p, sqrt)                                                                                \
    LEGACY_GGML_FN(p, sum)                                                                                 \
    LEGACY_GGML_FN(p, repeat)                                                                              \
    LEGACY_GGML_FN(p, abs)                                                                                 \
    LEGACY_GGML_FN(p, neg)                                                                                 \
    LEGACY_GGML_FN(p, relu)                                                                                \
    LEGACY_GGML_FN(p, gelu)                                                                                \
    LEGACY_GGML_FN(p, mul_mat)                                                                             \
    LEGACY_GGML_FN(p, conv_1d_1s)                                                                          \
    LEGACY_GGML_FN(p, conv_1d_2s)                                                                          \
    LEGACY_GGML_FN(p, flash_attn)                                                                          \
    LEGACY_GGML_FN(p, flash_ff)                                                                            \
    LEGACY_GGML_FN(p, build_forward)                                                                       \
    LEGACY_GGML_FN(p, build_backward)                                                                      \
    LEGACY_GGML_FN(p, graph_reset)                                                                         \
    LEGACY_GGML_FN(p, graph_compute)                                                                       \
    LEGACY_GGML_FN(p, opt_default_params)                                                                  \
    LEGACY_GGML_FN(p, opt)

namespace legacy_ggml {

// Owns one library context for the length of a scope. The tensors and graphs of a test are made in
// it, so a test declares it before them and copies out any values it needs later. The struct L
// supplies init itself, as context construction differs between the libraries and the macro has no
// forwarder for it.
template <class L>
struct Ctx {
    // The raw pointer is public because the library functions take it directly. It stays owned
    // here, so a test must not free it.
    typename L::context * ctx;
    // The default is 16 MiB (16 * 1048576 = 16777216 bytes). A derived type can ask for more, as
    // the arena of the gradient cases does with 32 MiB. The size has to cover what a test
    // allocates in the context, including the tensors that building a backward graph adds.
    explicit Ctx(size_t bytes = 16u << 20) { ctx = L::init(bytes); }
    // Freeing the context ends the life of the tensors in it, so no tensor pointer from a test may
    // be used after this.
    ~Ctx() { L::free(ctx); }
    // A copy would hold the same pointer, and both destructors would free it. Deleting the copy
    // operations also leaves the type without a move, so it has to be passed by reference.
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

// Copies a tensor's elements, in flat index order, into a vector that later graph runs cannot
// change; the gradient check needs this to keep old inputs and outputs while it recomputes. L
// cannot be deduced from the nested type L::tensor, so callers must write values<L>(t).
template <class L>
std::vector<float> values(const typename L::tensor * t) {
    // Parentheses matter here: they ask for that many elements, while braces would make a
    // one-element vector holding the count.
    std::vector<float> v(L::nelements(t));
    // The getter converts each element to float, so the caller need not know the tensor's stored
    // type. The index is cast because the library takes an int.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = L::get_f32_1d(t, (int)i);
    return v;
}

} // namespace legacy_ggml
