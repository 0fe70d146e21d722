// The desktop program's heartbeat as root's login-window agent reads it on every tick: checked on
// disk, parsed, and judged fresh or stale against a clock the input also picks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "QXVell/login/LoginFiles.h"

using namespace qxvell;

namespace {

// A fresh folder for one input, in memory where there is one (the target stays fast), and gone
// with everything in it when the input is done.
struct Scratch {
    std::string folder;
    std::string path;
    Scratch() {
        for (std::string base : {"/dev/shm", "/tmp"}) {
            std::string pattern = base + "/qxvell-fuzz-alive-XXXXXX";
            if (::mkdtemp(pattern.data())) {
                folder = pattern;
                path = folder + "/alive";
                break;
            }
        }
    }
    ~Scratch() {
        if (folder.empty()) return;
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
    }
};

// The bytes with exactly `mode`, without the cost of a flush to disk on every input.
bool plant(const std::string& path, const uint8_t* data, size_t size, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t now = 0;
    if (size >= sizeof now) {
        std::memcpy(&now, data, sizeof now);
        data += sizeof now;
        size -= sizeof now;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto value = LoginFiles::parseHeartbeat(text)) {
        if (LoginFiles::parseHeartbeat(std::to_string(*value)) != value) __builtin_trap();
        const __int128 age = static_cast<__int128>(now) - *value;
        if (LoginFiles::heartbeatFresh(*value, now) != (age < 30 && age >= -60)) __builtin_trap();
    }
    const Scratch scratch;
    const std::string& path = scratch.path;
    if (path.empty()) return 0;
    if (!plant(path, data, size, 0644)) return 0;
    const auto read =
        LoginFiles::readChecked(path, ::geteuid(), LoginFiles::kHeartbeatForbidden, LoginFiles::kHeartbeatMaxBytes);
    const auto expected = size > LoginFiles::kHeartbeatMaxBytes ? LoginFiles::Check::TooLarge : LoginFiles::Check::Ok;
    if (read.check != expected || (expected == LoginFiles::Check::Ok && read.content != text)) __builtin_trap();
    return 0;
}
