#include "utils.h"

#include <cerrno>
#include <climits>
#include <codecvt>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string_view>

namespace {

// Byte classes of the word pattern, decided with the classic "C" classification.
inline bool wp_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool wp_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool wp_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool wp_other(unsigned char c) { return !wp_alpha(c) && !wp_digit(c) && !wp_space(c); }

template <typename Pred>
size_t wp_run_end(std::string_view s, size_t p, Pred pred) {
    const size_t n = s.size();
    while (p < n && pred((unsigned char) s[p])) {
        ++p;
    }
    return p;
}

// Length of the match of the word pattern that starts at p (p < s.size()). Every byte is covered by
// some alternative, so the match always starts at p and is never empty. The alternatives are
// decided in the pattern's order; the first that matches wins.
size_t wp_match_len(std::string_view s, size_t p) {
    const size_t n = s.size();
    const unsigned char c = (unsigned char) s[p];

    // 's 't 're 've 'm 'll 'd
    if (c == '\'' && p + 1 < n) {
        const char d = s[p + 1];
        if (d == 's' || d == 't' || d == 'm' || d == 'd') {
            return 2;
        }
        if (p + 2 < n) {
            const char e = s[p + 2];
            if ((d == 'r' && e == 'e') || (d == 'v' && e == 'e') || (d == 'l' && e == 'l')) {
                return 3;
            }
        }
    }

    // " ?[[:alpha:]]+", " ?[[:digit:]]+", " ?[^\s[:alpha:][:digit:]]+": the optional blank is taken
    // when the class run follows it; without it the run must start at p, which a blank cannot.
    const size_t q = p + (c == ' ' ? 1 : 0);
    if (q < n) {
        const unsigned char d = (unsigned char) s[q];
        if (wp_alpha(d)) {
            return wp_run_end(s, q, wp_alpha) - p;
        }
        if (wp_digit(d)) {
            return wp_run_end(s, q, wp_digit) - p;
        }
        if (wp_other(d)) {
            return wp_run_end(s, q, wp_other) - p;
        }
    }

    // Here c is whitespace. "\s+(?!\S)": the whole run when it reaches the end of the text, else the
    // run less its last byte (which then leads the next word); a run of one byte before a non-space
    // fails this alternative and is taken by "\s+".
    const size_t e = wp_run_end(s, p, wp_space);
    if (e == n) {
        return e - p;
    }
    if (e - p >= 2) {
        return e - p - 1;
    }
    return 1;
}

void split_words_range(const std::string & s, size_t begin, size_t end, std::vector<std::string> & words) {
    const std::string_view v(s.data() + begin, end - begin);
    size_t p = 0;
    while (p < v.size()) {
        const size_t len = wp_match_len(v, p);
        words.emplace_back(v.substr(p, len));
        p += len;
    }
}

void append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

// Decimal conversion of a json value: leading whitespace and a sign allowed, stops at the first
// byte that is no digit. False when there is no number or it does not fit in 32 bits.
bool json_value_to_int(const std::string & v, int32_t & out) {
    size_t i = 0;
    const size_t n = v.size();
    while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\v' || v[i] == '\f' || v[i] == '\r')) {
        ++i;
    }
    bool neg = false;
    if (i < n && (v[i] == '+' || v[i] == '-')) {
        neg = v[i] == '-';
        ++i;
    }
    if (i >= n || !wp_digit((unsigned char) v[i])) {
        return false;
    }
    int64_t acc = 0;
    for (; i < n && wp_digit((unsigned char) v[i]); ++i) {
        acc = acc * 10 + (v[i] - '0');
        if (acc > (int64_t) INT32_MAX + 1) {
            return false;
        }
    }
    if (neg) {
        acc = -acc;
    }
    if (acc > INT32_MAX || acc < INT32_MIN) {
        return false;
    }
    out = (int32_t) acc;
    return true;
}

// Reads a quoted json text starting right behind its opening quote at i. A backslash and the byte
// after it are kept as they are; the text ends at the first quote that is not escaped that way.
// Returns false when the data ends before the closing quote; otherwise i is left on that quote.
bool json_read_quoted(const std::string & s, size_t & i, std::string & out) {
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '\\') {
            out += c;
            if (i + 1 < n) {
                out += s[i + 1];
            }
            i += 2;
            continue;
        }
        if (c == '"') {
            return true;
        }
        out += c;
        ++i;
    }
    return false;
}

} // namespace

void gpt_vocab::add_special_token(const std::string & text) {
    special_texts.push_back(text);
}

void gpt_split_words(std::string str, std::vector<std::string> & words) {
    split_words_range(str, 0, str.size(), words);
}

size_t gpt_vocab_longest_text(const gpt_vocab & vocab) {
    size_t n = 0;
    for (const auto & kv : vocab.text_to_id) n = std::max(n, kv.first.size());
    return n;
}

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;

    // Special tokens first: repeatedly the leftmost occurrence of any registered text, the one
    // registered first where several start at the same place. An empty special text would match
    // everywhere without consuming anything, so it takes no part.
    size_t cur = 0;
    if (!vocab.special_texts.empty()) {
        const auto & sp = vocab.special_texts;
        std::vector<size_t> next(sp.size(), std::string::npos);
        std::vector<bool> valid(sp.size(), false);
        while (true) {
            size_t best_pos = std::string::npos;
            size_t best = 0;
            for (size_t k = 0; k < sp.size(); ++k) {
                if (sp[k].empty()) {
                    continue;
                }
                if (!valid[k] || (next[k] != std::string::npos && next[k] < cur)) {
                    next[k] = text.find(sp[k], cur);
                    valid[k] = true;
                }
                if (next[k] != std::string::npos && (best_pos == std::string::npos || next[k] < best_pos)) {
                    best_pos = next[k];
                    best = k;
                }
            }
            if (best_pos == std::string::npos) {
                break;
            }
            if (best_pos > cur) {
                split_words_range(text, cur, best_pos, words);
            }
            words.push_back(sp[best]);
            cur = best_pos + sp[best].size();
        }
    }
    if (cur < text.size()) {
        split_words_range(text, cur, text.size(), words);
    }

    // No entry is longer than the longest key, so longer candidates need not be tried.
    const size_t max_len = vocab.longest_text ? vocab.longest_text : gpt_vocab_longest_text(vocab);

    std::vector<gpt_vocab::id> tokens;
    for (const auto & word : words) {
        const std::string_view w(word);
        size_t i = 0;
        const size_t n = w.size();
        while (i < n) {
            bool found = false;
            size_t L = n - i < max_len ? n - i : max_len;
            for (; L > 0; --L) {
                auto it = vocab.text_to_id.find(w.substr(i, L));
                if (it != vocab.text_to_id.end()) {
                    tokens.push_back(it->second);
                    i += L;
                    found = true;
                    break;
                }
            }
            if (!found) {
                fprintf(stderr, "%s: unknown token '%s'\n", "gpt_tokenize", std::string(1, w[i]).c_str());
                ++i;
            }
        }
    }
    return tokens;
}

std::vector<std::string> build_special_table() {
    std::vector<std::string> table(256);
    uint32_t extra = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        append_utf8(table[b], self ? b : extra++);
    }
    return table;
}

void utreplace(std::string & str, const std::string & needle, const std::string & replacement) {
    if (needle.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = str.find(needle, pos)) != std::string::npos) {
        str.replace(pos, needle.size(), replacement);
        pos += replacement.size();
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string convert_to_utf8(const std::wstring & input) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
    return converter.to_bytes(input);
}

std::wstring convert_to_wstring(const std::string & input) {
    try {
        std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
        return converter.from_bytes(input);
    } catch (const std::range_error &) {
        return std::wstring();
    }
}
#pragma GCC diagnostic pop

std::map<std::string, int32_t> json_parse(const std::string & fname) {
    std::map<std::string, int32_t> result;

    FILE * f = fopen(fname.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return result;
    }
    std::string json;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        json.append(chunk, got);
    }
    const bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        // A directory opens but cannot be read.
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return result;
    }
    if (json.empty() || json[0] != '{') {
        return result;
    }

    const size_t n = json.size();
    size_t i = 1;
    while (i < n) {
        if (json[i] != '"') {
            ++i;
            continue;
        }

        ++i;
        std::string key;
        if (!json_read_quoted(json, i, key)) {
            break; // the file ends inside a key
        }
        ++i; // closing quote

        while (i < n && json[i] == ' ') {
            ++i;
        }
        if (i >= n) {
            break;
        }
        ++i; // the colon
        while (i < n && json[i] == ' ') {
            ++i;
        }
        if (i >= n) {
            break;
        }

        std::string value;
        if (json[i] == '"') {
            ++i;
            if (!json_read_quoted(json, i, value)) {
                break; // the file ends inside a quoted value
            }
            ++i;
        } else {
            while (i < n && json[i] != ',' && json[i] != '}') {
                value += json[i];
                ++i;
            }
            // A value cut off by the end of the file still counts; the scan ends with it.
            if (i < n) {
                ++i;
            }
        }

        utreplace(key, "\\u0120", " ");
        utreplace(key, "\\u010a", "\n");
        utreplace(key, "\\\"", "\"");

        int32_t & slot = result[key];
        int32_t v = 0;
        if (json_value_to_int(value, v)) {
            slot = v;
        }
    }
    return result;
}
