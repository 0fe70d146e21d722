#pragma once
// One input's bytes as a file on disk, for targets whose reader checks the file itself (owner,
// mode, type) before it reads. The file lies in a fresh folder in memory where there is one, so
// that a target stays fast, and goes with its folder when the input is done.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxvell::fuzz {

class ScratchFile {
public:
    // The file is "name" in a folder named after tag; empty path when no folder could be made.
    ScratchFile(const std::string& tag, const std::string& name) {
        for (std::string base : {"/dev/shm", "/tmp"}) {
            std::string pattern = base + "/qxvell-fuzz-" + tag + "-XXXXXX";
            if (::mkdtemp(pattern.data())) {
                folder_ = pattern;
                path_ = folder_ + "/" + name;
                break;
            }
        }
    }
    ~ScratchFile() {
        if (folder_.empty()) return;
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    // Writes the bytes with exactly `mode`, without a flush to disk; false when that failed.
    bool plant(const uint8_t* data, size_t size, unsigned mode) const {
        if (path_.empty()) return false;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::fchmod(fd, mode) == 0;
        for (size_t done = 0; ok && done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        return ::close(fd) == 0 && ok;
    }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace qxvell::fuzz
