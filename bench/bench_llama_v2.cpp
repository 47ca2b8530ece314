// llama_v2 against llama.cpp on the same random weights of a 1.1B LLaMA shape (n_embd 2048, 22
// layers, 32 heads, n_ff 5632, 32000 tokens), Q4_0: a GGJT version 2 file in ggml_v2's 20-byte
// blocks (newer nibble layout) for llama_v2, a GGUF file in today's 18-byte blocks for llama.cpp.
// Prompt processing of 512 tokens and generation of 128 (by default), same thread count. Both sides are warmed up
// (one short batch each) before the rounds; each round runs both sides, which one goes first
// turning from round to round, with a pause before each side so that the other's worker threads
// have gone idle. Prints the median tokens/s of both and the median (and range) of the paired
// time ratios llama_v2 / llama.cpp.
//
// Environment: QLMK_BENCH_THREADS (default 4), QLMK_BENCH_ROUNDS (default 3), QLMK_BENCH_GEN_TOKENS
// (default 128), QLMK_BENCH_DIR
// (default /tmp; two files of about 0.6 GB each are written there and removed at the end).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ggml.h"
#include "ggml_v2.h"
#include "gguf.h"
#include "llama.h"
#include "llama_v2.h"

#include "bench_measure.h"

namespace {

const uint32_t V = 32000, E = 2048, L = 22, H = 32, MULT = 256;
// Rounds two thirds of 4 * E up to a multiple of MULT: 8 * 2048 / 3 is 5461 in integer division,
// plus 255 is 5716, which holds 22 whole steps of 256, so 5632.
const uint32_t FF = ((8 * E / 3) + MULT - 1) / MULT * MULT;  // 5632
const int N_PROMPT = 512;

// One tensor under both files' naming schemes. ne0 is the length of a row and ne1 the number of
// rows, the order in which both formats take the dimensions.
struct weight {
    std::string legacy, gguf;
    uint32_t ne0, ne1;  // ne1 = 1 for vectors
};

// The order is shared state between the two writers: each passes a tensor's position in this list
// to weight_source::row, so the same position must mean the same tensor for both files to hold the
// same values. Gives 3 + 22 * 9 = 201 entries.
std::vector<weight> weights() {
    std::vector<weight> w = {{"tok_embeddings.weight", "token_embd.weight", E, V},
                             {"norm.weight", "output_norm.weight", E, 1},
                             {"output.weight", "output.weight", E, V}};
    for (uint32_t i = 0; i < L; ++i) {
        const std::string p = "layers." + std::to_string(i), g = "blk." + std::to_string(i);
        w.push_back({p + ".attention_norm.weight", g + ".attn_norm.weight", E, 1});
        w.push_back({p + ".attention.wq.weight", g + ".attn_q.weight", E, E});
        w.push_back({p + ".attention.wk.weight", g + ".attn_k.weight", E, E});
        w.push_back({p + ".attention.wv.weight", g + ".attn_v.weight", E, E});
        w.push_back({p + ".attention.wo.weight", g + ".attn_output.weight", E, E});
        w.push_back({p + ".ffn_norm.weight", g + ".ffn_norm.weight", E, 1});
        w.push_back({p + ".feed_forward.w1.weight", g + ".ffn_gate.weight", E, FF});
        // The one kind of matrix whose rows are FF long instead of E. It sets the size of the row
        // buffers in write_ggjt_v2.
        w.push_back({p + ".feed_forward.w2.weight", g + ".ffn_down.weight", FF, E});
        w.push_back({p + ".feed_forward.w3.weight", g + ".ffn_up.weight", E, FF});
    }
    return w;
}

// Ids follow from the position: 0 to 2 are the special tokens, byte b sits at id b + 3 (so 3 to
// 258), and the rest are fillers from "t259" up to V entries. The token types in write_gguf_q4_0
// rely on these same limits.
std::vector<std::string> vocab_texts() {
    std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
    char buf[16];
    for (int b = 0; b < 256; ++b) {
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        v.push_back(buf);
    }
    while (v.size() < V) v.push_back("t" + std::to_string(v.size()));
    return v;
}

// Rows of random weights: windows of one pool of normal values (vectors are 1 plus noise).
struct weight_source {
    std::vector<float> pool;
    weight_source() : pool(1u << 22) {
        // The fixed seed makes both files, and repeated runs, draw on the same pool.
        std::mt19937 rng(42);
        std::normal_distribution<float> nd(0.0f, 0.02f);
        for (float & x : pool) x = nd(rng);
    }
    // Fills out with n values that depend only on the tensor's index and the row's, so the writers
    // can ask in chunks of different sizes and still get the same floats. The modulus keeps the
    // window inside the pool and needs n below pool.size(). With n = 2048, tensor 0 row 0 starts
    // at 0 and row 1 at 858953. Windows of different rows may overlap.
    void row(size_t tensor, size_t r, uint32_t n, bool vector, float * out) const {
        const size_t off = ((tensor * 7919 + r * 104729) * 2654435761u) % (pool.size() - n);
        for (uint32_t i = 0; i < n; ++i) out[i] = vector ? 1.0f + pool[off + i] : pool[off + i];
    }
};

void put_u32(FILE * f, uint32_t v) { fwrite(&v, 4, 1, f); }

// Streams the file front to back: header, vocabulary, then each tensor's description, padding and
// data. It holds one row at a time, so memory stays small whatever the size of the tensor.
bool write_ggjt_v2(const std::string & path, const weight_source & src) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    put_u32(f, 0x67676a74u);
    put_u32(f, 2);
    // FF is not among the header fields; MULT, the rounding step it was computed with, is. E / H
    // is 64, and the closing 2 is the same Q4_0 file type that the GGUF carries as
    // general.file_type.
    for (uint32_t v : {V, E, MULT, H, L, E / H, 2u}) put_u32(f, v);
    const std::vector<std::string> vocab = vocab_texts();
    for (size_t i = 0; i < vocab.size(); ++i) {
        put_u32(f, (uint32_t)vocab[i].size());
        fwrite(vocab[i].data(), 1, vocab[i].size(), f);
        const float score = -(float)i;
        fwrite(&score, 4, 1, f);
    }
    // Has to come before the rows are quantized, since it selects the nibble layout the blocks are
    // written in. main sets it again before loading.
    SetQuantsUnshuffled(true);
    const quantize_fns_t q = ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_0);
    const std::vector<weight> ws = weights();
    std::vector<float> row(FF);
    // Sized for the longest row: 5632 / 32 = 176 blocks of 20 bytes, 3520 in all. A row of E
    // values fills only the first 1280.
    std::vector<uint8_t> out(FF / 32 * 20);
    for (size_t t = 0; t < ws.size(); ++t) {
        const weight & w = ws[t];
        const bool vec = w.ne1 == 1;
        put_u32(f, vec ? 1 : 2);
        put_u32(f, (uint32_t)w.legacy.size());
        put_u32(f, vec ? GGML_V2_TYPE_F32 : GGML_V2_TYPE_Q4_0);
        put_u32(f, w.ne0);
        // A vector declared one dimension above, so writing a second one here would shift
        // everything after it.
        if (!vec) put_u32(f, w.ne1);
        fwrite(w.legacy.data(), 1, w.legacy.size(), f);
        const long pos = ftell(f);
        static const char zeros[32] = {0};
        // Pads from the absolute file position to the next multiple of 32: at 100 the remainder is
        // 4 and 28 zeros lead to 128. The outer % 32 turns a full 32 into 0 when the position is
        // already aligned.
        fwrite(zeros, 1, (size_t)((32 - pos % 32) % 32), f);
        for (uint32_t r = 0; r < w.ne1; ++r) {
            src.row(t, r, w.ne0, vec, row.data());
            if (vec) {
                fwrite(row.data(), 4, w.ne0, f);
            } else {
                q.quantize_row_q(row.data(), out.data(), (int)w.ne0);
                // Writes only this row's blocks, as the rest of out may still hold bytes of a
                // longer row.
                fwrite(out.data(), 1, w.ne0 / 32 * 20, f);
            }
        }
    }
    return fclose(f) == 0;
}

// Works in two steps: gguf writes the metadata with tensor descriptions that have no data, then
// the file is reopened for appending and the data follows in the order the tensors were added.
bool write_gguf_q4_0(const std::string & path, const weight_source & src) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "bench-1.1b");
    gguf_set_val_u32(g, "general.file_type", 2);
    gguf_set_val_u32(g, "llama.context_length", 2048);
    gguf_set_val_u32(g, "llama.embedding_length", E);
    gguf_set_val_u32(g, "llama.block_count", L);
    gguf_set_val_u32(g, "llama.feed_forward_length", FF);
    gguf_set_val_u32(g, "llama.attention.head_count", H);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", H);
    gguf_set_val_u32(g, "llama.rope.dimension_count", E / H);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    const std::vector<std::string> vocab = vocab_texts();
    std::vector<const char *> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (size_t i = 0; i < vocab.size(); ++i) {
        texts.push_back(vocab[i].c_str());
        scores.push_back(-(float)i);
        // Types by id: 0 is unknown (2), 1 and 2 are control (3), 3 to 258 are byte tokens (6),
        // the rest normal (1).
        types.push_back(i == 0 ? 2 : i < 3 ? 3 : i < 259 ? 6 : 1);
    }
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);

    const std::vector<weight> ws = weights();
    // The final true is no_alloc: the context holds tensor headers only, so its size is one
    // overhead per entry of ws and no weight memory is reserved.
    ggml_init_params ip = {ws.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context * meta = ggml_init(ip);
    for (const weight & w : ws) {
        ggml_tensor * t = w.ne1 == 1 ? ggml_new_tensor_1d(meta, GGML_TYPE_F32, w.ne0)
                                     : ggml_new_tensor_2d(meta, GGML_TYPE_Q4_0, w.ne0, w.ne1);
        ggml_set_name(t, w.gguf.c_str());
        // Adding a tensor fixes its offset in the data section, so the loop that appends the data
        // must go through ws in this same order.
        gguf_add_tensor(g, t);
    }
    bool ok = gguf_write_to_file(g, path.c_str(), true);
    FILE * f = ok ? fopen(path.c_str(), "ab") : nullptr;
    ok = f != nullptr;
    std::vector<float> rows;
    std::vector<uint8_t> out;
    for (size_t t = 0; ok && t < ws.size(); ++t) {
        const weight & w = ws[t];
        const bool vec = w.ne1 == 1;
        rows.resize((size_t)w.ne0 * 64);
        size_t written = 0;
        for (uint32_t r0 = 0; r0 < w.ne1; r0 += 64) {
            // The matrices here all have a multiple of 64 rows, so the minimum matters for
            // vectors, where it gives a single row.
            const uint32_t nr = std::min<uint32_t>(64, w.ne1 - r0);
            for (uint32_t r = 0; r < nr; ++r) src.row(t, r0 + r, w.ne0, vec, rows.data() + (size_t)r * w.ne0);
            if (vec) {
                written += fwrite(rows.data(), 4, w.ne0, f) * 4;
            } else {
                out.resize(ggml_row_size(GGML_TYPE_Q4_0, w.ne0) * nr);
                // The start row stays 0 because rows and out hold just the current chunk. For
                // E-long rows that is 64 * 1152 = 73728 bytes.
                ggml_quantize_chunk(GGML_TYPE_Q4_0, rows.data(), out.data(), 0, nr, w.ne0, nullptr);
                written += fwrite(out.data(), 1, out.size(), f);
            }
        }
        static const char zeros[32] = {0};
        // Counts from the tensor's own start, which works because each tensor begins on a 32-byte
        // boundary. With this shape the sizes already divide evenly (a Q4_0 row takes 1152 or 3168
        // bytes), so no zeros are added.
        fwrite(zeros, 1, (32 - written % 32) % 32, f);
    }
    // fclose stands first in the condition so that the file is closed even when ok is already
    // false.
    if (f) ok = fclose(f) == 0 && ok;
    ggml_free(meta);
    gguf_free(g);
    return ok;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Unset, non-numeric, zero and negative values all give def, so callers can divide by the result
// and loop on it.
int env_int(const char * name, int def) {
    const char * s = getenv(name);
    return s && atoi(s) > 0 ? atoi(s) : def;
}

}  // namespace

int main() {
    const int threads = env_int("QLMK_BENCH_THREADS", 4);
    const int rounds = env_int("QLMK_BENCH_ROUNDS", 3);
    const int N_GEN = env_int("QLMK_BENCH_GEN_TOKENS", 128);
    const std::string dir = getenv("QLMK_BENCH_DIR") ? getenv("QLMK_BENCH_DIR") : "/tmp";
    // The process id keeps runs that share a directory from overwriting each other's files.
    const std::string ggjt = dir + "/bench_llama_v2-" + std::to_string(getpid()) + ".bin";
    const std::string gguf = dir + "/bench_llama_v2-" + std::to_string(getpid()) + ".gguf";

    printf("shape: n_vocab %u, n_embd %u, n_layer %u, n_head %u, n_ff %u; Q4_0; %d threads, %d rounds\n", V, E, L, H,
           FF, threads, rounds);
    const double t0 = now_s();
    {
        // Scoped so that the pool, 4194304 floats or 16 MiB, is released before anything is loaded
        // or timed.
        weight_source src;
        if (!write_ggjt_v2(ggjt, src) || !write_gguf_q4_0(gguf, src)) {
            fprintf(stderr, "bench_llama_v2: cannot write the model files in %s\n", dir.c_str());
            return 1;
        }
    }
    printf("files written in %.1f s\n", now_s() - t0);
    fflush(stdout);

    std::mt19937 rng(7);
    std::vector<int32_t> prompt(N_PROMPT);
    // Draws ids from 3 to V - 1, leaving out the three special tokens.
    for (int32_t & t : prompt) t = 3 + (int32_t)(rng() % (V - 3));

    // llama_v2 (the layout switch stands for the GGJT version 2 file)
    SetQuantsUnshuffled(true);
    llama_v2_context_params p2 = llama_v2_context_default_params();
    // With the defaults 512 + 128 + 8 = 648 positions; the last generated token sits at 639.
    p2.n_ctx = N_PROMPT + N_GEN + 8;
    p2.seed = 1;
    p2.progress = [](float, void *) {};
    llama_v2_context * c2 = llama_v2_init_from_file(ggjt.c_str(), p2);

    // llama.cpp
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(gguf.c_str(), mp);
    llama_context * c3 = nullptr;
    if (model) {
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = N_PROMPT + N_GEN + 8;
        // Both batch sizes equal the prompt length, so llama.cpp takes the prompt in one pass, as
        // the single llama_v2_eval call does.
        cp.n_batch = N_PROMPT;
        cp.n_ubatch = N_PROMPT;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        c3 = llama_init_from_model(model, cp);
    }
    if (!c2 || !c3) {
        fprintf(stderr, "bench_llama_v2: a model did not load (llama_v2 %s, llama.cpp %s)\n", c2 ? "ok" : "failed",
                c3 ? "ok" : "failed");
        unlink(ggjt.c_str());
        unlink(gguf.c_str());
        return 1;
    }

    // Seconds of the prompt and of the generation of one side.
    struct Times {
        double pp = 0, tg = 0;
    };
    // Shared by both lambdas and the rounds. &= never turns it back to true, so the first failure
    // ends the generation loops and the rounds and makes main return 1.
    bool ok = true;
    auto run_v2 = [&]() {
        Times t;
        double t0 = now_s();
        // A past count of 0 starts over at the first position, so this side needs no explicit
        // reset between rounds.
        ok &= llama_v2_eval(c2, prompt.data(), N_PROMPT, 0, threads) == 0;
        t.pp = now_s() - t0;
        int32_t tok = prompt[0];
        t0 = now_s();
        // Feeds the same token at each step: nothing is sampled, so the time is that of evaluation
        // alone.
        for (int i = 0; i < N_GEN && ok; ++i) ok &= llama_v2_eval(c2, &tok, 1, N_PROMPT + i, threads) == 0;
        t.tg = now_s() - t0;
        return t;
    };
    auto run_cpp = [&]() {
        Times t;
        // llama_batch_get_one continues after what the memory already holds. Without the clear, a
        // second round would add 512 tokens to the 640 of the first and overrun the context. It
        // runs before the clock starts.
        llama_memory_clear(llama_get_memory(c3), true);
        double t0 = now_s();
        ok &= llama_decode(c3, llama_batch_get_one(prompt.data(), N_PROMPT)) == 0;
        t.pp = now_s() - t0;
        int32_t tok = prompt[0];
        t0 = now_s();
        for (int i = 0; i < N_GEN && ok; ++i) ok &= llama_decode(c3, llama_batch_get_one(&tok, 1)) == 0;
        t.tg = now_s() - t0;
        return t;
    };
    auto settle = []() { usleep(200 * 1000); };
    // Warm-up: each side's buffers and first-use paths, outside the timed rounds.
    ok &= llama_v2_eval(c2, prompt.data(), 16, 0, threads) == 0;
    ok &= llama_decode(c3, llama_batch_get_one(prompt.data(), 16)) == 0;

    std::vector<double> pp2, pp3, tg2, tg3, r_pp, r_tg;
    for (int r = 0; r < rounds && ok; ++r) {
        Times a, b;
        for (int k = 0; k < 2; ++k) {
            settle();
            // In round 0, k = 0 runs llama_v2 and k = 1 llama.cpp; in round 1 it is the other way
            // round. Either way each side runs once, so both a and b are filled.
            if ((r + k) % 2 == 0) {
                a = run_v2();
            } else {
                b = run_cpp();
            }
        }
        pp2.push_back(N_PROMPT / a.pp), pp3.push_back(N_PROMPT / b.pp);
        tg2.push_back(N_GEN / a.tg), tg3.push_back(N_GEN / b.tg);
        // Ratios of seconds, not of tokens/s: below 1 means llama_v2 was faster. Pairing within a
        // round lets slow drift of the machine largely cancel out.
        r_pp.push_back(a.pp / b.pp), r_tg.push_back(a.tg / b.tg);
        printf("round %d (%s first): pp %.1f vs %.1f tok/s, tg %.2f vs %.2f tok/s\n", r + 1, r % 2 ? "llama.cpp" : "llama_v2",
               pp2.back(), pp3.back(), tg2.back(), tg3.back());
        fflush(stdout);
    }
    if (!ok) fprintf(stderr, "bench_llama_v2: an evaluation failed\n");

    using qlmk_bench::spread;
    using qlmk_bench::time_ratio;
    printf("prompt processing (%d tokens): llama_v2 %.1f tok/s, llama.cpp %.1f tok/s, %s\n", N_PROMPT, spread(pp2).median,
           spread(pp3).median, time_ratio("llama_v2", "llama.cpp", r_pp).c_str());
    printf("generation (%d tokens):        llama_v2 %.2f tok/s, llama.cpp %.2f tok/s, %s\n", N_GEN, spread(tg2).median,
           spread(tg3).median, time_ratio("llama_v2", "llama.cpp", r_tg).c_str());

    llama_v2_free(c2);
    // The context refers to the model, so it is freed first, and the backend last.
    llama_free(c3);
    llama_model_free(model);
    llama_backend_free();
    unlink(ggjt.c_str());
    unlink(gguf.c_str());
    return ok ? 0 : 1;
}
