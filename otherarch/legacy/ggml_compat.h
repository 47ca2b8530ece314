// The one piece of this folder that knows the current ggml: matrices moved into the CPU backend's
// interleaved (repacked) layout, for the runtimes that hold their weights in a plain ggml context
// and compute their graphs on the CPU.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

// The CPU backend's repack buffer type, whose matrices its products read with interleaved kernels
// (null when this build of the backend has none); *dev (if given) receives the CPU device.
ggml_backend_buffer_type_t ggml_cpu_repack_buffer_type(ggml_backend_dev_t * dev = nullptr);

// Matrices held in the CPU backend's repack buffer type: their tensor records and the buffer.
// The record owns both; reset() (or the destructor) frees them.
class ggml_repacked_weights {
public:
    ggml_repacked_weights() = default;
    ~ggml_repacked_weights() { reset(); }
    ggml_repacked_weights(const ggml_repacked_weights &) = delete;
    ggml_repacked_weights & operator=(const ggml_repacked_weights &) = delete;
    ggml_repacked_weights(ggml_repacked_weights && o) noexcept { *this = static_cast<ggml_repacked_weights &&>(o); }
    ggml_repacked_weights & operator=(ggml_repacked_weights && o) noexcept;

    // Copies each matrix in `slots` that the CPU backend multiplies with its interleaved kernels
    // (as the first operand of a matrix product with a float batch) into the repack buffer type and
    // points the slot, and the entry of `names` holding it, at the copy. The matrices must be read
    // only as such first operands from then on. With release_source the pages wholly inside a moved
    // matrix's old data go back to the system (nothing may read that data again). Matrices the
    // backend has no interleaved kernels for, or all of them when the buffer cannot be had, stay as
    // they are. Frees what the record held before. Returns the number of matrices moved.
    int repack(const std::vector<ggml_tensor **> & slots, std::map<std::string, ggml_tensor *> * names,
               bool release_source);
    void reset();
    int count() const { return count_; }
    // The buffer the moved matrices live in (null when none moved).
    ggml_backend_buffer_t buffer() const { return buf_; }
    // The copy a matrix was moved to, or null when it was not moved.
    ggml_tensor * copy_of(const ggml_tensor * original) const {
        auto it = moved_.find(original);
        return it == moved_.end() ? nullptr : it->second;
    }

private:
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    int count_ = 0;
    std::map<const ggml_tensor *, ggml_tensor *> moved_;
};
