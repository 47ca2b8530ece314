// The newer RWKV runtime: model loading, the one-token and sequence graphs with their dry run,
// contexts, evaluation, the error value and GPU offload.
#include "rwkv_v3.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#if defined(__AVX512F__)
// (The compiler of this build warns about the headers' own undefined vectors.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "ggml_compat.h"
#include "model_adapter.h"

// ---- Failure reporting ----------------------------------------------------------------------------------

// Reports on the calling thread's error value (loading, context creation, graph preparation).
#define RWKV_FAIL_T(ret, bits, condition, ...)                                                                  \
    do {                                                                                                        \
        rwkv_thread_last_error() |= (bits);                                                                     \
        rwkv_print_failure(rwkv_thread_print_errors(), RWKV_V3_UNIT, __LINE__, condition, __VA_ARGS__);         \
        return ret;                                                                                             \
    } while (0)
#define RWKV_CHECK_T(ret, cond, bits, condition, ...)                 \
    do {                                                              \
        if (!(cond)) RWKV_FAIL_T(ret, bits, condition, __VA_ARGS__); \
    } while (0)

// ---- Owned ggml contexts ----------------------------------------------------------------------------------

// A ggml context in a buffer of its own, sized beforehand: the buffer is allocated (and checked) here
// so that the tensor library never meets an allocation failure.
struct rwkv_ggml_context {
    void * buffer = nullptr;
    ggml_context * ctx = nullptr;

    rwkv_ggml_context() = default;
    rwkv_ggml_context(const rwkv_ggml_context &) = delete;
    rwkv_ggml_context & operator=(const rwkv_ggml_context &) = delete;
    rwkv_ggml_context(rwkv_ggml_context && o) noexcept : buffer(o.buffer), ctx(o.ctx) { o.buffer = nullptr, o.ctx = nullptr; }
    rwkv_ggml_context & operator=(rwkv_ggml_context && o) noexcept {
        if (this != &o) {
            release();
            buffer = o.buffer, ctx = o.ctx;
            o.buffer = nullptr, o.ctx = nullptr;
        }
        return *this;
    }
    ~rwkv_ggml_context() { release(); }
    void release() {
        if (ctx) ggml_free(ctx);
        std::free(buffer);
        ctx = nullptr, buffer = nullptr;
    }
    // Makes the context: `bytes` of room, tensor data inside it unless no_alloc.
    bool make(uint64_t bytes, bool no_alloc) {
        release();
        if (bytes > (uint64_t)SIZE_MAX / 2) return false;
        const size_t size = (size_t)((bytes + 63) / 64 * 64);
        if (posix_memalign(&buffer, 64, size) != 0) {
            buffer = nullptr;
            return false;
        }
        ggml_init_params params = {size, buffer, no_alloc};
        ctx = ggml_init(params);
        return ctx != nullptr;
    }
};

// ---- Records ------------------------------------------------------------------------------------------------

template <typename T> struct rwkv_layer_of {
    T ln1_weight, ln1_bias;
    T att_time_mix_k, att_time_mix_v, att_time_mix_r, att_time_first, att_time_decay;
    T att_key, att_value, att_receptance, att_output;
    T ln2_weight, ln2_bias;
    T ffn_time_mix_k, ffn_time_mix_r;
    T ffn_key, ffn_value, ffn_receptance;
};
typedef rwkv_layer_of<ggml_tensor *> rwkv_layer;

// A layer's part of the state: the channel mixing's and the time mixing's previous normalised input
// [E], and the weighted key-value sums num, den and their exponent max, one after the other [3E].
template <typename T> struct rwkv_layer_state_of {
    T ffn_prev_x, att_prev_x, att_sums;
};
typedef rwkv_layer_state_of<ggml_tensor *> rwkv_layer_state;

struct rwkv_model {
    rwkv_file_header header{};
    ggml_tensor * emb = nullptr;
    ggml_tensor * ln0_weight = nullptr;
    ggml_tensor * ln0_bias = nullptr;
    std::unique_ptr<rwkv_layer[]> layers;
    ggml_tensor * ln_out_weight = nullptr;
    ggml_tensor * ln_out_bias = nullptr;
    ggml_tensor * head = nullptr;
};

// A buffer of the tensor library's backends (the repacked weights), freed with its owner.
struct rwkv_backend_buffer {
    ggml_backend_buffer_t buffer = nullptr;
    rwkv_backend_buffer() = default;
    rwkv_backend_buffer(const rwkv_backend_buffer &) = delete;
    rwkv_backend_buffer & operator=(const rwkv_backend_buffer &) = delete;
    rwkv_backend_buffer & operator=(rwkv_backend_buffer && o) noexcept {
        std::swap(buffer, o.buffer);
        return *this;
    }
    ~rwkv_backend_buffer() {
        if (buffer) ggml_backend_buffer_free(buffer);
    }
};

struct rwkv_instance {
    rwkv_ggml_context ctx;
    rwkv_model model;
    uint32_t ffn_key_size = 0;
    rwkv_backend_buffer repacked;  // Q4_0 matrices in the CPU's interleaved layout (their records are in ctx)
};

struct rwkv_gallocr_deleter {
    void operator()(ggml_gallocr * g) const { ggml_gallocr_free(g); }
};

struct rwkv_mix_params;

struct rwkv_compute_graph {
    rwkv_ggml_context ctx;
    std::unique_ptr<std::deque<rwkv_mix_params>> params;  // constants the graph's mixing steps point at
    ggml_tensor * tokens = nullptr;
    ggml_cgraph * cgraph = nullptr;        // the whole graph
    ggml_cgraph * cgraph_state = nullptr;  // its state part: the nodes before the head
    std::unique_ptr<ggml_gallocr, rwkv_gallocr_deleter> galloc;  // intermediate results
    size_t pre_logits_nodes = 0, post_logits_nodes = 0;
};

struct rwkv_context {
    std::shared_ptr<rwkv_instance> instance;
    rwkv_ggml_context ctx;
    ggml_tensor * input_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> input_layers;
    ggml_tensor * output_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> output_layers;
    ggml_tensor * logits = nullptr;
    uint32_t n_threads = 1;
    rwkv_compute_graph serial_graph;
    size_t sequence_len = 0;
    rwkv_compute_graph sequence_graph;
    rwkv_error_bits last_error = RWKV_ERROR_NONE;
    bool print_errors = true;
    float * state_in = nullptr;
    float * state_out = nullptr;
    float * logits_out = nullptr;
    uint64_t offloaded_layers = 0;
};

float *& rwkv_state_in(rwkv_context * ctx) { return ctx->state_in; }
float *& rwkv_state_out(rwkv_context * ctx) { return ctx->state_out; }
float *& rwkv_logits_out(rwkv_context * ctx) { return ctx->logits_out; }

#define RWKV_CHECK_C(ctx, ret, cond, bits, condition, ...)                                                     \
    do {                                                                                                        \
        if (!(cond)) {                                                                                          \
            (ctx)->last_error |= (bits);                                                                        \
            rwkv_print_failure((ctx)->print_errors, RWKV_V3_UNIT, __LINE__, condition, __VA_ARGS__);            \
            return ret;                                                                                         \
        }                                                                                                       \
    } while (0)

// ---- Size estimate ---------------------------------------------------------------------------------------------

struct rwkv_future_tensor {
    ggml_type type = GGML_TYPE_COUNT;
    uint64_t width = 0, height = 0;

    static uint64_t size(ggml_type type, uint64_t width, uint64_t height) {
        return width * height * ggml_type_size(type) / (uint64_t)ggml_blck_size(type);
    }
    uint64_t size() const { return size(type, width, height); }
};

static rwkv_future_tensor future_of(const ggml_tensor * t) {
    return {t->type, (uint64_t)t->ne[0], (uint64_t)t->ne[1]};
}

// Counts what a ggml context will hold: tensor objects and their bytes, the data that goes elsewhere
// (the graph allocator's buffer), and the graph nodes and leaves they make.
struct rwkv_future_ctx {
    uint64_t objects = 0;
    uint64_t memory = 0;
    uint64_t scratch = 0;
    uint64_t nodes = 0;
    uint64_t leafs = 0;

    rwkv_future_tensor declare(ggml_type type, uint64_t width, uint64_t height = 1) { return {type, width, height}; }
    rwkv_future_tensor alloc(ggml_type type, uint64_t width, uint64_t height = 1, bool in_scratch = true) {
        objects += 1;
        memory += ggml_tensor_overhead();
        const uint64_t data = (rwkv_future_tensor::size(type, width, height) + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN;
        (in_scratch ? scratch : memory) += data;
        return {type, width, height};
    }
};

// ---- Graph operations ---------------------------------------------------------------------------------------

// The constants of one token-mixing step (rwkv_mix_impl): a layer norm's weight and bias and up to
// three mixing vectors, all F32 [E].
struct rwkv_mix_params {
    const ggml_tensor * weight = nullptr;
    const ggml_tensor * bias = nullptr;
    const ggml_tensor * mix[3] = {nullptr, nullptr, nullptr};
    int n_mix = 0;
    bool head = false;  // the normalised last row only (the head's input), no residual rows
};

static inline float rwkv_sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

#if defined(__AVX512F__)
// e^x of 16 lanes within about two units in the last place: x = n ln2 + r with |r| <= ln2 / 2, e^r by
// its Taylor polynomial of degree 6, 2^n applied to the exponent (underflowing to zero for very negative
// x). A NaN stays a NaN.
static inline __m512 rwkv_exp16(__m512 x) {
    x = _mm512_max_ps(_mm512_set1_ps(-104.0f), _mm512_min_ps(_mm512_set1_ps(88.7f), x));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}
static inline __m512 rwkv_sigmoid16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, rwkv_exp16(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}
#endif

// sigmoid(x) of n values.
static void rwkv_sigmoid_row(const float * x, float * y, int64_t n) {
    int64_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, rwkv_sigmoid16(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 m = (__mmask16)((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, m, rwkv_sigmoid16(_mm512_maskz_loadu_ps(m, x + i)));
        i = n;
    }
#endif
    for (; i < n; ++i) y[i] = rwkv_sigmoid(x[i]);
}

static inline const float * rwkv_row(const ggml_tensor * t, int64_t row) {
    return (const float *)((const char *)t->data + row * t->nb[1]);
}

// The residual stream of row t after the previous block's output is added: x + a, or x + g * a (g the
// channel mixing's receptance gate, already through the sigmoid), over the whole row.
static void rwkv_residual_row(const ggml_tensor * x, const ggml_tensor * a, const ggml_tensor * g, int64_t t, int64_t E,
                              float * out) {
    const float * xr = rwkv_row(x, t);
    if (a == nullptr) {
        std::memcpy(out, xr, (size_t)E * sizeof(float));
        return;
    }
    const float * ar = rwkv_row(a, t);
    if (g == nullptr) {
        for (int64_t c = 0; c < E; ++c) out[c] = xr[c] + ar[c];
    } else {
        const float * gr = rwkv_row(g, t);
        for (int64_t c = 0; c < E; ++c) out[c] = xr[c] + gr[c] * ar[c];
    }
}

// Layer norm of a row in place (eps 1e-5, sums in double precision).
static void rwkv_norm_row(float * v, int64_t E, const float * w, const float * b) {
    // Eight running sums (the compiler keeps them in one register), added up at the end.
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t c = 0;
    for (; c + 8 <= E; c += 8)
        for (int j = 0; j < 8; ++j) part[j] += v[c + j];
    double sum = 0;
    for (; c < E; ++c) sum += v[c];
    for (int j = 0; j < 8; ++j) sum += part[j];
    const float mean = (float)(sum / (double)E);
    double part2[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (c = 0; c + 8 <= E; c += 8)
        for (int j = 0; j < 8; ++j) {
            const float d = v[c + j] - mean;
            part2[j] += (double)(d * d);
        }
    double sum2 = 0;
    for (; c < E; ++c) {
        const float d = v[c] - mean;
        sum2 += (double)(d * d);
    }
    for (int j = 0; j < 8; ++j) sum2 += part2[j];
    const float scale = 1.0f / sqrtf((float)(sum2 / (double)E) + 1e-5f);
    for (c = 0; c < E; ++c) v[c] = ((v[c] - mean) * scale) * w[c] + b[c];
}

// One token-mixing step over a run of T tokens, in one operation: the residual stream x (+ the previous
// block's output a, times the gate g when given), its layer norm, and for every mixing vector m the
// rows xn * m + xn_prev * (1 - m), where xn_prev is the previous token's normalised row (the first
// token's comes from `carry_in`, and the last token's goes to `carry_out`, both state rows [E]).
// Sources: x, a, g, carry_in, carry_out (null when absent). Result [E, T * (1 + n_mix)]: the residual
// rows, then the T rows of each mix; with head, [E, 1]: the last token's normalised row.
// Rows are split among the threads, or for fewer rows than threads the channels.
static void rwkv_mix_impl(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const rwkv_mix_params & p = *(const rwkv_mix_params *)userdata;
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * a = dst->src[1];
    const ggml_tensor * g = dst->src[2];
    const ggml_tensor * carry_in = dst->src[3];
    ggml_tensor * carry_out = dst->src[4];
    const int64_t E = x->ne[0], T = x->ne[1];
    const float * w = (const float *)p.weight->data;
    const float * b = (const float *)p.bias->data;

    int64_t t0 = 0, t1 = T, c0 = 0, c1 = E;
    const int64_t first = p.head ? T - 1 : 0;
    const int64_t rows = T - first;
    if (rows >= nth) {
        const int64_t per = (rows + nth - 1) / nth;
        t0 = std::min(T, first + per * ith), t1 = std::min(T, t0 + per);
    } else {
        t0 = first;
        const int64_t per = (E + nth - 1) / nth;
        c0 = std::min(E, per * ith), c1 = std::min(E, c0 + per);
    }
    if (t0 >= t1 || c0 >= c1) return;

    thread_local std::vector<float> buf;
    if (buf.size() < (size_t)(3 * E)) buf.resize((size_t)(3 * E));
    float * cur = buf.data();
    float * prev = cur + E;
    float * resid = prev + E;
    char * out = (char *)dst->data;
    const size_t row = (size_t)E * sizeof(float);
    const float * before = nullptr;  // normalised row t - 1
    for (int64_t t = t0; t < t1; ++t) {
        rwkv_residual_row(x, a, g, t, E, resid);
        std::memcpy(cur, resid, row);
        rwkv_norm_row(cur, E, w, b);
        if (p.head) {
            std::memcpy((float *)out + c0, cur + c0, (size_t)(c1 - c0) * sizeof(float));
            continue;
        }
        std::memcpy((float *)(out + (size_t)t * row) + c0, resid + c0, (size_t)(c1 - c0) * sizeof(float));
        if (t == 0) {
            before = (const float *)carry_in->data;
        } else if (t == t0) {
            rwkv_residual_row(x, a, g, t - 1, E, prev);
            rwkv_norm_row(prev, E, w, b);
            before = prev;
        }
        for (int j = 0; j < p.n_mix; ++j) {
            const float * m = (const float *)p.mix[j]->data;
            float * o = (float *)(out + (size_t)((1 + j) * T + t) * row);
            for (int64_t c = c0; c < c1; ++c) o[c] = cur[c] * m[c] + before[c] * (1.0f - m[c]);
        }
        if (t == T - 1 && carry_out) std::memcpy((float *)carry_out->data + c0, cur + c0, (size_t)(c1 - c0) * sizeof(float));
        // This row is the next one's previous row.
        std::swap(cur, prev);
        before = prev;
    }
}

// The weighted key-value sum over a run of tokens, gated by the receptance: for every channel the
// steps of one token after the other, every exponent a difference to the running maximum. Sources:
// k, v, r [E, T], time_first and time_decay [E], the state's sums in and out (num, den and their
// exponent max, one after the other [3E]). Result [E, T]: sigmoid(r) * wkv; the sums after the last
// token go to the state. Channels are split among the threads in whole groups of 16, so that a channel
// is computed the same way whatever the thread count.
static void rwkv_wkv_impl(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * k = dst->src[0];
    const ggml_tensor * v = dst->src[1];
    const ggml_tensor * r = dst->src[2];
    const float * tf = (const float *)dst->src[3]->data;
    const float * td = (const float *)dst->src[4]->data;
    const float * sums_in = (const float *)dst->src[5]->data;
    float * sums_out = (float *)dst->src[6]->data;
    const int64_t E = k->ne[0], T = k->ne[1];
    const int64_t groups = (E + 15) / 16, per = (groups + nth - 1) / nth;
    const int64_t c0 = std::min(E, per * ith * 16), c1 = std::min(E, c0 + per * 16);
    float * out = (float *)dst->data;
#if defined(__AVX512F__)
    for (int64_t c = c0; c < c1; c += 16) {
        const __mmask16 m = c + 16 <= c1 ? (__mmask16)0xFFFF : (__mmask16)((1u << (c1 - c)) - 1);
        const __m512 first = _mm512_maskz_loadu_ps(m, tf + c), decay = _mm512_maskz_loadu_ps(m, td + c);
        __m512 aa = _mm512_maskz_loadu_ps(m, sums_in + c);
        __m512 bb = _mm512_maskz_loadu_ps(m, sums_in + E + c);
        __m512 pp = _mm512_maskz_loadu_ps(m, sums_in + 2 * E + c);
        for (int64_t t = 0; t < T; ++t) {
            const __m512 kt = _mm512_maskz_loadu_ps(m, rwkv_row(k, t) + c);
            const __m512 vt = _mm512_maskz_loadu_ps(m, rwkv_row(v, t) + c);
            const __m512 rt = _mm512_maskz_loadu_ps(m, rwkv_row(r, t) + c);
            __m512 ww = _mm512_add_ps(first, kt);
            __m512 qq = _mm512_max_ps(pp, ww);
            __m512 e1 = rwkv_exp16(_mm512_sub_ps(pp, qq)), e2 = rwkv_exp16(_mm512_sub_ps(ww, qq));
            const __m512 num = _mm512_fmadd_ps(e1, aa, _mm512_mul_ps(e2, vt));
            const __m512 den = _mm512_fmadd_ps(e1, bb, e2);
            _mm512_mask_storeu_ps(out + t * E + c, m, _mm512_mul_ps(rwkv_sigmoid16(rt), _mm512_div_ps(num, den)));
            ww = _mm512_add_ps(pp, decay);
            qq = _mm512_max_ps(ww, kt);
            e1 = rwkv_exp16(_mm512_sub_ps(ww, qq));
            e2 = rwkv_exp16(_mm512_sub_ps(kt, qq));
            aa = _mm512_fmadd_ps(e1, aa, _mm512_mul_ps(e2, vt));
            bb = _mm512_fmadd_ps(e1, bb, e2);
            pp = qq;
        }
        _mm512_mask_storeu_ps(sums_out + c, m, aa);
        _mm512_mask_storeu_ps(sums_out + E + c, m, bb);
        _mm512_mask_storeu_ps(sums_out + 2 * E + c, m, pp);
    }
#else
    for (int64_t c = c0; c < c1; ++c) {
        float aa = sums_in[c], bb = sums_in[E + c], pp = sums_in[2 * E + c];
        for (int64_t t = 0; t < T; ++t) {
            const float kt = rwkv_row(k, t)[c];
            const float vt = rwkv_row(v, t)[c];
            float ww = tf[c] + kt;
            float qq = fmaxf(pp, ww);
            float e1 = expf(pp - qq), e2 = expf(ww - qq);
            out[t * E + c] = rwkv_sigmoid(rwkv_row(r, t)[c]) * ((e1 * aa + e2 * vt) / (e1 * bb + e2));
            ww = pp + td[c];
            qq = fmaxf(ww, kt);
            e1 = expf(ww - qq);
            e2 = expf(kt - qq);
            aa = e1 * aa + e2 * vt;
            bb = e1 * bb + e2;
            pp = qq;
        }
        sums_out[c] = aa;
        sums_out[E + c] = bb;
        sums_out[2 * E + c] = pp;
    }
#endif
}

// The channel mixing's activations: max(k, 0)^2 of the key product k [F, T], then sigmoid(r) of the
// receptance product r [E, T] (the gate of the next residual addition), one after the other in a
// result [F T + E T]. Elements of both are split among the threads.
static void rwkv_ffn_act_impl(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * k = dst->src[0];
    const ggml_tensor * r = dst->src[1];
    const int64_t nk = ggml_nelements(k), nr = ggml_nelements(r);  // products' results: contiguous
    const float * kin = (const float *)k->data;
    float * out = (float *)dst->data;
    const int64_t per_k = (nk + nth - 1) / nth;
    const int64_t i0 = std::min(nk, per_k * ith), i1 = std::min(nk, i0 + per_k);
    for (int64_t i = i0; i < i1; ++i) {
        const float v = kin[i] > 0.0f ? kin[i] : 0.0f;
        out[i] = v * v;
    }
    const int64_t per_r = ((nr + nth - 1) / nth + 15) / 16 * 16;
    const int64_t j0 = std::min(nr, per_r * ith), j1 = std::min(nr, j0 + per_r);
    if (j0 < j1) rwkv_sigmoid_row((const float *)r->data + j0, out + nk + j0, j1 - j0);
}

// The operations the graphs are made of, on real tensors. The constants of the mixing steps live in
// `params` (kept with the graph, whose operations point at them).
struct rwkv_real_ops {
    ggml_context * ctx;
    ggml_cgraph * graph;
    std::deque<rwkv_mix_params> * params;
    typedef ggml_tensor * T;

    T add_inplace(T a, T b) { return ggml_add_inplace(ctx, a, b); }
    T mul_inplace(T a, T b) { return ggml_mul_inplace(ctx, a, b); }
    T mul_mat(T a, T b) { return ggml_mul_mat(ctx, a, b); }
    T norm(T x) { return ggml_norm(ctx, x, 1e-5f); }
    T get_rows(T a, T b) { return ggml_get_rows(ctx, a, b); }
    T cpy(T a, T b) { return ggml_cpy(ctx, a, b); }
    T view_2d(T a, int64_t n0, int64_t n1, size_t nb1, size_t offset) { return ggml_view_2d(ctx, a, n0, n1, nb1, offset); }
    T mix(T x, T a, T g, T carry_in, T carry_out, const rwkv_mix_params & p) {
        params->push_back(p);
        ggml_tensor * args[5] = {x, a, g, carry_in, carry_out};
        const int64_t rows = p.head ? 1 : x->ne[1] * (1 + p.n_mix);
        return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], rows, 1, 1, args, 5, rwkv_mix_impl, GGML_N_TASKS_MAX,
                              &params->back());
    }
    T wkv(T k, T v, T r, T time_first, T time_decay, T sums_in, T sums_out) {
        ggml_tensor * args[7] = {k, v, r, time_first, time_decay, sums_in, sums_out};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, k->ne[0], k->ne[1], 1, 1, args, 7, rwkv_wkv_impl, GGML_N_TASKS_MAX, nullptr);
    }
    T ffn_act(T k, T r) {
        ggml_tensor * args[2] = {k, r};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_nelements(k) + ggml_nelements(r), 1, 1, 1, args, 2, rwkv_ffn_act_impl,
                              GGML_N_TASKS_MAX, nullptr);
    }
    void expand(T t) { ggml_build_forward_expand(graph, t); }
    static int64_t width(T t) { return t->ne[0]; }
    static int64_t height(T t) { return t->ne[1]; }
};

// The same operations on shapes: what each adds to the graph context and the graph.
struct rwkv_future_ops {
    rwkv_future_ctx & f;
    typedef rwkv_future_tensor T;

    // A result with data of its own (in the graph allocator's buffer).
    T own(ggml_type type, uint64_t w, uint64_t h) {
        f.nodes += 1;
        return f.alloc(type, w, h, true);
    }
    // A result that lives in another tensor's data (in-place operations, views, copies).
    T reuse(const T & like, uint64_t w, uint64_t h) {
        f.nodes += 1;
        f.objects += 1;
        f.memory += ggml_tensor_overhead();
        return {like.type, w, h};
    }
    T same(const T & a) { return own(GGML_TYPE_F32, a.width, a.height); }

    T add_inplace(T a, T) { return reuse(a, a.width, a.height); }
    T mul_inplace(T a, T) { return reuse(a, a.width, a.height); }
    T mul_mat(T a, T b) { return own(GGML_TYPE_F32, a.height, b.height); }
    T norm(T x) { return same(x); }
    T get_rows(T a, T b) { return own(GGML_TYPE_F32, a.width, b.width); }
    T cpy(T, T b) { return reuse(b, b.width, b.height); }
    T view_2d(T a, int64_t n0, int64_t n1, size_t, size_t) { return reuse(a, (uint64_t)n0, (uint64_t)n1); }
    T mix(T x, T, T, T, T, const rwkv_mix_params & p) {
        return own(GGML_TYPE_F32, x.width, p.head ? 1 : x.height * (1 + p.n_mix));
    }
    T wkv(T k, T, T, T, T, T, T) { return same(k); }
    T ffn_act(T k, T r) { return own(GGML_TYPE_F32, k.width * k.height + r.width * r.height, 1); }
    void expand(T) {}
    static int64_t width(const T & t) { return (int64_t)t.width; }
    static int64_t height(const T & t) { return (int64_t)t.height; }
};

// ---- Model mathematics ----------------------------------------------------------------------------------------

// What the builder needs of a model, for either kind of operations.
template <class O> struct rwkv_graph_inputs {
    typename O::T emb, ln0_weight, ln0_bias, ln_out_weight, ln_out_bias, head, logits;
    // Layer i's tensors and state views (the dry run passes layer 0 for all).
    std::function<rwkv_layer_of<typename O::T>(uint32_t)> layer;
    std::function<rwkv_layer_state_of<typename O::T>(uint32_t)> input_state, output_state;
    uint32_t n_layer = 0;
};

template <class T> static const ggml_tensor * rwkv_param(const T &) { return nullptr; }
static const ggml_tensor * rwkv_param(ggml_tensor * t) { return t; }

// The graph of a run of tokens (one token or a sequence: the same operations on [E, T]). Each layer is
// a mixing step with its three products and the weighted key-value sum, then a mixing step with the
// channel mixing's three products and their activations; the residual additions happen inside the
// next mixing step. The
// state parts are written by the operations that make them. `mark` runs between the state part and
// the head, which gives the logits of the last token.
template <class O, class Mark>
static void rwkv_build(O & o, const rwkv_graph_inputs<O> & in, typename O::T tokens, Mark mark) {
    typedef typename O::T T;
    const int64_t sequence_len = O::width(tokens);
    T x = o.get_rows(in.emb, tokens);
    const int64_t n_embed = O::width(x);
    const size_t row = (size_t)n_embed * sizeof(float);
    x = o.add_inplace(o.mul_inplace(o.norm(x), in.ln0_weight), in.ln0_bias);
    auto rows = [&](T m, int64_t k) { return o.view_2d(m, n_embed, sequence_len, row, row * (size_t)(k * sequence_len)); };

    T a{}, g{};  // the previous block's output and its gate (none before the first layer)
    bool gated = false, added = false;
    for (uint32_t i = 0; i < in.n_layer; ++i) {
        const rwkv_layer_of<T> l = in.layer(i);
        const rwkv_layer_state_of<T> s_in = in.input_state(i), s_out = in.output_state(i);

        rwkv_mix_params att;
        att.weight = rwkv_param(l.ln1_weight), att.bias = rwkv_param(l.ln1_bias);
        att.mix[0] = rwkv_param(l.att_time_mix_k), att.mix[1] = rwkv_param(l.att_time_mix_v);
        att.mix[2] = rwkv_param(l.att_time_mix_r), att.n_mix = 3;
        T m = o.mix(x, added ? a : T{}, gated ? g : T{}, s_in.att_prev_x, s_out.att_prev_x, att);
        x = rows(m, 0);
        T r = o.mul_mat(l.att_receptance, rows(m, 3));
        T k = o.mul_mat(l.att_key, rows(m, 1));
        T v = o.mul_mat(l.att_value, rows(m, 2));
        T wkv = o.wkv(k, v, r, l.att_time_first, l.att_time_decay, s_in.att_sums, s_out.att_sums);
        a = o.mul_mat(l.att_output, wkv);

        rwkv_mix_params ffn;
        ffn.weight = rwkv_param(l.ln2_weight), ffn.bias = rwkv_param(l.ln2_bias);
        ffn.mix[0] = rwkv_param(l.ffn_time_mix_k), ffn.mix[1] = rwkv_param(l.ffn_time_mix_r), ffn.n_mix = 2;
        m = o.mix(x, a, T{}, s_in.ffn_prev_x, s_out.ffn_prev_x, ffn);
        x = rows(m, 0);
        const int64_t F = O::height(l.ffn_key);
        T act = o.ffn_act(o.mul_mat(l.ffn_key, rows(m, 1)), o.mul_mat(l.ffn_receptance, rows(m, 2)));
        a = o.mul_mat(l.ffn_value, o.view_2d(act, F, sequence_len, (size_t)F * sizeof(float), 0));
        g = o.view_2d(act, n_embed, sequence_len, row, (size_t)(F * sequence_len) * sizeof(float));
        added = gated = true;
    }
    if (added) {
        o.expand(a);
        o.expand(g);
    } else {
        o.expand(x);
    }
    mark();
    rwkv_mix_params out;
    out.weight = rwkv_param(in.ln_out_weight), out.bias = rwkv_param(in.ln_out_bias), out.head = true;
    T y = o.mix(x, added ? a : T{}, gated ? g : T{}, T{}, T{}, out);
    o.expand(o.cpy(o.mul_mat(in.head, y), in.logits));
}

// ---- Dry run ------------------------------------------------------------------------------------------------

// Shapes of a model of n_layer layers, E wide, with V tokens and F hidden channels, as the dry run
// sees them (one type for the matrices).
static rwkv_graph_inputs<rwkv_future_ops> rwkv_future_inputs(uint32_t n_layer, uint64_t E, uint64_t V, uint64_t F,
                                                             ggml_type matrix_type) {
    rwkv_graph_inputs<rwkv_future_ops> in;
    const rwkv_future_tensor vec{GGML_TYPE_F32, E, 1};
    const rwkv_future_tensor mat{matrix_type, E, E};
    in.emb = {matrix_type, E, V};
    in.head = {matrix_type, E, V};
    in.ln0_weight = in.ln0_bias = in.ln_out_weight = in.ln_out_bias = vec;
    in.logits = {GGML_TYPE_F32, V, 1};
    rwkv_layer_of<rwkv_future_tensor> layer;
    layer.ln1_weight = layer.ln1_bias = layer.att_time_mix_k = layer.att_time_mix_v = layer.att_time_mix_r = vec;
    layer.att_time_first = layer.att_time_decay = layer.ln2_weight = layer.ln2_bias = vec;
    layer.ffn_time_mix_k = layer.ffn_time_mix_r = vec;
    layer.att_key = layer.att_value = layer.att_receptance = layer.att_output = layer.ffn_receptance = mat;
    layer.ffn_key = {matrix_type, E, F};
    layer.ffn_value = {matrix_type, F, E};
    in.layer = [layer](uint32_t) { return layer; };
    in.input_state = in.output_state = [vec](uint32_t) { return rwkv_layer_state_of<rwkv_future_tensor>{vec, vec, vec}; };
    in.n_layer = n_layer;
    return in;
}

// Every state view of the context is a node of the graphs (three in, three out per layer).
static void rwkv_future_state_views(rwkv_future_ctx & f, uint32_t n_layer) { f.nodes += 6ull * n_layer; }
// Leaves besides the graph context's own: the weights (18 per layer and six), the two state tensors
// and the logits.
static void rwkv_future_model_leafs(rwkv_future_ctx & f, uint32_t n_layer) { f.leafs += 18ull * n_layer + 6 + 3; }

static rwkv_future_ctx rwkv_future_serial_graph(uint32_t n_layer) {
    rwkv_future_ctx f;
    rwkv_future_ops o{f};
    rwkv_graph_inputs<rwkv_future_ops> in = rwkv_future_inputs(n_layer, 64, 64, 256, GGML_TYPE_F32);
    rwkv_future_tensor token = f.alloc(GGML_TYPE_I32, 1, 1, true);
    f.leafs += 1;
    rwkv_build(o, in, token, [] {});
    rwkv_future_state_views(f, n_layer);
    rwkv_future_model_leafs(f, n_layer);
    return f;
}

static rwkv_future_ctx rwkv_future_sequence_graph(uint32_t n_layer, uint64_t sequence_len) {
    rwkv_future_ctx f;
    rwkv_future_ops o{f};
    rwkv_graph_inputs<rwkv_future_ops> in = rwkv_future_inputs(n_layer, 64, 64, 256, GGML_TYPE_F32);
    rwkv_future_tensor tokens = f.alloc(GGML_TYPE_I32, sequence_len, 1, true);
    f.leafs += 1;
    rwkv_build(o, in, tokens, [] {});
    rwkv_future_state_views(f, n_layer);
    rwkv_future_model_leafs(f, n_layer);
    return f;
}

size_t rwkv_serial_graph_nodes(uint32_t n_layer) { return (size_t)rwkv_future_serial_graph(n_layer).nodes; }

size_t rwkv_sequence_graph_nodes(uint32_t n_layer, size_t n_tokens) {
    if (n_tokens == 0) return 0;
    // Nodes grow linearly with the token count: count two lengths and extend (a dry run of a very
    // long sequence would itself take long).
    const uint64_t a = rwkv_future_sequence_graph(n_layer, 2).nodes;
    const uint64_t b = rwkv_future_sequence_graph(n_layer, 3).nodes;
    if (n_tokens == 1) return (size_t)rwkv_future_sequence_graph(n_layer, 1).nodes;
    const unsigned __int128 n = (unsigned __int128)a + (unsigned __int128)(b - a) * (n_tokens - 2);
    return n > SIZE_MAX ? SIZE_MAX : (size_t)n;
}

// The graph context of a dry run: tensor records only (the data goes to the graph allocator), and two
// graph records of `graph_size`.
static uint64_t rwkv_graph_context_bytes(const rwkv_future_ctx & f, size_t graph_size) {
    return f.objects * ggml_tensor_overhead() + 2 * ggml_graph_overhead_custom(graph_size, false) + 4096;
}

// ---- Loading ------------------------------------------------------------------------------------------------

// Whether a record goes to the repacking buffer: a Q4_0 matrix in whole groups of 8 rows on a processor
// with the interleaved kernels (the conditions under which the buffer type takes a Q4_0 tensor), and
// never the embedding, whose rows are looked up directly.
static bool rwkv_repackable(ggml_backend_buffer_type_t buft, const rwkv_tensor_header & h, const std::string & name) {
    return buft != nullptr && h.dim_count == 2 && h.data_type == TYPE_Q4_0 && ggml_cpu_has_avx2() && h.height % 8 == 0 &&
           h.width % 32 == 0 && name != "emb.weight";
}

struct rwkv_file_closer {
    void operator()(FILE * f) const {
        if (f) std::fclose(f);
    }
};

// Binds every parameter name of the model in file order through the callback.
template <typename F> static bool rwkv_set_params(rwkv_model & model, F callback) {
    RWKV_CHECK_T(false, callback("emb.weight", model.emb), RWKV_ERROR_NONE, "callback(\"emb.weight\", model.emb)", nullptr);
    RWKV_CHECK_T(false, callback("blocks.0.ln0.weight", model.ln0_weight), RWKV_ERROR_NONE,
                 "callback(\"blocks.0.ln0.weight\", model.ln0_weight)", nullptr);
    RWKV_CHECK_T(false, callback("blocks.0.ln0.bias", model.ln0_bias), RWKV_ERROR_NONE,
                 "callback(\"blocks.0.ln0.bias\", model.ln0_bias)", nullptr);

    const uint32_t n_layer = model.header.n_layer;
    model.layers.reset(new (std::nothrow) rwkv_layer[n_layer]());
    RWKV_CHECK_T(false, model.layers.get(), RWKV_ERROR_ALLOC, "layers.get()", "Failed to allocate model layers");

    static const char * const names[18] = {
        "ln1.weight", "ln1.bias", "att.time_mix_k", "att.time_mix_v", "att.time_mix_r", "att.time_first",
        "att.time_decay", "att.key.weight", "att.value.weight", "att.receptance.weight", "att.output.weight",
        "ln2.weight", "ln2.bias", "ffn.time_mix_k", "ffn.time_mix_r", "ffn.key.weight", "ffn.value.weight",
        "ffn.receptance.weight",
    };
    for (uint32_t i = 0; i < n_layer; ++i) {
        rwkv_layer & layer = model.layers[i];
        ggml_tensor ** slots[18] = {
            &layer.ln1_weight,     &layer.ln1_bias,       &layer.att_time_mix_k, &layer.att_time_mix_v,
            &layer.att_time_mix_r, &layer.att_time_first, &layer.att_time_decay, &layer.att_key,
            &layer.att_value,      &layer.att_receptance, &layer.att_output,     &layer.ln2_weight,
            &layer.ln2_bias,       &layer.ffn_time_mix_k, &layer.ffn_time_mix_r, &layer.ffn_key,
            &layer.ffn_value,      &layer.ffn_receptance,
        };
        char buffer[128];
        for (int j = 0; j < 18; ++j) {
            std::snprintf(buffer, sizeof(buffer), "blocks.%u.%s", i, names[j]);
            RWKV_CHECK_T(false, callback(buffer, *slots[j]), RWKV_ERROR_NONE, "callback(buffer, layer tensor)", nullptr);
        }
    }

    RWKV_CHECK_T(false, callback("ln_out.weight", model.ln_out_weight), RWKV_ERROR_NONE,
                 "callback(\"ln_out.weight\", model.ln_out_weight)", nullptr);
    RWKV_CHECK_T(false, callback("ln_out.bias", model.ln_out_bias), RWKV_ERROR_NONE,
                 "callback(\"ln_out.bias\", model.ln_out_bias)", nullptr);
    RWKV_CHECK_T(false, callback("head.weight", model.head), RWKV_ERROR_NONE, "callback(\"head.weight\", model.head)", nullptr);
    return true;
}

// One parameter's dimensions, extents and type, as the graphs use it.
static bool rwkv_check_param(const ggml_tensor * t, int dims, int64_t ne0, int64_t ne1, bool vector) {
    const char * name = ggml_get_name(t);
    RWKV_CHECK_T(false, ggml_n_dims(t) == dims || (dims == 2 && ne1 == 1 && ggml_n_dims(t) == 1),
                 RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, "ggml_n_dims(tensor) == expected",
                 "Unexpected dimension count %d of %s", ggml_n_dims(t), name);
    RWKV_CHECK_T(false, t->ne[0] == ne0 && t->ne[1] == ne1, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION,
                 "tensor->ne[0] == expected[0] && tensor->ne[1] == expected[1]",
                 "Unexpected shape of %s: [%lld, %lld] instead of [%lld, %lld]", name, (long long)t->ne[0],
                 (long long)t->ne[1], (long long)ne0, (long long)ne1);
    RWKV_CHECK_T(false, !vector || t->type == GGML_TYPE_F32, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DATA_TYPE,
                 "tensor->type == GGML_TYPE_F32", "Unexpected data type %s of %s", ggml_type_name(t->type), name);
    return true;
}

static bool rwkv_check_model(const rwkv_model & model, uint32_t ffn_key_size) {
    const int64_t E = model.header.n_embed, V = model.header.n_vocab, F = ffn_key_size;
    const ggml_tensor * emb = model.emb;
    RWKV_CHECK_T(false, ggml_n_dims(emb) == 2, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, "ggml_n_dims(emb) == 2",
                 "Unexpected dimension count of embedding matrix %d", ggml_n_dims(emb));
    RWKV_CHECK_T(false, emb->ne[0] == E, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION, "emb->ne[0] == model.header.n_embed",
                 "Unexpected dimension of embedding matrix %ld", (long)emb->ne[0]);
    RWKV_CHECK_T(false, emb->ne[1] == V, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION, "emb->ne[1] == model.header.n_vocab",
                 "Unexpected dimension of embedding matrix %ld", (long)emb->ne[1]);
    // Every other parameter, as the graphs multiply with it.
    if (!rwkv_check_param(model.ln0_weight, 1, E, 1, true) || !rwkv_check_param(model.ln0_bias, 1, E, 1, true) ||
        !rwkv_check_param(model.ln_out_weight, 1, E, 1, true) || !rwkv_check_param(model.ln_out_bias, 1, E, 1, true) ||
        !rwkv_check_param(model.head, 2, E, V, false))
        return false;
    for (uint32_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer & l = model.layers[i];
        for (const ggml_tensor * v : {l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v, l.att_time_mix_r,
                                      l.att_time_first, l.att_time_decay, l.ln2_weight, l.ln2_bias, l.ffn_time_mix_k,
                                      l.ffn_time_mix_r}) {
            if (!rwkv_check_param(v, 1, E, 1, true)) return false;
        }
        for (const ggml_tensor * m : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance}) {
            if (!rwkv_check_param(m, 2, E, E, false)) return false;
        }
        if (!rwkv_check_param(l.ffn_key, 2, E, F, false) || !rwkv_check_param(l.ffn_value, 2, F, E, false)) return false;
    }
    return true;
}

static bool rwkv_instance_from_file(const char * file_path, rwkv_instance & instance) {
    std::unique_ptr<FILE, rwkv_file_closer> file(std::fopen(file_path, "rb"));
    RWKV_CHECK_T(false, file.get(), RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, "file.file", "Failed to open file %s", file_path);
    struct stat file_stat;
    RWKV_CHECK_T(false, fstat(fileno(file.get()), &file_stat) == 0, RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT,
                 "fstat(fileno(file.file), &file_stat) == 0", "Failed to stat file %s", file_path);

    rwkv_model model;
    RWKV_CHECK_T(false, rwkv_fread_file_header(file.get(), model.header, true), RWKV_ERROR_FILE,
                 "rwkv_fread_file_header(file.file, model.header)", "Invalid file header");
    // A model without layers has no state to carry (and its state buffers would be empty).
    RWKV_CHECK_T(false, model.header.n_layer > 0, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_DIMENSION,
                 "model.header.n_layer > 0", "Non-positive n_layer %u", model.header.n_layer);

    // First pass: count the records and their bytes, skipping the data.
    rwkv_future_ctx future;
    uint32_t ffn_key_size = 0;
    uint64_t records = 0;
    std::string name;
    ggml_backend_buffer_type_t repack = ggml_cpu_repack_buffer_type();
    while (ftello(file.get()) < file_stat.st_size) {
        rwkv_tensor_header tensor_header;
        RWKV_CHECK_T(false, rwkv_fread_tensor_header(file.get(), tensor_header), RWKV_ERROR_MODEL_PARAMS,
                     "rwkv_fread_tensor_header(file.file, tensor_header)", "Invalid tensor header");
        RWKV_CHECK_T(false, rwkv_fread_string(file.get(), tensor_header.key_length, name), RWKV_ERROR_MODEL_PARAMS,
                     "rwkv_fread_string(file.file, tensor_header.key_length, name)", "Failed to read tensor name");
        const uint64_t size = tensor_header.size();
        // A seek past the end of the file succeeds: the data must be in the file.
        RWKV_CHECK_T(false, size != UINT64_MAX && size <= rwkv_fremaining(file.get()) && fseeko(file.get(), (off_t)size, SEEK_CUR) == 0,
                     RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ, "fseeko(file.file, tensor_header.size(), 1) == 0",
                     "Failed to read tensor data");
        const ggml_type type = (ggml_type)rwkv_type_to_ggml[tensor_header.data_type];
        // Repacked matrices keep only their records in the weight context.
        future.alloc(type, tensor_header.width, tensor_header.height, rwkv_repackable(repack, tensor_header, name));
        // Half-precision vectors are widened at load: room for the copy.
        if (tensor_header.dim_count == 1 && type != GGML_TYPE_F32) future.alloc(GGML_TYPE_F32, tensor_header.width, 1, false);
        if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") ffn_key_size = tensor_header.height;
        ++records;
    }
    RWKV_CHECK_T(false, ffn_key_size, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING, "ffn_key_size",
                 "Model is missing parameter blocks.0.ffn.key.weight");
    // Each layer has 18 records: a layer count that the file cannot hold even at one record a layer is
    // refused before anything (the layer array, the state) is sized by it.
    RWKV_CHECK_T(false, model.header.n_layer <= records, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING,
                 "n_layer <= record count", "Model is missing parameters: %u layers, the file holds %llu records",
                 model.header.n_layer, (unsigned long long)records);
    RWKV_CHECK_T(false, fseeko(file.get(), sizeof(struct rwkv_file_header), SEEK_SET) == 0, RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                 "fseeko(file.file, sizeof(struct rwkv_file_header), 0) == 0", "Failed to seek in file");

    rwkv_ggml_context ctx;
    RWKV_CHECK_T(false, ctx.make(future.memory + 4096, false), RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, "ctx.ctx",
                 "Failed to allocate model context");

    // Second pass: the tensors, by name; a later record of a name replaces an earlier one. The data of
    // repacked matrices is read after their buffer exists.
    std::unordered_map<std::string, ggml_tensor *> parameters;
    std::vector<std::pair<ggml_tensor *, off_t>> repacked;
    while (ftello(file.get()) < file_stat.st_size) {
        ggml_tensor * tensor = nullptr;
        rwkv_tensor_header tensor_header;
        const off_t record = ftello(file.get());
        // A look at the header and name, silent: a damaged record is reported by the reader below.
        const rwkv_error_bits bits = rwkv_thread_last_error();
        const bool print = rwkv_thread_print_errors();
        rwkv_thread_print_errors() = false;
        const bool peeked = rwkv_fread_tensor_header(file.get(), tensor_header) &&
                            rwkv_fread_string(file.get(), tensor_header.key_length, name);
        rwkv_thread_print_errors() = print;
        rwkv_thread_last_error() = bits;
        if (peeked && rwkv_repackable(repack, tensor_header, name)) {
            ggml_set_no_alloc(ctx.ctx, true);
            const bool fits = ggml_get_mem_size(ctx.ctx) - ggml_used_mem(ctx.ctx) >= ggml_tensor_overhead() + 64;
            if (fits) tensor = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_Q4_0, tensor_header.width, tensor_header.height);
            ggml_set_no_alloc(ctx.ctx, false);
            RWKV_CHECK_T(false, tensor, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_ALLOC, "tensor", "Failed to allocate tensor");
            ggml_set_name(tensor, name.c_str());
            repacked.emplace_back(tensor, ftello(file.get()));
            RWKV_CHECK_T(false, tensor_header.size() <= rwkv_fremaining(file.get()) &&
                                    fseeko(file.get(), (off_t)tensor_header.size(), SEEK_CUR) == 0,
                         RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_FILE_READ, "fseeko(file.file, tensor_header.size(), 1) == 0",
                         "Failed to read tensor data from %s", name.c_str());
        } else {
            // Read again by the record reader, with its checks and messages.
            RWKV_CHECK_T(false, fseeko(file.get(), record, SEEK_SET) == 0, RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                         "fseeko(file.file, record, 0) == 0", "Failed to seek in file");
            RWKV_CHECK_T(false, rwkv_fread_ggml_tensor(file.get(), ctx.ctx, name, tensor), RWKV_ERROR_MODEL_PARAMS,
                         "rwkv_fread_ggml_tensor(file.file, ctx.ctx, name, tensor)", "Failed to read model params");
            if (ggml_n_dims(tensor) == 1 && tensor->type == GGML_TYPE_F16) {
                ggml_tensor * wide = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, tensor->ne[0]);
                ggml_fp16_to_fp32_row((const ggml_fp16_t *)tensor->data, (float *)wide->data, tensor->ne[0]);
                ggml_set_name(wide, ggml_get_name(tensor));
                tensor = wide;
            }
        }
        parameters[name] = tensor;
    }
    rwkv_backend_buffer repacked_buffer;
    if (!repacked.empty()) {
        // Takes the tensors without data (only the repacked ones; the others hold theirs already).
        ggml_set_no_alloc(ctx.ctx, true);
        repacked_buffer.buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx.ctx, repack);
        ggml_set_no_alloc(ctx.ctx, false);
        RWKV_CHECK_T(false, repacked_buffer.buffer, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, "repacked.buffer",
                     "Failed to allocate model context");
        ggml_backend_buffer_set_usage(repacked_buffer.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> data;
        for (const auto & [tensor, offset] : repacked) {
            const size_t nbytes = ggml_nbytes(tensor);
            data.resize(nbytes);
            RWKV_CHECK_T(false, fseeko(file.get(), offset, SEEK_SET) == 0 && rwkv_fread_data(file.get(), nbytes, data.data()),
                         RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_FILE_READ, "rwkv_fread_data(file, ggml_nbytes(tensor), data)",
                         "Failed to read tensor data from %s", ggml_get_name(tensor));
            ggml_backend_tensor_set(tensor, data.data(), 0, nbytes);
        }
    }
    file.reset();

    const bool bound = rwkv_set_params(model, [&](const char * key, ggml_tensor *& dest) {
        auto it = parameters.find(key);
        RWKV_CHECK_T(false, it != parameters.end(), RWKV_ERROR_NONE, "tensor", "Model parameter %s not found", key);
        dest = it->second;
        return true;
    });
    RWKV_CHECK_T(false, bound, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_PARAM_MISSING,
                 "rwkv_set_params(model, [&](const char * key, struct ggml_tensor *& dest) { ... })", nullptr);
    if (!rwkv_check_model(model, ffn_key_size)) return false;

    instance.ctx = std::move(ctx);
    instance.model = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    instance.repacked = std::move(repacked_buffer);
    return true;
}

// ---- Contexts ------------------------------------------------------------------------------------------------

static rwkv_graph_inputs<rwkv_real_ops> rwkv_real_inputs(rwkv_context * ctx) {
    const rwkv_model & model = ctx->instance->model;
    rwkv_graph_inputs<rwkv_real_ops> in;
    in.emb = model.emb;
    in.ln0_weight = model.ln0_weight;
    in.ln0_bias = model.ln0_bias;
    in.ln_out_weight = model.ln_out_weight;
    in.ln_out_bias = model.ln_out_bias;
    in.head = model.head;
    in.logits = ctx->logits;
    in.layer = [&model](uint32_t i) { return model.layers[i]; };
    in.input_state = [ctx](uint32_t i) { return ctx->input_layers[i]; };
    in.output_state = [ctx](uint32_t i) { return ctx->output_layers[i]; };
    in.n_layer = model.header.n_layer;
    return in;
}

// Builds a graph of either kind into `graph` (its context sized from the dry run); failures go to the
// calling thread's error state.
static bool rwkv_build_graph(rwkv_context * ctx, rwkv_compute_graph & graph, size_t sequence_len) {
    const uint32_t n_layer = ctx->instance->model.header.n_layer;
    const rwkv_future_ctx future = sequence_len == 0 ? rwkv_future_serial_graph(n_layer)
                                                     : rwkv_future_sequence_graph(n_layer, sequence_len);
    // The one-token graph always fits; a sequence graph is bounded by RWKV_MAX_NODES (checked by the caller).
    const size_t graph_size = std::max<size_t>(RWKV_MAX_NODES, (size_t)(future.nodes + future.leafs + 16));
    RWKV_CHECK_T(false, graph.ctx.make(rwkv_graph_context_bytes(future, graph_size), true), RWKV_ERROR_CTX | RWKV_ERROR_ALLOC,
                 sequence_len ? "sequence_graph.ctx.ctx" : "serial_graph.ctx.ctx",
                 sequence_len ? "Failed to allocate sequence graph context" : "Failed to allocate serial graph context");
    graph.tokens = ggml_new_tensor_1d(graph.ctx.ctx, GGML_TYPE_I32, sequence_len ? (int64_t)sequence_len : 1);
    ggml_set_input(graph.tokens);
    graph.cgraph = ggml_new_graph_custom(graph.ctx.ctx, graph_size, false);
    graph.cgraph_state = ggml_new_graph_custom(graph.ctx.ctx, graph_size, false);

    graph.params.reset(new std::deque<rwkv_mix_params>());
    rwkv_real_ops o{graph.ctx.ctx, graph.cgraph, graph.params.get()};
    const rwkv_graph_inputs<rwkv_real_ops> in = rwkv_real_inputs(ctx);
    auto mark = [&] {
        graph.pre_logits_nodes = (size_t)ggml_graph_n_nodes(graph.cgraph);
        ggml_graph_cpy(graph.cgraph, graph.cgraph_state);
    };
    rwkv_build(o, in, graph.tokens, mark);
    graph.post_logits_nodes = (size_t)ggml_graph_n_nodes(graph.cgraph);

    // Intermediate results share one buffer, laid out by the graph allocator for the whole graph (the
    // state part is its prefix, so it runs in the same layout).
    graph.galloc.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
    RWKV_CHECK_T(false, graph.galloc && ggml_gallocr_alloc_graph(graph.galloc.get(), graph.cgraph),
                 RWKV_ERROR_GRAPH | RWKV_ERROR_ALLOC, "ggml_gallocr_alloc_graph(galloc, cgraph)",
                 "Failed to allocate the graph's intermediate results");
    return true;
}

static rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, const uint32_t n_threads) {
    rwkv_thread_last_error() = RWKV_ERROR_NONE;
    const rwkv_file_header & header = instance->model.header;
    const uint64_t n_vocab = header.n_vocab, n_embed = header.n_embed, n_layer = header.n_layer;

    rwkv_future_ctx future;
    future.alloc(GGML_TYPE_F32, n_layer * 5 * n_embed, 1, false);
    future.alloc(GGML_TYPE_F32, n_layer * 5 * n_embed, 1, false);
    future.alloc(GGML_TYPE_F32, n_vocab, 1, false);
    future.objects += 6 * n_layer;
    future.memory += 6 * n_layer * ggml_tensor_overhead();

    std::unique_ptr<rwkv_context> rwkv_ctx(new (std::nothrow) rwkv_context());
    RWKV_CHECK_T(nullptr, rwkv_ctx, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, "rwkv_ctx", "Failed to allocate rwkv_context");
    rwkv_context * c = rwkv_ctx.get();
    c->instance = std::move(instance);
    RWKV_CHECK_T(nullptr, c->ctx.make(future.memory + 4096, false), RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, "ctx.ctx",
                 "Failed to allocate model context");
    c->input_state = ggml_new_tensor_1d(c->ctx.ctx, GGML_TYPE_F32, (int64_t)(n_layer * 5 * n_embed));
    c->output_state = ggml_new_tensor_1d(c->ctx.ctx, GGML_TYPE_F32, (int64_t)(n_layer * 5 * n_embed));
    c->input_layers.reset(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_CHECK_T(nullptr, c->input_layers.get(), RWKV_ERROR_ALLOC, "inputs.get()", "Failed to allocate input state parts");
    c->output_layers.reset(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_CHECK_T(nullptr, c->output_layers.get(), RWKV_ERROR_ALLOC, "outputs.get()", "Failed to allocate output state parts");
    for (uint64_t i = 0; i < n_layer; ++i) {
        for (int io = 0; io < 2; ++io) {
            ggml_tensor * whole = io ? c->output_state : c->input_state;
            rwkv_layer_state & s = io ? c->output_layers[i] : c->input_layers[i];
            const size_t at = n_embed * sizeof(float) * 5 * i;
            s.ffn_prev_x = ggml_view_1d(c->ctx.ctx, whole, (int64_t)n_embed, at);
            s.att_prev_x = ggml_view_1d(c->ctx.ctx, whole, (int64_t)n_embed, at + n_embed * sizeof(float));
            s.att_sums = ggml_view_1d(c->ctx.ctx, whole, (int64_t)(3 * n_embed), at + 2 * n_embed * sizeof(float));
        }
    }
    c->logits = ggml_new_tensor_1d(c->ctx.ctx, GGML_TYPE_F32, (int64_t)n_vocab);
    c->n_threads = n_threads;
    c->print_errors = rwkv_thread_print_errors();

    if (!rwkv_build_graph(c, c->serial_graph, 0)) return nullptr;
    return rwkv_ctx.release();
}

extern "C" {

rwkv_context * rwkv_init_from_file(const char * file_path, const uint32_t n_threads) {
    rwkv_thread_last_error() = RWKV_ERROR_NONE;
    std::shared_ptr<rwkv_instance> instance(new (std::nothrow) rwkv_instance());
    RWKV_CHECK_T(nullptr, instance, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, "instance", "Failed to allocate instance");
    RWKV_CHECK_T(nullptr, rwkv_instance_from_file(file_path, *instance), RWKV_ERROR_NONE,
                 "rwkv_instance_from_file(file_path, *instance.get())", nullptr);
    return rwkv_new_context_impl(std::move(instance), n_threads);
}

rwkv_context * rwkv_clone_context(rwkv_context * ctx, const uint32_t n_threads) {
    if (!ctx) return nullptr;
    rwkv_context * clone = rwkv_new_context_impl(ctx->instance, n_threads);
    if (clone) clone->print_errors = ctx->print_errors;
    return clone;
}

void rwkv_init_state(const rwkv_context * ctx, float * state) {
    const rwkv_file_header & h = ctx->instance->model.header;
    const size_t E = h.n_embed;
    for (size_t i = 0; i < h.n_layer; ++i) {
        float * layer = state + i * 5 * E;
        std::fill(layer, layer + 4 * E, 0.0f);
        std::fill(layer + 4 * E, layer + 5 * E, -1e30f);
    }
}

}  // extern "C"

static void rwkv_set_inputs(const rwkv_context * ctx, const float * state_in) {
    if (state_in) {
        std::memcpy(ctx->input_state->data, state_in, rwkv_nbytes_old(ctx->input_state));
    } else {
        rwkv_init_state(ctx, (float *)ctx->input_state->data);
    }
}

static void rwkv_get_outputs(const rwkv_context * ctx, float * state_out, float * logits_out) {
    if (state_out) std::memcpy(state_out, ctx->output_state->data, rwkv_nbytes_old(ctx->output_state));
    if (logits_out) std::memcpy(logits_out, ctx->logits->data, rwkv_nbytes_old(ctx->logits));
}

extern "C" {

bool rwkv_eval(rwkv_context * ctx, const uint32_t n_threads, const uint32_t token, const float * state_in,
               float * state_out, float * logits_out) {
    if (!ctx) {
        rwkv_thread_last_error() |= RWKV_ERROR_ARGS;
        return false;
    }
    ctx->last_error = RWKV_ERROR_NONE;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (token >= n_vocab) {
        ctx->last_error = RWKV_ERROR_ARGS;
        rwkv_print_failure(ctx->print_errors, RWKV_V3_UNIT, __LINE__, "token < n_vocab", "Token (%d) is out of range (0 .. %zu)",
                           (int)token, n_vocab - 1);
        return false;
    }
    rwkv_set_inputs(ctx, state_in);
    ((int32_t *)ctx->serial_graph.tokens->data)[0] = (int32_t)token;
    qlmk_graph_compute_helper(logits_out ? ctx->serial_graph.cgraph : ctx->serial_graph.cgraph_state, (int)n_threads);
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

size_t rwkv_get_max_sequence_len(const rwkv_context * ctx) {
    if (!ctx) return 0;
    const uint32_t n_layer = ctx->instance->model.header.n_layer;
    const size_t one = rwkv_sequence_graph_nodes(n_layer, 1), two = rwkv_sequence_graph_nodes(n_layer, 2);
    if (one > RWKV_MAX_NODES) return 0;
    if (two > RWKV_MAX_NODES) return 1;
    const size_t per = rwkv_sequence_graph_nodes(n_layer, 3) - two;
    const size_t fits = per ? 2 + (RWKV_MAX_NODES - two) / per : RWKV_MAX_SEQUENCE_LEN;
    return std::min<size_t>(fits, RWKV_MAX_SEQUENCE_LEN);
}

bool rwkv_eval_sequence(rwkv_context * ctx, const uint32_t n_threads, const uint32_t * tokens, const size_t sequence_len,
                        const float * state_in, float * state_out, float * logits_out) {
    if (!ctx) {
        rwkv_thread_last_error() |= RWKV_ERROR_ARGS;
        return false;
    }
    ctx->last_error = RWKV_ERROR_NONE;
    // No graph can be built for an empty sequence.
    RWKV_CHECK_C(ctx, false, sequence_len > 0, RWKV_ERROR_ARGS, "sequence_len > 0", "Sequence length is 0");
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (tokens) {
        for (size_t i = 0; i < sequence_len; ++i) {
            const uint32_t token = tokens[i];
            if (token >= n_vocab) {
                ctx->last_error = RWKV_ERROR_ARGS;
                rwkv_print_failure(ctx->print_errors, RWKV_V3_UNIT, __LINE__, "token < n_vocab",
                                   "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int)token, n_vocab - 1);
                return false;
            }
        }
    }
    if (ctx->sequence_len != sequence_len) {
        // The tensor library stops on an overfull graph: refuse what does not fit before building.
        const uint32_t n_layer = ctx->instance->model.header.n_layer;
        const size_t nodes = rwkv_sequence_graph_nodes(n_layer, sequence_len);
        RWKV_CHECK_C(ctx, false, nodes <= RWKV_MAX_NODES, RWKV_ERROR_ARGS, "nodes <= RWKV_MAX_NODES",
                     "A sequence of %zu tokens needs %zu graph nodes, more than %d (at most %zu tokens at once)", sequence_len,
                     nodes, RWKV_MAX_NODES, rwkv_get_max_sequence_len(ctx));
        rwkv_compute_graph graph;
        if (!rwkv_build_graph(ctx, graph, sequence_len)) return false;
        ctx->sequence_graph = std::move(graph);
        ctx->sequence_len = sequence_len;
    }
    if (!tokens) return true;

    rwkv_set_inputs(ctx, state_in);
    std::memcpy(ctx->sequence_graph.tokens->data, tokens, sequence_len * sizeof(int32_t));
    qlmk_graph_compute_helper(logits_out ? ctx->sequence_graph.cgraph : ctx->sequence_graph.cgraph_state, (int)n_threads);
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

}  // extern "C"

rwkv_offload_plan rwkv_plan_offload(uint64_t offloaded_layers, uint32_t requested, uint32_t n_layer) {
    const uint64_t m = std::min<uint64_t>(requested, n_layer);
    return {offloaded_layers, std::max<uint64_t>(offloaded_layers, m)};
}

size_t rwkv_graph_nodes(const rwkv_context * ctx, bool sequence) {
    const rwkv_compute_graph & g = sequence ? ctx->sequence_graph : ctx->serial_graph;
    return g.cgraph ? g.post_logits_nodes : 0;
}

extern "C" {

bool rwkv_gpu_offload_layers(rwkv_context * ctx, const uint32_t n_layers) {
    std::printf("\nOffloading %u (or fewer) layers...", n_layers);
    if (!ctx) return false;
    const rwkv_offload_plan plan = rwkv_plan_offload(ctx->offloaded_layers, n_layers, ctx->instance->model.header.n_layer);
    if (!plan.moves()) return false;
    // The graphs run on the CPU backend of the tensor library, so weights stay in host memory: one
    // notice, every layer on the CPU.
    static bool told = false;
    if (!told) {
        told = true;
        std::printf("\nGPU offload of RWKV layers is not available in this build; all layers stay on the CPU.");
    }
    return false;
}

size_t rwkv_get_n_vocab(const rwkv_context * ctx) { return ctx ? ctx->instance->model.header.n_vocab : 0; }
size_t rwkv_get_n_embed(const rwkv_context * ctx) { return ctx ? ctx->instance->model.header.n_embed : 0; }
size_t rwkv_get_n_layer(const rwkv_context * ctx) { return ctx ? ctx->instance->model.header.n_layer : 0; }

size_t rwkv_get_state_len(const rwkv_context * ctx) {
    if (!ctx) return 0;
    const rwkv_file_header & h = ctx->instance->model.header;
    return (size_t)h.n_embed * 5 * (size_t)h.n_layer;
}
size_t rwkv_get_logits_len(const rwkv_context * ctx) { return ctx ? ctx->instance->model.header.n_vocab : 0; }
uint32_t rwkv_get_state_buffer_element_count(const rwkv_context * ctx) { return (uint32_t)rwkv_get_state_len(ctx); }
uint32_t rwkv_get_logits_buffer_element_count(const rwkv_context * ctx) { return (uint32_t)rwkv_get_logits_len(ctx); }

void rwkv_set_print_errors(rwkv_context * ctx, bool print_errors) {
    (ctx ? ctx->print_errors : rwkv_thread_print_errors()) = print_errors;
}
bool rwkv_get_print_errors(const rwkv_context * ctx) { return ctx ? ctx->print_errors : rwkv_thread_print_errors(); }

rwkv_error_bits rwkv_get_last_error(rwkv_context * ctx) {
    rwkv_error_bits & value = ctx ? ctx->last_error : rwkv_thread_last_error();
    const rwkv_error_bits e = value;
    value = RWKV_ERROR_NONE;
    return e;
}

void rwkv_free(rwkv_context * ctx) { delete ctx; }

const char * rwkv_get_system_info_string(void) {
    static std::string s;
    s.clear();
    const bool blas = ggml_backend_reg_by_name("BLAS") != nullptr;
    const std::pair<const char *, int> features[] = {
        {"AVX", ggml_cpu_has_avx()},         {"AVX2", ggml_cpu_has_avx2()},     {"AVX512", ggml_cpu_has_avx512()},
        {"FMA", ggml_cpu_has_fma()},         {"NEON", ggml_cpu_has_neon()},     {"ARM_FMA", ggml_cpu_has_arm_fma()},
        {"F16C", ggml_cpu_has_f16c()},       {"FP16_VA", ggml_cpu_has_fp16_va()}, {"WASM_SIMD", ggml_cpu_has_wasm_simd()},
        {"BLAS", blas ? 1 : 0},              {"SSE3", ggml_cpu_has_sse3()},     {"VSX", ggml_cpu_has_vsx()},
    };
    for (size_t i = 0; i < sizeof(features) / sizeof(features[0]); ++i) {
        if (i) s += ' ';
        s += features[i].first;
        s += '=';
        s += std::to_string(features[i].second);
    }
    return s.c_str();
}

}  // extern "C"
