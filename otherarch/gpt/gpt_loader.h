// The one loader of the GPT-family model files (magic, header words, vocabulary, named tensor
// records to the end of the file), parameterised by tensor library. A runtime describes its file in
// a gpt_load_desc: how it reads and checks its header, its tensor table (as data: name, slot, type,
// extents), its memories, its generation's messages and which mismatches mean "load again under
// another format"; gpt_load() runs the steps in their fixed order:
//
//   L1 announce, L2 open, L3 magic, L4 header, L5 vocabulary, L6 weight type, L7 context size,
//   L8 context, L9 tensors, L10 memories, L11 tensor records, L12 end, L13 GPU placement.
//
// Beyond the classic behaviour the loader refuses what would make a model unusable or unsafe: a file
// cut short anywhere (vocabulary, record header, tensor data), a tensor missing or given twice, a
// record with more than two extents or a bad name length, a record whose type is not the tensor's
// type, and tensor data that could not fit into the file; the tensor context is freed on every
// failure after it was made.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gpt_lib.h"
#include "gpt_vocab.h"
#include "legacy_file.h"
#include "model_adapter.h"

constexpr uint32_t GPT_FILE_MAGIC = 0x67676d6c;
// Bounds of the lengths a GPT-family file may declare.
constexpr uint32_t GPT_MAX_TOKEN_BYTES = 1u << 16;
constexpr int32_t GPT_MAX_NAME_BYTES = 512;
constexpr int32_t GPT_MAX_CTX = 1 << 20;

// True when a tensor of this name may be stored with its two extents swapped (an older or newer
// orientation of the same weights).
bool should_transpose_layer(std::string name);

template <class Lib> struct gpt_tensor_def {
    std::string name;
    typename Lib::tensor ** slot;
    typename Lib::type type;
    int64_t ne0, ne1;       // ne1 == 0: one-dimensional
    bool optional = false;  // may be absent from the file (GPT-2's own output matrix)
};

// Offload sets of the third generation: per layer, the tensors that would live on the GPU.
template <class Lib> using gpt_offload_sets = std::vector<std::vector<typename Lib::tensor *>>;

// What L13 decides: how many layers go to the GPU, given the request and whether a GPU device
// exists. A pure function, so the placement rule is tested without a device.
struct gpt_gpu_placement {
    int requested = 0;  // layers asked for (the load record's GPU layer count)
    int offloaded = 0;  // layers whose weight matrices go to the GPU
    bool notice = false;  // a request that this machine cannot serve: print one notice, CPU for all
};
gpt_gpu_placement gpt_place_layers(int n_layer, int gpu_layers, bool have_gpu);

template <class Lib> struct gpt_load_desc {
    using tensor = typename Lib::tensor;
    using context = typename Lib::context;
    using type = typename Lib::type;

    const char * fn = "";  // the loader's name, first in every message
    // L1 (standard output): "%s: loading model from '%s'..." with fn and the path.
    const char * announce = "%s: loading model from '%s' - please wait ...\n";

    // L4: reads the header words into the record, prints them and checks them; false ends the load
    // (the reader has printed why). n_vocab must point at the record's vocabulary size.
    std::function<bool(legacy_file &)> read_header;
    const int32_t * n_vocab = nullptr;
    bool counted_vocab = true;  // L5: the vocabulary starts with an entry count
    // Called after the vocabulary (GPT-2's special tokens).
    std::function<void(gpt_vocab &)> after_vocab;

    // L6: the weight type from the file type; false when the file type is unknown (the callback
    // prints the generation's message).
    std::function<bool(type &)> weight_type;
    // L9: the tensor table for the weight type, in creation order.
    std::function<void(type wt, std::vector<gpt_tensor_def<Lib>> &)> tensors;
    // L7: the context size as the format counts it (tensors, memories and the object allowance),
    // in bytes; the loader makes sure the context can hold what it will create.
    std::function<size_t(const std::vector<gpt_tensor_def<Lib>> &)> ctx_size;
    bool print_ctx_size = true;  // "%s: ggml ctx size = %6.2f MB\n"
    const char * extra_size_line = nullptr;  // printed after the ctx size with the tensor header size

    // L10: the two memories, one-dimensional, mem_elements each.
    tensor ** key_memory = nullptr;
    tensor ** value_memory = nullptr;
    int64_t mem_elements = 0;
    type mem_type = Lib::F16;
    std::function<void(size_t bytes)> print_memory;

    // L11.
    bool progress = true;             // "%s: " first, a dot per eight tensors
    bool shape_before_count = false;  // check extents (L11f) before the element count (L11e)
    bool retry_on_transposed = true;  // swapped extents of a should_transpose_layer name: retry
    bool retry_on_byte_size = false;  // byte-size mismatch: free and retry (instead of failing)
    // Maps a record's type code onto the library's type (default: the library's own codes).
    std::function<bool(int32_t code, type & out)> record_type;
    // Prints the extent mismatch (tensor extents, then the record's).
    std::function<void(const std::string & name, int64_t t0, int64_t t1, int64_t r0, int64_t r1)> wrong_shape;
    // Prints the element-count mismatch.
    std::function<void(const std::string & name, int64_t got, int64_t want)> wrong_count;
    // Called after a tensor's data is read.
    std::function<void(const std::string & name, tensor * t)> after_tensor;

    // L12 (standard output): the end lines with the bytes read and the tensors counted.
    std::function<void(size_t bytes, int count)> print_end;

    // L13 (third generation): the offload sets, one per layer in layer order.
    std::function<void(gpt_offload_sets<Lib> &)> offload_sets;
    int gpu_layers = 0;

    // The record's context and name map.
    context ** tensor_context = nullptr;
    std::map<std::string, tensor *> * tensor_by_name = nullptr;
};

// Places the offload sets (third generation). Defined in the third-generation units.
void gpt_offload_layers(const char * fn, const gpt_offload_sets<gpt_lib_v3> & sets, int gpu_layers);

namespace gpt_detail {
template <class Lib> inline typename Lib::tensor * make_tensor(typename Lib::context * ctx, const gpt_tensor_def<Lib> & d) {
    return d.ne1 == 0 ? Lib::new_1d(ctx, d.type, d.ne0) : Lib::new_2d(ctx, d.type, d.ne0, d.ne1);
}
template <class Lib> inline typename Lib::context * make_context(size_t size) {
    if constexpr (Lib::generation == 3) {
        return Lib::init(size, nullptr, false);
    } else {
        return Lib::init(size, nullptr);
    }
}
}  // namespace gpt_detail

template <class Lib>
LoadOutcome gpt_load(const std::string & path, gpt_load_desc<Lib> & d, gpt_vocab & vocab) {
    using tensor = typename Lib::tensor;
    using type = typename Lib::type;
    const char * fn = d.fn;

    // L1
    printf(d.announce, fn, path.c_str());

    // L2
    legacy_file f;
    if (!f.open(path)) {
        fprintf(stderr, "%s: failed to open '%s'\n", fn, path.c_str());
        return LOAD_FAILED;
    }
    // L3
    uint32_t magic = 0;
    if (!f.read_u32(magic) || magic != GPT_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", fn, path.c_str());
        return LOAD_FAILED;
    }
    // L4
    if (!d.read_header(f)) return LOAD_FAILED;
    const int32_t n_vocab = *d.n_vocab;

    // L5
    if (d.counted_vocab) {
        int32_t count = 0;
        if (!f.read_i32(count)) {
            fprintf(stderr, "%s: invalid model file '%s' (vocabulary cut short)\n", fn, path.c_str());
            return LOAD_FAILED;
        }
        if (count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", fn, path.c_str(), count, n_vocab);
            return LOAD_FAILED;
        }
    }
    {
        std::string word;
        for (int32_t i = 0; i < n_vocab; ++i) {
            uint32_t len = 0;
            if (!f.read_u32(len) || !f.read_string(len, word, GPT_MAX_TOKEN_BYTES)) {
                fprintf(stderr, "%s: invalid model file '%s' (vocabulary entry %d: %s)\n", fn, path.c_str(), i,
                        f.error().c_str());
                return LOAD_FAILED;
            }
            vocab.text_to_id[word] = i;
            vocab.id_to_text[i] = word;
        }
    }
    if (d.after_vocab) d.after_vocab(vocab);

    // L6
    type wt;
    if (!d.weight_type(wt)) return LOAD_FAILED;

    // L7
    std::vector<gpt_tensor_def<Lib>> defs;
    d.tensors(wt, defs);
    size_t ctx_size = d.ctx_size(defs);
    {
        // What the context must hold whatever the format's count says: every tensor's bytes with the
        // arena's alignment, the memories, and the library's per-object headers.
        double data_bytes = 0;
        double needed = 0;
        for (const auto & t : defs) {
            const double bytes = (double)t.ne0 * (double)(t.ne1 == 0 ? 1 : t.ne1) * Lib::type_sizef(t.type);
            if (!t.optional) data_bytes += bytes;
            needed += bytes + 512 + 64;
        }
        needed += 2.0 * (double)d.mem_elements * Lib::type_sizef(d.mem_type) + 2 * 1024;
        if (data_bytes > (double)f.remaining()) {
            fprintf(stderr, "%s: invalid model file '%s' (the header asks for %.0f bytes of tensor data, the file holds %" PRIu64 ")\n",
                    fn, path.c_str(), data_bytes, f.remaining());
            return LOAD_FAILED;
        }
        if ((double)ctx_size < needed) ctx_size = (size_t)needed;
    }
    if (d.print_ctx_size) printf("%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / (1024.0 * 1024.0));
    if (d.extra_size_line) printf(d.extra_size_line, fn, (int)sizeof(tensor));

    // L8. The libraries end the process when they cannot allocate an arena, so a size no allocation
    // can serve (a header that claims an enormous context) is found out first.
    if (void * probe = std::malloc(ctx_size)) {
        std::free(probe);
    } else {
        fprintf(stderr, "%s: cannot allocate %zu bytes for the model's tensors and memories\n", fn, ctx_size);
        return LOAD_FAILED;
    }
    auto * ctx = gpt_detail::make_context<Lib>(ctx_size);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: %s() failed\n", fn, Lib::init_name());
        return LOAD_FAILED;
    }
    *d.tensor_context = ctx;
    auto fail = [&]() {
        Lib::free(ctx);
        *d.tensor_context = nullptr;
        return LOAD_FAILED;
    };

    // L9
    std::map<std::string, size_t> def_index;
    for (size_t i = 0; i < defs.size(); ++i) {
        tensor * t = gpt_detail::make_tensor<Lib>(ctx, defs[i]);
        if (t == nullptr) {
            fprintf(stderr, "%s: cannot create tensor '%s'\n", fn, defs[i].name.c_str());
            return fail();
        }
        *defs[i].slot = t;
        (*d.tensor_by_name)[defs[i].name] = t;
        def_index[defs[i].name] = i;
    }
    // L10
    *d.key_memory = Lib::new_1d(ctx, d.mem_type, d.mem_elements);
    *d.value_memory = Lib::new_1d(ctx, d.mem_type, d.mem_elements);
    if (*d.key_memory == nullptr || *d.value_memory == nullptr) {
        fprintf(stderr, "%s: cannot create the key and value memories\n", fn);
        return fail();
    }
    if (d.print_memory) d.print_memory(Lib::nbytes(*d.key_memory) + Lib::nbytes(*d.value_memory));

    // L11
    if (d.progress) {
        printf("%s: ", fn);
        fflush(stdout);
    }
    size_t total_size = 0;
    int n_tensors = 0;
    std::set<std::string> seen;
    std::string name;
    while (true) {
        // a.
        if (f.at_end()) break;
        int32_t n_dims = 0, name_len = 0, code = 0;
        if (!f.read_i32(n_dims) || !f.read_i32(name_len) || !f.read_i32(code)) {
            fprintf(stderr, "%s: tensor record cut short at the end of the file\n", fn);
            return fail();
        }
        if (n_dims < 0 || n_dims > 2) {
            fprintf(stderr, "%s: tensor record with %d extents (at most 2)\n", fn, n_dims);
            return fail();
        }
        if (name_len < 0 || name_len > GPT_MAX_NAME_BYTES) {
            fprintf(stderr, "%s: tensor record with a name length of %d\n", fn, name_len);
            return fail();
        }
        // b.
        int32_t ne[2] = {1, 1};
        int64_t nelements = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (!f.read_i32(ne[i])) {
                fprintf(stderr, "%s: tensor record cut short at the end of the file\n", fn);
                return fail();
            }
            nelements *= ne[i];
        }
        // c.
        if (!f.read_string((uint64_t)name_len, name, GPT_MAX_NAME_BYTES)) {
            fprintf(stderr, "%s: tensor record cut short at the end of the file\n", fn);
            return fail();
        }
        // d.
        auto it = d.tensor_by_name->find(name);
        if (it == d.tensor_by_name->end() || def_index.count(name) == 0) {
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", fn, name.c_str());
            return fail();
        }
        tensor * t = it->second;
        auto check_count = [&]() {
            if (Lib::nelements(t) != nelements) {
                if (d.wrong_count) {
                    d.wrong_count(name, Lib::nelements(t), nelements);
                } else {
                    fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", fn, name.c_str());
                }
                return false;
            }
            return true;
        };
        int retry = 0;
        auto check_shape = [&]() {
            const int64_t t0 = Lib::ne(t, 0), t1 = Lib::ne(t, 1);
            if (t0 != ne[0] || t1 != ne[1]) {
                if (d.retry_on_transposed && t0 == ne[1] && t1 == ne[0] && should_transpose_layer(name)) {
                    printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
                    retry = 1;
                    return false;
                }
                if (d.wrong_shape) {
                    d.wrong_shape(name, t0, t1, ne[0], ne[1]);
                } else {
                    fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", fn,
                            name.c_str(), (long)t0, (long)t1, ne[0], ne[1]);
                }
                return false;
            }
            return true;
        };
        const bool ok = d.shape_before_count ? (check_shape() && check_count()) : (check_count() && check_shape());
        if (!ok) {
            if (retry) {
                // The caller loads the file again under another format.
                Lib::free(ctx);
                *d.tensor_context = nullptr;
                return LOAD_RETRY;
            }
            return fail();
        }
        // g.
        type rt;
        const bool known = d.record_type ? d.record_type(code, rt) : Lib::record_type(code, rt);
        if (!known) {
            fprintf(stderr, "%s: unknown ftype %d in model file\n", fn, code);
            return fail();
        }
        const size_t bpe = Lib::type_size(rt);
        const size_t want = (size_t)nelements * bpe;
        if ((want / Lib::blck_size(Lib::type_of(t))) != Lib::nbytes(t) || rt != Lib::type_of(t)) {
            if (d.retry_on_byte_size) {
                fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", fn, name.c_str(),
                        Lib::nbytes(t), want);
                Lib::free(ctx);
                *d.tensor_context = nullptr;
                return LOAD_RETRY;
            }
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", fn, name.c_str(),
                    Lib::nbytes(t), want);
            return fail();
        }
        if (!seen.insert(name).second) {
            fprintf(stderr, "%s: tensor '%s' appears twice in model file\n", fn, name.c_str());
            return fail();
        }
        // h.
        if (!f.read_raw(Lib::data(t), Lib::nbytes(t))) {
            fprintf(stderr, "%s: tensor '%s' cut short in model file (%s)\n", fn, name.c_str(), f.error().c_str());
            return fail();
        }
        if (d.after_tensor) d.after_tensor(name, t);
        total_size += Lib::nbytes(t);
        ++n_tensors;
        if (d.progress && n_tensors % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }
    for (const auto & def : defs) {
        if (!def.optional && seen.count(def.name) == 0) {
            fprintf(stderr, "%s: tensor '%s' is missing from the model file\n", fn, def.name.c_str());
            return fail();
        }
    }

    // L12
    d.print_end(total_size, n_tensors);
    f.close();

    // L13
    if constexpr (Lib::generation == 3) {
        if (d.offload_sets && d.gpu_layers > 0) {
            gpt_offload_sets<Lib> sets;
            d.offload_sets(sets);
            gpt_offload_layers(fn, sets, d.gpu_layers);
        }
    }
    return LOAD_OK;
}

// ---- shared header checks ------------------------------------------------------------------------

// Refuses counts that make the sizes or the forward pass meaningless; prints why.
bool gpt_check_dims(const char * fn, int32_t n_vocab, int32_t n_ctx, int32_t n_embd, int32_t n_head,
                    int32_t n_layer);
// n_rot must be even and fit into a head.
bool gpt_check_rot(const char * fn, int32_t n_rot, int32_t n_embd, int32_t n_head);
// Layers that fit the node cap of a first- or second-generation graph.
bool gpt_check_node_cap(const char * fn, int32_t n_layer, int nodes_per_layer, int fixed_nodes, int max_nodes);
// The third generation's file type: the set that ggml_ftype_to_ggml_type maps (0 to 3, 7 to 14).
bool gpt_v3_weight_type(int32_t ftype, ggml_type & out);
