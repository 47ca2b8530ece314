// Test-side pieces for the LLaMA runtimes' periphery, written from the file layouts: a writer of
// 'ggla' LoRA adapter files and a parser of state blobs and session files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace llama_peri {

// ---- 'ggla' adapters --------------------------------------------------------------------------

struct lora_record {
    std::string name;              // target + ".loraA" / ".loraB"
    int32_t type = 0;              // 0 F32, 1 F16
    std::vector<int32_t> ne;       // extents, row length first; n_dims = ne.size()
    std::vector<uint8_t> data;     // the data bytes as written
    int32_t n_dims_override = -1;  // >= 0: this n_dims word instead of ne.size()
    int32_t name_len_override = -1000000;
};

struct lora_file {
    uint32_t magic = 0x67676c61u;
    uint32_t version = 1;
    int32_t r = 8, alpha = 16;
    std::vector<lora_record> records;
};

inline void put32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline std::vector<uint8_t> serialize(const lora_file & f) {
    std::vector<uint8_t> out;
    put32(out, f.magic);
    put32(out, f.version);
    put32(out, (uint32_t)f.r);
    put32(out, (uint32_t)f.alpha);
    for (const lora_record & rec : f.records) {
        put32(out, (uint32_t)(rec.n_dims_override >= 0 ? rec.n_dims_override : (int32_t)rec.ne.size()));
        put32(out, (uint32_t)(rec.name_len_override != -1000000 ? rec.name_len_override : (int32_t)rec.name.size()));
        put32(out, (uint32_t)rec.type);
        for (int32_t e : rec.ne) put32(out, (uint32_t)e);
        out.insert(out.end(), rec.name.begin(), rec.name.end());
        while (out.size() % 32 != 0) out.push_back(0);
        out.insert(out.end(), rec.data.begin(), rec.data.end());
    }
    return out;
}

inline std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 4);
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// An F32 record of extents (k, rows) holding `values` (rows of k floats).
inline lora_record f32_record(const std::string & name, int32_t k, int32_t rows, const std::vector<float> & values) {
    lora_record r;
    r.name = name;
    r.ne = {k, rows};
    r.data = f32_bytes(values);
    return r;
}

// ---- state blobs and session files ----------------------------------------------------------

struct reader {
    const uint8_t * p;
    size_t n, off = 0;
    bool ok = true;
    template <typename T> T get() {
        T v{};
        if (off + sizeof(T) > n) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p + off, sizeof(T));
        off += sizeof(T);
        return v;
    }
    const uint8_t * take(size_t k) {
        if (k > n - off) {
            ok = false;
            return nullptr;
        }
        const uint8_t * r = p + off;
        off += k;
        return r;
    }
};

struct state_blob {
    std::string rng_text;
    uint64_t logits_cap = 0;
    std::vector<float> logits;
    std::vector<uint8_t> logits_tail;  // the (cap - n) * 4 bytes after the logits
    std::vector<float> embedding;
    uint64_t kv_size = 0;
    int32_t kv_ntok = 0;
    std::vector<uint8_t> k, v;         // the two blocks, as stored
    size_t total = 0;                  // bytes the blob takes
};

// Parses a blob whose cached rows are `row_bytes` (W x element size) wide over `layers` layers.
inline bool parse_state(const uint8_t * p, size_t n, size_t row_bytes, size_t layers, state_blob & out) {
    reader r{p, n};
    const uint64_t rs = r.get<uint64_t>();
    const uint8_t * field = r.take(65536);
    if (!r.ok || rs > 65536) return false;
    out.rng_text.assign((const char *)field, (size_t)rs);
    for (size_t i = rs; i < 65536; ++i) {
        if (field[i] != 0) return false;
    }
    out.logits_cap = r.get<uint64_t>();
    const uint64_t nl = r.get<uint64_t>();
    if (!r.ok || nl > out.logits_cap) return false;
    const uint8_t * lp = r.take(nl * 4);
    const uint8_t * tail = r.take((out.logits_cap - nl) * 4);
    if (!r.ok) return false;
    out.logits.resize(nl);
    if (nl) std::memcpy(out.logits.data(), lp, nl * 4);
    out.logits_tail.assign(tail, tail + (out.logits_cap - nl) * 4);
    const uint64_t ne = r.get<uint64_t>();
    const uint8_t * ep = r.ok ? r.take(ne * 4) : nullptr;
    if (!r.ok) return false;
    out.embedding.resize(ne);
    if (ne) std::memcpy(out.embedding.data(), ep, ne * 4);
    out.kv_size = r.get<uint64_t>();
    out.kv_ntok = r.get<int32_t>();
    if (!r.ok) return false;
    if (out.kv_size) {
        const size_t block = (size_t)out.kv_ntok * row_bytes * layers;
        const uint8_t * kp = r.take(block);
        const uint8_t * vp = r.take(block);
        if (!r.ok) return false;
        out.k.assign(kp, kp + block);
        out.v.assign(vp, vp + block);
    }
    out.total = r.off;
    return true;
}

struct session_file {
    uint32_t magic = 0, version = 0;
    std::vector<uint8_t> hparams;
    std::vector<int32_t> tokens;
    std::vector<uint8_t> state;  // the rest of the file
};

inline bool parse_session(const std::vector<uint8_t> & b, size_t hparams_bytes, session_file & out) {
    reader r{b.data(), b.size()};
    out.magic = r.get<uint32_t>();
    out.version = r.get<uint32_t>();
    const uint8_t * hp = r.take(hparams_bytes);
    const uint32_t k = r.get<uint32_t>();
    if (!r.ok) return false;
    out.hparams.assign(hp, hp + hparams_bytes);
    const uint8_t * tp = r.take((size_t)k * 4);
    if (!r.ok) return false;
    out.tokens.resize(k);
    if (k) std::memcpy(out.tokens.data(), tp, (size_t)k * 4);
    out.state.assign(b.begin() + r.off, b.end());
    return true;
}

}  // namespace llama_peri
