// libFuzzer target: metadata edits of the built-in model, or of a GGUF LoRA adapter for it, then a
// load and a 2-token generation. A load may fail; the process must never end.
//
// Input: byte 0 chooses the target (even: model, odd: adapter; for an adapter byte 1 also picks the
// tensor type), then records of 10 bytes: key selector, value kind, 8 value bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_records.h"
#include "qlmk_fixtures.h"

using qlmk_fixtures::MetaEntry;

namespace {

// Record byte 0, taken modulo the 40 entries, picks the key: 41 gives index 1,
// "general.alignment". Inserting or reordering entries changes what every saved input means.
const char * const model_keys[] = {
    "general.architecture", "general.alignment", "general.name",
    "llama.context_length", "llama.embedding_length", "llama.block_count", "llama.feed_forward_length",
    "llama.attention.head_count", "llama.attention.head_count_kv", "llama.rope.dimension_count",
    "llama.rope.freq_base", "llama.attention.layer_norm_rms_epsilon", "llama.vocab_size",
    "llama.expert_count", "llama.expert_used_count", "llama.expert_group_count", "llama.expert_group_used_count",
    "llama.nextn_predict_layers", "llama.rope.scaling.type", "llama.rope.scaling.factor",
    "llama.rope.scaling.original_context_length", "llama.rope.scaling.attn_factor", "llama.attention.key_length",
    "llama.attention.value_length", "llama.attention.causal", "llama.pooling_type", "llama.embedding_length_out",
    "tokenizer.ggml.model", "tokenizer.ggml.pre", "tokenizer.ggml.tokens", "tokenizer.ggml.scores",
    "tokenizer.ggml.token_type", "tokenizer.ggml.merges", "tokenizer.ggml.bos_token_id",
    "tokenizer.ggml.eos_token_id", "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id",
    "tokenizer.ggml.add_bos_token", "tokenizer.ggml.add_eos_token", "tokenizer.ggml.add_space_prefix",
};
const char * const lora_keys[] = {
    "general.type", "general.architecture", "adapter.type", "adapter.lora.alpha", "general.alignment",
    "adapter.alora.invocation_tokens",
};
const uint32_t small_values[] = {0, 1, 2, 3, 4, 7, 8, 16, 31, 32, 64, 100, 255, 256, 511, 512, 513, 1023, 1024,
                                 1025, 4096, 65535, 0x7fffffff, 0x80000000u, 0xffffffffu};
// A string value draws on all 14 entries, a string array only on the first five, so an entry's
// position decides where it can appear.
const char * const strings[] = {"", "llama", "none", "linear", "yarn", "longrope", "spiral", "gpt2", "lora",
                                "adapter", "falcon", "bert", "default", "no_vocab"};
const int tensor_types[] = {0 /*F32*/, 1 /*F16*/, 8 /*Q8_0*/, 24 /*I8*/, 26 /*I32*/, 30 /*BF16*/, 2 /*Q4_0*/};

// Records start at arbitrary offsets, so the bytes are copied rather than read through a cast
// pointer; the result follows the host's byte order.
uint32_t word(const uint8_t * v) {
    uint32_t w;
    memcpy(&w, v, 4);
    return w;
}

// Reads exactly v[0] to v[7], and the readings overlap: v[0..3] form w, v[4..7] form f, and v[4]
// alone also indexes small_values. f may be any bit pattern, NaN and infinities included. The kind
// counts modulo 10, so 3 and 13 both give a boolean; 0xff never arrives, because the caller takes
// it as a removal.
MetaEntry make_entry(const std::string & key, uint8_t kind, const uint8_t * v) {
    const uint32_t w = word(v);
    const uint32_t pick = small_values[v[4] % (sizeof(small_values) / sizeof(small_values[0]))];
    float f;
    memcpy(&f, v + 4, 4);
    switch (kind % 10) {
        // On a little-endian host the tested bit is also the lowest bit of w, so raw words are odd
        // here and even values come from the table.
        case 0: return MetaEntry::u32(key, (v[0] & 1) ? w : pick);
        case 1: return MetaEntry::i32(key, (int32_t)w);
        case 2: return MetaEntry::f32(key, f);
        case 3: return MetaEntry::boolean(key, v[0] & 1);
        case 4: return MetaEntry::str(key, strings[v[0] % (sizeof(strings) / sizeof(strings[0]))]);
        // The first four bytes are the high half: on a little-endian host 01 00 00 00 02 00 00 00
        // gives 0x0000000100000002.
        case 5: return MetaEntry::u64(key, ((uint64_t)w << 32) | word(v + 4));
        case 6: return MetaEntry::u8(key, v[0]);
        // Arrays have zero to three elements, all equal; the empty array is a case of its own.
        case 7: return MetaEntry::str_array(key, std::vector<std::string>(v[1] % 4, strings[v[0] % 5]));
        case 8: return MetaEntry::i32_array(key, std::vector<int32_t>(v[1] % 5, (int32_t)pick));
        default: return MetaEntry::f32_array(key, std::vector<float>(v[1] % 4, f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string model = std::string(QLMK_SOURCE_DIR) + "/models/austen-tiny-q8_0.gguf";
    static qlmk_fixtures::TempDir dir("fuzz-gguf");
    static const bool quiet = [] {
        // The service and the dependency write a lot; the fuzzer's own report goes to stderr.
        if (!freopen("/dev/null", "w", stdout)) return false;
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const bool adapter = data[0] & 1;
    std::vector<MetaEntry> edits;
    std::vector<std::string> removals;
    // Records start at byte 2 for both targets, and a partial one at the end is dropped: 22 bytes
    // hold two records (at 2 and 12), 21 bytes only one. The limit of eight counts edits, not
    // removals.
    for (size_t off = 2; off + 10 <= size && edits.size() < 8; off += 10) {
        const uint8_t * rec = data + off;
        const std::string key = adapter ? lora_keys[rec[0] % (sizeof(lora_keys) / sizeof(lora_keys[0]))]
                                        : model_keys[rec[0] % (sizeof(model_keys) / sizeof(model_keys[0]))];
        // Tested before the modulo in make_entry, which would otherwise turn 0xff into kind 5.
        if (rec[1] == 0xff) {
            removals.push_back(key);
        } else {
            edits.push_back(make_entry(key, rec[1], rec + 2));
        }
    }
    const std::string path = dir.file("m.gguf");
    qlmk_test::LoadRequest req(model, 64);
    // Bit 1 is independent of the target bit: 0 and 1 map the file, 2 and 3 do not.
    req.rec.memory_map = !(data[0] & 2);
    if (adapter) {
        const int type = size > 1 ? tensor_types[data[1] % (sizeof(tensor_types) / sizeof(tensor_types[0]))] : 0;
        // The adapter is written to match the unedited model, which stays the one loaded; the
        // edits touch only the adapter's metadata.
        if (!qlmk_fixtures::write_lora_for(model, path, 4, type, edits)) return 0;
        req.lora = path;
    } else {
        // Edits go into a copy in the temporary directory, so each input starts from the same
        // source model.
        if (!qlmk_fixtures::write_edited_gguf(model, path, edits, removals)) return 0;
        req.model = path;
    }
    // A refused load is an ordinary outcome; generation runs only after a successful one.
    if (load_model(req.build())) {
        qlmk_test::GenRequest g("It is a truth", 2);
        g.rec.context_limit = 64;
        g.run();
    }
    return 0;
}
