// Bounded little-endian reading of the older model files: every read checks the bytes left in the
// file first, so a length or count taken from a file can never read past its end or allocate more
// than the file could hold. No tensor library here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

class legacy_file {
public:
    legacy_file() = default;
    legacy_file(const legacy_file &) = delete;
    legacy_file & operator=(const legacy_file &) = delete;
    ~legacy_file() { close(); }

    // Opens path for reading; false (and error() set) when it cannot.
    bool open(const std::string & path) {
        close();
        fp_ = std::fopen(path.c_str(), "rb");
        if (fp_ == nullptr) {
            error_ = "failed to open " + path;
            return false;
        }
        if (fseeko(fp_, 0, SEEK_END) != 0) {
            error_ = "failed to seek " + path;
            close();
            return false;
        }
        size_ = (uint64_t)ftello(fp_);
        fseeko(fp_, 0, SEEK_SET);
        pos_ = 0;
        return true;
    }
    void close() {
        if (fp_) std::fclose(fp_);
        fp_ = nullptr;
        size_ = pos_ = 0;
    }
    bool is_open() const { return fp_ != nullptr; }
    FILE * handle() const { return fp_; }

    uint64_t size() const { return size_; }
    uint64_t tell() const { return pos_; }
    uint64_t remaining() const { return size_ - pos_; }
    bool at_end() const { return pos_ >= size_; }
    const std::string & error() const { return error_; }

    bool seek(uint64_t offset) {
        if (offset > size_ || fseeko(fp_, (off_t)offset, SEEK_SET) != 0) {
            error_ = "seek past the end of the file";
            return false;
        }
        pos_ = offset;
        return true;
    }
    bool skip(uint64_t n) { return n <= remaining() ? seek(pos_ + n) : fail_short(n); }
    // Moves to the next multiple of `alignment` counted from the start of the file.
    bool align(uint64_t alignment) {
        const uint64_t r = pos_ % alignment;
        return r == 0 ? true : skip(alignment - r);
    }

    // Reads exactly n bytes, or nothing and false when fewer are left.
    bool read_raw(void * dst, uint64_t n) {
        if (n > remaining()) return fail_short(n);
        if (n > 0 && std::fread(dst, 1, (size_t)n, fp_) != (size_t)n) {
            error_ = "read error";
            return false;
        }
        pos_ += n;
        return true;
    }
    bool read_u32(uint32_t & v) { return read_le(v); }
    bool read_i32(int32_t & v) { return read_le(v); }
    bool read_u64(uint64_t & v) { return read_le(v); }
    bool read_f32(float & v) {
        uint32_t bits;
        if (!read_le(bits)) return false;
        std::memcpy(&v, &bits, 4);
        return true;
    }
    // A text of n bytes; refused when n exceeds the bytes left or max_len.
    bool read_string(uint64_t n, std::string & out, uint64_t max_len = UINT64_MAX) {
        if (n > max_len) {
            error_ = "text length " + std::to_string(n) + " out of range";
            return false;
        }
        if (n > remaining()) return fail_short(n);
        out.resize((size_t)n);
        return read_raw(out.empty() ? nullptr : &out[0], n);
    }

private:
    template <typename T> bool read_le(T & v) {
        unsigned char b[sizeof(T)];
        if (!read_raw(b, sizeof(T))) return false;
        T x = 0;
        for (size_t i = 0; i < sizeof(T); ++i) x |= (T)b[i] << (8 * i);
        v = x;
        return true;
    }
    bool fail_short(uint64_t n) {
        error_ = "unexpectedly reached end of file (wanted " + std::to_string(n) + " bytes at offset " +
                 std::to_string(pos_) + ", " + std::to_string(remaining()) + " left)";
        return false;
    }

    FILE * fp_ = nullptr;
    uint64_t size_ = 0, pos_ = 0;
    std::string error_;
};
