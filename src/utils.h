// Plain vocabularies of the GPT-family models, their word splitter and greedy tokenizer, the GPT-2
// byte-to-character table, and a few text helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gpt_vocab.h"

// Appends to words, in order, the successive matches of the GPT-2 word pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// (ECMAScript, classic byte classification). Hand-written, linear time and constant stack.
void gpt_split_words(std::string str, std::vector<std::string> & words);

// Splits text at the registered special tokens and into words, then matches each word greedily,
// longest vocabulary entry first. Bytes that no entry starts with are reported and skipped.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// The length of the longest text of the vocabulary (a walk over the whole map).
size_t gpt_vocab_longest_text(const gpt_vocab & vocab);

// The 256 entries of the GPT-2 byte-level BPE byte-to-character map: entry b is the UTF-8 text of
// the character that stands for byte b.
std::vector<std::string> build_special_table();

// Replaces every occurrence of needle in str by replacement, left to right, without rescanning
// inserted text. An empty needle leaves str unchanged.
void utreplace(std::string & str, const std::string & needle, const std::string & replacement);

// UTF-8 encoding of a wide string; throws std::range_error("wstring_convert::to_bytes") for a
// character above U+10FFFF.
std::string convert_to_utf8(const std::wstring & input);

// Code points of a UTF-8 text; invalid UTF-8 gives the empty wide string.
std::wstring convert_to_wstring(const std::string & input);

// Reads a flat JSON object of text-to-number pairs (a GPT-2 style encoder.json). A file that cannot
// be opened is reported on stderr and gives an empty map.
std::map<std::string, int32_t> json_parse(const std::string & fname);
