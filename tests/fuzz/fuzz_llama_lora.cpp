// libFuzzer target of the 'ggla' LoRA adapter reader and its application. The first byte chooses a
// model and a base: its low nibble one of the models (two tiny F32 models written here, and the
// llama_v3 and llama_v2 corpus models of every block type and nibble layout), its high nibble none
// or one of the corpus files as the base (any type, under a model of any type). The other bytes are
// the adapter, applied to a freshly loaded model (so no application builds on an earlier one).
// With QLMK_WRITE_SEEDS=<dir> in the environment it writes a few valid inputs there and exits (the
// seed corpus).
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

namespace {

struct model_file {
    std::string path;
    bool v3;          // llama_v3 (ggjt v3), else llama_v2 (older files)
    bool unshuffled;  // llama_v2: the newer nibble layout ('ggjt' version 2 files)
};

const std::string kV2 = std::string(QLMK_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_llama_v2/";
const std::string kV3 = std::string(QLMK_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_llama_file/";

// The bases: files of every type; the first-byte value 0 in the high nibble is no base.
const char * const kBases[] = {"ggml-f32.bin",   "ggmf-f16.bin",   "ggjt1-q4_0.bin", "ggjt1-q4_2.bin",
                               "ggjt2-q4_0.bin", "ggjt2-q5_1.bin", "ggjt3-q8_0.bin"};
constexpr size_t kBaseCount = sizeof(kBases) / sizeof(kBases[0]);

std::string generated(const char * tag, int format_version) {
    return "/tmp/fuzz_llama_lora_" + std::string(tag) + "." + std::to_string(getpid()) + "." +
           std::to_string(format_version) + ".bin";
}

const std::vector<model_file> & models() {
    static std::vector<model_file> list = [] {
        llama_v3_log_set(quiet_log, nullptr);
        llama_writer::shape s;
        s.n_vocab = 260;
        s.n_embd = 32;
        s.n_head = 2;
        s.n_rot = 16;
        s.n_mult = 32;
        s.n_layer = 1;
        const llama_writer::model mm = llama_writer::random_model(s, 1);
        const std::string p3 = generated("v3", 4), p2 = generated("v2", 3);
        if (!llama_writer::write(p3, llama_writer::model_file(mm, 4, 0, 0)) ||
            !llama_writer::write(p2, llama_writer::model_file(mm, 3, 0, 0))) {
            abort();
        }
        atexit([] {
            unlink(generated("v3", 4).c_str());
            unlink(generated("v2", 3).c_str());
        });
        std::vector<model_file> r = {{p3, true, false}, {p2, false, true}};
        r.push_back({kV3 + "q8_0_v4.bin", true, false});
        r.push_back({kV3 + "f16_v4.bin", true, false});
        for (const char * name : kBases) {
            r.push_back({kV2 + name, false, std::strncmp(name, "ggjt2", 5) == 0});
        }
        return r;
    }();
    return list;
}

void put32(std::vector<uint8_t> & b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void add_record(std::vector<uint8_t> & b, size_t start, const std::string & name, uint32_t k, uint32_t rows) {
    put32(b, 2);
    put32(b, (uint32_t)name.size());
    put32(b, 0);
    put32(b, k);
    put32(b, rows);
    b.insert(b.end(), name.begin(), name.end());
    while ((b.size() - start) % 32) b.push_back(0);  // offsets within the adapter
    for (uint32_t i = 0; i < k * rows; ++i) {
        const float f = 0.01f * float(int(i % 7) - 3);
        uint8_t w[4];
        memcpy(w, &f, 4);
        b.insert(b.end(), w, w + 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char * dir = getenv("QLMK_WRITE_SEEDS");
    if (!dir) return 0;
    const std::string d(dir);
    auto adapter = [](uint8_t selector, int32_t r, int what) {
        std::vector<uint8_t> b = {selector};
        put32(b, 0x67676c61u);
        put32(b, 1);
        put32(b, (uint32_t)r);
        put32(b, 8);
        if (what == 1) {
            add_record(b, 1, "layers.0.attention.wq.weight.loraA", 2, 32);
            add_record(b, 1, "layers.0.attention.wq.weight.loraB", 2, 32);
        } else if (what == 2) {
            add_record(b, 1, "output.weight.loraB", 1, 260);
            add_record(b, 1, "layers.0.feed_forward.w2.weight.loraC", 1, 4);
            add_record(b, 1, "output.weight.loraA", 1, 32);
        }
        return b;
    };
    auto save = [&](const std::string & name, const std::vector<uint8_t> & b) {
        FILE * f = fopen((d + "/" + name).c_str(), "wb");
        if (f) {
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        }
    };
    // Selector: model index | (base index + 1) << 4. Models 0, 1: the generated F32 models; 2
    // q8_0_v4; 3 f16_v4; 4.. the llama_v2 corpus files in the order of kBases.
    save("header.ggla", adapter(0x00, 4, 0));
    save("one-pair.ggla", adapter(0x00, 4, 1));
    save("one-pair-v2.ggla", adapter(0x01, 4, 1));
    save("b-first.ggla", adapter(0x00, 4, 2));
    save("q8_0-model-q5_1-base.ggla", adapter(0x02 | (6 << 4), 4, 1));  // a llama_v3 model, an older base
    save("q5_1-model-q4_0-base.ggla", adapter(0x09 | (3 << 4), 4, 1));  // llama_v2, both layouts
    save("f16-model-q8_0-base.ggla", adapter(0x05 | (7 << 4), 4, 1));
    save("q4_2-model-f32-base.ggla", adapter(0x07 | (1 << 4), 4, 1));
    save("rank-0.ggla", adapter(0x08, 0, 1));
    exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_llama_lora." + std::to_string(getpid()) + ".ggla";
    if (size < 1) return 0;
    const std::vector<model_file> & list = models();
    const model_file & mf = list[(data[0] & 15) % list.size()];
    const size_t base_index = (size_t)(data[0] >> 4) % (kBaseCount + 1);
    const std::string base = base_index ? kV2 + kBases[base_index - 1] : std::string();
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    if (mf.v3) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 8;
        llama_v3_context * ctx = llama_v3_init_from_file(mf.path.c_str(), p);
        if (!ctx) abort();  // the models load on their own
        llama_v3_apply_lora_from_file(ctx, path.c_str(), base.empty() ? nullptr : base.c_str(), 1);
        llama_v3_free(ctx);
    } else {
        SetQuantsUnshuffled(mf.unshuffled);
        llama_v2_context_params q = llama_v2_context_default_params();
        q.n_ctx = 8;
        q.progress = [](float, void *) {};
        llama_v2_context * ctx = llama_v2_init_from_file(mf.path.c_str(), q);
        if (!ctx) abort();
        llama_v2_apply_lora_from_file(ctx, path.c_str(), base.empty() ? nullptr : base.c_str(), 1);
        llama_v2_free(ctx);
    }
    return 0;
}
