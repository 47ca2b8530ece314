// The newer RWKV runtime on the current ggml: loads RWKV-4 files (version 101, and version 100 in
// FP32/FP16) into an instance of weights shared by any number of contexts; a context evaluates one
// token or a run of tokens with the recurrent state carried in the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rwkv_file.h"

#define RWKV_API __attribute__((visibility("default")))

// Largest graph the runtime builds; a sequence whose graph would exceed it is refused up front.
#define RWKV_MAX_NODES 8192
// Longest run rwkv_get_max_sequence_len suggests: longer runs read the weights no less often per
// token than this, and their intermediate results grow with the run.
#define RWKV_MAX_SEQUENCE_LEN 64

struct rwkv_context;

extern "C" {

// Loads a model file and makes its first context (n_threads sizes the one-token graph's plan).
RWKV_API struct rwkv_context * rwkv_init_from_file(const char * file_path, const uint32_t n_threads);
// A further context on the same weights, or null.
RWKV_API struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, const uint32_t n_threads);

// Evaluates one token. A null state_in starts from a fresh state; state_out and logits_out are written
// when given (without logits_out the head product is not computed).
RWKV_API bool rwkv_eval(struct rwkv_context * ctx, const uint32_t n_threads, const uint32_t token,
                        const float * state_in, float * state_out, float * logits_out);
// Evaluates sequence_len tokens in one graph (state and logits after the last). Null tokens only
// prepares the graph for that length.
RWKV_API bool rwkv_eval_sequence(struct rwkv_context * ctx, const uint32_t n_threads, const uint32_t * tokens,
                                 const size_t sequence_len, const float * state_in, float * state_out,
                                 float * logits_out);
// The longest sequence whose graph fits RWKV_MAX_NODES, at most RWKV_MAX_SEQUENCE_LEN (0 for a null
// context, or when not even one token fits).
RWKV_API size_t rwkv_get_max_sequence_len(const struct rwkv_context * ctx);

// Writes a fresh state: zeros, and -1e30 in each layer's att_max part.
RWKV_API void rwkv_init_state(const struct rwkv_context * ctx, float * state);

// Asks for up to n_layers layers on the GPU; true when at least one layer moved in this call.
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, const uint32_t n_layers);

RWKV_API size_t rwkv_get_n_vocab(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_n_embed(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_n_layer(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_len(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx);

// Print switch and error value of a context, or of the calling thread for a null context. Reading
// the error clears it.
RWKV_API void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors);
RWKV_API bool rwkv_get_print_errors(const struct rwkv_context * ctx);
RWKV_API rwkv_error_bits rwkv_get_last_error(struct rwkv_context * ctx);

RWKV_API void rwkv_free(struct rwkv_context * ctx);

// Processor features of the build: "AVX=1 AVX2=1 ... VSX=0".
RWKV_API const char * rwkv_get_system_info_string(void);

}  // extern "C"

// The caller-owned buffers the generation service keeps with a context.
float *& rwkv_state_in(struct rwkv_context * ctx);
float *& rwkv_state_out(struct rwkv_context * ctx);
float *& rwkv_logits_out(struct rwkv_context * ctx);

// The layers a call of rwkv_gpu_offload_layers moves: [first, last), given the layers the context has
// moved so far, the count asked for and the model's layer count.
struct rwkv_offload_plan {
    uint64_t first, last;
    bool moves() const { return last > first; }
};
rwkv_offload_plan rwkv_plan_offload(uint64_t offloaded_layers, uint32_t requested, uint32_t n_layer);

// Graph nodes of the one-token graph and of a sequence graph of n tokens for a model of n_layer
// layers (what the builders will add; used to refuse what does not fit before building).
size_t rwkv_serial_graph_nodes(uint32_t n_layer);
size_t rwkv_sequence_graph_nodes(uint32_t n_layer, size_t n_tokens);
// Nodes the context's graphs hold now (serial, and the sequence graph or 0).
size_t rwkv_graph_nodes(const struct rwkv_context * ctx, bool sequence);
