// llama_v3 runtime on the current ggml: model loading with size classes and grouped-query
// attention, contexts with their key/value cache, the evaluation graph and the tokenizer.
//
// The graph is built in a no-allocation context and placed by a graph allocator on the CPU buffer
// type, so its memory follows the batch instead of a fixed arena that a long prompt could overflow.
#include "llama_v3.h"
#include "llama_v3-internal.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <ctime>
#include <map>
#include <queue>
#include <random>

#include <sys/mman.h>
#include <unistd.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#if defined(QLMK_CUDA)
#include "ggml-cuda.h"
#endif

// Sets the sink for the LLAMA_V3_LOG_* messages. There is one sink for the whole process, shared
// by the models and contexts in it. A null callback puts the default one back, so the stored
// pointer can be called without a check. user_data is kept as a bare pointer and must stay valid
// as long as the callback is set.
void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data) {
    llama_v3_log_global.callback = log_callback ? log_callback : llama_v3_log_callback_default;
    llama_v3_log_global.user_data = user_data;
}

namespace {

// Bounds the graph and the tensor headers of one evaluation, as buf_compute and the scheduler are
// both sized from it. Views and reshapes count too: the loop in llama_v3_eval_internal creates
// about 33 tensors per layer, so 80 layers take about 2,650. Recount when adding operations to a
// layer.
constexpr int LLAMA_V3_MAX_NODES = 8192;
constexpr size_t MiB = 1024 * 1024;

}  // namespace

// ---- tables -----------------------------------------------------------------------------------

static const std::map<e_model3, size_t> & MEM_REQ_SCRATCH1() {
    // This table and the next two only feed the "mem required" line of the loader; no buffer is
    // sized from them. They are read with at(), so a size class without an entry throws and the
    // load fails: a new class needs a row in each of the five tables.
    static std::map<e_model3, size_t> k_sizes = {
        {MODEL_3B_3, 192ull * MiB}, {MODEL_7B_3, 224ull * MiB}, {MODEL_13B_3, 256ull * MiB}, {MODEL_30B_3, 320ull * MiB},
        {MODEL_34B_3, 380ull * MiB}, {MODEL_65B_3, 448ull * MiB}, {MODEL_70B_3, 448ull * MiB},
    };
    return k_sizes;
}
static const std::map<e_model3, size_t> & MEM_REQ_EVAL() {
    static std::map<e_model3, size_t> k_sizes = {
        {MODEL_3B_3, 16ull * MiB}, {MODEL_7B_3, 20ull * MiB}, {MODEL_13B_3, 24ull * MiB}, {MODEL_30B_3, 32ull * MiB},
        {MODEL_34B_3, 38ull * MiB}, {MODEL_65B_3, 48ull * MiB}, {MODEL_70B_3, 48ull * MiB},
    };
    return k_sizes;
}
// Built anew on each call because the figures depend on the context length. The division is done
// in whole numbers before the scaling to MiB: a 7B model with n_ctx 2048 gives 2048 / 16 + 164 =
// 292 MiB.
static std::map<e_model3, size_t> MEM_REQ_SCRATCH0(int n_ctx) {
    std::map<e_model3, size_t> k_sizes = {
        {MODEL_3B_3, ((size_t)n_ctx / 16ull + 156ull) * MiB}, {MODEL_7B_3, ((size_t)n_ctx / 16ull + 164ull) * MiB},
        {MODEL_13B_3, ((size_t)n_ctx / 12ull + 184ull) * MiB}, {MODEL_30B_3, ((size_t)n_ctx / 9ull + 224ull) * MiB},
        {MODEL_34B_3, ((size_t)n_ctx / 8ull + 256ull) * MiB}, {MODEL_65B_3, ((size_t)n_ctx / 6ull + 320ull) * MiB},
        {MODEL_70B_3, ((size_t)n_ctx / 7ull + 320ull) * MiB},
    };
    return k_sizes;
}
// Bytes per batch token that do not depend on the context length. The loader adds the per-context
// figure times n_ctx and multiplies the sum by n_batch.
static const std::map<e_model3, size_t> & VRAM_REQ_SCRATCH_BASE() {
    static std::map<e_model3, size_t> k_sizes = {
        {MODEL_3B_3, 512ull * 1024}, {MODEL_7B_3, 512ull * 1024}, {MODEL_13B_3, 640ull * 1024},
        {MODEL_30B_3, 768ull * 1024}, {MODEL_34B_3, 960ull * 1024}, {MODEL_65B_3, 1360ull * 1024},
        {MODEL_70B_3, 1360ull * 1024},
    };
    return k_sizes;
}
static const std::map<e_model3, size_t> & VRAM_REQ_SCRATCH_PER_CONTEXT() {
    static std::map<e_model3, size_t> k_sizes = {
        {MODEL_3B_3, 128ull}, {MODEL_7B_3, 128ull}, {MODEL_13B_3, 160ull}, {MODEL_30B_3, 208ull},
        {MODEL_34B_3, 256ull}, {MODEL_65B_3, 320ull}, {MODEL_70B_3, 320ull},
    };
    return k_sizes;
}

// Multiplier for the scratch and eval estimates of large batches: up to 512 gives 1, 513 to 1024
// gives 2, and anything above gives 4.
int get_blas_batch_mul3(int batch) { return (batch > 512 ? (batch > 1024 ? 4 : 2) : 1); }

// Returns string literals, so the caller frees nothing. A value outside the list still gets a text
// instead of an error, which lets the loader print the header of a file with an unfamiliar type.
const char * llama_v3_ftype_name(enum llama_v3_ftype ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: return "all F32";
        case LLAMA_V3_FTYPE_MOSTLY_F16: return "mostly F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return "mostly Q2_K";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S: return "mostly Q3_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return "mostly Q3_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return "mostly Q3_K - Large";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S: return "mostly Q4_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return "mostly Q4_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S: return "mostly Q5_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return "mostly Q5_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return "mostly Q6_K";
        default: return "unknown, may not work";
    }
}

const char * llama_v3_size_text(enum e_model3 type) {
    switch (type) {
        case MODEL_3B_3: return "3B";
        case MODEL_7B_3: return "7B";
        case MODEL_13B_3: return "13B";
        case MODEL_30B_3: return "30B";
        case MODEL_34B_3: return "34B";
        case MODEL_65B_3: return "65B";
        case MODEL_70B_3: return "70B";
        default: return "";
    }
}

// The switch has no default case, so compilers that check enum switches can report a newly added
// version. The return after it serves values that match no enumerator.
static const char * llama_v3_file_version_name(llama_v3_format_version version) {
    switch (version) {
        case LLAMA_V3_FORMAT_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V3_FORMAT_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V3_FORMAT_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V3_FORMAT_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V3_FORMAT_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// ---- placement ----------------------------------------------------------------------------------

llama_v3_placement llama_v3_place(int g, int n_layer, bool low_vram) {
    // Turns the effective GPU layer count g into a placement. The last g layers go to the GPU, and
    // counts above n_layer switch on further parts one by one. With 32 layers, g = 20 gives
    // first_gpu_layer 12, so layers 12 to 31 are offloaded; g = 35 gives -3, which covers every
    // layer and sets all three offload flags.
    llama_v3_placement p{};
    p.first_gpu_layer = n_layer - g;
    p.norm = LLAMA_V3_BACKEND_CPU;
    p.output = LLAMA_V3_BACKEND_CPU;
    // The output matrix follows as soon as g exceeds the layer count. The final norm goes with it
    // unless low_vram is set, in which case it stays on the CPU.
    if (g > n_layer) {
        p.norm = low_vram ? LLAMA_V3_BACKEND_CPU : LLAMA_V3_BACKEND_GPU;
        p.output = LLAMA_V3_BACKEND_GPU_SPLIT;
    }
    // These two describe only the layers from first_gpu_layer on. The loader uses the CPU backend
    // for the layers before that, whatever is set here.
    p.layer_norms = g > 0 ? LLAMA_V3_BACKEND_GPU : LLAMA_V3_BACKEND_CPU;
    p.layer_matrices = g > 0 ? LLAMA_V3_BACKEND_GPU_SPLIT : LLAMA_V3_BACKEND_CPU;
    p.offload_norm_nodes = g > n_layer;
    p.offload_v = g > n_layer + 1;
    p.offload_kq = g > n_layer + 2;
    // The limit only caps the number shown in the log: for 32 layers it is 35, or 33 with
    // low_vram, so a request of 99 is reported as 35 or 33.
    p.limit = low_vram ? n_layer + 1 : n_layer + 3;
    p.reported = std::min(g, p.limit);
    p.vram_scratch = !low_vram;
    return p;
}

static bool llama_v3_gpu_available(int main_gpu) {
#if defined(QLMK_CUDA)
    // main_gpu is a zero-based device index, so with one device only 0 passes. A build without
    // CUDA answers false, and the loader then runs the whole model on the CPU instead of failing.
    return ggml_backend_cuda_get_device_count() > main_gpu && main_gpu >= 0;
#else
    (void)main_gpu;
    return false;
#endif
}

// ---- model loading ------------------------------------------------------------------------------

static void llama_v3_upload(struct ggml_tensor * t, const void * data, size_t size) {
    // Writes the whole tensor from offset 0 through the backend interface, so the same callback
    // serves weights in host memory and weights in a GPU buffer. The tensor must already have its
    // storage.
    ggml_backend_tensor_set(t, data, 0, size);
}

// Moves the matrix weights the CPU backend has interleaved kernels for into its repack buffer
// type, as a CPU-only model's matrices are only ever the first operand of a matrix product: those
// kernels multiply a batch several times faster than the plain layout. The source bytes (file
// mapping or heap) are released as each matrix is copied, so the weights are held once.
static void llama_v3_repack_weights(llama_v3_model & model, bool release_source) {
    // Collects the addresses of the model's tensor fields, not the tensors, so that repacking can
    // redirect the fields themselves. model.layers must not be resized while these addresses are
    // in use. tok_embeddings is left out because the graph reads it row by row with ggml_get_rows
    // and not as a matrix product.
    std::vector<ggml_tensor **> slots;
    slots.push_back(&model.output);
    for (llama_v3_layer & l : model.layers) {
        for (ggml_tensor ** t : {&l.wq, &l.wk, &l.wv, &l.wo, &l.w1, &l.w2, &l.w3}) slots.push_back(t);
    }
    // A result of 0 means no matrix was moved, so the name list below still matches the model.
    if (model.repacked.repack(slots, nullptr, release_source) == 0) return;
    // tensors_by_name holds its own copies of the tensor pointers. Without this pass it would go
    // on naming the plain matrices after the layers have switched to the repacked ones.
    for (auto & nt : model.tensors_by_name) {
        if (ggml_tensor * c = model.repacked.copy_of(nt.second)) nt.second = c;
    }
}

// Fills a newly created model from a file. The order matters: header values are checked, the
// shapes are derived from them, the contexts are created, the tensors are declared with those
// shapes, GPU storage is allocated, and only then are the bytes loaded. Failures are thrown as
// exceptions; the caller deletes the half-filled model.
static void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_vocab & vocab,
                                         int n_ctx, int n_batch, int n_gqa, float rms_norm_eps, int n_gpu_layers,
                                         int main_gpu, const float * tensor_split, const bool mul_mat_q,
                                         float rope_freq_base, float rope_freq_scale, bool low_vram,
                                         ggml_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                         llama_v3_progress_callback progress_callback,
                                         void * progress_callback_user_data) {
    (void)tensor_split;
    (void)mul_mat_q;
    model.t_start_us = ggml_time_us();
    size_t blasbatchmul = get_blas_batch_mul3(n_batch);

    // Held by a unique_ptr so that each throw below also releases the loader. It lives until the
    // end of this function, so whatever the model needs later has to be moved out of it.
    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, use_mmap));

    // The vocabulary is moved, so the loader's own copy must not be read after this. The
    // hyperparameters are copied, and the corrections below change only the model's copy.
    vocab = std::move(ml->file_loader->vocab);
    model.hparams = ml->file_loader->hparams;
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_format_version file_version = ml->file_loader->file_version;
    auto & hparams = model.hparams;

    // These checks come first because the values become divisors below: n_gqa divides n_head,
    // n_mult rounds the feed-forward size, and n_head splits n_embd into heads.
    if (n_ctx < 1) throw std::runtime_error(llama_v3_format_string("llama.cpp: context length %d is not positive", n_ctx));
    if (n_gqa < 1) throw std::runtime_error(llama_v3_format_string("llama.cpp: n_gqa %d is not positive", n_gqa));
    if (hparams.n_mult == 0) throw std::runtime_error("llama.cpp: n_mult is 0");
    if (hparams.n_head == 0) throw std::runtime_error("llama.cpp: n_head is 0");
    if (hparams.n_embd == 0 || hparams.n_embd % hparams.n_head != 0) {
        throw std::runtime_error(llama_v3_format_string("llama.cpp: n_embd %u is not a positive multiple of n_head %u",
                                                        hparams.n_embd, hparams.n_head));
    }
    // The evaluation rotates the full width of each head, so n_rot has to equal the head size:
    // n_embd 4096 with 32 heads needs n_rot 128.
    if (hparams.n_embd / hparams.n_head != hparams.n_rot) {
        throw std::runtime_error(llama_v3_format_string("llama.cpp: n_rot %u differs from n_embd / n_head = %u",
                                                        hparams.n_rot, hparams.n_embd / hparams.n_head));
    }

    {
        // The layer count is the only clue to the size class. The class selects the memory
        // estimates and, for two of the counts, also changes the grouped-query factor.
        switch (hparams.n_layer) {
            case 26: model.type = MODEL_3B_3; break;
            case 40: model.type = MODEL_13B_3; break;
            case 48:
                model.type = MODEL_34B_3;
                fprintf(stderr, "%s: Applying QLMK Patch for 34B model, setting GQA to 8\n", __func__);
                // Overrides whatever factor the caller passed, so the key matrix check below is
                // skipped for 48 layers.
                n_gqa = 8;
                break;
            case 60: model.type = MODEL_30B_3; break;
            case 80:
                model.type = MODEL_65B_3;
                // Both the 65B and the 70B shape have 80 layers, and n_mult tells them apart here:
                // 4096 selects a factor of 8, while 256 and 5504 leave the caller's value alone.
                if (hparams.n_mult != 5504 && hparams.n_mult > 4095) {
                    fprintf(stderr, "%s: Applying QLMK Patch for 70B model, setting GQA to 8\n", __func__);
                    n_gqa = 8;
                }
                break;
            default:
                // Fewer than 32 layers, other than 26, are treated as 7B, and so are exactly 32.
                // Any other count not listed, such as 36, leaves the type unset and is refused
                // below.
                if (hparams.n_layer < 32) {
                    model.type = MODEL_7B_3;
                } else if (hparams.n_layer == 32) {
                    model.type = MODEL_7B_3;
                }
                break;
        }
        // Stops here with a clear message; otherwise the table lookups with at() further down
        // would throw one that says nothing about the layer count.
        if (model.type == MODEL_UNKNOWN_3) {
            throw std::runtime_error(
                llama_v3_format_string("llama.cpp: a model of %u layers has no known size", hparams.n_layer));
        }
        // The context length comes from the caller, not from the file. It is stored in the model,
        // so each context created on this model gets the same length.
        hparams.n_ctx = n_ctx;

        // The file does not store the key/value heads, but its key matrix shows them: with the
        // default factor, take it from there (a file of 4 key/value heads for 32 query heads).
        if (n_gqa == 1) {
            // Layer 0 stands for all layers, since every key and value matrix is later requested
            // with the same n_embd_gqa. If the tensor is not in the file, the factor stays 1.
            auto it = ml->tensors_map.name_to_idx.find("layers.0.attention.wk.weight");
            if (it != ml->tensors_map.name_to_idx.end()) {
                const auto & wk = ml->tensors_map.tensors[it->second];
                // ne[1] is the number of rows, which is the combined width of the key heads. With
                // n_embd 4096 and 512 rows the factor becomes 8. A square matrix fails the "less
                // than" test and keeps the factor 1, and a row count that does not divide n_embd
                // is ignored.
                if (wk.ne.size() == 2 && wk.ne[1] != 0 && wk.ne[1] < hparams.n_embd && hparams.n_embd % wk.ne[1] == 0) {
                    n_gqa = (int)(hparams.n_embd / wk.ne[1]);
                    LLAMA_V3_LOG_INFO("%s: key matrix of %u rows: n_gqa = %d\n", __func__, wk.ne[1], n_gqa);
                }
            }
        }

        // LLaMAv2: the file does not tell the key/value heads
        if (hparams.n_head % n_gqa != 0) {
            throw std::runtime_error(llama_v3_format_string(
                "llama.cpp: n_head %u is not a multiple of n_gqa %d (hparams.n_head %% n_gqa == 0)", hparams.n_head, n_gqa));
        }
        // The check above makes this division exact and the result at least 1, so n_head /
        // n_head_kv gives n_gqa back wherever it is needed later: 32 heads with a factor of 8 give
        // 4 key/value heads.
        hparams.n_head_kv = hparams.n_head / n_gqa;
        // Runs only once n_gqa is final, as the factor may come from the caller, from the layer
        // count or from the key matrix. It also has to come before n_ff is computed, because
        // f_ffn_mult enters that formula.
        if (model.type == MODEL_65B_3 && n_gqa == 8) {
            LLAMA_V3_LOG_WARN("%s: warning: assuming 70B model based on GQA == %d\n", __func__, n_gqa);
            model.type = MODEL_70B_3;
            hparams.f_ffn_mult = 1.3f;  // from the params.json of the 70B model
        }
        hparams.f_rms_norm_eps = rms_norm_eps;
        hparams.rope_freq_base = rope_freq_base;
        hparams.rope_freq_scale = rope_freq_scale;
    }

    // ref: https://github.com/facebookresearch/llama/blob/6c7fe276574e78057f917549435a2554000a876d/llama/model.py#L194-L199
    const uint32_t n_ff_raw = 2 * (4 * hparams.n_embd) / 3;
    const uint32_t n_ff_mult = (uint32_t)(hparams.f_ffn_mult * (float)n_ff_raw);
    // Rounds up to a multiple of n_mult. For the 70B shape, n_embd 8192 gives 2 * 32768 / 3 =
    // 21845, times 1.3 is 28398, and with n_mult 4096 that rounds up to 7 * 4096 = 28672. The
    // result must match the file, since w1, w2 and w3 are requested with it.
    const uint32_t n_ff = ((n_ff_mult + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;
    // Width of one position's keys or values across all key/value heads: 4096 / (32 / 4) = 512.
    // The cache and the evaluation use the same formula, so all three places must change together.
    const uint32_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);

    {
        LLAMA_V3_LOG_INFO("%s: format     = %s\n", __func__, llama_v3_file_version_name(file_version));
        LLAMA_V3_LOG_INFO("%s: n_vocab    = %u\n", __func__, hparams.n_vocab);
        LLAMA_V3_LOG_INFO("%s: n_ctx      = %u\n", __func__, hparams.n_ctx);
        LLAMA_V3_LOG_INFO("%s: n_embd     = %u\n", __func__, hparams.n_embd);
        LLAMA_V3_LOG_INFO("%s: n_mult     = %u\n", __func__, hparams.n_mult);
        LLAMA_V3_LOG_INFO("%s: n_head     = %u\n", __func__, hparams.n_head);
        LLAMA_V3_LOG_INFO("%s: n_head_kv  = %u\n", __func__, hparams.n_head_kv);
        LLAMA_V3_LOG_INFO("%s: n_layer    = %u\n", __func__, hparams.n_layer);
        LLAMA_V3_LOG_INFO("%s: n_rot      = %u\n", __func__, hparams.n_rot);
        LLAMA_V3_LOG_INFO("%s: n_gqa      = %u\n", __func__, hparams.n_head / hparams.n_head_kv);
        LLAMA_V3_LOG_INFO("%s: rnorm_eps  = %.1e\n", __func__, hparams.f_rms_norm_eps);
        LLAMA_V3_LOG_INFO("%s: n_ff       = %u\n", __func__, n_ff);
        LLAMA_V3_LOG_INFO("%s: freq_base  = %.1f\n", __func__, hparams.rope_freq_base);
        LLAMA_V3_LOG_INFO("%s: freq_scale = %g\n", __func__, hparams.rope_freq_scale);
        LLAMA_V3_LOG_INFO("%s: ftype      = %u (%s)\n", __func__, hparams.ftype, llama_v3_ftype_name(hparams.ftype));
        LLAMA_V3_LOG_INFO("%s: model size = %s\n", __func__, llama_v3_size_text(model.type));
    }

    // The quantized blocks of 'ggjt' v1/v2 files differ from today's: such a file cannot be read
    // as today's blocks, so it is refused instead of producing garbage.
    const bool old_quant_v1 = file_version < LLAMA_V3_FORMAT_GGJT_V2 && hparams.ftype != LLAMA_V3_FTYPE_ALL_F32 &&
                              hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_F16 && hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0;
    const bool old_quant_v2 = file_version < LLAMA_V3_FORMAT_GGJT_V3 &&
                              (hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
                               hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0);
    // Both hints go straight to standard output and not through the log callback. The refusal
    // itself is the exception thrown below.
    if (old_quant_v1) printf("\nthis format is no longer supported (see https://github.com/ggerganov/llama.cpp/pull/1405)");
    if (old_quant_v2) printf("\nthis format is no longer supported (see https://github.com/ggerganov/llama.cpp/pull/1508)");
    bool old_blocks = old_quant_v1 || old_quant_v2;
    // Looks at the tensors themselves as well, so a file of an older format is caught by any
    // quantized tensor in it, even when the type in its header says F32 or F16.
    for (const llama_v3_load_tensor & lt : ml->tensors_map.tensors) {
        if (file_version < LLAMA_V3_FORMAT_GGJT_V3 && ggml_is_quantized(lt.type)) old_blocks = true;
    }
    // A vocabulary-only load may go on, since it reads no tensor blocks.
    if (old_blocks && !vocab_only) {
        throw std::runtime_error(llama_v3_format_string(
            "llama.cpp: quantized tensors of a %s file have the block layout of their time; this runtime reads "
            "ggjt v3 blocks only",
            llama_v3_file_version_name(file_version)));
    }

    // From here on a vocabulary-only model has no ggml context, layers or named tensors. Its
    // tokenizer and hyperparameters are usable; evaluation is refused because its context gets no
    // cache.
    if (vocab_only) return;

    size_t ctx_size;
    size_t mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    LLAMA_V3_LOG_INFO("%s: ggml ctx size = %7.2f MB\n", __func__, ctx_size / 1024.0 / 1024.0);

    // A GPU is used when the build has one and the machine shows one; else the CPU runs it all.
    const bool gpu = n_gpu_layers > 0 && llama_v3_gpu_available(main_gpu);
    if (n_gpu_layers > 0 && !gpu) {
        LLAMA_V3_LOG_INFO("%s: no GPU is available; the CPU runs all %u layers\n", __func__, hparams.n_layer);
    }
    // g is the count that really applies. The code below uses it in place of n_gpu_layers, so a
    // machine without a usable GPU gets the same placement as a request for 0 layers.
    const int g = gpu ? n_gpu_layers : 0;
    model.placement = llama_v3_place(g, (int)hparams.n_layer, low_vram);
    const llama_v3_placement & place = model.placement;

    {
        // The ggml context is created inside this buffer, so the buffer must stay alive and
        // unmoved for as long as model.ctx is in use.
        model.buf.resize(ctx_size);
        if (use_mlock) {
            model.mlock_buf.init(model.buf.addr);
            model.mlock_buf.grow_to(model.buf.size);
        }
        // With memory mapping the last field is true: the context then holds only tensor headers
        // and reserves no space for weights. Without mapping the weights are allocated inside the
        // buffer too.
        struct ggml_init_params params = {model.buf.size, model.buf.addr, ml->use_mmap};
        model.ctx = ggml_init(params);
        if (!model.ctx) throw std::runtime_error(llama_v3_format_string("ggml_init() failed"));
        if (gpu) {
            // A headers-only context with room for every tensor in the file plus one spare. The
            // buffer pointer is null, so ggml allocates and frees this memory itself. The weights
            // get their GPU storage later, in one allocation.
            struct ggml_init_params gp = {ggml_tensor_overhead() * (ml->tensors_map.tensors.size() + 1), nullptr, true};
            model.ctx_gpu = ggml_init(gp);
            if (!model.ctx_gpu) throw std::runtime_error(llama_v3_format_string("ggml_init() failed"));
            LLAMA_V3_LOG_INFO("%s: using CUDA for GPU acceleration\n", __func__);
        }
    }

    // The loader creates its tensors in these contexts, so both must be set before the first
    // get_tensor call. The GPU context stays null in a CPU-only load.
    ml->ggml_ctx = model.ctx;
    ml->ggml_ctx_gpu = model.ctx_gpu;

    const uint32_t n_embd = hparams.n_embd;
    const uint32_t n_layer = hparams.n_layer;
    const uint32_t n_vocab = hparams.n_vocab;
    size_t vram_weights = 0;
    {
        // Shapes are given in ggml order, row length first. The embedding table stays on the CPU
        // for every placement, while the norm and output follow the placement computed above.
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab}, LLAMA_V3_BACKEND_CPU);
        model.norm = ml->get_tensor("norm.weight", {n_embd}, place.norm);
        model.output = ml->get_tensor("output.weight", {n_embd, n_vocab}, place.output);
        // vram_weights is pure bookkeeping: it is subtracted from the host estimate and added to
        // the VRAM total in the log.
        if (place.norm != LLAMA_V3_BACKEND_CPU) vram_weights += ggml_nbytes(model.norm);
        if (place.output != LLAMA_V3_BACKEND_CPU) vram_weights += ggml_nbytes(model.output);

        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            // The cast to int matters, because first_gpu_layer is negative when more layers are
            // requested than the model has. An unsigned comparison would turn -3 into a huge
            // number and keep every layer on the CPU. With g = 0 it equals n_layer and no layer
            // matches.
            const bool on_gpu = (int)i >= place.first_gpu_layer;
            const llama_v3_backend bn = on_gpu ? place.layer_norms : LLAMA_V3_BACKEND_CPU;
            const llama_v3_backend bm = on_gpu ? place.layer_matrices : LLAMA_V3_BACKEND_CPU;
            auto & layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);
            layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", {n_embd}, bn);
            layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", {n_embd, n_embd}, bm);
            // Keys and values have n_embd_gqa rows instead of n_embd, so several query heads share
            // one key/value head. wq and wo keep the full width.
            layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", {n_embd, n_embd_gqa}, bm);
            layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", {n_embd, n_embd_gqa}, bm);
            layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", {n_embd, n_embd}, bm);
            layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", {n_embd}, bn);
            layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", {n_embd, n_ff}, bm);
            layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", {n_ff, n_embd}, bm);
            layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", {n_embd, n_ff}, bm);
            if (on_gpu) {
                for (ggml_tensor * t : {layer.attention_norm, layer.wq, layer.wk, layer.wv, layer.wo, layer.ffn_norm,
                                        layer.w1, layer.w2, layer.w3}) {
                    vram_weights += ggml_nbytes(t);
                }
            }
        }
    }

    ml->done_getting_tensors();

    {
        // The state formula counts two caches at 2 bytes per element, and the scale doubles it for
        // F32. With 32 layers, n_ctx 2048 and n_embd_gqa 4096 it gives 2 * 32 * 2048 * 4096 * 2
        // bytes = 1024 MiB. These are figures for the log; the cache itself is allocated with the
        // context.
        const size_t scale = memory_type == GGML_TYPE_F32 ? 2 : 1;
        const size_t mem_required = ctx_size + mmapped_size - vram_weights +
                                    (MEM_REQ_SCRATCH0(hparams.n_ctx).at(model.type) + MEM_REQ_SCRATCH1().at(model.type) +
                                     MEM_REQ_EVAL().at(model.type)) * blasbatchmul;
        const size_t mem_required_state = scale * 2 * (size_t)n_layer * hparams.n_ctx * n_embd_gqa * 2;
        LLAMA_V3_LOG_INFO("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", __func__, mem_required / 1024.0 / 1024.0,
                          mem_required_state / 1024.0 / 1024.0);

        size_t vram_scratch = 0;
        if (low_vram) {
            LLAMA_V3_LOG_INFO("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", __func__);
        } else {
            const size_t base = VRAM_REQ_SCRATCH_BASE().at(model.type);
            const size_t per_ctx = VRAM_REQ_SCRATCH_PER_CONTEXT().at(model.type);
            // For a 7B model with n_ctx 2048 and n_batch 512 this is 512 * (524288 + 128 * 2048)
            // bytes = 384 MiB. The value is only reported.
            vram_scratch = (size_t)n_batch * (base + per_ctx * hparams.n_ctx);
            if (g > 0) {
                LLAMA_V3_LOG_INFO("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for the scratch buffer\n",
                                  __func__, base / 1024, per_ctx, (vram_scratch + MiB - 1) / MiB);
            }
        }
        LLAMA_V3_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, std::min(g, (int)n_layer));
        if (g > (int)n_layer) LLAMA_V3_LOG_INFO("%s: offloading non-repeating layers to GPU\n", __func__);
        size_t vram_kv = 0;
        if (low_vram) {
            if (g > (int)n_layer + 1) LLAMA_V3_LOG_INFO("%s: cannot offload v cache to GPU due to low VRAM option\n", __func__);
            if (g > (int)n_layer + 2) LLAMA_V3_LOG_WARN("%s: cannot offload k cache to GPU due to low VRAM option\n", __func__);
        } else {
            if (g > (int)n_layer + 1) {
                LLAMA_V3_LOG_INFO("%s: offloading v cache to GPU\n", __func__);
                vram_kv += (size_t)n_embd_gqa * n_layer * hparams.n_ctx * 2;
            }
            if (g > (int)n_layer + 2) {
                LLAMA_V3_LOG_INFO("%s: offloading k cache to GPU\n", __func__);
                vram_kv += (size_t)n_embd_gqa * n_layer * hparams.n_ctx * 2;
            }
        }
        LLAMA_V3_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", __func__, place.reported, (int)n_layer + 3);
        LLAMA_V3_LOG_INFO("%s: total VRAM used: %zu MB\n", __func__, (vram_weights + vram_scratch + vram_kv + MiB - 1) / MiB);
    }

    // populate tensors_by_name
    for (llama_v3_load_tensor & lt : ml->tensors_map.tensors) model.tensors_by_name.emplace_back(lt.name, lt.ggml_tensor);

#if defined(QLMK_CUDA)
    if (model.ctx_gpu) {
        // Gives every tensor of the GPU context its storage. This has to happen before
        // load_all_data, as until then these tensors have headers but no memory to copy into.
        model.buf_gpu = ggml_backend_alloc_ctx_tensors_from_buft(model.ctx_gpu, ggml_backend_cuda_buffer_type(main_gpu));
        if (!model.buf_gpu) throw std::runtime_error("llama.cpp: cannot allocate the GPU weights");
    }
#endif

    // The lock object is passed only when locking was requested; a null pointer tells the loader
    // that there is nothing to lock.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : NULL,
                      llama_v3_upload);
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);

    // With memory mapping the tensors refer to the mapped file. The loader is destroyed when this
    // function returns, so the model has to take over the mapping or its weights would go with it.
    model.mapping = std::move(ml->mapping);
    // A CPU-only model's matrices go to the interleaved layout at its first evaluation (adapters
    // are summed into the plain layout before it); locked memory stays as it is.
    model.repack_on_first_eval = !model.ctx_gpu;
    model.repack_release_source = !use_mlock;
    // loading time will be recalculated after the first eval, so
    // we take page faults deferred by mmap() into consideration
    model.t_load_us = ggml_time_us() - model.t_start_us;
}

// ---- exported functions -------------------------------------------------------------------------

struct llama_v3_context_params llama_v3_context_default_params() {
    // The values are positional and the names beside them are only comments, so the order must
    // follow the struct declaration. Three defaults have side effects: the seed 0xFFFFFFFF stands
    // for the current time, n_gqa 1 lets the loader derive the factor from the key matrix, and
    // f16_kv permits the fused attention for long batches.
    struct llama_v3_context_params result = {
        /*.seed                        =*/0xFFFFFFFF,
        /*.n_ctx                       =*/512,
        /*.n_batch                     =*/512,
        /*.n_gqa                       =*/1,
        /*.rms_norm_eps                =*/5e-6f,
        /*.gpu_layers                  =*/0,
        /*.main_gpu                    =*/0,
        /*.tensor_split                =*/nullptr,
        /*.rope_freq_base              =*/10000.0f,
        /*.rope_freq_scale             =*/1.0f,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
        /*.low_vram                    =*/false,
        /*.mul_mat_q                   =*/false,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
    };
    return result;
}

struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params() {
    struct llama_v3_model_quantize_params result = {0, LLAMA_V3_FTYPE_MOSTLY_Q5_1, false, true};
    return result;
}

int llama_v3_max_devices() { return LLAMA_V3_MAX_DEVICES; }
bool llama_v3_mmap_supported() { return true; }
bool llama_v3_mlock_supported() { return true; }

void llama_v3_backend_init(bool numa) {
    ggml_time_init();
    {
        // Creating and freeing an empty context makes ggml run its one-time setup before any model
        // is loaded.
        struct ggml_init_params params = {0, NULL, false};
        struct ggml_context * ctx = ggml_init(params);
        ggml_free(ctx);
    }
    if (numa) ggml_numa_init(GGML_NUMA_STRATEGY_DISTRIBUTE);
}
void llama_v3_backend_free() {}
int64_t llama_v3_time_us() { return ggml_time_us(); }

// Turns the exceptions of the loader into a log message and a null result. The model starts as
// null, so the delete in the handler is also correct when the allocation itself fails.
struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model, struct llama_v3_context_params params) {
    ggml_time_init();
    llama_v3_model * model = nullptr;
    // Used only for the memory estimate. The real cache type is chosen from the params given to
    // llama_v3_new_context_with_model.
    ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
    try {
        model = new llama_v3_model;
        llama_v3_model_load_internal(path_model, *model, model->vocab, params.n_ctx, params.n_batch, params.n_gqa,
                                     params.rms_norm_eps, params.n_gpu_layers, params.main_gpu, params.tensor_split,
                                     params.mul_mat_q, params.rope_freq_base, params.rope_freq_scale, params.low_vram,
                                     memory_type, params.use_mmap, params.use_mlock, params.vocab_only,
                                     params.progress_callback, params.progress_callback_user_data);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", err.what());
        LLAMA_V3_LOG_ERROR("%s: failed to load model\n", __func__);
        delete model;
        return nullptr;
    }
    return model;
}

// Contexts evaluate with the weights and vocabulary of this model, so free the contexts created on
// it first.
void llama_v3_free_model(struct llama_v3_model * model) { delete model; }

// Creates the state for one sequence: random generator, key/value cache, output buffers and the
// machinery that runs the graph. A null model or any failure gives null, and the partly built
// context is deleted. Several contexts may share one model.
struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                          struct llama_v3_context_params params) {
    if (!model) return nullptr;
    llama_v3_context * ctx = nullptr;
    try {
        ctx = new llama_v3_context(*model);
        // The seed is resolved to seconds, so contexts created within the same second start with
        // the same random sequence. params is a by-value copy and the caller's struct does not
        // change.
        if (params.seed == 0xFFFFFFFF) params.seed = (uint32_t)time(NULL);
        ctx->rng = std::mt19937(params.seed);
        ctx->logits_all = params.logits_all;
        // Such a context can tokenize but has no cache, and llama_v3_eval_internal recognizes it
        // by the null cache context.
        if (params.vocab_only) return ctx;

        const auto & hparams = ctx->model.hparams;
        const ggml_type wtype = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
        const int64_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
        // Elements in each of the two caches. With 32 layers, n_ctx 2048 and n_embd_gqa 512 that
        // is 33,554,432 elements, or 64 MiB per cache in half precision.
        const int64_t n_elements = n_embd_gqa * (int64_t)hparams.n_layer * (int64_t)hparams.n_ctx;
        const llama_v3_placement & place = ctx->model.placement;
        auto & cache = ctx->kv_self;
        // Keys and values share one context and one buffer, so either of the two flags moves both
        // to the GPU.
        const bool kv_gpu = ctx->model.ctx_gpu != nullptr && (place.offload_v || place.offload_kq);
        // On the GPU this buffer holds just the two tensor headers and some slack. On the CPU it
        // holds the data as well, with 2 MiB on top for headers and alignment.
        cache.buf.resize(kv_gpu ? 2 * ggml_tensor_overhead() + 1024
                                : 2u * (size_t)n_elements * ggml_type_size(wtype) + 2u * MiB);
        cache.n = 0;
        struct ggml_init_params kp = {cache.buf.size, cache.buf.addr, kv_gpu};
        cache.ctx = ggml_init(kp);
        if (!cache.ctx) {
            LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "kv_cache_init");
            LLAMA_V3_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", __func__);
            delete ctx;
            return nullptr;
        }
        // Both caches are flat tensors without a shape of their own. The layout is defined by the
        // views in llama_v3_eval_internal: keys lie position after position, while values are
        // stored transposed.
        cache.k = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
        cache.v = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
        ggml_set_name(cache.k, "cache_k");
        ggml_set_name(cache.v, "cache_v");
#if defined(QLMK_CUDA)
        if (kv_gpu) {
            cache.gpu_buf = ggml_backend_alloc_ctx_tensors_from_buft(cache.ctx, ggml_backend_cuda_buffer_type(params.main_gpu));
            if (!cache.gpu_buf) throw std::runtime_error("cannot allocate the cache on the GPU");
        }
#endif
        {
            const size_t memory_size = ggml_nbytes(cache.k) + ggml_nbytes(cache.v);
            LLAMA_V3_LOG_INFO("%s: kv self size  = %7.2f MB\n", __func__, memory_size / 1024.0 / 1024.0);
        }
        const size_t n_vocab = hparams.n_vocab;
        // Reserved but not filled. A batch never exceeds n_ctx positions, so later resizes stay
        // within this capacity and the pointer from llama_v3_get_logits does not move. The
        // capacity also enters llama_v3_get_state_size.
        ctx->logits.reserve(params.logits_all ? n_vocab * hparams.n_ctx : n_vocab);
        // A non-empty vector is what tells the evaluation to copy the embeddings out, so there is
        // no separate flag.
        if (params.embedding) ctx->embedding.resize(hparams.n_embd);

        // Holds tensor headers and the graph structure only, never tensor data. Its size is fixed,
        // and the same memory is used again for every evaluation.
        ctx->buf_compute.resize(ggml_tensor_overhead() * LLAMA_V3_MAX_NODES +
                                ggml_graph_overhead_custom(LLAMA_V3_MAX_NODES, false));
        // A CPU-only model needs just a graph allocator, since the evaluation computes the graph
        // itself with its own thread pool. With GPU weights a scheduler splits the graph across
        // backends. The evaluation tells the two cases apart by whether sched is set.
        if (ctx->model.ctx_gpu == nullptr) {
            ctx->galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        } else {
#if defined(QLMK_CUDA)
            ctx->backends.push_back(ggml_backend_cuda_init(params.main_gpu));
#endif
            // The CPU goes last because the scheduler ranks backends by their position and expects
            // the CPU at the end as the fallback.
            ctx->backends.push_back(ggml_backend_cpu_init());
            ctx->sched = ggml_backend_sched_new(ctx->backends.data(), nullptr, (int)ctx->backends.size(),
                                                LLAMA_V3_MAX_NODES, false, true);
        }
    } catch (const std::exception & e) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, e.what());
        delete ctx;
        return nullptr;
    }
    return ctx;
}

struct llama_v3_context * llama_v3_init_from_file(const char * path_model, struct llama_v3_context_params params) {
    struct llama_v3_model * model = llama_v3_load_model_from_file(path_model, params);
    if (!model) return nullptr;
    struct llama_v3_context * ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        // Nothing else can reach the model: free it with the failed context.
        llama_v3_free_model(model);
        return nullptr;
    }
    // The caller only gets the context and never sees the model pointer, so the context is marked
    // as the model's owner.
    ctx->model_owner = true;
    return ctx;
}

void llama_v3_free(struct llama_v3_context * ctx) { delete ctx; }

// This is n_past plus the batch size of the last successful evaluation, not a high-water mark.
// Evaluating again from an earlier position lowers it.
int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx) { return ctx->kv_self.n; }

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed) {
    if (seed == 0xFFFFFFFF) seed = (uint32_t)time(NULL);
    ctx->rng.seed(seed);
}

size_t llama_v3_get_state_size(const struct llama_v3_context * ctx) {
    // fixed fields: generator length and text, logits capacity and count, embedding length, cache
    // size and position count: 8 + 65,536 + 8 + 8 + 8 + 8 + 4 = 65,580 bytes
    const size_t s_rng = 8 + 64 * 1024 + 8 + 8 + 8 + 8 + 4;
    // Uses the capacity of the logits rather than their current size, so the answer is the same
    // before and after an evaluation. With room for 32,000 logits and no embeddings it is 65,580 +
    // 128,000 bytes plus the cache buffer, whose slack is counted too.
    return s_rng + ctx->logits.capacity() * sizeof(float) + ctx->embedding.size() * sizeof(float) + ctx->kv_self.buf.size;
}

// ---- evaluation -----------------------------------------------------------------------------------

static bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                                   int n_tokens, int n_past, int n_threads, const char * cgraph_fname) {
    (void)cgraph_fname;
    // Exactly one of the two inputs must be given; both or neither is refused. Each check up to
    // the token loop comes before any graph work, so a refused call leaves the cache and the
    // previous logits as they were.
    if ((tokens == nullptr) == (embd == nullptr)) return false;
    if (n_tokens < 1 || n_past < 0 || n_threads < 1) return false;
    if (!lctx.kv_self.ctx) return false;

    const int N = n_tokens;
    const auto & model = lctx.model;
    const auto & hparams = model.hparams;
    const auto & kv_self = lctx.kv_self;

    const int n_embd = (int)hparams.n_embd;
    const int n_layer = (int)hparams.n_layer;
    const int n_ctx = (int)hparams.n_ctx;
    const int n_head = (int)hparams.n_head;
    const int n_head_kv = (int)hparams.n_head_kv;
    const int n_embd_head = n_embd / n_head;
    const int n_vocab = (int)hparams.n_vocab;
    const int n_embd_gqa = n_embd / (n_head / n_head_kv);
    if (n_embd_head != (int)hparams.n_rot) return false;
    // The cache holds n_ctx positions: a batch that would run past it is refused, not written.
    if ((int64_t)n_past + N > n_ctx) {
        LLAMA_V3_LOG_ERROR("%s: positions %d..%d do not fit in the context of %d\n", __func__, n_past,
                           n_past + N - 1, n_ctx);
        return false;
    }
    // Token ids are row numbers into the embedding table, so an id outside the vocabulary would
    // read beyond it. The whole batch is checked before anything is computed.
    if (tokens) {
        for (int i = 0; i < N; ++i) {
            if (tokens[i] < 0 || tokens[i] >= n_vocab) {
                LLAMA_V3_LOG_ERROR("%s: token id %d is outside the vocabulary of %d\n", __func__, tokens[i], n_vocab);
                return false;
            }
        }
    }

    if (model.repack_on_first_eval) {
        // Contexts that share a model may reach this point at the same time. One of them repacks
        // while the others wait, so none builds a graph with matrices that are still being
        // replaced.
        std::call_once(model.repack_once, [&model]() {
            // The model is created writable; only the evaluation sees it as const.
            llama_v3_repack_weights(const_cast<llama_v3_model &>(model), model.repack_release_source);
        });
    }

    // Taken after the repacking, so that one-time cost is not counted as evaluation time. It shows
    // up in the load time instead, which the callers measure after the first evaluation.
    const int64_t t_start_us = ggml_time_us();
    const float freq_base = hparams.rope_freq_base;
    const float freq_scale = hparams.rope_freq_scale;
    const float rms_norm_eps = hparams.f_rms_norm_eps;
    const llama_v3_placement & place = model.placement;
    (void)place;

    // The graph is rebuilt for every call in the same memory. The last field keeps ggml from
    // allocating data here, so tensors have no storage until the allocator runs further down.
    // ggml_free ends the context but leaves the buffer to lctx.
    struct ggml_init_params params = {lctx.buf_compute.size(), lctx.buf_compute.data(), true};
    struct ggml_context * ctx0 = ggml_init(params);
    if (!ctx0) return false;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, LLAMA_V3_MAX_NODES, false);

    struct ggml_tensor * cur;
    struct ggml_tensor * inpL;
    struct ggml_tensor * inp_tokens = nullptr;
    struct ggml_tensor * inp_embd = nullptr;
    if (tokens) {
        inp_tokens = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        ggml_set_name(inp_tokens, "inp_tokens");
        // Marking a tensor as input makes the allocator give it storage that can be filled before
        // the graph runs. The same is done for the positions and the mask.
        ggml_set_input(inp_tokens);
        inpL = ggml_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = inp_embd = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N);
        ggml_set_name(inpL, "inp_embd");
        ggml_set_input(inpL);
    }
    struct ggml_tensor * KQ_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    ggml_set_name(KQ_pos, "KQ_pos");
    ggml_set_input(KQ_pos);
    // A batch of prompt size on the CPU with a half-precision cache takes the attention as one fused
    // operation (its mask is half precision); otherwise products and a softmax, whose value product
    // reads the transposed cache as it lies (the fused form would first gather it, a copy that
    // outweighs what it saves for a few rows).
    const bool flash = !lctx.sched && N >= 32 && kv_self.k->type == GGML_TYPE_F16 && kv_self.v->type == GGML_TYPE_F16;
    // Row i (position n_past + i) sees the cached positions 0..n_past + i.
    struct ggml_tensor * KQ_mask = nullptr;
    struct ggml_tensor * KQ_mask_f16 = nullptr;
    // Only one of the two masks is created and the other pointer stays null, so the code that
    // fills the mask has to branch on the same flag. Each row has one column per cached position,
    // new ones included.
    if (flash) {
        KQ_mask_f16 = ggml_new_tensor_2d(ctx0, GGML_TYPE_F16, n_past + N, N);
        ggml_set_name(KQ_mask_f16, "KQ_mask");
        ggml_set_input(KQ_mask_f16);
    } else {
        KQ_mask = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_past + N, N);
        ggml_set_name(KQ_mask, "KQ_mask");
        ggml_set_input(KQ_mask);
    }

    // One over the square root of the head size: 4096 / 32 = 128 gives about 0.088.
    const float KQ_scale = 1.0f / sqrtf(float(n_embd) / n_head);
    // 2 bytes for a half-precision cache and 4 for F32. It serves the offsets into both caches,
    // which is valid because they are created with the same type.
    const size_t esize = ggml_element_size(kv_self.k);

    for (int il = 0; il < n_layer; ++il) {
        ggml_format_name(inpL, "layer_inp_%d", il);
        // Kept for the residual connection: the attention result is added to this unnormalized
        // input.
        struct ggml_tensor * inpSA = inpL;

        // norm
        cur = ggml_rms_norm(ctx0, inpL, rms_norm_eps);
        ggml_set_name(cur, "rms_norm_0");
        cur = ggml_mul(ctx0, cur, model.layers[il].attention_norm);
        ggml_set_name(cur, "attention_norm_0");

        // self-attention
        {
            // The weight is the first operand in every matrix product of this graph. The repacked
            // layout is only usable in that place, so keep the order.
            struct ggml_tensor * tmpk = ggml_mul_mat(ctx0, model.layers[il].wk, cur);
            ggml_set_name(tmpk, "tmpk");
            struct ggml_tensor * tmpq = ggml_mul_mat(ctx0, model.layers[il].wq, cur);
            ggml_set_name(tmpq, "tmpq");

            // Rotates the keys by their absolute positions from KQ_pos. There are n_head_kv heads
            // here but n_head for the queries. The extrapolation factor of 0.0 turns YaRN off, so
            // only freq_base and freq_scale shape the rotation.
            struct ggml_tensor * Kcur = ggml_rope_ext_inplace(ctx0, ggml_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, N),
                                                              KQ_pos, nullptr, n_embd_head, 0, 0, freq_base, freq_scale,
                                                              0.0f, 1.0f, 32.0f, 1.0f);
            ggml_set_name(Kcur, "Kcur");
            // Queries need the same rotation settings as the keys, cached ones included. Only then
            // does a score depend on the distance between two positions, so the settings must not
            // change while a cache is in use.
            struct ggml_tensor * Qcur = ggml_rope_ext_inplace(ctx0, ggml_reshape_3d(ctx0, tmpq, n_embd_head, n_head, N),
                                                              KQ_pos, nullptr, n_embd_head, 0, 0, freq_base, freq_scale,
                                                              0.0f, 1.0f, 32.0f, 1.0f);
            ggml_set_name(Qcur, "Qcur");

            // store key and value to memory
            {
                struct ggml_tensor * tmpv = ggml_mul_mat(ctx0, model.layers[il].wv, cur);
                ggml_set_name(tmpv, "tmpv");
                // Transposed so that each row of the value cache holds one component over all
                // positions. The value product below can then read the cache without rearranging
                // it.
                struct ggml_tensor * Vcur = ggml_transpose(ctx0, ggml_reshape_2d(ctx0, tmpv, n_embd_gqa, N));
                ggml_set_name(Vcur, "Vcur");

                // Keys of one layer lie together, one row per position. With 2-byte elements,
                // n_embd_gqa 512 and n_ctx 2048, layer 1 at n_past 10 starts at 2 * 512 * (2048 +
                // 10) = 2,107,392 bytes.
                struct ggml_tensor * k = ggml_view_1d(ctx0, kv_self.k, (int64_t)N * n_embd_gqa,
                                                      esize * n_embd_gqa * ((size_t)il * n_ctx + n_past));
                ggml_set_name(k, "k");
                // A window of N columns in rows that are n_ctx elements apart, starting at column
                // n_past of this layer's block. With the same numbers it starts at 2 * (2048 * 512
                // + 10) = 2,097,172 bytes.
                struct ggml_tensor * v = ggml_view_2d(ctx0, kv_self.v, N, n_embd_gqa, esize * n_ctx,
                                                      esize * ((size_t)il * n_ctx * n_embd_gqa + n_past));
                ggml_set_name(v, "v");

                // important: storing RoPE-ed version of K in the KV cache!
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
                // Both copies are added to the graph before the views that read the cache are
                // built. Those views refer to the cache tensors and not to the copies, so the node
                // order alone makes the writes come first. Moving this down would let the
                // attention read old cells.
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
            }

            // Changes the axes from head size, heads, positions to head size, positions, heads, so
            // that the products below run per head.
            struct ggml_tensor * Q = ggml_permute(ctx0, Qcur, 0, 2, 1, 3);
            ggml_set_name(Q, "Q");
            // Covers positions 0 to n_past + N - 1, so the keys just stored are included. The
            // strides alone split each stored row into heads, and no data is copied.
            struct ggml_tensor * K = ggml_view_3d(ctx0, kv_self.k, n_embd_head, n_past + N, n_head_kv, esize * n_embd_gqa,
                                                  esize * n_embd_head, esize * n_embd_gqa * n_ctx * (size_t)il);
            ggml_set_name(K, "K");

            if (flash) {
                // Fused attention over the cache: the value heads it needs row-major, gathered
                // from the transposed value cache (a small copy next to the products it saves).
                struct ggml_tensor * Vt = ggml_view_3d(ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv, esize * n_ctx,
                                                       esize * n_ctx * n_embd_head, esize * n_ctx * n_embd_gqa * (size_t)il);
                // The permuted view has its rows scattered over the cache, so ggml_cont writes
                // them out contiguously.
                struct ggml_tensor * V = ggml_cont(ctx0, ggml_permute(ctx0, Vt, 1, 0, 2, 3));
                ggml_set_name(V, "V");
                struct ggml_tensor * KQV = ggml_flash_attn_ext(ctx0, Q, K, V, KQ_mask_f16, KQ_scale, 0.0f, 0.0f);
                // Asks for the attention to be computed in full precision, although the cached
                // keys and the mask are half precision.
                ggml_flash_attn_ext_set_prec(KQV, GGML_PREC_F32);
                ggml_set_name(KQV, "KQV");
                // The fused operation already returns its axes as head size, heads, positions, so
                // merging the heads is a plain reshape. The other branch has to permute and copy
                // first.
                cur = ggml_reshape_2d(ctx0, KQV, n_embd, N);
                ggml_set_name(cur, "KQV_merged_contiguous");
            } else {
                // K * Q; each key/value head serves n_head / n_head_kv query heads by broadcasting
                struct ggml_tensor * KQ = ggml_mul_mat(ctx0, K, Q);
                ggml_set_name(KQ, "KQ");
                // scale, causal mask and softmax in one pass over the scores
                struct ggml_tensor * KQ_soft_max = ggml_soft_max_ext(ctx0, KQ, KQ_mask, KQ_scale, 0.0f);
                ggml_set_name(KQ_soft_max, "KQ_soft_max");

                // split cached V into n_head heads
                struct ggml_tensor * V = ggml_view_3d(ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv, esize * n_ctx,
                                                      esize * n_ctx * n_embd_head, esize * n_ctx * n_embd_gqa * (size_t)il);
                ggml_set_name(V, "V");
                // Each row of V holds one value component over all positions, so its product with
                // a row of softmax weights is directly the weighted sum over the positions.
                struct ggml_tensor * KQV = ggml_mul_mat(ctx0, V, KQ_soft_max);
                ggml_set_name(KQV, "KQV");
                struct ggml_tensor * KQV_merged = ggml_permute(ctx0, KQV, 0, 2, 1, 3);
                ggml_set_name(KQV_merged, "KQV_merged");
                // After the permutation the heads of one position are no longer adjacent in
                // memory. Copying into a new two-dimensional tensor joins them into rows of
                // n_embd.
                cur = ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N));
                ggml_set_name(cur, "KQV_merged_contiguous");
            }

            cur = ggml_mul_mat(ctx0, model.layers[il].wo, cur);
            ggml_set_name(cur, "result_wo");
        }

        // First residual sum. It is also what the second residual adds back after the feed-forward
        // part.
        struct ggml_tensor * inpFF = ggml_add(ctx0, cur, inpSA);
        ggml_set_name(inpFF, "inpFF");

        // feed-forward network
        {
            cur = ggml_rms_norm(ctx0, inpFF, rms_norm_eps);
            ggml_set_name(cur, "rms_norm_1");
            cur = ggml_mul(ctx0, cur, model.layers[il].ffn_norm);
            ggml_set_name(cur, "ffn_norm");
            struct ggml_tensor * tmp = ggml_mul_mat(ctx0, model.layers[il].w3, cur);
            ggml_set_name(tmp, "result_w3");
            cur = ggml_mul_mat(ctx0, model.layers[il].w1, cur);
            ggml_set_name(cur, "result_w1");
            // Computes SiLU of the first operand times the second. The operands are not
            // interchangeable: w1 goes through the activation and w3 is the plain factor.
            cur = ggml_swiglu_split(ctx0, cur, tmp);
            ggml_set_name(cur, "silu_x_result_w3");
            cur = ggml_mul_mat(ctx0, model.layers[il].w2, cur);
            ggml_set_name(cur, "result_w2");
        }
        cur = ggml_add(ctx0, cur, inpFF);
        ggml_set_name(cur, "inpFF_+_result_w2");
        inpL = cur;
    }

    // Only the last position's logits are kept without logits_all: the output rows of the other
    // positions are not computed.
    const int n_out = lctx.logits_all ? N : 1;
    // For a batch of 8 the view starts 7 rows in and covers one row. The layers above still have
    // to process all positions, because their keys and values go into the cache for later calls.
    if (n_out != N) inpL = ggml_view_2d(ctx0, inpL, n_embd, 1, inpL->nb[1], inpL->nb[1] * (size_t)(N - 1));

    cur = ggml_rms_norm(ctx0, inpL, rms_norm_eps);
    ggml_set_name(cur, "rms_norm_2");
    cur = ggml_mul(ctx0, cur, model.norm);
    ggml_set_name(cur, "result_norm");
    // The normalized state before the output matrix is what is returned as the embedding.
    struct ggml_tensor * embeddings = cur;
    cur = ggml_mul_mat(ctx0, model.output, cur);
    ggml_set_name(cur, "result_output");
    ggml_build_forward_expand(gf, cur);

    // The results are found by their place at the end of the graph, and the name checks catch any
    // operation added after them. result_norm can still be read after the computation because only
    // the output product follows it, so no later node takes over its memory.
    struct ggml_tensor * res = ggml_graph_node(gf, -1);
    struct ggml_tensor * embd_node = ggml_graph_node(gf, -2);
    LLAMA_V3_ASSERT(strcmp(res->name, "result_output") == 0);
    LLAMA_V3_ASSERT(strcmp(embd_node->name, "result_norm") == 0);

    bool ok;
    if (lctx.sched) {
        // Clears the assignments of the previous graph, whose tensors no longer exist. The
        // scheduler needs this before it can place a new graph.
        ggml_backend_sched_reset(lctx.sched);
        ok = ggml_backend_sched_alloc_graph(lctx.sched, gf);
    } else {
        ok = ggml_gallocr_alloc_graph(lctx.galloc, gf);
    }
    if (!ok) {
        LLAMA_V3_LOG_ERROR("%s: cannot allocate the evaluation graph\n", __func__);
        ggml_free(ctx0);
        return false;
    }
    {
        // Inputs are written only now, because their tensors had no storage before the allocation
        // above.
        std::vector<int32_t> pos(N);
        for (int i = 0; i < N; ++i) pos[i] = n_past + i;
        ggml_backend_tensor_set(KQ_pos, pos.data(), 0, N * sizeof(int32_t));
        const int n_kv = n_past + N;
        std::vector<float> & mask = lctx.mask_buffer;
        mask.resize((size_t)n_kv * N);
        // Zero keeps a score and minus infinity removes it in the softmax. With n_past 2 and N 3
        // there are 5 columns: row 0 allows columns 0 to 2, row 1 allows 0 to 3, and row 2 allows
        // all 5. The buffer belongs to the context so that it can be used again.
        for (int i = 0; i < N; ++i) {
            float * row = mask.data() + (size_t)i * n_kv;
            const int last = n_past + i;
            std::fill(row, row + last + 1, 0.0f);
            std::fill(row + last + 1, row + n_kv, -INFINITY);
        }
        if (flash) {
            std::vector<ggml_fp16_t> & mask16 = lctx.mask_buffer_f16;
            mask16.resize(mask.size());
            // Minus infinity survives the conversion to half precision, so the blocked positions
            // stay blocked.
            ggml_fp32_to_fp16_row(mask.data(), mask16.data(), (int64_t)mask.size());
            ggml_backend_tensor_set(KQ_mask_f16, mask16.data(), 0, mask16.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(KQ_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (tokens) ggml_backend_tensor_set(inp_tokens, tokens, 0, N * sizeof(int32_t));
        else ggml_backend_tensor_set(inp_embd, embd, 0, (size_t)N * n_embd * sizeof(float));
    }

    if (lctx.sched) {
        for (ggml_backend_t b : lctx.backends) {
            // The thread count applies to the CPU backend alone; the other backends have no such
            // setting here.
            if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, n_threads);
        }
        ok = ggml_backend_sched_graph_compute(lctx.sched, gf) == GGML_STATUS_SUCCESS;
    } else {
        // The pool is kept between calls and only replaced when the caller asks for another thread
        // count, which avoids starting threads for every token.
        if (!lctx.threadpool || lctx.threadpool_threads != n_threads) {
            if (lctx.threadpool) ggml_threadpool_free(lctx.threadpool);
            struct ggml_threadpool_params tpp = ggml_threadpool_params_default(n_threads);
            lctx.threadpool = ggml_threadpool_new(&tpp);
            lctx.threadpool_threads = n_threads;
        }
        struct ggml_cplan plan = ggml_graph_plan(gf, n_threads, lctx.threadpool);
        if (plan.work_size > 0) {
            // The work buffer only grows. Its address is taken after the resize, since growing may
            // move it.
            if (lctx.work_buffer.size() < plan.work_size) lctx.work_buffer.resize(plan.work_size);
            plan.work_data = lctx.work_buffer.data();
        }
        ok = ggml_graph_compute(gf, &plan) == GGML_STATUS_SUCCESS;
    }
    // On failure the position count and the logits keep their earlier values, but cells from
    // n_past on may already have been overwritten. Positions before n_past are untouched.
    if (!ok) {
        ggml_free(ctx0);
        return false;
    }

    // update kv token count
    lctx.kv_self.n = n_past + N;

    // extract logits
    {
        auto & logits_out = lctx.logits;
        // One row of n_vocab values, or N rows with logits_all. The copy goes through the backend,
        // so it also works when the result lies in GPU memory.
        logits_out.resize((size_t)n_vocab * n_out);
        ggml_backend_tensor_get(res, logits_out.data(), 0, sizeof(float) * (size_t)n_vocab * n_out);
    }
    // extract embeddings
    if (!lctx.embedding.empty()) {
        auto & embedding_out = lctx.embedding;
        embedding_out.resize(n_embd);
        // Takes the last position. With logits_all and 8 tokens that is 7 rows in; otherwise the
        // tensor has one row and the offset is 0.
        ggml_backend_tensor_get(embeddings, embedding_out.data(), sizeof(float) * (size_t)n_embd * (n_out - 1),
                                sizeof(float) * n_embd);
    }
    ggml_free(ctx0);

    // measure the performance only for the single-token evals
    if (N == 1) {
        // A batch of one token counts as generation, even if it belongs to a prompt. Larger
        // batches add their token count, not 1, so the prompt figures come out per token.
        lctx.t_eval_us += ggml_time_us() - t_start_us;
        lctx.n_eval++;
    } else if (N > 1) {
        lctx.t_p_eval_us += ggml_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }
    return true;
}

// Returns 0 on success and 1 on failure. The tokens are placed at positions n_past onward, so the
// caller passes the number of positions already evaluated and reads the result through
// llama_v3_get_logits.
int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past, int n_threads) {
    if (!llama_v3_eval_internal(*ctx, tokens, nullptr, n_tokens, n_past, n_threads, nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    // get a more accurate load time, upon first eval
    if (!ctx->has_evaluated_once) {
        // Measured again after the first evaluation, because mapped weights are only read from
        // disk when first touched and the repacking happens there too.
        ctx->t_load_us = ggml_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

// Like llama_v3_eval, but the embedding lookup is skipped: embd must hold n_tokens rows of n_embd
// floats.
int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past, int n_threads) {
    if (!llama_v3_eval_internal(*ctx, nullptr, embd, n_tokens, n_past, n_threads, nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    if (!ctx->has_evaluated_once) {
        ctx->t_load_us = ggml_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname) {
    (void)ctx;
    (void)fname;
    // Today's ggml has no graph export, and there is no file format left to follow.
    LLAMA_V3_LOG_ERROR("%s: graph export is not supported by this build\n", __func__);
    LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
    return 1;
}

// ---- tokenizer ------------------------------------------------------------------------------------

namespace {

// Length of a UTF-8 character judged by the upper four bits of its first byte: 0xE2 has the index
// 14 and gives 3. A stray continuation byte counts as a single character, so the scan always
// advances. The cast is needed because char may be signed, which would give a negative index.
size_t utf8_len(char src) {
    const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    uint8_t highbits = static_cast<uint8_t>(src) >> 4;
    return lookup[highbits];
}

// A piece of the input in a linked list kept inside a vector. The links are indices, so they stay
// valid when the vector grows, and -1 marks either end. text points into the caller's string and
// is not terminated. A length of 0 marks a piece that was merged into its left neighbor.
struct llama_v3_sp_symbol {
    using index = int;
    index prev;
    index next;
    const char * text;
    size_t n;
};

// A possible merge of two neighboring pieces. size is their joint length when the entry was
// queued, which later shows whether either of them has changed since.
struct llama_v3_sp_bigram {
    struct comparator {
        // Puts the highest score on top of the queue. Of equal scores the leftmost pair wins,
        // which makes the result independent of the order of insertion.
        bool operator()(llama_v3_sp_bigram & l, llama_v3_sp_bigram & r) {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llama_v3_sp_bigram>;
    using queue = std::priority_queue<llama_v3_sp_bigram, queue_storage, comparator>;
    llama_v3_sp_symbol::index left;
    llama_v3_sp_symbol::index right;
    float score;
    size_t size;
};

// Greedy merging over a vocabulary with scores. An object serves one text only, since tokenize
// neither clears the symbols nor restarts the links. The vocabulary is held by reference and must
// outlive the object.
struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab & vocab) : vocab_(vocab) {}

    // Splits the text into characters, merges the best-scoring neighbors until no merge is left,
    // and then looks up the remaining pieces. Tokens are appended to output, so a start token
    // already in it is kept. The symbols point into text, which must not change during the call.
    void tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output) {
        // split string into utf8 chars
        int index = 0;
        size_t offs = 0;
        while (offs < text.size()) {
            llama_v3_sp_symbol sym;
            // The minimum keeps a character cut off at the end of the text from reaching beyond
            // it.
            size_t char_len = std::min(text.size() - offs, utf8_len(text[offs]));
            sym.text = text.c_str() + offs;
            sym.n = char_len;
            offs += char_len;
            sym.prev = index - 1;
            sym.next = offs == text.size() ? -1 : index + 1;
            index++;
            symbols_.emplace_back(sym);
        }
        // seed the work queue with all possible 2-character tokens.
        for (size_t i = 1; i < symbols_.size(); ++i) try_add_bigram((int)i - 1, (int)i);

        // keep substituting the highest frequency pairs for as long as we can.
        while (!work_queue_.empty()) {
            auto bigram = work_queue_.top();
            work_queue_.pop();
            // References are fine here because symbols_ no longer grows once the queue is in use.
            // Entries are never removed from the queue when they go stale. For "abc" with "ab" and
            // "bc" queued, merging "ab" leaves "b" with length 0, and the entry for "bc" is
            // skipped when it comes up.
            auto & left_sym = symbols_[bigram.left];
            auto & right_sym = symbols_[bigram.right];
            // if one of the symbols already got merged, skip it.
            if (left_sym.n == 0 || right_sym.n == 0 || left_sym.n + right_sym.n != bigram.size) continue;
            // merge the right sym into the left one
            left_sym.n += right_sym.n;
            // The emptied symbol stays in the vector so that the other indices keep their meaning.
            // It is only unlinked from the chain.
            right_sym.n = 0;
            // remove the right sym from the chain
            left_sym.next = right_sym.next;
            if (right_sym.next >= 0) symbols_[right_sym.next].prev = bigram.left;
            // find more substitutions
            try_add_bigram(left_sym.prev, bigram.left);
            // The merged piece has new neighbors on both sides, so both pairs are tried. At the
            // ends of the text the neighbor is -1 and try_add_bigram ignores it.
            try_add_bigram(bigram.left, left_sym.next);
        }

        // Merges always keep the left symbol, so symbol 0 is never removed and the walk can start
        // there. An empty text has no symbol 0, hence the check inside the loop.
        for (int i = 0; i != -1; i = symbols_[i].next) {
            if (symbols_.empty()) break;
            auto & symbol = symbols_[i];
            auto token = vocab_.token_to_id.find(std::string(symbol.text, symbol.n));
            if (token == vocab_.token_to_id.end()) {
                // output any symbols that did not form tokens as bytes; a byte without a
                // one-byte entry in the vocabulary is left out
                for (int j = 0; j < (int)symbol.n; ++j) {
                    auto b = vocab_.token_to_id.find(std::string(1, symbol.text[j]));
                    if (b != vocab_.token_to_id.end()) output.push_back(b->second);
                }
            } else {
                output.push_back((*token).second);
            }
        }
    }

private:
    // Queues a pair only if its joined text is a vocabulary entry, so every merge yields a valid
    // token.
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        // One read starting at the left piece covers both, because neighbors in the chain are also
        // adjacent in the source text.
        const std::string text = std::string(symbols_[left].text, symbols_[left].n + symbols_[right].n);
        auto token = vocab_.token_to_id.find(text);
        if (token == vocab_.token_to_id.end()) return;
        // An id without an entry in id_to_token has no score to rank it by, so the pair is not
        // queued.
        if (static_cast<size_t>((*token).second) >= vocab_.id_to_token.size()) return;
        const auto & tok_score = vocab_.id_to_token[(*token).second];
        llama_v3_sp_bigram bigram;
        bigram.left = left;
        bigram.right = right;
        bigram.score = tok_score.score;
        bigram.size = text.size();
        work_queue_.push(bigram);
    }

    const llama_v3_vocab & vocab_;
    std::vector<llama_v3_sp_symbol> symbols_;
    llama_v3_sp_bigram::queue work_queue_;
};

std::vector<llama_v3_vocab::id> llama_v3_tokenize_internal(const llama_v3_vocab & vocab, const std::string & text,
                                                           bool bos) {
    llama_v3_tokenizer tokenizer(vocab);
    std::vector<llama_v3_vocab::id> output;
    // An empty text gives no tokens at all, not even the start token that was asked for.
    if (text.empty()) return output;
    if (bos) output.push_back(llama_v3_token_bos());
    tokenizer.tokenize(text, output);
    return output;
}

}  // namespace

// Returns the number of tokens written. If the array is too small, nothing is written and the
// needed count comes back negated: 5 tokens with room for 3 give -5. An exception is logged and
// gives 0.
int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text, llama_v3_token * tokens,
                                 int n_max_tokens, bool add_bos) {
    std::vector<llama_v3_vocab::id> res;
    try {
        res = llama_v3_tokenize_internal(model->vocab, text, add_bos);
    } catch (const std::exception & e) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", __func__, e.what());
        return 0;
    }
    if (n_max_tokens < (int)res.size()) {
        LLAMA_V3_LOG_ERROR("%s: too many tokens\n", __func__);
        return -((int)res.size());
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int)res.size();
}

int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text, bool add_bos) {
    // initialize to prompt number of chars, since n_tokens <= n_prompt_chars
    std::vector<llama_v3_token> res(text.size() + (int)add_bos);
    const int n = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    // A negative result carries the exact size, so one more attempt is enough.
    if (n < 0) {
        res.resize(-n);
        const int n2 = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
        res.resize(std::max(n2, 0));
        return res;
    }
    res.resize(n);
    return res;
}

// ---- accessors ------------------------------------------------------------------------------------

int llama_v3_n_vocab_from_model(const struct llama_v3_model * model) { return (int)model->vocab.id_to_token.size(); }
int llama_v3_n_ctx_from_model(const struct llama_v3_model * model) { return (int)model->hparams.n_ctx; }
int llama_v3_n_embd_from_model(const struct llama_v3_model * model) { return (int)model->hparams.n_embd; }
int llama_v3_n_vocab(const struct llama_v3_context * ctx) { return (int)ctx->model.vocab.id_to_token.size(); }
// Reads the length fixed when the model was loaded. The n_ctx in the params of
// llama_v3_new_context_with_model is not used, so this is the real limit.
int llama_v3_n_ctx(const struct llama_v3_context * ctx) { return (int)ctx->model.hparams.n_ctx; }
int llama_v3_n_embd(const struct llama_v3_context * ctx) { return (int)ctx->model.hparams.n_embd; }

// Follows snprintf: the text is cut to fit buf_size, and the return value is the full length
// without the terminator. A result of buf_size or more means it was cut.
int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size) {
    return snprintf(buf, buf_size, "LLaMA %s %s", llama_v3_size_text(model->type),
                    llama_v3_ftype_name(model->hparams.ftype));
}

// Fills at most capacity entries and returns how many. The strings point into the model's
// vocabulary, so they must not be freed and are valid only while the model lives. A negative
// capacity writes nothing and returns 0.
int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings, float * scores,
                                  int capacity) {
    int n = std::min(capacity, (int)model->vocab.id_to_token.size());
    for (int i = 0; i < n; ++i) {
        strings[i] = model->vocab.id_to_token[i].tok.c_str();
        scores[i] = model->vocab.id_to_token[i].score;
    }
    return std::max(n, 0);
}
int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}

// The pointer refers to the context's own buffer, which the next evaluation overwrites. It holds
// one row of n_vocab values, or one row per batch position with logits_all.
float * llama_v3_get_logits(struct llama_v3_context * ctx) { return ctx->logits.data(); }
float * llama_v3_get_embeddings(struct llama_v3_context * ctx) { return ctx->embedding.data(); }

// Gives null for an id outside the vocabulary. Otherwise the text belongs to the model and must
// not be freed.
const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token) {
    if (token < 0 || token >= llama_v3_n_vocab_from_model(model)) return nullptr;
    return model->vocab.id_to_token[token].tok.c_str();
}
const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}

// These three ids are constants and are not looked up in the loaded vocabulary.
llama_v3_token llama_v3_token_bos() { return 1; }
llama_v3_token llama_v3_token_eos() { return 2; }
llama_v3_token llama_v3_token_nl() { return 13; }

// Converts the stored microseconds to milliseconds. The counts are raised to at least 1 because
// the printing code divides by them, so a count of 1 may also mean that nothing was run.
struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx) {
    struct llama_v3_timings result = {
        /*.t_start_ms  =*/1e-3 * ctx->t_start_us,
        /*.t_end_ms    =*/1.00 * ggml_time_ms(),
        /*.t_load_ms   =*/1e-3 * ctx->t_load_us,
        /*.t_sample_ms =*/1e-3 * ctx->t_sample_us,
        /*.t_p_eval_ms =*/1e-3 * ctx->t_p_eval_us,
        /*.t_eval_ms   =*/1e-3 * ctx->t_eval_us,
        /*.n_sample =*/std::max(1, ctx->n_sample),
        /*.n_p_eval =*/std::max(1, ctx->n_p_eval),
        /*.n_eval   =*/std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_v3_print_timings(struct llama_v3_context * ctx) {
    const llama_v3_timings timings = llama_v3_get_timings(ctx);
    const char * f = "llama_v3_print_timings";
    LLAMA_V3_LOG_INFO("\n");
    LLAMA_V3_LOG_INFO("%s:        load time = %8.2f ms\n", f, timings.t_load_ms);
    // The two rates are inverse views of the same numbers: 500 ms for 10 runs is 50 ms per token
    // and 20 tokens per second.
    LLAMA_V3_LOG_INFO("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                      timings.t_sample_ms, timings.n_sample, timings.t_sample_ms / timings.n_sample,
                      1e3 / timings.t_sample_ms * timings.n_sample);
    LLAMA_V3_LOG_INFO("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", f,
                      timings.t_p_eval_ms, timings.n_p_eval, timings.t_p_eval_ms / timings.n_p_eval,
                      1e3 / timings.t_p_eval_ms * timings.n_p_eval);
    LLAMA_V3_LOG_INFO("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                      timings.t_eval_ms, timings.n_eval, timings.t_eval_ms / timings.n_eval,
                      1e3 / timings.t_eval_ms * timings.n_eval);
    LLAMA_V3_LOG_INFO("%s:       total time = %8.2f ms\n", f, (timings.t_end_ms - timings.t_start_ms));
}

// The load time is kept, as loading happens only once. The start time moves to now, so the total
// time printed later covers only what follows the reset.
void llama_v3_reset_timings(struct llama_v3_context * ctx) {
    ctx->t_start_us = ggml_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v3_print_system_info(void) {
    // The static string keeps the returned pointer valid after the call. The next call rewrites
    // it, so copy the text if it is needed longer.
    static std::string s;
    s = "";
    s += "AVX = " + std::to_string(ggml_cpu_has_avx()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(0) + " | ";
    s += "SSE3 = " + std::to_string(ggml_cpu_has_sse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_cpu_has_vsx()) + " | ";
    return s.c_str();
}

const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx) {
    // Returns the model's own list, not a copy. The first evaluation of a CPU-only model may
    // exchange entries for repacked tensors, so tensor pointers taken from it earlier must be
    // fetched again.
    return ctx->model.tensors_by_name;
}
