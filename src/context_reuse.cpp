// Context reuse between requests: how much of the previous token history a new input keeps
// (prefix reuse and the smart-context scheme), and context shifting of a llama.cpp cache.
#include <algorithm>
#include <cstdio>

#include "gpttype_adapter.h"
#include "llama.h"

// Cell k of row j holds the length of the common run ending at a[j - 1] and b[k - 1], so it needs
// only its diagonal predecessor in the previous row. For a = {1, 2, 3, 4} and b = {2, 3, 9} the
// best run has length 2 and ends at 3 in a, which returns {2, 3}. Time grows with the product of
// the two lengths.
std::vector<int> LongestCommonSubseq(const std::vector<int> a, const std::vector<int> b) {
    // Longest common run of consecutive tokens, two rows of the run-length table.
    const size_t n = a.size(), m = b.size();
    if (n == 0 || m == 0) {
        return {};
    }
    std::vector<int> prev(m + 1, 0), cur(m + 1, 0);
    int best = 0;
    size_t best_end = 0;  // end position in a
    for (size_t j = 1; j <= n; ++j) {
        cur[0] = 0;
        for (size_t k = 1; k <= m; ++k) {
            if (a[j - 1] == b[k - 1]) {
                cur[k] = prev[k - 1] + 1;
                // The strict comparison keeps the run that ends first in a when several are
                // equally long.
                if (cur[k] > best) {
                    best = cur[k];
                    best_end = j;
                }
            } else {
                cur[k] = 0;
            }
        }
        std::swap(prev, cur);
    }
    if (best == 0) {
        return {};
    }
    return std::vector<int>(a.begin() + (best_end - best), a.begin() + best_end);
}

// The size test comes first because std::equal reads as many elements of targetArray as searchSeq
// holds.
bool ArrStartWith(const std::vector<int> targetArray, const std::vector<int> searchSeq) {
    if (searchSeq.size() > targetArray.size()) {
        return false;
    }
    return std::equal(searchSeq.begin(), searchSeq.end(), targetArray.begin());
}

// Gives the first occurrence. An empty searchSeq is found at 0, except in an empty targetArray,
// where the answer is -1.
int ArrFindIndexOf(const std::vector<int> targetArray, const std::vector<int> searchSeq) {
    if (searchSeq.size() > targetArray.size() || targetArray.empty()) {
        return -1;
    }
    if (searchSeq.empty()) {
        return 0;
    }
    auto it = std::search(targetArray.begin(), targetArray.end(), searchSeq.begin(), searchSeq.end());
    return it == targetArray.end() ? -1 : (int)(it - targetArray.begin());
}

// Expects n_past to be 0 on entry: it counts the matched tokens and then serves as the number to
// drop from the front of embd_inp. On return embd_inp holds what is still to be evaluated from
// position n_past.
void ContextFastForward(std::vector<int> & current_context_tokens, std::vector<int> & embd_inp,
                        int & n_past, std::vector<int> & last_n_tokens, const int nctx,
                        std::vector<int> & smartcontext, bool useSmartContext, bool requireFullSubset) {
    const size_t held = current_context_tokens.size();
    if (held > 0) {
        if (!requireFullSubset) {
            for (size_t i = 0; i < held && i < embd_inp.size(); ++i) {
                if (current_context_tokens[i] != embd_inp[i]) {
                    break;
                }
                n_past += 1;
                last_n_tokens.push_back(current_context_tokens[i]);
                // Stops one token short so that the last input token is still evaluated: with five
                // matching tokens the loop ends at i = 3 and n_past = 4.
                if (i + 2 >= embd_inp.size()) {
                    break;
                }
            }
        } else {
            // A carried state cannot be rolled back to an earlier token, so the whole held history
            // must be a prefix of the input.
            bool ok = held <= embd_inp.size();
            size_t appended = 0;
            for (size_t i = 0; ok && i < held; ++i) {
                if (current_context_tokens[i] != embd_inp[i]) {
                    ok = false;
                    break;
                }
                n_past += 1;
                last_n_tokens.push_back(current_context_tokens[i]);
                ++appended;
            }
            if (!ok) {
                // Undoes the partial match, so that the untouched input is evaluated from position
                // 0.
                last_n_tokens.resize(last_n_tokens.size() - appended);
                n_past = 0;
                smartcontext.clear();
                return;
            }
        }
    }

    // As many tokens leave the front as were appended above, which keeps the window at its length.
    last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + n_past);
    embd_inp.erase(embd_inp.begin(), embd_inp.begin() + n_past);

    if (!useSmartContext) {
        smartcontext.clear();
        return;
    }

    const int n = (int)embd_inp.size();
    const int small_context = (int)(0.6 * nctx);
    if (!smartcontext.empty() && n >= small_context) {
        std::vector<int> run = LongestCommonSubseq(smartcontext, embd_inp);
        const int idx = ArrFindIndexOf(embd_inp, run);
        // The run has to open the buffered half, and with nctx = 2048 it needs more than 134
        // tokens. The input before it is then skipped.
        if ((int)run.size() > (int)(0.05 * nctx + 32) && ArrStartWith(smartcontext, run) && idx != -1) {
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + idx);
            printf("\n[Reusing Smart Context: %d allowance remaining]", idx);
            const int old_n_past = n_past;
            if ((size_t)n_past < held && !embd_inp.empty()) {
                // The held history continues at n_past while the shortened input starts at 0; an
                // offset of n_past lines them up for a second prefix match.
                const int offset = current_context_tokens[n_past] == embd_inp[0] ? n_past : 0;
                for (size_t i = n_past; i < held && i - offset < embd_inp.size(); ++i) {
                    if (current_context_tokens[i] != embd_inp[i - offset]) {
                        break;
                    }
                    n_past += 1;
                    last_n_tokens.push_back(current_context_tokens[i]);
                    if ((i - offset) + 2 >= embd_inp.size()) {
                        break;
                    }
                }
            }
            const int gained = n_past - old_n_past;
            last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + gained);
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + gained);
            return;
        }
        smartcontext.clear();
    } else if (!smartcontext.empty()) {
        smartcontext.clear();
    }

    // With nctx = 2048 this takes at least 1638 held tokens, at least 1228 left to evaluate and
    // more than 1024 held tokens past the match. A remainder of 1500 tokens is then cut to its
    // last 750.
    if ((int)held >= (int)(0.8 * nctx) && n >= small_context && (int)held - n_past > (int)(0.5 * nctx)) {
        const int shift = (int)(embd_inp.size() * 0.5f);
        smartcontext = std::vector<int>(embd_inp.begin() + shift, embd_inp.end());
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", shift);
        embd_inp = smartcontext;
    }
}

// Closes a gap in the held history, in the cache and the token list alike, so that
// ContextFastForward can match a longer prefix afterwards. Each early return leaves both
// unchanged.
void PurgeMissingTokens(llama_context * ctx, std::vector<int> & current_context_tokens,
                        std::vector<int> & new_context_tokens, const int genamt, const int nctx) {
    const int held = (int)current_context_tokens.size();
    const int fresh = (int)new_context_tokens.size();
    int trimstart = 0;
    for (int i = 0; i < held && i < fresh; ++i) {
        if (current_context_tokens[i] != new_context_tokens[i]) {
            break;
        }
        trimstart += 1;
        // When all but the last input token match, plain prefix reuse is enough.
        if (fresh <= i + 2) {
            return;
        }
    }
    if (fresh <= 5 || held <= 5) {
        return;
    }
    const int min_shift = nctx / 20 + 200;
    if (fresh - trimstart < min_shift) {
        return;
    }
    const int leeway = nctx / 60 + 50;
    // For nctx = 2048, fresh = 1800, trimstart = 100 and genamt = 200 this gives max(min(1126,
    // 1416), 218) = 1126, and the run must be longer than that.
    const int threshold = std::max(std::min((int)(0.55 * nctx), fresh - trimstart - (genamt + leeway)),
                                   min_shift - leeway);
    std::vector<int> tail_held(current_context_tokens.begin() + trimstart, current_context_tokens.end());
    std::vector<int> tail_new(new_context_tokens.begin() + trimstart, new_context_tokens.end());
    std::vector<int> run = LongestCommonSubseq(tail_held, tail_new);
    if ((int)run.size() <= threshold || !ArrStartWith(tail_new, run)) {
        return;
    }
    const int found = ArrFindIndexOf(current_context_tokens, run);
    if (found < 0 || trimstart >= found) {
        return;
    }
    const int diff = found - trimstart;
    llama_memory_t mem = llama_get_memory(ctx);
    if (!llama_memory_can_shift(mem)) {
        return;
    }
    // Removal precedes the shift, since moved cells would otherwise land in the range being
    // removed. With trimstart = 100 and found = 400, positions 100 to 399 go and 400 becomes 100.
    // The token list is cut the same way to stay in step with the cache.
    llama_memory_seq_rm(mem, 0, trimstart, found);
    llama_memory_seq_add(mem, 0, found, -1, -diff);
    current_context_tokens.erase(current_context_tokens.begin() + trimstart,
                                 current_context_tokens.begin() + found);
    printf("\n[Context Shifting: Erased %d tokens at position %d]", diff, trimstart + 1);
}
