// State blobs and session files of a llama_v2 context (the layout of llama_v3's, with rows of
// n_embd and a 32-byte hyper-parameter record). The blob is built straight in the destination; the
// logits area beyond the held logits is skipped, not written.
//
// As in llama_v3: a set checks the whole blob before it changes anything and refuses one cut
// short; a session file goes to a temporary file renamed over the destination once complete.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "llama_v2.h"
#include "staged_output.h"

namespace {

// The generator's text varies in length, so it gets a field of fixed size and the logits header
// behind it stays at a fixed offset.
constexpr size_t RNG_FIELD = 64 * 1024;
// A session file is accepted only if both this and the version match; change the version when the
// layout changes.
constexpr uint32_t SESSION_MAGIC = 0x6767736eu;
constexpr uint32_t SESSION_VERSION = 1;

// Copies the first t positions of every layer between the cache and dense K ({n_embd, t, L}) and
// V ({t, n_embd, L}) blocks with a one-thread copy graph.
bool kv_transfer(llama_v2_context * ctx, int t, uint8_t * kdata, uint8_t * vdata, bool to_cache) {
    // With no positions there is nothing to copy, which counts as success.
    if (t == 0) return true;
    const auto & hp = ctx->model.hparams;
    const llama_v2_kv_cache & kv = ctx->model.kv_self;
    const int64_t W = hp.n_embd, L = hp.n_layer, n_ctx = hp.n_ctx;
    // Taken from the key cache but used for the strides of both views, so keys and values must
    // have elements of the same size.
    const size_t es = ggml_v2_element_size(kv.cache_k);
    // Space for eight tensor headers plus slack: four tensors are created below and the two copy
    // operations add their results.
    const size_t room = 8 * (sizeof(ggml_v2_object) + sizeof(ggml_v2_tensor) + 64) + 1024;
    std::vector<uint8_t> buffer(room);
    // Headers only: the context allocates no tensor data, and the dense tensors are pointed at the
    // caller's memory below.
    ggml_v2_init_params params = {buffer.size(), buffer.data(), /*headers_only*/ true};
    ggml_v2_context * cpy_ctx = ggml_v2_init(params);
    if (!cpy_ctx) return false;
    ggml_v2_tensor * kdense = ggml_v2_new_tensor_3d(cpy_ctx, kv.cache_k->type, W, t, L);
    ggml_v2_tensor * vdense = ggml_v2_new_tensor_3d(cpy_ctx, kv.cache_v->type, t, W, L);
    // Keys lie one position per row, with n_ctx rows reserved per layer, so the layer stride uses
    // n_ctx and not t. With W = 4096, n_ctx = 2048 and 2-byte elements, rows are 8192 bytes apart
    // and layers 16 MiB.
    ggml_v2_tensor * k3d = ggml_v2_view_3d(cpy_ctx, kv.cache_k, W, t, L, es * W, es * W * n_ctx, 0);
    // Values are stored the other way round: one row per embedding component, holding n_ctx
    // positions. The first t positions are thus scattered pieces, which is why a strided copy is
    // used instead of one memcpy.
    ggml_v2_tensor * v3d = ggml_v2_view_3d(cpy_ctx, kv.cache_v, t, W, L, es * n_ctx, es * n_ctx * W, 0);
    bool ok = kdense && vdense && k3d && v3d;
    if (ok) {
        kdense->data = kdata;
        vdense->data = vdata;
        std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
        // Zeroed so that the graph starts with no nodes before the two copies are added.
        memset(gf.get(), 0, sizeof(ggml_v2_cgraph));
        gf->thread_count = 1;
        // The second tensor of ggml_v2_cpy is the destination, so the direction is set by swapping
        // the operands.
        ggml_v2_tensor * a = to_cache ? ggml_v2_cpy(cpy_ctx, kdense, k3d) : ggml_v2_cpy(cpy_ctx, k3d, kdense);
        ggml_v2_tensor * b = to_cache ? ggml_v2_cpy(cpy_ctx, vdense, v3d) : ggml_v2_cpy(cpy_ctx, v3d, vdense);
        ok = a && b;
        if (ok) {
            ggml_v2_build_forward_expand(gf.get(), a);
            ggml_v2_build_forward_expand(gf.get(), b);
            ggml_v2_graph_compute(cpy_ctx, gf.get());
        }
    }
    // Reached on failure as well, and before `buffer`, which backs the context, is destroyed.
    ggml_v2_free(cpy_ctx);
    return ok;
}

// A bounded cursor over a blob. take() either consumes n bytes or fails and moves nothing; a null
// dst checks and skips a field without copying it. Comparing n with what is left avoids an
// addition that could overflow.
struct blob_reader {
    const uint8_t * p;
    size_t left;
    size_t read = 0;
    bool take(void * dst, size_t n) {
        if (n > left) return false;
        if (dst && n) memcpy(dst, p, n);
        p += n;
        left -= n;
        read += n;
        return true;
    }
};

// Size of the key block for t positions. The value block has the same element count, so a blob
// holds twice this.
size_t kv_block_bytes(const llama_v2_context * ctx, int t) {
    const auto & hp = ctx->model.hparams;
    return (size_t)t * hp.n_embd * hp.n_layer * ggml_v2_element_size(ctx->model.kv_self.cache_k);
}

}  // namespace

size_t llama_v2_get_state_size(const llama_v2_context * ctx) {
    // generator length and text, logits capacity and count, embedding length, cache size and
    // position count: 65,580 bytes
    const size_t fixed = 8 + RNG_FIELD + 8 + 8 + 8 + 8 + 4;
    // An upper bound, not the exact size: it counts the whole cache buffer, while a copy stores
    // just the positions in use.
    return fixed + ctx->logits.capacity() * sizeof(float) + ctx->embedding.size() * sizeof(float) +
           ctx->model.kv_self.buf.size;
}

// dst must have room for llama_v2_get_state_size(ctx) bytes. The return value is the number of
// bytes the blob spans, which is what a caller should store.
size_t llama_v2_copy_state_data(llama_v2_context * ctx, uint8_t * dst) {
    uint8_t * out = dst;
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_str = rng_ss.str();
        const uint64_t rng_size = rng_str.size();
        LLAMA_V2_ASSERT(rng_size <= RNG_FIELD);
        memcpy(out, &rng_size, 8);
        out += 8;
        // Clears the field first so that the bytes after the text do not depend on what dst held
        // before.
        memset(out, 0, RNG_FIELD);
        memcpy(out, rng_str.data(), rng_size);
        out += RNG_FIELD;
    }
    {
        // The capacity is stored beside the count because it sets the width of the logits area,
        // and a reader needs that to find the embedding.
        const uint64_t logits_cap = ctx->logits.capacity(), logits_size = ctx->logits.size();
        memcpy(out, &logits_cap, 8);
        out += 8;
        memcpy(out, &logits_size, 8);
        out += 8;
        if (logits_size) memcpy(out, ctx->logits.data(), logits_size * sizeof(float));
        out += logits_cap * sizeof(float);  // the rest of the area is skipped
    }
    {
        const uint64_t embedding_size = ctx->embedding.size();
        memcpy(out, &embedding_size, 8);
        out += 8;
        if (embedding_size) memcpy(out, ctx->embedding.data(), embedding_size * sizeof(float));
        out += embedding_size * sizeof(float);
    }
    {
        const llama_v2_kv_cache & kv = ctx->model.kv_self;
        // The size of the whole cache buffer, stored so that a reader can compare it with its own.
        // It is not the number of bytes that follow; those are two blocks sized by kv_ntok.
        const uint64_t kv_size = kv.buf.size;
        const int32_t kv_ntok = kv.token_count;
        memcpy(out, &kv_size, 8);
        out += 8;
        memcpy(out, &kv_ntok, 4);
        out += 4;
        if (kv_size && kv.cache_k) {
            const size_t block = kv_block_bytes(ctx, kv_ntok);
            // The transfer runs inside the assertion, so the macro has to evaluate its argument in
            // whatever build is used. Keys go first and values directly behind them.
            LLAMA_V2_ASSERT(kv_transfer(ctx, kv_ntok, out, out + block, /*to_cache*/ false));
            out += 2 * block;
        }
    }
    const size_t written = out - dst;
    LLAMA_V2_ASSERT(written <= llama_v2_get_state_size(ctx));
    return written;
}

// Returns the number of bytes consumed, or 0 when the blob is refused. The first part reads and
// checks while it keeps pointers into src; the context is changed from the generator assignment
// onward.
size_t llama_v2_set_state_data_checked(llama_v2_context * ctx, const uint8_t * src, size_t size) {
    blob_reader in{src, size};
    const char * fn = "llama_v2_set_state_data";
// Prints the reason and returns 0 from the enclosing function. The do/while wrapper makes it a
// single statement, so it can follow an `if` without braces.
#define REFUSE(...)                       \
    do {                                  \
        fprintf(stderr, __VA_ARGS__);     \
        return 0;                         \
    } while (0)
    uint64_t rng_size = 0;
    if (!in.take(&rng_size, 8)) REFUSE("%s: the state is cut short in its generator\n", fn);
    if (rng_size > RNG_FIELD) REFUSE("%s: generator text of %llu bytes is too long\n", fn, (unsigned long long)rng_size);
    const uint8_t * rng_text = in.p;
    // Confirms that the whole field is present before the text in it is read through rng_text.
    if (!in.take(nullptr, RNG_FIELD)) REFUSE("%s: the state is cut short in its generator\n", fn);
    // Parsed into a local generator so that text which does not parse leaves the context's own
    // untouched.
    std::mt19937 rng;
    {
        std::istringstream rng_ss(std::string((const char *)rng_text, (size_t)rng_size));
        rng_ss >> rng;
        if (rng_ss.fail()) REFUSE("%s: the generator text does not parse\n", fn);
    }
    uint64_t logits_cap = 0, logits_size = 0;
    if (!in.take(&logits_cap, 8) || !in.take(&logits_size, 8)) REFUSE("%s: the state is cut short in its logits\n", fn);
    // Equal capacities mean the later resize does not reallocate, so the state size stays the
    // same. The test also bounds logits_cap before it is multiplied by the float size.
    if (logits_cap != ctx->logits.capacity()) REFUSE("%s: logits capacity %llu differs from the context's %zu\n", fn,
                                                     (unsigned long long)logits_cap, ctx->logits.capacity());
    if (logits_size > logits_cap) REFUSE("%s: %llu logits exceed their capacity\n", fn, (unsigned long long)logits_size);
    const uint8_t * logits_data = in.p;
    if (!in.take(nullptr, logits_cap * sizeof(float))) REFUSE("%s: the state is cut short in its logits\n", fn);
    uint64_t embedding_size = 0;
    if (!in.take(&embedding_size, 8)) REFUSE("%s: the state is cut short in its embedding\n", fn);
    // The embedding is copied into the existing vector without a resize, so the lengths have to
    // match.
    if (embedding_size != ctx->embedding.size()) REFUSE("%s: embedding of %llu floats differs from the context's %zu\n",
                                                        fn, (unsigned long long)embedding_size, ctx->embedding.size());
    const uint8_t * embedding_data = in.p;
    if (!in.take(nullptr, embedding_size * sizeof(float))) REFUSE("%s: the state is cut short in its embedding\n", fn);
    uint64_t kv_size = 0;
    int32_t kv_ntok = 0;
    if (!in.take(&kv_size, 8) || !in.take(&kv_ntok, 4)) REFUSE("%s: the state is cut short in its cache header\n", fn);
    llama_v2_kv_cache & kv = ctx->model.kv_self;
    // Zero is allowed and means that no cache blocks follow; otherwise the buffer sizes must
    // agree.
    if (kv_size != 0 && kv_size != kv.buf.size) REFUSE("%s: key/value cache of %llu bytes differs from the context's %zu\n",
                                                       fn, (unsigned long long)kv_size, kv.buf.size);
    // The sign is tested first, since a negative count would become a huge number in the unsigned
    // comparison. The upper bound keeps the views in kv_transfer inside the cache.
    if (kv_ntok < 0 || (uint32_t)kv_ntok > ctx->model.hparams.n_ctx) {
        REFUSE("%s: %d cached positions are outside 0 to %u\n", fn, kv_ntok, ctx->model.hparams.n_ctx);
    }
    const uint8_t * k_data = nullptr;
    if (kv_size != 0) {
        if (!kv.cache_k) REFUSE("%s: the context has no key/value cache\n", fn);
        k_data = in.p;
        if (!in.take(nullptr, 2 * kv_block_bytes(ctx, kv_ntok))) REFUSE("%s: the state is cut short in its cache\n", fn);
    }
#undef REFUSE
    ctx->rng = rng;
    ctx->logits.resize(logits_size);
    if (logits_size) memcpy(ctx->logits.data(), logits_data, logits_size * sizeof(float));
    if (embedding_size) memcpy(ctx->embedding.data(), embedding_data, embedding_size * sizeof(float));
    if (kv_size != 0) {
        const size_t block = kv_block_bytes(ctx, kv_ntok);
        // The casts are needed because kv_transfer takes writable pointers for both directions;
        // with to_cache true the blocks are just read.
        if (!kv_transfer(ctx, kv_ntok, const_cast<uint8_t *>(k_data), const_cast<uint8_t *>(k_data) + block, true)) {
            fprintf(stderr, "%s: the key/value copy failed\n", fn);
            return 0;
        }
    }
    // Set last, so the new position count takes effect after the keys and values it refers to are
    // in place.
    kv.token_count = kv_ntok;
    return in.read;
}

// No length is passed in, so the largest size this context's state can have serves as the bound.
// The blob has to come from a context with the same logits capacity, embedding length and cache
// size.
size_t llama_v2_set_state_data(llama_v2_context * ctx, uint8_t * src) {
    return llama_v2_set_state_data_checked(ctx, src, llama_v2_get_state_size(ctx));
}

// Reads in file order: magic, version, hyper-parameters, token count, tokens, then the state up to
// the end of the file. Mismatches return false, while read errors are thrown to the public
// wrapper.
static bool llama_v2_load_session_file_internal(llama_v2_context * ctx, const char * path_session,
                                                llama_v2_token * tokens_out, size_t n_token_capacity,
                                                size_t * n_token_count_out) {
    const char * fn = "llama_v2_load_session_file";
    llama_v2_file file(path_session, "rb");
    const uint32_t magic = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != SESSION_MAGIC || version != SESSION_VERSION) {
        fprintf(stderr, "%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
        return false;
    }
    llama_v2_hparams session_hparams;
    file.read_raw(&session_hparams, sizeof(llama_v2_hparams));
    // Cached keys and values fit only a model and context of the same shape, so a difference in
    // hyper-parameters rejects the file.
    if (session_hparams != ctx->model.hparams) {
        fprintf(stderr, "%s : model hparams didn't match from session file!\n", fn);
        return false;
    }
    const uint32_t n_token_count = file.read_u32();
    if (n_token_count > n_token_capacity) {
        fprintf(stderr, "%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_token_count,
                n_token_capacity);
        return false;
    }
    // Compares the count with the bytes left before memory is reserved for it; the 64-bit product
    // cannot wrap.
    if ((uint64_t)n_token_count * 4 > file.remaining()) throw std::runtime_error("unexpectedly reached end of file");
    std::vector<llama_v2_token> tokens(n_token_count);
    file.read_raw(tokens.data(), sizeof(llama_v2_token) * n_token_count);
    // The state's length is not stored in the file: it is whatever remains after the tokens.
    const size_t n_state_size_cur = file.length - file.tell();
    const size_t n_state_size_max = llama_v2_get_state_size(ctx);
    if (n_state_size_cur > n_state_size_max) {
        fprintf(stderr, "%s : the state size in session file is too big! max %zu, got %zu\n", fn, n_state_size_max,
                n_state_size_cur);
        return false;
    }
    std::vector<uint8_t> state_data(n_state_size_cur);
    file.read_raw(state_data.data(), n_state_size_cur);
    // The state is applied before the outputs are written, so a refused state leaves tokens_out
    // and the count as the caller had them.
    if (llama_v2_set_state_data_checked(ctx, state_data.data(), n_state_size_cur) == 0) return false;
    if (!tokens.empty()) memcpy(tokens_out, tokens.data(), tokens.size() * sizeof(llama_v2_token));
    *n_token_count_out = tokens.size();
    return true;
}

bool llama_v2_load_session_file(llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    // tokens_out may be null when the capacity is 0; a session that holds tokens then fails the
    // capacity test.
    if (!ctx || !path_session || !n_token_count_out || (n_token_capacity > 0 && !tokens_out)) return false;
    try {
        return llama_v2_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        fprintf(stderr, "error loading session file: %s\n", err.what());
    } catch (const std::string & err) {
        fprintf(stderr, "error loading session file: %s\n", err.c_str());
    }
    return false;
}

bool llama_v2_save_session_file(llama_v2_context * ctx, const char * path_session, const llama_v2_token * tokens,
                                size_t n_token_count) {
    // The token count is stored in 32 bits, so a larger one is refused instead of being cut off.
    if (!ctx || !path_session || (n_token_count > 0 && !tokens) || n_token_count > UINT32_MAX) return false;
    staged_output staged;
    if (!staged.open(path_session)) {
        fprintf(stderr, "error saving session file: failed to open %s: %s\n", path_session, strerror(errno));
        return false;
    }
    // llama_v2_file opens the temporary path itself, so the staged handle is given up first.
    staged.close_file();
    const std::string & tmp = staged.temp_path();
    try {
        {
            llama_v2_file file(tmp.c_str(), "wb");
            file.write_u32(SESSION_MAGIC);
            file.write_u32(SESSION_VERSION);
            file.write_raw(&ctx->model.hparams, sizeof(llama_v2_hparams));
            file.write_u32((uint32_t)n_token_count);
            file.write_raw(tokens, sizeof(llama_v2_token) * n_token_count);
            // Filled with zeros because copying skips the unused part of the logits area; those
            // bytes reach the file as zeros.
            std::vector<uint8_t> state_data(llama_v2_get_state_size(ctx), 0);
            const size_t n_state_size = llama_v2_copy_state_data(ctx, state_data.data());
            // Writes the size that was really used, which is smaller than the buffer when the
            // cache is partly filled.
            file.write_raw(state_data.data(), n_state_size);
            errno = 0;
            if (fflush(file.out) != 0 || ferror(file.out)) {
                throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
            }
            FILE * out = file.out;
            // Detached from `file` so that the handle is not closed a second time when `file` goes
            // out of scope.
            file.out = nullptr;
            if (fclose(out) != 0) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
        // Done after the inner scope has closed the file; until then an existing session under
        // path_session stays as it was.
        if (!staged.commit()) {
            throw std::runtime_error(
                llama_v3_format_string("cannot rename %s to %s: %s", tmp.c_str(), path_session, strerror(errno)));
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "error saving session file: %s\n", err.what());
        return false;
    } catch (const std::string & err) {
        fprintf(stderr, "error saving session file: %s\n", err.c_str());
        return false;
    }
    return true;
}
