// llama_v2 model loading, context, evaluation graph and flat interface on ggml_v2.
#include "llama_v2.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "ggml_v2-cuda.h"

// ---- buffers --------------------------------------------------------------------------------

// Large buffers come straight from anonymous mappings: their pages are only made when touched, and
// the evaluation buffers of the memory tables run to hundreds of megabytes of which a small model
// touches little.
static const size_t LLAMA_V2_MAP_THRESHOLD = 1u << 20;

// The way a block is given back must match the way resize obtained it, and nothing but pinned and
// size records that. Pinned is tested first because a pinned block can have any size; otherwise
// the same threshold as in resize tells a mapping from a new[] array. On an empty buffer this just
// clears the fields again, so calling it twice does no harm.
void llama_v2_pinned_buffer::release() {
    if (addr) {
        if (pinned) {
            ggml_v2_cuda_host_free(addr);
        } else if (size >= LLAMA_V2_MAP_THRESHOLD) {
            munmap(addr, size);
        } else {
            delete[] addr;
        }
    }
    addr = nullptr;
    pinned = false;
    size = 0;
}

// Drops the old block first, so contents are not carried over as they would be with realloc. A
// request for 0 bytes succeeds and leaves the buffer empty. Pinned host memory is tried first,
// then a mapping for 1 MiB and above, then the heap. When nothing can be had it returns false with
// addr null and size 0, a state release accepts.
bool llama_v2_pinned_buffer::resize(size_t n) {
    release();
    if (n == 0) return true;
    addr = (uint8_t *)ggml_v2_cuda_host_malloc(n);
    if (addr) {
        pinned = true;
    } else if (n >= LLAMA_V2_MAP_THRESHOLD) {
        void * p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null, so the result goes through p
        // and reaches addr after the test. Otherwise a later release would take the failure value
        // for a real block.
        if (p == MAP_FAILED) return false;
        addr = (uint8_t *)p;
    } else {
        addr = new (std::nothrow) uint8_t[n];
        if (addr == nullptr) return false;
    }
    // Size is set last, once a block exists, and must stay exactly n: munmap is later given this
    // length and the choice between munmap and delete[] is made from it.
    size = n;
    return true;
}

// The destructor body runs before the members are destroyed, so the ggml context is closed while
// the buffer it was built on still exists. The pointer is null when loading failed early or the
// context holds a vocabulary only.
llama_v2_kv_cache::~llama_v2_kv_cache() {
    if (ctx) ggml_v2_free(ctx);
}

llama_v2_model::~llama_v2_model() {
    if (ctx) ggml_v2_free(ctx);
}

// ---- memory tables --------------------------------------------------------------------------

static const size_t MB = 1024 * 1024;

// Sizes depend on the model type alone, not on context length or batch size. An unrecognised layer
// count gets the 7B figures. table.at throws for a type without an entry, so a new e_model2 value
// needs a row in each of the three tables.
static size_t mem_req_scratch0(e_model2 t) {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 512 * MB}, {LLAMA_V2_MODEL_7B, 512 * MB}, {LLAMA_V2_MODEL_13B, 512 * MB},
        {LLAMA_V2_MODEL_30B, 640 * MB},     {LLAMA_V2_MODEL_65B, 1024 * MB},
    };
    return table.at(t);
}
static size_t mem_req_scratch1(e_model2 t) { return mem_req_scratch0(t); }
// Used for the printed estimate only; the real cache is sized from the hyper-parameters in
// llama_v2_init_from_file. The figures are for F16 entries and the caller doubles them for F32.
// The 7B value agrees with 4096 * 2048 * 32 elements in two tensors of 2 bytes each, which is 1024
// MB, plus 2 MB of headroom.
static size_t mem_req_kv_self(e_model2 t) {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 1026 * MB}, {LLAMA_V2_MODEL_7B, 1026 * MB}, {LLAMA_V2_MODEL_13B, 1608 * MB},
        {LLAMA_V2_MODEL_30B, 3124 * MB},     {LLAMA_V2_MODEL_65B, 5120 * MB},
    };
    return table.at(t);
}
// Size of the compute buffer, which holds the graph's tensor records, the results made outside the
// scratch buffers and the work memory of ggml_v2_graph_compute. Since it is fixed per model type,
// llama_v2_eval_internal has to check each batch against it.
static size_t mem_req_eval(e_model2 t) {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 800 * MB}, {LLAMA_V2_MODEL_7B, 800 * MB}, {LLAMA_V2_MODEL_13B, 1024 * MB},
        {LLAMA_V2_MODEL_30B, 1280 * MB},    {LLAMA_V2_MODEL_65B, 1536 * MB},
    };
    return table.at(t);
}

// ---- texts ----------------------------------------------------------------------------------

static const char * llama_v2_file_version_name(int version) {
    switch (version) {
        case LLAMA_V2_FORMAT_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FORMAT_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FORMAT_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FORMAT_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FORMAT_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

static const char * llama_v2_ftype_name(uint32_t ftype) {
    switch (ftype) {
        case 0: return "all F32";
        case 1: return "mostly F16";
        case 2: return "mostly Q4_0";
        case 3: return "mostly Q4_1";
        case 4: return "mostly Q4_1, some F16";
        case 5: return "mostly Q4_2";
        case 6: return "mostly Q4_3";
        case 7: return "mostly Q8_0";
        case 8: return "mostly Q5_0";
        case 9: return "mostly Q5_1";
    }
    // An unlisted number is not an error: this text is printed and loading goes on, with the
    // tensors' own types checked later.
    return "unknown, may not work";
}

static const char * llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case LLAMA_V2_MODEL_7B: return "7B";
        case LLAMA_V2_MODEL_13B: return "13B";
        case LLAMA_V2_MODEL_30B: return "30B";
        case LLAMA_V2_MODEL_65B: return "65B";
        default: return "UNKNOWN";
    }
}

// ---- GPU placement --------------------------------------------------------------------------

llama_v2_offload_plan llama_v2_plan_offload(int gpu_layer_count, int n_layer, bool unshuffled, bool gpu_available) {
    llama_v2_offload_plan plan;
    // Capped at the layer count but possibly negative, which is why plan.layers is clamped at 0
    // further down.
    const int n = std::min(gpu_layer_count, n_layer);
    // The older nibble layout has no GPU kernels, so this case returns before any layer is
    // planned. The warning is raised just when layers were really asked for.
    if (!unshuffled) {
        plan.old_format_warning = n > 0;
        return plan;
    }
    if (!gpu_available && gpu_layer_count > 0) {
        plan.no_gpu_notice = true;
        return plan;
    }
    // Layers requested without a usable GPU have already returned above, so the report is also
    // printed for a plan of zero layers.
    plan.report = gpu_available || gpu_layer_count <= 0;
    plan.layers = std::max(n, 0);
    // The output matrix counts as one more layer after the last. With 32 layers, a request for 32
    // moves the layers and keeps the output on the CPU; 33 or more moves the output too, while
    // plan.layers stays 32.
    plan.output = gpu_available && gpu_layer_count > n_layer;
    return plan;
}

// ---- graph size -----------------------------------------------------------------------------

// Per layer: 39 nodes (norms, products, views, copies, attention) and 14 leafs (the nine weights,
// the scale, the destination of the merged heads and the parameter tensors of the two rotations
// and the mask); around them 6 nodes (the token rows, the view of the rows whose logits are kept,
// the final norm and the output product) and 6 leafs (the ids, the two cache tensors and the
// three model-wide weights).
static const int GRAPH_NODES_PER_LAYER = 39;
static const int GRAPH_NODES_FIXED = 6;
static const int GRAPH_LEAFS_PER_LAYER = 14;
static const int GRAPH_LEAFS_FIXED = 6;

// For 32 layers this gives 6 + 39 * 32 = 1254 nodes, and the function below gives 6 + 14 * 32 =
// 454 leafs. The constants must follow any change to llama_v2_build_graph, because the limit test
// below relies on them.
int llama_v2_graph_nodes(int n_layer) { return GRAPH_NODES_FIXED + GRAPH_NODES_PER_LAYER * n_layer; }
int llama_v2_graph_leafs(int n_layer) { return GRAPH_LEAFS_FIXED + GRAPH_LEAFS_PER_LAYER * n_layer; }

// Takes 64 bits so that an unsigned layer count from a file arrives unchanged. The range is tested
// by division first; only then are the casts to int and the products in the two count functions
// free of overflow, so the order of the conditions matters. The node count must stay strictly
// below the limit, while the leaf count may reach it.
static bool llama_v2_graph_fits(int64_t n_layer) {
    return n_layer >= 0 && n_layer <= (GGML_V2_MAX_NODES - GRAPH_NODES_FIXED) / GRAPH_NODES_PER_LAYER &&
           llama_v2_graph_leafs((int)n_layer) <= GGML_V2_MAX_NODES &&
           llama_v2_graph_nodes((int)n_layer) < GGML_V2_MAX_NODES;
}

// ---- params ---------------------------------------------------------------------------------

llama_v2_context_params llama_v2_context_default_params() {
    // The values are matched to the fields by position, so their order has to follow the
    // declaration of the struct. A seed of -1 means one taken from the clock, and a null progress
    // callback means the built-in dots; both are resolved in llama_v2_init_from_file.
    llama_v2_context_params result = {
        /*.n_ctx            =*/512,
        /*.gpu_layer_count  =*/0,
        /*.seed             =*/-1,
        /*.kv_f16           =*/true,
        /*.all_logits       =*/false,
        /*.vocabulary_only  =*/false,
        /*.memory_map       =*/true,
        /*.memory_lock      =*/false,
        /*.embedding_output =*/false,
        /*.progress         =*/nullptr,
        /*.progress_data    =*/nullptr,
    };
    return result;
}

bool llama_v2_mmap_supported() { return true; }
bool llama_v2_mlock_supported() { return true; }

// ---- model loading --------------------------------------------------------------------------

static void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx,
                                         int gpu_layer_count, ggml_v2_type memory_type, bool use_mmap,
                                         bool use_mlock, bool vocab_only, llama_v2_progress_callback progress_callback,
                                         void * progress_callback_user_data) {
    lctx.start_time_us = ggml_v2_time_us();
    // The loader is held by a unique_ptr because many steps below throw; it is then closed on the
    // way out. Whatever must outlive this function has to be moved or copied out of it.
    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // Moved, so the loader's own vocabulary must not be used afterwards. The hyper-parameters are
    // copied instead, and the reference below points at the model's copy, where n_ctx is filled in
    // later.
    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    auto & model = lctx.model;
    model.hparams = ml->file_loaders.at(0)->hparams;
    const int file_version = ml->file_loaders.at(0)->file_version;
    auto & hparams = model.hparams;

    // The feed-forward width divides by n_mult and every evaluation splits the rows into n_head
    // heads of an even width (the rotary pairs); a file that breaks this cannot be evaluated.
    if (hparams.n_mult == 0 || hparams.n_head == 0 || hparams.n_embd == 0 || hparams.n_embd % hparams.n_head != 0 ||
        (hparams.n_embd / hparams.n_head) % 2 != 0) {
        // The zero tests come first in the condition, so the remainder and the division are not
        // reached with a zero divisor. As an example, 4096 with 32 heads gives a head width of 128
        // and passes.
        throw std::runtime_error(llama_v3_format_string(
            "llama_v2: hyper-parameters cannot work together (n_embd %u, n_mult %u, n_head %u): n_mult and n_head "
            "must be non-zero and n_embd a multiple of n_head with an even head width",
            hparams.n_embd, hparams.n_mult, hparams.n_head));
    }
    // Two thirds of four times the width, rounded up to a multiple of n_mult. With n_embd 4096 and
    // n_mult 256: 32768 / 3 = 10922, plus 255 is 11177, divided by 256 is 43, times 256 is 11008.
    // The result is the shape requested for w1, w2 and w3, so the integer divisions must keep this
    // order.
    const uint32_t n_ff = ((2 * (4 * hparams.n_embd) / 3 + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;
    // The type is derived from the layer count alone and serves to pick rows in the memory tables
    // and a name for the log; tensor shapes come from the hyper-parameters.
    switch (hparams.n_layer) {
        case 32: model.type = LLAMA_V2_MODEL_7B; break;
        case 40: model.type = LLAMA_V2_MODEL_13B; break;
        case 60: model.type = LLAMA_V2_MODEL_30B; break;
        case 80: model.type = LLAMA_V2_MODEL_65B; break;
        default: model.type = LLAMA_V2_MODEL_UNKNOWN; break;
    }
    // The context length is the caller's choice and replaces whatever the header copy held.
    // llama_v2_init_from_file has already refused values below 1, so the cast keeps the value.
    hparams.n_ctx = (uint32_t)n_ctx;

    {
        const char * fn = "llama_v2_model_load_internal";
        if (model.type == LLAMA_V2_MODEL_UNKNOWN) {
            printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
        }
        fprintf(stderr, "%s: format     = %s\n", fn, llama_v2_file_version_name(file_version));
        fprintf(stderr, "%s: n_vocab    = %u\n", fn, hparams.n_vocab);
        fprintf(stderr, "%s: n_ctx      = %u\n", fn, hparams.n_ctx);
        fprintf(stderr, "%s: n_embd     = %u\n", fn, hparams.n_embd);
        fprintf(stderr, "%s: n_mult     = %u\n", fn, hparams.n_mult);
        fprintf(stderr, "%s: n_head     = %u\n", fn, hparams.n_head);
        fprintf(stderr, "%s: n_layer    = %u\n", fn, hparams.n_layer);
        fprintf(stderr, "%s: n_rot      = %u\n", fn, hparams.n_rot);
        fprintf(stderr, "%s: ftype      = %u (%s)\n", fn, (uint32_t)hparams.ftype,
                llama_v2_ftype_name((uint32_t)hparams.ftype));
        fprintf(stderr, "%s: n_ff       = %u\n", fn, n_ff);
        fprintf(stderr, "%s: n_parts    = %zu\n", fn, ml->file_loaders.size());
        fprintf(stderr, "%s: model size = %s\n", fn, llama_v2_model_type_name(model.type));
    }

    const uint32_t ftype = (uint32_t)hparams.ftype;
    // Both notices only print. The comparisons rely on the format constants being ordered by age,
    // and one file can trigger both: a ggjt v1 file with ftype 2 does, whereas with ftype 7 it
    // gets the second notice alone.
    if (file_version <= LLAMA_V2_FORMAT_GGJT_V1 && ftype != 0 && ftype != 1 && ftype != 7) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    if (file_version <= LLAMA_V2_FORMAT_GGJT_V2 && (ftype == 2 || ftype == 3 || ftype == 7)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }

    // A vocabulary-only load ends here with no tensors, no ggml context and no load time.
    // llama_v2_init_from_file then returns early as well, and llama_v2_eval_internal recognises
    // such a context by its missing cache.
    if (vocab_only) return;

    // The tensor records must be exactly the model's, and its graph must fit the library's node
    // table, before anything is sized from the layer count.
    const size_t n_records = ml->tensors_map.tensors.size();
    // Nine weights a layer plus the token embeddings, the final norm and the output matrix: 32
    // layers need 32 * 9 + 3 = 291 records. The product is taken in 64 bits so that a huge layer
    // count cannot wrap round to a matching number.
    if ((uint64_t)hparams.n_layer * 9 + 3 != n_records) {
        throw std::runtime_error(llama_v3_format_string(
            "llama_v2: the file holds %zu tensors, a model of %u layers has %llu", n_records, hparams.n_layer,
            (unsigned long long)((uint64_t)hparams.n_layer * 9 + 3)));
    }
    if (!llama_v2_graph_fits(hparams.n_layer)) {
        throw std::runtime_error(llama_v3_format_string(
            "llama_v2: a model of %u layers needs a graph of %lld nodes, more than the %d this runtime can build",
            hparams.n_layer, (long long)GRAPH_NODES_FIXED + (long long)GRAPH_NODES_PER_LAYER * hparams.n_layer,
            GGML_V2_MAX_NODES));
    }

    // Every block type must have its row functions in the nibble layout in force (the newer layout
    // has none for Q4_2 and Q4_3); evaluating a tensor without them would call through null.
    for (const llama_v2_load_tensor & lt : ml->tensors_map.tensors) {
        if (ggml_v2_is_quantized(lt.type)) {
            const quantize_fns_t fns = ggml_v2_get_quantize_fns(lt.type);
            if (fns.dequantize_row_q == nullptr || fns.vec_dot_q == nullptr) {
                throw std::runtime_error(llama_v3_format_string(
                    "llama_v2: tensor '%s' is of type %s, which the %s nibble layout of this format does not have",
                    lt.name.c_str(), ggml_v2_type_name(lt.type), GetQuantsUnshuffled() ? "newer" : "older"));
            }
        }
    }

    size_t ctx_size, mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", "llama_v2_model_load_internal", ctx_size / 1024.0 / 1024.0);
    {
        const size_t scale = memory_type == GGML_V2_TYPE_F32 ? 2 : 1;
        // This sum is printed for the user and not compared with the memory available; the mapped
        // bytes are included although they get no buffer here.
        const size_t mem_required = ctx_size + mmapped_size + mem_req_scratch0(model.type) +
                                    mem_req_scratch1(model.type) + mem_req_eval(model.type);
        const size_t mem_required_state = scale * mem_req_kv_self(model.type);
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", "llama_v2_model_load_internal",
                mem_required / 1024.0 / 1024.0, mem_required_state / 1024.0 / 1024.0);
    }

    // The buffer has to exist before the context is made on top of it, and must not be resized
    // afterwards, since the context and its tensors point into it.
    if (!model.buf.resize(ctx_size)) throw std::bad_alloc();
    if (use_mlock) {
        model.buf_lock.init(model.buf.addr);
        model.buf_lock.grow_to(model.buf.size);
    }

    {
        // The last field is ggml's no_alloc. With a mapped file the context needs to hold just the
        // tensor records, as their data lies in the mapping; without one the data has to fit in
        // this buffer too.
        ggml_v2_init_params params = {model.buf.size, model.buf.addr, ml->use_mmap};
        model.ctx = ggml_v2_init(params);
        if (!model.ctx) throw std::runtime_error(llama_v3_format_string("ggml_v2_init() failed"));
    }

    {
        const uint32_t n_embd = hparams.n_embd;
        const uint32_t n_layer = hparams.n_layer;
        const uint32_t n_vocab = hparams.n_vocab;
        // The loader creates its tensors in this context, so it must be set before the first
        // get_tensor call.
        ml->ggml_v2_ctx = model.ctx;

        // Shapes are given in ggml order, with the row length first: n_vocab rows of n_embd
        // values, one row for a token id.
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab});
        model.norm = ml->get_tensor("norm.weight", {n_embd});
        model.output = ml->get_tensor("output.weight", {n_embd, n_vocab});

        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            auto & layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);
            layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", {n_embd});
            layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", {n_embd, n_embd});
            layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", {n_embd, n_embd});
            layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", {n_embd, n_embd});
            layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", {n_embd, n_embd});
            layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", {n_embd});
            layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", {n_embd, n_ff});
            // The sides are swapped compared with w1 and w3 because w2 maps the feed-forward width
            // back to n_embd.
            layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", {n_ff, n_embd});
            layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", {n_embd, n_ff});
        }
    }

    ml->done_getting_tensors();

    // The model's tensors by name, in file order.
    for (auto & tl : ml->tensors_map.tensors) {
        // The list stores plain pointers to tensors owned by the model context, so entries are
        // valid as long as the model is.
        model.named_tensors.emplace_back(tl.name, tl.ggml_v2_tensor);
    }

    // The lock object is passed just when locking was asked for; null tells the loader to leave
    // the mapping unlocked.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.map_lock : nullptr);
    // Ownership of the mapping goes to the model once the data is in place. Left in the loader, it
    // would be unmapped at the end of this function while tensors still point into it.
    model.mapping = std::move(ml->mapping);

    // GPU offload of the newer layout's kernel set; the older layout has none.
    {
        const char * fn = "llama_v2_model_load_internal";
        const llama_v2_offload_plan plan =
            llama_v2_plan_offload(gpu_layer_count, (int)hparams.n_layer, GetQuantsUnshuffled(), ggml_v2_cuda_available());
        if (plan.old_format_warning) {
            printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
        }
        if (plan.no_gpu_notice) {
            printf("\n%s: no usable GPU: all %u layers stay on the CPU\n", fn, hparams.n_layer);
        }
        if (plan.report) {
            fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", fn,
                    std::min(gpu_layer_count, (int)hparams.n_layer));
            size_t vram_total = 0;
            for (int i = 0; i < plan.layers; ++i) {
                auto & layer = model.layers[i];
                // The seven weight matrices of a layer move; the two norm vectors stay on the CPU.
                // This runs after load_all_data because the tensors need their contents first. One
                // failed transfer rejects the whole load instead of leaving the layer on the CPU.
                for (ggml_v2_tensor * t : {layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3}) {
                    if (!ggml_v2_cuda_try_transform_tensor(t)) {
                        throw std::runtime_error(llama_v3_format_string("%s: cannot move layer %d to the GPU", fn, i));
                    }
                    vram_total += ggml_v2_nbytes(t);
                }
            }
            if (plan.output) {
                fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", fn);
                if (!ggml_v2_cuda_try_transform_tensor(model.output)) {
                    throw std::runtime_error(llama_v3_format_string("%s: cannot move the output layer to the GPU", fn));
                }
                vram_total += ggml_v2_nbytes(model.output);
            }
            fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", fn, vram_total / 1024 / 1024);
        }
    }

    // A first figure only: llama_v2_eval replaces it after the first successful evaluation.
    lctx.load_time_us = ggml_v2_time_us() - lctx.start_time_us;
}

// ---- progress display -----------------------------------------------------------------------

static void llama_v2_progress_dots(float progress, void * ctx) {
    // The count of dots already printed lives with the caller, so it carries over from one call to
    // the next. Going from 0.07 to 0.10 raises the percentage from 7 to 10 and prints three dots;
    // a repeated or smaller value prints none.
    unsigned * cur_percentage_p = (unsigned *)ctx;
    const unsigned percentage = (unsigned)(100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p = *cur_percentage_p + 1;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) fprintf(stderr, "\n");
    }
}

// ---- context --------------------------------------------------------------------------------

llama_v2_context * llama_v2_init_from_file(const char * path_model, llama_v2_context_params params) {
    ggml_v2_time_init();
    llama_v2_context * ctx = new (std::nothrow) llama_v2_context;
    if (ctx == nullptr) return nullptr;

    if (params.seed < 0) params.seed = (int32_t)time(nullptr);
    ctx->rng = std::mt19937(params.seed);

    unsigned cur_percentage = 0;
    // Without a callback the progress data is replaced too, since the dots function needs a
    // pointer to its counter. That counter is a local of this function, which is enough because
    // the callback is used during loading alone.
    if (params.progress == nullptr) {
        params.progress_data = &cur_percentage;
        params.progress = llama_v2_progress_dots;
    }
    ctx->all_logits = params.all_logits;
    const ggml_v2_type memory_type = params.kv_f16 ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;

    try {
        // Tested inside the try block so that a bad context length takes the same path as a
        // loading failure: message, release of the context, null result.
        if (params.n_ctx < 1) {
            throw std::runtime_error(llama_v3_format_string("llama_v2: context length %d is below 1", params.n_ctx));
        }
        llama_v2_model_load_internal(path_model ? path_model : "", *ctx, params.n_ctx, params.gpu_layer_count,
                                     memory_type, params.memory_map, params.memory_lock, params.vocabulary_only,
                                     params.progress, params.progress_data);
    } catch (const std::string & err) {
        fprintf(stderr, "error loading model: %s\n", err.c_str());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        // The context may be half built here. Deleting it works at any stage because the
        // destructors skip ggml contexts that were not created.
        llama_v2_free(ctx);
        return nullptr;
    } catch (const std::exception & err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }

    if (params.vocabulary_only) return ctx;

    const auto & hparams = ctx->model.hparams;
    // Element counts in 64 bits: a large model at a long context passes 2^32.
    const int64_t n_elements = (int64_t)hparams.n_embd * (int64_t)hparams.n_ctx * (int64_t)hparams.n_layer;
    {
        auto & cache = ctx->model.kv_self;
        const size_t esize = memory_type == GGML_V2_TYPE_F16 ? 2 : 4;
        // Room for the key and the value tensor, plus 2 MB for the context's own records and
        // alignment. At 4096 * 512 * 32 elements in F16 the tensors take 256 MB, so the buffer is
        // 258 MB.
        bool ok = cache.buf.resize(2u * (size_t)n_elements * esize + 2u * MB);
        if (ok) {
            ggml_v2_init_params p = {cache.buf.size, cache.buf.addr, false};
            cache.ctx = ggml_v2_init(p);
            ok = cache.ctx != nullptr;
        }
        if (ok) {
            cache.cache_k = ggml_v2_new_tensor_1d(cache.ctx, memory_type, n_elements);
            // Attempted only if the key tensor was made, so the single test of cache_v covers
            // both.
            cache.cache_v = cache.cache_k ? ggml_v2_new_tensor_1d(cache.ctx, memory_type, n_elements) : nullptr;
            ok = cache.cache_v != nullptr;
        }
        if (!ok) {
            fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
            fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", "llama_v2_init_from_file");
            llama_v2_free(ctx);
            return nullptr;
        }
        ggml_v2_set_name(cache.cache_k, "cache_k");
        ggml_v2_set_name(cache.cache_v, "cache_v");
        const size_t memory_size = ggml_v2_nbytes(cache.cache_k) + ggml_v2_nbytes(cache.cache_v);
        fprintf(stderr, "%s: kv self size  = %7.2f MB\n", "llama_v2_init_from_file", memory_size / 1024.0 / 1024.0);
    }

    try {
        // Reserve sets the capacity but leaves the size 0 until an evaluation fills it. A batch
        // cannot exceed n_ctx tokens, so later resizes stay within this capacity and the address
        // from llama_v2_get_logits does not move.
        ctx->logits.reserve(ctx->all_logits ? (size_t)hparams.n_vocab * hparams.n_ctx : (size_t)hparams.n_vocab);
        // A non-empty vector doubles as the flag by which llama_v2_eval_internal knows that
        // embeddings are wanted.
        if (params.embedding_output) ctx->embedding.resize(hparams.n_embd);
        // One graph object is kept on the heap and reused; it is left uncleared here because
        // llama_v2_build_graph zeroes it before use.
        ctx->graph.reset(new ggml_v2_cgraph);
    } catch (const std::exception &) {
        fprintf(stderr, "%s: failed to allocate the evaluation buffers\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }
    if (!ctx->compute_buffer.resize(mem_req_eval(ctx->model.type)) ||
        !ctx->scratch_buffers[0].resize(mem_req_scratch0(ctx->model.type)) ||
        !ctx->scratch_buffers[1].resize(mem_req_scratch1(ctx->model.type))) {
        fprintf(stderr, "%s: failed to allocate the evaluation buffers\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }
    return ctx;
}

void llama_v2_free(llama_v2_context * ctx) { delete ctx; }

// This is the end position of the last successful evaluation, n_past plus its tokens, and not a
// running total. Evaluating again from a smaller n_past can therefore lower it.
int llama_v2_get_kv_cache_token_count(const llama_v2_context * ctx) { return ctx->model.kv_self.token_count; }

void llama_v2_set_rng_seed(llama_v2_context * ctx, int seed) {
    if (seed < 0) seed = (int)time(nullptr);
    ctx->rng.seed(seed);
}

int llama_v2_n_vocab(const llama_v2_context * ctx) { return (int)ctx->vocab.id_to_token.size(); }
int llama_v2_n_ctx(const llama_v2_context * ctx) { return (int)ctx->model.hparams.n_ctx; }
int llama_v2_n_embd(const llama_v2_context * ctx) { return (int)ctx->model.hparams.n_embd; }

// The memory belongs to the context and the next evaluation overwrites it. With all_logits, row i
// of the batch starts at i * n_vocab: for 32000 tokens, the score of token 5 in row 2 is at index
// 64005. Otherwise there is one row, for the last token.
float * llama_v2_get_logits(llama_v2_context * ctx) { return ctx->logits.data(); }
// Holds the vector of the last position of the latest batch. If embeddings were not requested at
// creation the vector is empty and the pointer must not be read.
float * llama_v2_get_embeddings(llama_v2_context * ctx) { return ctx->embedding.data(); }

// An id outside the table gives null, so callers have to test the result. Otherwise the text
// belongs to the vocabulary and must not be used after the context is freed.
const char * llama_v2_token_to_str(const llama_v2_context * ctx, llama_v2_token token) {
    if (token < 0 || token >= llama_v2_n_vocab(ctx)) return nullptr;
    return ctx->vocab.id_to_token[token].tok.c_str();
}

llama_v2_token llama_v2_token_bos() { return 1; }
llama_v2_token llama_v2_token_eos() { return 2; }
llama_v2_token llama_v2_token_nl() { return 13; }

void llama_v2_print_timings(llama_v2_context * ctx) {
    const int64_t t_end_us = ggml_v2_time_us();
    // Counts are raised to at least 1 to keep the averages below from dividing by zero, so an
    // unused counter is printed as 1 run with a time of 0.
    const int32_t n_sample = std::max(1, ctx->sample_count);
    const int32_t n_eval = std::max(1, ctx->eval_count);
    const int32_t n_p_eval = std::max(1, ctx->prompt_eval_token_count);
    const char * fn = "llama_v2_print_timings";
    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", fn, ctx->load_time_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->sample_time_us, n_sample, 1e-3 * ctx->sample_time_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", fn,
            1e-3 * ctx->prompt_eval_time_us, n_p_eval, 1e-3 * ctx->prompt_eval_time_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->eval_time_us, n_eval, 1e-3 * ctx->eval_time_us / n_eval);
    fprintf(stderr, "%s:       total time = %8.2f ms\n", fn, (t_end_us - ctx->start_time_us) / 1000.0);
}

// Restarts the total and clears the sampling and evaluation counters; the load time is kept.
void llama_v2_reset_timings(llama_v2_context * ctx) {
    ctx->start_time_us = ggml_v2_time_us();
    ctx->sample_time_us = ctx->sample_count = 0;
    ctx->eval_time_us = ctx->eval_count = 0;
    ctx->prompt_eval_time_us = ctx->prompt_eval_token_count = 0;
}

const char * llama_v2_print_system_info(void) {
    // The string is shared between calls so that its characters outlive the function. Each call
    // rewrites it, so a pointer from an earlier call must not be kept and two threads must not
    // call this at once.
    static std::string s;
    s = "";
    s += "AVX = " + std::to_string(ggml_v2_cpu_has_avx()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_v2_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_v2_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_v2_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_v2_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_v2_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_v2_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_v2_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_v2_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_v2_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(ggml_v2_cpu_has_blas()) + " | ";
    s += "SSE3 = " + std::to_string(ggml_v2_cpu_has_sse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_v2_cpu_has_vsx()) + " | ";
    return s.c_str();
}

const std::vector<std::pair<std::string, ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(llama_v2_context * ctx) {
    return ctx->model.named_tensors;
}

// ---- evaluation -----------------------------------------------------------------------------

namespace {

// A graph constructor found no room in the compute or a scratch buffer.
struct llama_v2_no_room {};

// Turns a null from a graph constructor into an exception, so the nested calls below need no test
// of their own and no constructor is handed a null operand. llama_v2_build_graph catches it and
// returns null.
template <typename T> T * need(T * t) {
    if (t == nullptr) throw llama_v2_no_room();
    return t;
}

// Upper bound of the work bytes ggml_v2_graph_compute takes from the graph context for these nodes.
size_t graph_work_bytes(const ggml_v2_cgraph & graph, int n_threads) {
    // The nodes run one after another and share one work area, so the largest single need counts,
    // not the sum. A product whose second operand is 4096 by 512 has 2097152 elements and asks for
    // 8 MB.
    size_t work = 0;
    for (int i = 0; i < graph.n_nodes; ++i) {
        const ggml_v2_tensor * node = graph.nodes[i];
        const ggml_v2_tensor * src0 = node->src0;
        const ggml_v2_tensor * src1 = node->src1;
        size_t need_bytes = 0;
        if (node->op == GGML_V2_OP_MUL_MAT) {
            // the F32 form of src1 at worst four bytes an element, whatever it is converted to
            need_bytes = 4 * (size_t)ggml_v2_nelements(src1);
        } else if ((node->op == GGML_V2_OP_CPY || node->op == GGML_V2_OP_DUP) && ggml_v2_is_quantized(node->type)) {
            // Each thread needs one row of floats to hold values on their way into or out of a
            // quantized row; the addition case below follows the same rule.
            need_bytes = 4 * (size_t)n_threads * (size_t)node->ne[0];
        } else if ((node->op == GGML_V2_OP_ADD || node->op == GGML_V2_OP_ADD1) && src0 &&
                   ggml_v2_is_quantized(src0->type)) {
            need_bytes = 4 * (size_t)n_threads * (size_t)src0->ne[0];
        }
        work = std::max(work, need_bytes);
    }
    return work + 64 * (size_t)n_threads + 4096;
}

}  // namespace

ggml_v2_tensor * llama_v2_build_graph(llama_v2_context & lctx, ggml_v2_context * ctx0, ggml_v2_cgraph & gf,
                                      const llama_v2_token * tokens, int n_tokens, int n_past, int n_threads,
                                      ggml_v2_tensor ** embeddings) {
    const auto & model = lctx.model;
    const auto & hparams = model.hparams;
    const auto & kv_self = model.kv_self;

    const int N = n_tokens;
    const int n_embd = (int)hparams.n_embd;
    const int n_layer = (int)hparams.n_layer;
    const int n_ctx = (int)hparams.n_ctx;
    const int n_head = (int)hparams.n_head;
    // The head width is computed from the checked values, for instance 4096 / 32 = 128; the n_rot
    // read from the file is only printed.
    const int n_rot = n_embd / n_head;
    const size_t s_k = ggml_v2_element_size(kv_self.cache_k);
    const size_t s_v = ggml_v2_element_size(kv_self.cache_v);

    // The graph object is reused, and ggml_v2_build_forward_expand appends to what it finds.
    // Without clearing, nodes of the previous evaluation would remain, pointing into memory that
    // has been used anew.
    std::memset(&gf, 0, sizeof(gf));
    // From 32 tokens on, with a CPU BLAS, the large products go to a library that does its own
    // threading, so one graph thread is used. Code that sizes work memory must read thread_count
    // from the graph and not use n_threads.
    gf.thread_count = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    // Directs the results of the following constructors into scratch buffer i, starting again at
    // offset 0. Choosing a buffer thus gives up what was placed there before, unless it is read
    // before the new results reach it.
    auto scratch = [&](int i) {
        ggml_v2_scratch s = {0, lctx.scratch_buffers[i].size, lctx.scratch_buffers[i].addr};
        ggml_v2_set_scratch(ctx0, s);
    };
    auto no_scratch = [&]() { ggml_v2_set_scratch(ctx0, {0, 0, nullptr}); };

    try {
        ggml_v2_tensor * embd = need(ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N));
        ggml_v2_set_name(embd, "embd");
        // The ids are copied into the graph's own tensor, so the caller's array is not referenced
        // after this point.
        std::memcpy(embd->data, tokens, (size_t)N * ggml_v2_element_size(embd));

        ggml_v2_tensor * inpL = need(ggml_v2_get_rows(ctx0, model.tok_embeddings, embd));

        for (int il = 0; il < n_layer; ++il) {
            const auto & layer = model.layers[il];
            ggml_v2_tensor * inpSA = inpL;
            ggml_v2_tensor * cur;

            scratch(0);

            cur = need(ggml_v2_rms_norm(ctx0, inpL));
            cur = need(ggml_v2_mul(ctx0, need(ggml_v2_repeat(ctx0, layer.attention_norm, cur)), cur));

            {
                // The heads are separated into n_rot by n_head by N before the rotation. Passing
                // n_past makes row j turn by the angle of position n_past + j, so a token gets the
                // same rotation whether it arrives alone or inside a batch. Values are not
                // rotated.
                ggml_v2_tensor * Qcur = need(ggml_v2_rope_inplace(
                    ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wq, cur)), n_rot, n_head, N)),
                    n_past, n_rot, 0));
                ggml_v2_set_name(Qcur, "Qcur");
                ggml_v2_tensor * Kcur = need(ggml_v2_rope_inplace(
                    ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wk, cur)), n_rot, n_head, N)),
                    n_past, n_rot, 0));
                ggml_v2_set_name(Kcur, "Kcur");

                // store key and value to memory
                {
                    // Values are stored transposed, with the positions of one component side by
                    // side, so that the view V further down can enter its product without another
                    // transpose.
                    ggml_v2_tensor * Vcur = need(ggml_v2_transpose(
                        ctx0, need(ggml_v2_reshape_2d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wv, cur)), n_embd, N))));
                    // Offsets are in bytes. A layer owns n_ctx rows of n_embd keys and the batch
                    // starts at row n_past. For layer 2, n_ctx 512, n_past 10, n_embd 4096 and F16
                    // entries, this is (2 * 512 + 10) * 4096 * 2 = 8470528.
                    ggml_v2_tensor * k = need(ggml_v2_view_1d(ctx0, kv_self.cache_k, (int64_t)N * n_embd,
                                                              s_k * n_embd * ((size_t)il * n_ctx + n_past)));
                    // Here a row is one component over n_ctx positions, so n_past moves along the
                    // row and the stride is a full row. With the same numbers the offset is (2 *
                    // 512 * 4096 + 10) * 2 = 8388628 bytes and the stride 1024.
                    ggml_v2_tensor * v = need(ggml_v2_view_2d(ctx0, kv_self.cache_v, N, n_embd, (size_t)n_ctx * s_v,
                                                              ((size_t)il * n_ctx * n_embd + n_past) * s_v));
                    // important: storing RoPE-ed version of K in the KV cache!
                    ggml_v2_build_forward_expand(&gf, need(ggml_v2_cpy(ctx0, Kcur, k)));
                    // Both copies are put into the graph now because the views K and V read the
                    // cache tensors directly and have no link to these copies. Their earlier place
                    // in the node order is what makes the new entries present when attention reads
                    // them.
                    ggml_v2_build_forward_expand(&gf, need(ggml_v2_cpy(ctx0, Vcur, v)));
                }

                ggml_v2_tensor * Q = need(ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3));
                ggml_v2_set_name(Q, "Q");

                // Covers the layer's cache from position 0 to n_past + N, so the batch attends to
                // earlier tokens and to its own. Permuting puts the heads outermost, matching Q,
                // and the product is then done per head.
                ggml_v2_tensor * K = need(ggml_v2_permute(
                    ctx0,
                    need(ggml_v2_reshape_3d(
                        ctx0,
                        need(ggml_v2_view_1d(ctx0, kv_self.cache_k, (int64_t)(n_past + N) * n_embd,
                                             (size_t)il * n_ctx * s_k * n_embd)),
                        n_rot, n_head, n_past + N)),
                    0, 2, 1, 3));
                ggml_v2_set_name(K, "K");

                ggml_v2_tensor * KQ = need(ggml_v2_mul_mat(ctx0, K, Q));
                ggml_v2_set_name(KQ, "KQ");

                // Scales by one over the square root of the head width, about 0.088 for a width of
                // 128. From here to the soft max the operations work in place on KQ's memory, so
                // KQ must not be used as the raw product later.
                ggml_v2_tensor * KQ_scale = need(ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head)));
                ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");

                ggml_v2_tensor * KQ_scaled = need(ggml_v2_scale_inplace(ctx0, KQ, KQ_scale));
                ggml_v2_set_name(KQ_scaled, "KQ_scaled");

                // Entries for later positions become minus infinity and turn into 0 in the soft
                // max. With n_past 10, row 0 sees positions 0 to 10 and row 1 sees 0 to 11.
                ggml_v2_tensor * KQ_masked = need(ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
                ggml_v2_set_name(KQ_masked, "KQ_masked");

                ggml_v2_tensor * KQ_soft_max = need(ggml_v2_soft_max_inplace(ctx0, KQ_masked));
                ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

                // The strides follow the transposed layout of the cache: one component is n_ctx
                // entries apart from the next, and one head is n_rot components further on. Only
                // the first n_past + N entries of a row are used.
                ggml_v2_tensor * V = need(ggml_v2_view_3d(ctx0, kv_self.cache_v, n_past + N, n_rot, n_head,
                                                          (size_t)n_ctx * s_v, (size_t)n_ctx * s_v * n_rot,
                                                          (size_t)il * n_ctx * s_v * n_embd));
                ggml_v2_set_name(V, "V");

                ggml_v2_tensor * KQV = need(ggml_v2_mul_mat(ctx0, V, KQ_soft_max));
                ggml_v2_set_name(KQV, "KQV");

                ggml_v2_tensor * KQV_merged = need(ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3));
                ggml_v2_set_name(KQV_merged, "KQV_merged");

                // The permuted tensor is a view whose memory is not in its logical order. Copying
                // it into a new n_embd by N tensor joins the heads side by side and makes the rows
                // contiguous for the product with wo.
                cur = need(ggml_v2_cpy(ctx0, KQV_merged, need(ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N))));
                ggml_v2_set_name(cur, "KQV_merged_contiguous");

                cur = need(ggml_v2_mul_mat(ctx0, layer.wo, cur));
            }

            // The attention result is in buffer 0, so buffer 1 can be restarted. From the second
            // layer on, inpSA still lies in buffer 1, but behind the space of the first result
            // written there. That first result is the sum below, which reads inpSA; adding other
            // results before it could overwrite the input.
            scratch(1);

            ggml_v2_tensor * inpFF = need(ggml_v2_add(ctx0, cur, inpSA));

            {
                cur = need(ggml_v2_rms_norm(ctx0, inpFF));
                cur = need(ggml_v2_mul(ctx0, need(ggml_v2_repeat(ctx0, layer.ffn_norm, cur)), cur));

                // The w3 product is a gate: it multiplies the activated w1 product element by
                // element before w2 brings the width back to n_embd.
                ggml_v2_tensor * tmp = need(ggml_v2_mul_mat(ctx0, layer.w3, cur));
                cur = need(ggml_v2_mul_mat(ctx0, layer.w1, cur));
                cur = need(ggml_v2_silu(ctx0, cur));
                cur = need(ggml_v2_mul(ctx0, cur, tmp));
                cur = need(ggml_v2_mul_mat(ctx0, layer.w2, cur));
            }

            cur = need(ggml_v2_add(ctx0, cur, inpFF));
            // The layer's output stays in buffer 1, which is why the next layer can start by
            // reusing buffer 0.
            inpL = cur;
        }

        scratch(0);

        // the final norm and the output product only for the positions whose logits are kept
        // (every row's result is its own, whatever the other rows)
        const int n_out = lctx.all_logits ? N : 1;
        // Skips the first N - n_out rows. For 8 tokens without all_logits, n_out is 1 and the view
        // starts at row 7; with all_logits the offset is 0 and the view covers the batch.
        inpL = need(ggml_v2_view_2d(ctx0, inpL, n_embd, n_out, inpL->nb[1], (size_t)(N - n_out) * inpL->nb[1]));
        inpL = need(ggml_v2_rms_norm(ctx0, inpL));
        inpL = need(ggml_v2_mul(ctx0, need(ggml_v2_repeat(ctx0, model.norm, inpL)), inpL));
        // The embeddings are the normalised states before the output product, with as many rows as
        // logits are kept. They lie in a scratch buffer and must be copied before the next
        // evaluation.
        if (embeddings) *embeddings = inpL;

        inpL = need(ggml_v2_mul_mat(ctx0, model.output, inpL));

        // Scratch is switched off before the graph is run so that the work memory comes from the
        // compute buffer, where llama_v2_eval_internal checks for room.
        no_scratch();

        ggml_v2_build_forward_expand(&gf, inpL);
        return inpL;
    } catch (const llama_v2_no_room &) {
        // The graph may be partly filled at this point, so a caller must not compute it after a
        // null result.
        no_scratch();
        return nullptr;
    }
}

static bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, const int n_tokens,
                                   const int n_past, const int n_threads) {
    const int64_t t_start_us = ggml_v2_time_us();
    auto & model = lctx.model;
    auto & kv_self = model.kv_self;
    const auto & hparams = model.hparams;

    // Vocabulary-only contexts are created without a cache and without a graph; both are used
    // without further tests below.
    if (kv_self.ctx == nullptr || lctx.graph == nullptr) {
        fprintf(stderr, "%s: the context holds a vocabulary only\n", "llama_v2_eval_internal");
        return false;
    }
    // The cache views have no bounds of their own: a batch must fit the context, and every id must
    // be a row of the embedding matrix.
    if (tokens == nullptr || n_tokens < 1 || n_past < 0 || (int64_t)n_past + n_tokens > (int64_t)hparams.n_ctx) {
        // The sum in the condition is taken in 64 bits so that large arguments cannot overflow it.
        // In a context of 512 at position 500, 12 tokens fit and 13 are refused.
        fprintf(stderr, "%s: %d tokens at position %d do not fit a context of %u\n", "llama_v2_eval_internal",
                n_tokens, n_past, hparams.n_ctx);
        return false;
    }
    // The whole batch is checked before anything is computed. Each failing return in this function
    // comes before ggml_v2_graph_compute, so a refused batch leaves the cache, the token count and
    // the previous logits as they were.
    for (int i = 0; i < n_tokens; ++i) {
        if (tokens[i] < 0 || (uint32_t)tokens[i] >= hparams.n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %u\n", "llama_v2_eval_internal", tokens[i],
                    hparams.n_vocab);
            return false;
        }
    }
    if (!llama_v2_graph_fits(hparams.n_layer)) return false;

    const int N = n_tokens;
    const int n_embd = (int)hparams.n_embd;
    const int n_vocab = (int)hparams.n_vocab;

    // Each evaluation builds a new context over the same compute buffer, so tensors from an
    // earlier evaluation are gone by now.
    ggml_v2_init_params params = {lctx.compute_buffer.size, lctx.compute_buffer.addr, false};
    ggml_v2_context * ctx0 = ggml_v2_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: no graph context\n", "llama_v2_eval_internal");
        return false;
    }

    ggml_v2_cgraph & gf = *lctx.graph;
    ggml_v2_tensor * embeddings = nullptr;
    ggml_v2_tensor * logits_t = llama_v2_build_graph(lctx, ctx0, gf, tokens, N, n_past, n_threads, &embeddings);
    // ggml_v2_graph_compute takes its work memory from the graph context and computes nothing when
    // it finds no room; make sure the room is there first.
    if (logits_t == nullptr ||
        ggml_v2_used_mem(ctx0) + graph_work_bytes(gf, std::max(1, gf.thread_count)) > lctx.compute_buffer.size) {
        fprintf(stderr, "%s: the evaluation buffers are too small for %d tokens at position %d\n",
                "llama_v2_eval_internal", N, n_past);
        ggml_v2_free(ctx0);
        return false;
    }

    ggml_v2_graph_compute(ctx0, &gf);

    // Set, not added to: the entries beyond this position may still hold old data but do not count
    // as filled.
    kv_self.token_count = n_past + N;

    {
        auto & logits_out = lctx.logits;
        const float * data = (const float *)ggml_v2_get_data(logits_t);
        // the graph keeps the rows of every position with all_logits, else the last one's alone
        if (lctx.all_logits) {
            logits_out.resize((size_t)n_vocab * N);
            std::memcpy(logits_out.data(), data, sizeof(float) * (size_t)n_vocab * N);
        } else {
            logits_out.resize(n_vocab);
            // Takes the last row by the tensor's own row count; with the single row built for this
            // case, the offset is 0.
            std::memcpy(logits_out.data(), data + (size_t)n_vocab * (logits_t->ne[1] - 1), sizeof(float) * n_vocab);
        }
    }
    if (!lctx.embedding.empty()) {
        auto & embedding_out = lctx.embedding;
        embedding_out.resize(n_embd);
        // Copies the last row alone, even when all_logits keeps a row for each token.
        std::memcpy(embedding_out.data(),
                    (const float *)ggml_v2_get_data(embeddings) + (size_t)n_embd * (embeddings->ne[1] - 1),
                    sizeof(float) * n_embd);
    }

    // Freed after the copies, because logits_t and embeddings are records inside this context and
    // their shapes are read above.
    ggml_v2_free(ctx0);

    // A batch of one token counts as a generation step and a larger one as prompt processing, so a
    // prompt of a single token is booked under eval time.
    if (N == 1) {
        lctx.eval_time_us += ggml_v2_time_us() - t_start_us;
        lctx.eval_count++;
    } else if (N > 1) {
        lctx.prompt_eval_time_us += ggml_v2_time_us() - t_start_us;
        lctx.prompt_eval_token_count += N;
    }
    return true;
}

// Returns 0 on success and 1 on failure, the reverse of the internal function's bool. The null
// test comes first because the internal function takes a reference.
int llama_v2_eval(llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past, int n_threads) {
    if (ctx == nullptr || !llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads)) {
        fprintf(stderr, "%s: failed to eval\n", "llama_v2_eval");
        return 1;
    }
    // the first evaluation counts the lazy reading of a mapped file into the load time
    if (!ctx->evaluated_once) {
        ctx->load_time_us = ggml_v2_time_us() - ctx->start_time_us;
        ctx->evaluated_once = true;
    }
    return 0;
}
