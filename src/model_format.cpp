// Model-file format detection: identifies the family and generation of a model file from its
// first header words, or from the metadata of a GGUF file.
#include "model_adapter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "gguf.h"

namespace {

constexpr uint32_t MAGIC_GGML = 0x67676d6c;  // "lmgg" on disk
constexpr uint32_t MAGIC_GGMF = 0x67676d66;
constexpr uint32_t MAGIC_GGJT = 0x67676a74;
constexpr uint32_t MAGIC_GGUF = 0x46554747;  // "GGUF" on disk

constexpr size_t READ_BUFFER_BYTES = 1048576;

// Sequential reader of little-endian 32-bit header words. A word that the file does not hold
// completely (end of file, read error) counts as 0; nothing past the end is ever used.
class HeaderReader {
public:
    explicit HeaderReader(FILE * f) : f_(f), buffer_(READ_BUFFER_BYTES) {
        setvbuf(f_, buffer_.data(), _IOFBF, buffer_.size());
    }
    ~HeaderReader() { close(); }
    HeaderReader(const HeaderReader &) = delete;
    HeaderReader & operator=(const HeaderReader &) = delete;

    uint32_t next() {
        if (!f_) {
            return 0;
        }
        unsigned char b[4];
        if (fread(b, 1, 4, f_) != 4) {
            return 0;
        }
        return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    }

    // Reads n words and returns the last of them.
    uint32_t skip_to_last_of(int n) {
        uint32_t w = 0;
        for (int i = 0; i < n; ++i) {
            w = next();
        }
        return w;
    }

    void close() {
        if (f_) {
            fclose(f_);  // before the buffer goes away
            f_ = nullptr;
        }
    }

private:
    FILE * f_;
    std::vector<char> buffer_;
};

FileFormat classify_ggml(HeaderReader & rd) {
    const uint32_t b = rd.next();  // word 1
    if (b == 4096 || b == 7168) {
        return FF_MPT_1;
    }
    if (b == 50400) {
        const uint32_t ftype = rd.skip_to_last_of(6);  // words 2..7
        if (ftype < 2) return FF_GPTJ_1;
        if (ftype < 1000) return FF_GPTJ_3;
        if (ftype < 2000) return FF_GPTJ_4;
        return FF_GPTJ_5;
    }
    if (b == 50257 || (b >= 49152 && b <= 49157)) {
        const uint32_t n_ctx = rd.next();
        const uint32_t n_embd = rd.next();
        const uint32_t n_head = rd.next();
        const uint32_t n_layer = rd.next();
        if (b == 49152 && n_ctx == 4096 && n_embd == 2560 && n_head == 32 && n_layer == 32) {
            return FF_NEOX_6;  // a GPT-NeoX model stored with a GPT-2 style header
        }
        const uint32_t ftype = rd.next();  // word 6
        if (ftype <= 1) return FF_GPT2_1;
        if (ftype < 1000) return FF_GPT2_2;
        if (ftype < 2000) return FF_GPT2_3;
        return FF_GPT2_4;
    }
    if (b >= 31998 && b <= 33000) {
        return FF_LLAMA_GGML;
    }

    // Everything else with this magic is taken as GPT-NeoX.
    const uint32_t par_res = rd.skip_to_last_of(6);  // words 2..7
    if (par_res > 1) {
        return FF_NEOX_2;
    }
    const uint32_t ftype = rd.next();  // word 8
    if (ftype < 1000 || ftype > 9000) {
        if (ftype <= 1) {
            return par_res == 1 ? FF_NEOX_6 : FF_NEOX_7;
        }
        return FF_NEOX_2;
    }
    if (ftype % 1000 >= 20) {
        return FF_NEOX_2;
    }
    if (ftype < 2000) {
        return par_res == 1 ? FF_NEOX_4 : FF_NEOX_5;
    }
    return par_res == 1 ? FF_NEOX_6 : FF_NEOX_7;
}

// Returns the key's id when it is present with the given scalar type, -1 otherwise. The GGUF
// getters end the process on a type mismatch, so every read goes through this check.
int64_t find_key_of_type(const gguf_context * ctx, const std::string & key, gguf_type type) {
    const int64_t id = gguf_find_key(ctx, key.c_str());
    if (id < 0 || gguf_get_kv_type(ctx, id) != type) {
        return -1;
    }
    return id;
}

// header_version is the version word as the file's header holds it (0 when missing).
FileFormat classify_gguf(const std::string & path, uint32_t header_version, FileFormatExtraMeta * meta) {
    gguf_init_params params;
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);

    std::string arch;
    if (ctx) {
        const int64_t id = find_key_of_type(ctx, "general.architecture", GGUF_TYPE_STRING);
        if (id >= 0) {
            arch = gguf_get_val_str(ctx, id);
        }
    }

    const FileFormat result = arch == "falcon" ? FF_GGUF_FALCON : FF_GGUF_GENERIC;
    printf("\nThe reported GGUF Arch is: %s\n", arch.empty() ? "unknown" : arch.c_str());
    fflush(stdout);

    if (ctx) {
        if (!arch.empty() && meta) {
            const int64_t id = find_key_of_type(ctx, arch + ".context_length", GGUF_TYPE_UINT32);
            if (id >= 0) {
                meta->train_context_length = gguf_get_val_u32(ctx, id);
            }
            meta->gguf_version = int32_t(gguf_get_version(ctx));
        }
        gguf_free(ctx);
    } else if (meta && header_version == 1) {
        // The GGUF reader no longer parses version-1 files. Their metadata stays unknown, but
        // the version is still reported so that the loader can pick the tokenizer for them.
        meta->gguf_version = 1;
    }
    return result;
}

}  // namespace

FileFormat check_file_format(const std::string & path, FileFormatExtraMeta * meta) {
    // Only a regular file holds a model: a directory opens for reading on this platform, and
    // opening a FIFO blocks until some writer appears (so look before opening).
    struct stat st;
    FILE * f = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        fprintf(stderr, "%s: failed to open '%s'\n", "check_file_format", path.c_str());
        return FF_UNKNOWN;
    }

    HeaderReader rd(f);
    const uint32_t magic = rd.next();
    switch (magic) {
        case MAGIC_GGML:
            return classify_ggml(rd);
        case MAGIC_GGMF: {
            const uint32_t version = rd.next();
            if (version == 100) return FF_RWKV_1;
            if (version == 101) return FF_RWKV_2;
            return FF_LLAMA_GGMF;
        }
        case MAGIC_GGJT: {
            const uint32_t version = rd.next();
            if (version == 1) return FF_LLAMA_GGJT_1;
            if (version == 2) return FF_LLAMA_GGJT_2;
            return FF_LLAMA_GGJT_3;
        }
        case MAGIC_GGUF: {
            const uint32_t header_version = rd.next();
            rd.close();
            return classify_gguf(path, header_version, meta);
        }
        default:
            return FF_UNKNOWN;
    }
}
