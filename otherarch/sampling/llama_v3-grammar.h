// Grammar-constrained sampling for the llama_v3 runtime and the generation service.
//
// The engine is a pushdown recogniser over Unicode code points that keeps every possible parse
// at once as a set of stacks. A grammar is a list of rules, each a run of elements: its
// alternatives one after another (sequences of rule references and character classes),
// separated by ALTERNATE and closed by END. The parser (namespace grammar_parser) turns the
// text form of a grammar into such rules.
//
// Text form (one rule per line; a rule continues on the next line after '|', inside
// parentheses, or right after '::='):
//   name ::= alternative | alternative ...
// where an alternative is a sequence of: "literal" (escapes \n \r \t \\ \" \[ \] \xHH \uHHHH
// \UHHHHHHHH), [character class] with ranges a-z and leading ^ for negation, rule names,
// ( grouping ), each optionally followed by * + or ?. '#' starts a comment up to the end of
// the line. Names are made of letters, digits and '-'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "llama.h"

#ifndef LLAMA_V3_API
#define LLAMA_V3_API __attribute__((visibility("default")))
#endif

enum llama_v3_gretype : int32_t {
    LLAMA_V3_GRETYPE_END = 0,            // end of the rule's last alternative
    LLAMA_V3_GRETYPE_ALTERNATE = 1,      // end of one alternative; another follows
    LLAMA_V3_GRETYPE_NONTERMINAL = 2,    // reference to the rule whose index is the operand
    LLAMA_V3_GRETYPE_CHAR = 3,           // starts a class matching the listed code points
    LLAMA_V3_GRETYPE_CHAR_NOT = 4,       // starts a class matching everything else
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // makes the preceding character an inclusive range
    LLAMA_V3_GRETYPE_CHAR_ALT = 6,       // adds a code point (or range) to the current class
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t operand; // code point, rule index, or 0
} llama_v3_grammar_element;

// State of a UTF-8 sequence cut off at the end of a text.
struct llama_v3_partial_utf8 {
    uint32_t bits;      // code point bits gathered so far
    int32_t bytes_left; // continuation bytes still expected; -1 after an invalid sequence
};

typedef std::vector<llama_v3_grammar_element> llama_v3_grammar_rule;
typedef std::vector<const llama_v3_grammar_element *> llama_v3_grammar_stack;

struct llama_v3_grammar {
    std::vector<llama_v3_grammar_rule> rule_defs;
    std::vector<llama_v3_grammar_stack> stacks; // an empty stack: a complete parse was read
    llama_v3_partial_utf8 pending_utf8;
};

// One token under test while filtering.
struct llama_v3_grammar_candidate {
    size_t slot;           // position in the caller's candidate array
    const uint32_t * chars; // zero-terminated code points still to be matched
    llama_v3_partial_utf8 pending_utf8;
};

// Reusable buffers of the filter, kept by the caller between tokens.
struct llama_v3_grammar_scratch {
    std::vector<uint32_t> code_points;
    std::vector<size_t> offsets;
    std::vector<llama_v3_grammar_candidate> candidates;
};

// Upper bound on the stack set (duplicates merged). Filtering a step costs about stacks x
// candidates, so the bound keeps every step fast: a grammar whose start already needs more is
// refused, and a token whose acceptance would exceed it is refused.
constexpr size_t LLAMA_V3_GRAMMAR_MAX_STACKS = 1024;

extern "C" {

// Copies the rules (rules[i] is rule i, terminated by END) and builds the start stacks.
// Returns null for rules that are not well formed (bad element types, class structure, rule
// indices out of range) or that are left-recursive (a rule that can reach itself without
// reading a character), which the recogniser could not run.
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules,
                                                             size_t rule_count, size_t start_rule);

// Frees a grammar; null is ignored.
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);

} // extern "C"

// Decodes a UTF-8 text (len bytes) that may continue the sequence of start and may end inside a
// sequence. Appends the code points and a terminating 0 to out and returns the end state. An
// invalid sequence gives the single code point 0 and bytes_left -1.
llama_v3_partial_utf8 llama_v3_grammar_decode_utf8(const char * text, size_t len, llama_v3_partial_utf8 start,
                                                   std::vector<uint32_t> & out);
std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> llama_v3_grammar_decode_utf8(const std::string & text,
                                                                                  llama_v3_partial_utf8 start);

// Whether the class at pos matches the code point, and the position after the class.
std::pair<bool, const llama_v3_grammar_element *> llama_v3_grammar_match_char(const llama_v3_grammar_element * pos,
                                                                              uint32_t chr);
// Whether the class at pos can still match the character an unfinished sequence becomes.
bool llama_v3_grammar_match_partial_char(const llama_v3_grammar_element * pos, llama_v3_partial_utf8 partial);

// Appends to out every stack reachable from stack without reading a character (each has a
// class on top or is empty). Duplicates are not appended again. Returns false when out would
// grow past LLAMA_V3_GRAMMAR_MAX_STACKS (out then holds the first ones).
bool llama_v3_grammar_advance_stack(const std::vector<llama_v3_grammar_rule> & rules,
                                    const llama_v3_grammar_stack & stack, std::vector<llama_v3_grammar_stack> & out);

// The candidates that every stack rejects.
std::vector<llama_v3_grammar_candidate> llama_v3_grammar_reject_candidates(
    const std::vector<llama_v3_grammar_rule> & rules, const std::vector<llama_v3_grammar_stack> & stacks,
    const std::vector<llama_v3_grammar_candidate> & candidates);
std::vector<llama_v3_grammar_candidate> llama_v3_grammar_reject_candidates_for_stack(
    const std::vector<llama_v3_grammar_rule> & rules, const llama_v3_grammar_stack & stack,
    const std::vector<llama_v3_grammar_candidate> & candidates);

// True when a complete parse has been read (some stack is empty).
bool llama_v3_grammar_is_finished(const llama_v3_grammar * grammar);

// The stack set after reading one code point. Returns false when it would exceed the stack bound.
bool llama_v3_grammar_accept_char(const llama_v3_grammar & grammar, const std::vector<llama_v3_grammar_stack> & stacks,
                                  uint32_t chr, std::vector<llama_v3_grammar_stack> & out);

// Sets the logit of every live candidate the grammar does not allow next to -infinity. The text
// of candidate id is texts[id] cut at its first zero byte (ids outside [0, n_texts) have an empty
// text). The end-of-stream id is allowed only when the grammar is finished; other empty texts
// are never allowed. scratch may be null.
void llama_v3_grammar_filter_texts(const llama_v3_grammar * grammar, llama_token_data_array * candidates,
                                   const std::string * texts, size_t n_texts, int32_t eos_id,
                                   llama_v3_grammar_scratch * scratch);

// Advances the grammar over a token text (cut at its first zero byte). Returns false, leaving
// the grammar unchanged, when no stack would remain (or the stack bound would be exceeded).
bool llama_v3_grammar_accept_text(llama_v3_grammar * grammar, const char * text, size_t len);

namespace grammar_parser {

// Result of parsing a grammar text: rule names to symbol ids, and the rules indexed by symbol id.
struct parse_state {
    std::map<std::string, uint32_t> symbol_ids;
    std::vector<llama_v3_grammar_rule> rules;

    std::vector<const llama_v3_grammar_element *> c_rules() const;
};

// Nesting depth of parentheses accepted by parse.
constexpr int MAX_NESTING = 256;

// Parses a grammar text. On a syntax error, an undefined rule reference or too deep nesting it
// prints a message on standard error and returns an empty state (no rules).
parse_state parse(const char * src);

// Writes the rules in text form.
void print_grammar(FILE * file, const parse_state & state);

} // namespace grammar_parser
