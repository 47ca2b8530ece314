// The sampler chain of the generation service: turns one step's logits into one token id, and
// the grammar that constrains which tokens may come next. Nothing here reads service globals:
// the caller passes the request's settings, the repetition window, the biases, the random
// generator, the sampling state it keeps for the process, the grammar state and the model's
// token texts.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "llama.h"
#include "llama_v3-grammar.h"
#include "qlmk.h"

// Sampler settings of one request. top_k is truncated to an integer where it is used (the
// intake turns a top-k of 0 into the vocabulary size). order lists `samplers` values; unknown
// values are reported and skipped.
struct SamplerSettings {
    float top_k = 0.0f;
    float top_a = 0.0f;
    float top_p = 1.0f;
    float min_p = 0.0f;
    float tfs = 1.0f;         // tail-free z
    float typical = 1.0f;     // typical mass
    float temperature = 1.0f;
    float rep_pen = 1.0f;
    int32_t rep_pen_range = 0; // repetition window length
    float rep_pen_slope = 0.0f; // subtracted from every repeated token's logit
    int32_t mirostat = 0;       // 0 off, 1 or 2
    float mirostat_tau = 5.0f;  // target
    float mirostat_eta = 0.1f;  // rate
    std::vector<int32_t> order;
};

// State the caller keeps across calls (one per process for the generation service).
struct SamplerState {
    // Shared by both mirostat versions; set to twice the target by the first mirostat call of
    // the state's lifetime and never reset afterwards.
    float mirostat_mu = 0.0f;
    bool mirostat_mu_set = false;

    // When debug is set, every draw fills top_picks with the drawn candidate followed by those
    // of the first four sorted candidates that are not the drawn one; otherwise it is left empty.
    bool debug = false;
    std::vector<llama_token_data> top_picks;

    // Reusable buffers.
    std::vector<llama_token_data> candidates;
    std::vector<double> draw_cum;
    std::vector<uint8_t> window_marks;
};

// The grammar of a request: the last parse result and the active grammar (null when none).
struct GrammarState {
    grammar_parser::parse_state parsed;
    llama_v3_grammar * grammar = nullptr;
    llama_v3_grammar_scratch scratch;

    GrammarState() = default;
    GrammarState(const GrammarState &) = delete;
    GrammarState & operator=(const GrammarState &) = delete;
    ~GrammarState();
};

// Replaces the active grammar by the one of text. An empty text leaves no grammar active. A
// text that does not parse, has no rule named "root", or whose rules cannot be run
// (left-recursive) prints "\nIgnored invalid grammar sampler." and leaves no grammar active.
// With debug the parsed rules are printed on standard error. Returns whether a grammar is active.
bool load_grammar(GrammarState & g, const std::string & text, bool debug);

// Frees the active grammar (the parse result stays).
void free_grammar(GrammarState & g);

bool grammar_is_active(const GrammarState & g);

// True when the active grammar has read a complete text (the end-of-stream token is allowed).
bool grammar_is_finished(const GrammarState & g);

// Sets the logit of every candidate the grammar excludes to -infinity: the end-of-stream token
// while the grammar is unfinished, every token with an empty text (token_texts[id] cut at its
// first zero byte; ids without an entry have an empty text) and every token whose text the
// grammar cannot read next. Does nothing when no grammar is active.
void sample_grammar(GrammarState & g, llama_token_data_array * candidates,
                    const std::vector<std::string> & token_texts, int32_t eos_id);

// Advances the grammar over a drawn token. Returns false, leaving the grammar unchanged, when it
// cannot take the token (the end-of-stream token while unfinished, or a text after which no
// parse remains); the caller then ends the generation as with a stop. The end-of-stream token
// of a finished grammar changes nothing and returns true. Without an active grammar: true.
bool grammar_accept_token(GrammarState & g, int32_t id, const std::vector<std::string> & token_texts,
                          int32_t eos_id);

// Turns logits[0 .. n_vocab-1] into one token id: candidates in id order, the biases (ignored
// unless 0 <= target < n_vocab and the value is non-zero, not NaN and not +infinity; -infinity
// excludes the token), the grammar filter (when grammar is non-null and active), then mirostat
// (mode 1 or 2 with a finite target and rate: repetition penalty, temperature and the mirostat
// draw) or the samplers of settings.order followed by a weighted draw. A
// not-a-number logit counts as -infinity. Returns -1 only when n_vocab <= 0.
int32_t SampleLogits(const float * logits, int32_t n_ctx, int32_t n_vocab, const SamplerSettings & settings,
                     const std::vector<int32_t> & penalty_window_tokens, const std::vector<logit_bias> & biases,
                     std::mt19937 & rng, SamplerState & state, GrammarState * grammar,
                     const std::vector<std::string> & token_texts, int32_t eos_id);

// The pieces of the chain (min_keep is 1 in the chain).

// Keeps the candidates whose probability is at least a * p0 * p0 (p0 the largest).
void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep);

// Penalises every candidate whose id occurs among the last min(window_len, n_ctx,
// |window_tokens|) entries of window_tokens: logit = (logit <= 0 ? logit * penalty :
// logit / penalty) - additive, once per id. scratch is an optional reusable buffer.
void sample_rep_pen(int32_t n_ctx, int32_t window_len, float penalty, float additive,
                    const std::vector<int32_t> & window_tokens, llama_token_data_array * candidates,
                    std::vector<uint8_t> * scratch = nullptr);

// t > 0 divides the logits by t; t <= 0 (or not a number) keeps only the most likely candidate.
void sample_temperature(llama_token_data_array * candidates, float t);

// Softmax, then a weighted draw with rng; fills state.top_picks. Returns the drawn id.
int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng, SamplerState & state);

// Mirostat version 1 (m candidates for the Zipf estimate) and version 2; update *mu.
int32_t sample_token_mirostat(int32_t n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int32_t m, float * mu, SamplerState & state);
int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu, SamplerState & state);
