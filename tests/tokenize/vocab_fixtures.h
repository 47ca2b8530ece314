// Helpers shared by the tokenizer tests: the vocabulary-only GGUF files and their tokenizer cases
// that ship in the dependency's source tree, loaded through the dependency.
#pragma once

#include "llama.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tokfix {

struct vocab_case {
    std::string text;
    std::vector<int32_t> ids;
};

inline std::string model_path(const std::string & name) {
    // The build must define QLMK_LLAMA_SOURCE_DIR as a string literal. Nothing here checks that
    // the path exists.
    return std::string(QLMK_LLAMA_SOURCE_DIR) + "/models/" + name;
}

inline bool file_exists(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return (bool) f;
}

// Inputs are separated by "\n__ggml_vocab_test__\n"; the output file has one line of ids per input.
inline std::vector<vocab_case> read_cases(const std::string & gguf_name) {
    // An empty result stands for a missing file as well as for mismatched counts, so a caller that
    // loops over it should also check how many cases it compared.
    std::vector<vocab_case> cases;
    std::ifstream fi(model_path(gguf_name + ".inp"), std::ios::binary);
    std::ifstream fo(model_path(gguf_name + ".out"), std::ios::binary);
    if (!fi || !fo) {
        return cases;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string raw((std::istreambuf_iterator<char>(fi)), std::istreambuf_iterator<char>());
    const std::string sep = "\n__ggml_vocab_test__\n";
    std::vector<std::string> inputs;
    size_t pos = 0;
    // Two separators in a row yield an empty input, but one at the very end of the file adds none,
    // because pos then equals raw.size().
    while (pos < raw.size()) {
        const size_t next = raw.find(sep, pos);
        if (next == std::string::npos) {
            inputs.push_back(raw.substr(pos));
            break;
        }
        inputs.push_back(raw.substr(pos, next - pos));
        pos = next + sep.size();
    }
    std::vector<std::vector<int32_t>> outputs;
    for (std::string line; std::getline(fo, line);) {
        std::istringstream ss(line);
        std::vector<int32_t> ids;
        for (long v; ss >> v;) {
            ids.push_back((int32_t) v);
        }
        outputs.push_back(ids);
    }
    // Inputs and id lists are paired by index alone, so with unequal counts ids could land beside
    // the wrong text; all cases are dropped instead.
    if (inputs.size() != outputs.size()) {
        return cases;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        cases.push_back({ inputs[i], outputs[i] });
    }
    return cases;
}

inline void quiet_log(ggml_log_level, const char *, void *) {}

struct model_deleter {
    void operator()(llama_model * m) const { llama_model_free(m); }
};
using model_ptr = std::unique_ptr<llama_model, model_deleter>;

// Loads the vocabulary of a GGUF file (no weights); null when the file is missing or refused.
inline model_ptr load_vocab_model(const std::string & gguf_name) {
    // Runs once per process, on the first load; the log callback is set first so that backend
    // start-up is quiet too.
    static bool init = [] {
        llama_log_set(quiet_log, nullptr);
        llama_backend_init();
        return true;
    }();
    (void) init;
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    mp.n_gpu_layers = 0;
    // The model owns its vocabulary, so the returned pointer must outlive any llama_vocab taken
    // from it.
    return model_ptr(llama_model_load_from_file(model_path(gguf_name).c_str(), mp));
}

inline std::vector<int32_t> lib_tokenize(const llama_vocab * vocab, const std::string & text, bool add_special,
                                         bool parse_special) {
    // One token per byte plus 8 spare is a first guess. If it is too small, llama_tokenize returns
    // the needed count negated: -12 resizes the buffer to 12 for the second call.
    std::vector<int32_t> ids(text.size() + 8);
    int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(),
                               add_special, parse_special);
    if (n < 0) {
        ids.resize(-n);
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(),
                           add_special, parse_special);
    }
    ids.resize(n < 0 ? 0 : n);
    return ids;
}

} // namespace tokfix
