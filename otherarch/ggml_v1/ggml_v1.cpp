// ggml_v1: first-generation tensor library. Core: types, fp16 tables, clocks, arena contexts,
// tensor records, element access and shape tests; operation constructors; graph building and the
// threaded graph computation. The forward kernels live in ggml_v1-kernels.cpp.
#include "ggml_v1-impl.h"
#include "worker_placement.h"

#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <initializer_list>
#include <type_traits>

// Builds tensor computations in two stages: operation constructors append records to a context's
// arena and link them through src0 and src1 without running a kernel, and the graph functions
// later order those records and execute them. ggml_v1_build_forward_expand walks the links so that
// sources precede their users, and ggml_v1_graph_compute plans task counts and work memory, then
// runs the nodes in that order while a spinning barrier keeps the worker threads in step. The
// context slots, their lock and the lookup tables are shared by the whole process. The first
// ggml_v1_init fills the tables, so it must come before fp16 reads. Tensor memory is given back as
// a whole with its context, not tensor by tensor.
static_assert(sizeof(struct ggml_v1_object) == 32, "ggml_v1_object must take 32 bytes of arena");
static_assert(sizeof(struct ggml_v1_tensor) == 160, "ggml_v1_tensor must take 160 bytes of arena");
static_assert(sizeof(ggml_v1_fp16_t) == 2, "fp16 is 16 bits");

// An object header and a tensor record together take 32 + 160 = 192 bytes, a multiple of 16. As
// data sizes are rounded up to 16 as well, tensor data stays 16-byte aligned whenever the arena
// buffer itself is.
#define GGML_V1_OBJECT_SIZE sizeof(struct ggml_v1_object)
#define GGML_V1_TENSOR_SIZE sizeof(struct ggml_v1_tensor)

// ---------------------------------------------------------------------------------------------
// assertion
// ---------------------------------------------------------------------------------------------

void ggml_v1_assert_fail(int line, const char * cond) {
    fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", GGML_V1_SOURCE_NAME, line, cond);
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// ---------------------------------------------------------------------------------------------
// types and tables
// ---------------------------------------------------------------------------------------------

const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT] = {32, 32, 1, 1, 1, 1, 1};
// Bytes per block, indexed by enum ggml_v1_type in step with GGML_V1_BLCK_SIZE, so both tables
// must follow the order of the enum. The bytes of n elements are n * size / block: for the first
// entry, 64 elements take 64 * 20 / 32 = 40 bytes.
const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT] = {20, 24, 1, 2, 4, 2, 4};

// Indexed by the 16 bits of an fp16 value, not by its numeric value, so that all 65536 patterns,
// infinities and NaNs included, have an entry. Holds zeros until v1_build_tables has run.
float ggml_v1_table_f32_f16[1 << 16];
// This table and the next hold fp16 results for fp16 arguments: gelu(x) and exp(x) are found at
// the bit pattern of x.
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

// Indexed by enum ggml_v1_op, so the strings must stay in the order of the enum.
// ggml_v1_graph_print uses them.
static const char * GGML_V1_OP_LABEL[GGML_V1_OP_COUNT] = {
    "NONE",       "DUP",        "ADD",        "SUB",          "MUL",        "DIV",      "SQR",
    "SQRT",       "SUM",        "MEAN",       "REPEAT",       "ABS",        "SGN",      "NEG",
    "STEP",       "RELU",       "GELU",       "NORM",         "MUL_MAT",    "SCALE",    "CPY",
    "RESHAPE",    "VIEW",       "PERMUTE",    "TRANSPOSE",    "GET_ROWS",   "DIAG_MASK_INF",
    "SOFT_MAX",   "ROPE",       "CONV_1D_1S", "CONV_1D_2S",   "FLASH_ATTN", "FLASH_FF",
};

// The same order as GGML_V1_OP_LABEL, written into the Graphviz record labels of
// ggml_v1_graph_dump_dot. In such labels a plain > belongs to the port syntax, which is why the
// copy symbol carries a backslash before it.
static const char * GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT] = {
    "none",          "x",           "x+y",           "x-y",        "x*y",        "x/y",
    "x^2",           "\xe2\x88\x9ax", "\xce\xa3x",    "\xce\xa3x/n", "repeat(x)", "abs(x)",
    "sgn(x)",        "-x",          "step(x)",       "relu(x)",    "gelu(x)",    "norm(x)",
    "X*Y",           "x*v",         "x-\\>y",        "reshape(x)", "view(x)",    "permute(x)",
    "transpose(x)",  "get_rows(x)", "diag_mask_inf(x)", "soft_max(x)", "rope(x)", "conv_1d_1s(x)",
    "conv_1d_2s(x)", "flash_attn(x)", "flash_ff(x)",
};

// The array takes its length from GGML_V1_OP_COUNT, so a new operation in the enum stops the build
// here until both string tables have been extended and these numbers raised.
static_assert(sizeof(GGML_V1_OP_LABEL) / sizeof(GGML_V1_OP_LABEL[0]) == 33, "33 operations");
static_assert(sizeof(GGML_V1_OP_SYMBOL) / sizeof(GGML_V1_OP_SYMBOL[0]) == 33, "33 operations");

int32_t ggml_v1_blck_size(enum ggml_v1_type type) { return GGML_V1_BLCK_SIZE[type]; }
size_t ggml_v1_type_size(enum ggml_v1_type type) { return GGML_V1_TYPE_SIZE[type]; }
// Average bytes per element, which can be fractional for block types: 20 bytes over 32 elements
// give 0.625.
float ggml_v1_type_sizef(enum ggml_v1_type type) {
    return ((float) GGML_V1_TYPE_SIZE[type]) / (float) GGML_V1_BLCK_SIZE[type];
}

// Reads the table, so it returns 0 for every input before the first ggml_v1_init. The opposite
// direction below converts directly and does not depend on the tables.
float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }
ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float f) { return v1_fp32_to_fp16(f); }

// ---------------------------------------------------------------------------------------------
// clocks
// ---------------------------------------------------------------------------------------------

void ggml_v1_time_init(void) {}

// The monotonic clock in units of 1/per_second seconds.
static int64_t v1_clock(int64_t per_second) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The division is exact when per_second divides 1000000000, as both callers' values do. For 2
    // s and 345678901 ns, per_second = 1000 gives 2000 + 345678901 / 1000000 = 2345 ms, with the
    // remainder cut off.
    return (int64_t) ts.tv_sec * per_second + (int64_t) ts.tv_nsec / (1000000000 / per_second);
}

int64_t ggml_v1_time_ms(void) { return v1_clock(1000); }
int64_t ggml_v1_time_us(void) { return v1_clock(1000000); }

// Counts processor time used by the whole process, not elapsed time, so it advances faster than
// the wall clock while several threads spin or compute.
int64_t ggml_v1_cycles(void) { return (int64_t) clock(); }
// POSIX systems with the XSI option fix CLOCKS_PER_SEC at 1000000, hence 1000 ticks of clock() per
// millisecond.
int64_t ggml_v1_cycles_per_ms(void) { return 1000; }

// ---------------------------------------------------------------------------------------------
// contexts
// ---------------------------------------------------------------------------------------------

namespace {

// A context together with its occupancy flag. ggml_v1_init hands out the address of the inner
// context, and ggml_v1_free finds the slot again by comparing that address.
struct ggml_v1_context_container {
    bool used;
    struct ggml_v1_context context;
};

// Contexts live in this fixed array, so at most GGML_V1_MAX_CONTEXTS can be open at once. Both
// used and the choice of a slot are guarded by g_v1_slots_lock.
ggml_v1_context_container g_v1_slots[GGML_V1_MAX_CONTEXTS];
std::atomic<int> g_v1_slots_lock{0};
// Read and cleared under the slot lock, so two threads that make their first call together still
// build the tables once.
bool g_v1_first_call = true;

// Takes the spin lock that guards the slots and the first-call setup. It is not recursive: a
// thread that already holds it would spin here for good.
void v1_lock_slots() {
    for (;;) {
        // The lock is free when the counter was 0 before the increment. A thread that finds it
        // above 0 takes its own increment back, so the counter can briefly exceed 1 while others
        // try, and then yields the processor before the next attempt.
        if (g_v1_slots_lock.fetch_add(1) > 0) {
            g_v1_slots_lock.fetch_sub(1);
            sched_yield();
            continue;
        }
        return;
    }
}

// Subtracts rather than storing 0, because waiting threads may have temporary increments in the
// counter that they still have to take back.
void v1_unlock_slots() { g_v1_slots_lock.fetch_sub(1); }

// Fills the three tables in one pass over the fp16 bit patterns. Pattern 0x3C00 is 1.0: u is about
// 0.8336, tanh(u) about 0.6824, so the gelu entry is 0.5 * 1.6824, about 0.8412, and the exp entry
// about 2.718.
void v1_build_tables() {
    for (int i = 0; i < (1 << 16); ++i) {
        const uint16_t h = (uint16_t) i;
        // Converts without ggml_v1_fp16_to_fp32, which reads the very table being filled here.
        const float x = v1_fp16_to_fp32_hw(h);
        ggml_v1_table_f32_f16[i] = x;
        const double d = (double) x;
        const double u = ((0.044715 * d) * d + 1.0) * (0.7978845608028654 * d);
        const double t = tanh(u);
        const double gelu = (0.5 * d) * (t + 1.0);
        ggml_v1_table_gelu_f16[i] = v1_fp32_to_fp16((float) gelu);
        ggml_v1_table_exp_f16[i] = v1_fp32_to_fp16((float) exp(d));
    }
}

} // namespace

// Takes a free slot and sets up an empty arena of params.pool_size bytes. Returns NULL when the
// slots are used up or the buffer cannot be allocated. A buffer passed in stays the caller's: it
// must outlive the context and is not freed with it.
struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params) {
    v1_lock_slots();

    if (g_v1_first_call) {
        v1_build_tables();
        for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
            g_v1_slots[i].used = false;
        }
        g_v1_first_call = false;
    }

    struct ggml_v1_context * ctx = NULL;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        if (!g_v1_slots[i].used) {
            // Marked while the lock is held, so another thread cannot pick the same slot. The
            // failure path below has to clear the mark again, or the slot would be lost for the
            // rest of the process.
            g_v1_slots[i].used = true;
            ctx = &g_v1_slots[i].context;
            break;
        }
    }
    if (ctx == NULL) {
        v1_unlock_slots();
        return NULL;
    }

    void * buffer = params.mem_buffer;
    bool owns = false;
    if (buffer == NULL) {
        // A 16-byte aligned heap block (malloc gives that on x86-64); an empty request still
        // gets a valid pointer.
        buffer = malloc(params.pool_size > 0 ? params.pool_size : 1);
        if (buffer == NULL) {
            // No arena: give the slot back and report no context.
            for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
                if (&g_v1_slots[i].context == ctx) {
                    g_v1_slots[i].used = false;
                }
            }
            v1_unlock_slots();
            return NULL;
        }
        owns = true;
    }

    ctx->pool_size = params.pool_size;
    ctx->mem_buffer = buffer;
    // Remembers who allocated the buffer, since ggml_v1_free may free only a block that came from
    // malloc here.
    ctx->owns_buffer = owns;
    // A slot may have served an earlier context, so the bookkeeping starts afresh. With
    // last_object NULL the next tensor is placed at offset 0.
    ctx->object_count = 0;
    ctx->first_object = NULL;
    ctx->last_object = NULL;
    // With data NULL no scratch buffer is active, and tensor data goes into the arena behind its
    // record.
    ctx->scratch = ggml_v1_scratch{0, 0, NULL};
    ctx->saved_scratch = ggml_v1_scratch{0, 0, NULL};

    v1_unlock_slots();
    return ctx;
}

// Closes the context and invalidates the tensors created in it. A pointer that matches no used
// slot, such as NULL, is ignored. Once the slot has been given out again, the old pointer denotes
// the new context, so it must not be kept after this call.
void ggml_v1_free(struct ggml_v1_context * ctx) {
    v1_lock_slots();
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        if (g_v1_slots[i].used && &g_v1_slots[i].context == ctx) {
            g_v1_slots[i].used = false;
            if (ctx->owns_buffer) {
                free(ctx->mem_buffer);
            }
            ctx->mem_buffer = NULL;
            break;
        }
    }
    v1_unlock_slots();
}

// The end of the last object, headers and padding included; 0 for an empty arena. One F32 tensor
// of 10 elements leaves 32 + 160 + 48 = 240. Data placed in a scratch buffer is not counted,
// though its record is.
size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx) {
    return ctx->last_object ? ctx->last_object->offset + ctx->last_object->size : 0;
}

// Makes scratch the target for the data of tensors created from now on; a scratch with data NULL
// switches back to the arena. Returns how many bytes of the previous scratch buffer were in use,
// or 0 if none was active.
size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offset : 0;
    ctx->scratch = scratch;
    return result;
}

// ---------------------------------------------------------------------------------------------
// tensors
// ---------------------------------------------------------------------------------------------

struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                                const int32_t * ne, void * data) {
    // Objects lie back to back in the arena, so the end of the last one is where the new header
    // goes. No lock is taken: a context must not be used to create tensors from two threads at
    // once.
    struct ggml_v1_object * obj_cur = ctx->last_object;
    const size_t cur_end = obj_cur ? obj_cur->offset + obj_cur->size : 0;

    size_t size_needed = 0;
    // Caller-supplied data means a view: no bytes are reserved and the arena grows by the header
    // and the record alone.
    if (data == NULL) {
        // Bytes as the strides lay the tensor out, and at least what ggml_v1_nbytes reports, so
        // that a quantized tensor whose first extent is not a whole number of blocks still owns
        // every byte that a reader of ggml_v1_nbytes bytes writes.
        size_t strided = GGML_V1_TYPE_SIZE[type] * (size_t) (ne[0] / GGML_V1_BLCK_SIZE[type]);
        // The product is kept in 64 bits, so that it can pass the 32-bit range of a single extent.
        int64_t count = ne[0];
        for (int i = 1; i < n_dims; ++i) {
            strided *= (size_t) ne[i];
            count *= ne[i];
        }
        const size_t packed = (size_t) count * GGML_V1_TYPE_SIZE[type] / (size_t) GGML_V1_BLCK_SIZE[type];
        // The two sizes differ when ne[0] is not a multiple of the block. For 20-byte blocks of 32
        // and a shape of 48 x 2, the strides cover 20 * 1 * 2 = 40 bytes while the packed count
        // gives 96 * 20 / 32 = 60, so 60 is taken and then rounded up to 64.
        size_needed = strided > packed ? strided : packed;
        size_needed = ((size_needed + 15) / 16) * 16;
    }

    char * const mem_buffer = (char *) ctx->mem_buffer;
    struct ggml_v1_object * obj_new = (struct ggml_v1_object *) (mem_buffer + cur_end);
    void * tensor_data = data;

    // The record (and, outside the scratch buffer, the data) goes into the arena.
    const bool in_scratch = data == NULL && ctx->scratch.data != NULL;
    // Both space checks come before the first change to the context, so a failed call leaves the
    // arena, the object list and the scratch offset as they were.
    if (in_scratch && ctx->scratch.offset + size_needed > ctx->scratch.size) {
        printf("%s: not enough space in the scratch memory\n", "ggml_v1_new_tensor_impl");
        return NULL;
    }
    // With a scratch buffer the arena still receives the record; just the data bytes move out of
    // it.
    const size_t payload = GGML_V1_TENSOR_SIZE + (in_scratch ? 0 : size_needed);
    if (cur_end + GGML_V1_OBJECT_SIZE + payload > ctx->pool_size) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               "ggml_v1_new_tensor_impl", cur_end + GGML_V1_OBJECT_SIZE + payload, ctx->pool_size);
        return NULL;
    }
    if (in_scratch) {
        tensor_data = (char *) ctx->scratch.data + ctx->scratch.offset;
        // The scratch offset moves forward for each tensor and is not taken back here; reuse of
        // the space requires another ggml_v1_set_scratch.
        ctx->scratch.offset += size_needed;
    }
    *obj_new = ggml_v1_object{cur_end + GGML_V1_OBJECT_SIZE, payload, NULL, {0}};

    // Appended at the tail, so walking from first_object visits the tensors in the order of
    // creation.
    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->first_object = obj_new;
    }
    ctx->last_object = obj_new;

    struct ggml_v1_tensor * const result = (struct ggml_v1_tensor *) (mem_buffer + obj_new->offset);
    // The arena comes from malloc or the caller and may hold old bytes. Zeroing the record leaves
    // grad, the sources, trainable and the run counters empty, which the graph functions rely on.
    memset(result, 0, sizeof(*result));
    result->type = type;
    result->n_dims = n_dims;
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        // Dimensions beyond n_dims get extent 1, so products over the four extents give the right
        // counts for a tensor of lower rank.
        result->ne[i] = 1;
    }
    for (int i = 0; i < n_dims; ++i) {
        result->ne[i] = ne[i];
    }
    result->op = GGML_V1_OP_NONE;
    // Without supplied or scratch data, the data starts directly behind the record, in the space
    // that payload included for it.
    result->data = tensor_data ? tensor_data : (void *) (result + 1);

    // nb holds strides in bytes: nb[0] steps one element, or one block for block types, and nb[1]
    // one row. An F32 tensor of 10 x 6 gets nb = 4, 40, 240, 240. Views and permutations overwrite
    // these later, so readers should go by nb rather than derive strides from ne.
    result->nb[0] = GGML_V1_TYPE_SIZE[type];
    result->nb[1] = GGML_V1_TYPE_SIZE[type] * (size_t) (result->ne[0] / GGML_V1_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V1_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }

    ctx->object_count++;
    return result;
}

struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                           const int32_t * ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0) {
    return ggml_v1_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1) {
    const int32_t ne[2] = {ne0, ne1};
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2) {
    const int32_t ne[3] = {ne0, ne1, ne2};
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2, int32_t ne3) {
    const int32_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

// A one-element tensor in the arena itself, never in the scratch buffer.
static struct ggml_v1_tensor * v1_new_scalar(struct ggml_v1_context * ctx, enum ggml_v1_type type) {
    // Clearing scratch.data alone steers the allocation into the arena; offset and size come back
    // with the saved copy. The restore also happens when the allocation failed, so the caller's
    // scratch buffer stays active.
    ctx->saved_scratch = ctx->scratch;
    ctx->scratch.data = NULL;
    struct ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, type, 1);
    ctx->scratch = ctx->saved_scratch;
    return result;
}

struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value) {
    struct ggml_v1_tensor * result = v1_new_scalar(ctx, GGML_V1_TYPE_I32);
    // A full arena yields NULL here. ggml_v1_diag_mask_inf turns that into an abort through
    // v1_checked.
    return result ? ggml_v1_set_i32(result, value) : NULL;
}

struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value) {
    struct ggml_v1_tensor * result = v1_new_scalar(ctx, GGML_V1_TYPE_F32);
    return result ? ggml_v1_set_f32(result, value) : NULL;
}

// Copies type and shape, not the contents or the operation: the new data is uninitialized, and the
// strides are packed even if those of a are not.
struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a) {
    return ggml_v1_new_tensor_impl(ctx, a->type, a->n_dims, a->ne, NULL);
}

// Shares the data of a under a new record. The strides are computed afresh from the shape, so
// callers that need other strides, such as ggml_v1_permute, set them afterwards.
struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a) {
    return ggml_v1_new_tensor_impl(ctx, a->type, a->n_dims, a->ne, a->data);
}

// ---------------------------------------------------------------------------------------------
// sizes and shape tests
// ---------------------------------------------------------------------------------------------

int32_t ggml_v1_nelements(const struct ggml_v1_tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }

// Counts the rows across the upper three dimensions: a shape of 10 x 6 x 2 has 12.
int32_t ggml_v1_nrows(const struct ggml_v1_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// The packed size, from the element count and not from the strides. For a view with gaps between
// its rows it is therefore smaller than the memory the view spans.
size_t ggml_v1_nbytes(const struct ggml_v1_tensor * t) {
    return (size_t) ggml_v1_nelements(t) * GGML_V1_TYPE_SIZE[t->type] / (size_t) GGML_V1_BLCK_SIZE[t->type];
}

// For block types this is the size of a whole block, not of one element.
size_t ggml_v1_element_size(const struct ggml_v1_tensor * t) { return GGML_V1_TYPE_SIZE[t->type]; }

// True when the strides are those of a gap-free layout. The row test multiplies before it divides,
// so a block-type row that is not a whole number of blocks fails: 48 elements in 20-byte blocks of
// 32 expect 30 bytes, but nb[1] is 20.
bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] &&
           t->nb[1] == (t->nb[0] * (size_t) t->ne[0]) / (size_t) GGML_V1_BLCK_SIZE[t->type] &&
           t->nb[2] == t->nb[1] * (size_t) t->ne[1] && t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

// Like ggml_v1_is_contiguous but without a condition on nb[1], so rows may be followed by padding
// as long as the higher dimensions are built on that padded row size.
bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * (size_t) t->ne[1] &&
           t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// True when a fits into b a whole number of times in each dimension: 4 x 1 repeats into 8 x 3,
// while 3 x 1 does not repeat into 8 x 3. The extents of a are divisors here and must not be 0.
bool ggml_v1_can_repeat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    return (b->ne[0] % a->ne[0] == 0) && (b->ne[1] % a->ne[1] == 0) && (b->ne[2] % a->ne[2] == 0) &&
           (b->ne[3] % a->ne[3] == 0);
}

// The shared inner extent is ne[0] of both operands, the row length, because the rows of a are
// multiplied with the rows of b. ne[1] is free on both sides and gives the result its shape.
bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

bool ggml_v1_is_scalar(const struct ggml_v1_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v1_is_vector(const struct ggml_v1_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

bool ggml_v1_is_matrix(const struct ggml_v1_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// ---------------------------------------------------------------------------------------------
// element access
// ---------------------------------------------------------------------------------------------

struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * t) {
    // Clears the packed size from the start of the data as one block, which reaches exactly the
    // tensor's elements when it is contiguous.
    memset(t->data, 0, ggml_v1_nbytes(t));
    return t;
}

namespace {

// v converted to the element type T: integers through int32_t, fp16 through float.
template <typename T, typename V> inline T v1_element(V v) {
    // Narrow integer types keep the low bits on the platforms in plain use: 300 stored as int8_t
    // becomes 44. A float value loses its fraction first, so 3.9 becomes 3.
    return (T) (int32_t) v;
}
// Without this specialization a float would take the integer route above, and 0.5 would be stored
// as 0.
template <> inline float v1_element<float, float>(float v) { return v; }
template <> inline float v1_element<float, int32_t>(int32_t v) { return (float) v; }
template <> inline ggml_v1_fp16_t v1_element<ggml_v1_fp16_t, float>(float v) { return v1_fp32_to_fp16(v); }
// An fp16 element holds a bit pattern, so an integer has to be converted by value; a plain cast
// would store 1 as the pattern 0x0001, a tiny fraction.
template <> inline ggml_v1_fp16_t v1_element<ggml_v1_fp16_t, int32_t>(int32_t v) {
    return v1_fp32_to_fp16((float) v);
}

// Element i of a row of T as a number (fp16 widened through the table).
template <typename T> inline T v1_number(const T * p, int i) { return p[i]; }
// Chosen over the template because a non-template function wins on an equally good match. Without
// it, the raw bit pattern would be returned as the number.
inline float v1_number(const ggml_v1_fp16_t * p, int i) { return ggml_v1_table_f32_f16[p[i]]; }

// Calls f with a typed pointer to the data of tensor (I8, I16, I32, F16 or F32); the split types
// have no single elements. With one_d, the elements must lie next to each other.
#define V1_ELEMENT_CASE(TYPE, T)                                                                                    \
    case TYPE:                                                                                                      \
        if (one_d) {                                                                                                \
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(T));                                                             \
        }                                                                                                           \
        f((T *) tensor->data);                                                                                      \
        break;

// The callback is instantiated for each of the five element types, which is why callers pass
// generic lambdas and recover the type from the pointer.
template <typename F> inline void v1_with_elements(const struct ggml_v1_tensor * tensor, bool one_d, F && f) {
    switch (tensor->type) {
    case GGML_V1_TYPE_Q4_0:
    case GGML_V1_TYPE_Q4_1:
    case GGML_V1_TYPE_COUNT:
        // Single elements cannot be addressed inside a block, so filling, reading or writing a
        // split tensor through this path ends the program.
        GGML_V1_ASSERT(false);
        break;
    V1_ELEMENT_CASE(GGML_V1_TYPE_I8, int8_t)
    V1_ELEMENT_CASE(GGML_V1_TYPE_I16, int16_t)
    V1_ELEMENT_CASE(GGML_V1_TYPE_I32, int32_t)
    V1_ELEMENT_CASE(GGML_V1_TYPE_F16, ggml_v1_fp16_t)
    V1_ELEMENT_CASE(GGML_V1_TYPE_F32, float)
    default:
        break;
    }
}

#undef V1_ELEMENT_CASE

// Writes value to the elements row by row, using nb[1] to find each row, so the gaps of a view are
// left untouched. With rows of 3 floats and nb[1] = 32, row 1 starts at byte 32 and bytes 12 to 31
// keep their contents. Within a row the elements must be adjacent, and the higher dimensions must
// be packed on nb[1].
template <typename V> void v1_fill(struct ggml_v1_tensor * t, V value) {
    v1_with_elements(t, false, [&](auto * data) {
        using T = typename std::remove_pointer<decltype(data)>::type;
        const T v = v1_element<T>(value);
        const int n = ggml_v1_nrows(t);
        const int nc = t->ne[0];
        for (int r = 0; r < n; ++r) {
            T * row = (T *) ((char *) data + (size_t) r * t->nb[1]);
            for (int i = 0; i < nc; ++i) {
                row[i] = v;
            }
        }
    });
}

// i is a flat index over adjacent elements and is not checked against the extents. In a packed 4 x
// 3 tensor, i = 5 is the second element of row 1; gaps between rows are not skipped. Reading an
// F32 or F16 element as an integer cuts off the fraction.
template <typename R> R v1_get_1d(const struct ggml_v1_tensor * t, int i) {
    R result = 0;
    v1_with_elements(t, true, [&](auto * data) { result = (R) v1_number(data, i); });
    return result;
}

// The constness covers the record alone: the data it points to is written. The flat index follows
// the same rules as in v1_get_1d.
template <typename V> void v1_set_1d(const struct ggml_v1_tensor * t, int i, V value) {
    v1_with_elements(t, true, [&](auto * data) {
        data[i] = v1_element<typename std::remove_pointer<decltype(data)>::type>(value);
    });
}

} // namespace

struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * t, int32_t value) {
    v1_fill(t, value);
    return t;
}

struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * t, float value) {
    v1_fill(t, value);
    return t;
}

int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i) { return v1_get_1d<int32_t>(tensor, i); }
void ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value) { v1_set_1d(tensor, i, value); }
float ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i) { return v1_get_1d<float>(tensor, i); }
void ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value) { v1_set_1d(tensor, i, value); }

void * ggml_v1_get_data(const struct ggml_v1_tensor * t) { return t->data; }
// The cast converts nothing, so the result can be read as numbers only for an F32 tensor.
float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * t) { return (float *) t->data; }

void ggml_v1_print_object(const struct ggml_v1_object * obj) {
    printf(" - ggml_v1_object: offset = %zu, size = %zu, next = %p\n", obj->offset, obj->size, (void *) obj->next);
}

void ggml_v1_print_objects(const struct ggml_v1_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v1_print_objects", (const void *) ctx);
    for (const struct ggml_v1_object * obj = ctx->first_object; obj != NULL; obj = obj->next) {
        ggml_v1_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v1_print_objects");
}

// ---------------------------------------------------------------------------------------------
// operation constructors
// ---------------------------------------------------------------------------------------------

namespace {

// A constructor has nothing to fill in when the arena is full; stop there with a clear message
// rather than writing through a null record.
struct ggml_v1_tensor * v1_checked(struct ggml_v1_tensor * t) {
    // The string literal is a non-null pointer and does not affect the condition; it is there so
    // that its text shows up in the message of ggml_v1_assert_fail.
    GGML_V1_ASSERT(t != NULL && "tensor creation failed: context memory exhausted");
    return t;
}

struct ggml_v1_tensor * v1_new_like(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a) {
    return v1_checked(ggml_v1_dup_tensor(ctx, a));
}

struct ggml_v1_tensor * v1_view_of(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * a) {
    return v1_checked(ggml_v1_view_tensor(ctx, a));
}

// The node fields of a constructed result.
struct ggml_v1_tensor * v1_node(struct ggml_v1_tensor * result, enum ggml_v1_op op, struct ggml_v1_tensor * grad,
                                struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    // Setting op turns a plain tensor into a graph node. The sources are kept as bare pointers, so
    // they must live in a context that is still open when the graph is built and computed.
    result->op = op;
    result->grad = grad;
    result->src0 = a;
    result->src1 = b;
    return result;
}

// A gradient record for result when it takes part in the backward pass.
struct ggml_v1_tensor * v1_grad_for(struct ggml_v1_context * ctx, struct ggml_v1_tensor * result, bool is_node) {
    // The gradient has the shape of the result, with no operation and no gradient of its own. Its
    // data is uninitialized until ggml_v1_graph_reset clears it or something else writes it.
    return is_node ? v1_new_like(ctx, result) : NULL;
}

// Operations without a backward pass refuse operands that carry a gradient.
void v1_forbid_grad(bool has_grad) {
    if (has_grad) {
        GGML_V1_ASSERT(false);
    }
}

// Shared body of the elementwise operations with one operand. The in-place form gives the result
// the data of a, so running the node overwrites a; it records no gradient even if a has one,
// because the input values are then gone.
struct ggml_v1_tensor * v1_unary(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, enum ggml_v1_op op,
                                 bool inplace) {
    const bool is_node = !inplace && a->grad != NULL;
    struct ggml_v1_tensor * result = inplace ? v1_view_of(ctx, a) : v1_new_like(ctx, a);
    return v1_node(result, op, v1_grad_for(ctx, result, is_node), a, NULL);
}

// Two-operand counterpart of v1_unary. The shapes must be equal, as nothing is broadcast here: a
// smaller operand has to go through ggml_v1_repeat first. The in-place form overwrites a and
// leaves b alone.
struct ggml_v1_tensor * v1_binary(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b,
                                  enum ggml_v1_op op, bool inplace) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));
    const bool is_node = !inplace && (a->grad != NULL || b->grad != NULL);
    struct ggml_v1_tensor * result = inplace ? v1_view_of(ctx, a) : v1_new_like(ctx, a);
    return v1_node(result, op, v1_grad_for(ctx, result, is_node), a, b);
}

// A new record of a's type and the given shape over data (views and reshapes).
struct ggml_v1_tensor * v1_reshaped(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_dims,
                                    const int32_t * ne, void * data, enum ggml_v1_op op) {
    // Type and packed strides come from a's type and the given shape. The result shares memory
    // with its source, and the recorded source makes the graph compute a before the users of this
    // record.
    return v1_node(v1_checked(ggml_v1_new_tensor_impl(ctx, a->type, n_dims, ne, data)), op, NULL, a, NULL);
}

} // namespace

// The plain and in-place forms of a constructor ggml_v1_<name>_impl(ctx, a[, b], inplace).
#define V1_FORMS_A(name)                                                                                            \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {               \
        return ggml_v1_##name##_impl(ctx, a, false);                                                                \
    }                                                                                                               \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {     \
        return ggml_v1_##name##_impl(ctx, a, true);                                                                 \
    }

// Both forms forward to the _impl function, which must be defined before the macro is used.
#define V1_FORMS_AB(name)                                                                                           \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,                 \
                                           struct ggml_v1_tensor * b) {                                             \
        return ggml_v1_##name##_impl(ctx, a, b, false);                                                             \
    }                                                                                                               \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,       \
                                                     struct ggml_v1_tensor * b) {                                   \
        return ggml_v1_##name##_impl(ctx, a, b, true);                                                              \
    }

// One use defines three functions: for dup these are ggml_v1_dup_impl, ggml_v1_dup and
// ggml_v1_dup_inplace. The operations built this way differ in nothing but the op code; the
// arithmetic is chosen later by the kernels from that code.
#define V1_UNARY_OP(name, OP)                                                                                       \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,          \
                                                  bool inplace) {                                                   \
        return v1_unary(ctx, a, OP, inplace);                                                                       \
    }                                                                                                               \
    V1_FORMS_A(name)

#define V1_BINARY_OP(name, OP)                                                                                      \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,          \
                                                  struct ggml_v1_tensor * b, bool inplace) {                        \
        return v1_binary(ctx, a, b, OP, inplace);                                                                   \
    }                                                                                                               \
    V1_FORMS_AB(name)

V1_UNARY_OP(dup, GGML_V1_OP_DUP)
V1_BINARY_OP(add, GGML_V1_OP_ADD)
V1_BINARY_OP(sub, GGML_V1_OP_SUB)
V1_BINARY_OP(mul, GGML_V1_OP_MUL)
V1_BINARY_OP(div, GGML_V1_OP_DIV)
V1_UNARY_OP(sqr, GGML_V1_OP_SQR)
V1_UNARY_OP(sqrt, GGML_V1_OP_SQRT)
V1_UNARY_OP(abs, GGML_V1_OP_ABS)
V1_UNARY_OP(sgn, GGML_V1_OP_SGN)
V1_UNARY_OP(neg, GGML_V1_OP_NEG)
V1_UNARY_OP(step, GGML_V1_OP_STEP)
V1_UNARY_OP(relu, GGML_V1_OP_RELU)
V1_UNARY_OP(gelu, GGML_V1_OP_GELU)

struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    // The sum of all elements is a single value, kept in the type of a.
    const bool is_node = a->grad != NULL;
    struct ggml_v1_tensor * result = v1_checked(ggml_v1_new_tensor_1d(ctx, a->type, 1));
    return v1_node(result, GGML_V1_OP_SUM, v1_grad_for(ctx, result, is_node), a, NULL);
}

struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    v1_forbid_grad(a->grad != NULL);
    // Row averages: the first extent shrinks to 1 and the others remain, so 8 x 3 gives 1 x 3. The
    // result is F32 whatever the type of a.
    const int32_t ne[GGML_V1_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_v1_tensor * result = v1_checked(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne));
    return v1_node(result, GGML_V1_OP_MEAN, NULL, a, NULL);
}

struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                       struct ggml_v1_tensor * b) {
    // The order of the arguments matters: b is the larger shape that a must fit into.
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));
    const bool is_node = a->grad != NULL;
    // Nothing to repeat and no gradient to track, so a itself is returned. Callers may thus
    // receive their own tensor back, not a copy, and must not assume a separate buffer.
    if (ggml_v1_are_same_shape(a, b) && !is_node) {
        return a;
    }
    // Type from a and shape from b. The node records b as its second source, so b becomes part of
    // the graph although the constructor takes nothing but its shape.
    struct ggml_v1_tensor * result = v1_checked(ggml_v1_new_tensor(ctx, a->type, b->n_dims, b->ne));
    return v1_node(result, GGML_V1_OP_REPEAT, v1_grad_for(ctx, result, is_node), a, b);
}

struct ggml_v1_tensor * ggml_v1_norm_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace) {
    // The gradient test applies to the plain form; the in-place form accepts an operand with a
    // gradient but passes none on to its result.
    v1_forbid_grad(!inplace && a->grad);
    struct ggml_v1_tensor * result = inplace ? v1_view_of(ctx, a) : v1_new_like(ctx, a);
    return v1_node(result, GGML_V1_OP_NORM, NULL, a, NULL);
}
V1_FORMS_A(norm)

struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                        struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));
    const bool is_node = a->grad != NULL || b->grad != NULL;
    // An a of 64 x 10 and a b of 64 x 5 give a result of 10 x 5: one dot product of length 64 for
    // each pair of rows.
    const int32_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    // The lower rank counts, so a 2-dimensional a of 64 x 10 with a 1-dimensional b of 64 gives a
    // 1-dimensional result of 10.
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_v1_tensor * result = v1_checked(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, n_dims, ne));
    return v1_node(result, GGML_V1_OP_MUL_MAT, v1_grad_for(ctx, result, is_node), a, b);
}

struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b, bool inplace) {
    // The factor is a one-element tensor and not a plain number, so it is a source of the node and
    // is read when the graph runs.
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));
    v1_forbid_grad(!inplace && (a->grad != NULL || b->grad != NULL));
    // Both forms scale in place: the result shares a's data.
    return v1_node(v1_view_of(ctx, a), GGML_V1_OP_SCALE, NULL, a, b);
}
V1_FORMS_AB(scale)

struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace) {
    // Just the element counts have to agree; shape and type may differ between source and target.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    v1_forbid_grad(!inplace && (a->grad != NULL || b->grad != NULL));
    // The result is a view of b: running the node writes into the memory of b, and using the
    // returned tensor as a source makes later nodes wait for the copy.
    return v1_node(v1_view_of(ctx, b), GGML_V1_OP_CPY, NULL, a, b);
}
V1_FORMS_AB(cpy)

struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                        struct ggml_v1_tensor * b) {
    // A new shape with packed strides describes the same elements in the same order only if a has
    // no gaps or swapped axes. A transposed tensor has to be copied into a contiguous one before
    // it can be reshaped.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    v1_forbid_grad(a->grad != NULL || b->grad != NULL);
    // b lends its shape and nothing more. It is not recorded as a source, so it does not enter the
    // graph through this node.
    return v1_reshaped(ctx, a, b->n_dims, b->ne, a->data, GGML_V1_OP_RESHAPE);
}

struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                           int32_t ne1) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1);
    v1_forbid_grad(a->grad != NULL);
    const int32_t ne[2] = {ne0, ne1};
    return v1_reshaped(ctx, a, 2, ne, a->data, GGML_V1_OP_RESHAPE);
}

struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                           int32_t ne1, int32_t ne2) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1*ne2);
    v1_forbid_grad(a->grad != NULL);
    const int32_t ne[3] = {ne0, ne1, ne2};
    return v1_reshaped(ctx, a, 3, ne, a->data, GGML_V1_OP_RESHAPE);
}

// offset is in bytes, so a view that starts at element 10 of an F32 tensor needs 40. The range is
// not checked: offset plus the size of the view must stay within the data of a.
struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                        size_t offset) {
    v1_forbid_grad(a->grad != NULL);
    return v1_reshaped(ctx, a, 1, &ne0, (char *) a->data + offset, GGML_V1_OP_VIEW);
}

struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                        int32_t ne1, size_t nb1, size_t offset) {
    v1_forbid_grad(a->grad != NULL);
    const int32_t ne[2] = {ne0, ne1};
    struct ggml_v1_tensor * result = v1_reshaped(ctx, a, 2, ne, (char *) a->data + offset, GGML_V1_OP_VIEW);
    // v1_reshaped assumed packed rows, so the strides are replaced by the caller's row step. To
    // take 4 columns from column 2 on out of a 10 x 6 F32 tensor, pass ne0 = 4, ne1 = 6, nb1 = 40
    // and offset = 8; nb[2] then becomes 240.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * (size_t) ne1;
    // The third extent is 1, so the step to the fourth dimension equals that to the third.
    result->nb[3] = result->nb[2];
    return result;
}

// Reorders the dimensions by exchanging extents and strides while the data stays in place. axisN
// names the position that dimension N of a moves to: axes 2, 0, 1, 3 turn 64 x 12 x 5 into 12 x 5
// x 64.
struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0,
                                        int axis1, int axis2, int axis3) {
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);
    // With the range checks above, these six comparisons make the axes a true permutation. The
    // loop below then fills each entry of ne and nb exactly once, and no uninitialized value is
    // copied into the result.
    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);
    v1_forbid_grad(a->grad != NULL);
    struct ggml_v1_tensor * result = v1_view_of(ctx, a);
    int32_t ne[GGML_V1_MAX_DIMS];
    size_t nb[GGML_V1_MAX_DIMS];
    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < 4; ++i) {
        ne[axes[i]] = a->ne[i];
        nb[axes[i]] = a->nb[i];
    }
    for (int i = 0; i < 4; ++i) {
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }
    return v1_node(result, GGML_V1_OP_PERMUTE, NULL, a, NULL);
}

// Swaps the first two dimensions without moving data. A packed F32 tensor of 64 x 10 with nb = 4,
// 256 becomes 10 x 64 with nb = 256, 4. The row step is then smaller than the element step, which
// v1_plan_node tests to recognize a transposed operand.
struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    v1_forbid_grad(a->grad != NULL);
    struct ggml_v1_tensor * result = v1_view_of(ctx, a);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return v1_node(result, GGML_V1_OP_TRANSPOSE, NULL, a, NULL);
}

struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);
    v1_forbid_grad(a->grad != NULL || b->grad != NULL);
    // One output row for each index in b: a table a of 512 x 1000 and 7 indices give 512 x 7. The
    // index values are not looked at here, as b may be filled in after the graph is built.
    struct ggml_v1_tensor * result = v1_checked(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]));
    return v1_node(result, GGML_V1_OP_GET_ROWS, NULL, a, b);
}

struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past) {
    v1_forbid_grad(a->grad != NULL);
    // A negative n_past would make the kernel start its column loop before the row.
    GGML_V1_ASSERT(n_past >= 0);
    // A view, so the kernel's changes land in the data of a itself.
    struct ggml_v1_tensor * result = v1_view_of(ctx, a);
    // The parameter travels to the kernel as a second source. ggml_v1_new_i32 puts it into the
    // arena, so later reuse of a scratch buffer cannot overwrite it.
    struct ggml_v1_tensor * b = v1_checked(ggml_v1_new_i32(ctx, n_past));
    return v1_node(result, GGML_V1_OP_DIAG_MASK_INF, NULL, a, b);
}

// The result is a view of a: running the node replaces the values of a, and later readers of a see
// the changed values.
struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    v1_forbid_grad(a->grad != NULL);
    return v1_node(v1_view_of(ctx, a), GGML_V1_OP_SOFT_MAX, NULL, a, NULL);
}

struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past,
                                     int n_dims, int mode) {
    GGML_V1_ASSERT(n_past >= 0);
    v1_forbid_grad(a->grad != NULL);
    // Pairs (i0, i0 + 1) with i0 < n_dims must lie inside the row.
    GGML_V1_ASSERT(n_dims % 2 == 0);
    GGML_V1_ASSERT(n_dims <= a->ne[0]);
    struct ggml_v1_tensor * result = v1_view_of(ctx, a);
    // The three parameters reach the kernel as an I32 tensor in the fixed order n_past, n_dims,
    // mode. They are stored at construction, so a graph built for one n_past keeps that value when
    // it runs again.
    struct ggml_v1_tensor * b = v1_checked(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3));
    ((int32_t *) b->data)[0] = n_past;
    ((int32_t *) b->data)[1] = n_dims;
    ((int32_t *) b->data)[2] = mode;
    return v1_node(result, GGML_V1_OP_ROPE, NULL, a, b);
}

// Marks a tensor as a parameter by giving it a gradient. Operations applied afterwards see that
// gradient and allocate their own, so this must be called before the tensor is used in a
// constructor. Calling it twice for one tensor fails the assertion.
void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor) {
    tensor->trainable = true;
    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = v1_new_like(ctx, tensor);
}

// ---------------------------------------------------------------------------------------------
// graph building
// ---------------------------------------------------------------------------------------------

namespace {

// Compares addresses: two views of the same data are different entries. The search is linear, so
// building a graph takes time quadratic in its size.
bool v1_listed(struct ggml_v1_tensor * const * list, int n, const struct ggml_v1_tensor * node) {
    for (int i = 0; i < n; ++i) {
        if (list[i] == node) {
            return true;
        }
    }
    return false;
}

// Adds node and whatever it depends on to the graph, depth first and sources first. For c = a * b
// and d = c + a, a call for d lists a and b as leafs, then c and d as nodes. The recursion is as
// deep as the longest chain of operations.
void ggml_v1_visit_parents(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * node) {
    // A tensor used by several operations is entered once. The second visit of a in the example
    // stops here and does not walk its sources again.
    if (v1_listed(cgraph->nodes, cgraph->n_nodes, node) || v1_listed(cgraph->leafs, cgraph->n_leafs, node)) {
        return;
    }

    if (node->src0) {
        ggml_v1_visit_parents(cgraph, node->src0);
    }
    if (node->src1) {
        ggml_v1_visit_parents(cgraph, node->src1);
    }
    for (int i = 0; i < GGML_V1_MAX_OPT; ++i) {
        if (node->opt[i]) {
            ggml_v1_visit_parents(cgraph, node->opt[i]);
        }
    }

    // A tensor without an operation is a constant input unless it carries a gradient; a parameter
    // set by ggml_v1_set_param therefore goes to the nodes and not to the leafs.
    if (node->op == GGML_V1_OP_NONE && node->grad == NULL) {
        GGML_V1_ASSERT(cgraph->n_leafs < GGML_V1_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_V1_ASSERT(cgraph->n_nodes < GGML_V1_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        // grads runs parallel to nodes: the same index gives a node and its gradient, or NULL.
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

} // namespace

// Extends an existing graph, so several results can be gathered in one by repeated calls; tensors
// already listed are not added again.
void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    ggml_v1_visit_parents(cgraph, tensor);
    const int n_new = cgraph->n_nodes - n0;
    // No new node appears when tensor was listed before or is a plain leaf. Otherwise the
    // sources-first order must have put tensor itself last.
    if (n_new > 0) {
        GGML_V1_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor) {
    struct ggml_v1_cgraph result;
    // The zeroed graph has no work tensor and a thread count of 0, which ggml_v1_graph_compute
    // replaces by its default. To choose the number of threads, set thread_count between building
    // and computing.
    memset(&result, 0, sizeof(result));
    ggml_v1_build_forward_expand(&result, tensor);
    return result;
}

// Clears the gradients of the listed nodes and leaves the values of the nodes alone.
void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i]) {
            ggml_v1_set_zero(cgraph->grads[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// threaded graph computation
// ---------------------------------------------------------------------------------------------

namespace {

// The state that the calling thread and its workers synchronize on. thread_count includes the
// calling thread, ready_count is the number of threads now at the barrier, and work_ready is both
// the barrier's gate and the start signal for a phase. One instance lives on the stack of
// ggml_v1_graph_compute, so the workers must be joined before that returns.
struct ggml_v1_compute_state_shared {
    int32_t thread_count;
    std::atomic<int32_t> ready_count;
    std::atomic<bool> work_ready;
    std::atomic<bool> stop;
};

// One worker's slot. The calling thread writes params and node while the worker waits for
// work_ready; setting that atomic flag publishes the plain fields to the worker.
struct ggml_v1_compute_state {
    pthread_t thread;
    struct ggml_v1_compute_params params;
    struct ggml_v1_tensor * node;
    struct ggml_v1_compute_state_shared * shared;
};

// Arrive at the barrier: the last of the n threads clears work_ready, the others spin while it is
// set. Returns false when the computation is being stopped.
inline bool v1_arrive(struct ggml_v1_compute_state_shared * shared) {
    // fetch_add returns the old value, so + 1 gives this thread's place in the arrival order; the
    // last to arrive opens the gate.
    if (shared->ready_count.fetch_add(1) + 1 == shared->thread_count) {
        shared->work_ready.exchange(false);
    } else {
        // If work_ready is clear already, a thread passes straight through. The calling thread
        // relies on this at later hand-overs, when the workers are not at the barrier but waiting
        // for the next start signal.
        while (shared->work_ready.load()) {
            if (shared->stop.load()) {
                return false;
            }
        }
    }
    return true;
}

// Worker loop: meet at the barrier, leave it, wait for the start signal, run one phase of one
// node, and return to the barrier. That second arrival doubles as the report that the phase is
// done.
void * ggml_v1_graph_compute_thread(void * data) {
    struct ggml_v1_compute_state * state = (struct ggml_v1_compute_state *) data;
    struct ggml_v1_compute_state_shared * shared = state->shared;

    for (;;) {
        if (!v1_arrive(shared)) {
            return NULL;
        }
        // Each thread takes its arrival back after passing. The calling thread waits for the count
        // to fall to 0 and so knows that the workers have left the barrier.
        shared->ready_count.fetch_sub(1);

        while (!shared->work_ready.load()) {
            if (shared->stop.load()) {
                return NULL;
            }
        }
        struct ggml_v1_tensor * node = state->node;
        // A start signal without a node is the other way to end the thread: at shutdown a worker
        // may see work_ready before it looks at stop.
        if (node == NULL) {
            return NULL;
        }
        if (state->params.ith < state->params.task_total) {
            ggml_v1_compute_forward(&state->params, node);
        }
        // Cleared before the worker reports back, so the work cannot be taken for new work at the
        // next signal.
        state->node = NULL;
    }
}

// The calling thread's hand-over of one phase of a node to the workers.
void v1_hand_over(struct ggml_v1_compute_state_shared * shared, struct ggml_v1_compute_state * workers, int n_workers,
                  enum ggml_v1_task_type phase, struct ggml_v1_tensor * node, size_t wsize, void * wdata) {
    // At the first hand-over this meets the workers that have just started. Afterwards they have
    // already passed the barrier in v1_wait_workers, work_ready is clear, and the call returns at
    // once.
    v1_arrive(shared);
    for (int j = 0; j < n_workers; ++j) {
        workers[j].params.phase = phase;
        // Task 0 belongs to the calling thread, so the workers are numbered from 1.
        workers[j].params.ith = j + 1;
        workers[j].params.task_total = node->task_count;
        workers[j].params.wsize = wsize;
        workers[j].params.work_data = wdata;
        workers[j].node = node;
    }
    // Before work_ready may be set again, the last worker must have left the barrier. One still
    // spinning in v1_arrive would otherwise see the flag set once more, stay there and miss the
    // node.
    shared->ready_count.fetch_sub(1);
    while (shared->ready_count.load() > 0) {
    }
    shared->work_ready.exchange(true);
}

void v1_wait_workers(struct ggml_v1_compute_state_shared * shared) {
    // The barrier opens only when the workers have finished their phase and arrived too. Waiting
    // for 0 afterwards leaves the count ready for the next round.
    v1_arrive(shared);
    shared->ready_count.fetch_sub(1);
    while (shared->ready_count.load() != 0) {
    }
}

// Sets the node's task_count and returns the bytes of shared work memory it needs. The count is
// either 1 or n_threads, which the barrier requires, since a hand-over involves the full set of
// threads.
size_t v1_plan_node(struct ggml_v1_tensor * node, int n_threads) {
    size_t work_size = 0;
    switch (node->op) {
    case GGML_V1_OP_NONE:
    case GGML_V1_OP_DUP:
    case GGML_V1_OP_SUB:
    case GGML_V1_OP_MUL:
    case GGML_V1_OP_DIV:
    case GGML_V1_OP_SQR:
    case GGML_V1_OP_SQRT:
    case GGML_V1_OP_SUM:
    case GGML_V1_OP_MEAN:
    case GGML_V1_OP_REPEAT:
    case GGML_V1_OP_ABS:
    case GGML_V1_OP_SGN:
    case GGML_V1_OP_NEG:
    case GGML_V1_OP_STEP:
    case GGML_V1_OP_RELU:
    case GGML_V1_OP_CPY:
    case GGML_V1_OP_RESHAPE:
    case GGML_V1_OP_VIEW:
    case GGML_V1_OP_PERMUTE:
    case GGML_V1_OP_TRANSPOSE:
    case GGML_V1_OP_GET_ROWS:
    case GGML_V1_OP_DIAG_MASK_INF:
    case GGML_V1_OP_ROPE:
        // These run on the calling thread alone, while the workers keep spinning where they are.
        node->task_count = 1;
        break;
    case GGML_V1_OP_ADD:
    case GGML_V1_OP_GELU:
    case GGML_V1_OP_NORM:
    case GGML_V1_OP_SCALE:
    case GGML_V1_OP_SOFT_MAX:
        node->task_count = n_threads;
        break;
    case GGML_V1_OP_MUL_MAT: {
        node->task_count = n_threads;
        const struct ggml_v1_tensor * s0 = node->src0;
        const struct ggml_v1_tensor * s1 = node->src1;
        // A transposed src0 gets room for one complete result per task: a 10 x 5 F32 result and 4
        // tasks need 200 * 4 = 800 bytes.
        if (s0->nb[1] < s0->nb[0]) {
            work_size = ggml_v1_nbytes(node) * (size_t) node->task_count;
        } else if (s0->type == GGML_V1_TYPE_F16 && s1->type == GGML_V1_TYPE_F32) {
            // Room for src1 converted to fp16, 2 bytes per element. The conversion needs memory of
            // its own because src1 must stay unchanged for its other users.
            work_size = sizeof(ggml_v1_fp16_t) * (size_t) ggml_v1_nelements(s1);
        } else if (s0->type == GGML_V1_TYPE_F32 && s1->type == GGML_V1_TYPE_F32) {
            // Both operands are already F32, so no converted copy is needed.
            work_size = 0;
        } else if ((s0->type == GGML_V1_TYPE_Q4_0 || s0->type == GGML_V1_TYPE_Q4_1) && s1->type == GGML_V1_TYPE_F32) {
            // src1 quantized to src0's type
            work_size = (GGML_V1_TYPE_SIZE[s0->type] * (size_t) ggml_v1_nelements(s1)) /
                        (size_t) GGML_V1_BLCK_SIZE[s0->type];
        } else {
            // A multiplication with another pairing of types can be constructed, but it is stopped
            // here, when the graph is computed.
            GGML_V1_ASSERT(false);
        }
    } break;
    case GGML_V1_OP_CONV_1D_1S:
    case GGML_V1_OP_CONV_1D_2S: {
        node->task_count = n_threads;
        GGML_V1_ASSERT(node->src0->ne[3] == 1);
        GGML_V1_ASSERT(node->src1->ne[2] == 1);
        GGML_V1_ASSERT(node->src1->ne[3] == 1);
        const int nk = node->src0->ne[0];
        // The second extent of src0 is rounded up to a multiple of 32: 80 becomes 96.
        const int ew0 = ((node->src0->ne[1] + 31) / 32) * 32;
        // Room for a padded copy of each operand, with nk / 2 extra positions at both ends of
        // src1. For src0 of 3 x 80 x 512 and src1 of 3000 x 80 this is 3 * 96 * 512 + (2 + 3000) *
        // 96 = 147456 + 288192 = 435648 elements, or 871296 bytes in fp16.
        const int32_t k = nk * ew0 * node->src0->ne[2] + (2 * (nk / 2) + node->src1->ne[0]) * ew0;
        if (node->src0->type == GGML_V1_TYPE_F16 && node->src1->type == GGML_V1_TYPE_F32) {
            work_size = sizeof(ggml_v1_fp16_t) * (size_t) k;
        } else if (node->src0->type == GGML_V1_TYPE_F32 && node->src1->type == GGML_V1_TYPE_F32) {
            work_size = sizeof(float) * (size_t) k;
        } else {
            GGML_V1_ASSERT(false);
        }
    } break;
    case GGML_V1_OP_FLASH_ATTN: {
        node->task_count = n_threads;
        if (node->src1->type == GGML_V1_TYPE_F32 || node->src1->type == GGML_V1_TYPE_F16) {
            // Rounds ne[1] up to a multiple of 4. With ne[1] = 10 and 4 threads, mup is 12 and the
            // need is 8 * 4 * 12 = 384 bytes.
            const size_t mup = ((size_t) node->src1->ne[1] + 3) / 4 * 4;
            work_size = 8 * (size_t) n_threads * mup;
        }
    } break;
    case GGML_V1_OP_FLASH_FF: {
        node->task_count = n_threads;
        if (node->src1->type == GGML_V1_TYPE_F32 || node->src1->type == GGML_V1_TYPE_F16) {
            // The same 8 bytes per element and thread, here without the rounding: ne[1] = 10 and 4
            // threads give 320 bytes.
            work_size = 8 * (size_t) n_threads * (size_t) node->src1->ne[1];
        }
    } break;
    case GGML_V1_OP_COUNT:
    default:
        GGML_V1_ASSERT(false);
        break;
    }
    return work_size;
}

} // namespace

// Runs the listed nodes in order, so their sources are ready when they are needed. The threads are
// started and joined within this call, while the work tensor stays with the graph and is used
// again by later calls.
void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph) {
    if (cgraph->thread_count <= 0) {
        // Written back into the graph, so the default also holds for later runs.
        cgraph->thread_count = 8;
    }
    const int n_threads = cgraph->thread_count;

    struct ggml_v1_compute_state_shared shared;
    shared.thread_count = n_threads;
    shared.ready_count.store(0);
    shared.work_ready.store(false);
    shared.stop.store(false);

    struct ggml_v1_compute_state * workers = NULL;
    // The calling thread computes too, so one thread fewer is created. With a single thread there
    // are no workers, and the barrier is not used.
    const int n_workers = n_threads - 1;
    worker_placement placement;

    if (n_threads > 1) {
        workers = (struct ggml_v1_compute_state *) calloc((size_t) n_workers, sizeof(struct ggml_v1_compute_state));
        GGML_V1_ASSERT(workers != NULL);
        placement.init();
        // Must be set before the first thread starts, so that workers gather at the barrier until
        // the calling thread joins them. With the flag clear they would pass at once, and a thread
        // that starts late could miss the first hand-over.
        shared.work_ready.exchange(true);
        for (int j = 0; j < n_workers; ++j) {
            // Starting values for a valid record; v1_hand_over replaces these params before the
            // worker uses them, and the NULL node means there is no work yet.
            workers[j].params.phase = GGML_V1_TASK_COMPUTE;
            workers[j].params.ith = j + 1;
            workers[j].params.task_total = n_threads;
            workers[j].params.wsize = cgraph->work_tensor ? ggml_v1_nbytes(cgraph->work_tensor) : 0;
            workers[j].params.work_data = cgraph->work_tensor ? cgraph->work_tensor->data : NULL;
            workers[j].node = NULL;
            workers[j].shared = &shared;
            const int rc = pthread_create(&workers[j].thread, NULL, ggml_v1_graph_compute_thread, &workers[j]);
            GGML_V1_ASSERT(rc == 0);
            placement.bind(workers[j].thread);
        }
    }

    // planning: task counts and the largest work need
    {
        // The nodes run one after another, so they can share one work area as large as the
        // greatest single need.
        size_t work_size = 0;
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            const size_t need = v1_plan_node(cgraph->nodes[i], n_threads);
            if (need > work_size) {
                work_size = need;
            }
        }

        if (cgraph->work_tensor == NULL) {
            if (work_size > 0) {
                // Adds 64 bytes per worker to the need: 400 bytes with 4 threads become 400 + 64 *
                // 3 = 592.
                cgraph->work_bytes = work_size + 64 * (size_t) (n_threads - 1);
                // The work tensor's extent is a signed 32-bit count of bytes.
                GGML_V1_ASSERT(cgraph->work_bytes <= (size_t) INT32_MAX && "graph work area of 2 GiB or more");
                // Allocated like other tensors, so the context needs this much free space beyond
                // the graph's own tensors when the graph is first computed.
                cgraph->work_tensor = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int32_t) cgraph->work_bytes);
                GGML_V1_ASSERT(cgraph->work_tensor != NULL && "no room for the graph work area in the context");
            }
        } else if (cgraph->work_bytes < work_size) {
            // A work tensor from an earlier run is not enlarged. Running the same graph with more
            // threads can raise the need above work_bytes, and the program then stops here rather
            // than let a kernel write past the end.
            GGML_V1_ASSERT(false);
        }
    }

    const size_t wsize = cgraph->work_tensor ? ggml_v1_nbytes(cgraph->work_tensor) : 0;
    void * const wdata = cgraph->work_tensor ? cgraph->work_tensor->data : NULL;

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor * node = cgraph->nodes[i];

        struct ggml_v1_compute_params params = {GGML_V1_TASK_INIT, 0, node->task_count, wsize, wdata};
        // INIT runs as task 0 on the calling thread before the hand-over, so what it prepares is
        // complete when the tasks start.
        ggml_v1_compute_forward(&params, node);

        // COMPUTE and FINALIZE run on every task of the node.
        for (enum ggml_v1_task_type phase : {GGML_V1_TASK_COMPUTE, GGML_V1_TASK_FINALIZE}) {
            if (node->task_count > 1) {
                v1_hand_over(&shared, workers, n_workers, phase, node, wsize, wdata);
                // every worker has passed the barrier, so each runs on its processor
                placement.release(workers, n_workers);
            }
            params.phase = phase;
            // The calling thread does its own share, task 0, while the workers do theirs. For a
            // node with one task this is the whole phase.
            ggml_v1_compute_forward(&params, node);
            if (node->task_count > 1) {
                // Holds back the next phase, and after FINALIZE the next node, until the slowest
                // worker is done; a later node may read what this one writes.
                v1_wait_workers(&shared);
            }
        }

        node->run_count++;
    }

    if (n_threads > 1) {
        // stop is set before work_ready. Workers still at their first barrier, which happens when
        // no node used several tasks, leave through stop; those waiting for a start signal leave
        // through stop or through their NULL node.
        shared.stop.exchange(true);
        shared.work_ready.exchange(true);
        for (int j = 0; j < n_workers; ++j) {
            // Joining comes before the release of workers and the end of shared, since the threads
            // read both until they exit.
            const int rc = pthread_join(workers[j].thread, NULL);
            GGML_V1_ASSERT(rc == 0);
        }
        free(workers);
    }

    cgraph->run_count++;
}

// ---------------------------------------------------------------------------------------------
// printing
// ---------------------------------------------------------------------------------------------

void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph) {
    // Collected in microseconds over the nodes of each operation, and divided by 1000 when printed
    // as milliseconds.
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v1_tensor * node = cgraph->nodes[i];
        if (node->op < GGML_V1_OP_COUNT) {
            perf_total_per_op_us[node->op] += node->run_time_us;
        }
        // A floating-point divisor, so a node that has not run yet prints its averages as nan
        // instead of causing an integer division by zero.
        const double runs = (double) node->run_count;
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               node->ne[0], node->ne[1], node->ne[2], node->op < GGML_V1_OP_COUNT ? GGML_V1_OP_LABEL[node->op] : "?",
               node->trainable ? "x" : node->grad ? "g" : " ", node->run_count,
               (double) node->run_cycles / (double) ggml_v1_cycles_per_ms(),
               (double) node->run_cycles / (double) ggml_v1_cycles_per_ms() / runs,
               (double) node->run_time_us / 1000.0, (double) node->run_time_us / 1000.0 / runs);
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v1_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %6d, %6d] %8s\n", i, node->ne[0], node->ne[1],
               node->op < GGML_V1_OP_COUNT ? GGML_V1_OP_LABEL[node->op] : "?");
    }
    for (int i = 0; i < GGML_V1_OP_COUNT; ++i) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V1_OP_LABEL[i], (double) perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

namespace {

// A NULL graph counts as containing the node, so callers without a second graph get the positive
// answer.
bool v1_graph_find(const struct ggml_v1_cgraph * cgraph, const struct ggml_v1_tensor * node) {
    return cgraph == NULL || v1_listed(cgraph->nodes, cgraph->n_nodes, node);
}

// Finds the node whose gradient is the given tensor, or NULL when it is nobody's gradient. The dot
// output uses this to draw a gradient inside the box of the tensor it belongs to.
struct ggml_v1_tensor * v1_graph_get_parent(const struct ggml_v1_cgraph * cgraph, const struct ggml_v1_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return NULL;
}

const char * v1_symbol(enum ggml_v1_op op) { return op < GGML_V1_OP_COUNT ? GGML_V1_OP_SYMBOL[op] : "?"; }

// The edge from src (when there is one) into node, labelled x or y.
void v1_dot_edge(FILE * fp, const struct ggml_v1_cgraph * gb, struct ggml_v1_tensor * node,
                 struct ggml_v1_tensor * src, const char * label) {
    if (src == NULL) {
        return;
    }
    // Either end of the edge may be a gradient. It is then attached to the g field of its owner's
    // box, as the gradient has no box of its own; a plain tensor uses its own x field.
    struct ggml_v1_tensor * src_parent = v1_graph_get_parent(gb, src);
    struct ggml_v1_tensor * node_parent = v1_graph_get_parent(gb, node);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            src_parent ? (void *) src_parent : (void *) src, src_parent ? "g" : "x",
            node_parent ? (void *) node_parent : (void *) node, node_parent ? "g" : "x",
            node_parent ? "empty" : "vee", node_parent ? "dashed" : "solid", label);
}

// Leafs get plain edges between x fields, without the search for an owner.
void v1_dot_leaf_edge(FILE * fp, const struct ggml_v1_tensor * node, const struct ggml_v1_tensor * src,
                      const char * label) {
    if (src != NULL) {
        fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (const void *) src, "x", (const void *) node, "x",
                label);
    }
}

} // namespace

// Writes gb as a Graphviz file, using tensor addresses as box names; gf affects nothing but the
// colours. A file that cannot be opened ends the program.
void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf,
                            const char * filename) {
    FILE * fp = fopen(filename, "w");
    GGML_V1_ASSERT(fp);

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        struct ggml_v1_tensor * node = gb->nodes[i];
        // A gradient is shown as a field of its owner, so a box of its own would draw it twice.
        if (v1_graph_get_parent(gb, node) != NULL) {
            continue;
        }
        const char * color;
        // Parameters are yellow. Other nodes with a gradient are green if gf lists them or is
        // NULL, and light blue if not; nodes without a gradient are white.
        if (node->trainable) {
            color = "yellow";
        } else if (node->grad) {
            color = v1_graph_find(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | <x>%s",
                (void *) node, color, i, node->ne[0], node->ne[1], v1_symbol(node->op));
        // Must agree with v1_dot_edge: the g field exists just for nodes with a gradient, and
        // edges refer to it by that name.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", v1_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        struct ggml_v1_tensor * node = gb->leafs[i];
        const char * color = "pink";
        // A single value is read from memory and printed, so it should be set before the dump;
        // larger leafs show their index and first two extents.
        if (ggml_v1_nelements(node) == 1) {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; ]\n",
                    (void *) node, color, (double) ggml_v1_get_f32_1d(node, 0));
        } else {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d [%d, %d]\"; ]\n",
                    (void *) node, color, i, node->ne[0], node->ne[1]);
        }
    }

    // Edges are written for src0 and src1; the sources kept in opt are not drawn.
    for (int i = 0; i < gb->n_nodes; ++i) {
        struct ggml_v1_tensor * node = gb->nodes[i];
        v1_dot_edge(fp, gb, node, node->src0, "x");
        v1_dot_edge(fp, gb, node, node->src1, "y");
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        struct ggml_v1_tensor * node = gb->leafs[i];
        v1_dot_leaf_edge(fp, node, node->src0, "x");
        v1_dot_leaf_edge(fp, node, node->src1, "y");
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // Prints the command for turning the file into an image; nothing is executed here.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v1_graph_dump_dot", filename, filename, filename);
}

// ---------------------------------------------------------------------------------------------
// build features
// ---------------------------------------------------------------------------------------------

namespace {

// The instruction sets this library was compiled for.
enum : unsigned {
    V1_BUILT_AVX = 1u << 0,
    V1_BUILT_AVX2 = 1u << 1,
    V1_BUILT_FMA = 1u << 2,
    V1_BUILT_F16C = 1u << 3,
    V1_BUILT_SSE3 = 1u << 4,
};

// Assembled by the preprocessor from the compiler's target macros, so the value is fixed at build
// time and the processor is not queried at run time.
constexpr unsigned v1_built = 0u
#if defined(__AVX__)
                              | V1_BUILT_AVX
#endif
#if defined(__AVX2__)
                              | V1_BUILT_AVX2
#endif
#if defined(__FMA__)
                              | V1_BUILT_FMA
#endif
#if defined(__F16C__)
                              | V1_BUILT_F16C
#endif
#if defined(__SSE3__)
                              | V1_BUILT_SSE3
#endif
    ;

// Reduces the bit test to 0 or 1; the bare mask would give 8 for V1_BUILT_F16C.
int v1_built_with(unsigned feature) { return (v1_built & feature) != 0 ? 1 : 0; }

} // namespace

// These report the build and not the machine: a library built without AVX2 answers 0 on a
// processor that has it.
int ggml_v1_cpu_has_avx(void) { return v1_built_with(V1_BUILT_AVX); }
int ggml_v1_cpu_has_avx2(void) { return v1_built_with(V1_BUILT_AVX2); }
// A constant, like the other functions here that return 0 directly: the answer does not depend on
// compiler flags.
int ggml_v1_cpu_has_avx512(void) { return 0; }
int ggml_v1_cpu_has_fma(void) { return v1_built_with(V1_BUILT_FMA); }
int ggml_v1_cpu_has_neon(void) { return 0; }
int ggml_v1_cpu_has_arm_fma(void) { return 0; }
int ggml_v1_cpu_has_f16c(void) { return v1_built_with(V1_BUILT_F16C); }
int ggml_v1_cpu_has_fp16_va(void) { return 0; }
int ggml_v1_cpu_has_wasm_simd(void) { return 0; }
int ggml_v1_cpu_has_blas(void) { return 0; }
int ggml_v1_cpu_has_sse3(void) { return v1_built_with(V1_BUILT_SSE3); }
int ggml_v1_cpu_has_vsx(void) { return 0; }
