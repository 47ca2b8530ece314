// File layer of the LLaMA legacy runtimes, llama_v3 side (current ggml): the log channel and the
// assertion macros, the stream wrapper, the file and model loaders of unversioned, GGMF and GGJT
// files, the memory map and the page lock, and the small formatting helpers both runtimes use.
//
// Every length, count and size read from a file is checked against the bytes that remain in it
// before anything is allocated; a bad file raises a runtime error that names what was wrong.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdarg>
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

#include "ggml.h"
#include "ggml-cpu.h"
#include "legacy_file.h"

// ---- assertions and log channel -------------------------------------------------------------

#define LLAMA_V3_ASSERT(x)                                                                  \
    do {                                                                                    \
        if (!(x)) {                                                                         \
            fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", __FILE__, __LINE__, #x);        \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

// Unlike assert, this stays active when NDEBUG is defined. The do-while wrapper makes it a single
// statement, so it also works in an if without braces.
#define LLAMA_V2_ASSERT(x)                                                                  \
    do {                                                                                    \
        if (!(x)) {                                                                         \
            fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", __FILE__, __LINE__, #x);        \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN = 3,
    LLAMA_V3_LOG_LEVEL_INFO = 4,
};

// The text is valid only during the call: it lies in a stack buffer or in a heap block freed right
// afterwards. A callback that keeps it must copy it.
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

extern "C" {
// Installs the log callback (null: the default, which writes to standard error) and its user data.
__attribute__((visibility("default"))) void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);
}

inline void llama_v3_log_callback_default(enum llama_v3_log_level level, const char * text, void * user_data) {
    (void)level;
    (void)user_data;
    // Written with fputs, not as a format, so percent signs in the finished text print as they
    // are. The flush makes it visible even if the process aborts next.
    fputs(text, stderr);
    fflush(stderr);
}

struct llama_v3_log_state {
    llama_v3_log_callback callback = llama_v3_log_callback_default;
    void * user_data = nullptr;
};
// An inline variable, so all source files that include this header share one callback. There is no
// lock around it; install a callback before other threads start to log.
inline llama_v3_log_state llama_v3_log_global;

// Formats into a small stack buffer first and goes to the heap only for longer texts. A text of
// 127 characters still fits with its terminator; one of 128 gets a heap block of 129 bytes. If
// formatting fails (negative length), nothing is logged.
inline void llama_v3_log_internal_v(llama_v3_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the copy for a possible second pass has to be taken
    // before it.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, 128, format, args);
    if (len >= 0 && len < 128) {
        llama_v3_log_global.callback(level, buffer, llama_v3_log_global.user_data);
    } else if (len >= 0) {
        char * heap = new char[(size_t)len + 1];
        vsnprintf(heap, (size_t)len + 1, format, args_copy);
        heap[len] = 0;
        llama_v3_log_global.callback(level, heap, llama_v3_log_global.user_data);
        delete[] heap;
    }
    va_end(args_copy);
}

// The format attribute lets the compiler check the arguments of each logging call against its
// format text.
__attribute__((format(printf, 2, 3))) inline void llama_v3_log_internal(llama_v3_log_level level,
                                                                        const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_internal_v(level, format, args);
    va_end(args);
}

#define LLAMA_V3_LOG_INFO(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_INFO, __VA_ARGS__)
#define LLAMA_V3_LOG_WARN(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN, __VA_ARGS__)
#define LLAMA_V3_LOG_ERROR(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR, __VA_ARGS__)

// ---- helpers --------------------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) inline std::string llama_v3_format_string(const char * fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // The first pass writes nothing and only measures; the second fills a buffer of exactly that
    // size plus the terminator. Each pass needs its own argument list, because the first one
    // consumes ap.
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    LLAMA_V3_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t)size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t)size + 1, fmt, ap2);
    LLAMA_V3_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t)size);
}

// Joins the extents, each padded to five places: {4096, 32000} becomes " 4096 x 32000". An empty
// list gives an empty text.
inline std::string llama_v3_format_tensor_shape(const std::vector<uint32_t> & ne) {
    char buf[256];
    if (ne.empty()) return std::string();
    int n = snprintf(buf, sizeof(buf), "%5u", ne[0]);
    // snprintf returns the length it wanted, not what it wrote, so n can pass the buffer size. The
    // loop stops there, before sizeof(buf) - n would wrap, and the text stays cut but terminated.
    for (size_t i = 1; i < ne.size() && n >= 0 && n < (int)sizeof(buf); ++i) {
        n += snprintf(buf + n, sizeof(buf) - (size_t)n, " x %5u", ne[i]);
    }
    return std::string(buf);
}

// a * b, or a runtime error naming both factors when the product does not fit.
inline size_t llama_v3_checked_mul(size_t a, size_t b) {
    // Unsigned multiplication wraps without an error, so dividing the result back reveals a lost
    // high part. The test for a zero a avoids dividing by zero.
    size_t ret = a * b;
    if (a != 0 && ret / a != b) {
        throw std::runtime_error(
            llama_v3_format_string("overflow multiplying %llu * %llu", (unsigned long long)a, (unsigned long long)b));
    }
    return ret;
}

// Data bytes of a tensor of the given extents and type.
inline size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_type type) {
    // Multiplies first and divides by the block size last, so partial blocks are not rounded away
    // on the way. For Q4_0, with 18 bytes per block of 32 values, extents 64 x 2 give 18 * 64 * 2
    // / 32 = 72 bytes. The result is exact only if the rows are whole blocks, which
    // read_tensor_metadata checks beforehand.
    size_t size = ggml_type_size(type);
    for (uint32_t dim : ne) size = llama_v3_checked_mul(size, dim);
    return size / (size_t)ggml_blck_size(type);
}

// Type codes a llama_v3 file may hold: F32, F16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and Q2_K..Q6_K.
inline bool llama_v3_type_accepted(uint32_t type) { return type <= 14 && ((0x7DCFu >> type) & 1u) != 0; }

// ---- stream wrapper -------------------------------------------------------------------------

// A model file opened for reading (bounded by its length: a read never passes the end) or a file
// opened for writing (session files, quantizer output).
struct llama_v3_file {
    // Just one of the two is in use, chosen once by the constructor; a non-null out marks the
    // writing side in the methods below.
    legacy_file in;          // reading
    FILE * out = nullptr;    // writing
    // Taken once when a file is opened for reading, and 0 for the writing side.
    size_t length = 0;

    llama_v3_file(const char * fname, const char * mode) {
        // Only a plain read mode such as "rb" gets the bounded reader. A mode with a plus sign,
        // such as "r+b", needs writing too and goes to the stdio stream.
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
            length = 0;
        }
    }
    ~llama_v3_file() {
        if (out) std::fclose(out);
    }
    llama_v3_file(const llama_v3_file &) = delete;
    llama_v3_file & operator=(const llama_v3_file &) = delete;

    FILE * stream() const { return out ? out : in.handle(); }
    size_t tell() const {
        if (out) {
            long ret = std::ftell(out);
            if (ret == -1) throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
            return (size_t)ret;
        }
        return (size_t)in.tell();
    }
    // The writing side reports 0.
    size_t remaining() const { return out ? 0 : (size_t)in.remaining(); }

    // When reading, the target is worked out first and refused if it lies past the end. Seeking
    // exactly to the end is allowed, which is how the tensor directory finishes.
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

    // An empty read returns before touching ptr, so a null pointer is fine with length 0;
    // read_string relies on that. On a short file it throws before any byte is read, leaving the
    // position unchanged.
    void read_raw(void * ptr, size_t len) {
        if (len == 0) return;
        if (len > in.remaining()) throw std::runtime_error("unexpectedly reached end of file");
        if (!in.read_raw(ptr, len)) {
            throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
        }
    }
    uint32_t read_u32() {
        uint32_t ret;
        if (4 > in.remaining()) throw std::runtime_error("unexpectedly reached end of file");
        if (!in.read_u32(ret)) throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
        return ret;
    }
    float read_f32() {
        uint32_t bits = read_u32();
        float f;
        // Copies the bit pattern instead of casting a pointer, which would break the aliasing
        // rules; the byte order was already settled by read_u32.
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // A text of len bytes; refused before anything is allocated when fewer bytes remain.
    std::string read_string(uint32_t len) {
        if (len > in.remaining()) throw std::runtime_error("unexpectedly reached end of file");
        std::string ret(len, '\0');
        read_raw(len ? &ret[0] : nullptr, len);
        return ret;
    }

    void write_raw(const void * ptr, size_t len) {
        if (len == 0) return;
        // Cleared so that a failure that sets no error code is not reported with the text of an
        // older one.
        errno = 0;
        // The block is written as one item, so any partial write returns 0 and counts as a
        // failure.
        size_t ret = std::fwrite(ptr, len, 1, out);
        if (ret != 1) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
    }
    void write_u32(uint32_t val) {
        // Splits the value by shifts, lowest byte first, so the file is little-endian on any host
        // and matches read_u32: 0x01020304 is stored as 04 03 02 01.
        unsigned char b[4] = {(unsigned char)val, (unsigned char)(val >> 8), (unsigned char)(val >> 16),
                              (unsigned char)(val >> 24)};
        write_raw(b, 4);
    }
};

// ---- memory map and page lock ---------------------------------------------------------------

struct llama_v3_mmap {
    void * addr = nullptr;
    size_t size = 0;

    llama_v3_mmap(const llama_v3_mmap &) = delete;
    llama_v3_mmap & operator=(const llama_v3_mmap &) = delete;

    // Maps the whole file read-only. The prefetch argument says how many leading bytes to bring in
    // early; its default, the largest size_t, covers any file. With numa it becomes 0, so pages
    // arrive on first use instead of being filled in up front by the loading thread.
    llama_v3_mmap(llama_v3_file * file, size_t prefetch = (size_t)-1, bool numa = false) {
        size = file->length;
        int fd = fileno(file->stream());
        int flags = MAP_SHARED;
        if (numa) prefetch = 0;
#ifdef MAP_POPULATE
        // Populating acts on the whole mapping, so it is requested only when the whole file is
        // wanted. A smaller prefetch is served by the advice call below.
        if (prefetch >= file->length) flags |= MAP_POPULATE;
#endif
        // mmap refuses a length of 0, so an empty file gets its own clear message first.
        if (size == 0) throw std::runtime_error("mmap failed: empty file");
        addr = mmap(NULL, file->length, PROT_READ, flags, fd, 0);
        if (addr == MAP_FAILED) {
            addr = nullptr;
            throw std::runtime_error(llama_v3_format_string("mmap failed: %s", strerror(errno)));
        }
        // The advice is only a hint: if it fails, a warning is printed and the mapping remains
        // usable.
        if (prefetch > 0) {
            if (posix_madvise(addr, std::min(file->length, prefetch), POSIX_MADV_WILLNEED)) {
                fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
            }
        }
        if (numa) {
            if (posix_madvise(addr, file->length, POSIX_MADV_RANDOM)) {
                fprintf(stderr, "warning: madvise(.., MADV_RANDOM) failed: %s\n", strerror(errno));
            }
        }
    }
    ~llama_v3_mmap() {
        if (addr) munmap(addr, size);
    }
    // Start of the mapped bytes.
    uint8_t * base() const { return (uint8_t *)addr; }
};

// Keeps a growing range [addr, addr + size) locked in memory. It does not own that memory, and the
// destructor unlocks it, so this object must be destroyed while the memory is still mapped.
struct llama_v3_mlock {
    void * addr = nullptr;
    size_t size = 0;
    bool failed = false;

    llama_v3_mlock() = default;
    llama_v3_mlock(const llama_v3_mlock &) = delete;
    ~llama_v3_mlock() {
        if (size) raw_unlock(addr, size);
    }

    // Sets the start address once; a second call on the same object aborts. It has to come before
    // grow_to, which asserts the address.
    void init(void * ptr) {
        LLAMA_V3_ASSERT(addr == NULL && size == 0);
        addr = ptr;
    }
    // Extends the lock to target_size, counted from addr, and never shrinks it; a smaller target
    // does nothing. After one failure all later calls return at once, so the warning appears once
    // and the part already locked stays locked until destruction.
    void grow_to(size_t target_size) {
        LLAMA_V3_ASSERT(addr);
        if (failed) return;
        const size_t granularity = lock_granularity();
        // Rounds up to whole pages, which works because the page size is a power of two. With
        // 4096-byte pages a target of 5000 becomes 8192; if 4096 bytes are already locked, only
        // the next 4096 are added.
        target_size = (target_size + granularity - 1) & ~(granularity - 1);
        if (target_size > size) {
            if (raw_lock((uint8_t *)addr + size, target_size - size)) {
                size = target_size;
            } else {
                failed = true;
            }
        }
    }

    static size_t lock_granularity() { return (size_t)sysconf(_SC_PAGESIZE); }

    bool raw_lock(const void * ptr, size_t len) {
        if (!mlock(ptr, len)) return true;
        // Saved right away, because getrlimit and the printing below may overwrite errno.
        const int err = errno;
        const char * suggestion = "";
        struct rlimit lock_limit;
        // The hint is given only when raising the soft limit by len would reach or pass the hard
        // limit, which an ordinary user cannot raise.
        if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit) && lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
            suggestion = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
        }
        fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                len, size, strerror(err), suggestion);
        return false;
    }
    static void raw_unlock(void * ptr, size_t len) {
        if (munlock(ptr, len)) fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
    }
};

// ---- file records ---------------------------------------------------------------------------

enum llama_v3_format_version {
    // The values rise with each format, and the loader compares them with >=: scores in the
    // vocabulary start at GGMF_V1, aligned tensor data at GGJT_V1. A new format must keep that
    // order.
    LLAMA_V3_FORMAT_GGML = 0,
    LLAMA_V3_FORMAT_GGMF_V1 = 1,
    LLAMA_V3_FORMAT_GGJT_V1 = 2,
    LLAMA_V3_FORMAT_GGJT_V2 = 3,
    LLAMA_V3_FORMAT_GGJT_V3 = 4,
};

#define LLAMA_V3_FILE_MAGIC_GGML 0x67676d6cu
#define LLAMA_V3_FILE_MAGIC_GGMF 0x67676d66u
#define LLAMA_V3_FILE_MAGIC_GGJT 0x67676a74u

// Format version of a (magic, version) pair, or -1 when the pair is none of the five.
inline int llama_v3_format_of(uint32_t magic, uint32_t version) {
    // The unversioned format matches on its magic alone; version is ignored.
    if (magic == LLAMA_V3_FILE_MAGIC_GGML) return LLAMA_V3_FORMAT_GGML;
    if (magic == LLAMA_V3_FILE_MAGIC_GGMF && version == 1) return LLAMA_V3_FORMAT_GGMF_V1;
    // The three GGJT versions map to consecutive values: version 3 gives 2 + 3 - 1 = 4, which is
    // LLAMA_V3_FORMAT_GGJT_V3.
    if (magic == LLAMA_V3_FILE_MAGIC_GGJT && version >= 1 && version <= 3) return LLAMA_V3_FORMAT_GGJT_V1 + (int)version - 1;
    return -1;
}

// With a fixed 32-bit underlying type, the cast in read_hparams is defined for any number in the
// file, listed here or not. The code describes the file as a whole; each tensor carries its own
// type.
enum llama_v3_ftype : uint32_t {
    LLAMA_V3_FTYPE_ALL_F32 = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1 = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K = 18,
};

// Hyper-parameters: thirteen 32-bit fields whose order and widths session files rely on.
struct llama_v3_hparams {
    uint32_t n_vocab = 32000;
    // Not in the file header, like the float fields below: read_hparams leaves these at their
    // defaults, so a caller who needs other values must set them.
    uint32_t n_ctx = 512;
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_head_kv = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;
    float f_ffn_mult = 1.0f;
    float f_rms_norm_eps = 5e-6f;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
    enum llama_v3_ftype ftype = LLAMA_V3_FTYPE_MOSTLY_F16;

    // Compares raw bytes, which works because the struct has no padding, as the size check below
    // ensures. Floats are therefore compared by bits: 0.0 and -0.0 count as different.
    bool operator!=(const llama_v3_hparams & other) const {
        return static_cast<bool>(memcmp(this, &other, sizeof(llama_v3_hparams)));
    }
};
static_assert(sizeof(llama_v3_hparams) == 13 * 4, "llama_v3_hparams: thirteen 32-bit fields");

struct llama_v3_vocab {
    using id = int32_t;
    using token = std::string;
    struct token_score {
        token tok;
        float score;
    };
    // If a text occurs twice in the file, this map keeps the later id, while id_to_token, indexed
    // by id, keeps both entries.
    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

// Placement of one weight tensor (today's ggml has no backend field; the loader keeps it here).
enum llama_v3_backend {
    LLAMA_V3_BACKEND_CPU = 0,
    LLAMA_V3_BACKEND_GPU = 10,
    LLAMA_V3_BACKEND_GPU_SPLIT = 20,
};

// One tensor of the file, filled in stages: the directory pass sets name, type, extents, offset
// and size, get_tensor_for adds the ggml tensor and its placement, and load_all_data sets the data
// pointer.
struct llama_v3_load_tensor {
    std::string name;
    enum ggml_type type = GGML_TYPE_F32;
    std::vector<uint32_t> ne;
    // Counted from the start of the file, so it serves both as a seek position and as an offset
    // into the mapping.
    size_t file_off = 0;
    size_t size = 0;
    struct ggml_tensor * ggml_tensor = NULL;
    // Borrowed, never freed here: it points into the mapping, into the ggml tensor's memory, or
    // into a temporary buffer that lasts only for that tensor's upload.
    uint8_t * data = NULL;
    llama_v3_backend backend = LLAMA_V3_BACKEND_CPU;
};

struct llama_v3_load_tensors_map {
    // tensors is kept in file order
    std::vector<llama_v3_load_tensor> tensors;
    // Holds positions, not pointers, since the vector may move its elements while it grows.
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Reads one file's header, hyper-parameters, vocabulary and tensor directory.
struct llama_v3_file_loader {
    llama_v3_file file;
    llama_v3_format_version file_version = LLAMA_V3_FORMAT_GGML;
    llama_v3_hparams hparams;
    llama_v3_vocab vocab;

    llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map) : file(fname, "rb") {
        LLAMA_V3_LOG_INFO("llama.cpp: loading model from %s\n", fname);
        // The four steps read the file front to back, so their order is fixed by the format. The
        // version found first decides whether vocabulary entries have scores and whether tensor
        // data is padded. An exception in any step leaves the constructor and closes the file.
        read_magic();
        read_hparams();
        read_vocab();
        read_tensor_metadata(tensors_map);
    }

    void read_magic() {
        uint32_t magic = file.read_u32();
        // This format has no version word. Reading one would swallow the vocabulary size and shift
        // every later field.
        if (magic == LLAMA_V3_FILE_MAGIC_GGML) {
            file_version = LLAMA_V3_FORMAT_GGML;
            return;
        }
        uint32_t version = file.read_u32();
        const int fv = llama_v3_format_of(magic, version);
        if (fv < 0) {
            throw std::runtime_error(llama_v3_format_string(
                "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version));
        }
        file_version = (llama_v3_format_version)fv;
    }
    void read_hparams() {
        hparams.n_vocab = file.read_u32();
        hparams.n_embd = file.read_u32();
        hparams.n_mult = file.read_u32();
        hparams.n_head = file.read_u32();
        hparams.n_layer = file.read_u32();
        hparams.n_rot = file.read_u32();
        hparams.ftype = (enum llama_v3_ftype)file.read_u32();
        // The header has no separate count of key/value heads, so it starts equal to n_head.
        hparams.n_head_kv = hparams.n_head;
    }
    void read_vocab() {
        // Every entry takes at least its length word (and its score); a larger count cannot be real.
        const bool has_scores = file_version >= LLAMA_V3_FORMAT_GGMF_V1;
        const size_t min_entry = has_scores ? 8 : 4;
        // Checked before the resize below, so a false count cannot cause a huge allocation. With
        // scores, 32000 entries need at least 256000 bytes. Dividing the remaining bytes instead
        // of multiplying the count avoids overflow.
        if ((uint64_t)hparams.n_vocab > file.remaining() / min_entry) {
            throw std::runtime_error(llama_v3_format_string(
                "vocabulary of %u entries does not fit in the %zu bytes left in the file", hparams.n_vocab,
                file.remaining()));
        }
        vocab.id_to_token.resize(hparams.n_vocab);
        for (uint32_t i = 0; i < hparams.n_vocab; i++) {
            uint32_t len = file.read_u32();
            std::string word = file.read_string(len);
            float score = has_scores ? file.read_f32() : 0.0f;
            vocab.token_to_id[word] = (llama_v3_vocab::id)i;
            auto & tok_score = vocab.id_to_token[i];
            // The word may be moved only now, after the map has copied it as a key.
            tok_score.tok = std::move(word);
            tok_score.score = score;
        }
    }
    void read_tensor_metadata(llama_v3_load_tensors_map & tensors_map) {
        // The header gives no tensor count: records follow each other until the file ends, so any
        // trailing bytes are taken for another record.
        while (file.tell() < file.length) {
            llama_v3_load_tensor tensor;
            uint32_t n_dims = file.read_u32();
            uint32_t name_len = file.read_u32();
            uint32_t type = file.read_u32();
            if (n_dims != 1 && n_dims != 2) {
                // Name the tensor when its extents and name are really there; never read n_dims words blindly.
                std::string name = "#" + std::to_string(tensors_map.tensors.size());
                // The sum is done in 64 bits, so a large name_len cannot wrap it. If the extents
                // and name do not fit, the message uses the tensor's number, such as #5.
                if (n_dims <= 16 && (uint64_t)n_dims * 4 + name_len <= file.remaining()) {
                    file.seek((size_t)n_dims * 4, SEEK_CUR);
                    name = file.read_string(name_len);
                }
                throw std::runtime_error(llama_v3_format_string("llama.cpp: tensor '%s' should not be %u-dimensional",
                                                                name.c_str(), n_dims));
            }
            tensor.ne.resize(n_dims);
            for (uint32_t d = 0; d < n_dims; ++d) tensor.ne[d] = file.read_u32();
            if (name_len > file.remaining()) {
                throw std::runtime_error(llama_v3_format_string(
                    "unexpectedly reached end of file (tensor name of %u bytes, %zu left)", name_len, file.remaining()));
            }
            std::string name = file.read_string(name_len);
            // Has to come before the cast and the ggml calls below, which look the type up in a
            // table.
            if (!llama_v3_type_accepted(type)) {
                throw std::runtime_error(llama_v3_format_string("unrecognized tensor type %u\n", type));
            }
            tensor.type = (enum ggml_type)type;
            const int64_t blck = ggml_blck_size(tensor.type);
            // Quantized types store whole blocks. A row of 100 values with blocks of 32 would
            // leave 4 over and make the size computed below wrong. Types with a block of 1 accept
            // any row length.
            if (blck > 1 && tensor.ne[0] % blck != 0) {
                throw std::runtime_error(llama_v3_format_string(
                    "llama.cpp: tensor '%s' of type %s has rows of %u elements, not a multiple of its block of %d",
                    name.c_str(), ggml_type_name(tensor.type), tensor.ne[0], (int)blck));
            }
            if (file_version >= LLAMA_V3_FORMAT_GGJT_V1) {
                // skip to the next multiple of 32 bytes
                const size_t pad = (size_t)(-(int64_t)file.tell()) & 31;
                file.seek(pad, SEEK_CUR);
            }
            tensor.file_off = file.tell();
            tensor.name = name;
            tensor.size = llama_v3_calc_tensor_size(tensor.ne, tensor.type);
            // The offset cannot exceed the length, since the reader never goes past the end, so
            // the subtraction does not wrap. Adding offset and size instead could overflow.
            if (tensor.size > file.length - tensor.file_off) {
                throw std::runtime_error("unexpectedly reached end of file");
            }
            // The data is only stepped over; load_all_data fetches it later through file_off.
            file.seek(tensor.size, SEEK_CUR);

            tensors_map.tensors.push_back(std::move(tensor));
            // Uses the local name because the record, with its own copy, has just been moved into
            // the vector. For a repeated name the last record wins; the earlier one is then never
            // created through get_tensor, and done_getting_tensors refuses the file.
            tensors_map.name_to_idx[name] = tensors_map.tensors.size() - 1;
        }
    }
};

// Turns the directory of one file into tensors of a ggml context and fills them.
struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map tensors_map;
    bool use_mmap;
    size_t num_ggml_tensors_created = 0;
    // The loader neither creates nor frees this context. The caller must set it before the first
    // get_tensor call, sized with the help of calc_sizes.
    struct ggml_context * ggml_ctx = NULL;
    // Context of the tensors placed off the CPU (no allocation; the caller gives them device memory).
    struct ggml_context * ggml_ctx_gpu = NULL;
    // With mmap the CPU tensors point straight into this mapping, so it must live as long as they
    // are used, even if the loader itself goes away earlier.
    std::unique_ptr<llama_v3_mmap> mapping;

    llama_v3_model_loader(const std::string & fname_base, bool use_mmap) {
        // The whole directory is read here, so tensors_map is complete once the constructor
        // returns, and a bad file throws at this point.
        file_loader = std::unique_ptr<llama_v3_file_loader>(new llama_v3_file_loader(fname_base.c_str(), tensors_map));
        if (!llama_v3_mmap_supported()) use_mmap = false;
        this->use_mmap = use_mmap;
    }
    static bool llama_v3_mmap_supported() { return true; }

    // Estimates the memory for all tensors, with 16 spare bytes each for alignment. A tensor of
    // 1000 bytes adds 1416 to the context without mmap; with mmap it adds 400 to the context and
    // 1016 to the mapped size.
    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
        *ctx_size_p = *mmapped_size_p = 0;
        for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
            *ctx_size_p += 400;  // one tensor record with its object header
            *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size + 16;
        }
    }

    struct ggml_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                    llama_v3_backend backend) {
        auto it = tensors_map.name_to_idx.find(name);
        if (it == tensors_map.name_to_idx.end()) {
            throw std::runtime_error(
                std::runtime_error(llama_v3_format_string("llama.cpp: tensor '%s' is missing from model", name.c_str())));
        }
        llama_v3_load_tensor & lt = tensors_map.tensors.at(it->second);
        // The number of extents counts as well as their values: {4096} does not match {4096, 1}.
        if (lt.ne != ne) {
            throw std::runtime_error(llama_v3_format_string("llama.cpp: tensor '%s' has wrong shape; expected %s, got %s",
                                                            name.c_str(), llama_v3_format_tensor_shape(ne).c_str(),
                                                            llama_v3_format_tensor_shape(lt.ne).c_str()));
        }
        return get_tensor_for(lt, backend);
    }

    struct ggml_tensor * get_tensor_for(llama_v3_load_tensor & lt, llama_v3_backend backend) {
        LLAMA_V3_ASSERT(lt.ggml_tensor == NULL);  // each name is requested once
        struct ggml_context * ctx = ggml_ctx;
        if (backend != LLAMA_V3_BACKEND_CPU && ggml_ctx_gpu) ctx = ggml_ctx_gpu;
        // A tensor off the CPU gets only its record here; its data must not take up room in the
        // context's own memory.
        if (backend != LLAMA_V3_BACKEND_CPU) ggml_set_no_alloc(ctx, true);
        struct ggml_tensor * tensor;
        if (lt.ne.size() == 2) {
            tensor = ggml_new_tensor_2d(ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
        } else {
            LLAMA_V3_ASSERT(lt.ne.size() == 1);
            tensor = ggml_new_tensor_1d(ctx, lt.type, lt.ne.at(0));
        }
        ggml_set_name(tensor, lt.name.c_str());
        // Restores the shared context for the CPU tensors that follow: with mmap they need no
        // memory of their own either, without it they are allocated in the context. A separate GPU
        // context simply stays in no-allocation mode.
        if (backend != LLAMA_V3_BACKEND_CPU && ctx == ggml_ctx) ggml_set_no_alloc(ctx, use_mmap);
        lt.backend = backend;
        lt.ggml_tensor = tensor;
        num_ggml_tensors_created++;
        return tensor;
    }

    // Call this after the last get_tensor and before load_all_data, which asserts that every
    // record has its tensor. Missing tensors were already caught by name in get_tensor; this count
    // catches the surplus ones.
    void done_getting_tensors() const {
        if (num_ggml_tensors_created != tensors_map.tensors.size()) {
            throw std::runtime_error(std::string("llama.cpp: file contained more tensors than expected"));
        }
    }

    // Brings every tensor's data in: CPU tensors point into the mapping (or are read into their own
    // memory); tensors off the CPU are read through a temporary buffer and handed to `upload`.
    void load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                       llama_v3_mlock * lmlock, void (*upload)(struct ggml_tensor *, const void *, size_t) = nullptr) {
        size_t data_size = 0;
        size_t prefetch_size = file_loader->file.length;
        for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
            data_size += lt.size;
            // Tensors bound for a device are left out of the early read: a file of 1000 bytes with
            // 300 off the CPU asks for 700. As it is then less than the file length, the mapping
            // is not populated as a whole.
            if (lt.backend != LLAMA_V3_BACKEND_CPU) prefetch_size -= lt.size;
        }
        if (use_mmap) {
            mapping.reset(new llama_v3_mmap(&file_loader->file, prefetch_size, ggml_is_numa()));
            // The lock object must be fresh, because init aborts on one that already has an
            // address.
            if (lmlock) lmlock->init(mapping->addr);
        }

        size_t done_size = 0;
        size_t lock_size = 0;
        for (llama_v3_load_tensor & lt : tensors_map.tensors) {
            // Reported before each tensor as the share of bytes already done, so the first value
            // is 0 when there is data, and completion is left for the caller to report.
            if (progress_callback) progress_callback((float)done_size / data_size, progress_callback_user_data);
            LLAMA_V3_ASSERT(lt.ggml_tensor);  // unused tensors were refused by done_getting_tensors
            // Without mmap this is the memory ggml gave the tensor, and load_data_for reads into
            // it. With mmap it is replaced by an address in the mapping.
            lt.data = (uint8_t *)lt.ggml_tensor->data;
            std::vector<uint8_t> temp;
            if (lt.backend != LLAMA_V3_BACKEND_CPU && !use_mmap) {
                // The buffer is freed at the end of this round, so upload must have finished with
                // the bytes before it returns.
                temp.resize(lt.size);
                lt.data = temp.data();
            } else if (lt.data == NULL && !use_mmap) {
                LLAMA_V3_ASSERT(lt.backend == LLAMA_V3_BACKEND_CPU);
            }
            load_data_for(lt);
            switch (lt.backend) {
                case LLAMA_V3_BACKEND_CPU:
                    // With mmap this is the step that attaches the tensor to its bytes in the
                    // file; without it the pointer is unchanged.
                    lt.ggml_tensor->data = lt.data;
                    if (use_mmap && lmlock) {
                        lock_size += lt.size;
                        lmlock->grow_to(lock_size);
                    }
                    break;
                case LLAMA_V3_BACKEND_GPU:
                case LLAMA_V3_BACKEND_GPU_SPLIT:
                    // A caller that places any tensor off the CPU has to pass upload; its null
                    // default suits only models kept entirely on the CPU.
                    LLAMA_V3_ASSERT(upload != nullptr);
                    upload(lt.ggml_tensor, lt.data, lt.size);
                    break;
                default:
                    continue;
            }
            done_size += lt.size;
        }
    }

    void load_data_for(llama_v3_load_tensor & lt) {
        if (use_mmap) {
            // Nothing is copied: the system brings the pages in when they are first touched,
            // unless they were prefetched.
            lt.data = (uint8_t *)mapping->addr + lt.file_off;
        } else {
            llama_v3_file & file = file_loader->file;
            // An absolute seek, so the result does not depend on where the directory pass or the
            // previous tensor left the position.
            file.seek(lt.file_off, SEEK_SET);
            file.read_raw(lt.data, lt.size);
        }
    }
};
