// 'ggla' LoRA adapters for llama_v2 contexts, on ggml_v2: each pair A, B adds scaling x (A B) to its
// target weight in place, optionally onto the weights of a separate base model file.
//
// As in llama_v3: records are checked against the file and the working memory before a tensor is
// made, a cut record fails, weights in the read-only mapping are copied out before the sum, and a
// target seen twice with a base model reuses the base tensor made the first time. Weights already
// handed to the GPU are refused (their data no longer lies in host memory).
//
// A base of its own in F16 or a block type is read back to F32 rows (blocks in their own file's
// nibble layout), the product is added there and the sum is stored in the model's type once: a
// block type has no direct copy to another, and a sum kept in the base's type would round twice.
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

#include "ggml_v2-quants.h"
#include "llama_v2.h"
#include "lora_bounds.h"

namespace {

constexpr size_t LORA_WORK_SIZE = 1024ull * 1024 * 1024;
constexpr size_t V2_TENSOR_OVERHEAD = sizeof(ggml_v2_object) + sizeof(ggml_v2_tensor) + 64;

struct work_buffer_v2 {
    void * data = nullptr;
    size_t size = 0;
    // Anonymous pages: zero-filled and only made when touched, so the pair's tensors cost what
    // they use of the 1 GiB.
    explicit work_buffer_v2(size_t n) : size(n) {
        data = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (data == MAP_FAILED) {
            data = nullptr;
            throw std::bad_alloc();
        }
    }
    ~work_buffer_v2() {
        if (data) munmap(data, size);
    }
};

struct ctx_owner_v2 {
    ggml_v2_context * ctx = nullptr;
    ~ctx_owner_v2() { reset(nullptr); }
    void reset(ggml_v2_context * c) {
        if (ctx) ggml_v2_free(ctx);
        ctx = c;
    }
};

size_t free_room(ggml_v2_context * ctx, size_t size) { return size - ggml_v2_used_mem(ctx); }

size_t v2_row_bytes(ggml_v2_type t, int64_t ne0) {
    return (size_t)ggml_v2_type_size(t) * (size_t)ne0 / (size_t)ggml_v2_blck_size(t);
}

// The largest Euclidean norm of the rows of an F32 matrix.
double max_row_norm(const ggml_v2_tensor * t) { return lora_max_row_norm(t->data, t->ne[1], t->ne[0], t->nb[1]); }

// Whether every value of a matrix read as floats (blocks through `rows`) is finite and at most half
// the float range in magnitude.
bool values_bounded(const ggml_v2_tensor * t, ggml_v2_dequantize_row_q_t rows) {
    const int64_t ne0 = t->ne[0];
    return lora_rows_bounded(t->ne[1], ne0, [&](int64_t j, float * out) {
        const char * src = (const char *)t->data + (size_t)j * t->nb[1];
        if (t->type == GGML_V2_TYPE_F32) {
            memcpy(out, src, (size_t)ne0 * sizeof(float));
        } else if (t->type == GGML_V2_TYPE_F16) {
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)src, out, (size_t)ne0);
        } else {
            rows(src, out, (int)ne0);
        }
    });
}

}  // namespace

int llama_v2_apply_lora_from_file_internal(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                           int n_threads) {
    const char * fn = __func__;
    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora ? path_lora : "(null)");
    const int64_t t_start_lora_us = ggml_v2_time_us();
    if (n_threads < 1) n_threads = 1;
    llama_v2_model & model = ctx->model;

    std::unique_ptr<llama_v2_file> fin;
    try {
        if (!path_lora) throw std::runtime_error("no path");
        fin.reset(new llama_v2_file(path_lora, "rb"));
    } catch (const std::exception &) {
        fprintf(stderr, "%s: failed to open '%s'\n", fn, path_lora ? path_lora : "(null)");
        return 1;
    }
    llama_v2_file & file = *fin;
    {
        const uint32_t magic = file.read_u32();
        if (magic != 0x67676c61u) {
            fprintf(stderr, "%s: bad file magic\n", fn);
            return 1;
        }
        const uint32_t format_version = file.read_u32();
        if (format_version != 1) {
            fprintf(stderr, "%s: unsupported file version\n", fn);
            return 1;
        }
    }
    const int32_t lora_r = (int32_t)file.read_u32();
    const int32_t lora_alpha = (int32_t)file.read_u32();
    // The scale alpha / r: a rank of 1 or more keeps it finite (at most 2^31 in magnitude).
    if (lora_r < 1) {
        fprintf(stderr, "%s: the adapter's rank is %d; a rank must be 1 or more\n", fn, lora_r);
        return 1;
    }
    const float scaling = (float)lora_alpha / (float)lora_r;
    fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, scaling);

    work_buffer_v2 work(LORA_WORK_SIZE);
    const ggml_v2_init_params work_params = {work.size, work.data, false};
    ctx_owner_v2 lora_ctx;
    lora_ctx.reset(ggml_v2_init(work_params));
    if (!lora_ctx.ctx) throw std::runtime_error("ggml_v2_init() failed for the adapter's working context");

    std::unordered_map<std::string, ggml_v2_tensor *> model_tensors;
    for (const auto & kv : model.named_tensors) model_tensors.insert(kv);

    std::unique_ptr<llama_v2_model_loader> model_loader;
    ctx_owner_v2 base_ctx;
    // Nibble layout of the base file's 4- and 5-bit blocks: the newer one in 'ggjt' version 2 files.
    bool base_unshuffled = false;
    if (path_base_model) {
        fprintf(stderr, "%s: loading base model from '%s'\n", fn, path_base_model);
        model_loader.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        base_unshuffled = model_loader->file_loaders.at(0)->file_version == LLAMA_V2_FORMAT_GGJT_V2;
        size_t ctx_size = 0;
        for (const llama_v2_load_tensor & lt : model_loader->tensors_map.tensors) {
            ctx_size += V2_TENSOR_OVERHEAD + 256 + (model_loader->use_mmap ? 0 : lt.size);
        }
        const ggml_v2_init_params base_params = {ctx_size, nullptr, model_loader->use_mmap};
        base_ctx.reset(ggml_v2_init(base_params));
        if (!base_ctx.ctx) throw std::runtime_error("ggml_v2_init() failed for the base model");
        model_loader->ggml_v2_ctx = base_ctx.ctx;
        if (model_loader->use_mmap) {
            model_loader->mapping.reset(new llama_v2_mmap(&model_loader->file_loaders.at(0)->file, /*prefetch*/ false));
        }
    }

    std::map<std::string, ggml_v2_tensor *> lora_tensors;
    bool warned = false;
    int n_tensors = 0;

    while (true) {
        if (file.remaining() == 0) break;
        if (file.remaining() < 12) {
            fprintf(stderr, "%s: the adapter ends inside a tensor record\n", fn);
            return 1;
        }
        const int32_t n_dims = (int32_t)file.read_u32();
        const int32_t length = (int32_t)file.read_u32();
        const int32_t ftype = (int32_t)file.read_u32();
        if (n_dims > 2) {
            fprintf(stderr, "%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < n_dims; ++i) ne[i] = (int32_t)file.read_u32();
        if (length < 0 || length > 1024) {
            fprintf(stderr, "%s: tensor name length %d is outside 0 to 1024\n", fn, length);
            return 1;
        }
        const std::string name = file.read_string((uint32_t)length);
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            fprintf(stderr, "%s: error: '%s' is not a lora tensor\n", fn, name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);
        if (model_tensors.find(base_name) == model_tensors.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in lora adapter\n", fn, name.c_str());
            return 1;
        }
        ggml_v2_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_V2_TYPE_F32; break;
            case 1: wtype = GGML_V2_TYPE_F16; break;
            default: fprintf(stderr, "%s: invalid tensor data type '%d'\n", fn, ftype); return 1;
        }
        if (n_dims != 2) {
            fprintf(stderr, "%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            fprintf(stderr, "%s: tensor '%s' has extents %d x %d\n", fn, name.c_str(), ne[0], ne[1]);
            return 1;
        }
        const size_t nbytes = v2_row_bytes(wtype, ne[0]) * (size_t)ne[1];
        const size_t pad = (size_t)(-(int64_t)file.tell()) & 31;
        if (pad > file.remaining() || nbytes > file.remaining() - pad) {
            fprintf(stderr, "%s: the adapter ends inside the data of '%s' (%zu bytes, %zu left)\n", fn, name.c_str(),
                    nbytes, file.remaining() > pad ? file.remaining() - pad : 0);
            return 1;
        }
        if (V2_TENSOR_OVERHEAD + nbytes > free_room(lora_ctx.ctx, work.size)) {
            fprintf(stderr, "%s: tensor '%s' of %zu bytes does not fit in the adapter's working memory\n", fn,
                    name.c_str(), nbytes);
            return 1;
        }
        ggml_v2_tensor * lora_tensor = ggml_v2_new_tensor_2d(lora_ctx.ctx, wtype, ne[0], ne[1]);
        if (!lora_tensor) throw std::runtime_error("the adapter's working memory is exhausted");
        file.seek(pad, SEEK_CUR);
        file.read_raw(lora_tensor->data, nbytes);
        lora_tensors[name] = lora_tensor;

        if (lora_tensors.find(base_name + ".loraA") == lora_tensors.end() ||
            lora_tensors.find(base_name + ".loraB") == lora_tensors.end()) {
            continue;
        }

        ggml_v2_tensor * dest_t = model_tensors[base_name];
        if (dest_t->backend != GGML_V2_BACKEND_CPU) {
            fprintf(stderr, "%s: error: '%s' is on the GPU; a lora adapter needs the weights in host memory "
                            "(load without GPU layers)\n", fn, base_name.c_str());
            return 1;
        }
        ggml_v2_tensor * base_t;
        if (model_loader) {
            auto it = model_loader->tensors_map.name_to_idx.find(base_name);
            if (it == model_loader->tensors_map.name_to_idx.end()) {
                fprintf(stderr, "%s: error: tensor '%s' not found in base model\n", fn, base_name.c_str());
                return 1;
            }
            llama_v2_load_tensor & lt = model_loader->tensors_map.tensors[it->second];
            if (lt.ggml_v2_tensor) {
                base_t = lt.ggml_v2_tensor;
            } else {
                base_t = model_loader->get_tensor(base_name, {(uint32_t)dest_t->ne[0], (uint32_t)dest_t->ne[1]});
                lt.data = (uint8_t *)lt.ggml_v2_tensor->data;
                model_loader->load_data_for(lt);
                lt.ggml_v2_tensor->data = lt.data;
            }
        } else {
            base_t = dest_t;
        }
        if (ggml_v2_is_quantized(base_t->type) && !warned) {
            fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                            "use a f16 or f32 base model with --lora-base\n", fn);
            warned = true;
        }
        ggml_v2_tensor * loraA = lora_tensors[base_name + ".loraA"];
        ggml_v2_tensor * loraB = lora_tensors[base_name + ".loraB"];
        for (ggml_v2_tensor * t : {loraA, loraB}) {
            if (t->type != GGML_V2_TYPE_F32) {
                fprintf(stderr, "%s: invalid tensor data type '%d'\n", fn, (int)t->type);
                return 1;
            }
        }
        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1] || loraA->ne[0] != loraB->ne[0]) {
            fprintf(stderr, "%s: incompatible tensor dimensions (%" PRId64 " and %" PRId64
                            "); are you sure that this adapter is for this model?\n", fn, (int64_t)base_t->ne[0],
                    (int64_t)loraA->ne[1]);
            return 1;
        }
        // Each value of s * BA and every partial sum of it is at most max(1, |s|) |A_i| |B_j| in
        // magnitude: below FLT_MAX / 4 the product and its sum with a weight stay finite.
        const double bound = std::max(1.0, std::fabs((double)scaling)) * max_row_norm(loraA) * max_row_norm(loraB);
        if (!(bound <= FLT_MAX / 4)) {
            fprintf(stderr, "%s: the adapter's values for '%s' are not finite or their product overflows "
                            "(bound %g)\n", fn, base_name.c_str(), bound);
            return 1;
        }
        // A base of its own that is not F32: its rows are read back to F32, blocks with the row
        // functions of its file's layout (the layout in force is the model's).
        const bool base_to_f32 = base_t != dest_t && base_t->type != GGML_V2_TYPE_F32;
        ggml_v2_dequantize_row_q_t base_rows = nullptr;
        if (base_to_f32 && ggml_v2_is_quantized(base_t->type)) {
            base_rows = ggml_v2_row_fns(base_t->type, base_unshuffled).dequantize_row_q;
            if (!base_rows) {
                fprintf(stderr, "%s: base tensor '%s' is of type %s, which the %s nibble layout of its file does "
                                "not have\n", fn, base_name.c_str(), ggml_v2_type_name(base_t->type),
                        base_unshuffled ? "newer" : "older");
                return 1;
            }
        }
        // A block type stores the sum through integer conversions: the weights it starts from (the
        // base's, or the model's own) must be finite.
        if (ggml_v2_is_quantized(dest_t->type)) {
            // A base's blocks in its file's layout, the model's own in the layout in force.
            ggml_v2_dequantize_row_q_t rows = base_rows;
            if (!rows && ggml_v2_is_quantized(base_t->type)) rows = ggml_v2_get_quantize_fns(base_t->type).dequantize_row_q;
            if (ggml_v2_is_quantized(base_t->type) && !rows) {
                fprintf(stderr, "%s: tensor '%s' of type %s cannot be read back in the nibble layout in force\n", fn,
                        base_name.c_str(), ggml_v2_type_name(base_t->type));
                return 1;
            }
            if (!values_bounded(base_t, rows)) {
                fprintf(stderr, "%s: the %s weights of '%s' hold values that are not finite (or beyond half the "
                                "float range); the sum cannot be stored in %s blocks\n", fn,
                        base_t == dest_t ? "model's" : "base's", base_name.c_str(), ggml_v2_type_name(dest_t->type));
                return 1;
            }
        }
        const size_t n_out = (size_t)base_t->ne[0] * (size_t)base_t->ne[1];
        const size_t need = 2 * (V2_TENSOR_OVERHEAD + n_out * 4) + 8 * V2_TENSOR_OVERHEAD;
        if (need > free_room(lora_ctx.ctx, work.size)) {
            fprintf(stderr, "%s: the product for '%s' does not fit in the adapter's working memory\n", fn,
                    base_name.c_str());
            return 1;
        }
        if (model.mapping) {
            const uint8_t * lo = (const uint8_t *)model.mapping->addr;
            const uint8_t * p = (const uint8_t *)dest_t->data;
            if (p >= lo && p < lo + model.mapping->size) {
                model.adapted_data.emplace_back(p, p + ggml_v2_nbytes(dest_t));
                dest_t->data = model.adapted_data.back().data();
            }
        }

        ggml_v2_tensor * BA = ggml_v2_mul_mat(lora_ctx.ctx, loraA, loraB);
        if (!(scaling == 1.0f)) BA = ggml_v2_scale_inplace(lora_ctx.ctx, BA, ggml_v2_new_f32(lora_ctx.ctx, scaling));
        ggml_v2_tensor * r;
        if (base_t == dest_t) {
            r = ggml_v2_add_inplace(lora_ctx.ctx, dest_t, BA);
        } else if (base_to_f32) {
            ggml_v2_tensor * base_f32 = ggml_v2_new_tensor_2d(lora_ctx.ctx, GGML_V2_TYPE_F32, base_t->ne[0], base_t->ne[1]);
            if (!base_f32) throw std::runtime_error("the adapter's working memory is exhausted");
            const size_t row_bytes = v2_row_bytes(base_t->type, base_t->ne[0]);
            for (int64_t j = 0; j < base_t->ne[1]; ++j) {
                const char * src = (const char *)base_t->data + (size_t)j * row_bytes;
                float * dst = (float *)base_f32->data + j * base_t->ne[0];
                if (base_rows) {
                    base_rows(src, dst, (int)base_t->ne[0]);
                } else {
                    ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)src, dst, (size_t)base_t->ne[0]);
                }
            }
            r = ggml_v2_add_inplace(lora_ctx.ctx, base_f32, BA);
            r = ggml_v2_cpy(lora_ctx.ctx, r, dest_t);
        } else {
            r = ggml_v2_add(lora_ctx.ctx, base_t, BA);
            r = ggml_v2_cpy(lora_ctx.ctx, r, dest_t);
        }
        if (!r) throw std::runtime_error("the adapter's working memory is exhausted");
        ggml_v2_cgraph gf = ggml_v2_build_forward(r);
        gf.thread_count = n_threads;
        ggml_v2_graph_compute(lora_ctx.ctx, &gf);

        lora_ctx.reset(ggml_v2_init(work_params));
        if (!lora_ctx.ctx) throw std::runtime_error("ggml_v2_init() failed for the adapter's working context");
        lora_tensors.clear();
        n_tensors++;
        if (n_tensors % 4 == 0) fprintf(stderr, ".");
    }
    const int64_t t_lora_us = ggml_v2_time_us() - t_start_lora_us;
    fprintf(stderr, " done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v2_apply_lora_from_file(llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    if (!ctx) return 1;
    try {
        return llama_v2_apply_lora_from_file_internal(ctx, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.c_str());
        return 1;
    }
}
