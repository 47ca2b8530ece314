// The CUDA build on a machine without a usable device: the library loads with the CUDA runtime,
// every model family loads with GPU layers asked for, prints its no-GPU notice once, and generates
// on the CPU the same text as with no GPU layers.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gpt_writer.h"
#include "host_records.h"
#include "llama_writer.h"
#include "neox_mpt_writer.h"
#include "qlmk_fixtures.h"
#include "rwkv_writer.h"

using namespace qlmk_test;

namespace {

bool device_present() {
    int n = 0;
    const bool ok = cudaGetDeviceCount(&n) == cudaSuccess && n > 0;
    cudaGetLastError();
    return ok;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// What the dependency's CUDA backend prints once when it finds no usable device.
const char * kLibraryNotice = "ggml_cuda_init: failed to initialize CUDA";

struct Console {
    std::string out, err;
    std::string both() const { return out + err; }
};

bool load(const std::string & path, int forced, int ctx, int gpu_layers, const std::string & prefix, Console & c) {
    LoadRequest req(path, ctx);
    req.rec.forced_format = forced;
    req.rec.gpu_layer_count = gpu_layers;
    req.prefix = prefix;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(req.build());
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return ok;
}

std::string run(const std::string & prompt, int n, int ctx, int * status) {
    GenRequest g(prompt, n);
    g.rec.context_limit = ctx;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string text = g.run(status);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return text;
}

// One model of a family: how it is written, how it is loaded and prompted, and the line its load
// prints when GPU layers are asked for and no device is there (nullptr: none).
struct Family {
    const char * name;
    std::function<bool(const std::string & path)> write;  // empty: `path` is a file of the tree
    std::string path;
    int forced = 0;
    int ctx = 128;
    std::string prompt;
    std::string prefix;
    const char * notice;
};

std::vector<Family> families(const qlmk_fixtures::TempDir & dir) {
    std::vector<Family> f;
    // GGUF: the dependency places every layer on the CPU without a line of its own.
    f.push_back({"gguf", {}, builtin_model(), 0, 256, "It is a truth universally acknowledged", "", nullptr});

    // llama_v2: a GGJT version 2 file (format 4, the newer nibble layout, whose layers can move).
    f.push_back({"llama_v2",
                 [](const std::string & p) {
                     llama_writer::shape s;
                     s.n_vocab = 32000, s.n_embd = 32, s.n_mult = 16, s.n_head = 4, s.n_rot = 8, s.n_layer = 2;
                     return llama_writer::write(p, llama_writer::model_file(llama_writer::random_model(s, 44, 0.3f), 3, 0, 0));
                 },
                 dir.file("llama_v2.bin"), 0, 256, "Hello world, the truth", "",
                 "no usable GPU: all 2 layers stay on the CPU"});

    // llama_v3: a GGJT version 3 file with Q8_0 matrices.
    f.push_back({"llama_v3",
                 [](const std::string & p) {
                     llama_writer::shape s;
                     s.n_vocab = 600;
                     return llama_writer::write(p, llama_writer::model_file(llama_writer::random_model(s, 21, 0.2f), 4, 8, 7));
                 },
                 dir.file("llama_v3.bin"), 0, 128, "Hello world, the truth", "",
                 "no GPU is available; the CPU runs all 2 layers"});

    // GPT-J and GPT-2 of the third generation (the one with a GPU placement).
    const std::vector<std::string> front = {"t1", " t2", " t3", "t", "1", "2", "3", " "};
    f.push_back({"gptj",
                 [front](const std::string & p) {
                     gpt_fixtures::gpt_write_options o;
                     o.generation = 3, o.weights = gpt_fixtures::enc::Q8_0, o.vocab_front = front;
                     gpt_fixtures::gptj_shape s;
                     s.n_vocab = 50400, s.n_embd = 32, s.n_layer = 2, s.n_ctx = 128;
                     return gpt_fixtures::write_gptj(p, s, o);
                 },
                 dir.file("gptj.bin"), 0, 64, "t1 t2 t3", "", "no GPU device is available; all 2 layers stay on the CPU"});
    f.push_back({"gpt2",
                 [front](const std::string & p) {
                     gpt_fixtures::gpt_write_options o;
                     o.generation = 3, o.weights = gpt_fixtures::enc::F16, o.vocab_front = front;
                     gpt_fixtures::gpt2_shape s;
                     s.n_vocab = 50257, s.n_embd = 32, s.n_layer = 2, s.n_ctx = 128;
                     return gpt_fixtures::write_gpt2(p, s, o);
                 },
                 dir.file("gpt2.bin"), 0, 64, "t1 t2 t3", "", "no GPU device is available; all 2 layers stay on the CPU"});

    // GPT-NeoX detected as format 405, MPT as 500.
    f.push_back({"neox",
                 [](const std::string & p) {
                     neox_mpt_fx::NeoxParams np;
                     np.store = neox_mpt_fx::Store::F16, np.weight_std = 0.3f;
                     const neox_mpt_fx::Model m = neox_mpt_fx::make_neox(np);
                     return neox_mpt_fx::write_legacy(p, m, neox_mpt_fx::neox_header(m, 8, 1));
                 },
                 dir.file("neox.bin"), 0, 64, "the cat sat on the mat", "", "no GPU device is available; all 2 layers stay on the CPU"});
    f.push_back({"mpt",
                 [](const std::string & p) {
                     neox_mpt_fx::MptParams mp;
                     mp.weight_std = 0.3f;
                     const neox_mpt_fx::Model m = neox_mpt_fx::make_mpt(mp);
                     return neox_mpt_fx::write_legacy(p, m, neox_mpt_fx::mpt_header(m, 0));
                 },
                 dir.file("mpt.bin"), 500, 64, "the cat sat on the mat", "", "no GPU device is available; all 2 layers stay on the CPU"});

    // RWKV of version 101 (format 301) with the vocabulary files of the tree.
    f.push_back({"rwkv",
                 [](const std::string & p) {
                     rwkv_fixtures::model_spec s;
                     s.n_vocab = 50277, s.n_embed = 32, s.n_layer = 2;
                     s.matrix_type = s.emb_head_type = rwkv_fixtures::CODE_Q8_0;
                     s.seed = 11;
                     return rwkv_fixtures::write_model(p, rwkv_fixtures::random_model(s));
                 },
                 dir.file("rwkv.bin"), 0, 512, "The quick brown fox jumps over the lazy dog.",
                 std::string(QLMK_SOURCE_DIR) + "/models/",
                 "GPU offload of RWKV layers is not available in this build; all layers stay on the CPU."});
    return f;
}

}  // namespace

// The library is linked with the CUDA runtime and cuBLAS: a build that quietly left them out would
// be a CPU build under the CUDA variant's name.
TEST(CudaVariant, LibraryLoadsWithTheCudaRuntime) {
    void * h = dlopen(QLMK_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "load_model"), nullptr);
    EXPECT_NE(dlsym(h, "generate"), nullptr);
    std::vector<std::string> libs;
    dl_iterate_phdr(
        [](dl_phdr_info * info, size_t, void * data) {
            if (info->dlpi_name) static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &libs);
    auto loaded = [&](const char * stem) {
        for (const std::string & l : libs) {
            if (l.find(stem) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(loaded("libcudart.so"));
    EXPECT_TRUE(loaded("libcublas.so"));
    dlclose(h);
}

TEST(CudaVariant, EveryFamilyGeneratesOnTheCpuWithGpuLayersAsked) {
    if (device_present()) GTEST_SKIP() << "a CUDA device is present: the layers go to it";
    qlmk_fixtures::TempDir dir("cudavar");
    std::string consoles;
    for (const Family & fam : families(dir)) {
        SCOPED_TRACE(fam.name);
        if (fam.write) {
            ASSERT_TRUE(fam.write(fam.path));
        }

        Console cpu, gpu;
        ASSERT_TRUE(load(fam.path, fam.forced, fam.ctx, 0, fam.prefix, cpu)) << cpu.both();
        int status = 0;
        const std::string expected = run(fam.prompt, 8, fam.ctx, &status);
        ASSERT_EQ(status, 1);
        ASSERT_FALSE(expected.empty());

        ASSERT_TRUE(load(fam.path, fam.forced, fam.ctx, 99, fam.prefix, gpu)) << gpu.both();
        if (fam.notice) {
            EXPECT_EQ(count_of(gpu.both(), fam.notice), 1u) << gpu.out << "\n--- stderr\n" << gpu.err;
            EXPECT_EQ(count_of(cpu.both(), fam.notice), 0u) << cpu.both();
        }
        consoles += cpu.both() + gpu.both();
        const std::string text = run(fam.prompt, 8, fam.ctx, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(get_last_token_count(), 8);
        EXPECT_EQ(text, expected);
    }
    // The library's notice comes once per process, at the first load (or before this test).
    EXPECT_LE(count_of(consoles, kLibraryNotice), 1u);
}

#ifdef QLMK_RUN_EXE
// The host program loads the library, which prints its one notice, and writes the greedy text of
// the built-in model with every layer asked for on the GPU.
TEST(CudaVariant, HostProgramPrintsTheNoticeOnceAndGeneratesOnTheCpu) {
    if (device_present()) GTEST_SKIP() << "a CUDA device is present";
    qlmk_fixtures::TempDir dir("cudarun");
    const std::string cmd = std::string(QLMK_RUN_EXE) + " --n 8 --gpu-layers 99 --top-k 1 --rep-pen 1 --seed 1 >" +
                            dir.file("out.txt") + " 2>" + dir.file("err.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> out, err;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("out.txt"), out));
    ASSERT_TRUE(qlmk_fixtures::read_bytes(dir.file("err.txt"), err));
    const std::string text(out.begin(), out.end()), console(err.begin(), err.end());
    EXPECT_EQ(count_of(text + console, kLibraryNotice), 1u) << console;
    // the dependency's CUDA backend is in the library
    EXPECT_NE(console.find("System Info: CUDA :"), std::string::npos) << console;
    EXPECT_NE(console.find("tokens generated:  8\n"), std::string::npos) << console;
    // the model's greedy continuation, as the CPU build writes it
    EXPECT_EQ(text.rfind("It is a truth universally acknowledged. I have been a most un", 0), 0u) << text;
}
#endif
