// File layer of the LLaMA legacy runtimes, llama_v2 side (ggml_v2): the stream wrapper, the file
// loader of one part file, the model loader that joins the shards of a multi-part model, the
// memory map and the page lock, the progress display and the tensor-size calculator.
//
// Errors come in two kinds: format errors (the file's content is wrong) are thrown as a bare
// std::string, input/output errors as std::runtime_error; callers catch both (and std::exception).
// Every length, count and size read from a file is checked against the bytes that remain before
// anything is allocated; part files are capped in number and named only by appending ".<number>"
// to the model's own path, so they never leave its directory.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ggml_v2.h"
#include "legacy_file.h"
#include "llama-util.h"  // llama_v3_format_string, llama_v3_format_tensor_shape, LLAMA_V2_ASSERT

// Most part files a model may name (the count comes from the file: n_embd / first extent).
#define LLAMA_V2_MAX_PARTS 64

// Type codes of ggml_v2 a llama_v2 file may hold: F32, F16, Q4_0, Q4_1, Q4_2, Q4_3, Q5_0, Q5_1, Q8_0.
inline bool llama_v2_type_accepted(uint32_t type) { return type <= 8; }

// Unsigned multiplication wraps silently, so the product is divided back: if that does not return
// b, the result was too large. A zero a is exempt, as it cannot overflow and must not be a
// divisor.
inline size_t llama_v2_checked_mul(size_t a, size_t b) {
    size_t ret = a * b;
    if (a != 0 && ret / a != b) {
        throw llama_v3_format_string("overflow multiplying %llu * %llu", (unsigned long long)a, (unsigned long long)b);
    }
    return ret;
}

// The type size is in bytes per block, so the product is divided by the elements per block at the
// end. With blocks of 32 elements in 20 bytes, {64, 10} gives 20 * 64 * 10 / 32 = 400 bytes. The
// division is exact only if rows are whole blocks, which read_tensor_metadata checks.
inline size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type) {
    size_t size = ggml_v2_type_size(type);
    for (uint32_t dim : ne) size = llama_v2_checked_mul(size, dim);
    return size / (size_t)ggml_v2_blck_size(type);
}

// ---- stream wrapper -------------------------------------------------------------------------

struct llama_v2_file {
    // One of the two handles is in use per object: in for plain reading, out for every other mode.
    // The methods tell them apart by whether out is null.
    legacy_file in;
    FILE * out = nullptr;
    // Set in reading mode only; it stays 0 for a file opened through out.
    size_t length = 0;

    llama_v2_file(const char * fname, const char * mode) {
        // A mode such as "r+b" also allows writing, so it goes to the stdio handle.
        const bool reading = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
        if (reading) {
            if (!in.open(fname)) {
                throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname, strerror(errno)));
            }
            length = (size_t)in.size();
        } else {
            out = std::fopen(fname, mode);
            if (out == nullptr) {
                throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname, strerror(errno)));
            }
        }
    }
    ~llama_v2_file() {
        if (out) std::fclose(out);
    }
    llama_v2_file(const llama_v2_file &) = delete;
    llama_v2_file & operator=(const llama_v2_file &) = delete;

    FILE * stream() const { return out ? out : in.handle(); }
    size_t tell() const {
        if (out) {
            long ret = std::ftell(out);
            if (ret == -1) throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
            return (size_t)ret;
        }
        return (size_t)in.tell();
    }
    size_t remaining() const { return out ? 0 : (size_t)in.remaining(); }

    // For reading, the request is first turned into an absolute position and checked against the
    // size. A target equal to the size is accepted, since skipping the data of the last tensor
    // ends exactly there.
    void seek(size_t offset, int whence) {
        if (out) {
            if (fseeko(out, (off_t)offset, whence) != 0) {
                throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
            }
            return;
        }
        uint64_t target = offset;
        if (whence == SEEK_CUR) target = in.tell() + offset;
        else if (whence == SEEK_END) target = in.size() + offset;
        if (target > in.size()) throw std::runtime_error("unexpectedly reached end of file");
        if (!in.seek(target)) throw std::runtime_error(llama_v3_format_string("read error: %s", in.error().c_str()));
    }
    void read_raw(void * ptr, size_t len) {
        // Zero bytes must succeed before ptr is used: read_string passes a null pointer for an
        // empty string.
        if (len == 0) return;
        if (len > in.remaining()) throw std::runtime_error("unexpectedly reached end of file");
        if (!in.read_raw(ptr, len)) throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
    }
    uint32_t read_u32() {
        uint32_t ret;
        read_raw(&ret, sizeof(ret));  // x86-64 and every target of this build are little-endian
        return ret;
    }
    float read_f32() {
        float f;
        read_raw(&f, sizeof(f));
        return f;
    }
    std::string read_string(uint32_t len) {
        // Checked before the string is created, so a wrong length field cannot cause an allocation
        // of up to 4 GB.
        if (len > in.remaining()) throw std::runtime_error("unexpectedly reached end of file");
        std::string ret(len, '\0');
        read_raw(len ? &ret[0] : nullptr, len);
        return ret;
    }
    void write_raw(const void * ptr, size_t len) {
        if (len == 0) return;
        // Cleared first so that a failure message cannot show an error left over from an earlier
        // call.
        errno = 0;
        // One item of len bytes is written, so a partial write returns 0 and counts as a failure.
        if (std::fwrite(ptr, len, 1, out) != 1) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
    }
    void write_u32(uint32_t val) { write_raw(&val, sizeof(val)); }
};

// ---- memory map and page lock ---------------------------------------------------------------

struct llama_v2_mmap {
    void * addr = nullptr;
    size_t size = 0;

    llama_v2_mmap(const llama_v2_mmap &) = delete;
    llama_v2_mmap & operator=(const llama_v2_mmap &) = delete;

    // Maps the whole file read-only, so tensor data that points into it must not be written to.
    // The mapping stays valid after the file is closed, because the system keeps it until munmap.
    explicit llama_v2_mmap(llama_v2_file * file, bool prefetch = true) {
        size = file->length;
        int fd = fileno(file->stream());
        int flags = MAP_SHARED;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;
#endif
        // mmap refuses a length of 0, so an empty file gets its own message here.
        if (size == 0) throw std::runtime_error("mmap failed: empty file");
        addr = mmap(NULL, file->length, PROT_READ, flags, fd, 0);
        // mmap signals failure with MAP_FAILED, which is not null.
        if (addr == MAP_FAILED) {
            addr = nullptr;
            throw std::runtime_error(llama_v3_format_string("mmap failed: %s", strerror(errno)));
        }
        if (prefetch) {
            if (posix_madvise(addr, file->length, POSIX_MADV_WILLNEED)) {
                fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
            }
        }
    }
    ~llama_v2_mmap() {
        if (addr) munmap(addr, size);
    }
};

// Locks a growing stretch of memory from a fixed start. init must be called once before grow_to;
// size is the number of bytes locked so far, and the destructor unlocks just those.
struct llama_v2_mlock {
    void * addr = nullptr;
    size_t size = 0;
    // Once a lock has failed, later grow_to calls return at once, so the warning appears a single
    // time and loading goes on unlocked.
    bool failed = false;

    llama_v2_mlock() = default;
    llama_v2_mlock(const llama_v2_mlock &) = delete;
    ~llama_v2_mlock() {
        if (size && munlock(addr, size)) fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
    }
    void init(void * a) {
        LLAMA_V2_ASSERT(addr == NULL && size == 0);
        addr = a;
    }
    void grow_to(size_t target_size) {
        LLAMA_V2_ASSERT(addr);
        if (failed) return;
        const size_t granularity = (size_t)sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages, which works because the page size is a power of two: with
        // pages of 4096, 5000 becomes 9095 with its low 12 bits cleared, 8192.
        target_size = (target_size + granularity - 1) & ~(granularity - 1);
        if (target_size > size) {
            // Only the stretch beyond what is already locked is passed to mlock.
            const void * p = (uint8_t *)addr + size;
            const size_t len = target_size - size;
            if (!mlock(p, len)) {
                size = target_size;
                return;
            }
            // Saved at once, since getrlimit and the output below may change errno.
            const int err = errno;
            const char * suggestion = "";
            struct rlimit lock_limit;
            // The hint is given only for ENOMEM, and only when the hard limit is no higher than
            // the soft limit plus the bytes asked for.
            if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit) &&
                lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
                suggestion = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
            }
            fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                    len, size, strerror(err), suggestion);
            failed = true;
        }
    }
};

// ---- records --------------------------------------------------------------------------------

enum llama_v2_format_version {
    // The order of the values matters: read_vocab and read_tensor_metadata use >= to decide
    // whether scores and padding are present, and read_magic casts a number straight to this type.
    LLAMA_V2_FORMAT_GGML = 0,
    LLAMA_V2_FORMAT_GGMF_V1 = 1,
    LLAMA_V2_FORMAT_GGJT_V1 = 2,
    LLAMA_V2_FORMAT_GGJT_V2 = 3,
    LLAMA_V2_FORMAT_GGJT_V3 = 4,
};

// The fixed 32-bit base keeps llama_v2_hparams free of padding and lets read_hparams cast whatever
// number the file holds. This numbering is separate from the per-tensor type codes, which end at
// 8.
enum llama_v2_ftype : uint32_t {
    LLAMA_V2_FTYPE_ALL_F32 = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2 = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3 = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1 = 9,
};

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    // read_hparams leaves this at its default, so it cannot make two part files compare as
    // different.
    uint32_t n_ctx = 512;  // the context parameter, not the file
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;
    enum llama_v2_ftype ftype = LLAMA_V2_FTYPE_MOSTLY_F16;

    // A bytewise comparison is valid because the struct consists of 32-bit fields without padding,
    // which the assertion below guards. A field of another size would break both.
    bool operator!=(const llama_v2_hparams & other) const {
        return static_cast<bool>(memcmp(this, &other, sizeof(llama_v2_hparams)));
    }
};
static_assert(sizeof(llama_v2_hparams) == 8 * 4, "llama_v2_hparams: eight 32-bit fields");

// The two tables need not mirror each other: a word that occurs twice keeps its last id in
// token_to_id, and id_to_token may hold an extra entry that no word maps to.
struct llama_v2_vocab {
    using id = int32_t;
    using token = std::string;
    struct token_score {
        token tok;
        float score;
    };
    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

// The piece of a tensor that one part file holds. file_idx selects the loader in file_loaders, and
// file_off is the absolute position of the data in that loader's file.
struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t size = 0;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    size_t file_idx = 0;
    size_t file_off = 0;

    void calc_size() { size = llama_v2_calc_tensor_size(ne, type); }
};

enum llama_v2_split_type {
    // COLUMNS shards are joined along ne[0], so each full row is assembled from all parts; ROWS
    // shards are joined along ne[1] and simply follow one another.
    LLAMA_V2_SHARDS_SINGLE = 0,
    LLAMA_V2_SHARDS_COLUMNS = 1,
    LLAMA_V2_SHARDS_ROWS = 2,
};
typedef llama_v2_split_type llama_v2_shard_layout;

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;
    std::string name;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    llama_v2_split_type split_type = LLAMA_V2_SHARDS_SINGLE;
    std::vector<uint32_t> ne;
    size_t size = 0;
    // Null until get_tensor_for creates the tensor, which it does once per entry.
    struct ggml_v2_tensor * ggml_v2_tensor = NULL;
    uint8_t * data = NULL;

    explicit llama_v2_load_tensor(const std::string & name) : name(name) {}

    // The order matters: the joined shape depends on the split type, and the size depends on both
    // the type and the joined shape. It runs once the shards of all loaded parts are present.
    void calc_all() {
        calc_type();
        calc_split_type();
        calc_ne();
        calc_size();
    }
    void calc_type() {
        const auto & first_shard = shards.at(0);
        for (const auto & shard : shards) {
            if (shard.type != first_shard.type) {
                throw llama_v3_format_string("inconsistent tensor shard type in '%s'", name.c_str());
            }
        }
        type = first_shard.type;
    }
    void calc_split_type() {
        // A one-dimensional tensor found in several parts is taken as a repeated copy, not a
        // split, so the first shard stands for all of them.
        if (shards.at(0).ne.size() == 1 || shards.size() == 1) {
            split_type = LLAMA_V2_SHARDS_SINGLE;
        } else if (name.find("tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
                   name.find(".feed_forward.w2.weight") != std::string::npos) {
            split_type = LLAMA_V2_SHARDS_COLUMNS;
        } else {
            split_type = LLAMA_V2_SHARDS_ROWS;
        }
    }
    // Shards must have equal shapes. Two of {2048, 32000} joined by columns give {4096, 32000};
    // two of {4096, 2048} joined by rows give {4096, 4096}. Reading ne[1] is valid because
    // calc_split_type gives one-dimensional tensors the single layout.
    void calc_ne() {
        const auto & first_shard = shards.at(0);
        for (const auto & shard : shards) {
            if (shard.ne != first_shard.ne) {
                throw llama_v3_format_string("inconsistent tensor shard shape in '%s': first was %s, other was %s",
                                             name.c_str(), llama_v3_format_tensor_shape(first_shard.ne).c_str(),
                                             llama_v3_format_tensor_shape(shard.ne).c_str());
            }
        }
        ne = first_shard.ne;
        LLAMA_V2_ASSERT(shards.size() <= UINT32_MAX);
        uint32_t n_shards = (uint32_t)shards.size();
        switch (split_type) {
            case LLAMA_V2_SHARDS_SINGLE:
                ne = first_shard.ne;
                break;
            case LLAMA_V2_SHARDS_COLUMNS:
                ne = {checked_mul32(first_shard.ne[0], n_shards), first_shard.ne[1]};
                break;
            case LLAMA_V2_SHARDS_ROWS:
                ne = {first_shard.ne[0], checked_mul32(first_shard.ne[1], n_shards)};
                break;
        }
    }
    void calc_size() { size = llama_v2_calc_tensor_size(ne, type); }

    static uint32_t checked_mul32(uint32_t a, uint32_t b) {
        // Widened before multiplying: the product of two 32-bit values always fits in 64 bits, so
        // the comparison sees the true result.
        uint64_t r = (uint64_t)a * b;
        if (r > UINT32_MAX) {
            throw llama_v3_format_string("overflow multiplying %llu * %llu", (unsigned long long)a, (unsigned long long)b);
        }
        return (uint32_t)r;
    }
};

struct llama_v2_load_tensors_map {
    // tensors is kept in file order
    std::vector<llama_v2_load_tensor> tensors;
    // Holds indexes and not pointers, because tensors moves its elements when it grows.
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Reads one part file: header, hyper-parameters, vocabulary and tensor directory.
struct llama_v2_file_loader {
    llama_v2_file file;
    llama_v2_format_version file_version = LLAMA_V2_FORMAT_GGML;
    llama_v2_hparams hparams;
    llama_v2_vocab vocab;

    // The sections have no directory of their own: each read method starts where the one before it
    // stopped, so this order is the file's order. Tensors are added to the map shared by all
    // parts.
    llama_v2_file_loader(const char * fname, size_t file_idx, llama_v2_load_tensors_map & tensors_map)
        : file(fname, "rb") {
        fprintf(stderr, "llama.cpp: loading model from %s\n", fname);
        read_magic();
        read_hparams();
        read_vocab();
        read_tensor_metadata(file_idx, tensors_map);
    }
    void read_magic() {
        uint32_t magic = file.read_u32();
        // The unversioned format has no version word; reading one here would shift all the
        // hyper-parameters by four bytes.
        if (magic == LLAMA_V3_FILE_MAGIC_GGML) {
            file_version = LLAMA_V2_FORMAT_GGML;
            return;
        }
        uint32_t version = file.read_u32();
        const int fv = llama_v3_format_of(magic, version);
        if (fv < 0) {
            throw llama_v3_format_string(
                "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version);
        }
        file_version = (llama_v2_format_version)fv;
    }
    void read_hparams() {
        hparams.n_vocab = file.read_u32();
        hparams.n_embd = file.read_u32();
        hparams.n_mult = file.read_u32();
        hparams.n_head = file.read_u32();
        hparams.n_layer = file.read_u32();
        hparams.n_rot = file.read_u32();
        hparams.ftype = (enum llama_v2_ftype)file.read_u32();
    }
    void read_vocab() {
        const bool has_scores = file_version >= LLAMA_V2_FORMAT_GGMF_V1;
        uint32_t to_read = hparams.n_vocab;
        // In this case the file holds one word fewer than its header says. id_to_token is still
        // sized to 32001, so id 32000 exists with empty text and score 0, but no word leads to it.
        if (file_version == LLAMA_V2_FORMAT_GGML && hparams.n_vocab == 32001) {
            printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
            to_read = 32000;
        }
        // Smallest possible entry: a 4-byte length with an empty word, plus a 4-byte score where
        // the format has one.
        const size_t min_entry = has_scores ? 8 : 4;
        // Dividing the remaining bytes avoids an overflow. With scores, 32000 entries need at
        // least 256000 bytes; the check comes before the resize, so the count cannot force a huge
        // allocation.
        if ((uint64_t)to_read > file.remaining() / min_entry) {
            throw llama_v3_format_string("vocabulary of %u entries does not fit in the %zu bytes left in the file",
                                         to_read, file.remaining());
        }
        vocab.id_to_token.resize(hparams.n_vocab);
        for (uint32_t i = 0; i < to_read; i++) {
            uint32_t len = file.read_u32();
            std::string word = file.read_string(len);
            // Without stored scores all pieces tie at 0. The legacy tokenizer does not use them,
            // as it ranks pieces by length.
            float score = has_scores ? file.read_f32() : 0.0f;
            vocab.token_to_id[word] = (llama_v2_vocab::id)i;
            auto & tok_score = vocab.id_to_token[i];
            tok_score.tok = std::move(word);
            tok_score.score = score;
        }
    }
    // Goes through the entries to the end of the file, noting where each tensor's data lies and
    // skipping over it; load_data_for reads or maps the data later.
    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & tensors_map) {
        while (file.tell() < file.length) {
            llama_v2_load_tensor_shard shard;
            uint32_t n_dims = file.read_u32();
            uint32_t name_len = file.read_u32();
            uint32_t type = file.read_u32();
            if (n_dims != 1 && n_dims != 2) {
                std::string name = "#" + std::to_string(tensors_map.tensors.size());
                // This path only seeks a name for the message. If the dimensions and the name do
                // not plausibly fit in the file, the tensor's running number is used instead.
                if (n_dims <= 16 && (uint64_t)n_dims * 4 + name_len <= file.remaining()) {
                    file.seek((size_t)n_dims * 4, SEEK_CUR);
                    name = file.read_string(name_len);
                }
                throw llama_v3_format_string("llama.cpp: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims);
            }
            shard.ne.resize(n_dims);
            for (uint32_t d = 0; d < n_dims; ++d) shard.ne[d] = file.read_u32();
            if (name_len > file.remaining()) {
                throw std::runtime_error(llama_v3_format_string(
                    "unexpectedly reached end of file (tensor name of %u bytes, %zu left)", name_len, file.remaining()));
            }
            std::string name = file.read_string(name_len);
            if (!llama_v2_type_accepted(type)) throw llama_v3_format_string("unrecognized tensor type %u\n", type);
            shard.type = (enum ggml_v2_type)type;
            const int blck = ggml_v2_blck_size(shard.type);
            // Data is stored in whole blocks, so a row that ends inside a block would make the
            // size calculation round down.
            if (blck > 1 && shard.ne[0] % (uint32_t)blck != 0) {
                throw llama_v3_format_string(
                    "llama.cpp: tensor '%s' of type %s has rows of %u elements, not a multiple of its block of %d",
                    name.c_str(), ggml_v2_type_name(shard.type), shard.ne[0], blck);
            }
            if (file_version >= LLAMA_V2_FORMAT_GGJT_V1) {
                // Number of bytes up to the next multiple of 32: at position 100 it is 28, leading
                // to 128, and at position 96 it is 0. It must be taken after the name, directly
                // before file_off is recorded.
                const size_t pad = (size_t)(-(int64_t)file.tell()) & 31;
                file.seek(pad, SEEK_CUR);
            }
            shard.file_idx = file_idx;
            shard.file_off = file.tell();
            shard.calc_size();
            // The position never exceeds the length, so the subtraction cannot wrap, whereas
            // adding the size to the offset could.
            if (shard.size > file.length - shard.file_off) throw std::runtime_error("unexpectedly reached end of file");
            file.seek(shard.size, SEEK_CUR);

            auto it = tensors_map.name_to_idx.find(name);
            size_t idx;
            // A name already known from an earlier part gains a shard. Parts are loaded in
            // ascending order, so the shards are in part order too, and the joins in load_data_for
            // rely on that.
            if (it != tensors_map.name_to_idx.end()) {
                idx = it->second;
            } else {
                tensors_map.tensors.emplace_back(name);
                idx = tensors_map.tensors.size() - 1;
                tensors_map.name_to_idx.emplace(name, idx);
            }
            tensors_map.tensors.at(idx).shards.push_back(shard);
        }
    }
};

// Reads part 0 and the further parts of a model, joins the shards and fills ggml_v2 tensors.
struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map tensors_map;
    bool use_mmap;
    size_t num_ggml_v2_tensors_created = 0;
    struct ggml_v2_context * ggml_v2_ctx = NULL;
    // With use_mmap the tensors' data pointers lead into this mapping, so it must outlive every
    // use of them.
    std::unique_ptr<llama_v2_mmap> mapping;

    // Part 0 is read first, since its embedding tensor tells how many parts follow. Whether to map
    // is settled next, and shapes are joined last. With vocab_only no further part is opened and
    // the embedding tensor is not required.
    llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only) {
        auto * first_file = new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map);
        file_loaders.emplace_back(first_file);
        uint32_t n_parts = vocab_only ? 1 : guess_n_parts();
        for (uint32_t i = 1; i < n_parts; i++) {
            // Part i is the model's own path with ".<i>" appended: always in the model's directory.
            std::string fname = fname_base + "." + std::to_string(i);
            auto * ith_file = new llama_v2_file_loader(fname.c_str(), i, tensors_map);
            file_loaders.emplace_back(ith_file);
            // The parts belong together only if their headers match in full.
            if (ith_file->hparams != first_file->hparams) throw std::string("llama.cpp: hparams inconsistent between files");
        }
        if (!llama_v2_mmap_supported()) use_mmap = false;
        if (use_mmap && alignment_prevents_mmap()) {
            fprintf(stderr,
                    "llama.cpp: can't use mmap because tensors are not aligned; convert to new format to avoid this\n");
            use_mmap = false;
        }
        if (any_split()) use_mmap = false;  // a mapping covers part 0 only
        this->use_mmap = use_mmap;
        for (llama_v2_load_tensor & lt : tensors_map.tensors) lt.calc_all();
    }
    static bool llama_v2_mmap_supported() { return true; }

    bool alignment_prevents_mmap() const {
        for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
            for (const llama_v2_load_tensor_shard & shard : lt.shards) {
                // Mapped data is used in place, so each offset must be a multiple of 4. Formats
                // older than GGJT have no padding and may fail this.
                if (shard.file_off & 3) return true;
            }
        }
        return false;
    }
    bool any_split() const {
        for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
            if (lt.shards.size() > 1) return true;
        }
        return false;
    }

    // The embedding tensor is split by columns, so its row length in part 0 is the full width
    // divided by the number of parts: n_embd 4096 with rows of 2048 gives 2.
    uint32_t guess_n_parts() const {
        auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
        if (it == tensors_map.name_to_idx.end()) throw std::string("missing tok_embeddings.weight");
        const llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
        const uint32_t ne0 = lt.shards.at(0).ne.at(0);
        const uint32_t n_embd = file_loaders.at(0)->hparams.n_embd;
        // The zero test comes first because the remainder would otherwise divide by zero.
        if (ne0 == 0 || n_embd % ne0 != 0) {
            throw llama_v3_format_string("llama.cpp: tok_embeddings.weight has rows of %u elements, which do not divide n_embd %u",
                                         ne0, n_embd);
        }
        const uint32_t n_parts = n_embd / ne0;
        if (n_parts > LLAMA_V2_MAX_PARTS) {
            throw llama_v3_format_string("llama.cpp: model names %u part files, more than the %d allowed", n_parts,
                                         LLAMA_V2_MAX_PARTS);
        }
        return n_parts;
    }

    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
        *ctx_size_p = *mmapped_size_p = 0;
        // Each tensor's bookkeeping counts towards the context in both modes; its data counts
        // towards the context only when it is read, and towards the mapped size otherwise.
        for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
            *ctx_size_p += sizeof(struct ggml_v2_tensor) + sizeof(struct ggml_v2_object) + 16;
            *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size;
        }
    }

    // The shape asked for is compared with the joined shape, not with that of a single shard.
    // ggml_v2_ctx must be set before the first call.
    struct ggml_v2_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne) {
        auto it = tensors_map.name_to_idx.find(name);
        if (it == tensors_map.name_to_idx.end()) {
            throw llama_v3_format_string("llama.cpp: tensor '%s' is missing from model", name.c_str());
        }
        llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
        if (lt.ne != ne) {
            throw llama_v3_format_string("llama.cpp: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                                         llama_v3_format_tensor_shape(ne).c_str(),
                                         llama_v3_format_tensor_shape(lt.ne).c_str());
        }
        return get_tensor_for(lt);
    }
    struct ggml_v2_tensor * get_tensor_for(llama_v2_load_tensor & lt) {
        // A second request for the same tensor stops here, which also keeps the count used by
        // done_getting_tensors exact.
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL);
        struct ggml_v2_tensor * tensor;
        if (lt.ne.size() == 2) {
            tensor = ggml_v2_new_tensor_2d(ggml_v2_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
        } else {
            LLAMA_V2_ASSERT(lt.ne.size() == 1);
            tensor = ggml_v2_new_tensor_1d(ggml_v2_ctx, lt.type, lt.ne.at(0));
        }
        if (tensor == NULL) throw std::runtime_error("llama.cpp: not enough space in the model context");
        ggml_v2_set_name(tensor, lt.name.c_str());
        lt.ggml_v2_tensor = tensor;
        num_ggml_v2_tensors_created++;
        return tensor;
    }

    void done_getting_tensors() const {
        // No tensor can be created twice, so equal counts prove that each tensor in the file was
        // asked for.
        if (num_ggml_v2_tensors_created != tensors_map.tensors.size()) {
            throw std::string("llama.cpp: file contained more tensors than expected");
        }
    }

    // Gives each created tensor its data, by reading or by pointing into the mapping. Call it
    // after done_getting_tensors, since an entry without a tensor fails the assertion in the loop.
    void load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                       llama_v2_mlock * lmlock) {
        size_t data_size = 0;
        for (const llama_v2_load_tensor & lt : tensors_map.tensors) data_size += lt.size;
        if (use_mmap) {
            mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file));
            if (!lmlock) {
                // Don't call the callback since the actual loading will be lazy
                // and we can't measure it.
                progress_callback = NULL;
            }
            if (lmlock) lmlock->init(mapping->addr);
        }
        size_t done_size = 0;
        for (llama_v2_load_tensor & lt : tensors_map.tensors) {
            if (progress_callback) progress_callback((float)done_size / data_size, progress_callback_user_data);
            LLAMA_V2_ASSERT(lt.ggml_v2_tensor);  // unused tensors were refused by done_getting_tensors
            // When reading, this is the context's memory that load_data_for fills. When mapping,
            // load_data_for replaces the pointer, and the assignment after the call hands it to
            // the tensor.
            lt.data = (uint8_t *)lt.ggml_v2_tensor->data;
            load_data_for(lt);
            lt.ggml_v2_tensor->data = lt.data;
            done_size += lt.size;
            // Locking in steps brings the pages in as the loop advances, so progress can be
            // reported in this mode.
            if (use_mmap && lmlock) lmlock->grow_to(done_size);
        }
        if (progress_callback) progress_callback(1.0f, progress_callback_user_data);
    }

    void load_data_for(llama_v2_load_tensor & lt) {
        if (use_mmap) {
            // One mapping covers one file, so a tensor split over parts cannot be served from it;
            // the constructor turns mapping off in that case.
            LLAMA_V2_ASSERT(lt.shards.size() == 1);
            lt.data = (uint8_t *)mapping->addr + lt.shards.at(0).file_off;
        } else if (lt.split_type == LLAMA_V2_SHARDS_SINGLE) {
            llama_v2_file & file = file_loaders.at(lt.shards.at(0).file_idx)->file;
            file.seek(lt.shards.at(0).file_off, SEEK_SET);
            file.read_raw(lt.data, lt.size);
        } else if (lt.split_type == LLAMA_V2_SHARDS_ROWS) {
            // Rows are contiguous in memory, so shards split by rows can be read one behind the
            // other straight into place.
            size_t offset = 0;
            for (llama_v2_load_tensor_shard & shard : lt.shards) {
                llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
                file.seek(shard.file_off, SEEK_SET);
                file.read_raw(lt.data + offset, shard.size);
                offset += shard.size;
            }
            LLAMA_V2_ASSERT(offset == lt.size);
        } else if (lt.split_type == LLAMA_V2_SHARDS_COLUMNS) {
            // Let's load the data into temporary buffers to ensure the OS performs large loads.
            std::vector<std::vector<uint8_t>> tmp_bufs(lt.shards.size());
            for (size_t i = 0; i < lt.shards.size(); i++) {
                llama_v2_load_tensor_shard & shard = lt.shards.at(i);
                llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
                file.seek(shard.file_off, SEEK_SET);
                tmp_bufs.at(i).resize(shard.size);
                file.read_raw(tmp_bufs.at(i).data(), shard.size);
            }
            // Then reshape.
            size_t num_rows = lt.ne.at(1);
            size_t out_offset = 0;
            // Guards the division below; a tensor without rows has nothing to copy.
            if (num_rows != 0) {
                // Shards have equal shape and type, so the first one's row size holds for all. Two
                // F32 shards of {2, 3} have 24 bytes each and rows of 8.
                size_t per_shard_row_size = lt.shards.at(0).size / num_rows;
                for (size_t row = 0; row < num_rows; row++) {
                    // Each output row takes one row from every shard in turn. In that example the
                    // first 16 bytes are row 0 of shard 0 and then row 0 of shard 1, and three
                    // rows make 48 bytes.
                    for (std::vector<uint8_t> & tmp_buf : tmp_bufs) {
                        memcpy(lt.data + out_offset, tmp_buf.data() + row * per_shard_row_size, per_shard_row_size);
                        out_offset += per_shard_row_size;
                    }
                }
            }
            LLAMA_V2_ASSERT(out_offset == lt.size);
        }
    }
};

// One dot per percent of progress on standard error; a line end once 100 percent is reached.
inline void llama_v2_default_progress_callback(float progress, void * ctx) {
    // ctx must point to an unsigned counter that the caller keeps between calls and starts at 0.
    // It holds the number of dots printed so far.
    unsigned * cur_percentage_p = (unsigned *)ctx;
    unsigned percentage = (unsigned)(100 * progress);
    // Catches up with the progress made since the last call: going from 3 to 7 percent prints four
    // dots, and a call with an unchanged percentage prints none.
    while (percentage > *cur_percentage_p) {
        (*cur_percentage_p)++;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) fprintf(stderr, "\n");
    }
}
