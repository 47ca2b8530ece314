/*
 * Declares a C interface for building and running tensor graphs, with quantized block formats and
 * two optimisers. A caller opens a context over an arena, creates tensors in it, and calls
 * operation constructors that record a node and its operands without computing. The resulting
 * tensor is expanded into a graph of nodes and leafs, and computing the graph fills the data
 * pointers. For training, tensors are marked trainable before the operations that use them are
 * built, and a second graph then yields their gradients. The nibble layout switch is state shared
 * by the whole process, so it has to match the stored blocks before they are computed with.
 */
#pragma once

// ggml_v2: the second-generation tensor library.
//
// Arena contexts hold tensors; operations only build graph nodes; ggml_v2_graph_compute runs the
// nodes on a pool of spinning worker threads. The 4- and 5-bit block types exist in two nibble
// layouts (neighbour pairs and split halves); SetQuantsUnshuffled selects the one in force.

#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

// Keeps the symbol exported even when the library is built with hidden visibility as the default.
// The attribute syntax is that of GCC and Clang.
#define GGML_V2_API __attribute__((visibility("default")))

// Fixes the length of ne and nb, and so the binary layout of ggml_v2_tensor. The 4d constructors
// and the four axes of permute are written for this number, so it cannot be raised on its own.
#define GGML_V2_MAX_DIMS      4
// Sizes three pointer arrays in ggml_v2_cgraph. With 8-byte pointers they take 3 * 4096 * 8 =
// 98304 bytes, which matters because graphs are returned by value and often live on the stack.
#define GGML_V2_MAX_NODES     4096
// Counts trainable tensors in an optimiser run, not the values inside them.
#define GGML_V2_MAX_PARAMS    256
// Bounds the contexts alive at one time; ggml_v2_free makes room for another.
#define GGML_V2_MAX_CONTEXTS  64
// With src0 and src1 this gives a node room for six operands. The widest constructor,
// ggml_v2_flash_ff, takes five tensors.
#define GGML_V2_MAX_OPT       4
// Includes the terminating zero, so a name has room for 31 characters.
#define GGML_V2_MAX_NAME      32
#define GGML_V2_DEFAULT_N_THREADS 4
// In bytes. The padding of ggml_v2_object and the tail of ggml_v2_tensor bear on it: on a 64-bit
// platform both structs come to multiples of 16.
#define GGML_V2_MEM_ALIGN     16

#ifndef GGML_V2_ASSERT_FILE
// Expands where GGML_V2_ASSERT is used, so the message names the source file of the failing check
// and not this header. A build can define its own value first, for instance to keep full paths out
// of messages.
#define GGML_V2_ASSERT_FILE __FILE__
#endif

// Broken invariant: message on standard error and abort.
#define GGML_V2_ASSERT(x)                                                                     \
    do {                                                                                      \
        if (!(x)) {                                                                           \
            fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", GGML_V2_ASSERT_FILE, __LINE__, #x); \
            fflush(stderr);                                                                   \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

#ifdef __cplusplus
extern "C" {
#endif

// IEEE 754 binary16 bit pattern
typedef uint16_t ggml_v2_fp16_t;

// These numbers are not the ones used by ggml_v2_ftype. Q4_0 is 2 in both, but Q8_0 is 8 here and
// 7 there, so convert with ggml_v2_ftype_to_ggml_v2_type and never by a cast.
enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    // One past the highest type, so it has to be raised when a type is added. It also serves as
    // the "no such type" answer, so check for it before using a converted type as an index.
    GGML_V2_TYPE_COUNT = 14,
};

// CPU is 0, so a zeroed tensor header means a tensor on the CPU.
enum ggml_v2_backend {
    GGML_V2_BACKEND_CPU  = 0,
    GGML_V2_BACKEND_CUDA = 1,
};

// weight-type code of second-generation model files (a file may hold any 32-bit value)
enum ggml_v2_ftype : int32_t {
    // The fixed 32-bit base lets a raw file value be cast to this enum even when no enumerator has
    // that value.
    GGML_V2_FTYPE_UNKNOWN              = -1,
    GGML_V2_FTYPE_ALL_F32              = 0,
    GGML_V2_FTYPE_MOSTLY_F16           = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1          = 3,
    // Names a mix of two types, so no single tensor type can stand for it. From the next code on,
    // the numbers also part from those of ggml_v2_type: Q4_2 is 5 here and 4 there.
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_V2_FTYPE_MOSTLY_Q4_2          = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3          = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// The values follow on from 0 without gaps, so a new operation put in the middle renumbers those
// behind it. Tables indexed by operation must keep the same order.
enum ggml_v2_op {
    GGML_V2_OP_NONE = 0,
    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,
    GGML_V2_OP_MUL_MAT,
    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,
    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,
    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,
    // Has to stay last: its value is then the number of operations, NONE included.
    GGML_V2_OP_COUNT,
};

// header in front of every object of an arena
struct ggml_v2_object {
    size_t offset;
    size_t size;
    // Chains the headers into a singly linked list, so the objects of an arena can be walked from
    // one to the next.
    struct ggml_v2_object * next;
    // With 8-byte pointers the header comes to 32 bytes, a multiple of GGML_V2_MEM_ALIGN, so an
    // object placed right behind an aligned header is aligned too.
    char padding[8];
};

// Serves both as a description of stored numbers (type, extents, strides, data) and as a graph
// node (operation, operands, gradient). Views and in-place results are separate headers that share
// another tensor's data, so writing through one shows in the others.
struct ggml_v2_tensor {
    enum ggml_v2_type    type;
    enum ggml_v2_backend backend;

    int     n_dims;
    int64_t ne[GGML_V2_MAX_DIMS]; // elements per dimension
    // Kept apart from ne so that views, permutes and transposes can redescribe data without moving
    // it. A packed F32 tensor of {3, 2} has strides 4 and 12; its transpose has extents {2, 3} and
    // strides 12 and 4. For block types nb[0] is the size of a block, not of one element.
    size_t  nb[GGML_V2_MAX_DIMS]; // byte strides

    enum ggml_v2_op op;
    // Marks a value the optimisers may change, as opposed to an input or an intermediate result.
    bool trainable;

    // Holds the derivative of the final scalar with respect to this tensor, with the same shape.
    // It is itself a tensor, so the backward graph can compute it like other nodes.
    struct ggml_v2_tensor * grad;
    struct ggml_v2_tensor * src0;
    struct ggml_v2_tensor * src1;
    // Operands beyond the two sources, for operations such as flash_ff.
    struct ggml_v2_tensor * opt[GGML_V2_MAX_OPT];

    // Number of tasks the node's work is divided into; a task learns its share from ith and
    // task_total in ggml_v2_compute_params.
    int task_count;

    // Timing record of this node, in cycles and in microseconds. The graph carries the same three
    // fields for its runs as a whole.
    int     run_count;
    int64_t run_cycles;
    int64_t run_time_us;

    // May point into the arena, into a scratch buffer, at the data of another tensor, or at memory
    // handed to ggml_v2_new_tensor_impl. The header does not tell which, so nothing should free it
    // through this pointer.
    void * data;

    char name[GGML_V2_MAX_NAME];

    // With 8-byte pointers the fields above take 208 bytes and this brings the struct to 224,
    // which is 14 * 16. A new field has to leave the size a multiple of GGML_V2_MEM_ALIGN if what
    // follows the struct is to stay aligned.
    char extra[16];
};

// Opaque to callers, who hold pointers to it and reach its state through the functions below.
struct ggml_v2_context;

struct ggml_v2_init_params {
    // Has to cover the headers as well as the data. On a 64-bit platform a tensor costs 32 bytes
    // of object header and 224 of tensor struct, so 1000 F32 values need 4000 + 256 bytes, before
    // alignment.
    size_t pool_size;   // bytes of arena
    // A buffer passed in must outlive the context and the tensors made in it.
    void * mem_buffer;  // caller's arena, or NULL to let the context allocate one
    // The caller has to point data at real memory before such a tensor is read or computed. This
    // suits weights that are already in memory, for example in a mapped file.
    bool   headers_only; // tensors made without explicit data get none
};

// A second place for tensor data, so that short-lived results need not use up the arena. Reusing
// the buffer overwrites what earlier tensors left there, so their values must no longer be needed.
struct ggml_v2_scratch {
    size_t offset;
    size_t size;
    void * data;
};

// Holds pointers to tensors and owns none of them, so it is valid just as long as the contexts
// they came from. Copying the struct copies the lists, not the tensors.
struct ggml_v2_cgraph {
    int n_nodes;
    int n_leafs;
    // Number of threads for ggml_v2_graph_compute. Set it between building the graph and computing
    // it.
    int thread_count;

    // Size of the temporary memory the nodes share while they run. The tensor for it comes from
    // the context given to ggml_v2_graph_compute, so that arena needs room left over after
    // building.
    size_t work_bytes;
    struct ggml_v2_tensor * work_tensor;

    // In evaluation order: a node comes after the nodes it reads, so running them from first to
    // last is enough.
    struct ggml_v2_tensor * nodes[GGML_V2_MAX_NODES];
    // Runs parallel to nodes: entry i is the gradient of node i, so the two lists must be filled
    // and reordered together.
    struct ggml_v2_tensor * grads[GGML_V2_MAX_NODES];
    // Tensors that no operation of the graph computes. Their data has to be set before the graph
    // is run.
    struct ggml_v2_tensor * leafs[GGML_V2_MAX_NODES];

    int     run_count;
    int64_t run_cycles;
    int64_t run_time_us;
};

// The phases of a node's work, in running order. INIT prepares shared work memory, so it has to be
// finished before the COMPUTE tasks read that memory, and COMPUTE has to be finished before
// FINALIZE.
enum ggml_v2_task_type {
    GGML_V2_TASK_INIT = 0,
    GGML_V2_TASK_COMPUTE,
    GGML_V2_TASK_FINALIZE,
};

// Tells a task which share of a node is its own. With task_total 4, ith runs from 0 to 3.
struct ggml_v2_compute_params {
    enum ggml_v2_task_type phase;
    int ith;
    int task_total;
    // Bytes at work_data. The tasks of a node share this memory, so each must write to a part of
    // its own or they race.
    size_t wsize;
    void * work_data;
};

// ---- layout switch (host interface) -------------------------------------------------------

GGML_V2_API void SetQuantsUnshuffled(bool unshuffled);
// The switch takes no context, so it holds for the whole process, and models stored in different
// layouts cannot be computed side by side. In a block of 32, the pair layout puts values 0 and 1
// into the first byte and the split layout puts values 0 and 16 there, so the wrong setting gives
// wrong numbers without an error.
GGML_V2_API bool GetQuantsUnshuffled(void);

// ---- types, fp16, clocks ------------------------------------------------------------------

GGML_V2_API float          ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h);
// Binary16 ends at 65504 and keeps 11 significant bits, so larger values do not fit and 2049 does
// not survive a round trip.
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float f);
GGML_V2_API void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * src, float * dst, size_t n);
// n counts elements, so src spans 4n bytes and dst 2n.
GGML_V2_API void ggml_v2_fp32_to_fp16_row(const float * src, ggml_v2_fp16_t * dst, size_t n);

// Call once at program start, before the clocks are read.
GGML_V2_API void    ggml_v2_time_init(void);
GGML_V2_API int64_t ggml_v2_time_ms(void);
GGML_V2_API int64_t ggml_v2_time_us(void);
GGML_V2_API int64_t ggml_v2_cycles(void);
// Divide a cycle count by this to get milliseconds.
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void);

// Elements per block, 1 for the plain types. The row length of a quantized tensor must be a
// multiple of it, because a block cannot be shared by two rows.
GGML_V2_API int          ggml_v2_blck_size(enum ggml_v2_type type);
// Bytes per block, not per element. A row of n elements takes type_size * n / blck_size bytes;
// multiply before dividing.
GGML_V2_API size_t       ggml_v2_type_size(enum ggml_v2_type type);
// Bytes per element as a fraction: a block of 32 values in 20 bytes gives 0.625. Use it for
// estimates and the two integer functions for exact sizes.
GGML_V2_API float        ggml_v2_type_sizef(enum ggml_v2_type type);
GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type);
GGML_V2_API bool         ggml_v2_is_quantized(enum ggml_v2_type type);

// unknown codes (4, MOSTLY_Q4_1_SOME_F16, included) give GGML_V2_TYPE_COUNT
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype);

GGML_V2_API const char * ggml_v2_op_label(enum ggml_v2_op op);
GGML_V2_API const char * ggml_v2_op_symbol(enum ggml_v2_op op);

// ---- contexts and tensors -----------------------------------------------------------------

GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params);
// Tensor headers live in the arena, so pointers to tensors of a context that allocated its own
// arena dangle after this call.
GGML_V2_API void   ggml_v2_free(struct ggml_v2_context * ctx);
GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx);
// The struct is passed by value, so the caller's offset does not advance as tensors are placed in
// the buffer.
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch);
GGML_V2_API void   ggml_v2_scratch_save(struct ggml_v2_context * ctx);
// The saved state is kept in the context, so save has to come first and the two belong in pairs.
GGML_V2_API void   ggml_v2_scratch_load(struct ggml_v2_context * ctx);

// ne needs n_dims entries. With data given, the tensor refers to that memory instead of reserving
// its own, and the caller must keep it alive.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                            int n_dims, const int64_t * ne, void * data);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                       int n_dims, const int64_t * ne);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0);
// ne0 is the innermost extent, the length of a row: ne0 = 3 and ne1 = 2 give two rows of three.
// This is the reverse of the usual rows-by-columns order.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// The value is stored at once, unlike the result of an operation, which exists only after the
// graph has been computed.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value);
// Takes over type and shape but not the values. To copy values, build a ggml_v2_dup or ggml_v2_cpy
// node.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);
// Same shape and the same data as src, so writes through either are seen in both.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);

GGML_V2_API const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor);
GGML_V2_API const char * ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name);

// ---- sizes, shape tests, element access ---------------------------------------------------

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor);
// Product of the extents above the first: {3, 2, 4} has 8 rows. It is an int, while the element
// count is 64 bits wide.
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor * tensor);
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor * tensor);
GGML_V2_API size_t  ggml_v2_element_size(const struct ggml_v2_tensor * tensor);

GGML_V2_API bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * tensor);
// Weaker than contiguous: there may be a gap after each row, but not between the elements within
// one.
GGML_V2_API bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * tensor);
// Judged by the strides: nb[0] is larger than nb[1].
GGML_V2_API bool ggml_v2_is_transposed(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// The row lengths must agree, as must the two outer extents; the row counts may differ.
GGML_V2_API bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// Each extent of t1 must be a whole multiple of that of t0: {2, 1} can be repeated to {4, 3} but
// not to {3, 3}.
GGML_V2_API bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
GGML_V2_API bool ggml_v2_is_scalar(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool ggml_v2_is_vector(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool ggml_v2_is_matrix(const struct ggml_v2_tensor * tensor);

// Writes straight away, not as a graph node, and returns its argument so that calls can be
// chained.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value);

GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i);
// const covers the header alone; the data it points to is written. The index is flat, counting
// elements across rows.
GGML_V2_API void    ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value);
GGML_V2_API float   ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value);

GGML_V2_API void *  ggml_v2_get_data(const struct ggml_v2_tensor * tensor);
// A bare pointer carries no strides, so on a view or a transposed tensor the caller has to apply
// nb itself.
GGML_V2_API float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor);

GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object * obj);
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context * ctx);

// ---- operations (graph-node constructors) -------------------------------------------------
// Each returns the new node, or NULL when the arena or scratch buffer has no room (after the
// not-enough-space message); callers then stop building.

typedef void (*ggml_v2_unary_op_f32_t)(const int, float *, const float *);
// Arguments are the element count, the destination, then the two sources. The function is called
// while the graph is computed, so it must still be valid then.
typedef void (*ggml_v2_binary_op_f32_t)(const int, float *, const float *, const float *);

// One use declares two functions: dup gives ggml_v2_dup and ggml_v2_dup_inplace. The in-place form
// writes its result over the data of a, so no later node may need the old values. Arguments next
// to ## are not macro-expanded, so names such as log or sqrt are pasted as written. The semicolons
// are part of the macro.
#define GGML_V2_UNARY_DECL(name)                                                                         \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a); \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// As above with a second operand. For scale and add1, b is a one-element tensor; cpy writes the
// values of a into the data of b, converting if the types differ.
#define GGML_V2_BINARY_DECL(name)                                                                        \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,   \
                                                       struct ggml_v2_tensor * b);                       \
    GGML_V2_API struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx,               \
                                                                 struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);

GGML_V2_UNARY_DECL(dup)
GGML_V2_UNARY_DECL(sqr)
GGML_V2_UNARY_DECL(sqrt)
GGML_V2_UNARY_DECL(log)
GGML_V2_UNARY_DECL(abs)
GGML_V2_UNARY_DECL(sgn)
GGML_V2_UNARY_DECL(neg)
GGML_V2_UNARY_DECL(step)
GGML_V2_UNARY_DECL(relu)
GGML_V2_UNARY_DECL(gelu)
GGML_V2_UNARY_DECL(silu)
GGML_V2_UNARY_DECL(rms_norm)
GGML_V2_UNARY_DECL(cont)
GGML_V2_UNARY_DECL(norm)
GGML_V2_UNARY_DECL(soft_max)

GGML_V2_BINARY_DECL(add)
GGML_V2_BINARY_DECL(sub)
GGML_V2_BINARY_DECL(mul)
GGML_V2_BINARY_DECL(div)
GGML_V2_BINARY_DECL(add1)
GGML_V2_BINARY_DECL(scale)
GGML_V2_BINARY_DECL(cpy)

#undef GGML_V2_UNARY_DECL
#undef GGML_V2_BINARY_DECL

GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
// nb1, nb2, nb3 and offset are bytes and describe a window of a that has the extents of b; b is
// added there. For F32 a of {4, 3} and b of {2, 2}, nb1 = 16 and offset = 20 start at row 1,
// column 1, and reach rows 1 and 2.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Uses the same window as acc, but overwrites it with b instead of adding.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t offset);
// Needs just the row stride, normally that of a, so that successive rows of b land in successive
// rows of a.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
        struct ggml_v2_tensor * b, size_t nb1, size_t offset);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// Adds along each row and keeps the rows: {4, 3} becomes {1, 3}. ggml_v2_sum goes on to a single
// value.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// Averages along each row, not over the whole tensor: a row 1, 2, 3, 6 gives 3.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// b supplies the target shape; its values are not used.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b);
// Backward step of silu: a is the input silu had and b the gradient arriving from its result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      struct ggml_v2_tensor * b);
// Takes the dot product of each row of a with each row of b, so both need the same row length, and
// a is in effect transposed. With a of {4, 3} and b of {4, 5} the result is {3, 5}. Swapping the
// operands transposes the result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);

// b supplies the shape alone. The element counts must match and a must be contiguous, since the
// data is reinterpreted in place: 12 values can become {4, 3} but not {5, 2}.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// offset is in bytes, not elements: a view of F32 data that begins at element 5 needs offset 20.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, size_t offset);
// nb1 is normally the row stride of a. A narrower ne0 with that stride cuts out columns, and the
// view is then not contiguous.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                                                    size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                                    size_t nb2, size_t nb3, size_t offset);
// axis0 says where dimension 0 of a goes, not where the new dimension 0 comes from. On {2, 3, 5,
// 1} the axes 1, 2, 0, 3 give {5, 2, 3, 1}. The four axes must be distinct.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int axis0, int axis1, int axis2, int axis3);
// Swaps the first two extents and strides and moves no data, so follow it with ggml_v2_cont where
// contiguous data is needed, as for reshape.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// b holds I32 row numbers, which may repeat; the result has one row for each of them, in that
// order.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b);
// Reverse of get_rows for gradients: the rows are added at their indices, so a row picked twice
// collects both contributions. c gives the shape of the result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, struct ggml_v2_tensor * c);
// Puts a row on the diagonal of a square with zeros elsewhere: {4, 1} becomes {4, 4}.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// In row j the columns above n_past + j become minus infinity, which soft_max turns into 0. With
// n_past = 2, row 0 keeps columns 0 to 2 and row 1 keeps 0 to 3.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx,
                                                                   struct ggml_v2_tensor * a, int n_past);
// mode bit 0: positions are the plane indices and planes before n_past are skipped;
// mode bit 1: NeoX arrangement. Only the first n_dims elements of each row are rotated.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                 int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         int n_past, int n_dims, int mode);
// Turns by the same angles in the opposite direction. The inverse of a rotation is its transpose,
// so this is also the gradient step of rope; the three numbers must equal those of the forward
// call.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                  int n_past, int n_head);

// Stores the function in the node and does not call it here.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a,
                                                                  ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx,
                                                                   struct ggml_v2_tensor * a,
                                                                   struct ggml_v2_tensor * b,
                                                                   ggml_v2_binary_op_f32_t fun);

// kernel a (ne00 taps, odd; ne01 input channels; ne02 output channels) over signal b (ne10
// positions, ne01 channels), zero-padded: F32 {ne10, ne02}, or {ne10 / 2, ne02} with stride 2
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
// An odd tap count makes the padding symmetric: 3 taps need one zero at each end. A signal of 3000
// positions gives 1500.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
// softmax(k q / sqrt(D)) weighting of v (stored transposed: M values per row, D rows), causal when
// masked; F32 with q's extents
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q,
                                                       struct ggml_v2_tensor * k, struct ggml_v2_tensor * v,
                                                       bool masked);
// c0 gelu(b0 a + b1) + c1, the hidden row in fp16; F32 with a's extents
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b0, struct ggml_v2_tensor * b1,
                                                     struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1);

// Call it before building operations on the tensor: they decide at construction whether their
// result needs a gradient.
GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor);

// ---- graphs -------------------------------------------------------------------------------

GGML_V2_API void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor);
// Starts from an empty graph. To compute several results together, add the others with
// ggml_v2_build_forward_expand.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor);
// Inputs must be in place before the call. The graph can be run again with new input values
// without being rebuilt.
GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph);
// Clears the gradients, which otherwise keep the sums of the previous pass. Afterwards set the
// gradient of the final scalar to 1, then compute the backward graph.
GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf,
                                        const char * filename);

// ---- automatic differentiation and optimisers ---------------------------------------------

// The graph that computes gf and then the gradients of its trainable tensors. With keep the
// gradients are detached first (fresh tensors, listed in gf's grads) and accumulated in place.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf,
                                                         bool keep);

// a fixed 32-bit type: other values are accepted (no optimiser runs)
enum ggml_v2_opt_type
#ifdef __cplusplus
    : int32_t
#endif
{
    GGML_V2_OPT_ADAM  = 0,
    GGML_V2_OPT_LBFGS = 1,
};

// acceptance rule of the L-BFGS line search (2 acts as WOLFE)
// a fixed 32-bit type: the record's field may hold values without a name (2 below)
enum ggml_v2_line_search
#ifdef __cplusplus
    : int32_t
#endif
{
    // Accepts a step that lowers f by at least decrease_coef times step times slope. With f = 10,
    // slope -4, coefficient 0.25 and step 1, the new value must be 9 or less.
    GGML_V2_LINE_SEARCH_ARMIJO = 0,
    // Also asks that the slope along the direction has flattened enough, as set by curvature_coef,
    // which rules out steps that are too short.
    GGML_V2_LINE_SEARCH_WOLFE  = 1,
};

// Compare with GGML_V2_OPT_OK rather than testing the sign: 1 to 3 are not successes either. The
// negative codes come from the line search.
enum ggml_v2_opt_result {
    GGML_V2_OPT_OK             = 0,
    GGML_V2_OPT_NOT_CONVERGED  = 1,
    GGML_V2_OPT_NO_CONTEXT     = 2,
    GGML_V2_OPT_BAD_WOLFE      = 3,
    GGML_V2_OPT_LS_NOT_DESCENT = -128,
    GGML_V2_OPT_LS_MIN_STEP    = -127,
    GGML_V2_OPT_LS_MAX_STEP    = -126,
    GGML_V2_OPT_LS_MAX_TRIALS  = -125,
    GGML_V2_OPT_LS_BAD_STEP    = -124,
};

// Both settings blocks are present at once and type decides which one counts. Start from
// ggml_v2_opt_default_params and change single fields, so that none is left unset.
struct ggml_v2_opt_params {
    enum ggml_v2_opt_type type;
    int   n_threads;
    int   stop_window; // iterations between the compared values of f; 0: off
    // Has no effect while stop_window is 0.
    float stop_delta;
    int   max_stall;   // iterations without a new best value that end the run; 0: off
    bool  dump_forward_graph;  // "opt-forward.dot"
    bool  dump_backward_graph; // "opt-backward.dot"

    struct {
        int   max_iters;
        // Step size. Adam divides the running mean of the gradient by the root of its running mean
        // square, so a first step is about alpha in size, whatever the scale of the gradient.
        float alpha;
        // Decay of the gradient mean. With 0.9 the first mean is 0.1 of the gradient, and dividing
        // by 1 - 0.9 corrects it; a value of 1 would make that divisor zero.
        float beta1;
        float beta2;
        // Keeps the division finite where the gradients have been zero.
        float epsilon;
        float f_tolerance;
        float g_tolerance; // carried, not read
    } adam;

    struct {
        // Number of correction pairs kept. A pair holds two vectors as long as all trainable
        // values together: 6 pairs over 1000 values take 12000 floats.
        int   history_size;
        int   max_iters; // 0: no limit
        // Bounds the evaluations of one line search, not the iterations of the run.
        int   max_trials;
        float g_tolerance;
        float decrease_coef;
        // Has to lie between decrease_coef and 1; otherwise the two Wolfe conditions may have no
        // common step.
        float curvature_coef;
        float min_step;
        float max_step;
        enum ggml_v2_line_search line_search;
    } lbfgs;
};

// one correction pair of the L-BFGS history
struct ggml_v2_lbfgs_pair {
    // Written in the first loop of the L-BFGS recursion, from the newest pair to the oldest, and
    // read in the second, which runs the other way.
    float   alpha;
    float   ys;
    float * s;
    float * y;
};

GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type);
// Minimises the scalar f over the trainable tensors, which hold the last evaluated point on
// return. ctx NULL: the run makes (and frees) a context of its own.
GGML_V2_API int ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params, struct ggml_v2_tensor * f);
// Expects the graphs already built: gf computes f, and gb computes gf and then the gradients.
// ggml_v2_opt is the entry that needs just f.
GGML_V2_API int ggml_v2_opt_adam(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                 struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb);
GGML_V2_API int ggml_v2_opt_lbfgs(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                  struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb);

// ---- row functions ------------------------------------------------------------------------

typedef void (*ggml_v2_dequantize_row_q_t)(const void * x, float * y, int k);
// k counts values, not blocks, and must be a whole number of blocks.
typedef void (*ggml_v2_quantize_row_q_t)(const float * x, void * y, int k);
// Writes one float through s. The operands may have different formats: x is in the record's own
// type and y in its vec_dot_type.
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float * s, const void * x, const void * y);

// The functions for one block type in one layout. A record fetched before SetQuantsUnshuffled is
// called still describes the previous layout, so fetch it again after a change.
typedef struct ggml_v2_quantize_fns {
    ggml_v2_dequantize_row_q_t dequantize_row_q;
    ggml_v2_quantize_row_q_t   quantize_row_q;
    // Used by the file quantizers.
    ggml_v2_quantize_row_q_t   quantize_row_q_reference;
    // Converts a float row to vec_dot_type, ready to be the second operand of vec_dot_q.
    ggml_v2_quantize_row_q_t   quantize_row_q_dot;
    ggml_v2_vec_dot_q_t        vec_dot_q;
    enum ggml_v2_type          vec_dot_type;
} quantize_fns_t;

// record of `type` from the table of the layout in force
GGML_V2_API quantize_fns_t ggml_v2_get_quantize_fns(enum ggml_v2_type type);
// record i of the newer-layout table, whatever the switch says
GGML_V2_API quantize_fns_t ggml_v2_internal_get_quantize_fn(size_t i);

// ---- file quantizers ----------------------------------------------------------------------
// n values (a whole number of rows of k values, k a whole number of blocks) from src to the
// blocks at dst with the reference quantizers; the quants are counted into hist[16] (added to).
// The result is the bytes written; a request that is not whole rows of whole blocks writes
// nothing and gives 0. The `_v2` functions write the older layout, the others the newer.

GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
// A 5-bit quant has 32 possible values and hist has 16 counters, so a counter has to stand for
// more than one value.
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);

// The function name fixes the layout here, so the switch must be set to the older layout before
// these blocks are computed with.
GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
// This type and Q4_3 have no writer for the newer layout.
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);

// src[start .. start + n) as one row into dst at block start / (values per block). Newer layout:
// Q4_0, Q4_1, Q5_0, Q5_1, Q8_0; `_v2` (older layout) also Q4_2 and Q4_3. Other types give 0.
GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
// dst is the start of the whole output, not of the chunk: with 32 values per block, start = 64
// writes from block 2. start must fall on a block boundary. Threads can take separate chunks, but
// they need separate hist arrays, since the counters are added to without a lock in the interface.
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start,
                                             int n, int64_t * hist);

// ---- build features -----------------------------------------------------------------------

GGML_V2_API int ggml_v2_cpu_has_avx(void);
// Answers for the instruction sets the library was compiled with, not for the processor it is
// running on.
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif
