/*
 * Moves weight matrices from a plain ggml context into a buffer with the CPU backend's interleaved
 * layout. A repack frees what the record held, asks the backend about each slot with a throwaway
 * product, allocates one buffer for the accepted copies, fills them and redirects the slots and
 * the name map. Slots change only after that allocation succeeds, so an earlier failure returns 0
 * and leaves the caller's tensors in use. The context holds just the tensor records and the buffer
 * their data, so both must outlive the last use of a slot.
 */
#include "ggml_compat.h"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "ggml-alloc.h"

namespace {

// Gives back the pages wholly inside [p, p + n).
void drop_pages(const void * p, size_t n) {
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // The start is rounded up and the end down, so pages shared with neighbouring data stay. With
    // 4096-byte pages, p = 5000 and n = 10000 give 8192 to 12288, one page.
    const uintptr_t lo = ((uintptr_t)p + page - 1) & ~(page - 1);
    const uintptr_t hi = ((uintptr_t)p + n) & ~(page - 1);
    // A block holding no whole page can give hi below lo, where the unsigned difference would
    // wrap.
    if (hi > lo) madvise((void *)lo, hi - lo, MADV_DONTNEED);
}

}  // namespace

ggml_backend_buffer_type_t ggml_cpu_repack_buffer_type(ggml_backend_dev_t * dev_out) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev_out) *dev_out = dev;
    if (dev == nullptr) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (reg == nullptr) return nullptr;
    // Looked up by name at run time, so a backend without this entry point gives null and the
    // caller keeps the plain layout.
    auto get_extra = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts");
    if (get_extra == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t * b = get_extra(dev); b && *b; ++b) {
        if (std::strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
    }
    return nullptr;
}

ggml_repacked_weights & ggml_repacked_weights::operator=(ggml_repacked_weights && o) noexcept {
    if (this != &o) {
        reset();
        ctx_ = o.ctx_, buf_ = o.buf_, count_ = o.count_;
        moved_ = std::move(o.moved_);
        // The source must forget its handles, or its destructor would free them a second time.
        o.ctx_ = nullptr, o.buf_ = nullptr, o.count_ = 0;
        o.moved_.clear();
    }
    return *this;
}

void ggml_repacked_weights::reset() {
    if (buf_) ggml_backend_buffer_free(buf_);
    if (ctx_) ggml_free(ctx_);
    buf_ = nullptr;
    ctx_ = nullptr;
    count_ = 0;
    moved_.clear();
}

int ggml_repacked_weights::repack(const std::vector<ggml_tensor **> & slots, std::map<std::string, ggml_tensor *> * names,
                                  bool release_source) {
    reset();
    ggml_backend_dev_t dev = nullptr;
    ggml_backend_buffer_type_t buft = ggml_cpu_repack_buffer_type(&dev);
    if (buft == nullptr) return 0;

    // Which matrices the device multiplies from that buffer type: asked with a product record whose
    // first operand sits in an empty buffer of the type.
    std::vector<ggml_tensor **> chosen;
    {
        ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
        if (probe == nullptr) return 0;
        ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
        for (ggml_tensor ** slot : slots) {
            ggml_tensor * w = slot ? *slot : nullptr;
            if (w == nullptr || w->data == nullptr || w->buffer != nullptr || ggml_n_dims(w) != 2) continue;
            ggml_context * pc = ggml_init(ip);
            if (pc == nullptr) break;
            ggml_tensor * pw = ggml_dup_tensor(pc, w);
            // The record only borrows the probe buffer: freeing pc leaves it alone, and it is
            // freed once after the loop.
            pw->buffer = probe;
            ggml_tensor * px = ggml_new_tensor_2d(pc, GGML_TYPE_F32, w->ne[0], 2);
            if (ggml_backend_dev_supports_op(dev, ggml_mul_mat(pc, pw, px))) chosen.push_back(slot);
            ggml_free(pc);
        }
        ggml_backend_buffer_free(probe);
    }
    if (chosen.empty()) return 0;

    ggml_init_params ip = {ggml_tensor_overhead() * (chosen.size() + 1), nullptr, true};
    ctx_ = ggml_init(ip);
    if (ctx_ == nullptr) return 0;
    std::vector<ggml_tensor *> copies;
    copies.reserve(chosen.size());
    for (ggml_tensor ** slot : chosen) {
        ggml_tensor * c = ggml_dup_tensor(ctx_, *slot);
        ggml_set_name(c, (*slot)->name);
        copies.push_back(c);
    }
    buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, buft);
    if (buf_ == nullptr) {  // no memory for a second copy: the plain layout stays
        reset();
        return 0;
    }
    ggml_backend_buffer_set_usage(buf_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t i = 0; i < chosen.size(); ++i) {
        ggml_tensor * src = *chosen[i];
        // Writing through the backend is what converts the rows to the interleaved layout; a plain
        // memory copy would not.
        ggml_backend_tensor_set(copies[i], src->data, 0, ggml_nbytes(src));
        // The old pages may go only now, after the copy has read them.
        if (release_source) drop_pages(src->data, ggml_nbytes(src));
        moved_[src] = copies[i];
        *chosen[i] = copies[i];
    }
    if (names) {
        for (auto & e : *names) {
            if (ggml_tensor * c = copy_of(e.second)) e.second = c;
        }
    }
    count_ = (int)chosen.size();
    return count_;
}
