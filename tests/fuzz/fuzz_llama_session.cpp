// libFuzzer target of the llama_v3 session-file loader and the state setter: the bytes are loaded
// as a session file into a context of a tiny model, and set as a state blob of their own length.
// With QLMK_WRITE_SEEDS=<dir> in the environment it writes a few valid session files there and
// exits (the seed corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "llama_v3.h"
#include "llama_writer.h"

static void quiet_log(llama_v3_log_level, const char *, void *) {}

static llama_v3_context * context() {
    static llama_v3_context * ctx = [] {
        llama_v3_log_set(quiet_log, nullptr);
        llama_writer::shape s;
        s.n_vocab = 260;
        s.n_embd = 32;
        s.n_head = 2;
        s.n_rot = 16;
        s.n_mult = 32;
        s.n_layer = 1;
        const std::string path = "/tmp/fuzz_llama_session_model." + std::to_string(getpid()) + ".bin";
        llama_writer::write(path, llama_writer::model_file(llama_writer::random_model(s, 1), 4, 0, 0));
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 8;
        p.seed = 1;
        llama_v3_context * c = llama_v3_init_from_file(path.c_str(), p);
        unlink(path.c_str());
        if (!c) abort();
        return c;
    }();
    return ctx;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char * dir = getenv("QLMK_WRITE_SEEDS");
    if (!dir) return 0;
    llama_v3_context * ctx = context();
    const std::vector<int> toks = {1, 7, 9};
    const std::string d(dir);
    llama_v3_save_session_file(ctx, (d + "/fresh.ggsn").c_str(), nullptr, 0);
    llama_v3_eval(ctx, toks.data(), 3, 0, 1);
    llama_v3_save_session_file(ctx, (d + "/three.ggsn").c_str(), toks.data(), toks.size());
    exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = "/tmp/fuzz_llama_session." + std::to_string(getpid()) + ".ggsn";
    llama_v3_context * ctx = context();
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    int ids[16];
    size_t n = 0;
    llama_v3_load_session_file(ctx, path.c_str(), ids, 16, &n);
    // The bytes after a session header, as a blob of exactly their length.
    if (size > 0) {
        std::vector<uint8_t> blob(data, data + size);
        llama_v3_set_state_data_checked(ctx, blob.data(), blob.size());
    }
    return 0;
}
