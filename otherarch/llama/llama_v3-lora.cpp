// LoRA adapters ('ggla') for llama_v3 models: each pair of low-rank matrices A, B read from the
// adapter adds scaling x (A B) to its target weight, in place, once. The weights to which the
// product is added may come from a separate base model file.
//
// The working context holds one pair at a time (it is reset after each application). Every record
// is checked against the bytes left in the file and the room left in the working context before a
// tensor is made, so a cut or hostile adapter fails with a message instead of aborting.
//
// A base of its own in F16 or a block type is read back to F32 rows, the product is added there and
// the sum is stored in the model's type once: a block type has no direct copy to another, and a sum
// kept in the base's type would round twice.
#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#include "llama_v3-internal.h"
#include "llama_v3.h"
#include "lora_bounds.h"

namespace {

constexpr size_t LORA_WORK_SIZE = 1024ull * 1024 * 1024;

struct lora_work_buffer {
    void * data = nullptr;
    size_t size = 0;
    // Anonymous pages: zero-filled and only made when touched, so the pair's tensors cost what
    // they use of the 1 GiB.
    explicit lora_work_buffer(size_t n) : size(n) {
        data = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (data == MAP_FAILED) {
            data = nullptr;
            throw std::bad_alloc();
        }
    }
    ~lora_work_buffer() {
        if (data) munmap(data, size);
    }
};

struct ggml_context_owner {
    ggml_context * ctx = nullptr;
    ~ggml_context_owner() { reset(nullptr); }
    void reset(ggml_context * c) {
        if (ctx) ggml_free(ctx);
        ctx = c;
    }
};

// Room a new tensor of `bytes` data takes in a context (record, data and alignment).
size_t tensor_room(size_t bytes) { return ggml_tensor_overhead() + bytes + GGML_MEM_ALIGN; }

size_t ctx_free(ggml_context * ctx) { return ggml_get_mem_size(ctx) - ggml_used_mem(ctx); }

bool tensor_on_host(const ggml_tensor * t) { return t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer); }

// The largest Euclidean norm of the rows of an F32 matrix.
double max_row_norm(const ggml_tensor * t) { return lora_max_row_norm(t->data, t->ne[1], t->ne[0], t->nb[1]); }

// Whether every value of a matrix read as floats is finite and at most half the float range in
// magnitude.
bool values_bounded(const ggml_tensor * t) {
    const int64_t ne0 = t->ne[0];
    const ggml_to_float_t to_float = t->type == GGML_TYPE_F32 ? nullptr : ggml_get_type_traits(t->type)->to_float;
    if (t->type != GGML_TYPE_F32 && !to_float) return false;
    return lora_rows_bounded(t->ne[1], ne0, [&](int64_t j, float * out) {
        const char * src = (const char *)t->data + (size_t)j * t->nb[1];
        if (to_float) {
            to_float(src, out, ne0);
        } else {
            memcpy(out, src, (size_t)ne0 * sizeof(float));
        }
    });
}

}  // namespace

int llama_v3_apply_lora_from_file_internal(const llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads) {
    LLAMA_V3_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", __func__, path_lora);
    const int64_t t_start_lora_us = ggml_time_us();
    if (n_threads < 1) n_threads = 1;

    if (path_lora == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: failed to open '%s'\n", __func__, "(null)");
        return 1;
    }
    std::unique_ptr<llama_v3_file> fin;
    try {
        fin.reset(new llama_v3_file(path_lora, "rb"));
    } catch (const std::exception &) {
        LLAMA_V3_LOG_ERROR("%s: failed to open '%s'\n", __func__, path_lora);
        return 1;
    }
    llama_v3_file & file = *fin;

    {
        const uint32_t magic = file.read_u32();
        if (magic != 0x67676c61u) {
            LLAMA_V3_LOG_ERROR("%s: bad file magic\n", __func__);
            return 1;
        }
        const uint32_t format_version = file.read_u32();
        if (format_version != 1) {
            LLAMA_V3_LOG_ERROR("%s: unsupported file version\n", __func__);
            return 1;
        }
    }
    const int32_t lora_r = (int32_t)file.read_u32();
    const int32_t lora_alpha = (int32_t)file.read_u32();
    // The scale alpha / r: a rank of 1 or more keeps it finite (at most 2^31 in magnitude).
    if (lora_r < 1) {
        LLAMA_V3_LOG_ERROR("%s: the adapter's rank is %d; a rank must be 1 or more\n", __func__, lora_r);
        return 1;
    }
    const float scaling = (float)lora_alpha / (float)lora_r;
    LLAMA_V3_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", __func__, lora_r, lora_alpha, scaling);

    lora_work_buffer work(LORA_WORK_SIZE);
    const struct ggml_init_params work_params = {work.size, work.data, false};
    ggml_context_owner lora_ctx;
    lora_ctx.reset(ggml_init(work_params));
    if (!lora_ctx.ctx) throw std::runtime_error("ggml_init() failed for the adapter's working context");

    std::unordered_map<std::string, struct ggml_tensor *> model_tensors;
    for (const auto & kv : model.tensors_by_name) model_tensors.insert(kv);

    std::unique_ptr<llama_v3_model_loader> model_loader;
    ggml_context_owner base_ctx;
    if (path_base_model) {
        LLAMA_V3_LOG_INFO("%s: loading base model from '%s'\n", __func__, path_base_model);
        model_loader.reset(new llama_v3_model_loader(path_base_model, /*use_mmap*/ true));
        const size_t ctx_size = ggml_tensor_overhead() * (model_loader->tensors_map.tensors.size() + 1);
        const struct ggml_init_params base_params = {ctx_size, nullptr, /*no_alloc*/ true};
        base_ctx.reset(ggml_init(base_params));
        if (!base_ctx.ctx) throw std::runtime_error("ggml_init() failed for the base model");
        model_loader->ggml_ctx = base_ctx.ctx;
        model_loader->mapping.reset(new llama_v3_mmap(&model_loader->file_loader->file, 0, ggml_is_numa()));
    }

    std::map<std::string, struct ggml_tensor *> lora_tensors;
    bool warned = false;
    int n_tensors = 0;
    std::vector<uint8_t> work_buffer;

    while (true) {
        if (file.remaining() == 0) break;
        if (file.remaining() < 12) {
            LLAMA_V3_LOG_ERROR("%s: the adapter ends inside a tensor record\n", __func__);
            return 1;
        }
        const int32_t n_dims = (int32_t)file.read_u32();
        const int32_t length = (int32_t)file.read_u32();
        const int32_t ftype = (int32_t)file.read_u32();
        if (n_dims > 2) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", __func__, n_dims);
            return 1;
        }
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < n_dims; ++i) ne[i] = (int32_t)file.read_u32();

        if (length < 0 || length > 1024) {
            LLAMA_V3_LOG_ERROR("%s: tensor name length %d is outside 0 to 1024\n", __func__, length);
            return 1;
        }
        const std::string name = file.read_string((uint32_t)length);

        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            LLAMA_V3_LOG_ERROR("%s: error: '%s' is not a lora tensor\n", __func__, name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);
        if (model_tensors.find(base_name) == model_tensors.end()) {
            LLAMA_V3_LOG_ERROR("%s: unknown tensor '%s' in lora adapter\n", __func__, name.c_str());
            return 1;
        }

        ggml_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_TYPE_F32; break;
            case 1: wtype = GGML_TYPE_F16; break;
            default: {
                LLAMA_V3_LOG_ERROR("%s: invalid tensor data type '%d'\n", __func__, ftype);
                return 1;
            }
        }
        if (n_dims != 2) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", __func__, n_dims);
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            LLAMA_V3_LOG_ERROR("%s: tensor '%s' has extents %d x %d\n", __func__, name.c_str(), ne[0], ne[1]);
            return 1;
        }
        // Extents below 2^31 each: the byte count fits easily in 64 bits.
        const size_t nbytes = ggml_row_size(wtype, ne[0]) * (size_t)ne[1];
        const size_t pad = (size_t)(-(int64_t)file.tell()) & 31;
        if (pad > file.remaining() || nbytes > file.remaining() - pad) {
            LLAMA_V3_LOG_ERROR("%s: the adapter ends inside the data of '%s' (%zu bytes, %zu left)\n", __func__,
                               name.c_str(), nbytes, file.remaining() > pad ? file.remaining() - pad : 0);
            return 1;
        }
        if (tensor_room(nbytes) > ctx_free(lora_ctx.ctx)) {
            LLAMA_V3_LOG_ERROR("%s: tensor '%s' of %zu bytes does not fit in the adapter's working memory\n", __func__,
                               name.c_str(), nbytes);
            return 1;
        }
        ggml_tensor * lora_tensor = ggml_new_tensor_2d(lora_ctx.ctx, wtype, ne[0], ne[1]);
        ggml_set_name(lora_tensor, "lora_tensor");
        file.seek(pad, SEEK_CUR);
        file.read_raw(lora_tensor->data, nbytes);

        lora_tensors[name] = lora_tensor;

        // check if we have both A and B tensors and apply
        if (lora_tensors.find(base_name + ".loraA") == lora_tensors.end() ||
            lora_tensors.find(base_name + ".loraB") == lora_tensors.end()) {
            continue;
        }

        ggml_tensor * dest_t = model_tensors[base_name];
        if (model.repacked.buffer() && dest_t->buffer == model.repacked.buffer()) {
            // After the first evaluation the matrix lies in the backend's interleaved layout.
            LLAMA_V3_LOG_ERROR("%s: '%s' was moved to the interleaved layout by an evaluation; apply adapters "
                               "before the first evaluation\n", __func__, base_name.c_str());
            return 1;
        }
        const bool dest_on_host = tensor_on_host(dest_t);
        if (!dest_on_host && dest_t->type != GGML_TYPE_F16) {
            printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
            throw std::runtime_error(llama_v3_format_string("%s: error: lora failed", __func__));
        }

        ggml_tensor * base_t;
        if (model_loader) {
            auto it = model_loader->tensors_map.name_to_idx.find(base_name);
            if (it != model_loader->tensors_map.name_to_idx.end() &&
                model_loader->file_loader->file_version < LLAMA_V3_FORMAT_GGJT_V3 &&
                ggml_is_quantized(model_loader->tensors_map.tensors[it->second].type)) {
                // As for a model file: older files' blocks are not today's.
                LLAMA_V3_LOG_ERROR("%s: error: base tensor '%s' is quantized in a file older than ggjt v3, whose "
                                   "blocks have the layout of their time; a base must hold ggjt v3 blocks or float "
                                   "weights\n", __func__, base_name.c_str());
                return 1;
            }
            if (it == model_loader->tensors_map.name_to_idx.end()) {
                LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' not found in base model\n", __func__, base_name.c_str());
                return 1;
            }
            llama_v3_load_tensor & lt = model_loader->tensors_map.tensors[it->second];
            if (lt.ggml_tensor) {
                // The same target again: its base tensor is already made and in place.
                base_t = lt.ggml_tensor;
            } else {
                base_t = model_loader->get_tensor(base_name, {(uint32_t)dest_t->ne[0], (uint32_t)dest_t->ne[1]},
                                                  LLAMA_V3_BACKEND_CPU);
                lt.data = (uint8_t *)lt.ggml_tensor->data;
                model_loader->load_data_for(lt);
                lt.ggml_tensor->data = lt.data;
            }
        } else {
            base_t = dest_t;
        }

        if (ggml_is_quantized(base_t->type)) {
            if (!warned) {
                LLAMA_V3_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor "
                                  "quality, use a f16 or f32 base model with --lora-base\n",
                                  __func__);
                warned = true;
            }
        }

        ggml_tensor * loraA = lora_tensors[base_name + ".loraA"];
        ggml_tensor * loraB = lora_tensors[base_name + ".loraB"];
        ggml_set_name(loraA, "loraA");
        ggml_set_name(loraB, "loraB");
        for (ggml_tensor * t : {loraA, loraB}) {
            if (t->type != GGML_TYPE_F32) {
                LLAMA_V3_LOG_ERROR("%s: invalid tensor data type '%d'\n", __func__, (int)t->type);
                return 1;
            }
        }
        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1] || loraA->ne[0] != loraB->ne[0]) {
            LLAMA_V3_LOG_ERROR("%s: incompatible tensor dimensions (%" PRId64 " and %" PRId64
                               "); are you sure that this adapter is for this model?\n",
                               __func__, base_t->ne[0], loraA->ne[1]);
            return 1;
        }

        // Each value of s * BA and every partial sum of it is at most max(1, |s|) |A_i| |B_j| in
        // magnitude: below FLT_MAX / 4 the product and its sum with a weight stay finite.
        const double bound = std::max(1.0, std::fabs((double)scaling)) * max_row_norm(loraA) * max_row_norm(loraB);
        if (!(bound <= FLT_MAX / 4)) {
            LLAMA_V3_LOG_ERROR("%s: the adapter's values for '%s' are not finite or their product overflows "
                               "(bound %g)\n", __func__, base_name.c_str(), bound);
            return 1;
        }
        // A base of its own that is not F32 is read back to F32 rows.
        const bool base_to_f32 = base_t != dest_t && base_t->type != GGML_TYPE_F32;
        ggml_to_float_t base_rows = base_to_f32 ? ggml_get_type_traits(base_t->type)->to_float : nullptr;
        if (base_to_f32 && !base_rows) {
            LLAMA_V3_LOG_ERROR("%s: base tensor '%s' is of type %s, which cannot be read back to floats\n", __func__,
                               base_name.c_str(), ggml_type_name(base_t->type));
            return 1;
        }

        // A block type stores the sum through integer conversions: the weights it starts from (the
        // base's, or the model's own) must be finite. A weight off the CPU has no host data to read.
        if (ggml_is_quantized(dest_t->type) && tensor_on_host(base_t) && !values_bounded(base_t)) {
            LLAMA_V3_LOG_ERROR("%s: the %s weights of '%s' hold values that are not finite (or beyond half the float "
                               "range); the sum cannot be stored in %s blocks\n", __func__,
                               base_t == dest_t ? "model's" : "base's", base_name.c_str(), ggml_type_name(dest_t->type));
            return 1;
        }

        // Room for the product, the sum (the base's type at most 4 bytes an element, or the base's
        // F32 rows that take it in place), a host copy of a weight off the CPU and the graph.
        const size_t n_out = (size_t)base_t->ne[0] * (size_t)base_t->ne[1];
        const size_t need = tensor_room(n_out * 4) + tensor_room(base_to_f32 ? n_out * 4 : ggml_nbytes(base_t)) +
                            (dest_on_host ? 0 : tensor_room(ggml_nbytes(dest_t))) + 8 * ggml_tensor_overhead() +
                            ggml_graph_overhead();
        if (need > ctx_free(lora_ctx.ctx)) {
            LLAMA_V3_LOG_ERROR("%s: the product for '%s' does not fit in the adapter's working memory\n", __func__,
                               base_name.c_str());
            return 1;
        }

        // The sum lands in memory this process owns and may write: a weight that lies in the
        // read-only mapping is copied out first (and a weight off the CPU through a host copy).
        ggml_tensor * target = dest_t;
        if (dest_on_host && model.mapping) {
            const uint8_t * lo = (const uint8_t *)model.mapping->addr;
            const uint8_t * p = (const uint8_t *)dest_t->data;
            if (p >= lo && p < lo + model.mapping->size) {
                model.adapted_data.emplace_back((const uint8_t *)dest_t->data,
                                                (const uint8_t *)dest_t->data + ggml_nbytes(dest_t));
                dest_t->data = model.adapted_data.back().data();
            }
        }
        if (!dest_on_host) {
            target = ggml_dup_tensor(lora_ctx.ctx, dest_t);
            ggml_backend_tensor_get(dest_t, target->data, 0, ggml_nbytes(dest_t));
            if (base_t == dest_t) base_t = target;
        }

        ggml_tensor * BA = ggml_mul_mat(lora_ctx.ctx, loraA, loraB);
        ggml_set_name(BA, "BA");
        if (!(scaling == 1.0f)) {
            BA = ggml_scale_inplace(lora_ctx.ctx, BA, scaling);
            ggml_set_name(BA, "BA_scaled");
        }

        ggml_tensor * r;
        if (base_t == target) {
            r = ggml_add_inplace(lora_ctx.ctx, target, BA);
            ggml_set_name(r, "r_add_inplace");
        } else if (base_to_f32) {
            ggml_tensor * base_f32 = ggml_new_tensor_2d(lora_ctx.ctx, GGML_TYPE_F32, base_t->ne[0], base_t->ne[1]);
            const size_t row_bytes = ggml_row_size(base_t->type, base_t->ne[0]);
            for (int64_t j = 0; j < base_t->ne[1]; ++j) {
                base_rows((const char *)base_t->data + (size_t)j * row_bytes, (float *)base_f32->data + j * base_t->ne[0],
                          base_t->ne[0]);
            }
            r = ggml_add_inplace(lora_ctx.ctx, base_f32, BA);
            ggml_set_name(r, "r_add_f32");
            r = ggml_cpy(lora_ctx.ctx, r, target);
            ggml_set_name(r, "r_cpy");
        } else {
            r = ggml_add(lora_ctx.ctx, base_t, BA);
            ggml_set_name(r, "r_add");
            r = ggml_cpy(lora_ctx.ctx, r, target);
            ggml_set_name(r, "r_cpy");
        }

        struct ggml_cgraph * gf = ggml_new_graph(lora_ctx.ctx);
        ggml_build_forward_expand(gf, r);
        struct ggml_cplan plan = ggml_graph_plan(gf, n_threads, nullptr);
        if (plan.work_size > 0) {
            work_buffer.resize(plan.work_size);
            plan.work_data = work_buffer.data();
        }
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) {
            LLAMA_V3_LOG_ERROR("%s: computing the product for '%s' failed\n", __func__, base_name.c_str());
            return 1;
        }
        if (!dest_on_host) ggml_backend_tensor_set(dest_t, target->data, 0, ggml_nbytes(dest_t));

        // we won't need these tensors again, reset the context to save memory
        lora_ctx.reset(ggml_init(work_params));
        if (!lora_ctx.ctx) throw std::runtime_error("ggml_init() failed for the adapter's working context");
        lora_tensors.clear();

        n_tensors++;
        if (n_tensors % 4 == 0) LLAMA_V3_LOG_INFO(".");
    }

    const int64_t t_lora_us = ggml_time_us() - t_start_lora_us;
    LLAMA_V3_LOG_INFO(" done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    if (!ctx) return 1;
    try {
        return llama_v3_apply_lora_from_file_internal(ctx->model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    if (!model) return 1;
    try {
        return llama_v3_apply_lora_from_file_internal(*model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
