// The llama_v2 quantizer: reads a LLaMA file of formats 1 to 4 and writes its 2-D weight matrices
// as ggml_v2 blocks in the newer nibble layout. The file is tagged 'ggjt' version 2, the version
// whose files this runtime reads in that layout (a version 3 tag would send it to the runtime of
// today's blocks, which are not these). Written to a temporary file renamed over the destination
// once complete; an output that is the input is refused.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "llama_v2.h"
#include "staged_output.h"

namespace {

// A chunk must hold whole blocks of the target type, because quantize_elements turns a chunk's
// start into an output offset by dividing by the block length. 32 * 512 does so for blocks of 32
// elements; a size that splits a block would make neighbouring chunks write to the same block.
constexpr int64_t CHUNK_ELEMENTS = 32 * 512;

// On false `out` is left unset, so the caller must test the result before it reads the type.
bool target_type(int ftype, ggml_v2_type & out) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: out = GGML_V2_TYPE_Q4_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: out = GGML_V2_TYPE_Q4_1; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: out = GGML_V2_TYPE_Q8_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: out = GGML_V2_TYPE_Q5_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: out = GGML_V2_TYPE_Q5_1; return true;
        default: return false;
    }
}

// Bytes of one whole block, not of one element; multiply it by a count of blocks.
size_t block_bytes(ggml_v2_type t) { return ggml_v2_type_size(t); }

// Chunks of 16384 elements claimed under one mutex; each call quantizes its chunk from its own
// start (64-bit offsets here, the chunk quantizer sees a chunk at position 0).
size_t quantize_elements(ggml_v2_type type, const float * f32, uint8_t * out, int64_t nelements, int nthread,
                         int64_t * hist_cur) {
    const int64_t blck = ggml_v2_blck_size(type);
    auto one = [&](int64_t first, int64_t n, int64_t * hist) {
        // Both pointers are already moved to the chunk, hence the start argument of 0. With
        // 32-element blocks the chunk at element 16384 goes 16384 / 32 = 512 blocks into `out`.
        // The cast to int holds because n is at most CHUNK_ELEMENTS.
        return ggml_v2_quantize_chunk(type, f32 + first, out + (first / blck) * block_bytes(type), 0, (int)n, hist);
    };
    // Rounds up so that a partial last chunk counts: 40000 elements give 56383 / 16384 = 3 chunks,
    // the last of 7232 elements.
    const int64_t nchunk = (nelements + CHUNK_ELEMENTS - 1) / CHUNK_ELEMENTS;
    // With one thread or one chunk the work is done here in order, and the counts go straight into
    // hist_cur without a lock.
    if (nthread < 2 || std::min<int64_t>(nthread, nchunk) < 2) {
        size_t total = 0;
        for (int64_t first = 0; first < nelements; first += CHUNK_ELEMENTS) {
            total += one(first, std::min(CHUNK_ELEMENTS, nelements - first), hist_cur);
        }
        return total;
    }
    // Guards counter, new_size and the merge into hist_cur, which the workers share by reference.
    std::mutex mutex;
    int64_t counter = 0;
    size_t new_size = 0;
    auto compute = [&]() {
        std::vector<int64_t> local_hist;
        size_t local_size = 0;
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            const int64_t first = counter;
            counter += CHUNK_ELEMENTS;
            // The lock is still held on this path, so merging the thread's counts and size needs
            // no second lock; leaving the loop releases it.
            if (first >= nelements) {
                // An empty local_hist means this thread got no chunk and has nothing to add.
                if (!local_hist.empty()) {
                    for (int j = 0; j < 16; ++j) hist_cur[j] += local_hist[j];
                    new_size += local_size;
                }
                break;
            }
            // Released before the slow part so that threads quantize at the same time; their
            // chunks cover separate ranges of `out`.
            lock.unlock();
            if (local_hist.empty()) local_hist.resize(16, 0);
            local_size += one(first, std::min(CHUNK_ELEMENTS, nelements - first), local_hist.data());
        }
    };
    const int n_used = (int)std::min<int64_t>(nthread, nchunk);
    std::vector<std::thread> workers;
    // The calling thread works as well, so one thread fewer is started than n_used, which is
    // capped at the number of chunks.
    for (int it = 0; it < n_used - 1; ++it) workers.emplace_back(compute);
    compute();
    // The joins must come before new_size is read and before the locals captured by reference go
    // out of scope.
    for (auto & w : workers) w.join();
    return new_size;
}

// Runs in a fixed order: check the type, open the input, reserve a temporary output, write header,
// vocabulary and tensors, close, then rename. Failures are thrown and turned into a return code by
// llama_v2_model_quantize.
void quantize_internal(const std::string & fname_inp, const std::string & fname_out, int ftype, int nthread) {
    ggml_v2_type quantized_type;
    if (!target_type(ftype, quantized_type)) {
        throw std::runtime_error(llama_v3_format_string("invalid output file type %d\n", ftype));
    }
    // hardware_concurrency may report 0 when the count is unknown; the max turns that into one
    // thread.
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());
    {
        // The first context of the process fills ggml_v2's half-precision tables, which the F16
        // conversion below reads.
        ggml_v2_init_params p = {1024, nullptr, false};
        ggml_v2_context * c = ggml_v2_init(p);
        if (c) ggml_v2_free(c);
    }
    {
        if (same_file(fname_inp.c_str(), fname_out.c_str())) {
            throw std::runtime_error(llama_v3_format_string("the output %s is the input file", fname_out.c_str()));
        }
    }
    std::unique_ptr<llama_v2_model_loader> model_loader(new llama_v2_model_loader(fname_inp, false, false));
    // A reference into the loader, which therefore has to live until the last tensor is written.
    const llama_v2_file_loader & fl = *model_loader->file_loaders.at(0);

    staged_output staged;
    if (!staged.open(fname_out)) {
        throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname_out.c_str(),
                                                        strerror(errno)));
    }
    // The staged handle is closed because llama_v2_file opens the same path itself; from here on
    // just the name is used.
    staged.close_file();
    const std::string & tmp = staged.temp_path();
    {
        llama_v2_file file(tmp.c_str(), "wb");
        fprintf(stderr, "llama.cpp: saving model to %s\n", fname_out.c_str());
        file.write_u32(0x67676a74u);  // 'ggjt'
        file.write_u32(2);             // the newer nibble layout
        file.write_u32(fl.hparams.n_vocab);
        file.write_u32(fl.hparams.n_embd);
        file.write_u32(fl.hparams.n_mult);
        file.write_u32(fl.hparams.n_head);
        file.write_u32(fl.hparams.n_layer);
        file.write_u32(fl.hparams.n_rot);
        // The requested type replaces the input's own, even though some tensors may keep their old
        // type; the type in each tensor's header is what describes its data.
        file.write_u32((uint32_t)ftype);
        if (fl.file_version == LLAMA_V2_FORMAT_GGML) {
            fprintf(stderr, "llama.cpp: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
        }
        // A vocabulary entry is a 32-bit length, the bytes of the text without a terminator, and a
        // 4-byte float score.
        for (uint32_t i = 0; i < fl.hparams.n_vocab; i++) {
            const auto & ts = fl.vocab.id_to_token.at(i);
            file.write_u32((uint32_t)ts.tok.size());
            file.write_raw(ts.tok.data(), ts.tok.size());
            float score = ts.score;
            file.write_raw(&score, 4);
        }

        size_t total_size_org = 0, total_size_new = 0;
        std::vector<int64_t> hist_all(16, 0);
        // Declared outside the loop so that their storage is reused from tensor to tensor.
        std::vector<uint8_t> read_data, work;
        std::vector<float> f32_conv_buf;
        size_t idx = 0;
        for (llama_v2_load_tensor & tensor : model_loader->tensors_map.tensors) {
            read_data.resize(tensor.size);
            // The tensor borrows read_data, which the next pass overwrites, so its data has to be
            // written out within this pass.
            tensor.data = read_data.data();
            model_loader->load_data_for(tensor);
            printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, model_loader->tensors_map.tensors.size(),
                   tensor.name.c_str(), llama_v3_format_tensor_shape(tensor.ne).c_str(), ggml_v2_type_name(tensor.type));

            // The length test comes first because size() - 6 would wrap around for a shorter name.
            bool quantize = tensor.name.size() >= 6 && tensor.name.compare(tensor.name.size() - 6, 6, "weight") == 0;
            quantize &= (tensor.ne.size() == 2);
            // Rows that do not hold whole blocks stay as they are.
            if (quantize && tensor.ne.at(0) % ggml_v2_blck_size(quantized_type) != 0) {
                printf("rows of %u elements are not whole blocks of %s; the tensor stays %s. ", tensor.ne.at(0),
                       ggml_v2_type_name(quantized_type), ggml_v2_type_name(tensor.type));
                quantize = false;
            }

            // These defaults pass the tensor through unchanged; the quantizing branch replaces all
            // three together.
            enum ggml_v2_type new_type = tensor.type;
            const void * new_data = tensor.data;
            size_t new_size = tensor.size;
            if (!quantize) {
                printf("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
            } else {
                new_type = quantized_type;
                const int64_t nelements = (int64_t)tensor.ne.at(0) * (int64_t)tensor.ne.at(1);
                const float * f32_data;
                // F32 data is used in place and F16 is widened into f32_conv_buf. Other types,
                // such as weights that are already quantized, end the whole run.
                if (tensor.type == GGML_V2_TYPE_F32) {
                    f32_data = (const float *)tensor.data;
                } else if (tensor.type == GGML_V2_TYPE_F16) {
                    f32_conv_buf.resize((size_t)nelements);
                    const ggml_v2_fp16_t * in = (const ggml_v2_fp16_t *)tensor.data;
                    for (int64_t i = 0; i < nelements; i++) f32_conv_buf[i] = ggml_v2_fp16_to_fp32(in[i]);
                    f32_data = f32_conv_buf.data();
                } else {
                    throw std::runtime_error(llama_v3_format_string("type %s unsupported for integer quantization",
                                                                    ggml_v2_type_name(tensor.type)));
                }
                printf("quantizing .. ");
                fflush(stdout);
                // Four bytes per element is the size of the F32 data, more than the blocks need;
                // the size really used comes back from quantize_elements.
                work.resize((size_t)nelements * 4);
                int64_t hist_cur[16] = {0};
                new_size = quantize_elements(new_type, f32_data, work.data(), nelements, nthread, hist_cur);
                new_data = work.data();
                printf("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
                for (size_t i = 0; i < 16; i++) {
                    printf("%5.3f ", hist_cur[i] / float(nelements));
                    hist_all[i] += hist_cur[i];
                }
                printf("\n");
            }
            total_size_org += tensor.size;
            total_size_new += new_size;

            // Checked before the header is written, since a reader derives the data size from
            // shape and type and would lose its place at the next tensor if they disagreed.
            if (new_size != llama_v2_calc_tensor_size(tensor.ne, new_type)) {
                throw std::runtime_error(llama_v3_format_string("tensor '%s': %zu bytes written for its shape in %s",
                                                                tensor.name.c_str(), new_size, ggml_v2_type_name(new_type)));
            }
            file.write_u32((uint32_t)tensor.ne.size());
            file.write_u32((uint32_t)tensor.name.size());
            file.write_u32((uint32_t)new_type);
            for (uint32_t d : tensor.ne) file.write_u32(d);
            file.write_raw(tensor.name.data(), tensor.name.size());
            // Skips to the next multiple of 32 where the data starts: at offset 100, -100 & 31 is
            // 28, giving 128; at 128 the skip is 0.
            file.seek((size_t)(-(int64_t)file.tell()) & 31, SEEK_CUR);
            file.write_raw(new_data, new_size);
        }
        printf("%s: model size  = %8.2f MB\n", "llama_v2_model_quantize_internal", total_size_org / 1024.0 / 1024.0);
        printf("%s: quant size  = %8.2f MB\n", "llama_v2_model_quantize_internal", total_size_new / 1024.0 / 1024.0);
        {
            int64_t sum_all = 0;
            for (int64_t h : hist_all) sum_all += h;
            printf("%s: hist: ", "llama_v2_model_quantize_internal");
            for (int64_t h : hist_all) printf("%5.3f ", h / float(sum_all));
            printf("\n");
        }
        // Cleared so that the message reports this flush and not an older error. Buffered writes
        // may fail as late as here or in fclose.
        errno = 0;
        if (fflush(file.out) != 0 || ferror(file.out)) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
        // The handle is taken out of `file` so that it is closed once, here, where the result of
        // fclose can be checked.
        FILE * out = file.out;
        file.out = nullptr;
        if (fclose(out) != 0) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
    }
    // The rename waits until the file is flushed and closed, so the destination name does not get
    // a partly written model.
    if (!staged.commit()) {
        throw std::runtime_error(
            llama_v3_format_string("cannot rename %s to %s: %s", tmp.c_str(), fname_out.c_str(), strerror(errno)));
    }
}

}  // namespace

// Returns 0 on success and 1 on failure, null names included. Both std::exception and plain
// std::string throws are caught and printed.
int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, int ftype, int nthread) {
    if (!fname_inp || !fname_out) return 1;
    try {
        quantize_internal(fname_inp, fname_out, ftype, nthread);
        return 0;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.what());
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.c_str());
    }
    return 1;
}
