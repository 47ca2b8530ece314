// libFuzzer target of the 'ggla' LoRA adapter reader: the bytes are applied as an adapter to a
// tiny llama_v3 model (memory map on) and, on odd lengths, to a llama_v2 context of the same
// weights. With QLMK_WRITE_SEEDS=<dir> in the environment it writes a few valid adapters there and
// exits (the seed corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "llama_v2.h"
#include "llama_v3.h"
#include "llama_writer.h"

static void quiet_log(llama_v3_log_level, const char *, void *) {}

struct models {
    llama_v3_context * v3 = nullptr;
    llama_v2_context * v2 = nullptr;
};

static const models & loaded() {
    static models m = [] {
        models r;
        llama_v3_log_set(quiet_log, nullptr);
        llama_writer::shape s;
        s.n_vocab = 260;
        s.n_embd = 32;
        s.n_head = 2;
        s.n_rot = 16;
        s.n_mult = 32;
        s.n_layer = 1;
        const llama_writer::model mm = llama_writer::random_model(s, 1);
        const std::string p3 = "/tmp/fuzz_llama_lora_v3." + std::to_string(getpid()) + ".bin";
        const std::string p2 = "/tmp/fuzz_llama_lora_v2." + std::to_string(getpid()) + ".bin";
        llama_writer::write(p3, llama_writer::model_file(mm, 4, 0, 0));
        llama_writer::write(p2, llama_writer::model_file(mm, 3, 0, 0));
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 8;
        r.v3 = llama_v3_init_from_file(p3.c_str(), p);
        llama_v2_context_params q = llama_v2_context_default_params();
        q.n_ctx = 8;
        q.progress = [](float, void *) {};
        r.v2 = llama_v2_init_from_file(p2.c_str(), q);
        unlink(p3.c_str());
        unlink(p2.c_str());
        if (!r.v3 || !r.v2) abort();
        return r;
    }();
    return m;
}

static void put32(std::vector<uint8_t> & b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

static void add_record(std::vector<uint8_t> & b, const std::string & name, uint32_t k, uint32_t rows) {
    put32(b, 2);
    put32(b, (uint32_t)name.size());
    put32(b, 0);
    put32(b, k);
    put32(b, rows);
    b.insert(b.end(), name.begin(), name.end());
    while (b.size() % 32) b.push_back(0);
    for (uint32_t i = 0; i < k * rows; ++i) {
        const float f = 0.01f * float(int(i % 7) - 3);
        uint8_t w[4];
        memcpy(w, &f, 4);
        b.insert(b.end(), w, w + 4);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char * dir = getenv("QLMK_WRITE_SEEDS");
    if (!dir) return 0;
    const std::string d(dir);
    std::vector<uint8_t> h;
    put32(h, 0x67676c61u);
    put32(h, 1);
    put32(h, 4);
    put32(h, 8);
    auto save = [&](const std::string & name, const std::vector<uint8_t> & b) {
        FILE * f = fopen((d + "/" + name).c_str(), "wb");
        if (f) {
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        }
    };
    save("header.ggla", h);
    std::vector<uint8_t> one = h;
    add_record(one, "layers.0.attention.wq.weight.loraA", 2, 32);
    add_record(one, "layers.0.attention.wq.weight.loraB", 2, 32);
    save("one-pair.ggla", one);
    std::vector<uint8_t> two = h;
    add_record(two, "output.weight.loraB", 1, 260);
    add_record(two, "layers.0.feed_forward.w2.weight.loraC", 1, 4);
    add_record(two, "output.weight.loraA", 1, 32);
    save("b-first.ggla", two);
    exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_llama_lora." + std::to_string(getpid()) + ".ggla";
    const models & m = loaded();
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    llama_v3_apply_lora_from_file(m.v3, path.c_str(), nullptr, 1);
    if (size & 1) {
        llama_v2_apply_lora_from_file(m.v2, path.c_str(), nullptr, 1);
    }
    return 0;
}
