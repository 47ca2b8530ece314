// ggml_v2: types, fp16 tables, contexts and tensors, element access, the layout switch and the
// graph-node constructors. The forward kernels and the threaded graph computation are in
// ggml_v2-compute.cpp.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h"

#include <atomic>
#include <math.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#if defined(__AVX__) || defined(__F16C__)
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// type traits

const int GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT] = {
    1, 1, GGML_V2_QK4_0, GGML_V2_QK4_1, GGML_V2_QK4_2, GGML_V2_QK4_3, GGML_V2_QK5_0, GGML_V2_QK5_1,
    GGML_V2_QK8_0, GGML_V2_QK8_1, 1, 1, 1, GGML_V2_QK8_1,
};

const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT] = {
    sizeof(float), sizeof(ggml_v2_fp16_t), sizeof(ggml_v2_block_q4_0), sizeof(ggml_v2_block_q4_1),
    sizeof(ggml_v2_block_q4_2), sizeof(ggml_v2_block_q4_3), sizeof(ggml_v2_block_q5_0), sizeof(ggml_v2_block_q5_1),
    sizeof(ggml_v2_block_q8_0), sizeof(ggml_v2_block_q8_1), sizeof(int8_t), sizeof(int16_t), sizeof(int32_t),
    sizeof(ggml_v2_block_q8_1b),
};

static const char * GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT] = {
    "f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0", "q8_1", "i8", "i16", "i32", "q8_1b",
};

static const bool GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT] = {
    false, false, true, true, true, true, true, true, true, true, false, false, false, true,
};

static const char * GGML_V2_OP_LABEL[GGML_V2_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SUM", "SUM_ROWS", "MEAN",
    "REPEAT", "ABS", "SGN", "NEG", "STEP", "RELU", "GELU", "SILU", "SILU_BACK", "NORM", "RMS_NORM",
    "RMS_NORM_BACK", "MUL_MAT", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
    "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "ROPE", "ROPE_BACK",
    "ALIBI", "CONV_1D_1S", "CONV_1D_2S", "FLASH_ATTN", "FLASH_FF", "MAP_UNARY", "MAP_BINARY",
};

static const char * GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT] = {
    "none", "x", "x+y", "x+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2", "\xe2\x88\x9ax", "log(x)",
    "\xce\xa3x", "\xce\xa3x_k", "\xce\xa3x/n", "repeat(x)", "abs(x)", "sgn(x)", "-x", "step(x)", "relu(x)",
    "gelu(x)", "silu(x)", "silu_back(x)", "norm(x)", "rms_norm(x)", "rms_norm_back(x)", "X*Y", "x*v",
    "y-\\>view(x)", "x-\\>y", "cont(x)", "reshape(x)", "view(x)", "permute(x)", "transpose(x)", "get_rows(x)",
    "get_rows_back(x)", "diag(x)", "diag_mask_inf(x)", "diag_mask_zero(x)", "soft_max(x)", "rope(x)",
    "rope_back(x)", "alibi(x)", "conv_1d_1s(x)", "conv_1d_2s(x)", "flash_attn(x)", "flash_ff(x)", "f(x)",
    "f(x,y)",
};

static_assert(sizeof(struct ggml_v2_object) == 32, "object header is 32 bytes");
static_assert(sizeof(struct ggml_v2_tensor) == 224, "tensor record is 224 bytes");
static_assert(GGML_V2_OP_COUNT == 50, "50 operations");

const char * ggml_v2_op_label(enum ggml_v2_op op) { return GGML_V2_OP_LABEL[op]; }
const char * ggml_v2_op_symbol(enum ggml_v2_op op) { return GGML_V2_OP_SYMBOL[op]; }

int ggml_v2_blck_size(enum ggml_v2_type type) { return GGML_V2_BLCK_SIZE[type]; }
size_t ggml_v2_type_size(enum ggml_v2_type type) { return GGML_V2_TYPE_SIZE[type]; }
float ggml_v2_type_sizef(enum ggml_v2_type type) {
    return ((float)GGML_V2_TYPE_SIZE[type]) / (float)GGML_V2_BLCK_SIZE[type];
}
const char * ggml_v2_type_name(enum ggml_v2_type type) { return GGML_V2_TYPE_NAME[type]; }
bool ggml_v2_is_quantized(enum ggml_v2_type type) { return GGML_V2_IS_QUANTIZED[type]; }

enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype) {
    switch (ftype) {
        case GGML_V2_FTYPE_ALL_F32:     return GGML_V2_TYPE_F32;
        case GGML_V2_FTYPE_MOSTLY_F16:  return GGML_V2_TYPE_F16;
        case GGML_V2_FTYPE_MOSTLY_Q4_0: return GGML_V2_TYPE_Q4_0;
        case GGML_V2_FTYPE_MOSTLY_Q4_1: return GGML_V2_TYPE_Q4_1;
        case GGML_V2_FTYPE_MOSTLY_Q4_2: return GGML_V2_TYPE_Q4_2;
        case GGML_V2_FTYPE_MOSTLY_Q4_3: return GGML_V2_TYPE_Q4_3;
        case GGML_V2_FTYPE_MOSTLY_Q8_0: return GGML_V2_TYPE_Q8_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_0: return GGML_V2_TYPE_Q5_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_1: return GGML_V2_TYPE_Q5_1;
        default: break;
    }
    // unknown weight type: the loaders test for this and refuse the file
    return GGML_V2_TYPE_COUNT;
}

// ---------------------------------------------------------------------------------------------
// nibble-layout switch

static std::atomic<bool> quants_unshuffled{false};

void SetQuantsUnshuffled(bool unshuffled) {
    quants_unshuffled.store(unshuffled, std::memory_order_relaxed);
}

bool GetQuantsUnshuffled(void) {
    return quants_unshuffled.load(std::memory_order_relaxed);
}

quantize_fns_t ggml_v2_get_quantize_fns(enum ggml_v2_type type) {
    return ggml_v2_row_fns(type, GetQuantsUnshuffled());
}

quantize_fns_t ggml_v2_internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return ggml_v2_row_fns((enum ggml_v2_type)i, true);
}

// ---------------------------------------------------------------------------------------------
// fp16 conversions

float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h) {
    return ggml_v2_table_f32_f16[h];
}

ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float f) {
#if defined(__F16C__)
    return (ggml_v2_fp16_t)_cvtss_sh(f, 0);
#else
    return ggml_v2_fp32_to_fp16_scalar(f);
#endif
}

void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * src, float * dst, size_t n) {
    for (size_t i = 0; i < n; i++) {
        dst[i] = ggml_v2_table_f32_f16[src[i]];
    }
}

void ggml_v2_fp32_to_fp16_row(const float * src, ggml_v2_fp16_t * dst, size_t n) {
    size_t i = 0;
#if defined(__F16C__)
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128((__m128i *)(dst + i), _mm256_cvtps_ph(_mm256_loadu_ps(src + i), 0));
    }
    for (; i + 4 <= n; i += 4) {
        _mm_storel_epi64((__m128i *)(dst + i), _mm_cvtps_ph(_mm_loadu_ps(src + i), 0));
    }
#endif
    for (; i < n; i++) {
        dst[i] = ggml_v2_fp32_to_fp16(src[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// clocks

void ggml_v2_time_init(void) {}

int64_t ggml_v2_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

int64_t ggml_v2_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

int64_t ggml_v2_cycles(void) { return (int64_t)clock(); }
int64_t ggml_v2_cycles_per_ms(void) { return 1000; }

// ---------------------------------------------------------------------------------------------
// build features

int ggml_v2_cpu_has_avx(void) { return 1; }
int ggml_v2_cpu_has_avx2(void) { return 1; }
int ggml_v2_cpu_has_avx512(void) { return 0; }
int ggml_v2_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v2_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v2_cpu_has_fma(void) { return 1; }
int ggml_v2_cpu_has_neon(void) { return 0; }
int ggml_v2_cpu_has_arm_fma(void) { return 0; }
int ggml_v2_cpu_has_f16c(void) { return 1; }
int ggml_v2_cpu_has_fp16_va(void) { return 0; }
int ggml_v2_cpu_has_wasm_simd(void) { return 0; }
#if defined(GGML_V2_USE_CUBLAS)
int ggml_v2_cpu_has_blas(void) { return 1; }
int ggml_v2_cpu_has_cublas(void) { return 1; }
#else
// a CPU build carries no GPU matrix-product library
int ggml_v2_cpu_has_blas(void) { return 0; }
int ggml_v2_cpu_has_cublas(void) { return 0; }
#endif
int ggml_v2_cpu_has_clblast(void) { return 0; }
int ggml_v2_cpu_has_gpublas(void) { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
int ggml_v2_cpu_has_sse3(void) { return 1; }
int ggml_v2_cpu_has_vsx(void) { return 0; }

// ---------------------------------------------------------------------------------------------
// GPU seam

// which kernel set the first ggml_v2_init started: -1 none, 0 legacy (older layout), 1 current
static int v2_gpu_set = -1;

#if !defined(GGML_V2_USE_CUBLAS)
int ggml_v2_cuda_device_count(void) { return 0; }
void ggml_v2_init_cublas(void) {}
void ggml_v2_init_cublas_legacy(void) {}
bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {
    return false;
}
bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {
    return false;
}
size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,
                                      struct ggml_v2_tensor *) {
    return 0;
}
void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *,
                          void *, size_t) {
    GGML_V2_ASSERT(false && "no GPU in this build");
}
void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,
                                 struct ggml_v2_tensor *, void *, size_t) {
    GGML_V2_ASSERT(false && "no GPU in this build");
}
void * ggml_v2_cuda_host_malloc(size_t) { return NULL; }
void ggml_v2_cuda_host_free(void *) {}
void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor *) {}
bool ggml_v2_cuda_try_transform_tensor(struct ggml_v2_tensor *) { return false; }
#endif

bool ggml_v2_cuda_available(void) {
    return v2_gpu_set >= 0;
}

// Starts the kernel set of the layout in force, once per process, only with a usable device.
static void v2_gpu_start(void) {
#if defined(GGML_V2_USE_CUBLAS)
    if (ggml_v2_cuda_device_count() <= 0) {
        printf("ggml_v2: no usable CUDA device found, matrix products run on the CPU\n");
        return;
    }
    if (GetQuantsUnshuffled()) {
        ggml_v2_init_cublas();
        v2_gpu_set = 1;
    } else {
        ggml_v2_init_cublas_legacy();
        v2_gpu_set = 0;
    }
#endif
}

bool ggml_v2_gpu_takes_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                               struct ggml_v2_tensor * dst) {
    if (v2_gpu_set < 0) {
        return false;
    }
    // a switch flipped after the first init would reach the kernel set that never started:
    // such products stay on the CPU, which serves both layouts
    if (v2_gpu_set != (GetQuantsUnshuffled() ? 1 : 0)) {
        return false;
    }
    return ggml_v2_cuda_can_mul_mat(src0, src1, dst);
}

void ggml_v2_gpu_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                         struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    if (v2_gpu_set == 1) {
        ggml_v2_cuda_mul_mat(src0, src1, dst, wdata, wsize);
    } else {
        ggml_v2_cuda_mul_mat_legacy(src0, src1, dst, wdata, wsize);
    }
}

// ---------------------------------------------------------------------------------------------
// contexts

struct ggml_v2_context {
    size_t pool_size;
    void * mem_buffer;
    bool   owns_buffer;
    bool   headers_only;

    int    object_count;

    struct ggml_v2_object * first_object;
    struct ggml_v2_object * last_object;

    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch saved_scratch;
};

struct ggml_v2_context_container {
    bool used;
    struct ggml_v2_context context;
};

static struct ggml_v2_context_container g_v2_slots[GGML_V2_MAX_CONTEXTS];
static std::atomic<int> ggml_v2_slots_lock{0};
static bool g_v2_first_init = true;

static void v2_slots_acquire(void) {
    while (ggml_v2_slots_lock.fetch_add(1) > 0) {
        ggml_v2_slots_lock.fetch_sub(1);
        sched_yield();
    }
}

static void v2_slots_release(void) {
    ggml_v2_slots_lock.fetch_sub(1);
}

static void v2_fill_tables(void) {
    const float c = 0.7978845608028654f; // sqrt(2/pi)
    for (int i = 0; i < (1 << 16); i++) {
        const float x = ggml_v2_fp16_to_fp32_scalar((ggml_v2_fp16_t)i);
        ggml_v2_table_f32_f16[i] = x;
        const float u = ((0.044715f * x) * x + 1.0f) * (c * x);
        const float t = tanhf(u);
        const float g = (0.5f * x) * (t + 1.0f);
        ggml_v2_table_gelu_f16[i] = ggml_v2_fp32_to_fp16(g);
        const float s = x / (expf(-x) + 1.0f);
        ggml_v2_table_silu_f16[i] = ggml_v2_fp32_to_fp16(s);
        ggml_v2_table_exp_f16[i] = ggml_v2_fp32_to_fp16(expf(x));
    }
}

struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params) {
    v2_slots_acquire();

    if (g_v2_first_init) {
        v2_fill_tables();
        memset(g_v2_slots, 0, sizeof(g_v2_slots));
        v2_gpu_start();
        g_v2_first_init = false;
    }

    struct ggml_v2_context * ctx = NULL;
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        if (!g_v2_slots[i].used) {
            g_v2_slots[i].used = true;
            ctx = &g_v2_slots[i].context;
            break;
        }
    }
    if (ctx == NULL) {
        v2_slots_release();
        return NULL;
    }

    const size_t pool_size = (params.pool_size + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN;

    memset(ctx, 0, sizeof(*ctx));
    ctx->pool_size    = pool_size;
    ctx->headers_only = params.headers_only;
    if (params.mem_buffer) {
        ctx->mem_buffer  = params.mem_buffer;
        ctx->owns_buffer = false;
    } else {
        void * p = NULL;
        if (posix_memalign(&p, GGML_V2_MEM_ALIGN, pool_size ? pool_size : GGML_V2_MEM_ALIGN) != 0) {
            p = NULL;
        }
        ctx->mem_buffer  = p;
        ctx->owns_buffer = true;
    }
    GGML_V2_ASSERT(ctx->mem_buffer != NULL);
    GGML_V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0);

    v2_slots_release();
    return ctx;
}

void ggml_v2_free(struct ggml_v2_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    v2_slots_acquire();
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        if (g_v2_slots[i].used && &g_v2_slots[i].context == ctx) {
            g_v2_slots[i].used = false;
            if (ctx->owns_buffer) {
                free(ctx->mem_buffer);
                ctx->mem_buffer = NULL;
            }
            break;
        }
    }
    v2_slots_release();
}

size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx) {
    return ctx->last_object == NULL ? 0 : ctx->last_object->offset + ctx->last_object->size;
}

size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offset : 0;
    ctx->scratch = scratch;
    return result;
}

void ggml_v2_scratch_save(struct ggml_v2_context * ctx) {
    ctx->saved_scratch = ctx->scratch;
    ctx->scratch.data = NULL;
}

void ggml_v2_scratch_load(struct ggml_v2_context * ctx) {
    ctx->scratch = ctx->saved_scratch;
}

// ---------------------------------------------------------------------------------------------
// tensors

static const size_t V2_OBJ_SIZE    = sizeof(struct ggml_v2_object);
static const size_t V2_TENSOR_SIZE = sizeof(struct ggml_v2_tensor);

struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                                const int64_t * ne, void * data) {
    struct ggml_v2_object * obj_cur = ctx->last_object;
    const size_t cur_end = obj_cur == NULL ? 0 : obj_cur->offset + obj_cur->size;

    size_t size_needed = 0;
    if (data == NULL && !ctx->headers_only) {
        size_needed = GGML_V2_TYPE_SIZE[type] * (size_t)(ne[0] / GGML_V2_BLCK_SIZE[type]);
        for (int i = 1; i < n_dims; i++) {
            size_needed *= (size_t)ne[i];
        }
        size_needed = (size_needed + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN;
    }

    char * const mem_buffer = (char *)ctx->mem_buffer;
    struct ggml_v2_object * const obj_new = (struct ggml_v2_object *)(mem_buffer + cur_end);
    void * scratch_data = NULL;

    if (data == NULL && ctx->scratch.data != NULL) {
        if (ctx->scratch.offset + size_needed > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", "ggml_v2_new_tensor_impl");
            return NULL;
        }
        if (cur_end + V2_OBJ_SIZE + V2_TENSOR_SIZE > ctx->pool_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                   "ggml_v2_new_tensor_impl", cur_end + V2_OBJ_SIZE + V2_TENSOR_SIZE, ctx->pool_size);
            return NULL;
        }
        scratch_data = (char *)ctx->scratch.data + ctx->scratch.offset;
        ctx->scratch.offset += size_needed;
        obj_new->offset = cur_end + V2_OBJ_SIZE;
        obj_new->size   = V2_TENSOR_SIZE;
        obj_new->next   = NULL;
    } else {
        const size_t payload = V2_TENSOR_SIZE + size_needed;
        if (cur_end + V2_OBJ_SIZE + payload > ctx->pool_size) {
            printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                   "ggml_v2_new_tensor_impl", cur_end + V2_OBJ_SIZE + payload, ctx->pool_size);
            return NULL;
        }
        obj_new->offset = cur_end + V2_OBJ_SIZE;
        obj_new->size   = payload;
        obj_new->next   = NULL;
    }

    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->first_object = obj_new;
    }
    ctx->last_object = obj_new;

    struct ggml_v2_tensor * const result = (struct ggml_v2_tensor *)(mem_buffer + obj_new->offset);
    GGML_V2_ASSERT(((uintptr_t) (result))%GGML_V2_MEM_ALIGN == 0);

    memset(result, 0, sizeof(*result));
    result->type    = type;
    result->backend = GGML_V2_BACKEND_CPU;
    result->n_dims  = n_dims;
    result->op      = GGML_V2_OP_NONE;
    if (data != NULL) {
        result->data = data;
    } else if (scratch_data != NULL) {
        result->data = scratch_data;
    } else if (!ctx->headers_only) {
        result->data = (void *)(result + 1);
    } else {
        result->data = NULL;
    }
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        result->ne[i] = 1;
    }
    for (int i = 0; i < n_dims; i++) {
        result->ne[i] = ne[i];
    }
    result->nb[0] = GGML_V2_TYPE_SIZE[type];
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / GGML_V2_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V2_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];
    }

    ctx->object_count++;
    return result;
}

struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                           const int64_t * ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0) {
    return ggml_v2_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value) {
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    ggml_v2_scratch_load(ctx);
    if (result == NULL) {
        return NULL;
    }
    ggml_v2_set_i32(result, value);
    return result;
}

struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value) {
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    ggml_v2_scratch_load(ctx);
    if (result == NULL) {
        return NULL;
    }
    ggml_v2_set_f32(result, value);
    return result;
}

struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    return ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, NULL);
}

struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    if (result == NULL) {
        return NULL;
    }
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor) {
    return tensor->name;
}

const char * ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name));
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor->name;
}

// ---------------------------------------------------------------------------------------------
// sizes and shape tests

int64_t ggml_v2_nelements(const struct ggml_v2_tensor * t) {
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

int ggml_v2_nrows(const struct ggml_v2_tensor * t) {
    return (int)(t->ne[1] * t->ne[2] * t->ne[3]);
}

size_t ggml_v2_nbytes(const struct ggml_v2_tensor * t) {
    return (size_t)ggml_v2_nelements(t) * GGML_V2_TYPE_SIZE[t->type] / (size_t)GGML_V2_BLCK_SIZE[t->type];
}

size_t ggml_v2_element_size(const struct ggml_v2_tensor * t) {
    return GGML_V2_TYPE_SIZE[t->type];
}

bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * t) {
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] &&
           t->nb[1] == (t->nb[0] * (size_t)t->ne[0]) / (size_t)GGML_V2_BLCK_SIZE[t->type] &&
           t->nb[2] == t->nb[1] * (size_t)t->ne[1] && t->nb[3] == t->nb[2] * (size_t)t->ne[2];
}

bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * t) {
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * (size_t)t->ne[1] &&
           t->nb[3] == t->nb[2] * (size_t)t->ne[2];
}

bool ggml_v2_is_transposed(const struct ggml_v2_tensor * t) { return t->nb[0] > t->nb[1]; }

bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) && (t1->ne[2] % t0->ne[2] == 0) &&
           (t1->ne[3] % t0->ne[3] == 0);
}

bool ggml_v2_is_scalar(const struct ggml_v2_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v2_is_vector(const struct ggml_v2_tensor * t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v2_is_matrix(const struct ggml_v2_tensor * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

// ---------------------------------------------------------------------------------------------
// fills and element access

struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor) {
    memset(tensor->data, 0, ggml_v2_nbytes(tensor));
    return tensor;
}

// float to integer: truncation toward zero, then the low bits (defined for any value)
static inline int64_t v2_f2i(float v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18f) return INT64_MAX;
    if (v <= -9.2e18f) return INT64_MIN;
    return (int64_t)v;
}

// conversions of one element: integer types take the low bits of an integer, fp16 rounds to nearest
template <typename T>
static inline T v2_from_i32(int32_t v) { return (T)v; }
template <>
inline ggml_v2_fp16_t v2_from_i32<ggml_v2_fp16_t>(int32_t v) { return ggml_v2_fp32_to_fp16((float)v); }
template <>
inline float v2_from_i32<float>(int32_t v) { return (float)v; }

template <typename T>
static inline T v2_from_f32(float v) { return (T)v2_f2i(v); }
template <>
inline ggml_v2_fp16_t v2_from_f32<ggml_v2_fp16_t>(float v) { return ggml_v2_fp32_to_fp16(v); }
template <>
inline float v2_from_f32<float>(float v) { return v; }

template <typename T>
static inline int32_t v2_to_i32(T v) { return v; }
template <>
inline int32_t v2_to_i32<ggml_v2_fp16_t>(ggml_v2_fp16_t v) { return (int32_t)v2_f2i(ggml_v2_fp16_to_fp32(v)); }
template <>
inline int32_t v2_to_i32<float>(float v) { return (int32_t)v2_f2i(v); }

template <typename T>
static inline float v2_to_f32(T v) { return (float)v; }
template <>
inline float v2_to_f32<ggml_v2_fp16_t>(ggml_v2_fp16_t v) { return ggml_v2_fp16_to_fp32(v); }

// runs BODY with T the element type of tensor; other types break the invariant. With CHECK the
// elements must be packed (the check names the element type).
#define V2_ELEMENT_CASE(TYPE_ID, TYPE, CHECK, BODY)                         \
    case TYPE_ID: {                                                         \
        typedef TYPE T;                                                     \
        if (CHECK) GGML_V2_ASSERT(tensor->nb[0] == sizeof(TYPE));           \
        BODY;                                                               \
    } break;
#define V2_ELEMENT_TYPES(CHECK, BODY)                                       \
    switch (tensor->type) {                                                 \
        V2_ELEMENT_CASE(GGML_V2_TYPE_I8, int8_t, CHECK, BODY)               \
        V2_ELEMENT_CASE(GGML_V2_TYPE_I16, int16_t, CHECK, BODY)             \
        V2_ELEMENT_CASE(GGML_V2_TYPE_I32, int32_t, CHECK, BODY)             \
        V2_ELEMENT_CASE(GGML_V2_TYPE_F16, ggml_v2_fp16_t, CHECK, BODY)      \
        V2_ELEMENT_CASE(GGML_V2_TYPE_F32, float, CHECK, BODY)               \
        default: GGML_V2_ASSERT(false); break;                              \
    }

template <typename T>
static void v2_fill_rows(struct ggml_v2_tensor * t, T v) {
    const int n = ggml_v2_nrows(t);
    const int nc = (int)t->ne[0];
    const size_t n1 = t->nb[1];
    char * const data = (char *)t->data;
    for (int i = 0; i < n; i++) {
        T * row = (T *)(data + (size_t)i * n1);
        for (int j = 0; j < nc; j++) {
            row[j] = v;
        }
    }
}

struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value) {
    V2_ELEMENT_TYPES(false, v2_fill_rows<T>(tensor, v2_from_i32<T>(value)))
    return tensor;
}

struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value) {
    V2_ELEMENT_TYPES(false, v2_fill_rows<T>(tensor, v2_from_f32<T>(value)))
    return tensor;
}

int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i) {
    V2_ELEMENT_TYPES(true, return v2_to_i32<T>(((T *)(tensor->data))[i]))
    return 0;
}

void ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value) {
    V2_ELEMENT_TYPES(true, ((T *)(tensor->data))[i] = v2_from_i32<T>(value))
}

float ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i) {
    V2_ELEMENT_TYPES(true, return v2_to_f32<T>(((T *)(tensor->data))[i]))
    return 0.0f;
}

void ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value) {
    V2_ELEMENT_TYPES(true, ((T *)(tensor->data))[i] = v2_from_f32<T>(value))
}

#undef V2_ELEMENT_CASE
#undef V2_ELEMENT_TYPES

void * ggml_v2_get_data(const struct ggml_v2_tensor * tensor) { return tensor->data; }
float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor) { return (float *)tensor->data; }

void ggml_v2_print_object(const struct ggml_v2_object * obj) {
    printf(" - ggml_v2_object: offset = %zu, size = %zu, next = %p\n", obj->offset, obj->size, (const void *)obj->next);
}

void ggml_v2_print_objects(const struct ggml_v2_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v2_print_objects", (const void *)ctx);
    for (const struct ggml_v2_object * obj = ctx->first_object; obj != NULL; obj = obj->next) {
        ggml_v2_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v2_print_objects");
}
