// Output files written in full or not at all: the bytes go to a temporary file beside the destination,
// created exclusively (so no existing file or link of that name is ever followed), and commit() renames
// it over the destination. Anything not committed is removed. No tensor library here.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class staged_output {
public:
    staged_output() = default;
    staged_output(const staged_output &) = delete;
    staged_output & operator=(const staged_output &) = delete;
    ~staged_output() {
        if (file_) std::fclose(file_);
        if (!temp_.empty()) std::remove(temp_.c_str());
    }

    // Creates the temporary file for `path`; false when it cannot (errno tells why).
    bool open(const std::string & path) {
        path_ = path;
        temp_ = path + ".partXXXXXX";
        const int fd = mkstemp(&temp_[0]);
        if (fd < 0) {
            temp_.clear();
            return false;
        }
        // mkstemp makes the file private to its owner; the output gets the usual permissions.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
            return false;
        }
        return true;
    }
    FILE * file() const { return file_; }
    // The temporary file's name, for writers that open it themselves (close_file() first).
    const std::string & temp_path() const { return temp_; }
    void close_file() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    // Flushes and closes the stream if still held, then renames the temporary file over the
    // destination. False when any of that fails; the temporary file is then removed.
    bool commit() {
        bool ok = true;
        if (file_) {
            ok = std::fflush(file_) == 0 && !std::ferror(file_);
            ok = std::fclose(file_) == 0 && ok;
            file_ = nullptr;
        }
        if (!ok || temp_.empty() || std::rename(temp_.c_str(), path_.c_str()) != 0) return false;
        temp_.clear();
        return true;
    }

private:
    std::string path_, temp_;
    FILE * file_ = nullptr;
};

// True when `out` names an existing file that is the file `in` itself (writing it would destroy the
// input while it is read).
inline bool same_file(const char * in, const char * out) {
    struct stat a, b;
    return stat(in, &a) == 0 && stat(out, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
