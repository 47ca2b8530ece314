// Writes the seed corpus of fuzz_llama_v2 (tests/fuzz/corpus/fuzz_llama_v2/): one tiny model per
// file generation, F32 and 4-bit blocks in the layout of the format, and a file of two parts' first.
// Usage: seeds_llama_v2 <output directory>
#include <cstdio>
#include <string>

#include "llama_v2_test_util.h"
#include "llama_writer.h"

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    llama_writer::shape s;
    s.n_vocab = 259;
    s.n_embd = 32;
    s.n_mult = 16;
    s.n_head = 2;
    s.n_rot = 16;
    s.n_layer = 1;
    struct Seed {
        const char * name;
        int format_version;
        ggml_v2_type type;
        uint32_t ftype;
    } seeds[] = {
        {"ggml-f32", 0, GGML_V2_TYPE_F32, 0},   {"ggmf-f16", 1, GGML_V2_TYPE_F16, 1},
        {"ggjt1-q4_0", 2, GGML_V2_TYPE_Q4_0, 2}, {"ggjt1-q4_2", 2, GGML_V2_TYPE_Q4_2, 5},
        {"ggjt2-q4_0", 3, GGML_V2_TYPE_Q4_0, 2}, {"ggjt2-q5_1", 3, GGML_V2_TYPE_Q5_1, 9},
        {"ggjt3-q8_0", 4, GGML_V2_TYPE_Q8_0, 7},
    };
    int status = 0;
    for (const Seed & sd : seeds) {
        llama_writer::model m = llama_writer::random_model(s, 1);
        SetQuantsUnshuffled(sd.format_version == 3);
        llama_writer::file f = llama_v2_test::v2_file(m, sd.format_version, sd.type, sd.ftype);
        if (!llama_writer::write(dir + "/" + sd.name + ".bin", f)) status = 1;
        if (sd.format_version == 1) {
            // part 0 of a two-part model: its second part is missing
            const auto parts = llama_writer::split_parts(llama_v2_test::v2_file(m, 1, GGML_V2_TYPE_F32, 0), 2);
            if (!llama_writer::write(dir + "/ggmf-part0.bin", parts[0])) status = 1;
        }
    }
    return status;
}
