// Records of the llama_v3 runtime shared by its units (loading and evaluation, state files, LoRA
// adapters, quantizers): the model, its layers, the key/value cache and the context.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml_compat.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "llama_v3.h"

// Host memory of a model or context (page-locked host memory is a matter for the GPU build).
struct llama_v3_pinned_buffer {
    uint8_t * addr = nullptr;
    bool pinned = false;
    size_t size = 0;

    llama_v3_pinned_buffer() = default;
    llama_v3_pinned_buffer(const llama_v3_pinned_buffer &) = delete;
    ~llama_v3_pinned_buffer() { release(); }
    void resize(size_t n) {
        release();
        addr = n ? new uint8_t[n] : nullptr;
        size = n;
    }
    void release() {
        delete[] addr;
        addr = nullptr;
        size = 0;
    }
};

struct llama_v3_layer {
    struct ggml_tensor * attention_norm = nullptr;
    struct ggml_tensor * wq = nullptr;
    struct ggml_tensor * wk = nullptr;
    struct ggml_tensor * wv = nullptr;
    struct ggml_tensor * wo = nullptr;
    struct ggml_tensor * ffn_norm = nullptr;
    struct ggml_tensor * w1 = nullptr;
    struct ggml_tensor * w2 = nullptr;
    struct ggml_tensor * w3 = nullptr;
};

struct llama_v3_kv_cache {
    struct ggml_tensor * k = nullptr;
    struct ggml_tensor * v = nullptr;
    struct ggml_context * ctx = nullptr;
    llama_v3_pinned_buffer buf;
    int n = 0;  // tokens held
    ggml_backend_buffer_t gpu_buf = nullptr;

    ~llama_v3_kv_cache() {
        if (ctx) ggml_free(ctx);
        if (gpu_buf) ggml_backend_buffer_free(gpu_buf);
    }
};

struct llama_v3_model {
    e_model3 type = MODEL_UNKNOWN_3;
    llama_v3_hparams hparams;

    struct ggml_tensor * tok_embeddings = nullptr;
    struct ggml_tensor * norm = nullptr;
    struct ggml_tensor * output = nullptr;
    std::vector<llama_v3_layer> layers;
    int n_gpu_layers = 0;
    llama_v3_placement placement{};

    struct ggml_context * ctx = nullptr;
    llama_v3_pinned_buffer buf;
    std::unique_ptr<llama_v3_mmap> mapping;
    llama_v3_mlock mlock_buf;
    llama_v3_mlock mlock_mmap;
    // Weights that an adapter changed while they lay in the read-only mapping: copies owned here,
    // the tensors point at them.
    mutable std::vector<std::vector<uint8_t>> adapted_data;
    std::vector<std::pair<std::string, struct ggml_tensor *>> tensors_by_name;

    // Weights placed off the CPU: their context and device buffer.
    struct ggml_context * ctx_gpu = nullptr;
    ggml_backend_buffer_t buf_gpu = nullptr;

    // Matrices held in the CPU backend's interleaved (repacked) layout: their records and buffer.
    // A CPU-only model moves them there at its first evaluation, after any adapter was applied.
    mutable ggml_repacked_weights repacked;
    bool repack_on_first_eval = false;
    bool repack_release_source = false;
    mutable std::once_flag repack_once;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;
    llama_v3_vocab vocab;

    ~llama_v3_model() {
        if (ctx) ggml_free(ctx);
        if (ctx_gpu) ggml_free(ctx_gpu);
        if (buf_gpu) ggml_backend_buffer_free(buf_gpu);
    }
};

struct llama_v3_context {
    explicit llama_v3_context(const llama_v3_model & model)
        : model(model), t_load_us(model.t_load_us), t_start_us(model.t_start_us) {}
    ~llama_v3_context() {
        if (galloc) ggml_gallocr_free(galloc);
        if (threadpool) ggml_threadpool_free(threadpool);
        if (sched) ggml_backend_sched_free(sched);
        for (ggml_backend_t b : backends) ggml_backend_free(b);
        if (model_owner) delete &model;
    }

    std::mt19937 rng;
    bool has_evaluated_once = false;
    int64_t t_sample_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_p_eval_us = 0;
    int32_t n_sample = 0;
    int32_t n_eval = 0;
    int32_t n_p_eval = 0;

    const llama_v3_model & model;
    bool model_owner = false;
    int64_t t_load_us;
    int64_t t_start_us;

    llama_v3_kv_cache kv_self;
    std::vector<float> logits;
    bool logits_all = false;
    std::vector<float> embedding;
    std::vector<uint8_t> work_buffer;
    std::vector<float> mask_buffer;  // the causal mask of the last batch, staged for its tensor
    std::vector<ggml_fp16_t> mask_buffer_f16;

    // Tensor records of the evaluation graph (no data; the allocator places the data).
    std::vector<uint8_t> buf_compute;
    ggml_gallocr_t galloc = nullptr;
    struct ggml_threadpool * threadpool = nullptr;
    int threadpool_threads = 0;
    // With weights off the CPU: a scheduler over the GPU and CPU backends.
    ggml_backend_sched_t sched = nullptr;
    std::vector<ggml_backend_t> backends;
};
