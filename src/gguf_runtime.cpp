// GGUF models through llama.cpp: the first row of the runtime table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "gguf_precheck.h"
#include "gpttype_adapter.h"
#include "llama.h"
#include "old_bpe.h"
#include "runtime.h"

// Loads a GGUF model with its context through llama.cpp and hands the generation service a table
// of functions to tokenize, evaluate, read logits and trim the cache. A load fills the two
// pointers below and the older BPE vocabulary, the other functions read them, and a release clears
// them before the next load. During a request the service trims the cache to the reused length
// first, then alternates evaluation and logits, because evaluation appends to whatever the cache
// still holds.
llama_context * current_gguf_context = nullptr;
llama_model * current_gguf_model = nullptr;
bool use_old_bpe_tokenizer = false;
static old_bpe_vocab gguf_old_vocab;
// Per byte value of the loaded vocabulary: 0 not yet known, 1 has a token, 2 has none (its byte
// fallback throws). Found only when a text needs it.
static uint8_t gguf_byte_tokens[256];

static const llama_vocab * gguf_vocab() {
    return current_gguf_model ? llama_model_get_vocab(current_gguf_model) : nullptr;
}

// Frees the context before the model it was created from. Resetting both pointers makes a repeated
// call harmless, and lets it clean up a load that stopped halfway. The byte table describes one
// vocabulary, so keeping it would give wrong answers for the next model.
static void gguf_release() {
    if (current_gguf_context) {
        llama_free(current_gguf_context);
        current_gguf_context = nullptr;
    }
    if (current_gguf_model) {
        llama_model_free(current_gguf_model);
        current_gguf_model = nullptr;
    }
    gguf_old_vocab = old_bpe_vocab();
    memset(gguf_byte_tokens, 0, sizeof(gguf_byte_tokens));
}

static int gguf_n_vocab() {
    const llama_vocab * vocab = gguf_vocab();
    return vocab ? llama_vocab_n_tokens(vocab) : 0;
}

static void tokenize_with(const llama_vocab * vocab, const std::string & text, std::vector<int> & tokens) {
    // At most one token per byte is the first guess, plus one slot for a start token; empty text
    // therefore still gets a buffer of 1.
    tokens.resize(text.size() + 1);
    int n = llama_tokenize(vocab, text.data(), (int32_t)text.size(), tokens.data(), (int32_t)tokens.size(), true,
                           true);
    // A negative result is the needed size: -12 leads to a second call with room for 12. INT32_MIN
    // instead reports overflow and cannot be negated, so it skips the retry and ends as an empty
    // list.
    if (n < 0 && n != INT32_MIN) {
        tokens.resize(-n);
        n = llama_tokenize(vocab, text.data(), (int32_t)text.size(), tokens.data(), (int32_t)tokens.size(), true,
                           true);
    }
    tokens.resize(n > 0 ? n : 0);
}


// Tokenizes the byte alone, without start or special tokens, and remembers the outcome, so a byte
// is tried once per loaded vocabulary. Only an exception marks it as missing; the returned count
// is ignored.
static bool byte_lacks_token(const llama_vocab * vocab, unsigned char c) {
    if (gguf_byte_tokens[c] == 0) {
        const char one = (char)c;
        llama_token out[8];
        try {
            llama_tokenize(vocab, &one, 1, out, 8, false, false);
            gguf_byte_tokens[c] = 1;
        } catch (const std::exception &) {
            gguf_byte_tokens[c] = 2;
        }
    }
    return gguf_byte_tokens[c] == 2;
}

static void gguf_tokenize(const std::string & text, std::vector<int> & tokens) {
    tokens.clear();
    const llama_vocab * vocab = gguf_vocab();
    if (vocab == nullptr) {
        return;
    }
    if (use_old_bpe_tokenizer && gguf_old_vocab.kind == old_bpe_vocab::KIND_BPE) {
        tokens = old_bpe_tokenize_gguf(gguf_old_vocab, text, true);
        return;
    }
    // Both the length and the buffer size, one larger, must fit int32_t. Longer text yields no
    // tokens.
    if (text.size() >= (size_t)INT32_MAX) {
        return;
    }
    try {
        tokenize_with(vocab, text, tokens);
        return;
    } catch (const std::exception &) {
        // A vocabulary without the byte token of some byte of the text: the tokenizer's byte
        // fallback throws. Those bytes are left out.
    }
    std::string kept;
    kept.reserve(text.size());
    // Bytes are judged singly, so one byte of a multi-byte character can go while the others stay.
    // If only the newline lacks a token, "a\nb" is retried as "ab" and the warning counts 1.
    for (unsigned char c : text) {
        if (!byte_lacks_token(vocab, c)) kept.push_back((char)c);
    }
    fprintf(stderr, "\nWarning: the model's vocabulary has no token for %zu byte(s) of the text; they are left out.\n",
            text.size() - kept.size());
    try {
        tokenize_with(vocab, kept, tokens);
    } catch (const std::exception & e) {
        fprintf(stderr, "\nWarning: the text cannot be tokenized: %s\n", e.what());
        // tokenize_with sizes the list before the call that can throw, so without this the caller
        // would receive leftover zeros as token ids.
        tokens.clear();
    }
}

// Returns an empty string for an id outside the vocabulary or when no model is loaded. The length
// comes from the returned count, not from a terminator, so a text holding zero bytes survives
// whole.
static std::string gguf_token_text(int id) {
    const llama_vocab * vocab = gguf_vocab();
    if (vocab == nullptr || id < 0 || id >= llama_vocab_n_tokens(vocab)) {
        return "";
    }
    std::string piece(8, '\0');
    int n = gguf_token_to_piece(vocab, gguf_old_vocab, use_old_bpe_tokenizer, id, &piece[0], (int32_t)piece.size());
    if (n < 0) {
        piece.resize(-n);
        n = gguf_token_to_piece(vocab, gguf_old_vocab, use_old_bpe_tokenizer, id, &piece[0], (int32_t)piece.size());
    }
    piece.resize(n > 0 ? n : 0);
    return piece;
}

static int gguf_eos(int) {
    const llama_vocab * vocab = gguf_vocab();
    return vocab ? llama_vocab_eos(vocab) : 0;
}

// Tells whether the model's own RoPE settings differ from base 10000, scale 1 and no YaRN. A
// missing key counts as the default, and without an architecture name the other keys cannot be
// formed, so the answer is false.
static bool gguf_has_own_rope(const llama_model * model) {
    char arch[128] = {0};
    if (llama_model_meta_val_str(model, "general.architecture", arch, sizeof(arch)) < 0) {
        return false;
    }
    char buf[128] = {0};
    float base_train = 10000.0f;
    if (llama_model_meta_val_str(model, (std::string(arch) + ".rope.freq_base").c_str(), buf, sizeof(buf)) >= 0) {
        base_train = strtof(buf, nullptr);
    }
    float scale_train = llama_model_rope_freq_scale_train(model);
    bool yarn = false;
    if (llama_model_meta_val_str(model, (std::string(arch) + ".rope.scaling.type").c_str(), buf, sizeof(buf)) >= 0) {
        yarn = std::string(buf) == "yarn";
    }
    return base_train != 10000.0f || scale_train != 1.0f || yarn;
}

// Returns only LOAD_OK or LOAD_FAILED, so the service's retry ladder never runs for this runtime.
// A failure after the model is stored leaves it in place; gpttype_load_model then calls the
// release function.
static LoadOutcome gguf_load(FileFormat, const runtime_load_settings & s) {
    const char * fn = "gpttype_load_model";
    const std::string & path = s.model_path;
    if (s.meta.gguf_version == 1) {
        // The pinned GGUF reader cannot read version-1 files at all.
        printf("\nUsing older tokenizer for GGUFv1...");
        fprintf(stderr, "%s: error: GGUF version 1 files are not supported by this build; reconvert '%s'\n", fn,
                path.c_str());
        return LOAD_FAILED;
    }
    // The dependency's loader asserts on some values a file can hold: refuse those first.
    const std::string refused = gguf_model_precheck(path, s.use_mmap);
    if (!refused.empty()) {
        fprintf(stderr, "%s: error: cannot load '%s': %s\n", fn, path.c_str(), refused.c_str());
        fprintf(stderr, "%s: error: failed to load model '%s'\n", fn, path.c_str());
        return LOAD_FAILED;
    }
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = s.gpu_layers;
    mp.main_gpu = s.main_gpu < 0 ? 0 : s.main_gpu;
    static float split[QLMK_GPU_SPLIT_MAX];
    bool any_split = false;
    for (int i = 0; i < QLMK_GPU_SPLIT_MAX; ++i) {
        split[i] = s.tensor_split ? s.tensor_split[i] : 0.0f;
        any_split |= split[i] != 0.0f;
    }
    if (any_split && llama_max_devices() >= QLMK_GPU_SPLIT_MAX) {
        mp.tensor_split = split;
    }
    // Locking takes effect only together with mapping; mapping alone keeps the library's default
    // mode.
    if (!s.use_mmap) {
        mp.load_mode = LLAMA_LOAD_MODE_NONE;
    } else if (s.use_mlock) {
        mp.load_mode = LLAMA_LOAD_MODE_MMAP_MLOCK;
    }

    llama_context_params cp = llama_context_default_params();
    // With context shifting, 80 positions are requested beyond the length the service counts with:
    // 2048 becomes 2128.
    cp.n_ctx = s.context_shift ? s.n_ctx + 80 : s.n_ctx;
    // Every batch the loop evaluates must fit one decode call.
    cp.n_batch = std::max(s.n_batch, 32);
    // With equal sizes, llama.cpp does not split an accepted batch into smaller physical ones.
    cp.n_ubatch = cp.n_batch;
    cp.n_threads = s.threads;
    cp.n_threads_batch = s.batch_threads;
    cp.offload_kqv = !s.low_vram;
    cp.n_seq_max = 1;

    llama_model * model = llama_model_load_from_file(path.c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", fn, path.c_str());
        return LOAD_FAILED;
    }
    // Stored at once, so that a later failure can still be released and gguf_vocab works during
    // the rest of the load.
    current_gguf_model = model;
    old_bpe_vocab_load(gguf_old_vocab, llama_model_get_vocab(model), path);
    old_bpe_vocab_check(gguf_old_vocab, use_old_bpe_tokenizer);
    // Custom values win, then the model's own, then the automatic ones. In the middle case the
    // context parameters keep their zero defaults, which tell llama.cpp to use the model's values.
    if (s.rope_custom) {
        cp.rope_freq_base = s.rope_base;
        cp.rope_freq_scale = s.rope_scale;
    } else if (gguf_has_own_rope(model)) {
        printf("Automatic RoPE Scaling: Using model internal value.\n");
    } else {
        // The service derives this base from the context length. For 8192 tokens and a training
        // length of 4096, it takes 8192 / 2 = 4096 and so base 32000, with scale 1.
        cp.rope_freq_base = s.rope_base;
        cp.rope_freq_scale = s.rope_scale;
        printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", s.rope_scale, s.rope_base);
    }
    current_gguf_context = llama_init_from_model(model, cp);
    if (current_gguf_context == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", fn, path.c_str());
        return LOAD_FAILED;
    }
    if (!s.lora_path.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", s.lora_path.c_str());
        if (!s.lora_base_path.empty()) {
            printf("Using LORA base model: %s\n", s.lora_base_path.c_str());
            printf("The LORA base model is not needed: the adapter is applied to the loaded weights.\n");
        }
        // A file that cannot be opened or is shorter than four bytes leaves 0 here and goes on to
        // the adapter check.
        uint32_t magic = 0;
        if (FILE * lf = fopen(s.lora_path.c_str(), "rb")) {
            if (fread(&magic, sizeof(magic), 1, lf) != 1) magic = 0;
            fclose(lf);
        }
        if (magic == 0x67676c61) {
            fprintf(stderr, "%s: '%s' is an adapter of the older 'ggla' format; only GGUF LoRA adapters can be "
                            "applied to GGUF models\n", fn, s.lora_path.c_str());
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", fn);
            return LOAD_FAILED;
        }
        const std::string lora_refused = gguf_lora_precheck(s.lora_path);
        if (!lora_refused.empty()) {
            fprintf(stderr, "%s: error: cannot apply lora adapter '%s': %s\n", fn, s.lora_path.c_str(),
                    lora_refused.c_str());
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", fn);
            return LOAD_FAILED;
        }
        // The adapter is loaded against the model but activated on the context, so both must exist
        // by now. It is freed together with the model.
        llama_adapter_lora * adapter = llama_adapter_lora_init(model, s.lora_path.c_str());
        float scale = 1.0f;
        if (adapter == nullptr || llama_set_adapters_lora(current_gguf_context, &adapter, 1, &scale) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", fn);
            return LOAD_FAILED;
        }
    }

    const int n_vocab = gguf_n_vocab();
    llama_memory_clear(llama_get_memory(current_gguf_context), true);
    std::vector<llama_token> warm = {1, 2, 3, 4};
    for (auto & t : warm) {
        // Keeps the ids inside a tiny vocabulary: with 3 tokens the batch becomes 1, 2, 2, 2. An
        // empty vocabulary would give -1, which is why n_vocab is tested before decoding.
        t = std::min(t, n_vocab - 1);
    }
    // The warm-up batch fits the context and one decode call, however small they are.
    const uint32_t warm_room = std::min(llama_n_ctx(current_gguf_context), llama_n_batch(current_gguf_context));
    warm.resize(std::min<size_t>(warm.size(), std::max<uint32_t>(warm_room, 1)));
    if (n_vocab < 1 || llama_decode(current_gguf_context, llama_batch_get_one(warm.data(), (int32_t)warm.size())) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    // The service starts with nothing held, so warm-up tokens left here would sit in front of the
    // first prompt.
    llama_memory_clear(llama_get_memory(current_gguf_context), true);
    return LOAD_OK;
}

// The position argument is unused: llama_batch_get_one continues after the last cached position,
// which must therefore equal the service's n_past. It also yields logits for the last token only.
// Any nonzero decode result counts as failure.
static bool gguf_eval(const std::vector<int> & batch, int, int, bool) {
    if (current_gguf_context == nullptr) {
        return false;
    }
    static_assert(sizeof(llama_token) == sizeof(int), "token ids are plain ints");
    return llama_decode(current_gguf_context,
                        llama_batch_get_one(const_cast<llama_token *>(batch.data()), (int32_t)batch.size())) == 0;
}

// Index -1 selects the last output. The pointer refers to the context's own buffer, which the
// sampling loop edits in place and the next decode overwrites.
static float * gguf_logits() {
    return current_gguf_context ? llama_get_logits_ith(current_gguf_context, -1) : nullptr;
}

static void gguf_shift_cache(std::vector<int> & held, std::vector<int> & incoming, int gen_len, int nctx) {
    PurgeMissingTokens(current_gguf_context, held, incoming, gen_len, nctx);
}

// Drops every position from n_past to the end: with 100 cached and n_past 60, positions 60 to 99
// go. Otherwise the next batch would be appended after stale tokens.
static void gguf_trim_cache(int n_past) {
    if (current_gguf_context) {
        llama_memory_seq_rm(llama_get_memory(current_gguf_context), 0, n_past, -1);
    }
}

// Entries are positional and must follow the member order of runtime_ops. A zero max_context or
// large_batch_cap means no cap.
const runtime_ops gguf_runtime = {
    "LLAMA",
    {/*default_eval_batch*/ 32, /*default_prompt_chunk*/ 16, /*large_prompt_batches*/ true,
     /*large_batch_cap*/ 0, /*recurrent_state*/ false, /*max_context*/ 0, /*rope_from_training*/ true},
    gguf_load,
    gguf_release,
    gguf_n_vocab,
    gguf_tokenize,
    gguf_token_text,
    gguf_eos,
    gguf_eval,
    gguf_logits,
    gguf_shift_cache,
    gguf_trim_cache,
};
