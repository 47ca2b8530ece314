// The plain vocabulary record of the older GPT-family and RWKV formats, shared by their loaders and
// the generation service's tokenizers (one process-wide instance, owned by the service).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A vocabulary without merges or scores: the position of a text is its id. The GPT-family loaders
// and the RWKV load path fill both maps; a loader may also register special tokens (chat markers),
// which the tokenizer always cuts out of the text as tokens of their own.
struct gpt_vocab {
    using id = int32_t;
    using token = std::string;
    // Ordered by plain byte comparison; std::less<> also allows lookups by string_view.
    using text_map = std::map<token, id, std::less<>>;

    text_map text_to_id;
    std::map<id, token> id_to_text;
    std::vector<std::string> special_texts;
    // Length of the longest text in text_to_id, once the maps are complete (0: not yet known, the
    // tokenizer then finds it itself).
    size_t longest_text = 0;

    // Appends a copy of text to special_texts (no check for duplicates or presence).
    void add_special_token(const std::string & text);
};

