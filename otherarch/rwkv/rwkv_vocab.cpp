// Readers of the RWKV vocabulary files.
#include "rwkv_vocab.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

#include "runtime.h"

// Length of the UTF-8 sequence that starts with byte c (1 for a stray continuation byte).
static size_t utf8_length(unsigned char c) {
    if (c >= 0xf0 && c < 0xf8) return 4;
    if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
    if (c >= 0xc0) return 2;
    return 1;
}

using byte_table_inverse = std::map<std::string, unsigned char, std::less<>>;

static byte_table_inverse invert(const std::vector<std::string> & table) {
    byte_table_inverse inverse;
    for (size_t b = 0; b < table.size() && b < 256; ++b) {
        if (!table[b].empty()) inverse.emplace(table[b], (unsigned char)b);
    }
    return inverse;
}

// One pass over the characters of the line, each replaced by the byte whose table text it is.
// Replacing the table texts one after another over the whole line would also match the bytes put in
// for earlier entries, so that the two bytes of a character such as "ß" written as themselves would
// merge into one.
static std::string decode_line(const std::string & line, const byte_table_inverse & inverse) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        size_t n = utf8_length((unsigned char)line[i]);
        if (i + n > line.size()) n = 1;
        auto it = inverse.find(std::string_view(line).substr(i, n));
        if (it != inverse.end()) {
            out.push_back((char)it->second);
        } else {
            out.append(line, i, n);
        }
        i += n;
    }
    return out;
}

std::string rwkv_decode_vocab_line(const std::string & line, const std::vector<std::string> & table) {
    return decode_line(line, invert(table));
}

std::string rwkv_decode_world_vocab_line(const std::string & line) {
    std::string out;
    for (size_t i = 0; i < line.size(); i += 2) {
        const std::string pair = line.substr(i, 2);
        char * end = nullptr;
        const long v = std::strtol(pair.c_str(), &end, 16);
        // A pair without a hexadecimal digit (a carriage return, a stray letter) is skipped.
        if (end == pair.c_str()) continue;
        out.push_back((char)(unsigned char)(v & 0xff));
    }
    return out;
}

// The message of a vocabulary file that cannot be opened: its name, the path tried and the folder.
static void report_missing(const char * kind, const char * name, const std::string & path) {
    std::printf("Unable to open RWKV %s file", kind);
    std::fprintf(stderr, "\nRWKV vocabulary '%s' is missing: looked for '%s' (in %s%s%s); the model cannot be used "
                         "without it\n", name, path.c_str(), executable_path.empty() ? "the working directory" : "'",
                 executable_path.c_str(), executable_path.empty() ? "" : "', the resource prefix");
}

bool read_rwkv_vocab() {
    const std::string path = executable_path + "rwkv_vocab.embd";
    std::printf("\nReading vocab from %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        report_missing("vocab", "rwkv_vocab.embd", path);
        return false;
    }
    const byte_table_inverse inverse = invert(special);
    std::string line;
    while (file.good()) {
        std::getline(file, line);
        rwkv_vocab.push_back(decode_line(line, inverse));
    }
    return true;
}

bool read_rwkv_world_vocab() {
    const std::string path = executable_path + "rwkv_world_vocab.embd";
    std::printf("\nReading world vocab from %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        report_missing("world vocab", "rwkv_world_vocab.embd", path);
        return false;
    }
    rwkv_vocab.push_back("<<UNUSED_TOKEN>>");
    std::string line;
    while (file.good()) {
        std::getline(file, line);
        rwkv_vocab.push_back(rwkv_decode_world_vocab_line(line));
    }
    return true;
}
