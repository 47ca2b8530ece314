// The older BPE tokenizer and token-to-piece rules for GGUF models, used in place of the
// dependency's own while the service's older-tokenizer switch is set, and the vocabulary check
// that sets that switch.
#pragma once

#include <cstdint>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct llama_vocab;

// What the older tokenizer and piece function read of a loaded GGUF model. Built once per load by
// old_bpe_vocab_load (or by hand in tests); dropped when the model is replaced.
struct old_bpe_vocab {
    enum kind_t { KIND_OTHER = 0, KIND_WORD_MARKER = 1, KIND_BPE = 2 };

    // Stored token types (the GGUF tokenizer.ggml.token_type values).
    enum { TYPE_UNDEFINED = 0, TYPE_NORMAL = 1, TYPE_UNKNOWN = 2, TYPE_CONTROL = 3,
           TYPE_USER_DEFINED = 4, TYPE_UNUSED = 5, TYPE_BYTE = 6 };

    struct special_token {
        int32_t id;
        std::string text;
        bool lstrip;
        bool rstrip;
    };

    kind_t kind = KIND_OTHER;
    int32_t bos = -1;                        // -1: the model has none
    std::vector<std::string> id_to_text;     // stored texts, index = id
    std::vector<int32_t> token_types;        // stored types, index = id (normal when the file has none)
    std::unordered_map<std::string, int32_t> token_to_id; // a repeated text keeps its highest id
    std::map<std::pair<std::string, std::string>, int32_t> bpe_ranks; // first position wins
    std::vector<std::string> merges;         // merge entries as stored, in file order
    // Tokens that text is divided at before tokenisation, in the dependency's order of trial.
    std::vector<special_token> specials;

    int32_t n_tokens() const { return (int32_t) id_to_text.size(); }

    // Fills token_to_id from id_to_text and bpe_ranks from merges.
    void build_lookups();
};

// Reads the texts, kind, beginning-of-sequence id and special tokens from the loaded vocabulary and
// the stored token types and merge list from the model file at gguf_path. Returns false (with a
// message on stderr) when the file cannot be read by the GGUF reader; the vocabulary part is filled
// all the same, every type then being normal and the merge list empty.
bool old_bpe_vocab_load(old_bpe_vocab & out, const llama_vocab * vocab, const std::string & gguf_path);

// Reads the stored token types (for the ids of id_to_text; normal where the file has none) and the
// merge list from a GGUF file. Keys of another type than expected are ignored. False, with a message
// on stderr, when the GGUF reader cannot read the file.
bool old_bpe_read_gguf(old_bpe_vocab & out, const std::string & gguf_path);

// The checks made right after a GGUF model is loaded: an empty merge entry (BPE kind only) or an
// empty token text sets use_old_bpe_tokenizer (reported once); a repeated token text is reported.
void old_bpe_vocab_check(const old_bpe_vocab & v, bool & use_old_bpe_tokenizer);

// The older BPE tokenizer; one object serves one tokenize call.
struct llm_tokenizer_bpe_old {
    struct llm_symbol {
        int32_t prev;
        int32_t next;
        size_t start; // offset of the symbol's bytes in the current word
        size_t n;     // length in bytes; 0 once merged into its left neighbour
    };

    struct llm_bigram_bpe {
        struct comparator {
            bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
                return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
            }
        };
        using queue_storage = std::vector<llm_bigram_bpe>;
        using queue = std::priority_queue<llm_bigram_bpe, queue_storage, comparator>;

        int32_t left;
        int32_t right;
        std::string text;
        int32_t rank;
        size_t size;
    };

    explicit llm_tokenizer_bpe_old(const old_bpe_vocab & vocab) : vocab(vocab) {}

    // Appends the ids of text to output.
    void tokenize(const std::string & text, std::vector<int32_t> & output);

    // The words of text by the GPT-2 word pattern.
    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);

    // Queues a merge candidate when both indices are valid and the pair has a rank.
    void add_new_bigram(int32_t left, int32_t right);

    // Rank of the pair (a, b) with blanks and newlines written as U+0120 and U+010A; -1 when none.
    int32_t find_bpe_rank(const std::string & a, const std::string & b) const;

    const old_bpe_vocab & vocab;
    std::string word;
    std::vector<llm_symbol> symbols;
    std::vector<std::string> symbols_final;
    llm_bigram_bpe::queue work_queue;
};

// Tokenisation of a GGUF model's text while the older tokenizer is in effect (BPE kind): the
// beginning-of-sequence id first when add_bos and the model has one; then the text divided at the
// special tokens as the dependency divides it with special-token parsing on, each special token
// giving its id and each run of plain text the ids of the older tokenizer.
std::vector<int32_t> old_bpe_tokenize_gguf(const old_bpe_vocab & v, const std::string & text, bool add_bos);

// The older token-to-piece: bytes written, 0 for a token without text, or minus the bytes needed
// when length is too small (nothing written then). No terminating zero.
int32_t llama_token_to_piece_old(const old_bpe_vocab & v, int32_t token, char * buf, int32_t length);

// The service's piece request for a GGUF token: the older function while use_old is set, else the
// dependency's llama_token_to_piece behind the service's guards (a BPE-kind token whose stored type
// is neither normal nor control gives an empty piece with a check line; a vocabulary without any
// kind gives an empty piece with a warning). Ids outside the vocabulary give 0.
int32_t gguf_token_to_piece(const llama_vocab * vocab, const old_bpe_vocab & v, bool use_old,
                            int32_t token, char * buf, int32_t length);
