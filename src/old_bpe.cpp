/*
 * Turns text into token ids and ids back into text for GGUF models by an older set of BPE rules.
 * Loading copies texts, kind and special tokens from the loaded vocabulary, then types and merges
 * from the file, and finally builds the lookup maps that the tokenizer reads. Tokenising cuts the
 * text at special tokens, splits each plain run into words, merges symbol pairs by rank and maps
 * the results to ids. The vocabulary must outlive the tokenizer, which holds it by reference. The
 * check after loading may raise the switch that gguf_token_to_piece receives as use_old.
 */
#include "old_bpe.h"

#include "utils.h"

#include "gguf.h"
#include "llama.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <string_view>
#include <unordered_set>

// Non-fatal invariant check: reports the failed condition (given as text) and goes on.
#define OLD_BPE_CHECK_CONTINUE(ok, cond_text)                                                      \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", __FILE__, __LINE__, cond_text); \
        }                                                                                          \
    } while (0)

namespace {

// Byte length of the UTF-8 sequence that a lead byte starts, by its high four bits.
size_t old_bpe_utf8_len(char src) {
    // Indices 8 to 11 are continuation bytes, which cannot start a sequence; they count as one
    // byte. No entry is 0, so the loop in tokenize advances even on malformed UTF-8. Example: 0xE2
    // has high bits 14, giving 3.
    static const size_t lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t highbits = static_cast<uint8_t>(src) >> 4;
    return lookup[highbits];
}

// Blanks and newlines as the byte-level BPE writes them in merge entries (U+0120, U+010A).
std::string old_bpe_byte_level(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ') {
            out += "\xC4\xA0";
        } else if (c == '\n') {
            out += "\xC4\x8A";
        } else {
            out += c;
        }
    }
    return out;
}

void old_bpe_fall_back(bool & use_old_bpe_tokenizer) {
    use_old_bpe_tokenizer = true;
    printf("\nFalling Back to older tokenizer...");
    fflush(stdout);
}

} // namespace

void old_bpe_vocab::build_lookups() {
    // Both maps are emptied first, so the function may run again after the texts or merges change.
    token_to_id.clear();
    for (size_t i = 0; i < id_to_text.size(); ++i) {
        // Plain assignment lets a later id replace an earlier one with the same text, unlike the
        // emplace for the ranks below.
        token_to_id[id_to_text[i]] = (int32_t) i;
    }
    bpe_ranks.clear();
    for (size_t r = 0; r < merges.size(); ++r) {
        const std::string & m = merges[r];
        std::string first;
        std::string second;
        // The search starts at the second byte so that a leading blank belongs to the first half:
        // " a b" splits into " a" and "b". An entry without a separator is filed under two empty
        // strings, which no pair of live symbols matches, yet it still uses up its rank number.
        const size_t pos = m.find(' ', 1);
        if (pos != std::string::npos) {
            first = m.substr(0, pos);
            second = m.substr(pos + 1);
        }
        bpe_ranks.emplace(std::make_pair(first, second), (int32_t) r);
    }
}

bool old_bpe_read_gguf(old_bpe_vocab & out, const std::string & gguf_path) {
    // Sized from id_to_text, so the texts must be in place before this call. Ids beyond the end of
    // the file's type array keep this default.
    out.token_types.assign(out.id_to_text.size(), old_bpe_vocab::TYPE_NORMAL);
    out.merges.clear();
    bool ok = true;
    // Only the metadata is wanted: no tensor data is loaded and no ggml context is requested.
    gguf_init_params params = { /*no_alloc =*/ true, /*ctx =*/ nullptr };
    gguf_context * ctx = gguf_init_from_file(gguf_path.c_str(), params);
    if (!ctx) {
        fprintf(stderr, "%s: cannot read the tokenizer data of %s\n", __func__, gguf_path.c_str());
        ok = false;
    } else {
        const int64_t kt = gguf_find_key(ctx, "tokenizer.ggml.token_type");
        // The order of the tests matters: the id must be valid before its type is asked for, and
        // the key must be an array before its element type is. The getters stop the process on a
        // mismatch.
        if (kt >= 0 && gguf_get_kv_type(ctx, kt) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, kt) == GGUF_TYPE_INT32) {
            const size_t cnt = gguf_get_arr_n(ctx, kt);
            const int32_t * types = (const int32_t *) gguf_get_arr_data(ctx, kt);
            for (size_t i = 0; i < cnt && i < out.id_to_text.size(); ++i) {
                out.token_types[i] = types[i];
            }
        }
        const int64_t km = gguf_find_key(ctx, "tokenizer.ggml.merges");
        if (km >= 0 && gguf_get_kv_type(ctx, km) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, km) == GGUF_TYPE_STRING) {
            const size_t cnt = gguf_get_arr_n(ctx, km);
            out.merges.reserve(cnt);
            for (size_t i = 0; i < cnt; ++i) {
                const char * m = gguf_get_arr_str(ctx, km, i);
                // The text is copied because the pointer refers to memory owned by ctx, which is
                // freed below.
                out.merges.emplace_back(m ? m : "");
            }
        }
        gguf_free(ctx);
    }

    return ok;
}

bool old_bpe_vocab_load(old_bpe_vocab & out, const llama_vocab * vocab, const std::string & gguf_path) {
    // Starts from an empty vocabulary so that nothing of a previously loaded model survives, even
    // when vocab is null.
    out = old_bpe_vocab();
    if (!vocab) {
        return false;
    }

    switch (llama_vocab_type(vocab)) {
        case LLAMA_VOCAB_TYPE_SPM: out.kind = old_bpe_vocab::KIND_WORD_MARKER; break;
        case LLAMA_VOCAB_TYPE_BPE: out.kind = old_bpe_vocab::KIND_BPE; break;
        default: out.kind = old_bpe_vocab::KIND_OTHER; break;
    }
    out.bos = llama_vocab_bos(vocab);

    // A negative count would turn into a huge size in the resize below.
    const int32_t n = std::max(0, llama_vocab_n_tokens(vocab));
    out.id_to_text.resize(n);
    out.token_types.assign(n, old_bpe_vocab::TYPE_NORMAL);
    for (int32_t i = 0; i < n; ++i) {
        const char * t = llama_vocab_get_text(vocab, i);
        out.id_to_text[i] = t ? t : "";
    }

    // The tokens the dependency divides text at when it parses special tokens: control,
    // user-defined and unknown ones, longest text first (the same sort over the same ids, so
    // equal lengths come out in the dependency's order too).
    {
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < n; ++i) {
            const int attr = llama_vocab_get_attr(vocab, i);
            if (attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN)) {
                ids.push_back(i);
            }
        }
        // Longest first keeps a short special token from cutting up a longer one that contains it.
        std::sort(ids.begin(), ids.end(), [&](const int32_t a, const int32_t b) {
            return out.id_to_text[a].size() > out.id_to_text[b].size();
        });
        for (int32_t id : ids) {
            const int attr = llama_vocab_get_attr(vocab, id);
            out.specials.push_back({ id, out.id_to_text[id], (attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0,
                                     (attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0 });
        }
    }

    // This must follow the filling of id_to_text, which sets the number of types, and precede
    // build_lookups, which ranks the merges read here. After a failed read the lookups are still
    // built, with token_to_id complete and bpe_ranks empty.
    const bool ok = old_bpe_read_gguf(out, gguf_path);
    out.build_lookups();
    return ok;
}

void old_bpe_vocab_check(const old_bpe_vocab & v, bool & use_old_bpe_tokenizer) {
    if (!use_old_bpe_tokenizer && v.kind == old_bpe_vocab::KIND_BPE) {
        for (const auto & m : v.merges) {
            if (m.empty()) {
                OLD_BPE_CHECK_CONTINUE(false, "validcodepoints");
                old_bpe_fall_back(use_old_bpe_tokenizer);
                break;
            }
        }
    }
    // The switch is tested again because the merge scan may just have set it; the text scan is
    // then skipped and the fallback is announced once.
    if (!use_old_bpe_tokenizer) {
        for (const auto & t : v.id_to_text) {
            if (t.empty()) {
                OLD_BPE_CHECK_CONTINUE(false, "validcodepoints");
                old_bpe_fall_back(use_old_bpe_tokenizer);
                break;
            }
        }
    }
    // Runs whatever the switch says and leaves it alone. Five texts of which two are equal give a
    // set of four, and the mismatch is only reported.
    const std::unordered_set<std::string> distinct(v.id_to_text.begin(), v.id_to_text.end());
    OLD_BPE_CHECK_CONTINUE(distinct.size() == v.id_to_text.size(),
                           "vocab.id_to_token.size() == vocab.token_to_id.size()");
}

std::vector<std::string> llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(const std::string & text) {
    std::vector<std::string> words;
    gpt_split_words(text, words);
    return words;
}

int32_t llm_tokenizer_bpe_old::find_bpe_rank(const std::string & a, const std::string & b) const {
    // Merge entries are stored in byte-level form, so a pair such as " t" and "h" has to be looked
    // up with its blank rewritten. Bytes other than blank and newline pass unchanged.
    auto it = vocab.bpe_ranks.find(std::make_pair(old_bpe_byte_level(a), old_bpe_byte_level(b)));
    return it == vocab.bpe_ranks.end() ? -1 : it->second;
}

void llm_tokenizer_bpe_old::add_new_bigram(int32_t left, int32_t right) {
    // An index of -1 stands for the missing neighbour at either end of the word.
    if (left == -1 || right == -1) {
        return;
    }
    const std::string left_token = word.substr(symbols[left].start, symbols[left].n);
    const std::string right_token = word.substr(symbols[right].start, symbols[right].n);
    const int32_t rank = find_bpe_rank(left_token, right_token);
    if (rank < 0) {
        return;
    }
    llm_bigram_bpe bigram;
    bigram.left = left;
    bigram.right = right;
    // Text and size record the pair as it is now; tokenize compares them with the symbols later to
    // recognise an outdated candidate.
    bigram.text = left_token + right_token;
    bigram.size = left_token.size() + right_token.size();
    bigram.rank = rank;
    work_queue.push(bigram);
}

void llm_tokenizer_bpe_old::tokenize(const std::string & text, std::vector<int32_t> & output) {
    symbols_final.clear();

    for (const auto & w : bpe_gpt2_preprocess_old(text)) {
        work_queue = llm_bigram_bpe::queue();
        symbols.clear();
        word = w;

        size_t offset = 0;
        int32_t index = 0;
        while (offset < word.size()) {
            llm_symbol sym;
            // The cap handles a sequence cut off by the end of the word: a lead byte asking for 3
            // bytes with 1 left becomes a 1-byte symbol.
            const size_t char_len = std::min(word.size() - offset, old_bpe_utf8_len(word[offset]));
            sym.start = offset;
            sym.n = char_len;
            offset += char_len;
            sym.prev = index - 1;
            sym.next = offset == word.size() ? -1 : index + 1;
            index++;
            symbols.push_back(sym);
        }
        for (size_t i = 1; i < symbols.size(); ++i) {
            add_new_bigram((int32_t) i - 1, (int32_t) i);
        }

        // Takes the lowest rank first, and the leftmost pair among equals. Example: "low" with
        // merges "l o" (rank 0) and "lo w" (rank 1) queues only symbols 0 and 1. Merging them
        // makes symbol 0 "lo" with next 2, which queues "lo" and "w"; that merge leaves the single
        // symbol "low".
        while (!work_queue.empty()) {
            const llm_bigram_bpe bigram = work_queue.top();
            work_queue.pop();

            // These references stay valid because symbols does not grow during merging;
            // add_new_bigram only adds to the queue.
            llm_symbol & left_symbol = symbols[bigram.left];
            llm_symbol & right_symbol = symbols[bigram.right];
            if (left_symbol.n == 0 || right_symbol.n == 0) {
                continue;
            }
            // A candidate made before one of its symbols changed is stale.
            if (word.compare(left_symbol.start, left_symbol.n, bigram.text, 0, left_symbol.n) != 0 ||
                left_symbol.n + right_symbol.n != bigram.size ||
                word.compare(right_symbol.start, right_symbol.n, bigram.text, left_symbol.n, right_symbol.n) != 0) {
                // Example: in "abc" with "b c" ranked before "a b", symbol 1 has become "bc" when
                // the candidate "ab" is popped. The lengths add up to 3, not the recorded 2, so it
                // is dropped.
                continue;
            }

            // Linked symbols are adjacent in the word, so lengthening the left one covers both
            // without moving bytes.
            left_symbol.n += right_symbol.n;
            right_symbol.n = 0;
            left_symbol.next = right_symbol.next;
            if (right_symbol.next >= 0) {
                // Without this back link, a later merge of the following symbol would look left to
                // the emptied one.
                symbols[right_symbol.next].prev = bigram.left;
            }
            add_new_bigram(left_symbol.prev, bigram.left);
            add_new_bigram(bigram.left, left_symbol.next);
        }

        // A merge keeps the left slot, so walking the vector by index yields the pieces in text
        // order.
        for (const auto & sym : symbols) {
            if (sym.n > 0) {
                symbols_final.push_back(word.substr(sym.start, sym.n));
            }
        }
    }

    for (const auto & str : symbols_final) {
        // A piece that is no token itself is emitted byte by byte: first the byte as a
        // one-character text, then its hex form, such as "<0x0A>" for a newline. A byte with
        // neither gets a message and no id.
        auto token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        for (char c : str) {
            const std::string byte_str(1, c);
            auto single = vocab.token_to_id.find(byte_str);
            if (single != vocab.token_to_id.end()) {
                output.push_back(single->second);
                continue;
            }
            char hex[8];
            // The cast to uint8_t stops a negative char from being sign-extended to eight hex
            // digits. The result takes 7 bytes with its terminator and fits the buffer.
            snprintf(hex, sizeof(hex), "<0x%02X>", (unsigned) (uint8_t) c);
            auto byte_tok = vocab.token_to_id.find(hex);
            if (byte_tok != vocab.token_to_id.end()) {
                output.push_back(byte_tok->second);
                continue;
            }
            fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", byte_str.c_str());
        }
    }
}

std::vector<int32_t> old_bpe_tokenize_gguf(const old_bpe_vocab & v, const std::string & text, bool add_bos) {
    std::vector<int32_t> out;
    if (add_bos && v.bos != -1) {
        out.push_back(v.bos);
    }
    if (text.empty()) {
        return out;
    }

    // Divide the text at the special tokens the way the dependency does: each special token in
    // turn is cut out of every plain fragment that is left, at each of its occurrences from the
    // left, with the blanks beside it dropped where the token asks for that.
    struct fragment {
        int32_t id; // -1 for plain text
        size_t offset;
        size_t length;
    };
    // A list lets one fragment be replaced by several in place during the walk.
    std::list<fragment> frags;
    frags.push_back({ -1, 0, text.size() });

    for (const auto & sp : v.specials) {
        if (sp.text.empty()) {
            continue; // would match everywhere without consuming anything
        }
        for (auto it = frags.begin(); it != frags.end(); ++it) {
            // Text already claimed by an earlier special token is not searched again.
            if (it->id != -1) {
                continue;
            }
            std::vector<fragment> pieces;
            size_t base = it->offset;
            size_t len = it->length;
            bool found = false;
            while (len > 0) {
                // The view begins at the start of the whole text and ends with the fragment, so
                // match is an absolute offset and cannot run past the fragment. With base 3 and
                // length 4 it searches bytes 3 to 6.
                const size_t match = std::string_view(text.data(), base + len).find(sp.text, base);
                if (match == std::string::npos) {
                    break;
                }
                found = true;
                size_t left_len = match - base;
                if (sp.lstrip) {
                    // Stops at base, so blanks are taken only from this fragment. In "a <m>b" with
                    // "<m>" special, match is 2 and left_len drops from 2 to 1, leaving "a".
                    while (left_len > 0 && isspace((unsigned char) text[base + left_len - 1])) {
                        left_len--;
                    }
                }
                if (left_len > 0) {
                    pieces.push_back({ -1, base, left_len });
                }
                pieces.push_back({ sp.id, 0, 0 });

                size_t right_off = match + sp.text.size();
                size_t right_len = base + len - right_off;
                if (sp.rstrip) {
                    while (right_len > 0 && isspace((unsigned char) text[right_off])) {
                        right_off++;
                        right_len--;
                    }
                }
                base = right_off;
                len = right_len;
            }
            if (!found) {
                continue;
            }
            if (len > 0) {
                pieces.push_back({ -1, base, len });
            }
            it = frags.erase(it);
            it = frags.insert(it, pieces.begin(), pieces.end());
            // Moves to the last inserted piece, so the loop's increment reaches the next original
            // fragment. The new pieces need no second search for this token. At least one piece
            // exists here because a match was found.
            std::advance(it, (long) pieces.size() - 1);
        }
    }

    for (const auto & f : frags) {
        if (f.id != -1) {
            out.push_back(f.id);
        } else {
            llm_tokenizer_bpe_old tokenizer(v);
            tokenizer.tokenize(text.substr(f.offset, f.length), out);
        }
    }
    return out;
}

int32_t llama_token_to_piece_old(const old_bpe_vocab & v, int32_t token, char * buf, int32_t length) {
    if (token < 0 || token >= v.n_tokens()) {
        return 0;
    }
    const int32_t type = token < (int32_t) v.token_types.size() ? v.token_types[token] : old_bpe_vocab::TYPE_NORMAL;
    switch (type) {
        case old_bpe_vocab::TYPE_NORMAL: {
            std::string result = v.id_to_text[token];
            if (v.kind == old_bpe_vocab::KIND_WORD_MARKER) {
                utreplace(result, "\xE2\x96\x81", " ");
            }
            // Tested after the marker replacement, which can change the length: the reported need
            // must be that of the final text.
            if (length < (int32_t) result.size()) {
                return -(int32_t) result.size();
            }
            memcpy(buf, result.data(), result.size());
            return (int32_t) result.size();
        }
        case old_bpe_vocab::TYPE_UNKNOWN: {
            if (length < 3) {
                return -3;
            }
            memcpy(buf, "\xE2\x96\x85", 3);
            return 3;
        }
        case old_bpe_vocab::TYPE_BYTE: {
            if (length < 1) {
                return -1;
            }
            // "<0xNN>": the digits start at the fourth byte. A shorter text has no digits and
            // gives the byte 0.
            const std::string & t = v.id_to_text[token];
            unsigned value = 0;
            // Reads at most two digits, so the value stays within 255. For "<0x0A>" it reads '0'
            // and 'A': 0 * 16 + 0, then 0 * 16 + 10 = 10. Setting bit 0x20 makes upper-case
            // letters lower-case.
            for (size_t i = 3; i < t.size() && i < 5 && isxdigit((unsigned char) t[i]); ++i) {
                const char c = t[i];
                value = value * 16 + (unsigned) (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            buf[0] = (char) (value & 0xFF);
            return 1;
        }
        // Control, user-defined, unused and undefined tokens end up here, as does a type value
        // outside the enum.
        default:
            return 0;
    }
}

int32_t gguf_token_to_piece(const llama_vocab * vocab, const old_bpe_vocab & v, bool use_old,
                            int32_t token, char * buf, int32_t length) {
    if (use_old) {
        return llama_token_to_piece_old(v, token, buf, length);
    }
    // The vocabulary pointer matters only from here on; the older path works from v alone.
    if (!vocab || token < 0 || token >= llama_vocab_n_tokens(vocab)) {
        return 0;
    }
    const enum llama_vocab_type kind = llama_vocab_type(vocab);
    if (kind == LLAMA_VOCAB_TYPE_NONE) {
        fprintf(stderr, "%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
        return 0;
    }
    if (kind == LLAMA_VOCAB_TYPE_BPE) {
        // The type comes from the file's stored list, not from the dependency's attributes. If the
        // file could not be read, every type is normal and this guard lets all tokens through.
        const int32_t type = token < (int32_t) v.token_types.size() ? v.token_types[token] : old_bpe_vocab::TYPE_NORMAL;
        if (type != old_bpe_vocab::TYPE_NORMAL && type != old_bpe_vocab::TYPE_CONTROL) {
            OLD_BPE_CHECK_CONTINUE(false, "false");
            return 0;
        }
    }
    // The last two arguments ask for no leading blanks to be stripped and for special tokens not
    // to be rendered. A buffer that is too small gives a negative size, as in the older function.
    return llama_token_to_piece(vocab, token, buf, length, 0, false);
}
