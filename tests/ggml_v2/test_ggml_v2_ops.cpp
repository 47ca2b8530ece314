// ggml_v2 operations computed through graphs: matrix products per type and layout against a naive
// product, identical results for 1, 2, 3 and 8 threads, RoPE against its formula, masks, softmax,
// copies and additions on block types, and one transformer block against a double reference.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-quants.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs single operations and small chains on tensors with reproducible contents and compares them
// with independently computed values, bit for bit where the formula fixes the bits and within a
// tolerance elsewhere. A test opens an arena, fills inputs, and calls operation functions that
// merely record nodes; results exist once compute has run the graph. fill and row_values use the
// quantize functions of the active layout, which is global state set by SetQuantsUnshuffled, so a
// test selects the layout before it touches block tensors and keeps it until it has read them.
// Freeing the arena ends the life of its tensors.
struct Ctx {
    // Owned by this struct and freed in the destructor, so one Ctx has to stay the sole owner;
    // tensors made from it must not be used after the scope ends.
    ggml_v2_context * ctx;
    // The size is in bytes, 32 MiB by default, and has to hold the tensors with their data. The
    // null buffer makes the library allocate the memory itself.
    explicit Ctx(size_t size = 32 << 20) { ctx = ggml_v2_init({size, nullptr, false}); }
    ~Ctx() { ggml_v2_free(ctx); }
    // Lets a Ctx be passed directly wherever the library expects a context pointer.
    operator ggml_v2_context *() const { return ctx; }
};

// Builds the graph of everything t depends on and runs it. Sources that are themselves results are
// evaluated again, even if an earlier call has computed them, which gives the same values as long
// as their inputs are unchanged.
void compute(ggml_v2_context * ctx, ggml_v2_tensor * t, int threads) {
    auto g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(t);
    // Has to be set between building and running; it decides how many threads share the rows.
    g->thread_count = threads;
    ggml_v2_graph_compute(ctx, g.get());
}

// Draws normal values with mean 0 and standard deviation scale in storage order, so the same seed
// and the same order of calls reproduce the same tensors. F16 values are rounded one by one; block
// types are quantized a whole row at a time.
void fill(ggml_v2_tensor * t, std::mt19937 & rng, float scale = 1.0f) {
    std::normal_distribution<float> nd(0.0f, scale);
    const int64_t n = ggml_v2_nelements(t);
    if (t->type == GGML_V2_TYPE_F32) {
        for (int64_t i = 0; i < n; i++) ((float *)t->data)[i] = nd(rng);
    } else if (t->type == GGML_V2_TYPE_F16) {
        for (int64_t i = 0; i < n; i++) ((ggml_v2_fp16_t *)t->data)[i] = ggml_v2_fp32_to_fp16(nd(rng));
    } else {
        // Fetched at call time, so the bytes written are in the layout active now; reading them
        // after a switch would misinterpret them.
        const quantize_fns_t f = ggml_v2_get_quantize_fns(t->type);
        std::vector<float> row(t->ne[0]);
        // Counts the rows of all matrices in one run; stepping by nb[1] alone is right because the
        // tensors filled here are contiguous.
        for (int64_t r = 0; r < ggml_v2_nrows(t); r++) {
            for (auto & v : row) v = nd(rng);
            f.quantize_row_q(row.data(), (char *)t->data + r * t->nb[1], (int)t->ne[0]);
        }
    }
}

// row r of any 2-D/3-D tensor as doubles (block types through the active dequantizer)
std::vector<double> row_values(const ggml_v2_tensor * t, int64_t r) {
    const int64_t n = t->ne[0];
    // r counts on across matrices: with 19 rows per matrix, r = 20 is row 1 of matrix 1. The
    // strides are used for rows and matrices, but the values inside a row must lie side by side.
    const char * p = (const char *)t->data + (r % t->ne[1]) * t->nb[1] + (r / t->ne[1]) * t->nb[2];
    std::vector<float> f(n);
    if (t->type == GGML_V2_TYPE_F32) {
        memcpy(f.data(), p, n * 4);
    } else if (t->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)p, f.data(), n);
    } else {
        ggml_v2_get_quantize_fns(t->type).dequantize_row_q(p, f.data(), (int)n);
    }
    return std::vector<double>(f.begin(), f.end());
}

// A raw copy for bit comparisons and for snapshots taken before an operation runs. It takes one
// unbroken range of bytes, which suits contiguous tensors.
std::vector<uint8_t> bytes_of(const ggml_v2_tensor * t) {
    const uint8_t * p = (const uint8_t *)t->data;
    return std::vector<uint8_t>(p, p + ggml_v2_nbytes(t));
}

// ---- matrix products -------------------------------------------------------------------------

struct MulMatCase {
    ggml_v2_type type;
    // Selects which of the two block layouts is active for the case.
    bool unshuffled;
};

// Checks each element against two references: one uses the second operand as the kernel sees it,
// after rounding, and gets a tight bound; the other uses the original values and bounds the loss
// from that rounding.
TEST(GgmlV2MulMat, EveryTypeAndLayoutAgainstANaiveProduct) {
    // Q4_2 and Q4_3 appear with the old layout alone, since the new one has no dot product for
    // such a type; the death test below relies on that for Q4_2.
    const MulMatCase cases[] = {
        {GGML_V2_TYPE_F32, true},   {GGML_V2_TYPE_F16, true},   {GGML_V2_TYPE_Q4_0, true},
        {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q5_0, true},  {GGML_V2_TYPE_Q5_1, true},
        {GGML_V2_TYPE_Q8_0, true},  {GGML_V2_TYPE_Q4_0, false}, {GGML_V2_TYPE_Q4_1, false},
        {GGML_V2_TYPE_Q4_2, false}, {GGML_V2_TYPE_Q4_3, false}, {GGML_V2_TYPE_Q5_0, false},
        {GGML_V2_TYPE_Q5_1, false}, {GGML_V2_TYPE_Q8_0, false},
    };
    // K is eight blocks of 32 values. M and N are odd and different, so groups of rows or columns
    // leave remainders and swapped indices do not go unnoticed.
    const int K = 256, M = 19, N = 5, B = 2;
    for (const MulMatCase & c : cases) {
        SetQuantsUnshuffled(c.unshuffled);
        const std::string tag = std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? "/new" : "/old");
        Ctx ctx;
        std::mt19937 rng(11);
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, c.type, K, M, B);
        ggml_v2_tensor * b = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, K, N, B);
        fill(a, rng);
        fill(b, rng);
        ggml_v2_tensor * d = ggml_v2_mul_mat(ctx, a, b);
        // One result element per pair of rows: the first axis runs over the rows of a, the second
        // over the rows of b.
        ASSERT_EQ(d->ne[0], M);
        ASSERT_EQ(d->ne[1], N);
        ASSERT_EQ(d->ne[2], B);
        compute(ctx, d, 3);

        // the kernel sees src1 as fp16 (F16 weights) or as the partner type (block weights)
        const quantize_fns_t f = ggml_v2_get_quantize_fns(c.type);
        for (int64_t ib = 0; ib < B; ib++) {
            for (int64_t j = 0; j < N; j++) {
                std::vector<double> y = row_values(b, ib * N + j);
                std::vector<double> yexact = y;
                if (c.type == GGML_V2_TYPE_F16) {
                    for (auto & v : y) v = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16((float)v));
                } else if (ggml_v2_is_quantized(c.type)) {
                    std::vector<float> yf(y.begin(), y.end()), back(K);
                    // 256 values make 8 blocks, each as large as the partner type's block.
                    std::vector<uint8_t> q((size_t)K / 32 * ggml_v2_type_size(f.vec_dot_type));
                    f.quantize_row_q_dot(yf.data(), q.data(), K);
                    // dequantize the partner row: scale first, quants at the end of each block
                    const size_t bs = ggml_v2_type_size(f.vec_dot_type);
                    // Reads the partner block without knowing what may lie between its scale and
                    // its quants. For k = 37 the block is 1, the scale is at byte bs, and the
                    // quant is the sixth of the last 32 bytes of that block.
                    for (int k = 0; k < K; k++) {
                        float s;
                        memcpy(&s, &q[(k / 32) * bs], 4);
                        back[k] = s * (int8_t)q[(k / 32) * bs + bs - 32 + k % 32];
                    }
                    y.assign(back.begin(), back.end());
                }
                for (int64_t i = 0; i < M; i++) {
                    const std::vector<double> x = row_values(a, ib * M + i);
                    // mag sums the terms' absolute values. Positive and negative terms can cancel
                    // to a ref near zero while the rounding error still follows the size of the
                    // terms, so a bound relative to ref would be too tight.
                    double ref = 0, exact = 0, mag = 0;
                    for (int k = 0; k < K; k++) {
                        ref += x[k] * y[k];
                        exact += x[k] * yexact[k];
                        mag += std::fabs(x[k] * y[k]);
                    }
                    // Matrix, then column, then row: for ib = 1, j = 2, i = 3 the index is 95 + 38
                    // + 3 = 136.
                    const float got = ((float *)d->data)[ib * M * N + j * M + i];
                    // Float sums of K = 256 terms in another order: K x 2^-24 = 1.5e-5 of the terms'
                    // magnitudes at worst, sqrt(K) x 2^-24 = 1e-6 for roundings of random sign: 10 spreads.
                    ASSERT_NEAR(got, ref, 1e-5 * mag + 1e-6) << tag << " (" << i << "," << j << "," << ib << ")";
                    // and the activation rounding stays small against the exact product: each input
                    // moves by at most half a step of its 8-bit block (amax / 254) or 2^-11 of itself
                    // (F16), and the uniform inputs' block maxima are about twice their mean
                    // magnitude, so the product by about 0.008 of mag: 0.02 leaves 2.5 over that
                    ASSERT_NEAR(got, exact, 0.02 * mag + 1e-4) << tag;
                }
            }
        }
    }
    // The layout outlives the test, so it is put back for the tests that run after it in the same
    // process.
    SetQuantsUnshuffled(false);
}

TEST(GgmlV2MulMatDeath, QuantizedTypeWithoutFunctionsInTheLayoutIsRefused) {
    // The statement runs in a child process, so its layout switch does not reach the other tests.
    // The operands are zeroed with memset instead of fill, which would call a row quantizer before
    // the product is reached.
    EXPECT_DEATH({
        SetQuantsUnshuffled(true);
        Ctx ctx(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 32, 2);
        ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 1);
        memset(a->data, 0, ggml_v2_nbytes(a));
        memset(b->data, 0, ggml_v2_nbytes(b));
        compute(ctx, ggml_v2_mul_mat(ctx, a, b), 1);
    }, "fns.vec_dot_q != NULL");
}

// ---- thread-count independence ---------------------------------------------------------------

TEST(GgmlV2Threads, ResultsAreIdenticalFor1_2_3_8Threads) {
    for (bool unshuffled : {true, false}) {
        SetQuantsUnshuffled(unshuffled);
        // One byte string per thread count; the single-thread run comes first and is the reference
        // for the others.
        std::vector<std::vector<uint8_t>> outs;
        for (int threads : {1, 2, 3, 8}) {
            Ctx ctx;
            // Reseeded for each thread count, so the inputs are identical and a difference can
            // come only from how the work was split.
            std::mt19937 rng(12);
            // K and M are multiples of 32 because both serve as row lengths of block tensors. Nine
            // rows of T do not divide evenly among 2 or 8 threads.
            const int K = 96, M = 64, T = 9;
            ggml_v2_tensor * wq = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, K, M);
            ggml_v2_tensor * w8 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, M, K);
            ggml_v2_tensor * wh = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, K, K);
            ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, T);
            fill(wq, rng);
            fill(w8, rng);
            fill(wh, rng);
            fill(x, rng);
            // The chain feeds each result into the next step, so a difference in an early kernel
            // carries on into the compared bytes.
            ggml_v2_tensor * h = ggml_v2_mul_mat(ctx, wq, ggml_v2_norm(ctx, x));          // {M, T}
            h = ggml_v2_gelu(ctx, h);
            ggml_v2_tensor * o = ggml_v2_mul_mat(ctx, w8, h);                             // {K, T}
            o = ggml_v2_add(ctx, o, ggml_v2_mul_mat(ctx, wh, ggml_v2_rms_norm(ctx, x)));
            // The 96 values per step become 3 rows of 32, of which the rotation changes the first
            // 16; positions start at 2.
            ggml_v2_tensor * r = ggml_v2_rope(ctx, ggml_v2_reshape_3d(ctx, o, 32, 3, T), 2, 16, 0);
            // With n_past 3, row j keeps columns 0 to 3 + j of the 96, so the softmax gets mostly
            // masked rows.
            ggml_v2_tensor * s = ggml_v2_soft_max(ctx, ggml_v2_diag_mask_inf(ctx, ggml_v2_reshape_2d(ctx, r, 96, T), 3));
            s = ggml_v2_silu(ctx, ggml_v2_scale(ctx, s, ggml_v2_new_f32(ctx, 3.0f)));
            // The transposed source is a view with swapped strides, so this copy reads it out of
            // memory order while converting to F16.
            ggml_v2_tensor * c16 = ggml_v2_cpy(ctx, ggml_v2_transpose(ctx, s), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, T, 96));
            // Copies by element count, not by shape: 9 x 96 = 864 values fill 27 rows of 32, and
            // the block type needs rows that are multiples of 32.
            ggml_v2_tensor * cq = ggml_v2_cpy(ctx, c16, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q5_0, 32, 96 * T / 32));
            // All four indices are 1, so the same block row is decoded four times.
            ggml_v2_tensor * back = ggml_v2_get_rows(ctx, cq, ggml_v2_set_i32(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 4), 1));
            ggml_v2_tensor * sum = ggml_v2_add(ctx, ggml_v2_mul(ctx, back, back), back);
            auto g = std::make_unique<ggml_v2_cgraph>();
            *g = ggml_v2_build_forward(sum);
            ggml_v2_build_forward_expand(g.get(), s);
            g->thread_count = threads;
            ggml_v2_graph_compute(ctx, g.get());
            // sum depends on a single row of cq, so the softmax branch and the whole of cq are
            // compared too; otherwise a wrong value in another row would stay hidden.
            std::vector<uint8_t> all = bytes_of(sum);
            const std::vector<uint8_t> sb = bytes_of(s), qb = bytes_of(cq);
            all.insert(all.end(), sb.begin(), sb.end());
            all.insert(all.end(), qb.begin(), qb.end());
            outs.push_back(all);
        }
        // i is the position in the list of thread counts: variant 2 means 3 threads.
        for (size_t i = 1; i < outs.size(); i++) EXPECT_EQ(outs[i], outs[0]) << "thread variant " << i;
    }
    SetQuantsUnshuffled(false);
}

// ---- RoPE ------------------------------------------------------------------------------------

struct RopeCase {
    ggml_v2_type type;
    // mode is a set of bits. Bit 1 takes positions from the start of the tensor and leaves steps
    // before n_past alone; bit 2 pairs element k with k + n_dims / 2 instead of pairing
    // neighbours.
    int ne0, n_dims, mode, n_past;
    bool inplace;
};

TEST(GgmlV2Rope, RotatesOnlyTheFirstNDimsByItsFormula) {
    // The cases mix full and partial rotations, both pairings, absolute positions, F16 data and
    // in-place runs. Where ne0 exceeds n_dims, the tail of the row has to come out unchanged.
    const RopeCase cases[] = {
        {GGML_V2_TYPE_F32, 16, 16, 0, 0, false}, {GGML_V2_TYPE_F32, 24, 8, 0, 3, false},
        {GGML_V2_TYPE_F32, 24, 8, 0, 3, true},   {GGML_V2_TYPE_F32, 64, 16, 2, 5, false},
        {GGML_V2_TYPE_F32, 16, 16, 2, 0, true},  {GGML_V2_TYPE_F32, 20, 12, 1, 2, false},
        {GGML_V2_TYPE_F16, 24, 8, 0, 1, false},  {GGML_V2_TYPE_F16, 32, 16, 2, 4, true},
        {GGML_V2_TYPE_F32, 12, 4, 3, 1, false},
    };
    for (const RopeCase & c : cases) {
        const std::string tag = std::string(ggml_v2_type_name(c.type)) + " ne0=" + std::to_string(c.ne0) +
                                " n_dims=" + std::to_string(c.n_dims) + " mode=" + std::to_string(c.mode);
        Ctx ctx(4 << 20);
        std::mt19937 rng(13);
        const int H = 3, T = 4;
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, c.type, c.ne0, H, T);
        fill(a, rng);
        const std::vector<uint8_t> before = bytes_of(a);
        // The source values are saved before the graph runs, because an in-place rotation
        // overwrites them.
        std::vector<std::vector<double>> src;
        for (int r = 0; r < H * T; r++) src.push_back(row_values(a, r));
        ggml_v2_tensor * out = c.inplace ? ggml_v2_rope_inplace(ctx, a, c.n_past, c.n_dims, c.mode)
                                         : ggml_v2_rope(ctx, a, c.n_past, c.n_dims, c.mode);
        compute(ctx, out, 3);
        if (!c.inplace) {
            // An operation that is not in place must leave its input bytes alone.
            EXPECT_EQ(bytes_of(a), before) << tag;
        }
        // F16 results are rounded to 11 significant bits, a relative error of up to about 5e-4, so
        // they need a much wider bound than F32.
        const double tol = c.type == GGML_V2_TYPE_F16 ? 4e-3 : 2e-5;
        for (int t = 0; t < T; t++) {
            for (int h = 0; h < H; h++) {
                const std::vector<double> & x = src[t * H + h];
                const std::vector<double> y = row_values(out, t * H + h);
                std::vector<double> want = x;
                // With bit 1 and n_past 2, steps 0 and 1 are skipped and step 2 turns by position
                // 2. Without the bit, step 0 already has position n_past and nothing is skipped.
                const bool skip = (c.mode & 1) && t < c.n_past;
                const double p = (c.mode & 1) ? t : c.n_past + t;
                if (!skip) {
                    for (int k = 0; k < c.n_dims / 2; k++) {
                        // The angle falls as k grows: for n_dims 16, k = 0 turns by p and k = 4 by
                        // p / 100.
                        const double theta = p * std::pow(10000.0, -2.0 * k / c.n_dims);
                        // For n_dims 16 and k = 3 the pair is (6, 7) in the neighbour form and (3,
                        // 11) in the split form.
                        const int i0 = (c.mode & 2) ? k : 2 * k;
                        const int i1 = (c.mode & 2) ? k + c.n_dims / 2 : 2 * k + 1;
                        // Both lines read from x, not from want; otherwise the second would use an
                        // already rotated value.
                        want[i0] = x[i0] * std::cos(theta) - x[i1] * std::sin(theta);
                        want[i1] = x[i0] * std::sin(theta) + x[i1] * std::cos(theta);
                    }
                }
                for (int i = 0; i < c.ne0; i++) {
                    if (i >= c.n_dims || skip) {
                        // Compared exactly, since a value that is merely copied has no rounding to
                        // excuse a difference.
                        ASSERT_EQ(y[i], x[i]) << tag << " untouched element " << i;
                    } else {
                        ASSERT_NEAR(y[i], want[i], tol * (1 + std::fabs(want[i]))) << tag << " t=" << t << " i=" << i;
                    }
                }
            }
        }
    }
}

TEST(GgmlV2Rope, BackwardRotationRestoresTheInput) {
    for (int mode : {0, 2}) {
        Ctx ctx(4 << 20);
        std::mt19937 rng(14);
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 32, 2, 5);
        fill(a, rng);
        // Both calls need the same n_past, dimension count and mode, because the backward one
        // turns each pair by the opposite angle. The 16 values beyond the rotated ones are
        // compared as well.
        ggml_v2_tensor * r = ggml_v2_rope_back(ctx, ggml_v2_rope(ctx, a, 7, 16, mode), 7, 16, mode);
        compute(ctx, r, 2);
        for (int64_t i = 0; i < ggml_v2_nelements(a); i++) {
            ASSERT_NEAR(((float *)r->data)[i], ((float *)a->data)[i], 1e-4) << mode << " " << i;
        }
    }
}

TEST(GgmlV2RopeDeath, ParametersAreChecked) {
    // An odd count would leave an element without a partner.
    EXPECT_DEATH({
        Ctx ctx(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 2);
        compute(ctx, ggml_v2_rope(ctx, a, 0, 3, 0), 1);
    }, "n_dims % 2 == 0");
    // Ten dimensions are even but do not fit into rows of 8 values.
    EXPECT_DEATH({
        Ctx ctx(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 2);
        compute(ctx, ggml_v2_rope(ctx, a, 0, 10, 0), 1);
    }, "n_dims <= ne0");
}

// ---- masks, softmax, element-wise ------------------------------------------------------------

TEST(GgmlV2Kernels, CausalMaskAndSoftmax) {
    struct Row { int nc, nr, n_past; bool zero; bool inplace; };
    for (const Row r : {Row{3, 3, 0, false, false}, Row{5, 3, 2, false, true}, Row{5, 3, 2, true, false},
                        Row{4, 2, 1, true, true}}) {
        Ctx ctx(1 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, r.nc, r.nr, 2);
        // Values start at 1, so a zero in the output can only be a masked element, and each kept
        // element is recognisable by its position.
        for (int i = 0; i < r.nc * r.nr * 2; i++) ((float *)a->data)[i] = (float)(i + 1);
        const std::vector<uint8_t> before = bytes_of(a);
        ggml_v2_tensor * m = r.zero ? (r.inplace ? ggml_v2_diag_mask_zero_inplace(ctx, a, r.n_past)
                                                 : ggml_v2_diag_mask_zero(ctx, a, r.n_past))
                                    : (r.inplace ? ggml_v2_diag_mask_inf_inplace(ctx, a, r.n_past)
                                                 : ggml_v2_diag_mask_inf(ctx, a, r.n_past));
        compute(ctx, m, 2);
        if (!r.inplace) {
            EXPECT_EQ(bytes_of(a), before);
        }
        for (int k = 0; k < 2; k++) {
            for (int j = 0; j < r.nr; j++) {
                for (int i = 0; i < r.nc; i++) {
                    const float v = ((float *)m->data)[(k * r.nr + j) * r.nc + i];
                    const float orig = (float)((k * r.nr + j) * r.nc + i + 1);
                    // With n_past 2, row 0 keeps columns 0 to 2 and loses 3 and 4. The rule does
                    // not involve k, so both matrices get the same mask.
                    if (i > r.n_past + j) {
                        EXPECT_EQ(v, r.zero ? 0.0f : -INFINITY);
                    } else {
                        EXPECT_EQ(v, orig);
                    }
                }
            }
        }
    }

    Ctx ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    // One row with a single masked entry, one fully masked, and one of equal values.
    const float vals[12] = {1, -INFINITY, 2, 0.5f, -INFINITY, -INFINITY, -INFINITY, -INFINITY, 3, 3, 3, 3};
    memcpy(a->data, vals, sizeof vals);
    ggml_v2_tensor * s = ggml_v2_soft_max(ctx, a);
    compute(ctx, s, 3);
    const float * y = (const float *)s->data;
    // Exponentials are taken relative to the row's maximum 2, and the masked entry adds nothing: z
    // = 0.368 + 1 + 0.223 = 1.591, so y[0] is about 0.231.
    double z = std::exp(1 - 2.0) + 1 + std::exp(0.5 - 2);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_NEAR(y[0], std::exp(-1.0) / z, 1e-3);
    EXPECT_NEAR(y[2], 1 / z, 1e-3);
    // A tighter bound than for the single values: table errors shift the elements, but the row is
    // normalised by its own sum.
    EXPECT_NEAR(y[0] + y[2] + y[3], 1.0, 1e-6);
    for (int i = 4; i < 8; i++) EXPECT_TRUE(std::isnan(y[i])); // all masked: 0 * inf
    for (int i = 8; i < 12; i++) EXPECT_FLOAT_EQ(y[i], 0.25f);
}

// softmax rows long enough for the eight-wide conversion and a tail, with masked entries (also
// at the row's maximum's neighbours and a whole masked run of eight): every output has the bits
// of the element-by-element formula (fp16 difference, exponent table, sum in double, one scale)
TEST(GgmlV2Kernels, SoftmaxRowsHaveTheBitsOfTheFormula) {
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    // One step of eight without a tail, three steps with a tail of 5, and 64 steps.
    for (int nc : {8, 29, 512}) {
        const int nr = 5;
        Ctx ctx(4 << 20);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, nc, nr);
        float * av = (float *)a->data;
        for (int i = 0; i < nc * nr; i++) av[i] = nd(rng);
        for (int j = 0; j < nr; j++) {
            for (int i = 0; i < nc; i++) {
                // Combines a causal-looking cut, every seventh column, and the run 8 to 15 in row
                // 1. Column 0 is never masked, so each row keeps a finite maximum and a nonzero
                // sum.
                if (i > nc / 2 + j || i % 7 == 3 || (nc >= 16 && i >= 8 && i < 16 && j == 1)) av[j * nc + i] = -INFINITY;
            }
        }
        std::vector<float> want((size_t)nc * nr);
        for (int j = 0; j < nr; j++) {
            const float * x = av + j * nc;
            float * y = want.data() + j * nc;
            float max = -INFINITY;
            for (int i = 0; i < nc; i++) max = max > x[i] ? max : x[i];
            double sum = 0.0;
            for (int i = 0; i < nc; i++) {
                // The difference to the maximum is at most 0, so the exponential is at most 1. Its
                // fp16 bit pattern is the table index, and a second table widens the fp16 entry to
                // float.
                y[i] = x[i] == -INFINITY ? 0.0f : ggml_v2_table_f32_f16[ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(x[i] - max)]];
                if (x[i] != -INFINITY) sum += (double)y[i];
            }
            // The scale is rounded to float once and multiplied in. Dividing each element by the
            // sum instead could change the last bit and break the byte comparison.
            const float scale = (float)(1.0 / sum);
            for (int i = 0; i < nc; i++) y[i] *= scale;
        }
        for (int threads : {1, 3}) {
            ggml_v2_tensor * s = ggml_v2_soft_max(ctx, a);
            compute(ctx, s, threads);
            EXPECT_EQ(0, memcmp(want.data(), s->data, want.size() * sizeof(float))) << nc << " columns, " << threads << " threads";
        }
    }
}

TEST(GgmlV2Kernels, ElementWiseAndReductions) {
    Ctx ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    // The inputs include zero, negative zero, negative values and a NaN, where comparisons and
    // signs are easiest to get wrong.
    const float av[8] = {1, -2, 0, NAN, 4, -0.0f, 9, -3};
    const float bv[8] = {2, 2, 2, 2, -1, 1, 3, 3};
    memcpy(a->data, av, sizeof av);
    memcpy(b->data, bv, sizeof bv);
    // make is a function, so a row's tensor is created when its turn comes; want gives the
    // expected value for one pair of elements and ignores the second for unary operations.
    struct Row { std::function<ggml_v2_tensor *()> make; std::function<float(float, float)> want; };
    // Comparisons with NaN are false, so sgn, step and relu are expected to give 0 for the NaN
    // input, while the arithmetic operations pass it on.
    const Row rows[] = {
        {[&] { return ggml_v2_sub(ctx, a, b); }, [](float x, float y) { return x - y; }},
        {[&] { return ggml_v2_mul(ctx, a, b); }, [](float x, float y) { return x * y; }},
        {[&] { return ggml_v2_div(ctx, a, b); }, [](float x, float y) { return x / y; }},
        {[&] { return ggml_v2_add(ctx, a, b); }, [](float x, float y) { return x + y; }},
        {[&] { return ggml_v2_sqr(ctx, a); }, [](float x, float) { return x * x; }},
        {[&] { return ggml_v2_abs(ctx, a); }, [](float x, float) { return std::fabs(x); }},
        {[&] { return ggml_v2_neg(ctx, a); }, [](float x, float) { return -x; }},
        {[&] { return ggml_v2_sgn(ctx, a); }, [](float x, float) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }},
        {[&] { return ggml_v2_step(ctx, a); }, [](float x, float) { return x > 0 ? 1.0f : 0.0f; }},
        {[&] { return ggml_v2_relu(ctx, a); }, [](float x, float) { return x > 0 ? x : 0.0f; }},
        {[&] { return ggml_v2_add1(ctx, a, ggml_v2_new_f32(ctx, 0.5f)); }, [](float x, float) { return x + 0.5f; }},
        {[&] { return ggml_v2_scale(ctx, a, ggml_v2_new_f32(ctx, -2.0f)); }, [](float x, float) { return x * -2.0f; }},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; k++) {
        ggml_v2_tensor * t = rows[k].make();
        compute(ctx, t, 2);
        for (int i = 0; i < 8; i++) {
            const float want = rows[k].want(av[i], bv[i]);
            const float got = ((float *)t->data)[i];
            // NaN is unequal even to itself and needs its own check. The equality in the other
            // branch treats 0 and -0 as the same, so the sign of a zero is not tested.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << k << " " << i;
            } else {
                EXPECT_EQ(got, want) << k << " " << i;
            }
        }
    }
    ((float *)a->data)[3] = 5;
    // The NaN has just been replaced by 5, since it would swallow the sums. The rows now add up to
    // 1 - 2 + 0 + 5 = 4 and 4 - 0 + 9 - 3 = 10, together 14, and the second mean is 10 / 4.
    ggml_v2_tensor * s = ggml_v2_sum(ctx, a);
    ggml_v2_tensor * sr = ggml_v2_sum_rows(ctx, a);
    ggml_v2_tensor * mn = ggml_v2_mean(ctx, a);
    // A view of the first two values, 1 and -2, is repeated three times across and twice down.
    ggml_v2_tensor * rp = ggml_v2_repeat(ctx, ggml_v2_view_1d(ctx, a, 2, 0), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 6, 2));
    compute(ctx, s, 1);
    compute(ctx, sr, 1);
    compute(ctx, mn, 1);
    compute(ctx, rp, 1);
    EXPECT_EQ(((float *)s->data)[0], 14.0f);
    EXPECT_EQ(((float *)sr->data)[0], 4.0f);
    EXPECT_EQ(((float *)sr->data)[1], 10.0f);
    EXPECT_EQ(((float *)mn->data)[1], 2.5f);
    const float rpw[12] = {1, -2, 1, -2, 1, -2, 1, -2, 1, -2, 1, -2};
    EXPECT_EQ(memcmp(rp->data, rpw, sizeof rpw), 0);

    // GELU and SILU are table evaluations at the fp16-rounded input
    ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 9);
    // The small shift moves inputs off the values fp16 can hold. Near 1 the fp16 spacing is about
    // 0.001, so 1.0001 is looked up as 1, and the exact formula at the input would not give the
    // same bits.
    for (int i = 0; i < 9; i++) ((float *)x->data)[i] = -2.0f + 0.5f * i + 1e-4f;
    ggml_v2_tensor * ge = ggml_v2_gelu(ctx, x);
    ggml_v2_tensor * si = ggml_v2_silu(ctx, x);
    compute(ctx, ge, 2);
    compute(ctx, si, 2);
    for (int i = 0; i < 9; i++) {
        const float v = ((float *)x->data)[i];
        // The bit pattern of the rounded input serves directly as the index into both tables.
        const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(v);
        EXPECT_EQ(((float *)ge->data)[i], ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[h]));
        EXPECT_EQ(((float *)si->data)[i], ggml_v2_fp16_to_fp32(ggml_v2_table_silu_f16[h]));
    }

    // caller row functions get ne0 and one row at a time
    static int rows_seen;
    // The callback is a lambda without captures so that it can be passed as a plain function
    // pointer; a static variable is reachable without a capture but keeps its value between runs,
    // hence the reset.
    rows_seen = 0;
    ggml_v2_tensor * mu = ggml_v2_map_unary_f32(ctx, a, [](const int n, float * d, const float * s0) {
        rows_seen++;
        for (int i = 0; i < n; i++) d[i] = s0[i] * 10;
    });
    ggml_v2_tensor * mb = ggml_v2_map_binary_f32(ctx, a, b, [](const int n, float * d, const float * s0, const float * s1) {
        for (int i = 0; i < n; i++) d[i] = s0[i] - s1[i];
    });
    compute(ctx, mu, 4);
    compute(ctx, mb, 4);
    // The 4 x 2 tensor has two rows, so two calls, although the graph is run with four threads.
    EXPECT_EQ(rows_seen, 2);
    EXPECT_EQ(((float *)mu->data)[5], -0.0f);
    EXPECT_EQ(((float *)mu->data)[6], 90.0f);
    EXPECT_EQ(((float *)mb->data)[6], 6.0f);
}

TEST(GgmlV2Kernels, NormalisationsFollowTheirFormulas) {
    Ctx ctx(1 << 20);
    std::mt19937 rng(15);
    // 37 values per row leave a tail for any power-of-two step, and the ten rows are spread over
    // two matrices.
    ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 37, 5, 2);
    fill(a, rng, 3.0f);
    ggml_v2_tensor * n = ggml_v2_norm(ctx, a);
    ggml_v2_tensor * r = ggml_v2_rms_norm(ctx, a);
    compute(ctx, n, 3);
    compute(ctx, r, 3);
    for (int row = 0; row < 10; row++) {
        const std::vector<double> x = row_values(a, row);
        double mean = 0, var = 0, sq = 0;
        // var is the population variance, divided by 37 and not 36. The small constant is added
        // under the root, 1e-5 for norm and 1e-6 for rms_norm, and guards against division by zero
        // for constant or zero rows.
        for (double v : x) mean += v / 37;
        for (double v : x) var += (v - mean) * (v - mean) / 37;
        for (double v : x) sq += v * v / 37;
        for (int i = 0; i < 37; i++) {
            EXPECT_NEAR(((float *)n->data)[row * 37 + i], (x[i] - mean) / std::sqrt(var + 1e-5), 1e-5);
            EXPECT_NEAR(((float *)r->data)[row * 37 + i], x[i] / std::sqrt(sq + 1e-6), 1e-5);
        }
    }
}

// ---- copies, additions on block types, rows ---------------------------------------------------

TEST(GgmlV2Kernels, CopiesConvertAndQuantizeInTheActiveLayout) {
    for (bool unshuffled : {true, false}) {
        SetQuantsUnshuffled(unshuffled);
        Ctx ctx(4 << 20);
        std::mt19937 rng(16);
        ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 3, 2);
        fill(a, rng);
        // permuted F32 into a contiguous F16 tensor: values rounded, in the permuted index order
        ggml_v2_tensor * p = ggml_v2_permute(ctx, a, 2, 0, 1, 3); // ne = {3, 2, 4}
        // A contiguous destination of the permuted shape, so the copy has to follow the source's
        // strides while it writes in order.
        ggml_v2_tensor * h = ggml_v2_cpy(ctx, p, ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 3, 2, 4));
        compute(ctx, h, 3);
        for (int i2 = 0; i2 < 4; i2++)
            for (int i1 = 0; i1 < 2; i1++)
                for (int i0 = 0; i0 < 3; i0++) {
                    // p shares a's data and differs only in its strides, so the expected value is
                    // found through nb, not by a running index.
                    const float src = *(float *)((char *)p->data + i0 * p->nb[0] + i1 * p->nb[1] + i2 * p->nb[2]);
                    EXPECT_EQ(((ggml_v2_fp16_t *)h->data)[(i2 * 2 + i1) * 3 + i0], ggml_v2_fp32_to_fp16(src));
                }
        // into a non-contiguous destination of another shape: element k lands at its k-th element
        ggml_v2_tensor * big2 = ggml_v2_set_f32(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 4), -1.0f);
        // The view takes 6 of the 8 floats in each row, leaving a gap of two between rows; its 24
        // elements match a's 4 x 3 x 2.
        ggml_v2_tensor * dv2 = ggml_v2_view_2d(ctx, big2, 6, 4, 8 * 4, 0);
        compute(ctx, ggml_v2_cpy(ctx, a, dv2), 2);
        for (int k = 0; k < 24; k++) {
            // Element 7 of the source goes to row 1, column 1 of the view, which is float 9 of
            // big2.
            EXPECT_EQ(((float *)big2->data)[(k / 6) * 8 + k % 6], ((float *)a->data)[k]);
        }
        // The first float of the gap still has its fill value, so the copy did not run on past the
        // end of the view's row.
        EXPECT_EQ(((float *)big2->data)[6], -1.0f);

        // F32 and F16 rows into a block type: the active row quantizer; block copies are byte copies
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 3);
        fill(w, rng);
        ggml_v2_tensor * q = ggml_v2_cpy(ctx, w, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 64, 3));
        ggml_v2_tensor * w16 = ggml_v2_cpy(ctx, w, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 3));
        compute(ctx, q, 3);
        compute(ctx, w16, 3);
        ggml_v2_tensor * q16 = ggml_v2_cpy(ctx, w16, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 64, 3));
        ggml_v2_tensor * qq = ggml_v2_cpy(ctx, q, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 64, 3));
        compute(ctx, q16, 3);
        compute(ctx, qq, 2);
        // 64 values are two blocks of 24 bytes, so a row takes 48 bytes and the three rows 144.
        std::vector<uint8_t> want(3 * 2 * 24), want16(3 * 2 * 24);
        std::vector<float> widened(64 * 3);
        // The F16 source is quantized from its widened values, not from w: the fp16 rounding has
        // already happened and may lead to different blocks.
        ggml_v2_fp16_to_fp32_row((ggml_v2_fp16_t *)w16->data, widened.data(), 64 * 3);
        for (int r = 0; r < 3; r++) {
            ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1).quantize_row_q((float *)w->data + r * 64, &want[r * 48], 64);
            ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1).quantize_row_q(&widened[r * 64], &want16[r * 48], 64);
        }
        EXPECT_EQ(bytes_of(q), want);
        EXPECT_EQ(bytes_of(q16), want16);
        EXPECT_EQ(bytes_of(qq), want);

        // ADD of F32 rows to block rows re-quantizes dequantize(row) + row
        ggml_v2_tensor * addq = ggml_v2_add(ctx, q, w);
        compute(ctx, addq, 3);
        std::vector<float> deq(64), sumrow(64);
        std::vector<uint8_t> wantadd(48);
        for (int r = 0; r < 3; r++) {
            const quantize_fns_t f = ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1);
            // Starts from the reference bytes, which have been compared with q above, so this
            // reference does not depend on the tensor under test.
            f.dequantize_row_q(&want[r * 48], deq.data(), 64);
            for (int i = 0; i < 64; i++) sumrow[i] = deq[i] + ((float *)w->data)[r * 64 + i];
            f.quantize_row_q(sumrow.data(), wantadd.data(), 64);
            EXPECT_EQ(memcmp((char *)addq->data + r * 48, wantadd.data(), 48), 0) << r;
        }
        // rows gathered from block, F16 and F32 matrices
        ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 3);
        ((int32_t *)ids->data)[0] = 2;
        ((int32_t *)ids->data)[1] = 0;
        ((int32_t *)ids->data)[2] = 2;
        ggml_v2_tensor * gq = ggml_v2_get_rows(ctx, q, ids);
        ggml_v2_tensor * gh = ggml_v2_get_rows(ctx, w16, ids);
        compute(ctx, gq, 2);
        compute(ctx, gh, 2);
        ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_1).dequantize_row_q(&want[2 * 48], deq.data(), 64);
        // Row 2 of the result, at float 128, comes from index 2, the repeated one; 256 bytes are
        // its 64 floats.
        EXPECT_EQ(memcmp((float *)gq->data + 128, deq.data(), 256), 0);
        // Row 0 of the F16 result also comes from source row 2, whose widened values start at 128.
        EXPECT_EQ(memcmp((float *)gh->data, &widened[128], 256), 0);
    }
    // Back to the old layout for the tests that follow.
    SetQuantsUnshuffled(false);
}

TEST(GgmlV2Kernels, WindowsAndGradientHelpers) {
    Ctx ctx(1 << 20);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 2);
    for (int i = 0; i < 12; i++) ((float *)a->data)[i] = (float)i;
    for (int i = 0; i < 4; i++) ((float *)b->data)[i] = 100.0f * (i + 1);
    // window: rows of 4 floats, starting at element (1, 1)
    ggml_v2_tensor * acc = ggml_v2_acc(ctx, a, b, 16, 48, 48, 20);
    // Strides and offset are in bytes: 16 is one row of a, and 20 is float 5. The 2 x 2 window
    // therefore covers floats 5, 6, 9 and 10.
    ggml_v2_tensor * set = ggml_v2_set(ctx, a, b, 16, 48, 48, 20);
    compute(ctx, acc, 2);
    compute(ctx, set, 1);
    // Inside the window acc adds, 5 + 100 = 105, where set replaces, giving 100; outside it both
    // keep a's values.
    const float wacc[12] = {0, 1, 2, 3, 4, 105, 206, 7, 8, 309, 410, 11};
    const float wset[12] = {0, 1, 2, 3, 4, 100, 200, 7, 8, 300, 400, 11};
    EXPECT_EQ(memcmp(acc->data, wacc, sizeof wacc), 0);
    EXPECT_EQ(memcmp(set->data, wset, sizeof wset), 0);
    // Neither operation is in place, so a must still hold its original numbers, which the later
    // get_rows_back step uses too.
    for (int i = 0; i < 12; i++) EXPECT_EQ(((float *)a->data)[i], (float)i);

    ggml_v2_tensor * v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    for (int i = 0; i < 3; i++) ((float *)v->data)[i] = (float)(i + 1);
    ggml_v2_tensor * d = ggml_v2_diag(ctx, v);
    compute(ctx, d, 1);
    const float wd[9] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_EQ(memcmp(d->data, wd, sizeof wd), 0);

    ggml_v2_tensor * x0 = ggml_v2_set_f32(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4), 0.0f);
    ggml_v2_tensor * dy = ggml_v2_set_f32(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4), 3.0f);
    ggml_v2_tensor * sb = ggml_v2_silu_back(ctx, x0, dy);
    compute(ctx, sb, 2);
    // The SiLU derivative at 0 is 0.5, times the incoming gradient 3.
    EXPECT_EQ(((float *)sb->data)[2], 1.5f);

    ggml_v2_tensor * grad = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    for (int i = 0; i < 8; i++) ((float *)grad->data)[i] = 1.0f + i;
    // Both indices are 2, so the two gradient rows have to add up in one target row and not
    // overwrite each other.
    ggml_v2_tensor * ids = ggml_v2_set_i32(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2), 2);
    ggml_v2_tensor * gb = ggml_v2_get_rows_back(ctx, grad, ids, a);
    compute(ctx, gb, 1);
    // The result starts from a's values: rows 0 and 1 stay as they are, and row 2 begins with 8 +
    // 1 + 5 = 14.
    const float wgb[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8 + 1 + 5, 9 + 2 + 6, 10 + 3 + 7, 11 + 4 + 8};
    EXPECT_EQ(memcmp(gb->data, wgb, sizeof wgb), 0);

    // ALiBi: n_head 12 gives m = 8 and slopes 2^-1..2^-8, then 2^-0.5, 2^-1.5, ...
    ggml_v2_tensor * al = ggml_v2_set_f32(ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 3, 1, 12), 0.0f);
    ggml_v2_tensor * alo = ggml_v2_alibi(ctx, al, 0, 12);
    compute(ctx, alo, 1);
    for (int k = 0; k < 12; k++) {
        // The first eight heads follow one geometric series; from k = 8 on the exponents are the
        // odd multiples of a half, so k = 9 has 2^-1.5.
        const double slope = k < 8 ? std::pow(2.0, -(k + 1)) : std::pow(2.0, -0.5 * (2 * (k - 8) + 1));
        // The input is zero, so the output is the bias alone; the third column is position 2,
        // hence twice the slope.
        EXPECT_NEAR(((float *)alo->data)[k * 3 + 2], 2 * slope, 1e-6) << k;
    }
}

// ---- one transformer block against a double-precision reference ------------------------------

struct Mat {
    int rows, cols; // rows of `cols` values (ne0 = cols)
    // Stored row after row and zero at the start; at(r, c) does no range check.
    std::vector<double> v;
    Mat(int r, int c) : rows(r), cols(c), v((size_t)r * c, 0.0) {}
    double & at(int r, int c) { return v[(size_t)r * cols + c]; }
    double at(int r, int c) const { return v[(size_t)r * cols + c]; }
};

// Reads the first matrix of a tensor into doubles. F16 values widen exactly, so the reference
// works with the same weights as the graph.
Mat from_tensor(const ggml_v2_tensor * t) {
    Mat m((int)t->ne[1], (int)t->ne[0]);
    for (int r = 0; r < m.rows; r++) {
        const std::vector<double> row = row_values(t, r);
        for (int c = 0; c < m.cols; c++) m.at(r, c) = row[c];
    }
    return m;
}

// y[t] = W x[t] for W of `out` rows of `in` values
Mat linear(const Mat & W, const Mat & x) {
    // The counterpart of ggml_v2_mul_mat(W, x): one output row per row of x, one output value per
    // row of W.
    Mat y(x.rows, W.rows);
    for (int t = 0; t < x.rows; t++)
        for (int o = 0; o < W.rows; o++) {
            double s = 0;
            for (int i = 0; i < W.cols; i++) s += W.at(o, i) * x.at(t, i);
            y.at(t, o) = s;
        }
    return y;
}

Mat layer_norm(const Mat & x, const std::vector<double> & g, const std::vector<double> & b) {
    // g is a gain and b a bias per column; a plain normalisation is had by passing ones and zeros.
    // The constant under the root has to agree with that of ggml_v2_norm.
    Mat y(x.rows, x.cols);
    for (int t = 0; t < x.rows; t++) {
        double mean = 0, var = 0;
        for (int i = 0; i < x.cols; i++) mean += x.at(t, i) / x.cols;
        for (int i = 0; i < x.cols; i++) var += (x.at(t, i) - mean) * (x.at(t, i) - mean) / x.cols;
        for (int i = 0; i < x.cols; i++) y.at(t, i) = (x.at(t, i) - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
    }
    return y;
}

void rope_ref(Mat & x, int n_head, int head_dim, int n_rot, int n_past) {
    // Works on x in place, with the heads lying side by side in one row: head h starts at h *
    // head_dim, and only its first n_rot values turn, in neighbouring pairs.
    for (int t = 0; t < x.rows; t++)
        for (int h = 0; h < n_head; h++)
            for (int k = 0; k < n_rot / 2; k++) {
                const double theta = (n_past + t) * std::pow(10000.0, -2.0 * k / n_rot);
                double & a = x.at(t, h * head_dim + 2 * k);
                double & b = x.at(t, h * head_dim + 2 * k + 1);
                // a and b refer into the matrix, so both old values are saved first; otherwise the
                // second line would read the already rotated a.
                const double a0 = a, b0 = b;
                a = a0 * std::cos(theta) - b0 * std::sin(theta);
                b = a0 * std::sin(theta) + b0 * std::cos(theta);
            }
}

TEST(GgmlV2Block, TransformerBlockMatchesADoublePrecisionReference) {
    // Four heads of 16 values make up the width of 64, and half of each head is rotated. T is odd,
    // so three threads get unequal shares.
    const int D = 64, H = 4, HD = 16, ROT = 8, T = 7, FF = 128;
    for (int threads : {1, 3}) {
        Ctx ctx(16 << 20);
        std::mt19937 rng(17);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, T);
        ggml_v2_tensor * g1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, D);
        ggml_v2_tensor * b1 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, D);
        ggml_v2_tensor * wq = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, D);
        ggml_v2_tensor * wk = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, D);
        ggml_v2_tensor * wv = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, D);
        ggml_v2_tensor * wo = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, D, D);
        ggml_v2_tensor * w1 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, FF);
        ggml_v2_tensor * w2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, FF, D);
        fill(x, rng);
        fill(g1, rng, 0.3f);
        // The gains scatter around 1, so the normalised values keep roughly their size.
        for (int i = 0; i < D; i++) ((float *)g1->data)[i] += 1.0f;
        fill(b1, rng, 0.1f);
        // A sum of ne0 products with unit inputs then has a spread of about 1, which keeps the
        // fixed error bounds at the end meaningful through all layers.
        for (ggml_v2_tensor * w : {wq, wk, wv, wo, w1, w2}) fill(w, rng, 1.0f / std::sqrt((float)w->ne[0]));

        // attention
        ggml_v2_tensor * cur = ggml_v2_norm(ctx, x);
        cur = ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_repeat(ctx, g1, cur), cur), ggml_v2_repeat(ctx, b1, cur));
        // Rotated while the shape is {HD, H, T}, because the rotation takes its position from the
        // third axis; after the permutes below that axis would count heads.
        ggml_v2_tensor * Q = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wq, cur), HD, H, T), 0, ROT, 0);
        ggml_v2_tensor * K = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wk, cur), HD, H, T), 0, ROT, 0);
        ggml_v2_tensor * V = ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wv, cur), HD, H, T);
        // The permutes bring both to {HD, T, H}, so the product is {T, T, H}: keys along the first
        // axis, queries along the second, one matrix per head.
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx, ggml_v2_permute(ctx, K, 0, 2, 1, 3), ggml_v2_permute(ctx, Q, 0, 2, 1, 3));
        // 1 / sqrt(16) = 0.25, applied before masking and softmax.
        KQ = ggml_v2_scale_inplace(ctx, KQ, ggml_v2_new_f32(ctx, 1.0f / std::sqrt((float)HD)));
        // The mask lets query t see keys 0 to t. It has to come before the softmax, so that masked
        // scores get weight 0 and the remaining ones sum to one.
        KQ = ggml_v2_soft_max_inplace(ctx, ggml_v2_diag_mask_inf_inplace(ctx, KQ, 0));
        // V goes from {HD, H, T} to {T, HD, H}, which puts the time steps in the rows the product
        // sums over; the copy makes those rows contiguous.
        ggml_v2_tensor * Vt = ggml_v2_cpy(ctx, ggml_v2_permute(ctx, V, 1, 2, 0, 3),
                                          ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, T, HD, H));
        ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx, Vt, KQ); // {HD, T, H}
        // Swaps heads and time back to {HD, H, T}; copying into {D, T} then joins the four heads
        // of a step into one row of 64.
        ggml_v2_tensor * merged = ggml_v2_cpy(ctx, ggml_v2_permute(ctx, KQV, 0, 2, 1, 3),
                                              ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, D, T));
        ggml_v2_tensor * x1 = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, wo, merged));
        // feed-forward
        ggml_v2_tensor * h = ggml_v2_gelu(ctx, ggml_v2_mul_mat(ctx, w1, ggml_v2_norm(ctx, x1)));
        // The input of the feed-forward part is added back unnormalised, as in the attention part
        // above.
        ggml_v2_tensor * out = ggml_v2_add(ctx, x1, ggml_v2_mul_mat(ctx, w2, h));
        ASSERT_NE(out, nullptr);
        compute(ctx, out, threads);

        // reference
        const Mat X = from_tensor(x);
        // One-dimensional tensors have a single row, so row 0 holds all gains or biases.
        const std::vector<double> G = row_values(g1, 0), Bv = row_values(b1, 0);
        Mat cur_r = layer_norm(X, G, Bv);
        Mat Qr = linear(from_tensor(wq), cur_r), Kr = linear(from_tensor(wk), cur_r), Vr = linear(from_tensor(wv), cur_r);
        rope_ref(Qr, H, HD, ROT, 0);
        rope_ref(Kr, H, HD, ROT, 0);
        Mat att(T, D);
        for (int hh = 0; hh < H; hh++)
            for (int tq = 0; tq < T; tq++) {
                std::vector<double> sc(T, 0.0);
                double mx = -1e300;
                // Stopping at tq is the causal mask: later keys are left out of the maximum and
                // the sums instead of getting minus infinity.
                for (int tk = 0; tk <= tq; tk++) {
                    double s = 0;
                    for (int i = 0; i < HD; i++) s += Qr.at(tq, hh * HD + i) * Kr.at(tk, hh * HD + i);
                    sc[tk] = s / std::sqrt((double)HD);
                    mx = std::max(mx, sc[tk]);
                }
                double z = 0;
                // Replaces the score by its exponential and adds it to z in one go. Subtracting
                // the maximum keeps the largest exponential at 1 and cancels out in the quotient
                // below.
                for (int tk = 0; tk <= tq; tk++) z += sc[tk] = std::exp(sc[tk] - mx);
                for (int i = 0; i < HD; i++) {
                    double s = 0;
                    for (int tk = 0; tk <= tq; tk++) s += sc[tk] / z * Vr.at(tk, hh * HD + i);
                    att.at(tq, hh * HD + i) = s;
                }
            }
        Mat X1 = linear(from_tensor(wo), att);
        for (size_t i = 0; i < X1.v.size(); i++) X1.v[i] += X.v[i];
        // Ones and zeros, because the graph applies no gain or bias to its second normalisation.
        Mat Hh = linear(from_tensor(w1), layer_norm(X1, std::vector<double>(D, 1.0), std::vector<double>(D, 0.0)));
        const double c = std::sqrt(2.0 / M_PI);
        // The tanh approximation of GELU, which the library's table holds as well; the erf form
        // would differ systematically.
        for (double & v : Hh.v) v = 0.5 * v * (1 + std::tanh(c * v * (1 + 0.044715 * v * v)));
        Mat O = linear(from_tensor(w2), Hh);
        for (size_t i = 0; i < O.v.size(); i++) O.v[i] += X1.v[i];

        // fp16 enters through the exp and GELU tables, the F16 weights and the rounded activations
        double max_err = 0;
        for (int t = 0; t < T; t++)
            for (int i = 0; i < D; i++) {
                const double got = ((float *)out->data)[t * D + i];
                // Collected over all elements for the absolute bound after the loop, which for
                // large outputs is stricter than the per-element one: an element of 3 may be off
                // by 0.08 here but by less than 0.02 there.
                max_err = std::max(max_err, std::fabs(got - O.at(t, i)));
                ASSERT_NEAR(got, O.at(t, i), 2e-2 * (1 + std::fabs(O.at(t, i)))) << "t=" << t << " i=" << i;
            }
        EXPECT_LT(max_err, 2e-2);
    }
}

} // namespace
