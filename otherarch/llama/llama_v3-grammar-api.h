// The llama_v3 grammar interface over a context: filtering a candidate list and accepting a
// picked token, both reading token texts through the context. The engine itself (rules, stacks,
// UTF-8 decoding, init and free) is the sampling unit's (llama_v3-grammar.h).
#pragma once

#include "llama_v3-grammar.h"
#include "llama_v3.h"

extern "C" {
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);
// Returns nothing; a token the grammar cannot take (the end-of-stream token while no parse is
// complete, a token whose text would leave no stack, a token without text) is reported and leaves
// the grammar as it was.
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);
}
