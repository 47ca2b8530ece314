// Host side of the ggml_v2 GPU kernel sets: state, pool, slice uploads, predicates and the
// order of work of a matrix product. Every CUDA and cuBLAS call goes through the set's api.

#include "ggml_v2-cuda-host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Runs matrix products on a GPU through a table of API functions held in a set, which also carries
// the streams, events, BLAS handle and buffer pool. A set is filled by setup and then started,
// before products or weight uploads use its streams. A product checks its operands, picks a path
// by weight type, borrows device buffers, queues upload, multiplication and download slice by
// slice, then waits for the device and returns the buffers. Weights can be moved to the device
// beforehand, after which products read them in place. Failed device calls mostly end the process,
// while failed optional allocations are reported to the caller.
[[noreturn]] void v2_cuda_fail(const ggml_v2_cuda_set & set, int err, int line) {
    const char * text = set.api->error_string ? set.api->error_string(err) : "";
    fprintf(stderr, "CUDA error %d at %s:%d: %s\n", err, set.path, line, text);
    fflush(stderr);
    exit(1);
}

[[noreturn]] void v2_cublas_fail(const ggml_v2_cuda_set & set, int status, int line) {
    fprintf(stderr, "cuBLAS error %d at %s:%d\n", status, set.path, line);
    fflush(stderr);
    exit(1);
}

// Ends with abort, unlike the two handlers above, so a broken precondition can leave a core dump,
// while a failed device call exits with status 1.
[[noreturn]] void v2_cuda_assert_fail(const ggml_v2_cuda_set & set, int line, const char * cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", set.path, line, cond);
    fflush(stderr);
    abort();
}

// Spin lock for the buffer pool. Acquire here pairs with release in v2_unlock, so a thread that
// gets the lock sees the slot changes of the previous holder. It is not recursive, and every way
// out of a locked section has to unlock.
void v2_lock(ggml_v2_cuda_set & set) {
    while (set.pool_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void v2_unlock(ggml_v2_cuda_set & set) {
    set.pool_lock.clear(std::memory_order_release);
}

char * v2_bytes(void * p, size_t offset) {
    return (char *)p + offset;
}

} // namespace

// Evaluates the call once and stores its result, so calls with side effects are fine as arguments.
// The reported line is the one where the macro is used.
#define V2_CUDA_CHECK(set, call)                      \
    do {                                              \
        const int v2_err_ = (call);                   \
        if (v2_err_ != 0) {                           \
            v2_cuda_fail((set), v2_err_, __LINE__);   \
        }                                             \
    } while (0)

#define V2_CUBLAS_CHECK(set, call)                    \
    do {                                              \
        const int v2_status_ = (call);                \
        if (v2_status_ != 0) {                        \
            v2_cublas_fail((set), v2_status_, __LINE__); \
        }                                             \
    } while (0)

// a broken precondition: the message names the condition, or the text given for it
#define V2_CUDA_ASSERT_TEXT(set, x, text)              \
    do {                                               \
        if (!(x)) {                                    \
            v2_cuda_assert_fail((set), __LINE__, text); \
        }                                              \
    } while (0)
#define V2_CUDA_ASSERT(set, x) V2_CUDA_ASSERT_TEXT(set, x, #x)

// ---------------------------------------------------------------------------------------------
// state

void ggml_v2_cuda_set_setup(ggml_v2_cuda_set & set, const char * path, const ggml_v2_cuda_api * api,
                            const ggml_v2_cuda_kernels * kernels, ggml_v2_cuda_buffer * pool, int n_buffers) {
    // Only pointers are stored, so the path, both tables and the pool array must outlive the set.
    // The pool's slots are expected to start with null pointers, which mark them as empty.
    set.path = path;
    set.api = api;
    set.kernels = kernels;
    set.buffer_pool = pool;
    set.n_buffers = n_buffers;
}

// The handle doubles as the started flag, which makes repeated calls harmless once the first has
// finished.
void ggml_v2_cuda_set_start(ggml_v2_cuda_set & set) {
    if (set.handle != nullptr) {
        return;
    }
    for (int j = 0; j < GGML_V2_CUDA_MAX_STREAMS; j++) {
        V2_CUDA_CHECK(set, set.api->stream_create(&set.streams[j]));
        V2_CUDA_CHECK(set, set.api->stream_create(&set.copy_streams[j]));
    }
    for (int j = 0; j < GGML_V2_CUDA_MAX_EVENTS; j++) {
        V2_CUDA_CHECK(set, set.api->event_create(&set.events[j]));
    }
    // The handle is kept in a local and stored last, so a non-null set.handle means that the
    // streams, the events and the math mode are in place.
    ggml_v2_cublas_t handle = nullptr;
    V2_CUBLAS_CHECK(set, set.api->blas_create(&handle));
    V2_CUBLAS_CHECK(set, set.api->blas_set_math_mode_tf32(handle));
    set.handle = handle;
}

int ggml_v2_cuda_count_devices(const ggml_v2_cuda_api & api) {
    int n = 0;
    if (api.get_device_count(&n) != 0) {
        // Reading the last error also clears it; otherwise a later, unrelated check of the last
        // error could report this failure. A machine without a usable driver then simply counts as
        // having no devices.
        api.get_last_error();
        return 0;
    }
    return n < 0 ? 0 : n;
}

// ---------------------------------------------------------------------------------------------
// pool

void * ggml_v2_cuda_pool_malloc(ggml_v2_cuda_set & set, size_t size, size_t * actual_size, bool may_fail) {
    // Takes the first free buffer that is large enough, not the best fit, and asks the device for
    // a new one when none matches.
    v2_lock(set);
    for (int i = 0; i < set.n_buffers; i++) {
        ggml_v2_cuda_buffer & b = set.buffer_pool[i];
        // A slot with a pointer is a free buffer; lending one out empties the slot. The caller
        // gets the buffer's true size, which may exceed the request: a 4 MB buffer can serve a 1
        // MB request, and it must be given back as 4 MB or the pool would forget the rest.
        if (b.ptr != nullptr && b.size >= size) {
            void * ptr = b.ptr;
            *actual_size = b.size;
            b.ptr = nullptr;
            b.size = 0;
            v2_unlock(set);
            return ptr;
        }
    }
    void * ptr = nullptr;
    const int err = set.api->device_malloc(&ptr, size);
    v2_unlock(set);
    if (err != 0) {
        // Only running out of memory is forgiven, and only if the caller asked for it; other
        // errors still end the process. The null return leaves actual_size untouched, so the
        // pointer has to be tested first.
        if (may_fail && set.api->is_out_of_memory(err)) {
            set.api->get_last_error();
            return nullptr;
        }
        v2_cuda_fail(set, err, __LINE__);
    }
    *actual_size = size;
    return ptr;
}

// Hands a buffer back for reuse. The device must have finished with it, since the next pool_malloc
// may lend it out at once. The size must be the one that pool_malloc reported.
void ggml_v2_cuda_pool_free(ggml_v2_cuda_set & set, void * ptr, size_t size) {
    v2_lock(set);
    for (int i = 0; i < set.n_buffers; i++) {
        ggml_v2_cuda_buffer & b = set.buffer_pool[i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = size;
            v2_unlock(set);
            return;
        }
    }
    // All slots are occupied, so the buffer goes back to the device instead. The lock is dropped
    // first, as neither the message nor the release touches the pool.
    v2_unlock(set);
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    V2_CUDA_CHECK(set, set.api->device_free(ptr));
}

// ---------------------------------------------------------------------------------------------
// slice upload

ggml_v2_cuda_copy_mode ggml_v2_cuda_copy_mode_of(const struct ggml_v2_tensor * src) {
    // For block types ts is the size of a whole block and bs the number of values in it. If a
    // block held 32 values in 20 bytes, a row of 64 values would take 20 * 64 / 32 = 40 bytes.
    const size_t ts = ggml_v2_type_size(src->type);
    const size_t bs = (size_t)ggml_v2_blck_size(src->type);
    if (src->nb[0] == ts && src->nb[1] == ts * (size_t)src->ne[0] / bs) {
        return GGML_V2_CUDA_COPY_PACKED;
    }
    if (src->nb[0] == ts) {
        return GGML_V2_CUDA_COPY_ROWS;
    }
    // element by element moves ts / bs bytes each: nothing for a block type
    return bs == 1 ? GGML_V2_CUDA_COPY_STRIDED : GGML_V2_CUDA_COPY_REFUSED;
}

// Queues the copy of one host slice into a densely packed device slice and returns the API's error
// code for the caller to check. The copy is asynchronous, so the source must stay unchanged until
// the stream has been waited for.
int ggml_v2_cuda_h2d_tensor_2d(ggml_v2_cuda_set & set, void * dst, const struct ggml_v2_tensor * src, int64_t i3,
                               int64_t i2, ggml_v2_cuda_stream_t stream) {
    const size_t ts = ggml_v2_type_size(src->type);
    const size_t bs = (size_t)ggml_v2_blck_size(src->type);
    const int64_t ne0 = src->ne[0];
    const int64_t ne1 = src->ne[1];
    const size_t nb0 = src->nb[0];
    const size_t nb1 = src->nb[1];
    const size_t row = ts * (size_t)ne0 / bs;
    const void * x = (const char *)src->data + (size_t)i2 * src->nb[2] + (size_t)i3 * src->nb[3];
    const ggml_v2_cuda_copy_mode mode = ggml_v2_cuda_copy_mode_of(src);
    V2_CUDA_ASSERT_TEXT(set, mode != GGML_V2_CUDA_COPY_REFUSED, "nb0 == ts || bs == 1");
    switch (mode) {
        case GGML_V2_CUDA_COPY_PACKED:
            return set.api->memcpy_async(dst, x, (size_t)ne1 * nb1, GGML_V2_CUDA_H2D, stream);
        case GGML_V2_CUDA_COPY_ROWS:
            // Rows are dense but spaced nb1 apart, so a pitched copy closes the gaps: the source
            // advances by nb1 and the destination by row.
            return set.api->memcpy_2d_async(dst, row, x, nb1, row, (size_t)ne1, GGML_V2_CUDA_H2D, stream);
        default:
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                // Even the elements are spaced out here, as in a transposed view. Each row is sent
                // as a pitched copy of ne0 lines of one element each, with nb0 as the source
                // pitch, so it arrives dense.
                const int err = set.api->memcpy_2d_async(v2_bytes(dst, (size_t)i1 * row), ts / bs,
                                                         (const char *)x + (size_t)i1 * nb1, nb0, ts / bs,
                                                         (size_t)ne0, GGML_V2_CUDA_H2D, stream);
                if (err != 0) {
                    return err;
                }
            }
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// predicates

bool ggml_v2_cuda_can_mul_mat_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                   const struct ggml_v2_tensor * dst) {
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const bool src0_ok =
        src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(src0->type);
    if (!src0_ok || src1->type != GGML_V2_TYPE_F32 || dst->type != GGML_V2_TYPE_F32) {
        return false;
    }
    // Small products stay on the CPU, where the transfer would cost more than it saves: a host
    // weight with ne1 = 1 is turned down. A weight on the device is accepted at any size, because
    // the CPU cannot read its data.
    return (ne10 >= 32 && ne0 >= 32 && ne1 >= 32) || src0->backend == GGML_V2_BACKEND_CUDA;
}

bool ggml_v2_cuda_mul_mat_use_f16_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                       const struct ggml_v2_tensor * dst) {
    // bytes that cross to the device: src1 as halves on the F16 path, as floats otherwise
    const uint64_t x = (uint64_t)ggml_v2_nbytes(src0);
    // The bytes of src0 appear on both sides, so src1 decides. With 100 packed floats, the F16
    // path sends 200 bytes and the other one 400.
    const uint64_t f16 = x + 2 * (uint64_t)ggml_v2_nelements(src1);
    const uint64_t f32 = x + (uint64_t)ggml_v2_nbytes(src1);
    return f16 < f32;
}

size_t ggml_v2_cuda_mul_mat_get_wsize_impl(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           const struct ggml_v2_tensor * dst) {
    if (ggml_v2_cuda_mul_mat_use_f16_impl(src0, src1, dst)) {
        // One half per element of src1, enough for v2_mul_mat_f16 to keep all converted slices
        // side by side. The type of src0 is not consulted, so a size is also returned for products
        // that take another path.
        return sizeof(ggml_v2_fp16_t) * (size_t)ggml_v2_nelements(src1);
    }
    return 0;
}

// Converts one slice of src1 to packed halves, choosing by layout: a single run if the slice is
// dense, row by row if only the rows are spaced, and value by value if the elements are spaced
// too.
void ggml_v2_cuda_src1_to_f16(const struct ggml_v2_tensor * src1, int64_t i03, int64_t i02, ggml_v2_fp16_t * dst) {
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0];
    const size_t nb11 = src1->nb[1];
    const char * x = (const char *)src1->data + (size_t)i03 * src1->nb[3] + (size_t)i02 * src1->nb[2];
    if (nb10 == sizeof(float)) {
        if (nb11 == sizeof(float) * (size_t)ne10) {
            ggml_v2_fp32_to_fp16_row((const float *)x, dst, (size_t)(ne10 * ne11));
        } else {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                ggml_v2_fp32_to_fp16_row((const float *)(x + (size_t)i11 * nb11), dst + i11 * ne10, (size_t)ne10);
            }
        }
        return;
    }
    for (int64_t i11 = 0; i11 < ne11; i11++) {
        for (int64_t i10 = 0; i10 < ne10; i10++) {
            const float * v = (const float *)(x + (size_t)i11 * nb11 + (size_t)i10 * nb10);
            dst[i11 * ne10 + i10] = ggml_v2_fp32_to_fp16(*v);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// matrix products

namespace {

// extents of a product and the device buffers it took
struct v2_mm {
    // Counts ending in _ne are elements per slice, n_mm is the number of slices, and q_sz is the
    // byte size of one src0 slice in its stored type. With ne02 = 3 and ne03 = 2, n_mm is 6.
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    size_t nb2, nb3;
    int64_t x_ne, y_ne, d_ne, n_mm;
    size_t q_sz;

    // Four entries suffice for the largest user, the quantized path, which may take buffers for
    // expanded weights, src1, the result and the raw weights. A fifth take would need a larger
    // array.
    struct buf {
        void * ptr = nullptr;
        size_t size = 0;
    } bufs[4];
    int n_bufs = 0;

    v2_mm(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, const ggml_v2_tensor * dst) {
        ne00 = src0->ne[0];
        ne01 = src0->ne[1];
        ne02 = src0->ne[2];
        ne03 = src0->ne[3];
        ne10 = src1->ne[0];
        ne11 = src1->ne[1];
        nb2 = dst->nb[2];
        nb3 = dst->nb[3];
        x_ne = ne00 * ne01;
        y_ne = ne10 * ne11;
        d_ne = ne01 * ne11;
        n_mm = ne02 * ne03;
        q_sz = (size_t)x_ne * ggml_v2_type_size(src0->type) / (size_t)ggml_v2_blck_size(src0->type);
    }

    // Borrows a pool buffer and remembers its real size, so that finish can return it correctly.
    void * take(ggml_v2_cuda_set & set, size_t size) {
        buf & b = bufs[n_bufs++];
        b.ptr = ggml_v2_cuda_pool_malloc(set, size, &b.size);
        return b.ptr;
    }

    void finish(ggml_v2_cuda_set & set) {
        // Must come before the buffers are returned: queued copies and products still use them,
        // and another thread could borrow them right away. It also guarantees that the result has
        // arrived in dst when the product function returns.
        V2_CUDA_CHECK(set, set.api->device_synchronize());
        for (int i = 0; i < n_bufs; i++) {
            ggml_v2_cuda_pool_free(set, bufs[i].ptr, bufs[i].size);
        }
        n_bufs = 0;
    }

    // Flat slice number, used for buffer offsets and for choosing streams: with ne02 = 3, i03 = 1
    // and i02 = 2 it is 5.
    int64_t slice(int64_t i03, int64_t i02) const { return i03 * ne02 + i02; }

    void * dst_slice(ggml_v2_tensor * dst, int64_t i03, int64_t i02) const {
        return v2_bytes(dst->data, (size_t)i02 * nb2 + (size_t)i03 * nb3);
    }
};

// A weight already on the device (GGML_V2_BACKEND_CUDA) is read in place, slice i at i * the
// slice's bytes; one in host memory is uploaded.
bool v2_on_device(const ggml_v2_tensor * src0) {
    return src0->backend == GGML_V2_BACKEND_CUDA;
}

// Product with F32 weights. The buffers cover all slices at once, so slices on different streams
// can overlap in time without sharing memory.
void v2_mul_mat_f32(ggml_v2_cuda_set & set, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                    ggml_v2_tensor * dst) {
    v2_mm mm(src0, src1, dst);
    const bool resident = v2_on_device(src0);
    float * d_X = resident ? nullptr : (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.x_ne));
    float * d_Y = (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.y_ne));
    float * d_D = (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.d_ne));
    for (int64_t i03 = 0; i03 < mm.ne03; i03++) {
        for (int64_t i02 = 0; i02 < mm.ne02; i02++) {
            const int64_t i = mm.slice(i03, i02);
            // Upload, product and download of a slice share one stream, which runs them in order,
            // so this path needs no events.
            ggml_v2_cuda_stream_t stream = set.streams[i % GGML_V2_CUDA_MAX_STREAMS];
            // The offset assumes that slices on the device are packed one after another, which is
            // how ggml_v2_cuda_set_transform_tensor lays them out.
            float * c_X = resident ? (float *)src0->data + i * mm.x_ne : d_X + i * mm.x_ne;
            float * c_Y = d_Y + i * mm.y_ne;
            float * c_D = d_D + i * mm.d_ne;
            if (!resident) {
                V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, c_X, src0, i03, i02, stream));
            }
            V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, c_Y, src1, i03, i02, stream));
            // The handle keeps one current stream, so it has to be set before each product;
            // otherwise the product could run on another slice's stream, ahead of its own uploads.
            V2_CUBLAS_CHECK(set, set.api->blas_set_stream(set.handle, stream));
            // cuBLAS is column-major, so a ggml row acts as a column and its length is the leading
            // dimension: ne00 for the weights, ne10 for src1 and ne01 for the result.
            V2_CUBLAS_CHECK(set, set.api->blas_sgemm(set.handle, (int)mm.ne01, (int)mm.ne11, (int)mm.ne10, c_X,
                                                     (int)mm.ne00, c_Y, (int)mm.ne10, c_D, (int)mm.ne01));
            // The result slice is downloaded as one run, so the rows of dst must be packed; the
            // spacing between its slices is honoured through nb2 and nb3.
            V2_CUDA_CHECK(set, set.api->memcpy_async(mm.dst_slice(dst, i03, i02), c_D, sizeof(float) * (size_t)mm.d_ne,
                                                     GGML_V2_CUDA_D2H, stream));
        }
    }
    mm.finish(set);
}

// Like the F32 path, but both inputs are halves and the result buffer is float. wdata must hold
// one half per src1 element over all slices.
void v2_mul_mat_f16(ggml_v2_cuda_set & set, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                    ggml_v2_tensor * dst, void * wdata) {
    v2_mm mm(src0, src1, dst);
    const bool resident = v2_on_device(src0);
    const size_t h = sizeof(ggml_v2_fp16_t);
    ggml_v2_fp16_t * d_X = resident ? nullptr : (ggml_v2_fp16_t *)mm.take(set, h * (size_t)(mm.n_mm * mm.x_ne));
    ggml_v2_fp16_t * d_Y = (ggml_v2_fp16_t *)mm.take(set, h * (size_t)(mm.n_mm * mm.y_ne));
    float * d_D = (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.d_ne));
    ggml_v2_fp16_t * w = (ggml_v2_fp16_t *)wdata;
    for (int64_t i03 = 0; i03 < mm.ne03; i03++) {
        for (int64_t i02 = 0; i02 < mm.ne02; i02++) {
            const int64_t i = mm.slice(i03, i02);
            ggml_v2_cuda_stream_t stream = set.streams[i % GGML_V2_CUDA_MAX_STREAMS];
            ggml_v2_fp16_t * c_X = resident ? (ggml_v2_fp16_t *)src0->data + i * mm.x_ne : d_X + i * mm.x_ne;
            ggml_v2_fp16_t * c_Y = d_Y + i * mm.y_ne;
            float * c_D = d_D + i * mm.d_ne;
            if (!resident) {
                V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, c_X, src0, i03, i02, stream));
            }
            // Each slice is converted into its own part of the work buffer. The upload is
            // asynchronous, so reusing one area for the next slice could overwrite halves not yet
            // sent.
            ggml_v2_fp16_t * y = w + i * mm.y_ne;
            ggml_v2_cuda_src1_to_f16(src1, i03, i02, y);
            V2_CUDA_CHECK(set, set.api->memcpy_async(c_Y, y, h * (size_t)mm.y_ne, GGML_V2_CUDA_H2D, stream));
            V2_CUBLAS_CHECK(set, set.api->blas_set_stream(set.handle, stream));
            V2_CUBLAS_CHECK(set, set.api->blas_gemm_f16(set.handle, (int)mm.ne01, (int)mm.ne11, (int)mm.ne10, c_X,
                                                        (int)mm.ne00, c_Y, (int)mm.ne10, c_D, (int)mm.ne01));
            V2_CUDA_CHECK(set, set.api->memcpy_async(mm.dst_slice(dst, i03, i02), c_D, sizeof(float) * (size_t)mm.d_ne,
                                                     GGML_V2_CUDA_D2H, stream));
        }
    }
    mm.finish(set);
}

// Product for quantized weights, and for F16 weights when src1 is sent as floats. Weights are
// expanded to F32 on the device and multiplied by cuBLAS, or used directly by a matrix-vector
// kernel.
void v2_mul_mat_q_f32(ggml_v2_cuda_set & set, const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                      ggml_v2_tensor * dst) {
    v2_mm mm(src0, src1, dst);
    const ggml_v2_cuda_to_fp32_t to_fp32_cuda = set.kernels->to_fp32(src0->type);
    const ggml_v2_cuda_dmmv_t dmmv = set.kernels->dmmv ? set.kernels->dmmv(src0->type) : nullptr;
    V2_CUDA_ASSERT(set, to_fp32_cuda != nullptr);
    // The direct kernel applies if src1 has a single row and the kernel set offers one for this
    // type; it reads the stored weights, so no expanded copy is allocated.
    const bool mat_vec = mm.ne11 == 1 && dmmv != nullptr;
    const bool resident = v2_on_device(src0);
    if (!resident) {
        V2_CUDA_ASSERT_TEXT(set, src0->backend == GGML_V2_BACKEND_CPU, "false");
    }
    float * d_X = mat_vec ? nullptr : (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.x_ne));
    float * d_Y = (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.y_ne));
    float * d_D = (float *)mm.take(set, sizeof(float) * (size_t)(mm.n_mm * mm.d_ne));
    char * d_Q = resident ? nullptr : (char *)mm.take(set, (size_t)mm.n_mm * mm.q_sz);
    for (int64_t i03 = 0; i03 < mm.ne03; i03++) {
        for (int64_t i02 = 0; i02 < mm.ne02; i02++) {
            const int64_t i = mm.slice(i03, i02);
            ggml_v2_cuda_stream_t stream = set.streams[i % GGML_V2_CUDA_MAX_STREAMS];
            // Weights are prepared on a copy stream while src1 uploads on the main stream, so the
            // two can overlap. The event joins them again before the product.
            ggml_v2_cuda_stream_t copy = set.copy_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            ggml_v2_cuda_event_t event = set.events[i % GGML_V2_CUDA_MAX_EVENTS];
            float * c_Y = d_Y + i * mm.y_ne;
            float * c_D = d_D + i * mm.d_ne;
            const void * c_Q;
            if (resident) {
                c_Q = (const char *)src0->data + (size_t)i * mm.q_sz;
            } else {
                V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, d_Q + (size_t)i * mm.q_sz, src0, i03, i02, copy));
                c_Q = d_Q + (size_t)i * mm.q_sz;
            }
            if (mat_vec) {
                // The record must be queued after the weight upload and before the wait, since
                // waiting on an event that was never recorded does not block. Events are reused
                // across slices, which works because a wait refers to the latest record at the
                // moment it is issued.
                V2_CUDA_CHECK(set, set.api->event_record(event, copy));
                V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, c_Y, src1, i03, i02, stream));
                V2_CUDA_CHECK(set, set.api->stream_wait_event(stream, event));
                dmmv(c_Q, c_Y, c_D, (int)mm.ne00, (int)mm.ne01, stream);
                // A kernel launch returns no status of its own, so a failed launch is picked up
                // from the last error.
                V2_CUDA_CHECK(set, set.api->get_last_error());
            } else {
                float * c_X = d_X + i * mm.x_ne;
                // Expansion runs on the copy stream, behind the upload of the same slice, so the
                // raw weights are complete when it starts. The event is recorded after it and
                // therefore covers both steps.
                to_fp32_cuda(c_Q, c_X, (int)mm.x_ne, copy);
                V2_CUDA_CHECK(set, set.api->get_last_error());
                V2_CUDA_CHECK(set, set.api->event_record(event, copy));
                V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, c_Y, src1, i03, i02, stream));
                V2_CUDA_CHECK(set, set.api->stream_wait_event(stream, event));
                V2_CUBLAS_CHECK(set, set.api->blas_set_stream(set.handle, stream));
                V2_CUBLAS_CHECK(set, set.api->blas_sgemm(set.handle, (int)mm.ne01, (int)mm.ne11, (int)mm.ne10, c_X,
                                                         (int)mm.ne00, c_Y, (int)mm.ne10, c_D, (int)mm.ne01));
            }
            V2_CUDA_CHECK(set, set.api->memcpy_async(mm.dst_slice(dst, i03, i02), c_D, sizeof(float) * (size_t)mm.d_ne,
                                                     GGML_V2_CUDA_D2H, stream));
        }
    }
    mm.finish(set);
}

} // namespace

// Entry point for a product. F16 weights have two routes: halves throughout when that sends fewer
// bytes, otherwise expansion to F32. For the first route wdata must be at least as large as
// ggml_v2_cuda_mul_mat_get_wsize_impl reports.
void ggml_v2_cuda_set_mul_mat(ggml_v2_cuda_set & set, const struct ggml_v2_tensor * src0,
                              const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata,
                              size_t wsize) {
    V2_CUDA_ASSERT_TEXT(set, ggml_v2_cuda_can_mul_mat_impl(src0, src1, dst), "ggml_v2_cuda_can_mul_mat(src0, src1, dst)");
    if (src0->type == GGML_V2_TYPE_F32) {
        v2_mul_mat_f32(set, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16 && ggml_v2_cuda_mul_mat_use_f16_impl(src0, src1, dst)) {
        v2_mul_mat_f16(set, src0, src1, dst, wdata);
    } else if (src0->type == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(src0->type)) {
        v2_mul_mat_q_f32(set, src0, src1, dst);
    } else {
        // The check at the top has already turned down other weight types, so this is reached only
        // if that check is widened without adding a path here.
        V2_CUDA_ASSERT(set, false);
    }
}

// ---------------------------------------------------------------------------------------------
// weights on the device, pinned host memory

bool ggml_v2_cuda_set_transform_tensor(ggml_v2_cuda_set & set, struct ggml_v2_tensor * tensor) {
    const size_t ts = ggml_v2_type_size(tensor->type);
    const size_t bs = (size_t)ggml_v2_blck_size(tensor->type);
    const size_t slice = (size_t)tensor->ne[0] * (size_t)tensor->ne[1] * ts / bs;
    const size_t size = slice * (size_t)tensor->ne[2] * (size_t)tensor->ne[3];
    size_t actual = 0;
    // Passes true so that a full device is not fatal: the tensor is left unchanged, products
    // upload it as before, and the caller learns this from the false result.
    void * buf = ggml_v2_cuda_pool_malloc(set, size, &actual, true);
    if (buf == nullptr) {
        fprintf(stderr, "ggml_v2_cuda_transform_tensor: out of device memory for %.2f MB of '%s'; it stays in host memory\n",
                (double)size / 1024.0 / 1024.0, tensor->name);
        return false;
    }
    ggml_v2_cuda_stream_t stream = set.copy_streams[0];
    for (int64_t i3 = 0; i3 < tensor->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; i2++) {
            // Slices are packed without gaps whatever the host strides were, with i2 running
            // fastest, which matches the in-place reads of the product functions.
            void * d = v2_bytes(buf, (size_t)(i3 * tensor->ne[2] + i2) * slice);
            V2_CUDA_CHECK(set, ggml_v2_cuda_h2d_tensor_2d(set, d, tensor, i3, i2, stream));
        }
    }
    // The uploads still read the host data, so they must finish before the tensor's pointer is
    // replaced and the caller may release that memory.
    V2_CUDA_CHECK(set, set.api->device_synchronize());
    // From here on data is a device address that the CPU must not dereference. The pointer and the
    // backend mark change together, because the product functions rely on the mark to interpret
    // the pointer. The old host memory is not freed here.
    tensor->data = buf;
    tensor->backend = GGML_V2_BACKEND_CUDA;
    return true;
}

void * ggml_v2_cuda_set_host_malloc(ggml_v2_cuda_set & set, size_t size) {
    // Setting the variable to any value, even an empty one, turns pinned memory off. The caller
    // sees the same null as after a failed allocation, so it needs a fallback to ordinary memory.
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const int err = set.api->host_malloc(&ptr, size);
    if (err != 0) {
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", (double)size / 1024.0 / 1024.0,
                set.api->error_string(err));
        // Clears the error so that the check after a later kernel launch does not mistake it for
        // its own.
        set.api->get_last_error();
        return nullptr;
    }
    return ptr;
}

// Takes a pointer from ggml_v2_cuda_set_host_malloc. Memory from the caller's ordinary fallback
// must be freed by its own allocator, as an error here ends the process.
void ggml_v2_cuda_set_host_free(ggml_v2_cuda_set & set, void * ptr) {
    V2_CUDA_CHECK(set, set.api->host_free(ptr));
}
