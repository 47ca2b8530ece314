// The llama_v3 quantizer: reads a LLaMA legacy file and writes a GGJT version 3 file whose 2-D
// weight matrices are in a smaller block type, with the k-quant mixes' per-tensor rules.
//
// Worker threads claim whole rows (about 16384 elements at a time) so every chunk starts on a row,
// as today's row quantizers require; the histogram of quantized values is counted here from the
// blocks written. The output is written to a temporary file beside the destination and renamed
// over it once complete, so a failed run leaves no partial file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ggml-cpu.h"
#include "llama_v3-internal.h"
#include "llama_v3.h"
#include "staged_output.h"

namespace {

// Turns a LLaMA model file into one whose weight matrices use a chosen ggml block type.
// llama_v3_model_quantize turns exceptions into a return code; the internal function writes header
// and vocabulary, then takes the tensors one at a time: load, choose a type, widen to float,
// quantize, check the size, write the record. Tensors left unquantized skip the middle steps and
// are copied byte for byte. Three buffers are reused from tensor to tensor, so loaded data is
// valid only during its own turn. The type choice needs counts gathered in a pass before the main
// loop.
constexpr int64_t CHUNK_ELEMENTS = 32 * 512;

// Maps a requested file type to the block type most matrices get. An unknown value returns false
// and leaves `out` unset, so the caller must test the result before using it.
bool base_type_of(int ftype, ggml_type & out) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: out = GGML_TYPE_F32; return true;
        case LLAMA_V3_FTYPE_MOSTLY_F16: out = GGML_TYPE_F16; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: out = GGML_TYPE_Q4_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: out = GGML_TYPE_Q4_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: out = GGML_TYPE_Q5_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: out = GGML_TYPE_Q5_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: out = GGML_TYPE_Q8_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: out = GGML_TYPE_Q2_K; return true;
        // The S, M and L mixes share one base type here; they differ only through the per-tensor
        // promotions made later from ftype itself.
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: out = GGML_TYPE_Q3_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: out = GGML_TYPE_Q4_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: out = GGML_TYPE_Q5_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: out = GGML_TYPE_Q6_K; return true;
        default: return false;
    }
}

// A range test on the enum: it relies on ggml numbering the k-quant types consecutively from Q2_K
// to Q6_K.
bool is_k_quant(ggml_type t) { return t >= GGML_TYPE_Q2_K && t <= GGML_TYPE_Q6_K; }

// Picks about half of n tensors for the larger type: the first eighth, the last eighth and every
// third one between. With n = 32 these are 0 to 3, 28 to 31, and 6, 9, 12 up to 27, which makes
// 16.
bool favoured(int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// Histogram of the quantized values of n_blocks blocks, in 16 bins, for the block types whose row
// quantizers used to count them (4-, 5- and 8-bit classic types); the k-quants count nothing.
void count_histogram(ggml_type type, const uint8_t * blocks, int64_t n_blocks, int64_t * hist) {
    // Blocks are walked by their byte size, so `blocks` must point at the start of a block. Bins
    // are added to, not cleared, which lets callers accumulate.
    const size_t bs = ggml_type_size(type);
    for (int64_t b = 0; b < n_blocks; ++b) {
        const uint8_t * p = blocks + b * bs;
        switch (type) {
            case GGML_TYPE_Q4_0:
            case GGML_TYPE_Q4_1: {
                // The packed values follow the block's half-precision header: a scale alone (2
                // bytes) in Q4_0, a scale and a minimum (4 bytes) in Q4_1.
                const uint8_t * qs = p + (type == GGML_TYPE_Q4_0 ? 2 : 4);
                // Sixteen bytes hold 32 values, two per byte, and a 4-bit value is its own bin.
                for (int j = 0; j < 16; ++j) {
                    hist[qs[j] & 15]++;
                    hist[qs[j] >> 4]++;
                }
                break;
            }
            case GGML_TYPE_Q5_0:
            case GGML_TYPE_Q5_1: {
                // The 5-bit blocks put a 32-bit mask between the header and the nibbles; it holds
                // the fifth bit of each of the 32 values.
                const uint8_t * qhp = p + (type == GGML_TYPE_Q5_0 ? 2 : 4);
                uint32_t qh;
                // memcpy because the mask need not be aligned for a uint32_t: in a Q5_0 block it
                // starts at byte 2.
                memcpy(&qh, qhp, 4);
                const uint8_t * qs = qhp + 4;
                for (int j = 0; j < 16; ++j) {
                    // Low nibbles take mask bits 0 to 15 and high nibbles bits 16 to 31. A nibble
                    // of 10 with its mask bit set gives 10 + 16 = 26.
                    const int lo = (qs[j] & 15) | (((qh >> j) & 1) << 4);
                    const int hi = (qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
                    // Halving folds the range 0 to 31 onto the 16 bins, so 26 lands in bin 13.
                    hist[lo >> 1]++;
                    hist[hi >> 1]++;
                }
                break;
            }
            case GGML_TYPE_Q8_0: {
                const int8_t * qs = (const int8_t *)(p + 2);
                // Signed bytes are shifted into 0 to 15: -128 / 16 + 8 = 0 and 127 / 16 + 8 = 15.
                // The division truncates toward zero, so bin 8 covers -15 to 15 and is wider than
                // the others.
                for (int j = 0; j < 32; ++j) hist[qs[j] / 16 + 8]++;
                break;
            }
            // Types without a histogram leave at the first block, and their bins stay zero; the
            // logging later uses that to omit the histogram.
            default: return;
        }
    }
}

// Quantizes nrows rows of n_per_row floats into `out`; returns the bytes written. Threads claim
// whole rows under one mutex and merge their histograms once.
size_t quantize_rows(ggml_type type, const float * f32, uint8_t * out, int64_t nrows, int64_t n_per_row, int nthread,
                     int64_t * hist_cur) {
    const size_t row_size = ggml_row_size(type, n_per_row);
    const int64_t nelements = nrows * n_per_row;
    // At least one row, because a row longer than a chunk would otherwise give zero and the
    // counter would never advance. Rows of 4096 give 4 per chunk; rows of 32000 give 1.
    const int64_t rows_per_chunk = std::max<int64_t>(1, CHUNK_ELEMENTS / n_per_row);
    // Rounded up so a short last chunk is counted: 10 rows at 4 per chunk make 3 chunks.
    const int64_t nchunk = (nrows + rows_per_chunk - 1) / rows_per_chunk;
    const int64_t blocks_per_row = n_per_row / ggml_blck_size(type);
    // With one thread or a single chunk there is nothing to share, so the whole tensor is done in
    // one call without threads or locks.
    if (nthread < 2 || std::min<int64_t>(nthread, nchunk) < 2) {
        const size_t n = ggml_quantize_chunk(type, f32, out, 0, nrows, n_per_row, nullptr);
        count_histogram(type, out, nrows * blocks_per_row, hist_cur);
        return n;
    }
    std::mutex mutex;
    int64_t counter = 0;
    size_t new_size = 0;
    auto compute = [&]() {
        // Each thread counts into its own bins and byte total, so the mutex is not needed while
        // blocks are being quantized.
        int64_t local_hist[16] = {0};
        size_t local_size = 0;
        bool any = false;
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            // Claiming is a read and an advance of the shared counter under the lock, so no two
            // threads get the same rows. The counter may run past nrows; that is the signal to
            // stop.
            const int64_t first = counter;
            counter += rows_per_chunk;
            if (first >= nrows) {
                // The lock is still held here, which is what protects hist_cur and new_size while
                // the totals are merged. It is released when `break` leaves the scope.
                if (any) {
                    for (int j = 0; j < 16; ++j) hist_cur[j] += local_hist[j];
                    new_size += local_size;
                }
                break;
            }
            // Released before the real work; holding it through the quantizing would make the
            // threads run one after another.
            lock.unlock();
            // The last chunk may be short: with 10 rows and 4 per chunk, the claim at row 8 covers
            // 2 rows.
            const int64_t n = std::min(rows_per_chunk, nrows - first);
            // The start is given in elements and both pointers are those of the whole tensor; ggml
            // finds the matching output row from the start. The histogram call below needs the
            // byte offset worked out by hand.
            local_size += ggml_quantize_chunk(type, f32, out, first * n_per_row, n, n_per_row, nullptr);
            count_histogram(type, out + first * row_size, n * blocks_per_row, local_hist);
            any = true;
        }
    };
    // No more threads than chunks, and the calling thread is one of them, so one fewer worker is
    // started.
    const int n_used = (int)std::min<int64_t>(nthread, nchunk);
    std::vector<std::thread> workers;
    workers.reserve(n_used - 1);
    for (int it = 0; it < n_used - 1; ++it) workers.emplace_back(compute);
    compute();
    for (auto & w : workers) w.join();
    (void)nelements;
    return new_size;
}

}  // namespace

// The float copy of an F16 or quantized tensor (64-bit element counts), split over threads by
// whole blocks.
static void llama_v3_convert_tensor_internal(const llama_v3_load_tensor & tensor, std::vector<uint8_t> & output,
                                             int64_t nelements, int nthread) {
    // The buffer only grows. It is kept between tensors, so it may be longer than this tensor
    // needs and its size says nothing about nelements.
    if (output.size() < (size_t)nelements * sizeof(float)) output.resize((size_t)nelements * sizeof(float));
    float * f32_output = (float *)output.data();
    const ggml_type_traits * qtype = ggml_get_type_traits(tensor.type);
    if (ggml_is_quantized(tensor.type)) {
        // ggml leaves to_float empty for types it cannot turn back into floats; calling it
        // unchecked would jump through a null pointer.
        if (qtype->to_float == NULL) {
            throw std::runtime_error(llama_v3_format_string(
                "type %s unsupported for integer quantization: no dequantization available", ggml_type_name(tensor.type)));
        }
    } else if (tensor.type != GGML_TYPE_F16) {
        throw std::runtime_error(
            llama_v3_format_string("cannot dequantize/convert tensor type %s", ggml_type_name(tensor.type)));
    }
    auto convert = [&](const uint8_t * in, float * out, int64_t n) {
        if (tensor.type == GGML_TYPE_F16) ggml_fp16_to_fp32_row((const ggml_fp16_t *)in, out, n);
        else qtype->to_float(in, out, n);
    };
    if (nthread < 2) {
        convert(tensor.data, f32_output, nelements);
        return;
    }
    const int64_t block_size = tensor.type == GGML_TYPE_F16 ? 1 : ggml_blck_size(tensor.type);
    const size_t block_size_bytes = ggml_type_size(tensor.type);
    // The split below hands out whole blocks; a remainder of elements would be dropped without
    // notice.
    LLAMA_V3_ASSERT(nelements % block_size == 0);
    const int64_t nblocks = nelements / block_size;
    const int64_t blocks_per_thread = nblocks / nthread;
    // The last thread takes what the division leaves. 1000 blocks on 16 threads give 62 each and a
    // spare 8, so the last one converts 70. With fewer blocks than threads the last one converts
    // them all.
    const int64_t spare_blocks = nblocks - (blocks_per_thread * nthread);
    std::vector<std::thread> workers;
    int64_t in_buff_offs = 0, out_buff_offs = 0;
    for (int tnum = 0; tnum < nthread; tnum++) {
        const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
        const int64_t thr_elems = thr_blocks * block_size;
        const size_t thr_block_bytes = (size_t)thr_blocks * block_size_bytes;
        const uint8_t * in = tensor.data + in_buff_offs;
        float * out = f32_output + out_buff_offs;
        // in, out and thr_elems are captured by value because they change on the next pass.
        // convert is captured by reference and outlives the threads, which are joined before the
        // function returns.
        workers.emplace_back([=, &convert] { convert(in, out, thr_elems); });
        // The input offset counts bytes and the output offset counts floats, matching the pointer
        // types they are added to.
        in_buff_offs += thr_block_bytes;
        out_buff_offs += thr_elems;
    }
    for (auto & w : workers) w.join();
}

// Does the whole run and reports every failure it detects by throwing. The destination is replaced
// only by the commit at the end, so a throw before that leaves an existing file there as it was.
static void llama_v3_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                             const llama_v3_model_quantize_params * params) {
    ggml_type quantized_type;
    const llama_v3_ftype ftype = params->ftype;
    if (!base_type_of((int)ftype, quantized_type)) {
        throw std::runtime_error(llama_v3_format_string("invalid output file type %d\n", (int)ftype));
    }
    int nthread = params->nthread;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    {
        // Writing over the input would destroy it while it is being read.
        if (same_file(fname_inp.c_str(), fname_out.c_str())) {
            throw std::runtime_error(llama_v3_format_string("the output %s is the input file", fname_out.c_str()));
        }
    }

    // Without mmap the tensor bytes are read into a buffer supplied by the loop below, one tensor
    // at a time.
    std::unique_ptr<llama_v3_model_loader> model_loader(new llama_v3_model_loader(fname_inp, /*use_mmap*/ false));
    const llama_v3_file_loader & fl = *model_loader->file_loader;

    staged_output staged;
    if (!staged.open(fname_out)) {
        throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname_out.c_str(),
                                                        strerror(errno)));
    }
    // Only the temporary path is needed from here on: llama_v3_file opens it again itself, so the
    // handle held by `staged` is closed first.
    staged.close_file();
    const std::string & tmp = staged.temp_path();
    {
        llama_v3_file file(tmp.c_str(), "wb");
        LLAMA_V3_LOG_INFO("llama.cpp: saving model to %s\n", fname_out.c_str());

        file.write_u32(LLAMA_V3_FILE_MAGIC_GGJT);
        file.write_u32(3);
        file.write_u32(fl.hparams.n_vocab);
        file.write_u32(fl.hparams.n_embd);
        file.write_u32(fl.hparams.n_mult);
        file.write_u32(fl.hparams.n_head);
        file.write_u32(fl.hparams.n_layer);
        file.write_u32(fl.hparams.n_rot);
        // The requested type is recorded in place of the input's. It names the mix as a whole;
        // each tensor record carries its own type, which can differ.
        file.write_u32((uint32_t)ftype);

        if (fl.file_version == LLAMA_V3_FORMAT_GGML) {
            LLAMA_V3_LOG_WARN("llama.cpp: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
        }
        // One entry per token in id order: byte length, the bytes without a terminator, then a
        // 4-byte float score. No ids are stored, so the position is the id.
        for (uint32_t i = 0; i < fl.hparams.n_vocab; i++) {
            const auto & ts = fl.vocab.id_to_token[i];
            file.write_u32((uint32_t)ts.tok.size());
            file.write_raw(ts.tok.data(), ts.tok.size());
            float score = ts.score;
            file.write_raw(&score, 4);
        }

        size_t total_size_org = 0;
        size_t total_size_new = 0;
        std::vector<int64_t> hist_all(16, 0);

        // favoured() needs the total number of such tensors to know where the last eighth begins,
        // so they are counted before the first one is written.
        int n_attention_wv = 0, n_feed_forward_w2 = 0;
        for (const auto & lt : model_loader->tensors_map.tensors) {
            if (lt.name.find("attention.wv.weight") != std::string::npos) ++n_attention_wv;
            else if (lt.name.find("feed_forward.w2.weight") != std::string::npos) ++n_feed_forward_w2;
        }
        int i_attention_wv = 0, i_feed_forward_w2 = 0;

        // Declared outside the loop so that their allocations are reused from one tensor to the
        // next.
        std::vector<uint8_t> read_data, work, f32_conv_buf;
        size_t idx = 0;
        for (llama_v3_load_tensor & tensor : model_loader->tensors_map.tensors) {
            // The resize may move the buffer, so tensor.data must be set after it and before the
            // load that fills it.
            read_data.resize(tensor.size);
            tensor.data = read_data.data();
            model_loader->load_data_for(tensor);

            LLAMA_V3_LOG_INFO("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, model_loader->tensors_map.tensors.size(),
                              tensor.name.c_str(), llama_v3_format_tensor_shape(tensor.ne).c_str(),
                              ggml_type_name(tensor.type));

            // This runtime reads only today's block layout: the quantized blocks of an older file
            // would be copied or dequantized as something else.
            if (fl.file_version < LLAMA_V3_FORMAT_GGJT_V3 && ggml_is_quantized(tensor.type)) {
                // F16 and F32 tensors of an older file do not reach this throw, so such a file can
                // still be quantized if none of its tensors is in blocks.
                throw std::runtime_error(llama_v3_format_string(
                    "tensor '%s': the quantized blocks of a file before ggjt v3 are not today's blocks",
                    tensor.name.c_str()));
            }

            // This used to be a regex, but <regex> has an extreme cost to compile times.
            bool quantize = tensor.name.rfind("weight") == tensor.name.size() - 6 && tensor.name.size() >= 6;
            // The length test above is needed because size() - 6 wraps to npos for a five-letter
            // name, which is also what rfind returns for no match. From here on each test can only
            // turn quantizing off; tensors that are not 2-D are copied.
            quantize &= (tensor.ne.size() == 2);
            quantize &= params->quantize_output_tensor || tensor.name != "output.weight";
            // A tensor already in the base type is copied as it is. The comparison comes before
            // the per-tensor rules, so such a tensor is not promoted either.
            quantize &= quantized_type != tensor.type;

            // The defaults describe a plain copy; the quantizing path below replaces all three.
            enum ggml_type new_type = tensor.type;
            const void * new_data = tensor.data;
            size_t new_size = tensor.size;

            if (quantize) {
                new_type = quantized_type;
                // The output matrix gets Q6_K whatever the base type, provided both sides are
                // multiples of 256. 4096 x 32000 qualifies (32000 = 125 * 256); 4096 x 32001 does
                // not and keeps the base type for now.
                if (tensor.name == "output.weight") {
                    const int nx = tensor.ne.at(0), ny = tensor.ne.at(1);
                    if (nx % 256 == 0 && ny % 256 == 0) new_type = GGML_TYPE_Q6_K;
                } else if (tensor.name.find("attention.wv.weight") != std::string::npos) {
                    // The Q2 and Q3 mixes raise all of these tensors by a fixed step, while the Q4
                    // and Q5 M mixes raise only the favoured ones to Q6_K. The S mixes match no
                    // case and keep the base type.
                    if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K) new_type = GGML_TYPE_Q4_K;
                    else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) new_type = GGML_TYPE_Q5_K;
                    else if ((ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M) &&
                             favoured(i_attention_wv, n_attention_wv)) {
                        new_type = GGML_TYPE_Q6_K;
                    }
                    ++i_attention_wv;
                } else if (tensor.name.find("feed_forward.w2.weight") != std::string::npos) {
                    if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K) new_type = GGML_TYPE_Q4_K;
                    else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) new_type = GGML_TYPE_Q5_K;
                    else if ((ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M) &&
                             favoured(i_feed_forward_w2, n_feed_forward_w2)) {
                        new_type = GGML_TYPE_Q6_K;
                    }
                    ++i_feed_forward_w2;
                } else if (tensor.name.find("attention.wo.weight") != std::string::npos) {
                    // These tensors have no Q6_K case, so the Q4 and Q5 mixes leave them at the
                    // base type and no running index is needed.
                    if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K) new_type = GGML_TYPE_Q4_K;
                    else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) new_type = GGML_TYPE_Q5_K;
                }
                // Tests the type chosen so far and not ftype, because the rules above may have
                // changed it.
                if (is_k_quant(new_type)) {
                    const int nx = tensor.ne.at(0), ny = tensor.ne.at(1);
                    if (nx % 256 != 0 || ny % 256 != 0) {
                        LLAMA_V3_LOG_INFO("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", nx,
                                          ny, 256);
                        // Two tensors have a fallback when their shape does not fit, as with a
                        // vocabulary of 32001 (32001 % 256 = 1). For any other tensor the whole
                        // run is given up.
                        if (tensor.name == "output.weight") {
                            new_type = GGML_TYPE_F16;
                            LLAMA_V3_LOG_WARN("F16 will be used for this tensor instead.\n");
                        } else if (tensor.name == "tok_embeddings.weight") {
                            new_type = GGML_TYPE_Q4_0;
                            LLAMA_V3_LOG_WARN("Q4_0 will be used for this tensor instead.\n");
                        } else {
                            throw std::runtime_error("Unsupported tensor size encountered\n");
                        }
                    }
                }
                // Rows that do not hold whole blocks of the new type stay as they are.
                if (tensor.ne.at(0) % ggml_blck_size(new_type) != 0) {
                    LLAMA_V3_LOG_WARN("rows of %u elements are not whole blocks of %s; the tensor stays %s. ",
                                      tensor.ne.at(0), ggml_type_name(new_type), ggml_type_name(tensor.type));
                    // Both must be reset: new_type goes into the tensor record, and clearing
                    // `quantize` sends the tensor down the copy path, where new_data and new_size
                    // still describe the loaded bytes.
                    new_type = tensor.type;
                    quantize = false;
                }
            }

            if (!quantize) {
                LLAMA_V3_LOG_INFO("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
            } else {
                const int64_t nrows = tensor.ne.at(1), n_per_row = tensor.ne.at(0);
                const int64_t nelements = nrows * n_per_row;
                float * f32_data;
                if (tensor.type == GGML_TYPE_F32) {
                    // F32 input is quantized straight from the read buffer, without a copy.
                    f32_data = (float *)tensor.data;
                } else if (ggml_is_quantized(tensor.type) && !params->allow_requantize) {
                    // Quantizing values that were already rounded once adds a second loss, so the
                    // caller has to ask for it. F16 input is converted without this permission.
                    throw std::runtime_error(
                        llama_v3_format_string("requantizing from type %s is disabled", ggml_type_name(tensor.type)));
                } else {
                    llama_v3_convert_tensor_internal(tensor, f32_conv_buf, nelements, nthread);
                    f32_data = (float *)f32_conv_buf.data();
                }

                LLAMA_V3_LOG_INFO("quantizing to %s .. ", ggml_type_name(new_type));
                fflush(stdout);

                // Four bytes per element is ample for the block types (Q4_0 takes 18 bytes for 32
                // elements) and exact for F32. Only the first new_size bytes are meaningful
                // afterwards.
                work.resize(std::max<size_t>((size_t)nelements * 4, ggml_row_size(new_type, n_per_row) * nrows));
                int64_t hist_cur[16] = {0};
                new_size = quantize_rows(new_type, f32_data, work.data(), nrows, n_per_row, nthread, hist_cur);
                new_data = work.data();

                LLAMA_V3_LOG_INFO("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0,
                                  new_size / 1024.0 / 1024.0);
                int64_t tot_count = 0;
                for (int i = 0; i < 16; i++) {
                    hist_all[i] += hist_cur[i];
                    tot_count += hist_cur[i];
                }
                // Zero for k-quants and F16, which count nothing. For the counted types each block
                // of 32 elements adds 32, so dividing by nelements gives fractions that sum to
                // one.
                if (tot_count > 0) {
                    for (int i = 0; i < 16; i++) LLAMA_V3_LOG_INFO("%5.3f ", hist_cur[i] / float(nelements));
                }
                LLAMA_V3_LOG_INFO("\n");
            }
            total_size_org += tensor.size;
            total_size_new += new_size;

            // the tensor record
            if (new_size != llama_v3_calc_tensor_size(tensor.ne, new_type)) {
                throw std::runtime_error(llama_v3_format_string("tensor '%s': %zu bytes written for its shape in %s",
                                                                tensor.name.c_str(), new_size, ggml_type_name(new_type)));
            }
            // Record order: number of dimensions, name length, type, the dimensions, the name,
            // padding, then the data.
            file.write_u32((uint32_t)tensor.ne.size());
            file.write_u32((uint32_t)tensor.name.size());
            file.write_u32((uint32_t)new_type);
            for (uint32_t d : tensor.ne) file.write_u32(d);
            file.write_raw(tensor.name.data(), tensor.name.size());
            // Moves to the next multiple of 32, where the data starts. At offset 100, -100 & 31 is
            // 28, giving 128; at 96 it is 0 and nothing is skipped.
            file.seek((size_t)(-(int64_t)file.tell()) & 31, SEEK_CUR);
            file.write_raw(new_data, new_size);
        }

        LLAMA_V3_LOG_INFO("%s: model size  = %8.2f MB\n", __func__, total_size_org / 1024.0 / 1024.0);
        LLAMA_V3_LOG_INFO("%s: quant size  = %8.2f MB\n", __func__, total_size_new / 1024.0 / 1024.0);
        {
            int64_t sum_all = 0;
            for (size_t i = 0; i < hist_all.size(); i++) sum_all += hist_all[i];
            // Stays zero when no tensor was written in a counted type; the test also avoids a
            // division by zero.
            if (sum_all > 0) {
                LLAMA_V3_LOG_INFO("%s: hist: ", __func__);
                for (size_t i = 0; i < hist_all.size(); i++) LLAMA_V3_LOG_INFO("%5.3f ", hist_all[i] / float(sum_all));
                LLAMA_V3_LOG_INFO("\n");
            }
        }
        // Cleared so that the message does not report a stale error from an earlier call. ferror
        // also catches a write that failed before this flush.
        errno = 0;
        if (fflush(file.out) != 0 || ferror(file.out)) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
        // The handle is taken out of `file` before it is closed, so the wrapper is not left
        // holding a closed stream. fclose is checked because it can still report a failed write.
        FILE * out = file.out;
        file.out = nullptr;
        if (fclose(out) != 0) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
    }
    // Runs after the scope above has closed the file, so what is renamed is the complete content.
    if (!staged.commit()) {
        throw std::runtime_error(
            llama_v3_format_string("cannot rename %s to %s: %s", tmp.c_str(), fname_out.c_str(), strerror(errno)));
    }
}

// Returns 0 on success and 1 on null arguments or any std::exception, which is logged here and
// does not reach the caller.
int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                            const llama_v3_model_quantize_params * params) {
    if (!fname_inp || !fname_out || !params) return 1;
    try {
        llama_v3_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}
