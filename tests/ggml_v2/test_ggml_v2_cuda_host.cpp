// The host side of both ggml_v2 GPU kernel sets against a recording stub of the CUDA calls:
// the stub's "device" memory is host memory, its GEMMs are plain loops and its kernels run
// through the grid emulation, so a whole product runs here and its result and its calls
// (buffers, copies, streams, events) can both be checked.

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "ggml_v2-cuda-host.h"
#include "ggml_v2-quants.h"
#include "test_ggml_v2_cuda_emulate.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// the recording stub

struct Call {
    // Tests select calls by this text, so it must match the literal the stub function passes to
    // log_call.
    std::string name;
    int stream = -1; // index of the stream in creation order, -1 none
    // Index into g.events in creation order, -1 for none. log_call has no argument for it, so the
    // record and wait functions fill it in afterwards.
    int event = -1;
    // Source address of a copy, or the pointer being released for device_free and host_free; null
    // elsewhere.
    const void * src = nullptr;
    // Size requested from an allocator or payload of a copy. For a 2D copy it is width * height,
    // without the gaps between rows.
    size_t bytes = 0;
};

// Everything the stub remembers and every answer it can be told to give. A default-constructed
// value means no devices, no failures and an empty log, which is why assigning Stub() is enough to
// reset it.
struct Stub {
    std::vector<Call> calls;
    // Allocations not yet released, address to requested size. An entry leaves on device_free;
    // whatever remains is freed by release_stub, so memory allocated here must not be passed to
    // plain free().
    std::map<void *, size_t> live; // device allocations
    std::map<void *, size_t> pinned; // host allocations
    // Creation order matters here and in events: the position in the vector is the identity that
    // the log records and the tests compare.
    std::vector<void *> streams;
    std::vector<void *> events;
    std::vector<void *> blas_handles;
    int device_count = 0;
    int device_count_error = 0;
    int malloc_error = 0;  // answer of device_malloc, 0: allocate
    int stream_error = 0;  // answer of stream_create
    int blas_error = 0;    // answer of blas_create
    int host_malloc_error = 0;
    // Imitates a runtime whose last error stays set until somebody reads it: a failing call stores
    // its code here and s_get_last_error clears it. Tests expect 0 afterwards to prove that the
    // code under test consumed an error it chose to tolerate.
    int pending_error = 0; // what get_last_error answers next
    // The emulated kernel picked by the latest lookup. The kernel signature carries no tensor
    // type, so the lookup leaves its choice here and stub_to_fp32 or stub_dmmv picks it up;
    // another lookup replaces it.
    v2_emulate::row_fn row = nullptr;
    v2_emulate::dmmv_fn dmmv = nullptr;
};
// A single global, because the API table holds plain function pointers that receive no context
// argument.
Stub g;

int index_of(const std::vector<void *> & v, void * p) {
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == p) return (int)i;
    }
    return -1;
}

// One byte is enough: a handle needs just a distinct non-null address, and nothing reads through
// it. release_stub frees it.
void * new_handle() {
    return malloc(1);
}

// Appends one record. The stream is translated to its index, so it has to be in g.streams before
// this is called; a null stream gives -1.
void log_call(const char * name, ggml_v2_cuda_stream_t s = nullptr, const void * src = nullptr, size_t bytes = 0) {
    Call c;
    c.name = name;
    c.stream = s ? index_of(g.streams, s) : -1;
    c.src = src;
    c.bytes = bytes;
    g.calls.push_back(c);
}

// The count is written even when an error is returned, so a caller that looks at the count without
// checking the result would be caught by the probe test.
int s_get_device_count(int * n) {
    log_call("get_device_count");
    *n = g.device_count;
    if (g.device_count_error) g.pending_error = g.device_count_error;
    return g.device_count_error;
}
// An injected failure returns before anything is created or logged, so the log holds successful
// stream creations only.
int s_stream_create(ggml_v2_cuda_stream_t * s) {
    if (g.stream_error) return g.stream_error;
    *s = new_handle();
    // Registered before logging, otherwise index_of would not find the stream and the record would
    // say -1.
    g.streams.push_back(*s);
    log_call("stream_create", *s);
    return 0;
}
int s_event_create(ggml_v2_cuda_event_t * e) {
    *e = new_handle();
    g.events.push_back(*e);
    log_call("event_create");
    return 0;
}
// The attempt is logged before the injected failure is looked at, so count("device_malloc")
// includes failed attempts. On failure *p is left untouched and the code also becomes the pending
// error.
int s_device_malloc(void ** p, size_t size) {
    log_call("device_malloc", nullptr, nullptr, size);
    if (g.malloc_error) {
        g.pending_error = g.malloc_error;
        return g.malloc_error;
    }
    *p = malloc(size ? size : 1);
    // Keeps the size as requested, even for a zero-byte request, which is backed by one real byte.
    g.live[*p] = size;
    return 0;
}
int s_device_free(void * p) {
    log_call("device_free", nullptr, p);
    // Dropped from the map together with the free, so that release_stub does not free the same
    // address a second time.
    g.live.erase(p);
    free(p);
    return 0;
}
int s_host_malloc(void ** p, size_t size) {
    log_call("host_malloc", nullptr, nullptr, size);
    if (g.host_malloc_error) {
        g.pending_error = g.host_malloc_error;
        return g.host_malloc_error;
    }
    *p = malloc(size);
    g.pinned[*p] = size;
    return 0;
}
int s_host_free(void * p) {
    log_call("host_free", nullptr, p);
    g.pinned.erase(p);
    free(p);
    return 0;
}
// The copy happens at once, in call order, and the stream is merely noted. Results therefore
// cannot reveal a missing wait between streams; that ordering has to be checked on the log, as
// SlicesRotateThroughTheStreamPairs does.
int s_memcpy_async(void * dst, const void * src, size_t size, ggml_v2_cuda_copy_kind kind, ggml_v2_cuda_stream_t s) {
    log_call(kind == GGML_V2_CUDA_H2D ? "h2d" : "d2h", s, src, size);
    memcpy(dst, src, size);
    return 0;
}
int s_memcpy_2d_async(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                      ggml_v2_cuda_copy_kind kind, ggml_v2_cuda_stream_t s) {
    log_call(kind == GGML_V2_CUDA_H2D ? "h2d_2d" : "d2h_2d", s, src, width * height);
    // Row r goes from src + r * spitch to dst + r * dpitch. With width 4, dpitch 4 and spitch 24
    // this gathers one float out of every 24 bytes into a packed row, which is how a transposed
    // row can be collected.
    for (size_t r = 0; r < height; r++) memcpy((char *)dst + r * dpitch, (const char *)src + r * spitch, width);
    return 0;
}
int s_event_record(ggml_v2_cuda_event_t e, ggml_v2_cuda_stream_t s) {
    log_call("event_record", s);
    // Patches the record that log_call has just appended, so nothing may be logged between the two
    // statements.
    g.calls.back().event = index_of(g.events, e);
    return 0;
}
int s_stream_wait_event(ggml_v2_cuda_stream_t s, ggml_v2_cuda_event_t e) {
    log_call("stream_wait_event", s);
    g.calls.back().event = index_of(g.events, e);
    return 0;
}
int s_device_synchronize(void) {
    log_call("device_synchronize");
    return 0;
}
// Reading clears the error, so a second read answers 0.
int s_get_last_error(void) {
    const int e = g.pending_error;
    g.pending_error = 0;
    log_call("get_last_error");
    return e;
}
const char * s_error_string(int e) {
    // Static, so the returned pointer outlives the call. The next call overwrites the text.
    static std::string text;
    text = "stub error " + std::to_string(e);
    return text.c_str();
}
// Code 2 plays the out-of-memory error in these tests; any other code, such as 1, has to be
// treated as an ordinary failure.
bool s_is_out_of_memory(int e) {
    return e == 2;
}
// Logged before the injected failure, unlike stream_create, which logs after success.
int s_blas_create(ggml_v2_cublas_t * h) {
    log_call("blas_create");
    if (g.blas_error) return g.blas_error;
    *h = new_handle();
    g.blas_handles.push_back(*h);
    return 0;
}
int s_blas_set_math_mode_tf32(ggml_v2_cublas_t) {
    log_call("blas_set_math_mode_tf32");
    return 0;
}
// The GEMM calls take no stream, so this record is what tells on which stream the following
// product runs.
int s_blas_set_stream(ggml_v2_cublas_t, ggml_v2_cuda_stream_t s) {
    log_call("blas_set_stream", s);
    return 0;
}
// Writes c[j * ldc + i] as the dot product of row i of a and row j of b, both k long with their
// elements adjacent. In the tensors' terms m is ne01, n is ne11 and k is ne00. The sum is kept in
// double and rounded to float once, so the stub adds hardly any error of its own; value turns a
// stored element into a number, which lets floats and halves share the loop.
template <typename A, typename F>
void gemm(int m, int n, int k, const A * a, int lda, const A * b, int ldb, float * c, int ldc, F value) {
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < m; i++) {
            double s = 0.0;
            for (int l = 0; l < k; l++) s += (double)value(a[i * lda + l]) * (double)value(b[j * ldb + l]);
            c[j * ldc + i] = (float)s;
        }
    }
}
int s_blas_sgemm(ggml_v2_cublas_t, int m, int n, int k, const float * a, int lda, const float * b, int ldb, float * c,
                 int ldc) {
    log_call("sgemm");
    gemm(m, n, k, a, lda, b, ldb, c, ldc, [](float v) { return v; });
    return 0;
}
// Both operands are halves and are widened element by element; the result is written as float, so
// dst needs no conversion afterwards.
int s_blas_gemm_f16(ggml_v2_cublas_t, int m, int n, int k, const void * a, int lda, const void * b, int ldb,
                    float * c, int ldc) {
    log_call("gemm_f16");
    gemm(m, n, k, (const ggml_v2_fp16_t *)a, lda, (const ggml_v2_fp16_t *)b, ldb, c, ldc,
         [](ggml_v2_fp16_t v) { return ggml_v2_fp16_to_fp32(v); });
    return 0;
}

// Everything the stub handed out and was not given back (the sets under test keep their streams,
// events, handle and pooled buffers for the life of the process), then a fresh stub.
void release_stub() {
    // Handles and the remaining allocations are plain malloc memory, so free() fits all five
    // containers.
    for (void * p : g.streams) free(p);
    for (void * p : g.events) free(p);
    for (void * p : g.blas_handles) free(p);
    for (auto & kv : g.live) free(kv.first);
    for (auto & kv : g.pinned) free(kv.first);
    // Resetting also empties the containers just freed, so calling this again, as TearDown
    // followed by the next SetUp does, frees nothing twice.
    g = Stub();
}

// Initialised by position: the order here must follow the member order of ggml_v2_cuda_api.
const ggml_v2_cuda_api kStubApi = {
    s_get_device_count, s_stream_create,    s_event_create,       s_device_malloc,      s_device_free,
    s_host_malloc,      s_host_free,        s_memcpy_async,       s_memcpy_2d_async,    s_event_record,
    s_stream_wait_event, s_device_synchronize, s_get_last_error,  s_error_string,       s_is_out_of_memory,
    s_blas_create,      s_blas_set_math_mode_tf32, s_blas_set_stream, s_blas_sgemm,    s_blas_gemm_f16,
};

// Runs the whole emulated grid before returning, so the output is complete when the next call is
// logged.
void stub_to_fp32(const void * vx, float * y, int k, ggml_v2_cuda_stream_t s) {
    log_call("dequantize", s);
    g.row(vx, y, k);
}
void stub_dmmv(const void * vx, const float * y, float * dst, int ncols, int nrows, ggml_v2_cuda_stream_t s) {
    log_call("dmmv", s);
    g.dmmv(vx, y, dst, ncols, nrows);
}
// The lookup the set under test calls to get its kernel. It stores the emulation in g.row and
// hands out the common logging wrapper, or null for a type without a kernel, which the set has to
// notice before launching anything.
ggml_v2_cuda_to_fp32_t current_to_fp32(ggml_v2_type t) {
    g.row = v2_emulate::current_row(t);
    return g.row ? stub_to_fp32 : nullptr;
}
ggml_v2_cuda_dmmv_t current_dmmv(ggml_v2_type t) {
    g.dmmv = v2_emulate::current_dmmv(t);
    return g.dmmv ? stub_dmmv : nullptr;
}
ggml_v2_cuda_to_fp32_t legacy_to_fp32(ggml_v2_type t) {
    g.row = v2_emulate::legacy_row_of(t);
    return g.row ? stub_to_fp32 : nullptr;
}
const ggml_v2_cuda_kernels kCurrentKernels = {current_to_fp32, current_dmmv};
// The legacy set has no fused dequantize-and-multiply kernel, hence the null second entry.
const ggml_v2_cuda_kernels kLegacyKernels = {legacy_to_fp32, nullptr};

// Compares text, not pointers, and adds 1 for a match and 0 otherwise.
int count(const char * name) {
    int n = 0;
    for (const Call & c : g.calls) n += c.name == name;
    return n;
}

// a kernel set on the stub, fresh for each test
struct StubSet {
    // The set works directly on this array through pool.data(), which is how tests can plant and
    // inspect entries. Resizing the vector or copying the StubSet would leave the set pointing at
    // the wrong storage. All entries start empty.
    std::vector<ggml_v2_cuda_buffer> pool;
    ggml_v2_cuda_set set;
    StubSet(bool legacy, int n_buffers) : pool((size_t)n_buffers, ggml_v2_cuda_buffer{nullptr, 0}) {
        ggml_v2_cuda_set_setup(set, legacy ? "otherarch/ggml_v2-cuda-legacy" : "otherarch/ggml_v2-cuda", &kStubApi,
                               legacy ? &kLegacyKernels : &kCurrentKernels, pool.data(), n_buffers);
    }
    // Buffers currently lying in the pool; one that has been handed out is not counted because its
    // entry is empty.
    int pooled() const {
        int n = 0;
        for (const auto & b : pool) n += b.ptr != nullptr;
        return n;
    }
};

class CudaHost : public ::testing::Test {
protected:
    ggml_v2_context * ctx = nullptr;
    void SetUp() override {
        // Starts from a blank stub, so injected errors and logs of an earlier test cannot leak in.
        release_stub();
        // One 64 MiB arena for all tensors of a test. With no_alloc false the tensor data lies in
        // it too, so ggml_v2_free releases everything at once.
        ctx = ggml_v2_init({64 * 1024 * 1024, nullptr, false});
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        ggml_v2_free(ctx);
        release_stub();
    }
};

// ---------------------------------------------------------------------------------------------
// start and device probe

TEST_F(CudaHost, StartCreatesStreamPairsEventsAndHandleOnce) {
    // Pool size plays no part here; starting allocates no buffers, as the exact call list below
    // shows.
    StubSet s(true, 16);
    ggml_v2_cuda_set_start(s.set);
    std::vector<std::string> want;
    for (int j = 0; j < 8; j++) {
        want.push_back("stream_create");
        want.push_back("stream_create");
    }
    for (int j = 0; j < 64; j++) want.push_back("event_create");
    want.push_back("blas_create");
    want.push_back("blas_set_math_mode_tf32");
    std::vector<std::string> got;
    for (const Call & c : g.calls) got.push_back(c.name);
    EXPECT_EQ(got, want);
    // created in pairs: main stream j, then copy stream j
    for (int j = 0; j < 8; j++) {
        // Pair j takes creation indexes 2j and 2j + 1: pair 3 has main stream 6 and copy stream 7.
        // The slice rotation test relies on this numbering.
        EXPECT_EQ(s.set.streams[j], g.streams[(size_t)(2 * j)]);
        EXPECT_EQ(s.set.copy_streams[j], g.streams[(size_t)(2 * j + 1)]);
    }
    EXPECT_NE(s.set.handle, nullptr);
    ggml_v2_cuda_set_start(s.set);
    // The second start must add no call at all, so the log keeps its length.
    EXPECT_EQ(g.calls.size(), want.size());
}

TEST_F(CudaHost, DeviceProbeAnswersZeroOnARuntimeError) {
    // The third case reports one device together with error 35, and the error wins. The last case
    // checks that a negative count also comes out as 0.
    struct Case {
        int count, error, want;
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {1, 35, 0}, {-1, 0, 0}};
    for (const Case & c : cases) {
        g.device_count = c.count;
        g.device_count_error = c.error;
        g.pending_error = 0;
        EXPECT_EQ(ggml_v2_cuda_count_devices(kStubApi), c.want) << c.count << " " << c.error;
        EXPECT_EQ(g.pending_error, 0) << "the probe's error stays pending";
    }
}

TEST_F(CudaHost, FailingStartCallsEndTheProcessWithTheSetsPath) {
    // EXPECT_EXIT runs its statement in a child process, so the started state stays there. The set
    // here remains unstarted and can be used for the second failure below.
    StubSet s(true, 16);
    g.stream_error = 35;
    EXPECT_EXIT(ggml_v2_cuda_set_start(s.set), ::testing::ExitedWithCode(1),
                "CUDA error 35 at otherarch/ggml_v2-cuda-legacy:[0-9]+: stub error 35\n");
    // Cleared so that the next start gets past the streams and reaches blas_create.
    g.stream_error = 0;
    g.blas_error = 1;
    EXPECT_EXIT(ggml_v2_cuda_set_start(s.set), ::testing::ExitedWithCode(1),
                "cuBLAS error 1 at otherarch/ggml_v2-cuda-legacy:[0-9]+\n");
}

// ---------------------------------------------------------------------------------------------
// pool

TEST_F(CudaHost, PoolHandsOutTheFirstFittingBuffer) {
    StubSet s(false, 256);
    // Taken from malloc directly, bypassing the stub: device_malloc stays at zero calls, and the
    // test itself has to free both buffers.
    void * big = malloc(8192);
    void * mid = malloc(4096);
    // Entries 0 to 2 are left empty on purpose. The search must skip them when taking a buffer and
    // use entry 0 when one is returned.
    s.pool[3] = {mid, 4096};
    s.pool[7] = {big, 8192};
    size_t actual = 0;
    // first fit, not best fit
    EXPECT_EQ(ggml_v2_cuda_pool_malloc(s.set, 1000, &actual), mid);
    EXPECT_EQ(actual, 4096u);
    // Handing a buffer out empties its entry, so the same request next finds entry 7.
    EXPECT_EQ(s.pool[3].ptr, nullptr);
    EXPECT_EQ(ggml_v2_cuda_pool_malloc(s.set, 1000, &actual), big);
    EXPECT_EQ(actual, 8192u);
    EXPECT_EQ(count("device_malloc"), 0);
    // returned with its actual size into the first empty entry
    ggml_v2_cuda_pool_free(s.set, mid, 4096);
    EXPECT_EQ(s.pool[0].ptr, mid);
    EXPECT_EQ(s.pool[0].size, 4096u);
    // nothing fits: a new buffer of exactly the request
    void * fresh = ggml_v2_cuda_pool_malloc(s.set, 5000, &actual);
    // The pool now holds just the 4096-byte buffer, too small for 5000, so no size is rounded up
    // and no pooled buffer is used.
    EXPECT_EQ(actual, 5000u);
    EXPECT_EQ(count("device_malloc"), 1);
    EXPECT_EQ(g.calls.back().bytes, 5000u);
    // This one came from the stub's allocator, so it goes back through it and leaves g.live.
    s_device_free(fresh);
    free(big);
    s.pool[0].ptr = nullptr;
    free(mid);
}

TEST_F(CudaHost, FullPoolWarnsAndFreesTheReturnedBuffer) {
    StubSet s(true, 16);
    std::vector<void *> bufs;
    // Nothing is returned during this loop, so all 17 requests miss the pool and allocate.
    for (int i = 0; i < 17; i++) {
        size_t actual;
        bufs.push_back(ggml_v2_cuda_pool_malloc(s.set, 64, &actual));
    }
    testing::internal::CaptureStderr();
    // Sixteen returns fill every entry without a warning; the seventeenth finds no empty one and
    // is released instead.
    for (int i = 0; i < 16; i++) ggml_v2_cuda_pool_free(s.set, bufs[(size_t)i], 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    ggml_v2_cuda_pool_free(s.set, bufs[16], 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    EXPECT_EQ(count("device_free"), 1);
    // The address serves as a map key only; the memory behind it is already gone.
    EXPECT_EQ(g.live.count(bufs[16]), 0u);
    EXPECT_EQ(s.pooled(), 16);
}

TEST_F(CudaHost, FailingPoolAllocationEndsTheProcess) {
    StubSet s(false, 256);
    g.malloc_error = 2;
    size_t actual;
    EXPECT_EXIT(ggml_v2_cuda_pool_malloc(s.set, 64, &actual), ::testing::ExitedWithCode(1),
                "CUDA error 2 at otherarch/ggml_v2-cuda:[0-9]+: stub error 2\n");
    // a caller that can do without the buffer is told instead
    EXPECT_EQ(ggml_v2_cuda_pool_malloc(s.set, 64, &actual, true), nullptr);
    // The tolerated failure must also be consumed. The exit check above ran in a child process, so
    // this looks at the call that returned null.
    EXPECT_EQ(g.pending_error, 0);
}

// ---------------------------------------------------------------------------------------------
// slice uploads

ggml_v2_tensor * filled(ggml_v2_context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1,
                        int64_t ne3 = 1) {
    ggml_v2_tensor * t = ggml_v2_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    uint8_t * p = (uint8_t *)t->data;
    // A byte pattern that makes neighbours distinguishable: 3, 10, 17 and so on, wrapping at 256,
    // so index 37 gives 262 - 256 = 6. Since 7 is odd, any 256 consecutive bytes are all
    // different.
    for (size_t i = 0; i < ggml_v2_nbytes(t); i++) p[i] = (uint8_t)(i * 7 + 3);
    return t;
}

// the bytes of slice (i3, i2) of t, packed, read through its strides
std::vector<uint8_t> packed_slice(const ggml_v2_tensor * t, int64_t i3, int64_t i2) {
    // The unit copied is one block for quantized types and one element for the others, where the
    // block size is 1.
    const size_t ts = ggml_v2_type_size(t->type);
    const size_t bs = (size_t)ggml_v2_blck_size(t->type);
    std::vector<uint8_t> out;
    const char * base = (const char *)t->data + i3 * t->nb[3] + i2 * t->nb[2];
    for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
        for (int64_t i0 = 0; i0 < t->ne[0] / (int64_t)bs; i0++) {
            // Elements may lie apart, so nb[0] is followed for them; blocks are stepped by their
            // own size. A Q4_0 row of 64 values is 64 / 32 = 2 such steps.
            const char * e = base + i1 * t->nb[1] + i0 * (bs == 1 ? t->nb[0] : ts);
            out.insert(out.end(), e, e + ts);
        }
    }
    return out;
}

struct CopyCase {
    const char * what;
    ggml_v2_type type;
    int layout; // 0 packed, 1 padded rows (a view of a wider tensor), 2 transposed
    ggml_v2_cuda_copy_mode mode;
    int h2d, h2d_2d; // calls of each kind for one slice
};

// A transposed slice costs one 2D copy per row, gathering that row's elements, hence 6 for the 6
// rows. Packed and padded slices go up in a single call of the matching kind.
const CopyCase kCopies[] = {
    {"f32 packed", GGML_V2_TYPE_F32, 0, GGML_V2_CUDA_COPY_PACKED, 1, 0},
    {"f32 padded rows", GGML_V2_TYPE_F32, 1, GGML_V2_CUDA_COPY_ROWS, 0, 1},
    {"f32 transposed", GGML_V2_TYPE_F32, 2, GGML_V2_CUDA_COPY_STRIDED, 0, 6},
    {"f16 transposed", GGML_V2_TYPE_F16, 2, GGML_V2_CUDA_COPY_STRIDED, 0, 6},
    {"q4_0 packed", GGML_V2_TYPE_Q4_0, 0, GGML_V2_CUDA_COPY_PACKED, 1, 0},
    {"q8_0 padded rows", GGML_V2_TYPE_Q8_0, 1, GGML_V2_CUDA_COPY_ROWS, 0, 1},
};

TEST_F(CudaHost, SliceUploadPicksTheCopyByStrides) {
    StubSet s(false, 256);
    for (const CopyCase & c : kCopies) {
        SCOPED_TRACE(c.what);
        // The log is shared by all cases, so it is emptied to make the counts below apply to one
        // slice.
        g.calls.clear();
        ggml_v2_tensor * t;
        if (c.layout == 0) {
            t = filled(ctx, c.type, 64, 6, 2);
        } else if (c.layout == 1) {
            // Both 96 and 64 are multiples of 32, so the view cuts on a block boundary for
            // quantized types as well.
            ggml_v2_tensor * wide = filled(ctx, c.type, 96, 6, 2);
            t = ggml_v2_view_3d(ctx, wide, 64, 6, 2, wide->nb[1], wide->nb[2], 0);
        } else {
            // Made 6 by 64 so that the transposed tensor has the same 64 by 6 shape as the other
            // layouts.
            ggml_v2_tensor * base = filled(ctx, c.type, 6, 64, 2);
            t = ggml_v2_transpose(ctx, base);
        }
        EXPECT_EQ(ggml_v2_cuda_copy_mode_of(t), c.mode);
        // Slice 1 rather than 0, so that the offset through nb[2] is exercised. The device vector
        // is exactly one packed slice long.
        const std::vector<uint8_t> want = packed_slice(t, 0, 1);
        std::vector<uint8_t> dev(want.size(), 0);
        EXPECT_EQ(ggml_v2_cuda_h2d_tensor_2d(s.set, dev.data(), t, 0, 1, nullptr), 0);
        EXPECT_EQ(dev, want);
        EXPECT_EQ(count("h2d"), c.h2d);
        EXPECT_EQ(count("h2d_2d"), c.h2d_2d);
    }
}

TEST_F(CudaHost, BlockTypeWithAnElementStrideIsRefused) {
    StubSet s(false, 256);
    ggml_v2_tensor * base = filled(ctx, GGML_V2_TYPE_Q4_0, 64, 64);
    // Transposing swaps nb[0] with the row stride, so nb[0] is no longer the size of a block.
    // Values inside a block cannot be reached by strides, hence the refusal.
    ggml_v2_tensor * t = ggml_v2_transpose(ctx, base);
    EXPECT_EQ(ggml_v2_cuda_copy_mode_of(t), GGML_V2_CUDA_COPY_REFUSED);
    std::vector<uint8_t> dev(4096);
    EXPECT_DEATH(ggml_v2_cuda_h2d_tensor_2d(s.set, dev.data(), t, 0, 0, nullptr),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:[0-9]+: nb0 == ts \\|\\| bs == 1");
}

// ---------------------------------------------------------------------------------------------
// predicates

TEST_F(CudaHost, PredicatesOfTheGpuProduct) {
    // A weight in host memory is accepted with 32 columns but not with 16 values per row or a
    // single column; a weight on the device lifts that limit but not the type checks. The F16
    // answer does not depend on the type of src0: it is true for I32 as well, and false when src1
    // is already F16.
    struct Case {
        const char * what;
        ggml_v2_type t0, t1;
        int64_t ne00, ne01, ne11;
        bool on_device;
        bool can, f16;
    } cases[] = {
        {"f32 large", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 64, 64, 64, false, true, true},
        {"f16 large", GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, 64, 64, 32, false, true, true},
        {"q4_0 large", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 64, 64, 32, false, true, true},
        {"q4_2 large", GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_F32, 64, 64, 32, false, true, true},
        {"ne10 16 in host memory", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 16, 64, 64, false, false, true},
        {"ne10 16 on the device", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 16, 64, 64, true, true, true},
        {"one column in host memory", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 64, 64, 1, false, false, true},
        {"one column on the device", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 64, 64, 1, true, true, true},
        {"f16 src1", GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, 64, 64, 64, true, false, false},
        {"i32 src0", GGML_V2_TYPE_I32, GGML_V2_TYPE_F32, 64, 64, 64, true, false, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, c.t0, c.ne00, c.ne01);
        ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, c.t1, c.ne00, c.ne11);
        ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c.ne01, c.ne11);
        // Just the flag is set and no data moves, so the predicates are tested on what the tensor
        // declares.
        a->backend = c.on_device ? GGML_V2_BACKEND_CUDA : GGML_V2_BACKEND_CPU;
        EXPECT_EQ(ggml_v2_cuda_can_mul_mat_impl(a, b, d), c.can);
        EXPECT_EQ(ggml_v2_cuda_mul_mat_use_f16_impl(a, b, d), c.f16);
        // Two bytes per src1 element, room for its half-precision copy: 64 by 32 values need 4096
        // bytes.
        EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize_impl(a, b, d), c.f16 ? 2 * (size_t)ggml_v2_nelements(b) : 0u);
    }
    // an empty src1 moves no bytes either way: no F16 path, no work
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 64);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 0);
    EXPECT_FALSE(ggml_v2_cuda_mul_mat_use_f16_impl(a, b, b));
    EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize_impl(a, b, b), 0u);
}

// ---------------------------------------------------------------------------------------------
// whole products

struct ProductCase {
    const char * what;
    // Selects the set and, in weights(), the matching quantized row layout.
    bool legacy;
    ggml_v2_type type;
    // ne00 is the length of the dot products, ne01 the rows of the weight, ne11 the columns of
    // src1, and ne02 the slices, which both operands share.
    int64_t ne00, ne01, ne11, ne02;
    int src1_layout; // 0 packed, 1 padded rows, 2 transposed
    // The call expected exactly once per slice.
    const char * kernel; // "sgemm", "gemm_f16", "dmmv" or "dequantize"
    // Three for src0, src1 and dst, plus one for the dequantized weight when that path is taken. A
    // resident weight needs no src0 buffer, so the fused kernel gets by with 2. Slices share the
    // buffers: ten slices still take 2.
    int buffers;         // pool buffers the product takes
    bool resident;       // the weight is moved to the device first (a narrow product is taken only then)
};

// Host weights come with at least 32 rows and 32 columns, since the product refuses smaller ones;
// the one and two column cases are therefore resident. Column counts such as 33 and 35 check that
// ne11 need not be a multiple of the block size, while ne00 stays one.
const ProductCase kProducts[] = {
    {"current f32", false, GGML_V2_TYPE_F32, 64, 40, 33, 2, 0, "sgemm", 3, false},
    {"current f32 transposed src1", false, GGML_V2_TYPE_F32, 64, 40, 33, 1, 2, "sgemm", 3, false},
    {"current f16 packed src1", false, GGML_V2_TYPE_F16, 64, 48, 40, 2, 0, "gemm_f16", 3, false},
    {"current f16 padded src1", false, GGML_V2_TYPE_F16, 64, 48, 40, 1, 1, "gemm_f16", 3, false},
    {"current f16 transposed src1", false, GGML_V2_TYPE_F16, 64, 48, 40, 1, 2, "gemm_f16", 3, false},
    {"current q4_0 one column", false, GGML_V2_TYPE_Q4_0, 96, 40, 1, 3, 0, "dmmv", 2, true},
    {"current q4_1 two columns", false, GGML_V2_TYPE_Q4_1, 96, 40, 2, 1, 0, "dequantize", 3, true},
    {"current q5_0 one column", false, GGML_V2_TYPE_Q5_0, 64, 40, 1, 1, 0, "dmmv", 2, true},
    {"current q5_1 columns", false, GGML_V2_TYPE_Q5_1, 128, 33, 35, 2, 1, "dequantize", 4, false},
    {"current q8_0 one column, ten slices", false, GGML_V2_TYPE_Q8_0, 64, 32, 1, 10, 0, "dmmv", 2, true},
    {"current f16 one column", false, GGML_V2_TYPE_F16, 64, 32, 1, 1, 0, "gemm_f16", 2, true},
    {"legacy f32", true, GGML_V2_TYPE_F32, 64, 40, 33, 1, 2, "sgemm", 3, false},
    {"legacy f16", true, GGML_V2_TYPE_F16, 64, 48, 40, 2, 1, "gemm_f16", 3, false},
    {"legacy q4_0", true, GGML_V2_TYPE_Q4_0, 64, 40, 32, 2, 0, "dequantize", 4, false},
    {"legacy q4_1", true, GGML_V2_TYPE_Q4_1, 64, 40, 32, 1, 2, "dequantize", 4, false},
    {"legacy q4_2", true, GGML_V2_TYPE_Q4_2, 64, 40, 40, 1, 0, "dequantize", 4, false},
    {"legacy q4_3", true, GGML_V2_TYPE_Q4_3, 96, 40, 64, 1, 0, "dequantize", 4, false},
    {"legacy q5_0 padded src1", true, GGML_V2_TYPE_Q5_0, 64, 40, 35, 2, 1, "dequantize", 4, false},
    {"legacy q5_1", true, GGML_V2_TYPE_Q5_1, 64, 32, 40, 1, 0, "dequantize", 4, false},
    {"legacy q8_0", true, GGML_V2_TYPE_Q8_0, 64, 32, 40, 1, 0, "dequantize", 4, false},
};

// A fixed seed gives the same values on every run, so a failure can be repeated.
std::vector<float> randoms(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// src0 of type, its rows quantized in the set's layout; deq receives its values as the CPU reads them
ggml_v2_tensor * weights(ggml_v2_context * ctx, const ProductCase & c, std::vector<float> & deq) {
    ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, c.type, c.ne00, c.ne01, c.ne02);
    const int64_t rows = c.ne01 * c.ne02;
    const std::vector<float> x = randoms((size_t)(rows * c.ne00), 5);
    deq.resize(x.size());
    // A new tensor is packed, so rows of all slices follow each other at nb[1]: row r belongs to
    // slice r / ne01.
    for (int64_t r = 0; r < rows; r++) {
        void * row = (char *)a->data + r * a->nb[1];
        const float * xr = x.data() + r * c.ne00;
        float * dr = deq.data() + r * c.ne00;
        if (c.type == GGML_V2_TYPE_F32) {
            memcpy(row, xr, sizeof(float) * (size_t)c.ne00);
            memcpy(dr, xr, sizeof(float) * (size_t)c.ne00);
        } else if (c.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(xr, (ggml_v2_fp16_t *)row, (size_t)c.ne00);
            // Read back from the halves, so that the reference contains the same rounding as the
            // stored weight.
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)row, dr, (size_t)c.ne00);
        } else {
            // The second argument picks the row layout the set under test reads. Using the CPU's
            // own dequantizer for deq puts the quantization loss into the expected values, so the
            // comparison measures the product and not the precision of the format.
            const quantize_fns_t fns = ggml_v2_row_fns(c.type, !c.legacy);
            fns.quantize_row_q_reference(xr, row, (int)c.ne00);
            fns.dequantize_row_q(row, dr, (int)c.ne00);
        }
    }
    return a;
}

ggml_v2_tensor * inputs(ggml_v2_context * ctx, const ProductCase & c) {
    ggml_v2_tensor * b;
    if (c.src1_layout == 0) {
        b = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne00, c.ne11, c.ne02);
    } else if (c.src1_layout == 1) {
        // Eight extra floats per row give the view a row stride larger than its row, so it cannot
        // be uploaded as one block.
        ggml_v2_tensor * wide = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne00 + 8, c.ne11, c.ne02);
        b = ggml_v2_view_3d(ctx, wide, c.ne00, c.ne11, c.ne02, wide->nb[1], wide->nb[2], 0);
    } else {
        ggml_v2_tensor * base = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne11, c.ne00, c.ne02);
        b = ggml_v2_transpose(ctx, base);
    }
    const std::vector<float> v = randoms((size_t)(c.ne00 * c.ne11 * c.ne02), 9);
    // Values are handed out in logical order and placed through the strides, so for equal
    // dimensions all three layouts hold the same matrix.
    size_t n = 0;
    for (int64_t i2 = 0; i2 < c.ne02; i2++) {
        for (int64_t i1 = 0; i1 < c.ne11; i1++) {
            for (int64_t i0 = 0; i0 < c.ne00; i0++) {
                *(float *)((char *)b->data + i2 * b->nb[2] + i1 * b->nb[1] + i0 * b->nb[0]) = v[n++];
            }
        }
    }
    return b;
}

float src1_at(const ggml_v2_tensor * b, int64_t i0, int64_t i1, int64_t i2) {
    return *(const float *)((const char *)b->data + i2 * b->nb[2] + i1 * b->nb[1] + i0 * b->nb[0]);
}

void expect_product(const ProductCase & c, const ggml_v2_tensor * b, const ggml_v2_tensor * d,
                    const std::vector<float> & deq, bool halves) {
    for (int64_t i2 = 0; i2 < c.ne02; i2++) {
        for (int64_t i11 = 0; i11 < c.ne11; i11++) {
            for (int64_t i01 = 0; i01 < c.ne01; i01++) {
                // mag sums the absolute terms. Large terms can cancel to a tiny result while the
                // float error still grows with their size, so the tolerance follows mag: at mag 20
                // it is 1e-5 * 20 + 1e-6 = 0.000201.
                double want = 0.0, mag = 0.0;
                for (int64_t i00 = 0; i00 < c.ne00; i00++) {
                    float y = src1_at(b, i00, i11, i2);
                    // The half-precision path rounds src1 before multiplying, so the reference has
                    // to round it in the same way.
                    if (halves) y = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(y));
                    // deq is packed by row over all slices. With ne00 64 and ne01 40, slice 1, row
                    // 2, value 3 is at (40 + 2) * 64 + 3 = 2691.
                    const double p = (double)deq[(size_t)((i2 * c.ne01 + i01) * c.ne00 + i00)] * y;
                    want += p;
                    mag += std::fabs(p);
                }
                const float got = *(const float *)((const char *)d->data + i2 * d->nb[2] + i11 * d->nb[1] +
                                                   i01 * d->nb[0]);
                // ASSERT leaves this function at the first mismatch, which keeps a broken product
                // from printing thousands of failures. The calling test carries on with its own
                // checks.
                ASSERT_NEAR(got, want, 1e-5 * mag + 1e-6) << i2 << " " << i11 << " " << i01;
            }
        }
    }
}

class Product : public CudaHost, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(Product, MatchesTheExactProductAndReturnsEveryBuffer) {
    const ProductCase c = GetParam();
    StubSet s(c.legacy, c.legacy ? 16 : 256);
    ggml_v2_cuda_set_start(s.set);
    std::vector<float> deq;
    ggml_v2_tensor * a = weights(ctx, c, deq);
    if (c.resident) {
        // Has to happen before the log is cleared, so that the weight's allocation and uploads are
        // not counted as the product's.
        ASSERT_TRUE(ggml_v2_cuda_set_transform_tensor(s.set, a));
    }
    ggml_v2_tensor * b = inputs(ctx, c);
    ggml_v2_tensor * d = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne01, c.ne11, c.ne02);
    // Sized by the predicate, as a caller is expected to do; the half-precision path needs this
    // space for its copy of src1.
    std::vector<uint8_t> wdata(ggml_v2_cuda_mul_mat_get_wsize_impl(a, b, d));
    g.calls.clear();
    ggml_v2_cuda_set_mul_mat(s.set, a, b, d, wdata.data(), wdata.size());

    expect_product(c, b, d, deq, std::string(c.kernel) == "gemm_f16");
    EXPECT_EQ(count(c.kernel), (int)c.ne02);
    // The pool starts empty, so every buffer the product needs shows up as one allocation; the
    // next check finds the same number back in the pool, so none was kept or lost.
    EXPECT_EQ(count("device_malloc"), c.buffers);
    EXPECT_EQ(s.pooled(), c.buffers);
    EXPECT_EQ(count("device_synchronize"), 1);
    // Copies back to the host are asynchronous on a real device, so dst is complete only after
    // this final wait. Nothing may be queued behind it.
    EXPECT_EQ(g.calls.back().name, "device_synchronize");
    EXPECT_EQ(count("d2h"), (int)c.ne02);
    if (c.resident) {
        // The weight's device memory does not belong to the pool, and a->data now points at it, so
        // the test returns it to the stub.
        s_device_free(a->data);
    }
}

// googletest finds this by its signature and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const ProductCase & c, std::ostream * os) {
    *os << c.what;
}

// Test names may contain just letters, digits and underscores, so other characters are replaced:
// "current q4_0 one column" becomes current_q4_0_one_column. Descriptions must stay distinct after
// this, because duplicate names are rejected.
std::string product_name(const ::testing::TestParamInfo<ProductCase> & p) {
    std::string n = p.param.what;
    for (char & ch : n) {
        // The cast matters: isalnum is undefined for negative values, which a plain char may hold.
        if (!isalnum((unsigned char)ch)) ch = '_';
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Sets, Product, ::testing::ValuesIn(kProducts), product_name);

// Slice i runs on main stream i mod 8 and copy stream i mod 8, ordered by event i mod 64.
TEST_F(CudaHost, SlicesRotateThroughTheStreamPairs) {
    // Ten slices, two more than there are stream pairs, so slices 8 and 9 have to wrap round to
    // pairs 0 and 1. With 33 columns the weight is dequantized and multiplied, which uses both
    // streams of a pair.
    const ProductCase c = {"", false, GGML_V2_TYPE_Q8_0, 64, 32, 33, 10, 0, "dequantize", 4, false};
    StubSet s(false, 256);
    ggml_v2_cuda_set_start(s.set);
    std::vector<float> deq;
    ggml_v2_tensor * a = weights(ctx, c, deq);
    ggml_v2_tensor * b = inputs(ctx, c);
    ggml_v2_tensor * d = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne01, c.ne11, c.ne02);
    g.calls.clear();
    ggml_v2_cuda_set_mul_mat(s.set, a, b, d, nullptr, 0);
    int slice = 0;
    for (size_t k = 0; k < g.calls.size(); k++) {
        const Call & call = g.calls[k];
        // Indexes in creation order, main before copy: slice 9 maps to pair 1, streams 2 and 3.
        const int main_stream = 2 * (slice % 8), copy_stream = main_stream + 1;
        if (call.name == "dequantize") {
            EXPECT_EQ(call.stream, copy_stream) << slice;
        }
        if (call.name == "event_record") {
            EXPECT_EQ(call.stream, copy_stream) << slice;
            // The event index equals the slice number, as ten slices stay below the 64 events.
            EXPECT_EQ(call.event, slice) << slice;
        }
        if (call.name == "stream_wait_event") {
            EXPECT_EQ(call.stream, main_stream) << slice;
            EXPECT_EQ(call.event, slice) << slice;
        }
        if (call.name == "sgemm") {
            // sgemm is logged without a stream, so the call directly before it must be the one
            // that set the main stream on the handle.
            EXPECT_EQ(g.calls[k - 1].stream, main_stream) << slice;
        }
        if (call.name == "d2h") {
            EXPECT_EQ(call.stream, main_stream) << slice;
            // The copy back is the last call of a slice, so it moves the expectations on to the
            // next one.
            slice++;
        }
    }
    // Without this check a product that logged nothing would pass the loop.
    EXPECT_EQ(slice, 10);
}

TEST_F(CudaHost, ProductPreconditionsStopTheProcess) {
    StubSet cur(false, 256);
    StubSet leg(true, 16);
    // 16 values per row in host memory make the predicate say no, so the product stops at its
    // first check.
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 16, 64);
    ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 16, 64);
    ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    EXPECT_DEATH(ggml_v2_cuda_set_mul_mat(cur.set, a, b, d, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:[0-9]+: ggml_v2_cuda_can_mul_mat\\(src0, src1, dst\\)");
    // the 16-value types exist only in the legacy set
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 64, 64);
    // Large enough in all dimensions to satisfy the predicate, so the two checks below reach the
    // kernel lookup and fail there.
    ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    EXPECT_DEATH(ggml_v2_cuda_set_mul_mat(cur.set, q, y, d, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:[0-9]+: to_fp32_cuda != nullptr");
    ggml_v2_tensor * q81 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_1, 64, 64);
    EXPECT_DEATH(ggml_v2_cuda_set_mul_mat(leg.set, q81, y, d, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda-legacy:[0-9]+: to_fp32_cuda != nullptr");
}

// ---------------------------------------------------------------------------------------------
// weights on the device

struct MoveCase {
    const char * what;
    ggml_v2_type type;
    int64_t ne00, ne01, ne11, ne02;
    const char * kernel;
};

// A moved weight is read where it lies, slice by slice: no upload reads from its device buffer,
// F32 and F16 weights included, and the product is that of the host copy.
TEST_F(CudaHost, MovedWeightsAreReadInPlace) {
    // All cases have three slices, so a slice offset that ignores the device address or the slice
    // index shows up in the product.
    const MoveCase cases[] = {
        {"f32", GGML_V2_TYPE_F32, 64, 40, 33, 3, "sgemm"},
        {"f16", GGML_V2_TYPE_F16, 64, 40, 33, 3, "gemm_f16"},
        {"q4_0 one column", GGML_V2_TYPE_Q4_0, 64, 40, 1, 3, "dmmv"},
        {"q5_1 columns", GGML_V2_TYPE_Q5_1, 64, 40, 33, 3, "dequantize"},
    };
    for (const MoveCase & m : cases) {
        SCOPED_TRACE(m.what);
        // Borrows the helpers of the product tests. The buffer count of 0 and the resident flag
        // are not read by them.
        const ProductCase c = {m.what, false, m.type, m.ne00, m.ne01, m.ne11, m.ne02, 0, m.kernel, 0, true};
        StubSet s(false, 256);
        ggml_v2_cuda_set_start(s.set);
        std::vector<float> deq;
        ggml_v2_tensor * a = weights(ctx, c, deq);
        // Taken before the move, because afterwards a->data points at device memory.
        const std::vector<uint8_t> host((uint8_t *)a->data, (uint8_t *)a->data + ggml_v2_nbytes(a));
        g.calls.clear();
        ASSERT_TRUE(ggml_v2_cuda_set_transform_tensor(s.set, a));
        EXPECT_EQ(a->backend, GGML_V2_BACKEND_CUDA);
        // Stops here if the pointer is not a live device allocation, since the lines below read
        // through it.
        ASSERT_EQ(g.live.count(a->data), 1u);
        // every slice went up, packed, into the one buffer
        EXPECT_EQ(count("h2d"), (int)m.ne02);
        // Possible because the stub's device memory is ordinary host memory.
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *)a->data, (uint8_t *)a->data + host.size()), host);

        ggml_v2_tensor * b = inputs(ctx, c);
        ggml_v2_tensor * d = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, c.ne01, c.ne11, c.ne02);
        std::vector<uint8_t> wdata(ggml_v2_cuda_mul_mat_get_wsize_impl(a, b, d));
        g.calls.clear();
        ggml_v2_cuda_set_mul_mat(s.set, a, b, d, wdata.data(), wdata.size());
        expect_product(c, b, d, deq, m.type == GGML_V2_TYPE_F16);
        const char * lo = (const char *)a->data;
        for (const Call & call : g.calls) {
            if (call.name == "h2d" || call.name == "h2d_2d") {
                const char * src = (const char *)call.src;
                // Uploads of src1 are expected; what must not occur is a source inside the
                // weight's own device range, from lo up to lo + host.size().
                EXPECT_FALSE(src >= lo && src < lo + host.size()) << "a device weight uploaded as host memory";
            }
        }
        EXPECT_EQ(count(m.kernel), (int)m.ne02);
        s_device_free(a->data);
    }
}

TEST_F(CudaHost, OutOfDeviceMemoryLeavesTheWeightInHostMemory) {
    StubSet s(false, 256);
    ggml_v2_cuda_set_start(s.set);
    ggml_v2_tensor * a = filled(ctx, GGML_V2_TYPE_Q4_0, 64, 64);
    ggml_v2_set_name(a, "layers.0.attention.wq.weight");
    // Remembered to show that a failed move leaves the tensor exactly as it was, usable on the
    // CPU.
    void * host = a->data;
    g.malloc_error = 2;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ggml_v2_cuda_set_transform_tensor(s.set, a));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("out of device memory"), std::string::npos) << err;
    EXPECT_NE(err.find("layers.0.attention.wq.weight"), std::string::npos) << err;
    EXPECT_EQ(a->data, host);
    EXPECT_EQ(a->backend, GGML_V2_BACKEND_CPU);
    EXPECT_EQ(g.pending_error, 0) << "the runtime's error must not reach a later check";
    // any other allocation failure is fatal
    g.malloc_error = 1;
    EXPECT_EXIT(ggml_v2_cuda_set_transform_tensor(s.set, a), ::testing::ExitedWithCode(1), "CUDA error 1 at");
}

// ---------------------------------------------------------------------------------------------
// pinned host memory

TEST_F(CudaHost, PinnedHostMemory) {
    StubSet s(false, 256);
    // The variable may be set in the environment of the test run, which would switch pinned memory
    // off before the first check.
    unsetenv("GGML_V2_CUDA_NO_PINNED");
    void * p = ggml_v2_cuda_set_host_malloc(s.set, 1 << 20);
    ASSERT_NE(p, nullptr);
    ggml_v2_cuda_set_host_free(s.set, p);
    EXPECT_EQ(count("host_free"), 1);

    g.host_malloc_error = 2;
    testing::internal::CaptureStderr();
    // A refused request is no fatal error: the caller gets null and a warning. 3 << 20 bytes are
    // printed as 3.00 MB, so the unit is 1024 * 1024 bytes.
    EXPECT_EQ(ggml_v2_cuda_set_host_malloc(s.set, 3 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: failed to allocate 3.00 MB of pinned memory: stub error 2\n");
    EXPECT_EQ(g.pending_error, 0);

    // switched off: neither an attempt nor a warning
    setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
    // Emptied so that the check below can demand that the runtime was not called at all.
    g.calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v2_cuda_set_host_malloc(s.set, 1 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g.calls.empty());
    // The environment belongs to the whole process, so it is restored for tests that run later.
    unsetenv("GGML_V2_CUDA_NO_PINNED");
}

} // namespace
