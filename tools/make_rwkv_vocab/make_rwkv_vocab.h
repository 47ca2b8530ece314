// Builds the two vocabulary files of the RWKV runtime from the public sources:
//  - rwkv_vocab.embd from the 20B tokenizer (20B_tokenizer.json): one line per id, the id's text in
//    the byte-level form of the GPT-2 byte-to-character table;
//  - rwkv_world_vocab.embd from the world vocabulary (rwkv_vocab_v20230424.txt, lines
//    "ID LITERAL LENGTH"): one line per id from 1, each byte as two lowercase hexadecimal digits.
// Lines are joined by a line feed with none after the last, so a file holds one line per id.
#pragma once

#include <string>

namespace make_rwkv_vocab {

bool plain_vocab_from_tokenizer_json(const std::string & json_text, std::string & out, std::string & err);
bool world_vocab_from_listing(const std::string & listing, std::string & out, std::string & err);

// Reads a file whole; false when it cannot be read.
bool read_file(const std::string & path, std::string & out);

}  // namespace make_rwkv_vocab
