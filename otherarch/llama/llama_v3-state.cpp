// State blobs and session files of a llama_v3 context: the samplers' random generator, the last
// logits and embedding, and the first t positions of every layer of the key/value cache.
//
// Setting a state checks the whole blob (sizes, generator text, and that every byte it announces is
// there) before it changes anything. Session files are written to a temporary file that is renamed
// over the destination only once it is complete.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "llama_v3-internal.h"
#include "llama_v3.h"
#include "staged_output.h"

namespace {

// Saves the changing part of a context as one flat blob and puts it back.
// llama_v3_copy_state_data_internal is the single writer: it sends the fields in a fixed order to
// a data context, which is plain memory, memory with a capacity, or a file.
// llama_v3_set_state_data_checked walks the same order with a blob_reader, so the two must change
// together. Both move the cache through kv_transfer, which works in either direction. A session
// file puts a magic number, a version, the hparams and the tokens in front of such a blob, which
// then runs to the end of the file.
constexpr size_t RNG_FIELD = 64 * 1024;
// Magic and version are both compared for equality on load, so a file with any other version is
// refused and not converted.
constexpr uint32_t SESSION_MAGIC = 0x6767736eu;
constexpr uint32_t SESSION_VERSION = 1;

// A destination of known capacity: a write that would pass its end fails.
struct bounded_buffer_context : llama_v3_data_context {
    // cursor and left move together, so cursor + left stays at the end of the destination.
    uint8_t * cursor;
    size_t left;
    size_t bytes_written = 0;
    bounded_buffer_context(uint8_t * p, size_t capacity) : cursor(p), left(capacity) {}
    void write(const void * src, size_t size) override {
        // Tested before the copy, so a piece is written whole or not at all; pieces written
        // earlier remain in the destination.
        if (size > left) throw std::runtime_error("the state does not fit in the destination");
        if (size) memcpy(cursor, src, size);
        cursor += size;
        left -= size;
        bytes_written += size;
    }
    size_t get_size_written() override { return bytes_written; }
};

struct kv_shape {
    int64_t W = 0;   // elements of one cached row
    int64_t L = 0;   // layers
    int64_t n_ctx = 0;
    size_t esize = 0;
};

kv_shape kv_shape_of(const llama_v3_context & ctx) {
    const auto & hp = ctx.model.hparams;
    kv_shape s;
    // The cache row shrinks when several heads share one key/value head: n_embd 8192 with 64 heads
    // and 8 key/value heads gives 8192 / (64 / 8) = 1024. With equal counts it is n_embd itself.
    s.W = hp.n_embd / (hp.n_head / hp.n_head_kv);
    s.L = hp.n_layer;
    s.n_ctx = hp.n_ctx;
    // Zero when there is no cache, so sizes computed from this shape become zero too.
    s.esize = ctx.kv_self.k ? ggml_element_size(ctx.kv_self.k) : 0;
    return s;
}

// A tensor without a backend buffer counts as host memory. Only the key tensor is looked at, and
// the answer is used for the values as well; kv.k must not be null.
bool kv_on_host(const llama_v3_kv_cache & kv) {
    return kv.k->buffer == nullptr || ggml_backend_buffer_is_host(kv.k->buffer);
}

// Copies the first t positions of every layer between the cache and dense K ({W, t, L}) and V
// ({t, W, L}) blocks: with a one-thread copy graph over strided views for a cache in host memory,
// row by row through the backend otherwise.
void kv_transfer(llama_v3_context & ctx, int t, uint8_t * kdata, uint8_t * vdata, bool to_cache) {
    const kv_shape s = kv_shape_of(ctx);
    const llama_v3_kv_cache & kv = ctx.kv_self;
    // Empty blocks may come with null pointers, and there is nothing to copy.
    if (t == 0) return;
    const ggml_type type = kv.k->type;
    if (!kv_on_host(kv)) {
        // Keys are stored position by position, so the first t positions of a layer are one
        // contiguous run. With W = 512, n_ctx = 2048, 2-byte elements and t = 10, that is 10240
        // bytes out of a 2 MiB layer.
        const size_t krow = (size_t)t * s.W * s.esize;
        for (int64_t il = 0; il < s.L; ++il) {
            const size_t off = (size_t)il * s.n_ctx * s.W * s.esize;
            if (to_cache) ggml_backend_tensor_set(kv.k, kdata + il * krow, off, krow);
            else ggml_backend_tensor_get(kv.k, kdata + il * krow, off, krow);
        }
        // Values are stored the other way round: each of the L * W rows spans all n_ctx positions,
        // and its first t elements are wanted. In the same example that is 20 bytes out of every
        // 4096, so each row needs its own transfer.
        const size_t vrow = (size_t)t * s.esize;
        for (int64_t r = 0; r < s.L * s.W; ++r) {
            const size_t off = (size_t)r * s.n_ctx * s.esize;
            if (to_cache) ggml_backend_tensor_set(kv.v, vdata + r * vrow, off, vrow);
            else ggml_backend_tensor_get(kv.v, vdata + r * vrow, off, vrow);
        }
        return;
    }
    // Holds metadata only: four tensors below, two copy results and the graph. Adding more than
    // two further tensors needs a larger figure.
    const size_t ctx_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
    struct ggml_init_params params = {ctx_size, nullptr, /*no_alloc*/ true};
    struct ggml_context * cpy_ctx = ggml_init(params);
    if (!cpy_ctx) throw std::runtime_error("ggml_init() failed for the state copy");
    struct ggml_tensor * kdense = ggml_new_tensor_3d(cpy_ctx, type, s.W, t, s.L);
    struct ggml_tensor * vdense = ggml_new_tensor_3d(cpy_ctx, type, t, s.W, s.L);
    // With no_alloc set these tensors have no memory of their own; pointing them at the caller's
    // blocks makes the graph read or write there directly.
    kdense->data = kdata;
    vdense->data = vdata;
    // The view keeps the cache's strides but covers only t rows per layer; the third dimension
    // steps over the n_ctx - t unused rows.
    struct ggml_tensor * k3d =
        ggml_view_3d(cpy_ctx, kv.k, s.W, t, s.L, s.esize * s.W, s.esize * s.W * s.n_ctx, 0);
    // Here the row stride is n_ctx elements while the row length is t, so the copy skips the tail
    // of each row.
    struct ggml_tensor * v3d =
        ggml_view_3d(cpy_ctx, kv.v, t, s.W, s.L, s.esize * s.n_ctx, s.esize * s.n_ctx * s.W, 0);
    struct ggml_cgraph * gf = ggml_new_graph(cpy_ctx);
    if (to_cache) {
        // The destination is a view, so the copy lands in the cache tensor itself.
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, kdense, k3d));
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, vdense, v3d));
    } else {
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, k3d, kdense));
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, v3d, vdense));
    }
    struct ggml_cplan plan = ggml_graph_plan(gf, 1, nullptr);
    // ggml does not allocate the scratch memory of a plan; it has to be set before the compute
    // call. The context's own buffer is reused for it.
    if (plan.work_size > 0) {
        ctx.work_buffer.resize(plan.work_size);
        plan.work_data = ctx.work_buffer.data();
    }
    const enum ggml_status st = ggml_graph_compute(gf, &plan);
    // Freed before the status is looked at, so the throw below does not leak the context.
    ggml_free(cpy_ctx);
    if (st != GGML_STATUS_SUCCESS) throw std::runtime_error("the key/value copy failed");
}

// Reads a blob of known size; a read past its end means the blob is cut short.
struct blob_reader {
    const uint8_t * p;
    size_t left;
    size_t read = 0;
    // With a null dst the bytes are skipped but still counted and bounds-checked. Calling here()
    // first and then such a take gives a pointer to a block known to be complete. On false nothing
    // has moved.
    bool take(void * dst, size_t n) {
        if (n > left) return false;
        if (dst && n) memcpy(dst, p, n);
        p += n;
        left -= n;
        read += n;
        return true;
    }
    const uint8_t * here() const { return p; }
};

}  // namespace

// No capacity is tracked here: the destination must already have room for the whole blob.
// bounded_buffer_context is the variant that checks.
void llama_v3_data_buffer_context::write(const void * src, size_t size) {
    if (size) memcpy(cursor, src, size);
    cursor += size;
    bytes_written += size;
}

void llama_v3_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    bytes_written += size;
}

// Writes the blob in the order generator, logits, embedding, cache. The first two parts have a
// fixed size for a given context; the cache part grows with the number of cached positions.
void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx) {
    // the generator
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_str = rng_ss.str();
        const uint64_t rng_size = rng_str.size();
        LLAMA_V3_ASSERT(rng_size <= RNG_FIELD);
        // The text varies in length, so it is padded with zeros to a fixed field and the later
        // fields do not shift. rng_size tells the reader where the text ends.
        std::vector<char> rng_buf(RNG_FIELD, 0);
        memcpy(rng_buf.data(), rng_str.data(), rng_size);
        data_ctx->write(&rng_size, sizeof(rng_size));
        data_ctx->write(rng_buf.data(), RNG_FIELD);
    }
    // the logits, then zeros up to their capacity
    {
        // The capacity is stored beside the size so that this part takes the same room however
        // many logits are present; loading requires the same capacity.
        const uint64_t logits_cap = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        data_ctx->write(&logits_cap, sizeof(logits_cap));
        data_ctx->write(&logits_size, sizeof(logits_size));
        if (logits_size) data_ctx->write(ctx->logits.data(), logits_size * sizeof(float));
        // The padding comes from a zero array, since elements beyond size() may not be read. For
        // 32000 missing floats the loop writes 31 pieces of 1024 and one of 256.
        static const float zeros[1024] = {};
        for (uint64_t left = logits_cap - logits_size; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, 1024);
            data_ctx->write(zeros, n * sizeof(float));
            left -= n;
        }
    }
    // the embedding
    {
        const uint64_t embedding_size = ctx->embedding.size();
        data_ctx->write(&embedding_size, sizeof(embedding_size));
        if (embedding_size) data_ctx->write(ctx->embedding.data(), embedding_size * sizeof(float));
    }
    // the key/value cache
    {
        // This is the size of the whole cache buffer, kept for the comparison on load; it is not
        // the number of bytes that follow. Those are two blocks sized by kv_ntok.
        const uint64_t kv_size = ctx->kv_self.buf.size;
        const int32_t kv_ntok = ctx->kv_self.n;
        data_ctx->write(&kv_size, sizeof(kv_size));
        data_ctx->write(&kv_ntok, sizeof(kv_ntok));
        if (kv_size && ctx->kv_self.k) {
            const kv_shape s = kv_shape_of(*ctx);
            // 10 positions with W = 4096, 32 layers and 2-byte elements make 2621440 bytes, once
            // for the keys and once for the values.
            const size_t block = (size_t)kv_ntok * s.W * s.L * s.esize;
            std::vector<uint8_t> kout(block, 0), vout(block, 0);
            kv_transfer(*ctx, kv_ntok, kout.data(), vout.data(), /*to_cache*/ false);
            data_ctx->write(kout.data(), block);
            data_ctx->write(vout.data(), block);
        }
    }
}

size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst) {
    llama_v3_data_buffer_context data_ctx(dst);
    llama_v3_copy_state_data_internal(ctx, &data_ctx);
    return data_ctx.get_size_written();
}

// Returns the bytes written, or 0 when the state does not fit or the copy fails. After a 0 the
// destination may hold the first part of a blob and must not be used.
size_t llama_v3_copy_state_data_checked(struct llama_v3_context * ctx, uint8_t * dst, size_t capacity) {
    bounded_buffer_context data_ctx(dst, capacity);
    try {
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
    } catch (const std::exception & e) {
        LLAMA_V3_LOG_ERROR("%s: %s (room for %zu bytes)\n", __func__, e.what(), capacity);
        return 0;
    }
    return data_ctx.get_size_written();
}

// Returns the number of bytes the blob took, or 0 when it is refused. Bytes left over after the
// last field are not an error, so the result can be less than `size`.
size_t llama_v3_set_state_data_checked(struct llama_v3_context * ctx, const uint8_t * src, size_t size) {
    blob_reader in{src, size};
    const char * fn = "llama_v3_set_state_data";
// Logs and returns 0 from the enclosing function; do/while makes it a single statement, so it can
// follow an `if` without braces.
#define REFUSE(...)                               \
    do {                                          \
        LLAMA_V3_LOG_ERROR(__VA_ARGS__);          \
        return 0;                                 \
    } while (0)

    uint64_t rng_size = 0;
    if (!in.take(&rng_size, 8)) REFUSE("%s: the state is cut short in its generator\n", fn);
    // Must precede the string built below, which reads rng_size bytes out of the fixed field.
    if (rng_size > RNG_FIELD) REFUSE("%s: generator text of %llu bytes is longer than %zu\n", fn,
                                     (unsigned long long)rng_size, RNG_FIELD);
    const uint8_t * rng_text = in.here();
    if (!in.take(nullptr, RNG_FIELD)) REFUSE("%s: the state is cut short in its generator\n", fn);
    // Parsed into a local generator, so the context keeps its own if a later check refuses the
    // blob.
    std::mt19937 rng;
    {
        std::istringstream rng_ss(std::string((const char *)rng_text, (size_t)rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) REFUSE("%s: the generator text does not parse\n", fn);
    }

    uint64_t logits_cap = 0, logits_size = 0;
    if (!in.take(&logits_cap, 8) || !in.take(&logits_size, 8)) REFUSE("%s: the state is cut short in its logits\n", fn);
    // Equality also keeps the byte count below in range, since it then matches a real allocation,
    // and lets the later resize stay within capacity.
    if (logits_cap != ctx->logits.capacity()) {
        REFUSE("%s: logits capacity %llu differs from the context's %zu\n", fn, (unsigned long long)logits_cap,
               ctx->logits.capacity());
    }
    if (logits_size > logits_cap) {
        REFUSE("%s: %llu logits exceed their capacity %llu\n", fn, (unsigned long long)logits_size,
               (unsigned long long)logits_cap);
    }
    const uint8_t * logits_data = in.here();
    if (!in.take(nullptr, logits_cap * sizeof(float))) REFUSE("%s: the state is cut short in its logits\n", fn);

    uint64_t embedding_size = 0;
    if (!in.take(&embedding_size, 8)) REFUSE("%s: the state is cut short in its embedding\n", fn);
    // The embedding is copied later without a resize, so the length must match exactly.
    if (embedding_size != ctx->embedding.size()) {
        REFUSE("%s: embedding of %llu floats differs from the context's %zu\n", fn,
               (unsigned long long)embedding_size, ctx->embedding.size());
    }
    const uint8_t * embedding_data = in.here();
    if (!in.take(nullptr, embedding_size * sizeof(float))) REFUSE("%s: the state is cut short in its embedding\n", fn);

    uint64_t kv_size = 0;
    int32_t kv_ntok = 0;
    if (!in.take(&kv_size, 8) || !in.take(&kv_ntok, 4)) REFUSE("%s: the state is cut short in its cache header\n", fn);
    // Zero marks a blob saved without a cache and is accepted; any other value must match this
    // context's buffer.
    if (kv_size != 0 && kv_size != ctx->kv_self.buf.size) {
        REFUSE("%s: key/value cache of %llu bytes differs from the context's %zu\n", fn, (unsigned long long)kv_size,
               ctx->kv_self.buf.size);
    }
    // n_ctx itself is allowed and means a full cache. The limit also keeps the block size below
    // within what the cache can hold.
    if (kv_ntok < 0 || (uint32_t)kv_ntok > ctx->model.hparams.n_ctx) {
        REFUSE("%s: %d cached positions are outside 0 to %u\n", fn, kv_ntok, ctx->model.hparams.n_ctx);
    }
    const uint8_t * k_data = nullptr;
    const uint8_t * v_data = nullptr;
    if (kv_size != 0) {
        if (!ctx->kv_self.k) REFUSE("%s: the context has no key/value cache\n", fn);
        const kv_shape s = kv_shape_of(*ctx);
        const size_t block = (size_t)kv_ntok * s.W * s.L * s.esize;
        // These pointers refer into src and nothing is copied yet, so src must stay valid until
        // the transfer below.
        k_data = in.here();
        if (!in.take(nullptr, block)) REFUSE("%s: the state is cut short in its keys\n", fn);
        v_data = in.here();
        if (!in.take(nullptr, block)) REFUSE("%s: the state is cut short in its values\n", fn);
    }
#undef REFUSE

    // Everything checked: set it.
    ctx->rng = rng;
    ctx->logits.resize(logits_size);
    if (logits_size) memcpy(ctx->logits.data(), logits_data, logits_size * sizeof(float));
    if (embedding_size) memcpy(ctx->embedding.data(), embedding_data, embedding_size * sizeof(float));
    if (kv_size != 0) {
        try {
            // The casts are needed because kv_transfer takes writable pointers for its other
            // direction; with to_cache true the blocks are only read.
            kv_transfer(*ctx, kv_ntok, const_cast<uint8_t *>(k_data), const_cast<uint8_t *>(v_data), true);
        } catch (const std::exception & e) {
            LLAMA_V3_LOG_ERROR("%s: %s\n", fn, e.what());
            return 0;
        }
    }
    // Set after the transfer, so a failed copy returns with the old count still in place.
    ctx->kv_self.n = kv_ntok;
    return in.read;
}

size_t llama_v3_set_state_data(struct llama_v3_context * ctx, uint8_t * src) {
    // src comes without a length, so the context's state size serves as the bound. src must hold a
    // complete blob; reading stops at the blob's last field, which can come earlier.
    return llama_v3_set_state_data_checked(ctx, src, llama_v3_get_state_size(ctx));
}

// Reads header, tokens and state in that order, and returns false for a mismatch it can name. Read
// failures are thrown and become false in llama_v3_load_session_file.
static bool llama_v3_load_session_file_internal(struct llama_v3_context * ctx, const char * path_session,
                                                llama_v3_token * tokens_out, size_t n_token_capacity,
                                                size_t * n_token_count_out) {
    llama_v3_file file(path_session, "rb");
    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != SESSION_MAGIC || version != SESSION_VERSION) {
            LLAMA_V3_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", __func__, magic,
                               version);
            return false;
        }
        llama_v3_hparams session_hparams;
        // Stored as the raw bytes of the struct, so the file is tied to its layout: a change to
        // llama_v3_hparams calls for a new SESSION_VERSION.
        file.read_raw(&session_hparams, sizeof(llama_v3_hparams));
        if (session_hparams != ctx->model.hparams) {
            LLAMA_V3_LOG_INFO("%s : model hparams didn't match from session file!\n", __func__);
            return false;
        }
    }
    // Held locally until the state has been accepted, so the caller's array is untouched when
    // loading fails.
    std::vector<llama_v3_token> tokens;
    {
        const uint32_t n_token_count = file.read_u32();
        if (n_token_count > n_token_capacity) {
            LLAMA_V3_LOG_ERROR("%s : token count in session file exceeded capacity! %u > %zu\n", __func__,
                               n_token_count, n_token_capacity);
            return false;
        }
        // Compared with what is left in the file before the resize, so a wrong count does not
        // cause a large allocation.
        if ((uint64_t)n_token_count * sizeof(llama_v3_token) > file.remaining()) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        tokens.resize(n_token_count);
        file.read_raw(tokens.data(), sizeof(llama_v3_token) * n_token_count);
    }
    {
        // The state has no stored length: it is whatever remains of the file, and it is limited
        // before a buffer of that size is allocated.
        const size_t n_state_size_cur = file.length - file.tell();
        const size_t n_state_size_max = llama_v3_get_state_size(ctx);
        if (n_state_size_cur > n_state_size_max) {
            LLAMA_V3_LOG_ERROR("%s : the state size in session file is too big! max %zu, got %zu\n", __func__,
                               n_state_size_max, n_state_size_cur);
            return false;
        }
        std::vector<uint8_t> state_data(n_state_size_cur);
        file.read_raw(state_data.data(), n_state_size_cur);
        if (llama_v3_set_state_data_checked(ctx, state_data.data(), n_state_size_cur) == 0) return false;
    }
    // Reached only after the context has taken the state, so the tokens and their count are handed
    // over together with it or not at all.
    if (!tokens.empty()) memcpy(tokens_out, tokens.data(), tokens.size() * sizeof(llama_v3_token));
    *n_token_count_out = tokens.size();
    return true;
}

bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session, llama_v3_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    // tokens_out may be null only with a capacity of 0, in which case only a session without
    // tokens can load.
    if (!ctx || !path_session || !n_token_count_out || (n_token_capacity > 0 && !tokens_out)) return false;
    try {
        return llama_v3_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}

// Returns true only once the finished file has taken the destination's place. The errors it
// handles are logged and give false, leaving an earlier session file as it was.
bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                const llama_v3_token * tokens, size_t n_token_count) {
    if (!ctx || !path_session || (n_token_count > 0 && !tokens)) return false;
    // The count is a 32-bit field; a larger one would be cut by the cast below and no longer match
    // the tokens written.
    if (n_token_count > UINT32_MAX) {
        LLAMA_V3_LOG_ERROR("error saving session file: %zu token ids do not fit the file's count\n", n_token_count);
        return false;
    }
    // Written beside the destination and renamed over it once complete.
    staged_output staged;
    if (!staged.open(path_session)) {
        LLAMA_V3_LOG_ERROR("error saving session file: failed to open %s: %s\n", path_session, strerror(errno));
        return false;
    }
    // llama_v3_file opens the temporary path itself, so the handle from open() is not needed.
    staged.close_file();
    const std::string & tmp = staged.temp_path();
    try {
        {
            llama_v3_file file(tmp.c_str(), "wb");
            file.write_u32(SESSION_MAGIC);
            file.write_u32(SESSION_VERSION);
            file.write_raw(&ctx->model.hparams, sizeof(llama_v3_hparams));
            file.write_u32((uint32_t)n_token_count);
            file.write_raw(tokens, sizeof(llama_v3_token) * n_token_count);
            llama_v3_data_file_context data_ctx(&file);
            llama_v3_copy_state_data_internal(ctx, &data_ctx);
            // Cleared so that the message reports this flush and not an older error; ferror covers
            // the writes before it.
            errno = 0;
            if (fflush(file.out) != 0 || ferror(file.out)) {
                throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
            }
            // Detached from `file` first, so the wrapper does not keep a closed stream. The close
            // is checked because buffered data can still fail to reach the disk at that point.
            FILE * out = file.out;
            file.out = nullptr;
            if (fclose(out) != 0) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
        // Comes after the inner scope, when the file is already closed and known to be complete.
        if (!staged.commit()) {
            throw std::runtime_error(
                llama_v3_format_string("cannot rename %s to %s: %s", tmp.c_str(), path_session, strerror(errno)));
        }
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error saving session file: %s\n", err.what());
        return false;
    }
    return true;
}
