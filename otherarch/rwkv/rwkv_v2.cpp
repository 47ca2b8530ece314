// rwkv_v2: loader, one-token graph and evaluation of version 100 RWKV files on ggml_v2, and the
// system information string of the build.
#include "rwkv_v2.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "legacy_file.h"
#include "rwkv_v2_internal.h"

// ---- failures --------------------------------------------------------------------------------

void rwkv_v2_report(int line, const char * condition, const char * format, ...) {
    // Callers pass __LINE__ through RWKV_V2_CHECK, so the number printed is that of the check that
    // failed. The format string and its arguments must agree as for printf, since they go to
    // vfprintf unchanged.
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s:%d: %s\n", RWKV_V2_SOURCE_NAME, line, condition);
}

// Prints the message and the location line of `condition` and leaves the function with `value`.
#define RWKV_V2_CHECK(ok, value, condition, ...)                     \
    do {                                                             \
        if (!(ok)) {                                                 \
            rwkv_v2_report(__LINE__, condition, __VA_ARGS__);        \
            return value;                                            \
        }                                                            \
    } while (0)

// ---- file values -----------------------------------------------------------------------------

bool rwkv_v2_read_int32(legacy_file & file, int32_t & dest) {
    // A failed read leaves 0 in dest. The loader ignores the returned bool and relies on the range
    // test that follows most reads: a missing n_vocab, key length or extent becomes 0 and is
    // refused as non-positive, so two messages appear for one short file.
    if (!file.read_i32(dest)) {
        dest = 0;
        rwkv_v2_report(__LINE__, "fread(dest, 4, 1, file) == 1", "Failed to read an int32 value from a file");
        return false;
    }
    return true;
}

// GGML_V2_TYPE_COUNT is the answer for a code with no type. The caller has to test for it before
// asking the library for a block size or type size, as the loader does.
ggml_v2_type rwkv_v2_format_to_ggml_v2_type(int32_t code) {
    switch (code) {
        case 0: return GGML_V2_TYPE_F32;
        case 1: return GGML_V2_TYPE_F16;
        case 2: return GGML_V2_TYPE_Q4_0;
        case 3: return GGML_V2_TYPE_Q4_1;
        case 5: return GGML_V2_TYPE_Q4_2;
        case 7: return GGML_V2_TYPE_Q5_0;
        case 8: return GGML_V2_TYPE_Q5_1;
        case 9: return GGML_V2_TYPE_Q8_0;
        default: return GGML_V2_TYPE_COUNT;  // 4 and 6: removed formats; anything else: no format
    }
}

// The division comes first, so width must be a whole number of blocks or the rest is dropped
// without notice. With blocks of 32 elements in 20 bytes, a width of 1024 gives 1024 / 32 * 20 =
// 640 bytes.
uint64_t rwkv_v2_row_bytes(ggml_v2_type type, uint64_t width) {
    return width / (uint64_t)ggml_v2_blck_size(type) * ggml_v2_type_size(type);
}

namespace {

using tensor_map = std::unordered_map<std::string, ggml_v2_tensor *>;

// On a missing name out keeps its old value and the caller must give up the load. The pointer
// handed out belongs to the tensor context, not to the map, so it outlives the map.
bool rwkv_v2_set_parameter(const tensor_map & map, const std::string & name, ggml_v2_tensor *& out) {
    auto it = map.find(name);
    ggml_v2_tensor * parameter = it == map.end() ? nullptr : it->second;
    RWKV_V2_CHECK(parameter != NULL, false, "parameter != NULL", "Parameter %s not found in model file", name.c_str());
    out = parameter;
    return true;
}

bool rwkv_v2_set_block_parameter(const tensor_map & map, int32_t block, const char * suffix, ggml_v2_tensor *& out) {
    // The longest name, with a ten-digit block number and a 21-character suffix such as
    // att.receptance.weight, takes 40 bytes with its terminator, so 128 never cuts one short. A
    // much longer suffix would be truncated and then reported as not found.
    char name[128];
    snprintf(name, sizeof(name), "blocks.%d.%s", block, suffix);
    return rwkv_v2_set_parameter(map, name, out);
}

// ---- element kernels -------------------------------------------------------------------------

void rwkv_v2_exp_impl(const int n, float * dest, const float * src) {
    // The parameter lists of these kernels are fixed by the library's map callbacks, which hand
    // over n floats of a row at a time. Each element depends on its own index alone, so they keep
    // no state between calls.
    for (int i = 0; i < n; i++) dest[i] = expf(src[i]);
}
void rwkv_v2_1_minus_x_impl(const int n, float * dest, const float * src) {
    for (int i = 0; i < n; i++) dest[i] = 1.0f - src[i];
}
void rwkv_v2_sigmoid_impl(const int n, float * dest, const float * src) {
    // Large negative inputs need no special case: for -100, expf(100) overflows to infinity and
    // the quotient becomes 0, the right limit. An input of 0 gives 1 / (1 + 1) = 0.5.
    for (int i = 0; i < n; i++) dest[i] = 1.0f / (1.0f + expf(-src[i]));
}
void rwkv_v2_max_impl(const int n, float * dest, const float * src0, const float * src1) {
    for (int i = 0; i < n; i++) dest[i] = fmaxf(src0[i], src1[i]);
}

// ---- graph construction ----------------------------------------------------------------------
// Every constructor gives NULL when the arena is full; a NULL operand gives NULL again, so one test
// at the end of the build tells whether the whole graph found room.

struct graph_builder {
    ggml_v2_context * ctx;
    // Once set, this stays set and makes any_null true for every later step, so the builder stops
    // asking the arena for room after the first refusal.
    bool full = false;

    // Each tensor the library returns has to pass through here, or a refusal would go unnoticed by
    // the single test at the end of the build.
    ggml_v2_tensor * ok(ggml_v2_tensor * t) {
        if (t == nullptr) full = true;
        return t;
    }
    // The flag two separates a one-operand call, where b is NULL by default, from a two-operand
    // call, where a NULL b means an earlier step failed.
    bool any_null(ggml_v2_tensor * a, ggml_v2_tensor * b = nullptr, bool two = false) {
        return full || a == nullptr || (two && b == nullptr);
    }

    ggml_v2_tensor * unary(ggml_v2_tensor * x, ggml_v2_unary_op_f32_t fun) {
        return any_null(x) ? nullptr : ok(ggml_v2_map_unary_f32(ctx, x, fun));
    }
    ggml_v2_tensor * exp(ggml_v2_tensor * x) { return unary(x, rwkv_v2_exp_impl); }
    ggml_v2_tensor * one_minus(ggml_v2_tensor * x) { return unary(x, rwkv_v2_1_minus_x_impl); }
    ggml_v2_tensor * sigmoid(ggml_v2_tensor * x) { return unary(x, rwkv_v2_sigmoid_impl); }
    ggml_v2_tensor * max(ggml_v2_tensor * a, ggml_v2_tensor * b) {
        return any_null(a, b, true) ? nullptr : ok(ggml_v2_map_binary_f32(ctx, a, b, rwkv_v2_max_impl));
    }

// The macro argument is both the method name and the tail of the library call, so a name must
// match a ggml_v2 function that takes two tensors.
#define RWKV_V2_BINARY(name)                                                                    \
    ggml_v2_tensor * name(ggml_v2_tensor * a, ggml_v2_tensor * b) {                             \
        return any_null(a, b, true) ? nullptr : ok(ggml_v2_##name(ctx, a, b));                  \
    }
    // Operand order matters below: mul_mat takes the weight matrix first and the activations
    // second, and gives one element per row of the matrix; get_rows takes the matrix first and the
    // I32 row indices second.
    RWKV_V2_BINARY(add)
    RWKV_V2_BINARY(sub)
    RWKV_V2_BINARY(mul)
    RWKV_V2_BINARY(div)
    RWKV_V2_BINARY(mul_mat)
    RWKV_V2_BINARY(get_rows)
#undef RWKV_V2_BINARY
    ggml_v2_tensor * relu(ggml_v2_tensor * x) { return any_null(x) ? nullptr : ok(ggml_v2_relu(ctx, x)); }
    ggml_v2_tensor * sqr(ggml_v2_tensor * x) { return any_null(x) ? nullptr : ok(ggml_v2_sqr(ctx, x)); }

    ggml_v2_tensor * layer_norm(ggml_v2_tensor * x, ggml_v2_tensor * weight, ggml_v2_tensor * bias) {
        // The library call only normalizes along the row; the learned scale and shift are applied
        // as separate nodes. If it gives NULL, mul and add pass the NULL on.
        ggml_v2_tensor * n = any_null(x) ? nullptr : ok(ggml_v2_norm(ctx, x));
        return add(mul(n, weight), bias);
    }
    // x * mix + prev * (1 - mix)
    ggml_v2_tensor * mix(ggml_v2_tensor * x, ggml_v2_tensor * prev, ggml_v2_tensor * m) {
        return add(mul(x, m), mul(prev, one_minus(m)));
    }
    // n counts elements but offset counts bytes. The view shares the memory of src, so values
    // copied into src before a computation are what the graph reads.
    ggml_v2_tensor * view(ggml_v2_tensor * src, int64_t n, size_t offset) {
        return any_null(src) ? nullptr : ok(ggml_v2_view_1d(ctx, src, n, offset));
    }
};

// Largest work memory the graph's matrix products need with n_threads workers, in the nibble layout
// now in force (the conversion of the activations depends on it).
size_t rwkv_v2_graph_work(const rwkv_v2_model & model, int n_threads) {
    // The maximum is taken rather than the sum because the products run one after another and
    // reuse the same memory. The embedding is left out since get_rows reads it without a matrix
    // product.
    size_t need = 0;
    auto product = [&](const ggml_v2_tensor * w) {
        size_t n = 0;
        // FP32 weights need no conversion and add nothing. For FP16 weights the activation row is
        // converted to FP16, and for quantized ones to the partner type of the dot product, so the
        // size follows from the row width and not from the weight's own size.
        if (w->type == GGML_V2_TYPE_F16) {
            n = sizeof(ggml_v2_fp16_t) * (size_t)w->ne[0];
        } else if (ggml_v2_is_quantized(w->type)) {
            const ggml_v2_type p = ggml_v2_get_quantize_fns(w->type).vec_dot_type;
            n = (size_t)w->ne[0] * ggml_v2_type_size(p) / (size_t)ggml_v2_blck_size(p);
        }
        need = n > need ? n : need;
    };
    for (const rwkv_v2_layer & l : model.layers) {
        for (const ggml_v2_tensor * w : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_key,
                                         l.ffn_value, l.ffn_receptance}) {
            product(w);
        }
    }
    product(model.head);
    // n_threads must be at least 1, or the subtraction would turn into a huge size; the loader
    // clamps it first. With FP16 matrices at most 1024 wide and 4 threads the result is 2048 + 64
    // * 3 = 2240 bytes.
    return need == 0 ? 0 : need + 64 * (size_t)(n_threads - 1);
}

// Shapes and types every parameter must have for the graph. The tensor library only asserts on
// a mismatch, so a file that breaks one is refused here with the parameter's name.
bool rwkv_v2_check_vector(const ggml_v2_tensor * t, int64_t n_embed) {
    // The test ne[1] == 1 also lets through a two-dimensional entry of height 1, which holds the
    // same data as a vector.
    RWKV_V2_CHECK(t->type == GGML_V2_TYPE_F32 && t->ne[0] == n_embed && t->ne[1] == 1, false,
                  "parameter is an FP32 vector of n_embed elements",
                  "Parameter %s must be an FP32 vector of %lld elements (has type %s, extents [%lld, %lld])", t->name,
                  (long long)n_embed, ggml_v2_type_name(t->type), (long long)t->ne[0], (long long)t->ne[1]);
    return true;
}

bool rwkv_v2_check_matrix(const ggml_v2_tensor * t, int64_t width, int64_t height) {
    // A negative height means that any height will do; the message then repeats the actual height
    // as the expected one, leaving the width as the visible mismatch.
    RWKV_V2_CHECK(t->ne[0] == width && (height < 0 || t->ne[1] == height), false,
                  "parameter has the extents the graph multiplies with",
                  "Parameter %s has extents [%lld, %lld], expected [%lld, %lld]", t->name, (long long)t->ne[0],
                  (long long)t->ne[1], (long long)width, (long long)(height < 0 ? t->ne[1] : height));
    if (ggml_v2_is_quantized(t->type)) {
        // the activations are quantized in blocks of the partner type along the row
        const int block = ggml_v2_blck_size(ggml_v2_get_quantize_fns(t->type).vec_dot_type);
        // The loader has already tested the row against the block size of the weight's own type;
        // this tests the partner type, whose blocks may differ. With a partner block of 32, a row
        // of 1000 leaves 8 over and is refused.
        RWKV_V2_CHECK(t->ne[0] % block == 0, false, "parameter->ne[0] % block == 0",
                      "Parameter %s of type %s has row length %lld, not a multiple of %d", t->name,
                      ggml_v2_type_name(t->type), (long long)t->ne[0], block);
    }
    return true;
}

bool rwkv_v2_check_parameters(const rwkv_v2_model & model) {
    // All pointers in the model must be set by now, because the checks read through them without a
    // NULL test. The loader calls this only after every name was found.
    const int64_t E = model.n_embed;
    if (!rwkv_v2_check_vector(model.ln0_weight, E) || !rwkv_v2_check_vector(model.ln0_bias, E) ||
        !rwkv_v2_check_vector(model.ln_out_weight, E) || !rwkv_v2_check_vector(model.ln_out_bias, E) ||
        !rwkv_v2_check_matrix(model.emb, E, model.n_vocab) || !rwkv_v2_check_matrix(model.head, E, model.n_vocab)) {
        return false;
    }
    for (const rwkv_v2_layer & l : model.layers) {
        for (const ggml_v2_tensor * v : {l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v, l.att_time_mix_r,
                                         l.att_time_first, l.att_time_decay, l.ln2_weight, l.ln2_bias, l.ffn_time_mix_k,
                                         l.ffn_time_mix_r}) {
            if (!rwkv_v2_check_vector(v, E)) return false;
        }
        for (const ggml_v2_tensor * m : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance}) {
            if (!rwkv_v2_check_matrix(m, E, E)) return false;
        }
        // The height of ffn_key is free and sets the inner width of channel mixing, which
        // ffn_value must then take as its row length. With n_embed 512, a key of [512, 2048]
        // demands a value matrix of [2048, 512]. The key has to be checked first.
        if (!rwkv_v2_check_matrix(l.ffn_key, E, -1)) return false;
        if (!rwkv_v2_check_matrix(l.ffn_value, l.ffn_key->ne[1], E)) return false;
    }
    return true;
}

struct context_deleter {
    void operator()(ggml_v2_context * c) const { ggml_v2_free(c); }
};

}  // namespace

// ---- loading ---------------------------------------------------------------------------------

extern "C" rwkv_v2_context * rwkv_v2_init_from_file(const char * file_path, uint32_t n_threads) {
    // The model, tensor context, output array and graph are held by unique_ptr until the very end,
    // so any failed check can simply return. Parameters and graph tensors are not freed singly:
    // they live in the context's arena and go with it.
    legacy_file file;
    RWKV_V2_CHECK(file_path != nullptr && file.open(file_path), nullptr, "file != NULL", "Failed to open file %s",
                  file_path ? file_path : "(null)");

    int32_t magic = 0;
    rwkv_v2_read_int32(file, magic);
    RWKV_V2_CHECK(magic == RWKV_V2_FILE_MAGIC, nullptr, "magic == RWKV_V2_FILE_MAGIC", "Unexpected magic value %d",
                  magic);

    int32_t version = 0;
    rwkv_v2_read_int32(file, version);
    RWKV_V2_CHECK(version == RWKV_V2_FILE_VERSION, nullptr, "version == RWKV_V2_FILE_VERSION",
                  "Unsupported file version %d", version);

    std::unique_ptr<rwkv_v2_model> model(new rwkv_v2_model());
    model->n_vocab = model->n_layer = model->n_embed = model->data_type = 0;
    model->emb = model->ln0_weight = model->ln0_bias = model->ln_out_weight = model->ln_out_bias = model->head =
        nullptr;

    rwkv_v2_read_int32(file, model->n_vocab);
    RWKV_V2_CHECK(model->n_vocab > 0, nullptr, "model->n_vocab > 0", "Non-positive n_vocab %d", model->n_vocab);
    rwkv_v2_read_int32(file, model->n_embed);
    RWKV_V2_CHECK(model->n_embed > 0, nullptr, "model->n_embed > 0", "Non-positive n_embed %d", model->n_embed);
    rwkv_v2_read_int32(file, model->n_layer);
    RWKV_V2_CHECK(model->n_layer > 0, nullptr, "model->n_layer > 0", "Non-positive n_layer %d", model->n_layer);
    // This type is checked and stored but sizes nothing here, as each parameter carries its own.
    // The cast to unsigned turns a negative code into a huge one, so one comparison covers both
    // ends; codes 4 and 6 lie inside the range and need tests of their own.
    rwkv_v2_read_int32(file, model->data_type);
    RWKV_V2_CHECK((uint32_t)model->data_type < RWKV_V2_FORMAT_TYPE_COUNT, nullptr,
                  "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                  "Unsupported model data type %d", model->data_type);
    RWKV_V2_CHECK(model->data_type != 4, nullptr, "model->data_type != 4",
                  "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to "
                  "quantize the model into another format");
    RWKV_V2_CHECK(model->data_type != 6, nullptr, "model->data_type != 6",
                  "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to "
                  "quantize the model into another format");

    const int32_t L = model->n_layer, E = model->n_embed, V = model->n_vocab;
    const uint64_t file_size = file.size();

    // The graph is one ggml_v2 graph; refuse a depth whose nodes would pass the library's cap.
    const int64_t nodes = (int64_t)RWKV_V2_NODES_PER_LAYER * L + RWKV_V2_NODES_FIXED;
    // The counts are 64-bit because the layer count comes straight from the file and would
    // overflow an int32_t once multiplied. Passing this test also bounds L for the size
    // computations that follow.
    const int64_t leafs = (int64_t)RWKV_V2_LEAFS_PER_LAYER * L + RWKV_V2_LEAFS_FIXED;
    RWKV_V2_CHECK(nodes <= GGML_V2_MAX_NODES && leafs <= GGML_V2_MAX_NODES, nullptr,
                  "graph nodes <= GGML_V2_MAX_NODES",
                  "Model has %d layers; its graph needs %lld nodes and %lld leafs, more than the limit of %d", L,
                  (long long)nodes, (long long)leafs, GGML_V2_MAX_NODES);

    // The embedding ([n_embed, n_vocab]) and one [n_embed, n_embed] matrix per layer take at least
    // 10 bytes per 16 elements; dimensions that need more than the file holds are refused before
    // they size the arena.
    const unsigned __int128 min_bytes =
        ((unsigned __int128)E * (unsigned __int128)V + (unsigned __int128)L * E * E) * 10 / 16;
    // L * E * E can come near 2^93, hence the 128-bit arithmetic. With V = 1000, E = 512 and L = 2
    // the sum is 512000 + 524288 = 1036288 elements, so a file below 647680 bytes is refused.
    RWKV_V2_CHECK(min_bytes <= file_size, nullptr, "model dimensions fit the file size",
                  "Model dimensions (n_vocab %d, n_embed %d, n_layer %d) need more data than the file holds (%llu bytes)",
                  V, E, L, (unsigned long long)file_size);

    // The file size covers the parameter data; the rest is room for tensor headers, the state,
    // graph results and work memory. For L = 24, E = 1024 and V = 50000 the extra is 1392640 +
    // 200000 + 268435456 bytes. The arena does not grow, so a change that adds nodes may need more
    // here.
    const uint64_t ctx_size = file_size + (40ull * (uint64_t)L + 400ull) * (uint64_t)E + 4ull * (uint64_t)V +
                              256ull * 1024 * 1024;
    // With no buffer given the library allocates and owns the arena, and the false for no_alloc
    // makes each new tensor get its data memory at once. The loader reads file data straight into
    // that memory.
    ggml_v2_init_params params = {(size_t)ctx_size, nullptr, false};
    std::unique_ptr<ggml_v2_context, context_deleter> ctx(ggml_v2_init(params));
    RWKV_V2_CHECK(ctx != nullptr, nullptr, "ctx", "Failed to create a ggml_v2 context of %llu bytes",
                  (unsigned long long)ctx_size);

    tensor_map parameters;
    std::string key;
    // Entries may come in any order and unknown names are loaded and then ignored. The loop does
    // not count them: a missing parameter shows only when its name is looked up afterwards.
    while (!file.at_end()) {
        uint32_t dim_count = 0;
        RWKV_V2_CHECK(file.read_u32(dim_count), nullptr, "elements_read == 1", "Failed to read dimension count");
        RWKV_V2_CHECK(dim_count == 1 || dim_count == 2, nullptr, "dim_count == 1 || dim_count == 2",
                      "Unsupported dimension count %d", (int)dim_count);

        int32_t key_length = 0;
        rwkv_v2_read_int32(file, key_length);
        RWKV_V2_CHECK(key_length > 0, nullptr, "key_length > 0", "Non-positive key length %d", key_length);

        int32_t data_type = 0;
        rwkv_v2_read_int32(file, data_type);
        RWKV_V2_CHECK((uint32_t)data_type < RWKV_V2_FORMAT_TYPE_COUNT, nullptr,
                      "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT", "Unsupported parameter data type %d",
                      data_type);
        const ggml_v2_type type = rwkv_v2_format_to_ggml_v2_type(data_type);
        RWKV_V2_CHECK(type != GGML_V2_TYPE_COUNT, nullptr, "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN",
                      "Unsupported parameter data type %d", data_type);

        int32_t width = 0, height = 1;
        rwkv_v2_read_int32(file, width);
        if (dim_count == 2) rwkv_v2_read_int32(file, height);
        RWKV_V2_CHECK(width > 0 && height > 0, nullptr, "width > 0 && height > 0",
                      "Parameter extents [%d, %d] out of range", width, height);
        // A quantized row is a whole number of blocks; anything else would not fill its tensor.
        RWKV_V2_CHECK(width % ggml_v2_blck_size(type) == 0, nullptr, "width % ggml_v2_blck_size(type) == 0",
                      "Parameter row length %d is not a multiple of the block size %d of %s", width,
                      ggml_v2_blck_size(type), ggml_v2_type_name(type));

        RWKV_V2_CHECK(file.read_string((uint64_t)key_length, key), nullptr,
                      "fread(&key[0], 1, key_length, file) == uint32_t(key_length)", "Failed to read parameter key");

        // Both extents come from the file: the data must be there before the tensor is made.
        const uint64_t row_bytes = rwkv_v2_row_bytes(type, (uint64_t)width);
        // The positive width and the whole-block test above keep row_bytes above zero, so this
        // division is defined. With 10000 bytes left and rows of 2048, 10000 / 2048 gives 4, and a
        // height of 5 is refused before any arena memory is taken.
        RWKV_V2_CHECK((uint64_t)height <= file.remaining() / row_bytes, nullptr,
                      "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                      "Failed to read parameter data");

        // The dimension count of the file is kept in the tensor's n_dims, which the embedding
        // check later reads.
        ggml_v2_tensor * tensor = dim_count == 1 ? ggml_v2_new_tensor_1d(ctx.get(), type, width)
                                                 : ggml_v2_new_tensor_2d(ctx.get(), type, width, height);
        RWKV_V2_CHECK(tensor != nullptr, nullptr, "tensor != NULL", "Failed to allocate parameter %s", key.c_str());
        ggml_v2_set_name(tensor, key.c_str());
        RWKV_V2_CHECK(file.read_raw(tensor->data, ggml_v2_nbytes(tensor)), nullptr,
                      "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                      "Failed to read parameter data");
        // If a name occurs twice the later tensor wins. The earlier one keeps its place in the
        // arena, which the file size term has already paid for.
        parameters[key] = tensor;
    }
    file.close();

    // The vector gets its final size before any field address is taken, because the name table
    // below points into its elements.
    model->layers.resize((size_t)L);
    if (!rwkv_v2_set_parameter(parameters, "emb.weight", model->emb) ||
        !rwkv_v2_set_parameter(parameters, "blocks.0.ln0.weight", model->ln0_weight) ||
        !rwkv_v2_set_parameter(parameters, "blocks.0.ln0.bias", model->ln0_bias)) {
        return nullptr;
    }
    for (int32_t i = 0; i < L; i++) {
        rwkv_v2_layer & layer = model->layers[(size_t)i];
        // Each suffix is paired with the address of the field it fills, so a new per-layer
        // parameter needs a row here and a shape test in rwkv_v2_check_parameters.
        const std::pair<const char *, ggml_v2_tensor **> names[] = {
            {"ln1.weight", &layer.ln1_weight},
            {"ln1.bias", &layer.ln1_bias},
            {"att.time_mix_k", &layer.att_time_mix_k},
            {"att.time_mix_v", &layer.att_time_mix_v},
            {"att.time_mix_r", &layer.att_time_mix_r},
            {"att.time_first", &layer.att_time_first},
            {"att.time_decay", &layer.att_time_decay},
            {"att.key.weight", &layer.att_key},
            {"att.value.weight", &layer.att_value},
            {"att.receptance.weight", &layer.att_receptance},
            {"att.output.weight", &layer.att_output},
            {"ln2.weight", &layer.ln2_weight},
            {"ln2.bias", &layer.ln2_bias},
            {"ffn.time_mix_k", &layer.ffn_time_mix_k},
            {"ffn.time_mix_r", &layer.ffn_time_mix_r},
            {"ffn.key.weight", &layer.ffn_key},
            {"ffn.value.weight", &layer.ffn_value},
            {"ffn.receptance.weight", &layer.ffn_receptance},
        };
        for (const auto & n : names) {
            if (!rwkv_v2_set_block_parameter(parameters, i, n.first, *n.second)) return nullptr;
        }
    }
    if (!rwkv_v2_set_parameter(parameters, "ln_out.weight", model->ln_out_weight) ||
        !rwkv_v2_set_parameter(parameters, "ln_out.bias", model->ln_out_bias) ||
        !rwkv_v2_set_parameter(parameters, "head.weight", model->head)) {
        return nullptr;
    }

    // The number of dimensions is tested apart from the extents because a one-dimensional entry
    // has ne[1] == 1 and would otherwise pass for a vocabulary of one.
    ggml_v2_tensor * emb = model->emb;
    RWKV_V2_CHECK(emb->n_dims == 2, nullptr, "emb->n_dims == 2", "Unexpected dimension count of embedding matrix %d",
                  emb->n_dims);
    RWKV_V2_CHECK(emb->ne[0] == model->n_embed, nullptr, "emb->ne[0] == model->n_embed",
                  "Unexpected dimension of embedding matrix %ld", (long)emb->ne[0]);
    RWKV_V2_CHECK(emb->ne[1] == model->n_vocab, nullptr, "emb->ne[1] == model->n_vocab",
                  "Unexpected dimension of embedding matrix %ld", (long)emb->ne[1]);
    if (!rwkv_v2_check_parameters(*model)) return nullptr;

    // ---- the one-token graph ----
    graph_builder g{ctx.get()};
    // The state holds five runs of n_embed floats per layer: 0 the previous channel-mixing input,
    // 1 the previous time-mixing input, 2 and 3 the numerator and denominator of the weighted
    // average, 4 the exponent both are scaled by.
    ggml_v2_tensor * state = g.ok(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, (int64_t)L * 5 * E));
    ggml_v2_tensor * token = g.ok(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I32, 1));
    std::unique_ptr<ggml_v2_tensor *[]> state_outputs(new ggml_v2_tensor *[(size_t)L * 5]());

    // The graph is built once and holds no token value; rwkv_v2_eval writes the index into the
    // token tensor before each computation.
    ggml_v2_tensor * x = g.layer_norm(g.get_rows(model->emb, token), model->ln0_weight, model->ln0_bias);
    const size_t part = sizeof(float) * (size_t)E;
    for (int32_t i = 0; i < L; i++) {
        const rwkv_v2_layer & layer = model->layers[(size_t)i];
        const size_t base = (size_t)i * 5;
        // The offset is in bytes. For layer 2, part 3 and n_embed 512, base is 10 and the view
        // starts at (10 + 3) * 2048 = 26624.
        auto s = [&](int k) { return g.view(state, E, (base + (size_t)k) * part); };

        // time mixing
        ggml_v2_tensor * x0 = g.layer_norm(x, layer.ln1_weight, layer.ln1_bias);
        ggml_v2_tensor * prev = s(1);
        ggml_v2_tensor * xk = g.mix(x0, prev, layer.att_time_mix_k);
        ggml_v2_tensor * xv = g.mix(x0, prev, layer.att_time_mix_v);
        ggml_v2_tensor * xr = g.mix(x0, prev, layer.att_time_mix_r);
        ggml_v2_tensor * r = g.sigmoid(g.mul_mat(layer.att_receptance, xr));
        ggml_v2_tensor * k = g.mul_mat(layer.att_key, xk);
        ggml_v2_tensor * v = g.mul_mat(layer.att_value, xv);

        ggml_v2_tensor * aa = s(2);
        ggml_v2_tensor * bb = s(3);
        ggml_v2_tensor * pp = s(4);
        ggml_v2_tensor * ww = g.add(layer.att_time_first, k);
        // Subtracting the larger exponent makes the greater of e1 and e2 exactly 1, so neither
        // overflows and b stays away from zero. With pp = 100 and ww = 101, expf(101) would be
        // infinite, but here e1 is about 0.368 and e2 is 1. For aa = 2, bb = 1 and v = 4, wkv is
        // about 4.736 / 1.368 = 3.46.
        ggml_v2_tensor * q = g.max(pp, ww);
        ggml_v2_tensor * e1 = g.exp(g.sub(pp, q));
        ggml_v2_tensor * e2 = g.exp(g.sub(ww, q));
        ggml_v2_tensor * a = g.add(g.mul(e1, aa), g.mul(e2, v));
        ggml_v2_tensor * b = g.add(g.mul(e1, bb), e2);
        ggml_v2_tensor * wkv = g.div(a, b);

        // The update for the next token decays the old exponent and uses k without att_time_first,
        // which weighs the current token only. The sums are rescaled to the new maximum q2, so q2
        // must be stored with them: with pp = 1, decay -0.5 and k = 1.5, q2 is 1.5 and the old
        // sums shrink by exp(-1).
        ggml_v2_tensor * ww2 = g.add(pp, layer.att_time_decay);
        ggml_v2_tensor * q2 = g.max(ww2, k);
        ggml_v2_tensor * e1n = g.exp(g.sub(ww2, q2));
        ggml_v2_tensor * e2n = g.exp(g.sub(k, q2));
        ggml_v2_tensor * new_num = g.add(g.mul(e1n, aa), g.mul(e2n, v));
        ggml_v2_tensor * new_den = g.add(g.mul(e1n, bb), e2n);
        ggml_v2_tensor * new_att_prev = x0;

        x = g.add(x, g.mul_mat(layer.att_output, g.mul(r, wkv)));

        // channel mixing
        ggml_v2_tensor * c0 = g.layer_norm(x, layer.ln2_weight, layer.ln2_bias);
        ggml_v2_tensor * cprev = s(0);
        ggml_v2_tensor * cxk = g.mix(c0, cprev, layer.ffn_time_mix_k);
        ggml_v2_tensor * cxr = g.mix(c0, cprev, layer.ffn_time_mix_r);
        ggml_v2_tensor * cr = g.sigmoid(g.mul_mat(layer.ffn_receptance, cxr));
        // Negative inputs become 0 and the others are squared: -2 gives 0 and 3 gives 9. The
        // vector here has as many elements as ffn_key has rows.
        ggml_v2_tensor * ck = g.sqr(g.relu(g.mul_mat(layer.ffn_key, cxk)));
        x = g.add(x, g.mul(cr, g.mul_mat(layer.ffn_value, ck)));

        // These indices must match the ones passed to s above, because rwkv_v2_eval copies the
        // outputs back by position. The two inputs are stored after normalization, which is the
        // form mix blends them in on the next token.
        state_outputs[base + 0] = c0;
        state_outputs[base + 1] = new_att_prev;
        state_outputs[base + 2] = new_num;
        state_outputs[base + 3] = new_den;
        state_outputs[base + 4] = q2;
    }
    ggml_v2_tensor * logits = g.mul_mat(model->head, g.layer_norm(x, model->ln_out_weight, model->ln_out_bias));
    RWKV_V2_CHECK(!g.full && logits != nullptr, nullptr, "graph tensors fit the context",
                  "Not enough memory in the ggml_v2 context for the graph of the model");

    std::unique_ptr<ggml_v2_cgraph> graph(new ggml_v2_cgraph());
    *graph = ggml_v2_build_forward(logits);
    // The logits do not depend on the updated sums and exponents, so a graph built from the logits
    // alone would never compute them. Expanding by each state output adds just the nodes not yet
    // in the graph.
    for (size_t i = 0; i < (size_t)L * 5; i++) ggml_v2_build_forward_expand(graph.get(), state_outputs[i]);
    // Zero threads become 1 and more than 1024 become 1024, which also keeps the value within an
    // int and the n_threads - 1 in rwkv_v2_graph_work from going negative.
    graph->thread_count = n_threads < 1 ? 1 : (int)(n_threads > 1024 ? 1024 : n_threads);

    // The work memory of the products is taken now, so that a full arena shows at load and not as a
    // graph that silently stays uncomputed.
    const size_t work = rwkv_v2_graph_work(*model, graph->thread_count);
    // A model whose product matrices are all FP32 needs no work memory and gets no work tensor.
    if (work > 0) {
        graph->work_tensor = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I8, (int64_t)work);
        RWKV_V2_CHECK(graph->work_tensor != nullptr, nullptr, "graph->work_tensor != NULL",
                      "Not enough memory in the ggml_v2 context for %zu bytes of graph work memory", work);
        graph->work_bytes = work;
    }

    // No check can fail from here on, so ownership passes to the result. The token, state and
    // logits pointers refer into the tensor context and are valid only as long as it is.
    rwkv_v2_context * result = new rwkv_v2_context();
    result->model = model.release();
    result->token_tensor = token;
    result->state = state;
    result->state_outputs = state_outputs.release();
    result->logits = logits;
    result->tensor_context = ctx.release();
    result->graph = graph.release();
    result->state_in = result->state_out = result->logits_out = nullptr;
    return result;
}

// ---- evaluation ------------------------------------------------------------------------------

extern "C" uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context * ctx) {
    // This counts floats, not bytes, for both state buffers of rwkv_v2_eval: 24 layers with
    // n_embed 1024 give 24 * 5 * 1024 = 122880.
    return (uint32_t)ctx->model->n_layer * 5 * (uint32_t)ctx->model->n_embed;
}

extern "C" uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context * ctx) {
    return (uint32_t)ctx->model->n_vocab;
}

extern "C" bool rwkv_v2_eval(rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                             float * logits_out) {
    // The token, state and result tensors belong to the context and are overwritten by each call,
    // so one context can serve one evaluation at a time. The checks come before any write, so a
    // refused call leaves both output buffers as they were.
    RWKV_V2_CHECK(state_out != NULL, false, "state_out != NULL", "state_out is NULL");
    RWKV_V2_CHECK(logits_out != NULL, false, "logits_out != NULL", "logits_out is NULL");
    const int32_t n_vocab = ctx->model->n_vocab;
    RWKV_V2_CHECK(token >= 0 && token < n_vocab, false, "token >= 0 && token < n_vocab", "Token is out of range 0..%d",
                  n_vocab - 1);
    // The work memory was sized at load for the nibble layout then in force.
    const size_t work = rwkv_v2_graph_work(*ctx->model, ctx->graph->thread_count);
    RWKV_V2_CHECK(work <= ctx->graph->work_bytes, false, "work_size <= graph->work_bytes",
                  "The graph needs %zu bytes of work memory, %zu were set aside at load", work,
                  ctx->graph->work_bytes);

    const size_t n_layer = (size_t)ctx->model->n_layer;
    const size_t n_embed = (size_t)ctx->model->n_embed;
    ggml_v2_set_i32_1d(ctx->token_tensor, 0, token);
    float * state = (float *)ctx->state->data;
    // The input is copied in full before anything is written to state_out, so the caller may pass
    // the same buffer for both. NULL starts a new sequence.
    if (state_in != nullptr) {
        memcpy(state, state_in, sizeof(float) * n_layer * 5 * n_embed);
    } else {
        std::fill(state, state + n_layer * 5 * n_embed, 0.0f);
        for (size_t i = 0; i < n_layer; i++) {
            // Part 4 is an exponent, so an empty history is a hugely negative value and not 0. The
            // first token then gets e1 = 0 and e2 = 1, and wkv equals v. Starting from 0, an
            // exponent of -200 would underflow e2 to 0 and leave 0 / 0.
            std::fill(state + (5 * i + 4) * n_embed, state + (5 * i + 5) * n_embed, -1e30f);
        }
    }

    ggml_v2_graph_compute(ctx->tensor_context, ctx->graph);

    // The graph leaves its new state in separate tensors and not in the state tensor, so nothing
    // carries over by itself: the caller has to pass state_out as state_in for the next token.
    for (size_t i = 0; i < n_layer * 5; i++) {
        memcpy(state_out + i * n_embed, ctx->state_outputs[i]->data, sizeof(float) * n_embed);
    }
    // The head matrix was checked at load to have n_vocab rows, so the logits tensor holds exactly
    // this many floats.
    memcpy(logits_out, ctx->logits->data, sizeof(float) * (size_t)n_vocab);
    return true;
}

extern "C" void rwkv_v2_free(rwkv_v2_context * ctx) {
    // NULL is accepted. The model, the output array and the graph hold pointers into the tensor
    // context but do not own the tensors, which are released together by ggml_v2_free.
    if (ctx == nullptr) return;
    delete ctx->model;
    delete[] ctx->state_outputs;
    ggml_v2_free(ctx->tensor_context);
    delete ctx->graph;
    delete ctx;
}

// ---- system information ----------------------------------------------------------------------

extern "C" const char * rwkv_v2_get_system_info_string(void) {
    static std::string s;  // a function-local static: its creation is guarded against concurrent first calls
    // The text is rebuilt on each call, so without this reset it would grow. The returned pointer
    // belongs to the static string: the caller must not free it, and should copy the text to keep
    // it past a later call.
    s = "";
    const std::pair<const char *, int (*)(void)> features[] = {
        {"AVX", ggml_v2_cpu_has_avx},           {"AVX2", ggml_v2_cpu_has_avx2},
        {"AVX512", ggml_v2_cpu_has_avx512},     {"FMA", ggml_v2_cpu_has_fma},
        {"NEON", ggml_v2_cpu_has_neon},         {"ARM_FMA", ggml_v2_cpu_has_arm_fma},
        {"F16C", ggml_v2_cpu_has_f16c},         {"FP16_VA", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD", ggml_v2_cpu_has_wasm_simd}, {"BLAS", ggml_v2_cpu_has_blas},
        {"SSE3", ggml_v2_cpu_has_sse3},         {"VSX", ggml_v2_cpu_has_vsx},
    };
    // Each feature adds a piece such as "AVX = 1 | ", so the string also ends with a separator.
    for (const auto & f : features) {
        s += f.first;
        s += " = ";
        s += std::to_string(f.second());
        s += " | ";
    }
    return s.c_str();
}
