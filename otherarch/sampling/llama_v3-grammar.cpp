// Grammar engine (pushdown recogniser over code points) and the parser of the grammar text form.
#include "llama_v3-grammar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace {

// Candidates whose text decodes to more code points than this are refused by the filter: the
// candidate test descends one level per code point.
constexpr size_t kMaxTokenCodePoints = 1024;

// Upper bound on the expansion steps of one stack advance (a safety net; validated rules
// always finish far below it).
constexpr size_t kMaxAdvanceSteps = 1u << 20;

// Both types close an alternative. Because a usable rule ends with END, loops can step forward
// until this answers true without knowing the rule's length, and the element after any non-END
// element may be read.
inline bool is_end_of_sequence(const llama_v3_grammar_element * pos) {
    return pos->type == LLAMA_V3_GRETYPE_END || pos->type == LLAMA_V3_GRETYPE_ALTERNATE;
}

// Only the head of a class is tested. A stack top is the start of an alternative or the element
// after a whole class or reference, so the continuation types CHAR_ALT and CHAR_RNG_UPPER do not
// appear there.
inline bool is_char_class(const llama_v3_grammar_element * pos) {
    return pos->type == LLAMA_V3_GRETYPE_CHAR || pos->type == LLAMA_V3_GRETYPE_CHAR_NOT;
}

// The text ends at len or at the first NUL, whichever comes first, and a null pointer counts as
// empty: "ab", NUL, "c" with len 4 gives 2. This leaves 0 free to terminate the decoded code
// points.
size_t text_length(const char * text, size_t len) {
    if (!text) {
        return 0;
    }
    const void * z = memchr(text, 0, len);
    return z ? (size_t)((const char *)z - text) : len;
}

// Checks element types, class structure and rule indices; then rejects left recursion: a rule
// that can reach itself as the first symbol of an alternative while only rules that can match
// the empty text stand before it.
bool rules_are_usable(const std::vector<llama_v3_grammar_rule> & rules) {
    const size_t n = rules.size();
    for (const auto & rule : rules) {
        // An empty rule is refused as well. The walks over rules elsewhere stop only at an end
        // marker, so a rule without a closing END would be read past its last element.
        if (rule.empty() || rule.back().type != LLAMA_V3_GRETYPE_END) {
            return false;
        }
        // Starting from ALTERNATE refuses a rule that opens with a range bound or a class
        // continuation. The sequence 'a', upper 'z', alt '0', upper '9' passes, while 'a', upper
        // 'z', upper '9' fails because a bound may not follow a bound.
        int prev = LLAMA_V3_GRETYPE_ALTERNATE;
        for (size_t j = 0; j < rule.size(); ++j) {
            const llama_v3_grammar_element & e = rule[j];
            switch (e.type) {
                case LLAMA_V3_GRETYPE_END:
                    if (j + 1 != rule.size()) {
                        return false;
                    }
                    break;
                case LLAMA_V3_GRETYPE_ALTERNATE:
                case LLAMA_V3_GRETYPE_CHAR:
                case LLAMA_V3_GRETYPE_CHAR_NOT:
                    break;
                case LLAMA_V3_GRETYPE_NONTERMINAL:
                    // The steps below use the operand as an index into uses, nullable and edges
                    // without another check.
                    if (e.operand >= n) {
                        return false;
                    }
                    break;
                case LLAMA_V3_GRETYPE_CHAR_RNG_UPPER:
                    if (prev != LLAMA_V3_GRETYPE_CHAR && prev != LLAMA_V3_GRETYPE_CHAR_NOT &&
                        prev != LLAMA_V3_GRETYPE_CHAR_ALT) {
                        return false;
                    }
                    break;
                case LLAMA_V3_GRETYPE_CHAR_ALT:
                    if (prev != LLAMA_V3_GRETYPE_CHAR && prev != LLAMA_V3_GRETYPE_CHAR_NOT &&
                        prev != LLAMA_V3_GRETYPE_CHAR_ALT && prev != LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
                        return false;
                    }
                    break;
                default:
                    return false;
            }
            prev = e.type;
        }
    }

    // Alternatives as [begin, end) element ranges of their rule.
    struct alt_range {
        uint32_t rule;
        size_t begin, end;
    };
    std::vector<alt_range> alts;
    for (size_t r = 0; r < n; ++r) {
        size_t b = 0;
        for (size_t j = 0; j < rules[r].size(); ++j) {
            if (is_end_of_sequence(&rules[r][j])) {
                // The closing marker is left out of the range, so an empty alternative has begin
                // equal to end. The rule CHAR, ALTERNATE, END gives [0,1) and [2,2).
                alts.push_back({(uint32_t)r, b, j});
                b = j + 1;
            }
        }
    }

    // Rules that can match the empty text (worklist over alternatives made only of references).
    std::vector<bool> nullable(n, false);
    // For an alternative made only of references, this counts those not yet known to be nullable.
    // An alternative is listed in uses once per occurrence, so one that names the same rule twice
    // is also counted down twice.
    std::vector<size_t> remaining(alts.size(), 0);
    std::vector<std::vector<size_t>> uses(n);
    std::vector<uint32_t> queue;
    for (size_t a = 0; a < alts.size(); ++a) {
        const auto & rule = rules[alts[a].rule];
        bool only_refs = true;
        size_t refs = 0;
        for (size_t j = alts[a].begin; j < alts[a].end; ++j) {
            if (rule[j].type == LLAMA_V3_GRETYPE_NONTERMINAL) {
                refs++;
            } else {
                only_refs = false;
                break;
            }
        }
        if (!only_refs) {
            continue;
        }
        remaining[a] = refs;
        for (size_t j = alts[a].begin; j < alts[a].end; ++j) {
            uses[rule[j].operand].push_back(a);
        }
        // Empty alternatives seed the worklist. The nullable flag is set together with the push,
        // here and in the loop below, so a rule with several empty alternatives is queued only
        // once.
        if (refs == 0 && !nullable[alts[a].rule]) {
            nullable[alts[a].rule] = true;
            queue.push_back(alts[a].rule);
        }
    }
    while (!queue.empty()) {
        const uint32_t r = queue.back();
        queue.pop_back();
        for (size_t a : uses[r]) {
            if (remaining[a] > 0 && --remaining[a] == 0 && !nullable[alts[a].rule]) {
                nullable[alts[a].rule] = true;
                queue.push_back(alts[a].rule);
            }
        }
    }

    // Edges rule -> rule reachable without reading a character; a cycle is left recursion.
    std::vector<std::vector<uint32_t>> edges(n);
    std::vector<size_t> indegree(n, 0);
    for (const auto & a : alts) {
        const auto & rule = rules[a.rule];
        for (size_t j = a.begin; j < a.end; ++j) {
            if (rule[j].type != LLAMA_V3_GRETYPE_NONTERMINAL) {
                break;
            }
            edges[a.rule].push_back(rule[j].operand);
            indegree[rule[j].operand]++;
            // A reference that must read a character shields what follows it. A nullable one does
            // not: in (a*)* the outer made-up rule starts with the nullable inner rule followed by
            // itself, so it gets an edge to itself and the grammar is refused.
            if (!nullable[rule[j].operand]) {
                break;
            }
        }
    }
    std::vector<uint32_t> ready;
    for (size_t r = 0; r < n; ++r) {
        if (indegree[r] == 0) {
            ready.push_back((uint32_t)r);
        }
    }
    size_t done = 0;
    // Topological sort: a rule is taken once no untaken rule points to it. Rules on a cycle never
    // reach indegree 0, so done stays below n. Repeated edges do no harm, as each was counted in
    // indegree and is subtracted again here.
    while (!ready.empty()) {
        const uint32_t r = ready.back();
        ready.pop_back();
        done++;
        for (uint32_t s : edges[r]) {
            if (--indegree[s] == 0) {
                ready.push_back(s);
            }
        }
    }
    return done == n;
}

// Collects distinct stacks into a list: a linear search while the list is short, a hash index
// once it grows.
class stack_collector {
public:
    // Stacks already in the list take part in the duplicate test, so several advances can share
    // one collector. The list must outlive the collector and must not be changed by others
    // meanwhile, because the index refers to its entries by position.
    explicit stack_collector(std::vector<llama_v3_grammar_stack> & out)
        : out_(out), index_(0, hasher{&out}, equal{&out}) {
        for (size_t i = 0; i < out_.size(); ++i) {
            if (out_.size() > kLinearLimit) {
                index_.insert(i);
            }
        }
    }

    // False when the list is full.
    bool add(llama_v3_grammar_stack && stack) {
        if (out_.size() <= kLinearLimit) {
            if (std::find(out_.begin(), out_.end(), stack) != out_.end()) {
                return true;
            }
        }
        if (out_.size() >= LLAMA_V3_GRAMMAR_MAX_STACKS) {
            return contains(std::move(stack)); // only a duplicate still fits
        }
        // The index can only look up stacks that have a position in the list, so the new one is
        // appended first and removed again if an equal one is found.
        out_.push_back(std::move(stack));
        if (out_.size() > kLinearLimit) {
            // This happens when the list grows from 32 to 33 entries: positions 0 to 31 enter the
            // index here and position 32 in the insert below.
            if (index_.empty()) {
                for (size_t i = 0; i + 1 < out_.size(); ++i) {
                    index_.insert(i);
                }
            }
            if (!index_.insert(out_.size() - 1).second) {
                out_.pop_back(); // already there
            }
        }
        return true;
    }

private:
    static constexpr size_t kLinearLimit = 32;

    // The set stores positions, and hashing goes through the vector itself, so a reallocation of
    // the list does not invalidate the index. Stacks are compared by element address:
    // equal-looking elements at different places in the rules count as different.
    struct hasher {
        const std::vector<llama_v3_grammar_stack> * v;
        size_t operator()(size_t i) const {
            size_t h = (*v)[i].size();
            for (const llama_v3_grammar_element * p : (*v)[i]) {
                h = h * 1000003u ^ std::hash<const void *>()(p);
            }
            return h;
        }
    };
    struct equal {
        const std::vector<llama_v3_grammar_stack> * v;
        bool operator()(size_t a, size_t b) const { return (*v)[a] == (*v)[b]; }
    };

    bool contains(llama_v3_grammar_stack && stack) {
        if (index_.empty()) {
            return std::find(out_.begin(), out_.end(), stack) != out_.end();
        }
        // The stack is appended only for the lookup and removed before returning, so the list goes
        // over its limit for a moment but comes back unchanged.
        out_.push_back(std::move(stack));
        const bool found = index_.find(out_.size() - 1) != index_.end();
        out_.pop_back();
        return found;
    }

    std::vector<llama_v3_grammar_stack> & out_;
    std::unordered_set<size_t, hasher, equal> index_;
};

// Every stack reachable from stack without reading a character, into the collector.
bool advance_into(const std::vector<llama_v3_grammar_rule> & rules, const llama_v3_grammar_stack & stack,
                  stack_collector & out) {
    // Depth-first over the alternatives, with an explicit work list (last in, first out).
    std::vector<llama_v3_grammar_stack> work;
    work.push_back(stack);
    size_t steps = 0;
    while (!work.empty()) {
        llama_v3_grammar_stack cur = std::move(work.back());
        work.pop_back();
        if (++steps > kMaxAdvanceSteps) {
            return false;
        }
        // These are the two resting states: an empty stack is a complete parse, and a class on top
        // waits for a character. Anything else on top is a reference that has to be expanded
        // further.
        if (cur.empty() || is_char_class(cur.back())) {
            if (!out.add(std::move(cur))) {
                return false;
            }
            continue;
        }
        const llama_v3_grammar_element * top = cur.back();
        if (top->type != LLAMA_V3_GRETYPE_NONTERMINAL || top->operand >= rules.size()) {
            continue; // not produced by validated rules
        }
        const llama_v3_grammar_element * sub = rules[top->operand].data();
        const size_t first_new = work.size();
        for (;;) {
            // The reference is replaced by the place to return to, with the chosen alternative
            // above it. With "x y" and top at x, the new stack holds y and then the start of x's
            // alternative. Nothing is pushed for a reference that ends its alternative, so tail
            // recursion does not deepen the stack.
            llama_v3_grammar_stack next(cur.begin(), cur.end() - 1);
            if (!is_end_of_sequence(top + 1)) {
                next.push_back(top + 1);
            }
            if (!is_end_of_sequence(sub)) {
                next.push_back(sub);
            }
            work.push_back(std::move(next));
            while (!is_end_of_sequence(sub)) {
                ++sub;
            }
            if (sub->type == LLAMA_V3_GRETYPE_ALTERNATE) {
                ++sub;
            } else {
                break;
            }
        }
        // The first alternative is expanded first.
        std::reverse(work.begin() + first_new, work.end());
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding and character classes

llama_v3_partial_utf8 llama_v3_grammar_decode_utf8(const char * text, size_t len, llama_v3_partial_utf8 start,
                                                   std::vector<uint32_t> & out) {
    // Indexed by the high four bits of the first byte: 0 to 7 are single bytes, 8 to 11 are
    // continuation bytes that cannot start a sequence, 12 and 13 start two bytes, 14 three and 15
    // four.
    static const int kSeqLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const size_t base = out.size();
    const unsigned char * p = (const unsigned char *)text;
    const unsigned char * end = p + text_length(text, len);

    uint32_t value = start.bits;
    int n_remain = start.bytes_left;
    // Continuation of the sequence left open by the previous text.
    while (p < end && n_remain > 0) {
        // On malformed input only the code points added by this call are dropped, back to base,
        // since out may already hold those of other texts. The result is then just the terminator,
        // with bytes_left -1 as the mark.
        if ((*p >> 6) != 2) {
            out.resize(base);
            out.push_back(0);
            return {0, -1};
        }
        value = (value << 6) + (*p & 0x3F);
        ++p;
        --n_remain;
    }
    // Pushed only when this text completed a sequence that was really open. If the text ran out
    // first, the value and the smaller count are returned for the next call.
    if (start.bytes_left > 0 && n_remain == 0) {
        out.push_back(value);
    }
    while (p < end) {
        n_remain = kSeqLen[*p >> 4] - 1;
        if (n_remain < 0) {
            // A continuation byte where a sequence must start.
            out.resize(base);
            out.push_back(0);
            return {0, -1};
        }
        // The mask keeps the payload bits of the first byte. For the bytes C3 A9, n_remain is 1,
        // the mask 0x3F gives 3, and the next byte makes 3 * 64 + 0x29 = 233.
        value = *p & ((1u << (7 - n_remain)) - 1);
        ++p;
        while (p < end && n_remain > 0) {
            value = (value << 6) + (*p & 0x3F);
            ++p;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    // The closing 0 is always added, even for an empty text, so readers can walk the code points
    // without a length and must leave the last element out when counting.
    out.push_back(0);
    return {value, n_remain};
}

std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> llama_v3_grammar_decode_utf8(const std::string & text,
                                                                                  llama_v3_partial_utf8 start) {
    std::vector<uint32_t> cps;
    const llama_v3_partial_utf8 end = llama_v3_grammar_decode_utf8(text.data(), text.size(), start, cps);
    return {std::move(cps), end};
}

// Tests one code point against a whole class and also returns the element after it, whatever the
// outcome. For [a-z_] the elements are 'a', upper 'z', alt '_': 'm' matches the first pair, and
// the position returned lies past '_'.
std::pair<bool, const llama_v3_grammar_element *> llama_v3_grammar_match_char(const llama_v3_grammar_element * pos,
                                                                              uint32_t chr) {
    const bool positive = pos->type == LLAMA_V3_GRETYPE_CHAR;
    bool found = false;
    do {
        if (pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->operand <= chr && chr <= pos[1].operand);
            pos += 2;
        } else {
            found = found || pos->operand == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    return {found == positive, pos};
}

// Tells whether an unfinished UTF-8 sequence could still satisfy the class, by comparing the range
// of code points it can grow into with each character or range of the class.
bool llama_v3_grammar_match_partial_char(const llama_v3_grammar_element * pos, llama_v3_partial_utf8 partial) {
    const bool positive = pos->type == LLAMA_V3_GRETYPE_CHAR;
    const int n_remain = partial.bytes_left;
    // A count of -1 marks malformed text. With one byte left, bits below 2 can only lead to values
    // under 0x80, which UTF-8 writes as a single byte, so such overlong forms are refused.
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial.bits < 2)) {
        return false;
    }
    // The missing bytes are filled with zeros for low and ones for high. After C3, bits is 3 with
    // one byte left, giving 0xC0 to 0xFF.
    uint32_t low = partial.bits << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    // With zero bits so far, the smallest value properly written in three bytes is 0x800 and in
    // four bytes 0x10000, so low is raised to leave out the overlong forms.
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    do {
        if (pos[1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
            // Two ranges overlap when each begins no later than the other ends. An overlap answers
            // true for a plain class and false for a negated one; without any overlap the answer
            // is the opposite.
            if (pos->operand <= high && low <= pos[1].operand) {
                return positive;
            }
            pos += 2;
        } else {
            if (low <= pos->operand && pos->operand <= high) {
                return positive;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_V3_GRETYPE_CHAR_ALT);
    return !positive;
}

// ---------------------------------------------------------------------------------------------
// Stacks

bool llama_v3_grammar_advance_stack(const std::vector<llama_v3_grammar_rule> & rules,
                                    const llama_v3_grammar_stack & stack, std::vector<llama_v3_grammar_stack> & out) {
    // The output is not cleared: new stacks join those already in the list, and duplicates of them
    // are dropped. On false the list may hold only part of the result.
    stack_collector collector(out);
    return advance_into(rules, stack, collector);
}

bool llama_v3_grammar_accept_char(const llama_v3_grammar & grammar, const std::vector<llama_v3_grammar_stack> & stacks,
                                  uint32_t chr, std::vector<llama_v3_grammar_stack> & out) {
    // The output is emptied before stacks is read, so the two must be different vectors.
    out.clear();
    stack_collector collector(out);
    for (const auto & stack : stacks) {
        // An empty stack is a finished parse and cannot read another character, so it has no
        // successor.
        if (stack.empty()) {
            continue;
        }
        const auto match = llama_v3_grammar_match_char(stack.back(), chr);
        if (!match.first) {
            continue;
        }
        // The class just read is replaced by what follows it, and advancing then brings each
        // resulting stack to its next class or to empty. If no stack matches, the function still
        // returns true with an empty list, which the caller has to check.
        llama_v3_grammar_stack next(stack.begin(), stack.end() - 1);
        if (!is_end_of_sequence(match.second)) {
            next.push_back(match.second);
        }
        if (!advance_into(grammar.rule_defs, next, collector)) {
            return false;
        }
    }
    return true;
}

std::vector<llama_v3_grammar_candidate> llama_v3_grammar_reject_candidates_for_stack(
    const std::vector<llama_v3_grammar_rule> & rules, const llama_v3_grammar_stack & stack,
    const std::vector<llama_v3_grammar_candidate> & candidates) {
    std::vector<llama_v3_grammar_candidate> rejects;
    if (stack.empty()) {
        // A complete parse: only texts that are fully read and not inside a sequence pass.
        for (const auto & c : candidates) {
            if (*c.chars != 0 || c.pending_utf8.bytes_left != 0) {
                rejects.push_back(c);
            }
        }
        return rejects;
    }
    const llama_v3_grammar_element * pos = stack.back();
    std::vector<llama_v3_grammar_candidate> next_candidates;
    rejects.reserve(candidates.size());
    for (const auto & c : candidates) {
        if (*c.chars == 0) {
            // The text is used up but may end inside a sequence. It passes if it ended cleanly, or
            // if some completion of the open sequence could fit the class on top.
            if (c.pending_utf8.bytes_left != 0 && !llama_v3_grammar_match_partial_char(pos, c.pending_utf8)) {
                rejects.push_back(c);
            }
        } else if (llama_v3_grammar_match_char(pos, *c.chars).first) {
            // The first code point fits, so the rest of the text is judged against the stacks that
            // follow. The slot goes along unchanged and identifies the token in the result.
            next_candidates.push_back({c.slot, c.chars + 1, c.pending_utf8});
        } else {
            rejects.push_back(c);
        }
    }
    if (next_candidates.empty()) {
        return rejects;
    }
    // The call serves only to find the end of the class; that position does not depend on the
    // character, so 0 will do.
    const llama_v3_grammar_element * after = llama_v3_grammar_match_char(pos, 0).second;
    llama_v3_grammar_stack stack_after(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        stack_after.push_back(after);
    }
    std::vector<llama_v3_grammar_stack> next_stacks;
    llama_v3_grammar_advance_stack(rules, stack_after, next_stacks);

    const auto next_rejects = llama_v3_grammar_reject_candidates(rules, next_stacks, next_candidates);
    for (const auto & r : next_rejects) {
        // The pointer is moved back by the one code point read here, so the caller gets its
        // candidate as it passed it in and can try it on another stack.
        rejects.push_back({r.slot, r.chars - 1, r.pending_utf8});
    }
    return rejects;
}

// A candidate is rejected only if every stack rejects it. Each further stack therefore tests only
// what the earlier ones refused, and the loop ends early once nothing is left.
std::vector<llama_v3_grammar_candidate> llama_v3_grammar_reject_candidates(
    const std::vector<llama_v3_grammar_rule> & rules, const std::vector<llama_v3_grammar_stack> & stacks,
    const std::vector<llama_v3_grammar_candidate> & candidates) {
    if (candidates.empty()) {
        return {};
    }
    if (stacks.empty()) {
        return candidates; // nothing more can be read
    }
    auto rejects = llama_v3_grammar_reject_candidates_for_stack(rules, stacks.front(), candidates);
    for (size_t i = 1; i < stacks.size() && !rejects.empty(); ++i) {
        rejects = llama_v3_grammar_reject_candidates_for_stack(rules, stacks[i], rejects);
    }
    return rejects;
}

// ---------------------------------------------------------------------------------------------
// Grammar objects

extern "C" {

// Builds a grammar from END-terminated element arrays, which are copied, so the caller may release
// them afterwards. Returns null for missing arrays, a start index out of range, unusable rules or
// too many starting stacks.
struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t rule_count,
                                                size_t start_rule) {
    if (!rules || rule_count == 0 || start_rule >= rule_count) {
        return nullptr;
    }
    std::vector<llama_v3_grammar_rule> defs(rule_count);
    for (size_t i = 0; i < rule_count; ++i) {
        if (!rules[i]) {
            return nullptr;
        }
        for (const llama_v3_grammar_element * p = rules[i]; p->type != LLAMA_V3_GRETYPE_END; ++p) {
            defs[i].push_back(*p);
        }
        defs[i].push_back({LLAMA_V3_GRETYPE_END, 0});
    }
    if (!rules_are_usable(defs)) {
        return nullptr;
    }

    // Stacks hold raw pointers into rule_defs, so they are built only after the rules have moved
    // to their final place. Changing rule_defs later would leave them dangling.
    llama_v3_grammar * g = new llama_v3_grammar{std::move(defs), {}, {0, 0}};
    stack_collector collector(g->stacks);
    const llama_v3_grammar_element * pos = g->rule_defs[start_rule].data();
    for (;;) {
        llama_v3_grammar_stack stack;
        // Each alternative of the start rule gives its own first stack. An empty alternative gives
        // an empty stack, which means that the grammar already accepts the empty text.
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!advance_into(g->rule_defs, stack, collector)) {
            delete g;
            return nullptr;
        }
        while (!is_end_of_sequence(pos)) {
            ++pos;
        }
        if (pos->type == LLAMA_V3_GRETYPE_ALTERNATE) {
            ++pos;
        } else {
            break;
        }
    }
    return g;
}

void llama_v3_grammar_free(struct llama_v3_grammar * grammar) {
    delete grammar;
}

} // extern "C"

// An empty stack among the current ones means that some reading of the text so far is complete,
// even if others could go on. A null grammar is not finished.
bool llama_v3_grammar_is_finished(const llama_v3_grammar * grammar) {
    if (!grammar) {
        return false;
    }
    for (const auto & s : grammar->stacks) {
        if (s.empty()) {
            return true;
        }
    }
    return false;
}

// Sets the logit to minus infinity for each token whose text cannot continue the grammar, leaving
// the size and order of the array alone. The scratch buffers are cleared on entry and only save
// allocations between calls; without them local ones are used.
void llama_v3_grammar_filter_texts(const llama_v3_grammar * grammar, llama_token_data_array * candidates,
                                   const std::string * texts, size_t n_texts, int32_t eos_id,
                                   llama_v3_grammar_scratch * scratch) {
    if (!grammar || !candidates) {
        return;
    }
    llama_v3_grammar_scratch local;
    llama_v3_grammar_scratch & s = scratch ? *scratch : local;
    s.code_points.clear();
    s.offsets.clear();
    s.candidates.clear();

    const bool allow_eos = llama_v3_grammar_is_finished(grammar);
    llama_token_data * d = candidates->data;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (d[i].logit == -INFINITY) {
            continue; // already excluded
        }
        const int32_t id = d[i].id;
        // The end token is judged by the state of the grammar and not by its text, and it never
        // enters the candidate list.
        if (id == eos_id) {
            if (!allow_eos) {
                d[i].logit = -INFINITY;
            }
            continue;
        }
        // An id outside the text table is treated like an empty text and excluded: a token that
        // adds nothing would let generation run on without advancing the grammar.
        const std::string * t = (id >= 0 && (size_t)id < n_texts) ? &texts[id] : nullptr;
        const size_t len = t ? text_length(t->data(), t->size()) : 0;
        if (len == 0) {
            d[i].logit = -INFINITY;
            continue;
        }
        // All texts share one buffer. Each is decoded from the grammar's pending state, so a token
        // may begin with the remaining bytes of a character opened by the previous one.
        const size_t off = s.code_points.size();
        const llama_v3_partial_utf8 end_state =
            llama_v3_grammar_decode_utf8(t->data(), len, grammar->pending_utf8, s.code_points);
        if (s.code_points.size() - off - 1 > kMaxTokenCodePoints) {
            s.code_points.resize(off);
            d[i].logit = -INFINITY;
            continue;
        }
        s.offsets.push_back(off);
        s.candidates.push_back({i, nullptr, end_state});
    }
    // The pointers are set only now because code_points may have been reallocated while it grew;
    // until this point just the offsets are reliable.
    for (size_t k = 0; k < s.candidates.size(); ++k) {
        s.candidates[k].chars = s.code_points.data() + s.offsets[k];
    }
    const auto rejects = llama_v3_grammar_reject_candidates(grammar->rule_defs, grammar->stacks, s.candidates);
    for (const auto & r : rejects) {
        d[r.slot].logit = -INFINITY;
    }
}

// Works on a copy of the stacks and stores the result only after the whole text has been read, so
// a refused text leaves the grammar as it was. The pending bytes are stored with the stacks, as
// the next text continues from both.
bool llama_v3_grammar_accept_text(llama_v3_grammar * grammar, const char * text, size_t len) {
    if (!grammar) {
        return false;
    }
    std::vector<uint32_t> cps;
    const llama_v3_partial_utf8 end_state = llama_v3_grammar_decode_utf8(text, len, grammar->pending_utf8, cps);
    std::vector<llama_v3_grammar_stack> cur = grammar->stacks;
    std::vector<llama_v3_grammar_stack> next;
    // The loop stops before the terminator. An empty list after a character means that no reading
    // of the grammar allows it.
    for (size_t i = 0; i + 1 < cps.size(); ++i) {
        if (!llama_v3_grammar_accept_char(*grammar, cur, cps[i], next) || next.empty()) {
            return false;
        }
        cur.swap(next);
    }
    grammar->stacks = std::move(cur);
    grammar->pending_utf8 = end_state;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Parser of the text form

namespace grammar_parser {

namespace {

// Thrown from any depth of the recursive descent and caught in parse(), so the parsing methods
// need no error returns.
struct parse_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The underscore is not included, so a text cannot refer to the made-up rules, whose names contain
// one.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

// A short excerpt of the text at pos for messages.
std::string excerpt(const char * pos) {
    std::string s;
    for (int i = 0; i < 24 && pos[i]; ++i) {
        s += pos[i] == '\n' ? ' ' : pos[i];
    }
    return s.empty() ? std::string("end of input") : "'" + s + "'";
}

// Recursive descent parser that writes straight into the given parse_state. Its methods take a
// position in a NUL-terminated text and return the position after what they read; errors are
// thrown.
class parser {
public:
    explicit parser(parse_state & st) : st_(st) {}

    void parse_all(const char * src) {
        const char * pos = skip_space(src, true);
        while (*pos) {
            pos = parse_rule(pos);
        }
        // This has to wait until the whole text has been read, since a rule may be used before it
        // is defined.
        check_references();
    }

private:
    parse_state & st_;

    uint32_t next_id_ = 0;

    // Ids are given in order of first appearance, whether as a definition or as a reference. A
    // later definition finds the same id, which is what makes forward references work.
    uint32_t symbol_id(const std::string & name) {
        const auto ins = st_.symbol_ids.emplace(name, next_id_);
        if (ins.second) {
            next_id_++;
        }
        return ins.first->second;
    }

    // A rule made up for a group or a repetition; its name only serves printing.
    uint32_t new_symbol_id(const std::string & base) {
        const uint32_t id = next_id_++;
        std::string name = base + '_' + std::to_string(id);
        while (st_.symbol_ids.count(name)) {
            name += '_';
        }
        st_.symbol_ids.emplace(name, id);
        return id;
    }

    void add_rule(uint32_t id, const llama_v3_grammar_rule & rule) {
        // The ids skipped by the resize get empty rules, which stand for "not defined yet"; a
        // parsed rule has at least its END. A second definition of a name replaces the first.
        if (st_.rules.size() <= id) {
            st_.rules.resize(id + 1);
        }
        st_.rules[id] = rule;
    }

    // A comment is skipped up to its line break but not over it, so with newline_ok false the
    // caller still sees the end of the line.
    static const char * skip_space(const char * pos, bool newline_ok) {
        while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
            if (*pos == '#') {
                while (*pos && *pos != '\r' && *pos != '\n') {
                    ++pos;
                }
            } else {
                ++pos;
            }
        }
        return pos;
    }

    static const char * parse_name(const char * pos) {
        const char * p = pos;
        while (is_word_char(*p)) {
            ++p;
        }
        if (p == pos) {
            throw parse_error("expecting name at " + excerpt(pos));
        }
        return p;
    }

    // Reads exactly the given number of digits and moves pos past them: "4A" gives 4 * 16 + 10 =
    // 74. The closing NUL is not a digit, so a short text throws before pos can pass its end.
    static uint32_t hex_value(const char *& pos, int digits) {
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = *pos;
            uint32_t d;
            if ('0' <= c && c <= '9') {
                d = c - '0';
            } else if ('a' <= c && c <= 'f') {
                d = c - 'a' + 10;
            } else if ('A' <= c && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                throw parse_error("expecting " + std::to_string(digits) + " hex digits at " + excerpt(pos));
            }
            v = v * 16 + d;
            ++pos;
        }
        return v;
    }

    // One character of a literal or class: an escape or a UTF-8 encoded code point.
    static uint32_t parse_char(const char *& pos) {
        if (*pos == 0) {
            throw parse_error("unexpected end of input");
        }
        if (*pos == '\\') {
            ++pos;
            const char c = *pos;
            if (c == 0) {
                throw parse_error("unexpected end of input");
            }
            ++pos;
            switch (c) {
                case 'x': return hex_value(pos, 2);
                case 'u': return hex_value(pos, 4);
                case 'U': return hex_value(pos, 8);
                case 't': return '\t';
                case 'r': return '\r';
                case 'n': return '\n';
                case '\\':
                case '"':
                case '[':
                case ']':
                    return (uint32_t)(unsigned char)c;
                default:
                    throw parse_error("unknown escape at " + excerpt(pos - 2));
            }
        }
        static const int kSeqLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
        const unsigned char first = (unsigned char)*pos;
        int len = kSeqLen[first >> 4];
        if (len == 0) {
            len = 1; // a stray continuation byte stands for itself
        }
        // The length marker bits are masked off: for C3 the mask 0x1F leaves 3, and A9 then gives
        // 3 * 64 + 41 = 233. The loop below also stops at the closing NUL, so a cut-off sequence
        // does not read beyond the text.
        uint32_t v = len == 1 ? first : first & ((1u << (7 - len)) - 1);
        ++pos;
        for (int i = 1; i < len && *pos; ++i, ++pos) {
            v = (v << 6) + ((unsigned char)*pos & 0x3F);
        }
        return v;
    }

    const char * parse_rule(const char * pos) {
        const char * name_end = parse_name(pos);
        const std::string name(pos, name_end);
        pos = skip_space(name_end, false);
        const uint32_t id = symbol_id(name);
        if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
            throw parse_error("expecting ::= at " + excerpt(pos));
        }
        pos = skip_space(pos + 3, true);
        // Outside parentheses a line break ends the rule, so newlines are not skipped after an
        // item. They are skipped after "::=" and after '|', where a rule may go on to the next
        // line.
        pos = parse_alternates(pos, name, id, false, 0);
        if (*pos == '\r') {
            pos += pos[1] == '\n' ? 2 : 1;
        } else if (*pos == '\n') {
            ++pos;
        } else if (*pos) {
            throw parse_error("expecting newline or end at " + excerpt(pos));
        }
        return skip_space(pos, true);
    }

    // Collects the alternatives into a local rule and stores it under rule_id only when complete.
    // The same method serves a named rule and a parenthesised group; rule_name stays that of the
    // enclosing rule, to name the rules made up inside it.
    const char * parse_alternates(const char * pos, const std::string & rule_name, uint32_t rule_id, bool nested,
                                  int depth) {
        llama_v3_grammar_rule rule;
        pos = parse_sequence(pos, rule_name, rule, nested, depth);
        while (*pos == '|') {
            rule.push_back({LLAMA_V3_GRETYPE_ALTERNATE, 0});
            pos = skip_space(pos + 1, true);
            pos = parse_sequence(pos, rule_name, rule, nested, depth);
        }
        rule.push_back({LLAMA_V3_GRETYPE_END, 0});
        add_rule(rule_id, rule);
        return pos;
    }

    const char * parse_sequence(const char * pos, const std::string & rule_name, llama_v3_grammar_rule & out,
                                bool nested, int depth) {
        // Marks where the latest item begins in out, as a repetition sign applies to everything
        // from there on. For a literal that is its first character, so "ab"* repeats both.
        size_t last_sym_start = out.size();
        const size_t seq_start = out.size();
        while (*pos) {
            if (*pos == '"') {
                ++pos;
                last_sym_start = out.size();
                while (*pos != '"') {
                    if (*pos == 0) {
                        throw parse_error("unexpected end of input in a literal");
                    }
                    out.push_back({LLAMA_V3_GRETYPE_CHAR, parse_char(pos)});
                }
                pos = skip_space(pos + 1, nested);
            } else if (*pos == '[') {
                ++pos;
                llama_v3_gretype start_type = LLAMA_V3_GRETYPE_CHAR;
                if (*pos == '^') {
                    ++pos;
                    start_type = LLAMA_V3_GRETYPE_CHAR_NOT;
                }
                last_sym_start = out.size();
                while (*pos != ']') {
                    if (*pos == 0) {
                        throw parse_error("unexpected end of input in a character class");
                    }
                    const uint32_t c = parse_char(pos);
                    // The first entry carries the type of the class and the others are
                    // alternatives to it: [^a-z0] becomes CHAR_NOT 'a', upper 'z', CHAR_ALT '0'.
                    out.push_back({last_sym_start < out.size() ? LLAMA_V3_GRETYPE_CHAR_ALT : start_type, c});
                    // A '-' right before the closing bracket is left for the next round, which
                    // reads it as an ordinary character.
                    if (pos[0] == '-' && pos[1] != ']' && pos[1] != 0) {
                        ++pos;
                        out.push_back({LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, parse_char(pos)});
                    }
                }
                if (last_sym_start == out.size()) {
                    // "[]" matches nothing, "[^]" any character: code point 0 never occurs in a text.
                    out.push_back({start_type, 0});
                }
                pos = skip_space(pos + 1, nested);
            } else if (is_word_char(*pos)) {
                const char * name_end = parse_name(pos);
                const uint32_t ref = symbol_id(std::string(pos, name_end));
                pos = skip_space(name_end, nested);
                last_sym_start = out.size();
                out.push_back({LLAMA_V3_GRETYPE_NONTERMINAL, ref});
            } else if (*pos == '(') {
                // Every group recurses through parse_alternates, so the limit keeps a deeply
                // nested text from exhausting the call stack.
                if (depth + 1 > MAX_NESTING) {
                    throw parse_error("grouping nested more than " + std::to_string(MAX_NESTING) + " levels deep");
                }
                // A group becomes a rule of its own, and a single reference takes its place in the
                // sequence. A repetition sign after the bracket then applies to the whole group.
                const uint32_t sub = new_symbol_id(rule_name);
                pos = parse_alternates(skip_space(pos + 1, true), rule_name, sub, true, depth + 1);
                last_sym_start = out.size();
                out.push_back({LLAMA_V3_GRETYPE_NONTERMINAL, sub});
                if (*pos != ')') {
                    throw parse_error("expecting ')' at " + excerpt(pos));
                }
                pos = skip_space(pos + 1, nested);
            } else if (*pos == '*' || *pos == '+' || *pos == '?') {
                // Nothing to repeat: the sign opens the sequence, or it follows an empty literal,
                // which added no element.
                if (last_sym_start == out.size() || last_sym_start < seq_start) {
                    throw parse_error(std::string("expecting preceding item to ") + *pos + " at " + excerpt(pos));
                }
                // S* -> S' ::= S S' |     S+ -> S' ::= S S' | S     S? -> S' ::= S |
                const uint32_t sub = new_symbol_id(rule_name);
                // The item is copied before it is cut from the sequence. For "ab"+ the new rule
                // reads a, b, itself, ALTERNATE, a, b, END, and the sequence keeps only a
                // reference to it.
                llama_v3_grammar_rule sub_rule(out.begin() + last_sym_start, out.end());
                if (*pos == '*' || *pos == '+') {
                    sub_rule.push_back({LLAMA_V3_GRETYPE_NONTERMINAL, sub});
                }
                sub_rule.push_back({LLAMA_V3_GRETYPE_ALTERNATE, 0});
                if (*pos == '+') {
                    sub_rule.insert(sub_rule.end(), out.begin() + last_sym_start, out.end());
                }
                sub_rule.push_back({LLAMA_V3_GRETYPE_END, 0});
                add_rule(sub, sub_rule);
                // last_sym_start now points at the new reference, so a further repetition sign
                // would apply to the repetition as a whole.
                out.resize(last_sym_start);
                out.push_back({LLAMA_V3_GRETYPE_NONTERMINAL, sub});
                pos = skip_space(pos + 1, nested);
            } else {
                // A '|', a ')', a line break or an unexpected character ends the sequence without
                // an error here; the callers decide whether it may stand at that place.
                break;
            }
        }
        return pos;
    }

    void check_references() {
        // A name that was only referenced may have an id beyond the last stored rule. Growing the
        // list gives it an empty rule, which the loop below reports as undefined.
        if (st_.rules.size() < next_id_) {
            st_.rules.resize(next_id_);
        }
        std::vector<std::string> names(st_.rules.size());
        for (const auto & kv : st_.symbol_ids) {
            names[kv.second] = kv.first;
        }
        for (size_t i = 0; i < st_.rules.size(); ++i) {
            if (st_.rules[i].empty()) {
                throw parse_error("undefined rule identifier '" + names[i] + "'");
            }
        }
    }
};

// Writes a code point so that it reads as one plain character inside brackets: letters stay as
// they are, while class signs such as ']' and '-' and anything outside printable ASCII become hex
// escapes, a newline for example \x0A.
std::string char_text(uint32_t c) {
    char buf[16];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '[' && c != ']' && c != '-' && c != '^') {
        buf[0] = (char)c;
        buf[1] = 0;
    } else if (c < 0x100) {
        snprintf(buf, sizeof buf, "\\x%02X", (unsigned)c);
    } else if (c < 0x10000) {
        snprintf(buf, sizeof buf, "\\u%04X", (unsigned)c);
    } else {
        snprintf(buf, sizeof buf, "\\U%08X", (unsigned)c);
    }
    return buf;
}

} // namespace

// The pointers lead into the rule vectors of this object, so they hold only while it lives and its
// rules are unchanged. The position in the list is the rule's id.
std::vector<const llama_v3_grammar_element *> parse_state::c_rules() const {
    std::vector<const llama_v3_grammar_element *> out;
    out.reserve(rules.size());
    for (const auto & r : rules) {
        out.push_back(r.data());
    }
    return out;
}

// A null text or a parse error gives a state without rules, so callers have to check for that. The
// error is printed on standard error, and the half-filled state is dropped rather than returned.
parse_state parse(const char * src) {
    parse_state state;
    if (!src) {
        return state;
    }
    try {
        parser(state).parse_all(src);
    } catch (const std::exception & e) {
        fprintf(stderr, "grammar parse error: %s\n", e.what());
        return parse_state();
    }
    return state;
}

// Prints one line per rule in id order, including those made up for groups and repetitions.
// Literals appear as one class per character: "ab" comes out as [a] [b].
void print_grammar(FILE * file, const parse_state & state) {
    std::vector<std::string> names(state.rules.size());
    for (const auto & kv : state.symbol_ids) {
        if (kv.second < names.size()) {
            names[kv.second] = kv.first;
        }
    }
    for (size_t id = 0; id < state.rules.size(); ++id) {
        const auto & rule = state.rules[id];
        std::string line = names[id] + " ::= ";
        for (size_t j = 0; j < rule.size(); ++j) {
            const llama_v3_grammar_element & e = rule[j];
            // The bracket opened by the first entry of a class stays open while the next element
            // still belongs to it, so "] " is written only after the last one.
            const bool next_in_class = j + 1 < rule.size() && (rule[j + 1].type == LLAMA_V3_GRETYPE_CHAR_ALT ||
                                                               rule[j + 1].type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER);
            switch (e.type) {
                case LLAMA_V3_GRETYPE_END:
                    break;
                case LLAMA_V3_GRETYPE_ALTERNATE:
                    line += "| ";
                    break;
                case LLAMA_V3_GRETYPE_NONTERMINAL:
                    line += (e.operand < names.size() ? names[e.operand] : std::string("?")) + " ";
                    break;
                case LLAMA_V3_GRETYPE_CHAR:
                    line += "[" + char_text(e.operand);
                    break;
                case LLAMA_V3_GRETYPE_CHAR_NOT:
                    line += "[^" + char_text(e.operand);
                    break;
                case LLAMA_V3_GRETYPE_CHAR_RNG_UPPER:
                    line += "-" + char_text(e.operand);
                    break;
                case LLAMA_V3_GRETYPE_CHAR_ALT:
                    line += char_text(e.operand);
                    break;
            }
            if ((e.type == LLAMA_V3_GRETYPE_CHAR || e.type == LLAMA_V3_GRETYPE_CHAR_NOT ||
                 e.type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER || e.type == LLAMA_V3_GRETYPE_CHAR_ALT) &&
                !next_in_class) {
                line += "] ";
            }
        }
        fprintf(file, "%s\n", line.c_str());
    }
}

} // namespace grammar_parser
