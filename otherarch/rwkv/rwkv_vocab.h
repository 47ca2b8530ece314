// Readers of the two RWKV vocabulary files. RWKV model files carry no token texts; the text of each
// id comes from "rwkv_vocab.embd" (byte-level texts written with the GPT-2 byte-to-character table,
// one per line) or "rwkv_world_vocab.embd" (hexadecimal byte pairs, one entry per line, starting at
// id 1), found by appending the name to executable_path. Both append to rwkv_vocab. A file that
// cannot be opened adds nothing: the reader says on standard error which file it looked for and
// where, and answers false (a model without its vocabulary cannot tokenize, so its load fails).
#pragma once

#include <string>
#include <vector>

bool read_rwkv_vocab();
bool read_rwkv_world_vocab();

// One line of each file turned back into the entry's bytes.
std::string rwkv_decode_vocab_line(const std::string & line, const std::vector<std::string> & table);
std::string rwkv_decode_world_vocab_line(const std::string & line);
