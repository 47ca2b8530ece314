// Checks of GGUF model files and LoRA adapters before llama.cpp reads them.
#include "gguf_precheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace {

// Bounds the pinned loader asserts on (llama-hparams.h).
constexpr uint32_t MAX_LAYERS = 512;
constexpr uint32_t MAX_EXPERTS = 1024;
// ggml's CPU buffers hold tensor data at this alignment; a mapped file must provide it.
constexpr size_t TENSOR_DATA_ALIGNMENT = 32;

// The value shapes a rule can ask for. Scalar kinds name one exact GGUF type, while U32_OR_ARRAY
// also admits per-layer arrays of signed or unsigned 32-bit integers.
enum class Want { U32, U32_OR_ARRAY, F32, BOOL, STR, STR_ARRAY, NUM_ARRAY, I32_ARRAY };

// One row of a type table. A rule restricts a key only when the file has it; keys that must exist
// are tested separately.
struct KeyRule {
    const char * name;  // after "<arch>." for per-architecture keys
    Want want;
};

// Keys of the architecture that the loader reads as single values (or per-layer arrays).
const KeyRule arch_rules[] = {
    {"context_length", Want::U32},
    {"embedding_length", Want::U32},
    {"embedding_length_out", Want::U32},
    {"block_count", Want::U32},
    {"nextn_predict_layers", Want::U32},
    {"feed_forward_length", Want::U32_OR_ARRAY},
    {"expert_feed_forward_length", Want::U32},
    {"expert_count", Want::U32},
    {"expert_used_count", Want::U32_OR_ARRAY},
    {"expert_group_count", Want::U32},
    {"expert_group_used_count", Want::U32},
    {"vocab_size", Want::U32},
    {"pooling_type", Want::U32},
    {"attention.head_count", Want::U32_OR_ARRAY},
    {"attention.head_count_kv", Want::U32_OR_ARRAY},
    {"attention.key_length", Want::U32},
    {"attention.value_length", Want::U32},
    {"attention.causal", Want::BOOL},
    {"attention.layer_norm_epsilon", Want::F32},
    {"attention.layer_norm_rms_epsilon", Want::F32},
    {"attention.clamp_kqv", Want::F32},
    {"attention.max_alibi_bias", Want::F32},
    {"rope.dimension_count", Want::U32},
    {"rope.freq_base", Want::F32},
    {"rope.scale_linear", Want::F32},
    {"rope.scaling.type", Want::STR},
    {"rope.scaling.factor", Want::F32},
    {"rope.scaling.attn_factor", Want::F32},
    {"rope.scaling.original_context_length", Want::U32},
    {"rope.scaling.finetuned", Want::BOOL},
};

// Keys of every model.
const KeyRule general_rules[] = {
    {"general.architecture", Want::STR},
    {"general.name", Want::STR},
    {"general.alignment", Want::U32},
    {"tokenizer.ggml.model", Want::STR},
    {"tokenizer.ggml.pre", Want::STR},
    {"tokenizer.ggml.tokens", Want::STR_ARRAY},
    {"tokenizer.ggml.scores", Want::NUM_ARRAY},
    {"tokenizer.ggml.token_type", Want::I32_ARRAY},
    {"tokenizer.ggml.merges", Want::STR_ARRAY},
    {"tokenizer.ggml.bos_token_id", Want::U32},
    {"tokenizer.ggml.eos_token_id", Want::U32},
    {"tokenizer.ggml.unknown_token_id", Want::U32},
    {"tokenizer.ggml.seperator_token_id", Want::U32},
    {"tokenizer.ggml.padding_token_id", Want::U32},
    {"tokenizer.ggml.add_bos_token", Want::BOOL},
    {"tokenizer.ggml.add_eos_token", Want::BOOL},
    {"tokenizer.ggml.add_space_prefix", Want::BOOL},
    {"tokenizer.ggml.remove_extra_whitespaces", Want::BOOL},
};

// Each text completes the sentence that bad_type starts with "must be", so a new Want value needs
// its wording here and its test in type_fits.
const char * want_name(Want w) {
    switch (w) {
        case Want::U32: return "a single uint32";
        case Want::U32_OR_ARRAY: return "a uint32 or an array of integers";
        case Want::F32: return "a single float32";
        case Want::BOOL: return "a single bool";
        case Want::STR: return "a single string";
        case Want::STR_ARRAY: return "an array of strings";
        case Want::NUM_ARRAY: return "an array of float32 or int32";
        case Want::I32_ARRAY: return "an array of int32";
    }
    return "?";
}

// Compares stored types exactly, without conversion: a block count stored as int32 or uint64 is
// refused even if its value would fit. The typed gguf getters assert on the stored type, so the
// value reads in check_model depend on this test having passed.
bool type_fits(const gguf_context * ctx, int64_t id, Want w) {
    const gguf_type t = gguf_get_kv_type(ctx, id);
    const bool arr = t == GGUF_TYPE_ARRAY;
    // The element type may be asked only of an array; GGUF_TYPE_COUNT stands for "no element type"
    // and matches none of the cases below.
    const gguf_type at = arr ? gguf_get_arr_type(ctx, id) : GGUF_TYPE_COUNT;
    switch (w) {
        case Want::U32: return t == GGUF_TYPE_UINT32;
        case Want::U32_OR_ARRAY: return t == GGUF_TYPE_UINT32 || (arr && (at == GGUF_TYPE_UINT32 || at == GGUF_TYPE_INT32));
        case Want::F32: return t == GGUF_TYPE_FLOAT32;
        case Want::BOOL: return t == GGUF_TYPE_BOOL;
        case Want::STR: return t == GGUF_TYPE_STRING;
        case Want::STR_ARRAY: return arr && at == GGUF_TYPE_STRING;
        case Want::NUM_ARRAY: return arr && (at == GGUF_TYPE_FLOAT32 || at == GGUF_TYPE_INT32);
        case Want::I32_ARRAY: return arr && at == GGUF_TYPE_INT32;
    }
    return false;
}

// Owns the gguf context and frees it on every return path of the prechecks. It is handed on by
// reference, because a copy would free the same context a second time.
struct Reader {
    gguf_context * ctx = nullptr;
    ~Reader() {
        if (ctx) gguf_free(ctx);
    }
    // Meant for one call per Reader, since a second would overwrite the context without freeing
    // the first.
    bool open(const std::string & path) {
        gguf_init_params params;
        // With no_alloc set and no ggml context requested, just the metadata and tensor
        // descriptions are read, not the tensor data.
        params.no_alloc = true;
        params.ctx = nullptr;
        ctx = gguf_init_from_file(path.c_str(), params);
        return ctx != nullptr;
    }
    // Gives -1 for a missing key, which is why callers test for id >= 0.
    int64_t find(const std::string & key) const { return gguf_find_key(ctx, key.c_str()); }
};

std::string bad_type(const std::string & key, Want w) {
    return "key '" + key + "' must be " + want_name(w);
}

// Stops at the first key of the wrong type and returns its message; an empty string means that all
// present keys fit. The prefix is empty for general keys and, for example, "llama." for those of
// an architecture.
std::string check_rules(const Reader & r, const std::string & prefix, const KeyRule * rules, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const std::string key = prefix + rules[i].name;
        const int64_t id = r.find(key);
        if (id >= 0 && !type_fits(r.ctx, id, rules[i].want)) {
            return bad_type(key, rules[i].want);
        }
    }
    return "";
}

// A present uint32 key (types checked before), or the fallback.
uint32_t u32_or(const Reader & r, const std::string & key, uint32_t fallback) {
    const int64_t id = r.find(key);
    return id >= 0 && gguf_get_kv_type(r.ctx, id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(r.ctx, id) : fallback;
}

// Largest value of a uint32 key or per-layer integer array (0 when absent); *present tells whether
// the key is there at all.
uint32_t u32_or_array_max(const Reader & r, const std::string & key, bool * present) {
    const int64_t id = r.find(key);
    *present = id >= 0;
    if (id < 0) return 0;
    if (gguf_get_kv_type(r.ctx, id) == GGUF_TYPE_UINT32) return gguf_get_val_u32(r.ctx, id);
    // Relies on check_rules having admitted nothing but a uint32 or an array of 32-bit integers
    // for this key.
    const size_t n = gguf_get_arr_n(r.ctx, id);
    const uint32_t * v = (const uint32_t *)gguf_get_arr_data(r.ctx, id);  // int32 or uint32 alike
    uint32_t m = 0;
    // A negative int32 read as unsigned becomes huge: -1 counts as 4294967295, so the comparison
    // with the expert count refuses it. An empty array leaves 0.
    for (size_t i = 0; i < n; ++i) m = std::max(m, v[i]);
    return m;
}

// Returns the first problem found, or an empty string. Types are checked before values are read,
// and the architecture name has to be read before its own keys can be looked up.
std::string check_model(const Reader & r, bool with_mmap) {
    const int64_t arch_id = r.find("general.architecture");
    // Tested apart from the rules, which let a missing key pass, because the name forms the prefix
    // of the architecture keys.
    if (arch_id < 0) return "key 'general.architecture' is missing";
    std::string err = check_rules(r, "", general_rules, sizeof(general_rules) / sizeof(general_rules[0]));
    if (!err.empty()) return err;
    const std::string arch = gguf_get_val_str(r.ctx, arch_id);
    const std::string p = arch + ".";
    err = check_rules(r, p, arch_rules, sizeof(arch_rules) / sizeof(arch_rules[0]));
    if (!err.empty()) return err;

    // Layer and expert counts.
    const int64_t blocks_id = r.find(p + "block_count");
    if (blocks_id >= 0) {
        const uint32_t n_layer = gguf_get_val_u32(r.ctx, blocks_id);
        if (n_layer < 1 || n_layer > MAX_LAYERS) {
            return "key '" + p + "block_count' is " + std::to_string(n_layer) + "; it must be 1 to " +
                   std::to_string(MAX_LAYERS);
        }
        // Equality is allowed: with 32 blocks a value of 32 passes and 33 is refused.
        if (u32_or(r, p + "nextn_predict_layers", 0) > n_layer) {
            return "key '" + p + "nextn_predict_layers' exceeds the block count";
        }
    }
    const uint32_t n_expert = u32_or(r, p + "expert_count", 0);
    bool used_present = false;
    // A per-layer array is judged by its largest entry, so {2, 2, 4} counts as 4 used experts.
    const uint32_t n_used = u32_or_array_max(r, p + "expert_used_count", &used_present);
    const uint32_t n_groups = u32_or(r, p + "expert_group_count", 0);
    const uint32_t n_group_used = u32_or(r, p + "expert_group_used_count", 0);
    if (n_expert > MAX_EXPERTS) {
        return "key '" + p + "expert_count' is " + std::to_string(n_expert) + "; at most " +
               std::to_string(MAX_EXPERTS) + " experts are supported";
    }
    // This also covers a model without experts: with n_expert = 0 any non-zero used count is
    // refused here.
    if (n_used > n_expert) {
        return "key '" + p + "expert_used_count' (" + std::to_string(n_used) + ") exceeds '" + p + "expert_count' (" +
               std::to_string(n_expert) + ")";
    }
    if (n_expert > 0) {
        if (n_used == 0) {
            // used_present separates a missing key from one whose value, or largest entry, is 0,
            // so that the message names the actual cause.
            return "key '" + p + "expert_count' is set but '" + p + "expert_used_count' is " +
                   (used_present ? "0" : "missing");
        }
        if (n_groups >= n_expert) return "key '" + p + "expert_group_count' must be below the expert count";
        // Group counts of 0 and 1 skip these tests. 64 experts in 8 groups with 4 groups used
        // pass; 60 experts in 8 groups fail because 4 are left over, and using all 8 groups fails
        // because the used count must stay below the group count.
        if (n_groups > 1 && (n_expert % n_groups != 0 || n_group_used == 0 || n_group_used >= n_groups)) {
            return "key '" + p + "expert_group_used_count' or '" + p + "expert_group_count' does not divide the experts";
        }
    } else if (n_groups != 0) {
        // A group count of 0 is treated like a missing key, so only a non-zero one is refused.
        return "key '" + p + "expert_group_count' is set without experts";
    }

    // RoPE scaling type: one of the names the loader knows.
    const int64_t rope_id = r.find(p + "rope.scaling.type");
    if (rope_id >= 0) {
        const std::string t = gguf_get_val_str(r.ctx, rope_id);
        // The comparison is exact, including case. A file without the key skips this test.
        if (t != "none" && t != "linear" && t != "yarn" && t != "longrope") {
            return "key '" + p + "rope.scaling.type' is '" + t + "'; expected none, linear, yarn or longrope";
        }
    }

    // Normalisation epsilons must be usable numbers.
    for (const char * k : {"attention.layer_norm_rms_epsilon", "attention.layer_norm_epsilon"}) {
        const int64_t id = r.find(p + k);
        if (id >= 0) {
            const float e = gguf_get_val_f32(r.ctx, id);
            // isfinite is needed beside the sign test because a NaN compares false with 0 and
            // would slip through. Zero itself is accepted.
            if (!std::isfinite(e) || e < 0.0f) {
                return "key '" + p + k + "' must be a finite number of at least 0";
            }
        }
    }

    // The vocabulary maps each text to one id.
    const int64_t tok_id = r.find("tokenizer.ggml.tokens");
    if (tok_id >= 0) {
        const size_t n = gguf_get_arr_n(r.ctx, tok_id);
        std::unordered_set<std::string> seen;
        seen.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // insert reports false in second when the text is already in the set. For the tokens
            // "a", "b", "a" the message names id 2, the later of the two.
            if (!seen.insert(gguf_get_arr_str(r.ctx, tok_id, i)).second) {
                return "key 'tokenizer.ggml.tokens' holds the token text '" +
                       std::string(gguf_get_arr_str(r.ctx, tok_id, i)) + "' twice (id " + std::to_string(i) + ")";
            }
        }
    }

    // A mapped file is used in place: every tensor's data must start aligned.
    if (with_mmap) {
        // Tensor offsets count from the start of the data section, so the section's own file
        // offset has to be added before testing.
        const size_t base = gguf_get_data_offset(r.ctx);
        for (int64_t t = 0; t < gguf_get_n_tensors(r.ctx); ++t) {
            // A mapping starts on a page boundary, so alignment in the file carries over to
            // memory. With base 4096, offset 64 gives 4160 and passes, while offset 48 gives 4144,
            // which leaves 16 and is refused.
            if ((base + gguf_get_tensor_offset(r.ctx, t)) % TENSOR_DATA_ALIGNMENT != 0) {
                return "key 'general.alignment' (" + std::to_string(gguf_get_alignment(r.ctx)) +
                       ") leaves the data of tensor '" + gguf_get_tensor_name(r.ctx, t) +
                       "' unaligned for memory mapping";
            }
        }
    }
    return "";
}

}  // namespace

// An empty result means that no problem was found. with_mmap must match how the file will be
// loaded, since tensor alignment is tested only for a mapped file.
std::string gguf_model_precheck(const std::string & path, bool with_mmap) {
    Reader r;
    if (!r.open(path)) return "the GGUF metadata cannot be read";
    return check_model(r, with_mmap);
}

// Covers key types and tensor types only: a missing key passes, and values such as the adapter
// type are not compared with anything.
std::string gguf_lora_precheck(const std::string & path) {
    Reader r;
    if (!r.open(path)) return "the GGUF metadata of the adapter cannot be read";
    // These names are complete keys, so check_rules gets an empty prefix.
    const KeyRule rules[] = {
        {"general.type", Want::STR},
        {"general.architecture", Want::STR},
        {"adapter.type", Want::STR},
        {"adapter.lora.alpha", Want::F32},
        {"general.alignment", Want::U32},
    };
    std::string err = check_rules(r, "", rules, sizeof(rules) / sizeof(rules[0]));
    if (!err.empty()) return err;
    // Every adapter matrix takes part in a matrix product on the CPU.
    for (int64_t t = 0; t < gguf_get_n_tensors(r.ctx); ++t) {
        const ggml_type type = gguf_get_tensor_type(r.ctx, t);
        const ggml_type_traits_cpu * traits = ggml_get_type_traits_cpu(type);
        // The CPU matrix product calls vec_dot through this pointer, so a type without one has to
        // be refused before the adapter is used. The null test on traits comes first because the
        // second test reads through it.
        if (traits == nullptr || traits->vec_dot == nullptr) {
            return std::string("tensor '") + gguf_get_tensor_name(r.ctx, t) + "' has type " + ggml_type_name(type) +
                   ", which the matrix product cannot take";
        }
    }
    return "";
}
