// The llama_v3 quantizer: every target type re-read by the project's loader and dequantized with
// today's to_float within a bound per type, the k-quant mixes' per-tensor types (favoured layers,
// the 256 rule and its fallbacks), identical bytes whatever the thread count, the refusals (file
// types, output = input, requantizing, sizes) that leave no output behind, and a quantized file
// that generates through load_model like its F16 source.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <map>
#include <unistd.h>

#include "ggml.h"
#include "host_records.h"
#include "llama-util.h"
#include "llama_v3.h"
#include "llama_writer.h"
#include "qlmk_fixtures.h"

using namespace llama_writer;

namespace {

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

struct read_back {
    llama_v3_hparams hp;
    uint32_t version = 0;
    std::vector<uint8_t> bytes;
    llama_v3_load_tensors_map map;
    std::vector<llama_v3_vocab::token_score> vocab;
};

bool reread(const std::string & path, read_back & r) {
    try {
        llama_v3_file_loader fl(path.c_str(), r.map);
        r.hp = fl.hparams;
        r.version = fl.file_version;
        r.vocab = fl.vocab.id_to_token;
    } catch (const std::exception & e) {
        ADD_FAILURE() << e.what();
        return false;
    }
    return qlmk_fixtures::read_bytes(path, r.bytes);
}

std::vector<float> dequant(const read_back & r, const llama_v3_load_tensor & lt) {
    size_t n = 1;
    for (uint32_t d : lt.ne) n *= d;
    std::vector<float> out(n);
    const uint8_t * p = r.bytes.data() + lt.file_off;
    if (lt.type == GGML_TYPE_F32) memcpy(out.data(), p, n * 4);
    else ggml_get_type_traits(lt.type)->to_float(p, out.data(), (int64_t)n);
    return out;
}

double rel_rms(const std::vector<float> & a, const std::vector<float> & ref) {
    double e = 0, s = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        e += (double(a[i]) - ref[i]) * (double(a[i]) - ref[i]);
        s += double(ref[i]) * ref[i];
    }
    return std::sqrt(e / std::max(s, 1e-30));
}

shape shape256(uint32_t layers) {
    shape s;
    s.n_vocab = 512;
    s.n_embd = 256;
    s.n_mult = 256;  // n_ff 768
    s.n_head = 4;
    s.n_rot = 64;
    s.n_layer = layers;
    return s;
}

struct QuantizeTest : ::testing::Test {
    qlmk_fixtures::TempDir dir{"llamaquant"};
    void SetUp() override { llama_v3_log_set(capture_log, nullptr); }
    void TearDown() override { llama_v3_log_set(nullptr, nullptr); }
    int quantize(const std::string & in, const std::string & out, int ftype, int threads = 2, bool requant = false,
                 bool output = true) {
        llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
        p.nthread = threads;
        p.ftype = (llama_v3_ftype)ftype;
        p.allow_requantize = requant;
        p.quantize_output_tensor = output;
        g_log.clear();
        return llama_v3_model_quantize(in.c_str(), out.c_str(), &p);
    }
    bool exists(const std::string & p) { return access(p.c_str(), F_OK) == 0; }
    size_t files_in_dir() {
        size_t n = 0;
        if (DIR * d = opendir(dir.path().c_str())) {
            while (dirent * e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
};

}  // namespace

// Every target: header, vocabulary and per-tensor types, and values within a bound per type.
TEST_F(QuantizeTest, EveryTargetReadsBackWithinItsBound) {
    const model m = random_model(shape256(1), 3, 0.2f);
    const std::string in = dir.file("f32.bin");
    ASSERT_TRUE(write(in, model_file(m, 4, 0, 0)));
    struct Case {
        int ftype;
        ggml_type base;
        ggml_type wv, wo, other;
        double bound;
    };
    const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q2 = GGML_TYPE_Q2_K, Q3 = GGML_TYPE_Q3_K,
                    Q4 = GGML_TYPE_Q4_K, Q5 = GGML_TYPE_Q5_K, Q6 = GGML_TYPE_Q6_K;
    const std::vector<Case> cases = {
        {0, F32, F32, F32, F32, 0.0},
        {1, F16, F16, F16, F16, 1e-3},
        {2, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, 0.12},
        {3, GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, 0.12},
        {7, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 0.01},
        {8, GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, 0.06},
        {9, GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, 0.06},
        {10, Q2, Q4, Q4, Q2, 0.45},
        {11, Q3, Q3, Q3, Q3, 0.25},
        {12, Q3, Q4, Q4, Q3, 0.25},
        {13, Q3, Q5, Q5, Q3, 0.25},
        {14, Q4, Q4, Q4, Q4, 0.12},
        {15, Q4, Q6, Q4, Q4, 0.12},  // one layer: layer 0 is favoured
        {16, Q5, Q5, Q5, Q5, 0.06},
        {17, Q5, Q6, Q5, Q5, 0.06},
        {18, Q6, Q6, Q6, Q6, 0.03},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "ftype " << c.ftype);
        const std::string out = dir.file("q" + std::to_string(c.ftype) + ".bin");
        ASSERT_EQ(quantize(in, out, c.ftype), 0) << g_log;
        read_back r;
        ASSERT_TRUE(reread(out, r));
        EXPECT_EQ(r.version, (uint32_t)LLAMA_V3_FORMAT_GGJT_V3);
        EXPECT_EQ((int)r.hp.ftype, c.ftype);
        EXPECT_EQ(r.hp.n_embd, 256u);
        ASSERT_EQ(r.vocab.size(), m.vocab.size());
        EXPECT_EQ(r.vocab[300].tok, m.vocab[300].text);
        EXPECT_EQ(r.vocab[300].score, m.vocab[300].score);
        ASSERT_EQ(r.map.tensors.size(), m.weights.size());
        for (const llama_v3_load_tensor & lt : r.map.tensors) {
            const weight & w = m.get(lt.name);
            ggml_type want = c.other;
            if (w.ne.size() == 1) want = F32;
            else if (lt.name == "output.weight") want = c.ftype == 0 ? F32 : Q6;  // any quantized run
            else if (lt.name.find("attention.wv") != std::string::npos || lt.name.find("w2.weight") != std::string::npos)
                want = c.wv;
            else if (lt.name.find("attention.wo") != std::string::npos) want = c.wo;
            EXPECT_EQ(lt.type, want) << lt.name;
            const double err = rel_rms(dequant(r, lt), w.values);
            double bound = c.bound;
            if (lt.type == Q6) bound = 0.03;
            if (lt.type == Q4 || lt.type == Q5) bound = std::max(bound, 0.12);
            EXPECT_LE(err, bound) << lt.name << " " << ggml_type_name(lt.type);
        }
        if (c.ftype == 8) {
            // Without quantize_output, output.weight stays as the input holds it.
            ASSERT_EQ(quantize(in, out, c.ftype, 3, false, false), 0) << g_log;
            read_back r2;
            ASSERT_TRUE(reread(out, r2));
            EXPECT_EQ(r2.map.tensors[r2.map.name_to_idx.at("output.weight")].type, F32);
            EXPECT_EQ(r2.map.tensors[r2.map.name_to_idx.at("layers.0.attention.wq.weight")].type, GGML_TYPE_Q5_0);
            ASSERT_EQ(quantize(in, out, c.ftype), 0) << g_log;
        }
        // The histogram is printed for the classic types only.
        EXPECT_EQ(g_log.find("_internal: hist: ") != std::string::npos, c.ftype >= 2 && c.ftype <= 9) << g_log;
    }
}

// Favoured layers of the medium k-quant mixes on 8 layers (0, 3, 6, 7), and identical bytes with 1
// and 4 threads (an F16 input converted on threads too).
TEST_F(QuantizeTest, FavouredLayersAndThreads) {
    const model m = random_model(shape256(8), 4, 0.2f);
    const std::string in = dir.file("f16.bin");
    ASSERT_TRUE(write(in, model_file(m, 4, 1, 1)));
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    ASSERT_EQ(quantize(in, a, 15, 1), 0) << g_log;
    ASSERT_EQ(quantize(in, b, 15, 4), 0) << g_log;
    std::vector<uint8_t> ba, bb;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(a, ba));
    ASSERT_TRUE(qlmk_fixtures::read_bytes(b, bb));
    EXPECT_TRUE(ba == bb);
    read_back r;
    ASSERT_TRUE(reread(a, r));
    for (int i = 0; i < 8; ++i) {
        const bool fav = i == 0 || i == 3 || i == 6 || i == 7;
        for (const char * kind : {"attention.wv.weight", "feed_forward.w2.weight"}) {
            const std::string name = "layers." + std::to_string(i) + "." + kind;
            const auto & lt = r.map.tensors[r.map.name_to_idx.at(name)];
            EXPECT_EQ(lt.type, fav ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K) << name;
        }
    }
}

TEST_F(QuantizeTest, RefusalsLeaveNoOutput) {
    const model m = random_model(shape{}, 5, 0.2f);  // n_embd 64, n_vocab 300: not multiples of 256
    const std::string in = dir.file("tiny.bin");
    ASSERT_TRUE(write(in, model_file(m, 4, 0, 0)));
    const std::string out = dir.file("out.bin");
    const size_t files = files_in_dir();
    for (int ft : {4, 5, 6, 19, -1}) {
        EXPECT_EQ(quantize(in, out, ft), 1) << ft;
        EXPECT_NE(g_log.find("invalid output file type"), std::string::npos);
    }
    // k-quants: tok_embeddings falls back to Q4_0, output to F16, the next matrix fails the run.
    EXPECT_EQ(quantize(in, out, 14), 1);
    EXPECT_NE(g_log.find("Tensor sizes 64 x 300 are not divisible by 256"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("Q4_0 will be used for this tensor instead."), std::string::npos);
    EXPECT_NE(g_log.find("F16 will be used for this tensor instead."), std::string::npos);
    EXPECT_NE(g_log.find("Unsupported tensor size encountered"), std::string::npos);
    // Requantizing a Q8_0 file is refused unless allowed.
    const std::string q8 = dir.file("q8.bin");
    ASSERT_TRUE(write(q8, model_file(m, 4, 8, 7)));
    EXPECT_EQ(quantize(q8, out, 2), 1);
    EXPECT_NE(g_log.find("requantizing from type q8_0 is disabled"), std::string::npos) << g_log;
    // The output may not be the input; the input stays intact.
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(in, before));
    EXPECT_EQ(quantize(in, in, 2), 1);
    EXPECT_NE(g_log.find("is the input file"), std::string::npos);
    ASSERT_TRUE(qlmk_fixtures::read_bytes(in, after));
    EXPECT_TRUE(before == after);
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(files_in_dir(), files + 1);  // only q8.bin was added
    EXPECT_EQ(quantize(in, dir.file("no/such/dir.bin"), 2), 1);
    EXPECT_NE(g_log.find("failed to open"), std::string::npos);
    // A quantized file before ggjt v3 holds blocks of another layout.
    const std::string old = dir.file("v2.bin");
    ASSERT_TRUE(write(old, model_file(m, 3, 8, 7)));
    EXPECT_EQ(quantize(old, out, 7, 2, true), 1);
    EXPECT_NE(g_log.find("not today's blocks"), std::string::npos) << g_log;
    // Requantizing when allowed works (Q8_0 to Q4_0).
    EXPECT_EQ(quantize(q8, out, 2, 2, true), 0) << g_log;
}

// Rows that are not whole blocks of the target type stay unquantized and the file still loads.
// The temporary output is created afresh beside the destination: a link planted under a name the
// writer could have chosen (the destination plus the process id) is never followed.
TEST_F(QuantizeTest, TemporaryOutputFollowsNoPlantedLink) {
    const model m = random_model(shape{}, 5, 0.2f);
    const std::string in = dir.file("tiny.bin");
    ASSERT_TRUE(write(in, model_file(m, 4, 0, 0)));
    const std::string out = dir.file("out.bin"), victim = dir.file("victim.txt");
    ASSERT_TRUE(qlmk_fixtures::write_bytes(victim, {'k', 'e', 'e', 'p'}));
    const std::string planted = out + ".tmp" + std::to_string((long)getpid());
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    EXPECT_EQ(quantize(in, out, 7), 0) << g_log;
    std::vector<uint8_t> kept;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(victim, kept));
    EXPECT_EQ(kept, (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(exists(out));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u) << "the output keeps the usual permissions";
}

TEST_F(QuantizeTest, RowsOfPartialBlocksStay) {
    shape s;
    s.n_embd = 48;
    s.n_head = 4;
    s.n_rot = 12;
    s.n_mult = 16;  // n_ff 128
    const model m = random_model(s, 6, 0.2f);
    const std::string in = dir.file("odd.bin"), out = dir.file("odd-q4.bin");
    ASSERT_TRUE(write(in, model_file(m, 4, 0, 0)));
    ASSERT_EQ(quantize(in, out, 2), 0) << g_log;
    read_back r;
    ASSERT_TRUE(reread(out, r));
    EXPECT_EQ(r.map.tensors[r.map.name_to_idx.at("layers.0.attention.wq.weight")].type, GGML_TYPE_F32);
    EXPECT_EQ(r.map.tensors[r.map.name_to_idx.at("layers.0.feed_forward.w2.weight")].type, GGML_TYPE_Q4_0);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 8;
    llama_v3_context * ctx = llama_v3_init_from_file(out.c_str(), p);
    ASSERT_NE(ctx, nullptr) << g_log;
    const int t[2] = {1, 2};
    EXPECT_EQ(llama_v3_eval(ctx, t, 2, 0, 1), 0);
    llama_v3_free(ctx);
}

// A Q8_0 file made from an F16 one starts the same greedy text through load_model.
TEST_F(QuantizeTest, QuantizedFileGeneratesLikeItsSource) {
    using namespace qlmk_test;
    shape s;
    s.n_vocab = 600;
    const model m = random_model(s, 21, 0.2f);
    const std::string f16 = dir.file("src-f16.bin"), q8 = dir.file("src-q8.bin");
    ASSERT_TRUE(write(f16, model_file(m, 4, 1, 1)));
    ASSERT_EQ(quantize(f16, q8, 7), 0) << g_log;
    auto greedy = [&](const std::string & path) {
        LoadRequest req(path, 64);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text = "(load failed)";
        if (load_model(req.build())) {
            GenRequest g("Hello world, the truth", 4);
            text = g.run();
        }
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return text;
    };
    const std::string a = greedy(f16);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(greedy(q8), a);
}

// ---- llama_v2 --------------------------------------------------------------------------------

#include "ggml_v2-quants.h"
#include "llama_v2.h"

namespace {

void v2_dequant(ggml_v2_type t, const uint8_t * p, float * out, int n) {
    switch (t) {
        case GGML_V2_TYPE_Q4_0: ggml_v2_dequantize_row_q4_0(p, out, n); break;
        case GGML_V2_TYPE_Q4_1: ggml_v2_dequantize_row_q4_1(p, out, n); break;
        case GGML_V2_TYPE_Q5_0: ggml_v2_dequantize_row_q5_0(p, out, n); break;
        case GGML_V2_TYPE_Q5_1: ggml_v2_dequantize_row_q5_1(p, out, n); break;
        case GGML_V2_TYPE_Q8_0: ggml_v2_dequantize_row_q8_0(p, out, n); break;
        default: memcpy(out, p, (size_t)n * 4); break;
    }
}

}  // namespace

// Every llama_v2 target re-read by the llama_v2 loader as a 'ggjt' v2 file (the newer layout) and
// dequantized within its bound; the refused types; identical bytes with 1 and 4 threads; and a
// Q8_0 file that generates through load_model like its F16 source.
TEST_F(QuantizeTest, V2TargetsLoadAndGenerate) {
    shape s;
    s.n_vocab = 600;
    const model m = random_model(s, 23, 0.2f);
    const std::string f32 = dir.file("v2-f32.bin"), f16 = dir.file("v2-f16.bin");
    ASSERT_TRUE(write(f32, model_file(m, 3, 0, 0)));
    ASSERT_TRUE(write(f16, model_file(m, 3, 1, 1)));
    struct Case {
        int ftype;
        ggml_v2_type type;
        double bound;
    };
    for (const Case & c : {Case{2, GGML_V2_TYPE_Q4_0, 0.12}, Case{3, GGML_V2_TYPE_Q4_1, 0.12},
                           Case{7, GGML_V2_TYPE_Q8_0, 0.01}, Case{8, GGML_V2_TYPE_Q5_0, 0.06},
                           Case{9, GGML_V2_TYPE_Q5_1, 0.06}}) {
        SCOPED_TRACE(c.ftype);
        const std::string out = dir.file("v2q" + std::to_string(c.ftype) + ".bin");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = llama_v2_model_quantize(f32.c_str(), out.c_str(), c.ftype, 2);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(qlmk_fixtures::read_bytes(out, bytes));
        testing::internal::CaptureStderr();
        llama_v2_model_loader ml(out, false, false);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ml.file_loaders[0]->file_version, LLAMA_V2_FORMAT_GGJT_V2);
        EXPECT_EQ((int)ml.file_loaders[0]->hparams.ftype, c.ftype);
        for (const llama_v2_load_tensor & lt : ml.tensors_map.tensors) {
            const weight & w = m.get(lt.name);
            EXPECT_EQ(lt.type, w.ne.size() == 2 ? c.type : GGML_V2_TYPE_F32) << lt.name;
            std::vector<float> back(w.values.size());
            v2_dequant(lt.type, bytes.data() + lt.shards[0].file_off, back.data(), (int)back.size());
            EXPECT_LE(rel_rms(back, w.values), lt.type == GGML_V2_TYPE_F32 ? 0.0 : c.bound) << lt.name;
        }
    }
    for (int ft : {0, 1, 4, 5, 6}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_model_quantize(f32.c_str(), dir.file("no.bin").c_str(), ft, 1), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid output file type"), std::string::npos);
    }
    EXPECT_FALSE(exists(dir.file("no.bin")));
    // Threads: the same bytes.
    const std::string a = dir.file("v2a.bin"), b = dir.file("v2b.bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_model_quantize(f16.c_str(), a.c_str(), 7, 1), 0);
    EXPECT_EQ(llama_v2_model_quantize(f16.c_str(), b.c_str(), 7, 4), 0);
    EXPECT_EQ(llama_v2_model_quantize(f16.c_str(), f16.c_str(), 7, 4), 1);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> ba, bb;
    ASSERT_TRUE(qlmk_fixtures::read_bytes(a, ba));
    ASSERT_TRUE(qlmk_fixtures::read_bytes(b, bb));
    EXPECT_TRUE(ba == bb);

    using namespace qlmk_test;
    auto greedy = [&](const std::string & path) {
        LoadRequest req(path, 64);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text = "(load failed)";
        if (load_model(req.build())) {
            GenRequest g("Hello world, the truth", 4);
            text = g.run();
        }
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return text;
    };
    const std::string src = greedy(f16);
    EXPECT_NE(src, "(load failed)");
    EXPECT_EQ(greedy(a), src);
}
