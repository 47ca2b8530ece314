// Builds rwkv_vocab.embd and rwkv_world_vocab.embd from the public vocabulary sources.
//   make_rwkv_vocab <20B_tokenizer.json> <rwkv_vocab_v20230424.txt> <output folder>
#include "make_rwkv_vocab.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace make_rwkv_vocab {

// Converts two vocabulary sources into text lists in which the position of a line gives the token
// id. The tokenizer JSON is parsed into a tree of json values by json_reader, and its texts are
// written in id order starting at 0. The listing is read line by line, its Python literals are
// decoded, and their bytes are written as hex in id order starting at 1. Failures travel up as a
// false return with a message in err. main converts both sources before it opens an output file,
// so a bad source leaves existing outputs untouched.
bool read_file(const std::string & path, std::string & out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the length and the top
// bits, and each following byte carries six bits. For 0xe9 the lead is 0xc0 | 3 = 0xc3 and the
// next byte is 0x80 | 0x29 = 0xa9.
static void put_utf8(std::string & s, uint32_t cp) {
    if (cp < 0x80) {
        s.push_back((char)cp);
    } else if (cp < 0x800) {
        s.push_back((char)(0xc0 | (cp >> 6)));
        s.push_back((char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        s.push_back((char)(0xe0 | (cp >> 12)));
        s.push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
        s.push_back((char)(0x80 | (cp & 0x3f)));
    } else {
        s.push_back((char)(0xf0 | (cp >> 18)));
        s.push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
        s.push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
        s.push_back((char)(0x80 | (cp & 0x3f)));
    }
}

// The GPT-2 byte-to-character table: printable bytes stand for themselves, the others take the
// code points from 256 on in byte order.
static std::vector<std::string> byte_table() {
    std::vector<std::string> t(256);
    uint32_t n = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // n advances just for the bytes that are not printable, so their code points are
        // consecutive. Bytes 0 to 31 take 256 to 287, the space takes 288, and byte 127 takes 289.
        put_utf8(t[b], printable ? b : 256 + n++);
    }
    return t;
}

// ---- A small JSON reader (objects, arrays, strings, numbers, literals) ----------------------------

struct json {
    // kind tells which of the fields below is filled. A BOOL has no field of its own and keeps its
    // value in num as 1 or 0.
    enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    double num = 0;
    std::string str;
    std::vector<json> arr;
    // Members stay in source order, and a repeated key is kept as a second entry.
    std::vector<std::pair<std::string, json>> obj;
    // Returns the first member with this key, or null. A value that is not an object has no
    // members and so gives null too. The pointer is valid as long as the tree is neither changed
    // nor destroyed.
    const json * get(const std::string & key) const {
        for (const auto & kv : obj)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
};

// A recursive-descent parser whose methods share the cursor i: on success each leaves it just past
// what it has read. s is a reference, so the text must outlive the reader.
struct json_reader {
    const std::string & s;
    size_t i = 0;
    std::string err;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    bool fail(const char * what) {
        // The first message is kept, so the position reported is that of the original failure.
        if (err.empty()) err = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    // Reads exactly four hex digits, shifting the value left by four bits for each. "00e9" goes
    // through 0, 0, 0xe and 0xe9.
    bool hex4(uint32_t & v) {
        // Checking the length once here lets the loop read its four characters without further
        // bounds checks.
        if (i + 4 > s.size()) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
            else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    bool string(std::string & out) {
        if (i >= s.size() || s[i] != '"') return fail("expected a string");
        ++i;
        out.clear();
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= s.size()) return fail("short escape");
            c = s[i++];
            switch (c) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                        i += 2;
                        uint32_t lo = 0;
                        if (!hex4(lo)) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    // Parses one value and recurses for members and elements. v should be freshly constructed,
    // because members and elements are appended to what it already holds.
    bool value(json & v, int depth = 0) {
        // The limit bounds the recursion, so deeply nested input gives an error instead of
        // exhausting the stack. The outermost value has depth 0.
        if (depth > 64) return fail("nested too deeply");
        ws();
        if (i >= s.size()) return fail("unexpected end");
        const char c = s[i];
        if (c == '{') {
            v.kind = json::OBJ;
            ++i;
            ws();
            // An empty object needs this separate check because the loop below insists on a
            // member. The comma expression steps over the brace and returns true.
            if (i < s.size() && s[i] == '}') return ++i, true;
            while (true) {
                ws();
                std::pair<std::string, json> kv;
                if (!string(kv.first)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                ++i;
                if (!value(kv.second, depth + 1)) return false;
                v.obj.push_back(std::move(kv));
                ws();
                // After a comma the loop requires another member, so a trailing comma before the
                // closing brace fails with "expected a string".
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = json::ARR;
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') return ++i, true;
            while (true) {
                json e;
                if (!value(e, depth + 1)) return false;
                v.arr.push_back(std::move(e));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = json::STR;
            return string(v.str);
        }
        for (const char * lit : {"true", "false", "null"}) {
            const std::string l(lit);
            if (s.compare(i, l.size(), l) == 0) {
                i += l.size();
                v.kind = l == "null" ? json::NUL : json::BOOL;
                // The comparison gives 1 for true and 0 for false and null, and kind tells those
                // two apart.
                v.num = l == "true";
                return true;
            }
        }
        size_t end = i;
        while (end < s.size() && (std::isdigit((unsigned char)s[end]) || s[end] == '-' || s[end] == '+' || s[end] == '.' ||
                                  s[end] == 'e' || s[end] == 'E'))
            ++end;
        // An empty run means that no JSON value starts with this character. The check also keeps
        // std::stod from being called with empty text.
        if (end == i) return fail("unexpected character");
        v.kind = json::NUM;
        v.num = std::stod(s.substr(i, end - i));
        i = end;
        return true;
    }
};

// Puts line feeds between the lines but none after the last, so {"a", "b"} becomes "a\nb".
static std::string join_lines(const std::vector<std::string> & lines) {
    std::string out;
    for (size_t k = 0; k < lines.size(); ++k) {
        if (k) out.push_back('\n');
        out += lines[k];
    }
    return out;
}

// Collects the texts from model.vocab and added_tokens by id, checks that the ids run from 0
// without a gap, and joins them into lines. out is assigned on success alone, while a failure
// returns false with err set.
bool plain_vocab_from_tokenizer_json(const std::string & json_text, std::string & out, std::string & err) {
    json root;
    json_reader r{json_text};
    if (!r.value(root)) return err = "tokenizer json: " + r.err, false;
    const json * model = root.get("model");
    const json * vocab = model ? model->get("vocab") : nullptr;
    if (!vocab || vocab->kind != json::OBJ) return err = "tokenizer json: no model.vocab object", false;

    // The ordered map sorts the ids, whatever their order in the source, which the gap check below
    // depends on. If two vocabulary entries share an id, the later one replaces the earlier.
    std::map<long, std::string> by_id;
    for (const auto & kv : vocab->obj) {
        if (kv.second.kind != json::NUM || kv.second.num < 0) return err = "tokenizer json: bad id of " + kv.first, false;
        by_id[(long)kv.second.num] = kv.first;
    }
    // Added tokens hold plain text: written in the byte-level form, unless the vocabulary has the id.
    const std::vector<std::string> table = byte_table();
    if (const json * added = root.get("added_tokens")) {
        for (const json & a : added->arr) {
            const json * id = a.get("id");
            const json * content = a.get("content");
            if (!id || !content || id->kind != json::NUM || content->kind != json::STR)
                return err = "tokenizer json: bad added token", false;
            // An id already present in the vocabulary keeps its text, which is in byte-level form
            // already and must not be converted a second time.
            if (by_id.count((long)id->num)) continue;
            std::string text;
            // The loop variable is unsigned so that bytes from 128 up index the table correctly. A
            // space in the content becomes the character with code point 288.
            for (unsigned char b : content->str) text += table[b];
            by_id[(long)id->num] = text;
        }
    }
    std::vector<std::string> lines;
    for (const auto & kv : by_id) {
        // The number of lines so far is the next id expected. With ids 0, 1 and 3, the entry 3
        // arrives when two lines are stored, and the error names id 2.
        if (kv.first != (long)lines.size()) return err = "tokenizer json: id " + std::to_string(lines.size()) + " missing", false;
        // The line feed separates the entries, so one inside a text would shift the id of each
        // entry after it.
        if (kv.second.find('\n') != std::string::npos) return err = "tokenizer json: a text holds a line feed", false;
        lines.push_back(kv.second);
    }
    out = join_lines(lines);
    return true;
}

// A Python string or bytes literal: its bytes (a string in UTF-8).
static bool python_literal(const std::string & lit, std::string & out) {
    size_t i = 0;
    bool bytes = false;
    // The b prefix marks a bytes literal, which changes how numeric escapes are written and which
    // escapes are recognised.
    if (i < lit.size() && lit[i] == 'b') bytes = true, ++i;
    if (i >= lit.size() || (lit[i] != '\'' && lit[i] != '"')) return false;
    const char quote = lit[i++];
    // i is just past the opening quote here, so the size check makes the closing quote a character
    // of its own. A lone quote has size 1 with i at 1 and is refused.
    if (lit.size() < i + 1 || lit.back() != quote) return false;
    const size_t end = lit.size() - 1;
    out.clear();
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Numeric escapes mean a byte in a bytes literal and a code point in a string. \xe9 therefore
    // gives the single byte e9 in the first and the two bytes c3 a9 in the second.
    auto code = [&](uint32_t cp) {
        if (bytes) out.push_back((char)cp);
        else put_utf8(out, cp);
    };
    while (i < end) {
        const char c = lit[i++];
        if (c != '\\') {
            // Other characters are copied byte by byte, so text that is already UTF-8 passes
            // through unchanged.
            out.push_back(c);
            continue;
        }
        if (i >= end) return false;
        const char e = lit[i++];
        switch (e) {
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'v': out.push_back('\v'); break;
            case 'x': case 'u': case 'U': {
                const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (bytes && e != 'x') {
                    out.push_back('\\');
                    out.push_back(e);
                    break;
                }
                uint32_t cp = 0;
                for (int k = 0; k < digits; ++k) {
                    // The digit count is fixed for each form, so an escape cut short by the
                    // closing quote or another character makes the whole literal fail.
                    if (i >= end || hexval(lit[i]) < 0) return false;
                    cp = cp * 16 + (uint32_t)hexval(lit[i++]);
                }
                code(cp);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    uint32_t cp = (uint32_t)(e - '0');
                    // An octal escape has up to three digits, the first of which is already in cp.
                    // For \101 the value goes from 1 to 8 to 65, the letter A.
                    for (int k = 0; k < 2 && i < end && lit[i] >= '0' && lit[i] <= '7'; ++k) cp = cp * 8 + (uint32_t)(lit[i++] - '0');
                    code(cp);
                } else {
                    // Unknown escapes keep their backslash.
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return true;
}

// Each listing line holds an id, a Python literal and the literal's length in bytes. The entry 1
// 'é' 2 decodes to c3 a9 and gives the output line "c3a9". The stated length and the order of the
// ids are checked, and out is set once the whole listing has passed.
bool world_vocab_from_listing(const std::string & listing, std::string & out, std::string & err) {
    std::vector<std::string> lines;
    size_t pos = 0;
    long line_no = 0;
    static const char * hex = "0123456789abcdef";
    while (pos < listing.size()) {
        size_t nl = listing.find('\n', pos);
        // The last line may lack a line feed, in which case it ends with the text.
        if (nl == std::string::npos) nl = listing.size();
        const std::string line = listing.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before blank lines are skipped, so the number in an error message matches the
        // line in the source.
        ++line_no;
        if (line.empty()) continue;
        // The literal may contain spaces itself, so the fields are cut at the first and last space
        // of the line. In 5 ' ' 1 these are at positions 1 and 5, which leaves the quoted space
        // between them.
        const size_t first = line.find(' '), last = line.rfind(' ');
        if (first == std::string::npos || last <= first) return err = "world listing: bad line " + std::to_string(line_no), false;
        const long id = std::strtol(line.substr(0, first).c_str(), nullptr, 10);
        const long length = std::strtol(line.substr(last + 1).c_str(), nullptr, 10);
        std::string bytes;
        if (!python_literal(line.substr(first + 1, last - first - 1), bytes))
            return err = "world listing: bad literal on line " + std::to_string(line_no), false;
        // The length counts decoded bytes, not characters, so it also catches a literal that was
        // decoded wrongly.
        if ((long)bytes.size() != length)
            return err = "world listing: length mismatch on line " + std::to_string(line_no), false;
        // Ids start at 1 here, so the entry with id k is on line k of the output. Text that strtol
        // cannot read gives 0, which is refused because the lowest id expected is 1.
        if (id != (long)lines.size() + 1) return err = "world listing: ids out of order on line " + std::to_string(line_no), false;
        std::string h;
        // Two hex digits for each byte keep line feeds and other control bytes out of the
        // line-based output. The unsigned type keeps both table indices between 0 and 15.
        for (unsigned char b : bytes) {
            h.push_back(hex[b >> 4]);
            h.push_back(hex[b & 15]);
        }
        lines.push_back(h);
    }
    out = join_lines(lines);
    return true;
}

}  // namespace make_rwkv_vocab

#ifndef MAKE_RWKV_VOCAB_NO_MAIN
// Returns 2 for a wrong number of arguments, 1 when reading, converting or writing fails, and 0 on
// success.
int main(int argc, char ** argv) {
    using namespace make_rwkv_vocab;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <20B_tokenizer.json> <rwkv_vocab_v20230424.txt> <output folder>\n", argv[0]);
        return 2;
    }
    std::string json_text, listing, plain, world, err;
    if (!read_file(argv[1], json_text) || !read_file(argv[2], listing)) {
        std::fprintf(stderr, "make_rwkv_vocab: cannot read the sources\n");
        return 1;
    }
    if (!plain_vocab_from_tokenizer_json(json_text, plain, err) || !world_vocab_from_listing(listing, world, err)) {
        std::fprintf(stderr, "make_rwkv_vocab: %s\n", err.c_str());
        return 1;
    }
    // The output folder must exist already, because opening a file stream does not create
    // directories.
    const std::string dir = std::string(argv[3]) + "/";
    // The pairs hold pointers, so the two vocabularies are not copied into the list.
    for (const auto & f : {std::make_pair(dir + "rwkv_vocab.embd", &plain), std::make_pair(dir + "rwkv_world_vocab.embd", &world)}) {
        std::ofstream o(f.first, std::ios::binary);
        o << *f.second;
        // A file that could not be opened is caught here as well, since the stream then stays in a
        // failed state.
        if (!o) {
            std::fprintf(stderr, "make_rwkv_vocab: cannot write %s\n", f.first.c_str());
            return 1;
        }
    }
    std::printf("wrote %s and %s\n", (dir + "rwkv_vocab.embd").c_str(), (dir + "rwkv_world_vocab.embd").c_str());
    return 0;
}
#endif
