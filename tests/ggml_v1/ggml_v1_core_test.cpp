// ggml_v1 core: arena layout, contexts, scratch buffers, element access, fp16, graph planning.
#include "ggml_v1_test_util.h"

#include <sched.h>

#include <string>

using namespace v1t;

TEST(GgmlV1Core, ArenaLayoutAndSizes) {
    // The byte counts below rest on these sizes: header plus record is 192 bytes, the distance
    // from the start of an object to its data.
    static_assert(sizeof(ggml_v1_object) == 32, "object header");
    static_assert(sizeof(ggml_v1_tensor) == 160, "tensor record");

    ggml_v1_init_params p;
    p.pool_size = 1000;
    // With no buffer given, the context provides the pool itself. The size 1000 is not a multiple
    // of 16 and is reported as requested.
    p.mem_buffer = nullptr;
    ggml_v1_context * ctx = ggml_v1_init(p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->pool_size, 1000u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);

    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 240u); // 32 + 160 + 40 rounded up to 48
    EXPECT_EQ((char *) t->data - (char *) ctx->mem_buffer, 192);
    EXPECT_EQ(t->n_dims, 1);
    EXPECT_EQ(t->ne[1], 1);
    // Extents beyond the given ones are 1, and the second stride is one full row: 10 floats of 4
    // bytes.
    EXPECT_EQ(t->nb[1], 40u);

    // the pool message and no tensor when it does not fit
    testing::internal::CaptureStdout();
    // The message's figure is 240 bytes in use, plus 192 for header and record, plus 4000 of data:
    // 4432. The failed request must leave the used size at 240, so the context stays usable.
    ggml_v1_tensor * big = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(out, "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed 4432, available 1000)\n");
    EXPECT_EQ(ggml_v1_used_mem(ctx), 240u);
    ggml_v1_free(ctx);

    // Quantized sizes count whole blocks of 32 values: 4096 * 2 values are 256 blocks of 24 bytes,
    // 6144 in all, and 64 * 3 values are 6 blocks of 20 bytes, 120 in all.
    struct Case {
        ggml_v1_type type;
        int ne0, ne1;
        size_t nbytes;
    } cases[] = {
        {GGML_V1_TYPE_Q4_1, 4096, 2, 6144},
        {GGML_V1_TYPE_Q4_0, 64, 3, 120},
        {GGML_V1_TYPE_F16, 7, 3, 42},
        {GGML_V1_TYPE_I8, 5, 1, 5},
    };
    Ctx c(1 << 20);
    for (const auto & cs : cases) {
        ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, cs.type, cs.ne0, cs.ne1);
        EXPECT_EQ(ggml_v1_nbytes(x), cs.nbytes) << cs.type;
        EXPECT_EQ(ggml_v1_element_size(x), ggml_v1_type_size(cs.type));
        EXPECT_TRUE(ggml_v1_is_contiguous(x));
    }
    // Bytes per value: a Q4_0 block is 20 bytes for 32 values, a Q4_1 block 24 bytes.
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_0), 0.625f);
    EXPECT_FLOAT_EQ(ggml_v1_type_sizef(GGML_V1_TYPE_Q4_1), 0.75f);
    EXPECT_EQ(ggml_v1_blck_size(GGML_V1_TYPE_Q4_1), 32);
}

// A quantized tensor whose first extent is not a whole number of blocks owns at least the bytes
// that ggml_v1_nbytes reports, so a loader that reads nbytes bytes into it stays inside it.
TEST(GgmlV1Core, RaggedQuantizedTensorOwnsItsByteSize) {
    Ctx c(1 << 16);
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        ggml_v1_tensor * q = ggml_v1_new_tensor_2d(c, type, 48, 3);
        // Allocated directly after q, so a write past the end of q would land in this tensor's
        // header, record or data.
        ggml_v1_tensor * next = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 4);
        ggml_v1_set_f32(next, 1.0f);
        const size_t nbytes = ggml_v1_nbytes(q);
        // 144 values are four and a half blocks, which gives 90 bytes for Q4_0 and 108 for Q4_1.
        // The size is computed over all values and not rounded up per row.
        EXPECT_EQ(nbytes, 48u * 3 * ggml_v1_type_size(type) / 32);
        std::memset(q->data, 0xAB, nbytes);
        // the next object's header and data are untouched
        EXPECT_GE((char *) next - 32, (char *) q->data + nbytes);
        EXPECT_EQ(ggml_v1_get_f32_1d(next, 3), 1.0f);
    }
}

TEST(GgmlV1Core, ContextSlots) {
    std::vector<ggml_v1_context *> got;
    for (;;) {
        ggml_v1_init_params p;
        p.pool_size = 256;
        p.mem_buffer = nullptr;
        ggml_v1_context * c = ggml_v1_init(p);
        // A null result is how the library says that all its slots are taken; here it is the
        // normal way out of the loop.
        if (!c) break;
        got.push_back(c);
        // Stops the test if the limit is ever missed, since the loop would otherwise go on
        // allocating.
        ASSERT_LE(got.size(), 64u);
    }
    EXPECT_EQ(got.size(), 64u);
    ggml_v1_free(got[10]);
    ggml_v1_free(got[10]); // unknown now: ignored
    ggml_v1_free(reinterpret_cast<ggml_v1_context *>(&got)); // never a context: ignored
    ggml_v1_init_params p;
    p.pool_size = 256;
    p.mem_buffer = nullptr;
    ggml_v1_context * again = ggml_v1_init(p);
    // Contexts live in fixed slots, so with a single slot free the next context must get the same
    // address back.
    EXPECT_EQ(again, got[10]);
    got[10] = again;
    // The slots are shared by the whole process, so all 64 are returned; the context made just
    // below would otherwise fail.
    for (auto * c : got) ggml_v1_free(c);

    // a caller buffer is used, not owned
    alignas(16) static char buf[4096];
    p.pool_size = sizeof(buf);
    p.mem_buffer = buf;
    ggml_v1_context * c = ggml_v1_init(p);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->owns_buffer);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 4);
    // A caller's buffer is laid out like an owned pool: 192 bytes of header and record, then the
    // data.
    EXPECT_EQ((char *) t->data, buf + 192);
    ggml_v1_free(c);
}

TEST(GgmlV1Core, ScratchBuffer) {
    Ctx c(1 << 16);
    alignas(16) static char scratch[1024];
    // The call returns the fill offset of the buffer it replaces, which is 0 when none was set.
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, sizeof(scratch), scratch}), 0u);

    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 10);
    EXPECT_EQ((char *) a->data, scratch);
    // 40 bytes of data are rounded up to 48, as in the arena. Header and record stay in the arena,
    // so both places grow for one tensor.
    EXPECT_EQ(c.ctx->scratch.offset, 48u);
    EXPECT_EQ(ggml_v1_used_mem(c), 192u); // header and record only

    // scalars always live in the arena
    ggml_v1_tensor * s = ggml_v1_new_f32(c, 2.5f);
    // An unchanged offset shows that the scalar bypassed scratch. Scratch memory may be reused
    // between uses, and a parameter stored there could be overwritten before it is read.
    EXPECT_EQ(c.ctx->scratch.offset, 48u);
    EXPECT_GT((char *) s->data, (char *) c.ctx->mem_buffer);
    EXPECT_LT((char *) s->data, (char *) c.ctx->mem_buffer + ggml_v1_used_mem(c));
    EXPECT_EQ(ggml_v1_get_f32_1d(s, 0), 2.5f);
    ggml_v1_tensor * i = ggml_v1_new_i32(c, -3);
    EXPECT_EQ(ggml_v1_get_i32_1d(i, 0), -3);
    EXPECT_EQ(c.ctx->scratch.offset, 48u);

    testing::internal::CaptureStdout();
    // 4000 bytes don't fit in the 1024 of scratch, and the request fails; it does not fall back to
    // the arena, which has room.
    EXPECT_EQ(ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 1000), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n");

    // Passing a null buffer switches scratch off and hands back the offset reached, 48.
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, 0, nullptr}), 48u);
    ggml_v1_tensor * b = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 10);
    // Without scratch, the data directly follows the 160-byte record again.
    EXPECT_EQ((char *) b->data, (char *) (b + 1));
    EXPECT_EQ(ggml_v1_set_scratch(c, {0, 0, nullptr}), 0u);
}

TEST(GgmlV1Core, ElementAccessAndFills) {
    Ctx c(1 << 16);
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 3, 2);
    ggml_v1_set_f32(h, 1.5f);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(((uint16_t *) h->data)[k], 0x3e00);
    EXPECT_EQ(ggml_v1_get_f32_1d(h, 4), 1.5f);
    // Reading a half as an integer drops the fraction: 1.5 gives 1.
    EXPECT_EQ(ggml_v1_get_i32_1d(h, 4), 1);

    ggml_v1_tensor * i8 = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I8, 4);
    ggml_v1_set_f32(i8, -2.9f); // truncated toward zero
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 3), -2);
    ggml_v1_set_i32_1d(i8, 1, 300); // low bits kept
    // 300 is 256 + 44, and 8 bits keep the 44.
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 1), 44);

    ggml_v1_tensor * i16 = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I16, 2);
    ggml_v1_set_i32(i16, -7);
    EXPECT_EQ(ggml_v1_get_f32_1d(i16, 1), -7.0f);

    ggml_v1_tensor * f = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 3);
    ggml_v1_set_f32_1d(f, 2, 0.75f);
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 2), 0.75f);
    ggml_v1_set_zero(f);
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 2), 0.0f);
    EXPECT_EQ(ggml_v1_get_data_f32(f), (float *) f->data);

    // the transposed view's strides are not copied into a plain view of it
    ggml_v1_tensor * m = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * mt = ggml_v1_transpose(c, m);
    EXPECT_EQ(mt->nb[0], 16u);
    EXPECT_EQ(mt->nb[1], 4u);
    // The view takes the shape [3, 4] but computes packed strides of 4 and 12 from it. It shares
    // the memory of m, so it reads that memory in stored order and not as the transpose.
    ggml_v1_tensor * v = ggml_v1_view_tensor(c, mt);
    EXPECT_EQ(v->ne[0], 3);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 12u);
    EXPECT_EQ(v->data, m->data);
}

TEST(GgmlV1Core, Fp16RoundsToNearestEven) {
    Ctx c(4096); // fills the tables
    // One unit in the last place of a half near 1 is 1 / 1024, so the two ties lie exactly midway
    // between neighbours. 65520 is midway between the largest half, 65504, and the next step, and
    // goes to infinity.
    struct {
        float f;
        uint16_t h;
    } cases[] = {
        {1.0f, 0x3c00},
        {1.0f + 1.0f / 2048, 0x3c00},       // tie, to even
        {1.0f + 3.0f / 2048, 0x3c02},       // tie, to even (up)
        {65504.0f, 0x7bff},
        {65520.0f, 0x7c00},                 // rounds to infinity
        {-0.0f, 0x8000},
        {5.9604644775390625e-8f, 0x0001},   // smallest subnormal
        {1.5f, 0x3e00},
    };
    for (const auto & cs : cases) {
        EXPECT_EQ(ggml_v1_fp32_to_fp16(cs.f), cs.h) << cs.f;
    }
    // A stride of 97 samples 676 of the patterns across both signs, subnormals and normal values.
    for (uint32_t h = 0; h < 65536; h += 97) {
        const double ref = half_to_double((uint16_t) h);
        const float got = ggml_v1_fp16_to_fp32((uint16_t) h);
        // A NaN is unequal to itself, so those patterns need their own check. Every other half,
        // infinities included, is held exactly by a float and can be compared with equality.
        if (std::isnan(ref)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ((double) got, ref) << h;
        }
    }
}

TEST(GgmlV1Core, GraphBuildPlanAndPrint) {
    Ctx c(1 << 20);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 8, 4);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 8, 4);
    ggml_v1_set_f32(a, 1.0f);
    ggml_v1_set_f32(b, 2.0f);
    ggml_v1_tensor * s = ggml_v1_add(c, a, b);
    ggml_v1_tensor * m = ggml_v1_mul(c, s, a);
    ggml_v1_tensor * r = ggml_v1_rope(c, m, 0, 2, 0);
    ggml_v1_tensor * d = ggml_v1_diag_mask_inf(c, r, 1);

    ggml_v1_cgraph g = ggml_v1_build_forward(d);
    // Zero until the first computation, which settles the number of threads.
    EXPECT_EQ(g.thread_count, 0);
    EXPECT_EQ(g.n_nodes, 4);
    EXPECT_EQ(g.n_leafs, 4); // a, b and the two parameter tensors
    // A node follows its inputs in the list, so the requested result comes last.
    EXPECT_EQ(g.nodes[3], d);
    ggml_v1_build_forward_expand(&g, d); // nothing new
    EXPECT_EQ(g.n_nodes, 4);

    ggml_v1_graph_compute(c, &g);
    EXPECT_EQ(g.thread_count, 8);
    // No thread count was set, so the default of 8 was used. The plan splits the addition into 8
    // tasks and gives the other three operations one each.
    EXPECT_EQ(g.n_threads, 8);
    EXPECT_EQ(g.run_count, 1);
    EXPECT_EQ(s->task_count, 8);
    EXPECT_EQ(m->task_count, 1);
    EXPECT_EQ(r->task_count, 1);
    EXPECT_EQ(d->task_count, 1);
    EXPECT_EQ(s->run_count, 1);
    EXPECT_EQ(g.work_tensor, nullptr);
    EXPECT_EQ(ggml_v1_get_f32_1d(m, 0), 3.0f);
    // Rotation and mask write into the data of m instead of a copy, so reading m after the run
    // shows the masked values. Element 0 is (1 + 2) * 1 = 3, since position 0 is not rotated.
    EXPECT_EQ(ggml_v1_get_f32_1d(m, 5), -INFINITY); // row 0, column 5 > n_past

    testing::internal::CaptureStdout();
    ggml_v1_graph_print(&g);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    // Counts the per-operation lines of the printout. There is one per operation the library
    // knows, used or not, so adding an operation changes the expected 33.
    for (size_t pos = out.find("perf_total_per_op_us["); pos != std::string::npos;
         pos = out.find("perf_total_per_op_us[", pos + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 33u);
    // rfind with start 0 matches at the very beginning or not at all, a starts-with test; the
    // checks further down use it too.
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = 4\n", 0), 0u);
    EXPECT_NE(out.find("              ADD"), std::string::npos);
    EXPECT_NE(out.find("perf_total_per_op_us[        FLASH_FF] =   0.000 ms\n"), std::string::npos);

    // the Graphviz file
    const std::string path = std::string(QLMK_BINARY_DIR) + "/ggml_v1_graph_test.dot";
    testing::internal::CaptureStdout();
    ggml_v1_graph_dump_dot(&g, nullptr, path.c_str());
    const std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.rfind("ggml_v1_graph_dump_dot: dot -Tpng ", 0), 0u);
    FILE * fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    // Zeroed and read one byte short of its size, so the text is terminated whatever the length of
    // the file.
    char text[8192] = {0};
    fread(text, 1, sizeof(text) - 1, fp);
    fclose(fp);
    std::remove(path.c_str());
    const std::string dot(text);
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.find("fillcolor = white; shape = record; label=\"0 [8, 4] | <x>x+y\"; ]"), std::string::npos);
    EXPECT_NE(dot.find("label=\"<x>1.0e+00\""), std::string::npos) << dot; // the n_past scalar
    // The closing brace shows that the file was written to its end and fitted into the buffer.
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");

    // one thread: the same values, no workers
    ggml_v1_set_f32(a, 1.0f);
    // This graph ends at m and leaves out rotation and mask. Element 31 (row 3, column 7) was
    // minus infinity after the first run and must be 3 again once m is recomputed.
    ggml_v1_cgraph g1 = ggml_v1_build_forward(m);
    g1.n_threads = 1;
    ggml_v1_graph_compute(c, &g1);
    EXPECT_EQ(s->task_count, 1);
    EXPECT_EQ(ggml_v1_get_f32_1d(m, 31), 3.0f);
}

// Work areas planned for the products, with one thread so no per-thread
// padding is added, and with eight where the transposed layout needs one partial per task.
TEST(GgmlV1Core, MulMatWorkArea) {
    // Straight layouts convert b to the weight's format: 4096 * 8 values are 1024 blocks, so 20480
    // bytes for Q4_0, 24576 for Q4_1 and 65536 as halves. F32 needs no conversion. The transposed
    // case gives each of 8 tasks a float copy of the 4096 by 8 result, 131072 bytes, with 64 bytes
    // between neighbours.
    struct Case {
        ggml_v1_type type;
        bool transposed;
        int threads;
        size_t work_bytes;
    } cases[] = {
        {GGML_V1_TYPE_Q4_0, false, 1, 20480},
        {GGML_V1_TYPE_Q4_1, false, 1, 24576},
        {GGML_V1_TYPE_F16, false, 1, 65536},
        {GGML_V1_TYPE_F32, false, 1, 0},
        {GGML_V1_TYPE_F16, true, 8, 131072 * 8 + 64 * 7},
    };
    for (const auto & cs : cases) {
        Ctx c(4 << 20);
        ggml_v1_tensor * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, cs.transposed ? 32 : 4096, 8);
        ggml_v1_set_f32(b, 0.5f);
        ggml_v1_tensor * w;
        if (cs.transposed) {
            ggml_v1_tensor * stored = ggml_v1_new_tensor_2d(c, cs.type, 4096, 32);
            ggml_v1_set_zero(stored);
            // Turns [4096, 32] into [32, 4096], which is why b has rows of 32 in this case, and
            // the result has 4096 values per column.
            w = ggml_v1_transpose(c, stored);
        } else {
            w = ggml_v1_new_tensor_2d(c, cs.type, 4096, 1);
            ggml_v1_set_zero(w);
        }
        ggml_v1_tensor * r = ggml_v1_mul_mat(c, w, b);
        EXPECT_EQ(r->ne[0], w->ne[1]);
        EXPECT_EQ(r->ne[1], 8);
        ggml_v1_cgraph * g = compute(c, r, cs.threads);
        EXPECT_EQ(g->work_bytes, cs.work_bytes) << cs.type;
        // A product that needs no work area gets no work tensor, so there is nothing to measure.
        if (cs.work_bytes) {
            ASSERT_NE(g->work_tensor, nullptr);
            EXPECT_EQ(ggml_v1_nbytes(g->work_tensor), cs.work_bytes);
        }
    }
}

#if defined(__linux__)
// Worker placement: with the caller allowed on one or two processors (so fewer than the four
// threads), a computation gives the bits of the one-thread computation, and the caller's own
// set of processors is left as it was.
TEST(GgmlV1Core, ThreadsOnFewProcessors) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // Collects the processors this process may really use; they need not start at 0, for instance
    // inside a container.
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &saved)) cpus.push_back(i);
    }
    for (size_t n_cpus : {size_t(1), size_t(2)}) {
        // On a machine with a single allowed processor the second round can't be set up and is
        // left out.
        if (cpus.size() < n_cpus) continue;
        SCOPED_TRACE(testing::Message() << n_cpus << " processors");
        cpu_set_t few;
        CPU_ZERO(&few);
        for (size_t i = 0; i < n_cpus; ++i) CPU_SET(cpus[i], &few);
        ASSERT_EQ(sched_setaffinity(0, sizeof(few), &few), 0);
        Ctx c(4 << 20);
        std::mt19937 rng(11);
        ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, 256, 80);
        fill_q4(w, rng);
        std::vector<float> first;
        // One column and eight columns are both tried, so the product is split among threads for a
        // single vector as well as for a batch.
        for (int ncols : {1, 8}) {
            ggml_v1_tensor * x = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 256, ncols);
            fill_uniform(x, rng);
            // One thread must come first, since its result is what the run with four is compared
            // with. Each run gets a new result tensor, so nothing is left over from the one
            // before.
            for (int threads : {1, 4}) {
                ggml_v1_tensor * r = ggml_v1_mul_mat(c, w, x);
                compute(c, r, threads);
                if (threads == 1) {
                    first = floats(r);
                } else {
                    const std::vector<float> got = floats(r);
                    // Compares bytes, not values: the split must not change even the last bit, and
                    // a NaN or a negative zero would count as well.
                    EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float))) << ncols << " columns";
                }
                // Read back after each computation: workers may be placed on processors, but the
                // calling thread must still have exactly the set chosen above.
                cpu_set_t now;
                ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
                EXPECT_TRUE(CPU_EQUAL(&now, &few)) << threads << " threads";
            }
        }
    }
    // Gives the calling thread its original processors back, so tests that run later in this
    // process are not confined to one or two.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}
#endif
