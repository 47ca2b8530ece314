// The two older LLaMA tokenizers: the bigram merge of llama_v2 (byte fallback byte + 3) and the
// oldest one, a longest-pieces dynamic programme, for unversioned 'ggml' files.
#include "llama_v2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>

namespace {

// The high four bits of the first byte pick the length: 0xC3 gives index 12, so 2 bytes, and 0xE2
// gives index 14, so 3. Continuation bytes (0x80 to 0xBF, index 8 to 11) count as 1, so malformed
// text still advances byte by byte.
size_t utf8_piece_len(char first) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // Where char is signed, a byte above 0x7F would shift to a negative index without the cast.
    return lookup[(uint8_t)first >> 4];
}

}  // namespace

// Node of a doubly linked list stored in a vector: the links are indexes, with -1 at both ends.
// text points into the caller's string, which must outlive the symbol, and a length of 0 marks a
// symbol swallowed by its left neighbour.
struct llama_v2_sp_symbol {
    using index = int;
    index prev_index;
    index next_index;
    const char * text;
    size_t length;
};

struct llama_v2_sp_bigram {
    struct comparator {
        // std::priority_queue keeps its greatest element on top, so the highest score comes out
        // first and, among equal scores, the leftmost pair.
        bool operator()(const llama_v2_sp_bigram & l, const llama_v2_sp_bigram & r) const {
            return (l.score < r.score) || (l.score == r.score && l.left_index > r.left_index);
        }
    };
    using queue_storage = std::vector<llama_v2_sp_bigram>;
    using queue = std::priority_queue<llama_v2_sp_bigram, queue_storage, comparator>;
    llama_v2_sp_symbol::index left_index;
    llama_v2_sp_symbol::index right_index;
    float score;
    // Joined byte length when the pair was queued; tokenize compares it with the current lengths
    // to spot pairs that have changed since.
    size_t merged_length;
};

struct llama_v2_tokenizer {
    explicit llama_v2_tokenizer(const llama_v2_vocab & vocab) : vocab_(vocab) {}

    // Splits the text into characters, then merges the best-scored neighbouring pair that forms a
    // vocabulary piece until the queue is empty. symbols_ is appended to and not cleared, while
    // the indexes start at 0, so one object serves one call.
    void tokenize(const std::string & text, std::vector<llama_v2_token> & output) {
        const int n_vocab = (int)vocab_.id_to_token.size();
        int index = 0;
        size_t offs = 0;
        while (offs < text.size()) {
            llama_v2_sp_symbol sym;
            // The minimum keeps a multi-byte character cut off at the end of the text from
            // reaching past it.
            const size_t char_len = std::min(text.size() - offs, utf8_piece_len(text[offs]));
            sym.text = text.c_str() + offs;
            sym.length = char_len;
            offs += char_len;
            sym.prev_index = index - 1;
            sym.next_index = offs == text.size() ? -1 : index + 1;
            index++;
            symbols_.emplace_back(sym);
        }

        for (size_t i = 1; i < symbols_.size(); ++i) {
            try_add_bigram((int)i - 1, (int)i);
        }

        while (!work_queue_.empty()) {
            llama_v2_sp_bigram bigram = work_queue_.top();
            work_queue_.pop();

            // These references stay valid because symbols_ no longer grows once merging has begun.
            llama_v2_sp_symbol & left_sym = symbols_[bigram.left_index];
            llama_v2_sp_symbol & right_sym = symbols_[bigram.right_index];
            // Queued pairs are not removed when a symbol changes; they are dropped here. With "ab"
            // and "bc" queued for "abc", merging "ab" sets the length of "b" to 0, so "bc" is
            // skipped when it surfaces.
            if (left_sym.length == 0 || right_sym.length == 0 ||
                left_sym.length + right_sym.length != bigram.merged_length) {
                continue;  // went stale
            }

            left_sym.length += right_sym.length;
            right_sym.length = 0;
            left_sym.next_index = right_sym.next_index;
            if (right_sym.next_index >= 0) {
                symbols_[right_sym.next_index].prev_index = bigram.left_index;
            }

            // Only the two pairs that touch the grown symbol can be new; all other neighbours are
            // already queued or were found to form no piece.
            try_add_bigram(left_sym.prev_index, bigram.left_index);
            try_add_bigram(bigram.left_index, left_sym.next_index);
        }

        // Symbol 0 is never the right half of a pair, so it still heads the list, and next_index
        // steps over the swallowed symbols.
        for (int i = 0; i != -1 && !symbols_.empty(); i = symbols_[i].next_index) {
            const llama_v2_sp_symbol & symbol = symbols_[i];
            auto token = vocab_.token_to_id.find(std::string(symbol.text, symbol.length));
            if (token == vocab_.token_to_id.end()) {
                // Byte fallback: the vocabulary's byte pieces start at id 3. A vocabulary too small
                // to hold them gets the unknown id 0 instead of an id it does not have.
                for (size_t j = 0; j < symbol.length; ++j) {
                    const int id = (int)(uint8_t)symbol.text[j] + 3;
                    if (id < n_vocab) {
                        output.push_back(id);
                    } else if (n_vocab > 0) {
                        output.push_back(0);
                    }
                }
            } else {
                output.push_back(token->second);
            }
        }
    }

private:
    // Neighbours in the list are also adjacent in the text, so the joined piece is read from the
    // start of the left symbol over both lengths. An index of -1 means there is no neighbour on
    // that side.
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        const std::string text(symbols_[left].text, symbols_[left].length + symbols_[right].length);
        auto token = vocab_.token_to_id.find(text);
        if (token == vocab_.token_to_id.end()) return;
        // The score is looked up by id, so an id beyond id_to_token must not get that far.
        if ((size_t)token->second >= vocab_.id_to_token.size()) return;
        const auto & tok_score = vocab_.id_to_token[token->second];
        llama_v2_sp_bigram bigram;
        bigram.left_index = left;
        bigram.right_index = right;
        bigram.score = tok_score.score;
        bigram.merged_length = text.size();
        work_queue_.push(bigram);
    }

    const llama_v2_vocab & vocab_;
    std::vector<llama_v2_sp_symbol> symbols_;
    llama_v2_sp_bigram::queue work_queue_;
};

void llama_v2_tokenize_vocab(const llama_v2_vocab & vocab, const std::string & text, bool add_bos,
                             std::vector<llama_v2_token> & out) {
    // Empty text gives no ids at all, not even the start id; legacy_llama_v2_tokenize does add it
    // in that case.
    if (text.empty()) return;
    if (add_bos) out.push_back(llama_v2_token_bos());
    llama_v2_tokenizer tokenizer(vocab);
    tokenizer.tokenize(text, out);
}

// Returns the number of ids written. If they do not fit, tokens is left untouched and the result
// is minus the number needed.
int llama_v2_tokenize(llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    std::vector<llama_v2_token> res;
    llama_v2_tokenize_vocab(ctx->vocab, text, add_bos, res);
    if (n_max_tokens < 0 || res.size() > (size_t)n_max_tokens) {
        fprintf(stderr, "%s: too many tokens\n", "llama_v2_tokenize");
        return -((int)res.size());
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int)res.size();
}

std::vector<llama_v2_token> llama_v2_tokenize(llama_v2_context * ctx, const std::string & text, bool add_bos) {
    // Each byte gives at most one id, plus the start id: this room always suffices.
    std::vector<llama_v2_token> res(text.size() + (int)add_bos);
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    res.resize(n > 0 ? (size_t)n : 0);
    return res;
}

// ---- the oldest tokenizer --------------------------------------------------------------------

std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text,
                                                     bool add_bos) {
    std::vector<llama_v2_token> res;
    const size_t len = text.length();
    const int n_vocab = (int)vocab.id_to_token.size();
    // best[p]: best score of a split of the first p bytes; last_id[p]: the last piece of that split
    // (-1: no split reaches p, so that id 0 is a piece like any other).
    std::vector<int> best(len + 1, 0);
    std::vector<int> last_id(len + 1, -1);
    std::string piece;
    // Each piece has at least one byte, so best[i] is final by the time the loop reaches i.
    for (size_t i = 0; i < len; i++) {
        const size_t max_len = std::min(len - i, (size_t)18);
        for (size_t sub_len = 1; sub_len <= max_len; sub_len++) {
            piece.assign(text, i, sub_len);
            auto token = vocab.token_to_id.find(piece);
            if (token == vocab.token_to_id.end()) continue;
            // Squared lengths favour long pieces: one piece of 3 bytes scores 9, while 2 + 1 bytes
            // score 4 + 1 = 5.
            const int score = best[i] + (int)(sub_len * sub_len);
            // On a tie the split found first stays. With pieces "a", "ab", "bc" and "c", the text
            // "abc" reaches 5 through "a" + "bc" at i = 1, and "ab" + "c" at i = 2 does not
            // replace it.
            if (score > best[i + sub_len]) {
                best[i + sub_len] = score;
                last_id[i + sub_len] = token->second;
            }
        }
    }

    // Walk back from the end. A position that no piece reaches gives its byte as a byte piece
    // (byte + 3, or the unknown id 0 when the vocabulary has no such id) and the walk goes on, so
    // the head of the text is never lost.
    bool failed = false;
    size_t p = len;
    while (p > 0) {
        const int t = last_id[p];
        const size_t piece_len = t >= 0 && t < n_vocab ? vocab.id_to_token[t].tok.length() : 0;
        // A piece that is empty or longer than p is handled like an unreached position; otherwise
        // the walk could stand still or p could wrap below zero.
        if (t < 0 || piece_len == 0 || piece_len > p) {
            if (!failed) {
                printf("failed to tokenize string!\n");
                failed = true;
            }
            const int id = (int)(uint8_t)text[p - 1] + 3;
            if (id < n_vocab) {
                res.push_back(id);
            } else if (n_vocab > 0) {
                res.push_back(0);
            }
            p -= 1;
            continue;
        }
        res.push_back(t);
        p -= piece_len;
    }
    // The walk collected the ids from last to first, so the start id goes in last and the reversal
    // brings it to the front.
    if (add_bos) res.push_back(llama_v2_token_bos());
    std::reverse(res.begin(), res.end());
    return res;
}

int legacy_llama_v2_tokenize(llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                             bool add_bos) {
    std::vector<llama_v2_token> res = legacy_llama_v2_tokenize(ctx->vocab, text, add_bos);
    if (n_max_tokens < 0 || res.size() > (size_t)n_max_tokens) {
        fprintf(stderr, "%s: too many tokens\n", "legacy_llama_v2_tokenize");
        return -((int)res.size());
    }
    for (size_t i = 0; i < res.size(); i++) tokens[i] = res[i];
    return (int)res.size();
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(llama_v2_context * ctx, const std::string & text,
                                                     bool add_bos) {
    // The first call tries a fixed room. A negative result is minus the exact count, so the second
    // call, with that much room, fits.
    std::vector<llama_v2_token> res(8096);
    int n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    if (n < 0) {
        res.resize((size_t)-n);
        n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    }
    res.resize(n > 0 ? (size_t)n : 0);
    return res;
}
