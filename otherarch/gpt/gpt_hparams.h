// Hyper-parameters of the GPT-family model records; the defaults are those of a fresh record (the
// service holds one record per runtime for the life of the process and writes the requested
// context size, and for the third generation the RoPE pair, before every load).
#pragma once

#include <cstdint>

struct gptj_hparams {
    int32_t n_vocab = 50400, n_ctx = 2048, n_embd = 4096, n_head = 16, n_layer = 28, n_rot = 64, ftype = 1;
    float rope_freq_base = 10000.0f, rope_freq_scale = 1.0f;
};
struct gpt2_hparams {
    int32_t n_vocab = 50257, n_ctx = 1024, n_embd = 768, n_head = 12, n_layer = 12, ftype = 1;
};
struct gpt_neox_hparams {
    int32_t n_vocab = 50257, n_ctx = 4096, n_embd = 4096, n_head = 32, n_layer = 16, n_rot = 32;
    int32_t par_res = 1, ftype = 1;
    float rope_freq_base = 10000.0f, rope_freq_scale = 1.0f;
};
struct mpt_hparams {
    int32_t d_model = 0, max_seq_len = 0, n_heads = 0, n_layers = 0, n_vocab = 0;
    float alibi_bias_max = 0, clip_qkv = 0;
    int32_t ftype = 0, n_ctx = 0;
};
