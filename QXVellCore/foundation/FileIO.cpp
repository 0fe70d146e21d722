#include "QXVellCore/foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "QXVellCore/foundation/Random.h"

namespace qxvell::FileIO {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor however the function ends.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    bool closeChecked() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

bool writeAll(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void syncFolderOf(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

template <typename Out>
ReadStatus readInto(const fs::path& path, size_t maxBytes, Out& out, Links links, const FileCheck& check) {
    out.clear();
    const bool follow = links == Links::follow;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    Fd f(::open(path.c_str(), flags));
    if (f.fd < 0) {
        if (errno == ENOENT) return ReadStatus::missing;
        return errno == ELOOP && !follow ? ReadStatus::notRegular : ReadStatus::noAccess;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return ReadStatus::readFailed;
    if (!S_ISREG(st.st_mode)) return ReadStatus::notRegular;
    const uint64_t size = st.st_size < 0 ? 0 : uint64_t(st.st_size);
    if (check && !check(FileFacts{uint32_t(st.st_uid), uint32_t(st.st_mode & 07777), size})) {
        return ReadStatus::refused;
    }
    if (size > maxBytes) return ReadStatus::tooLarge;
    Out bytes;
    bytes.reserve(size_t(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadStatus::readFailed;
        if (n == 0) break;
        // It grew since it was looked at: refused rather than cut short.
        if (size_t(n) > maxBytes - bytes.size()) return ReadStatus::tooLarge;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    out = std::move(bytes);
    return ReadStatus::ok;
}

}  // namespace

ReadStatus readRegular(const fs::path& path, size_t maxBytes, Bytes& out, Links links, const FileCheck& check) {
    return readInto(path, maxBytes, out, links, check);
}

ReadStatus readRegular(const fs::path& path, size_t maxBytes, std::string& out, Links links,
                       const FileCheck& check) {
    return readInto(path, maxBytes, out, links, check);
}

std::optional<std::string> readRegularText(const fs::path& path, size_t maxBytes, Links links,
                                           const FileCheck& check) {
    std::string text;
    if (readRegular(path, maxBytes, text, links, check) != ReadStatus::ok) return std::nullopt;
    return text;
}

std::optional<Bytes> read(const fs::path& path) {
    Bytes bytes;
    if (readRegular(path, kNoLimit, bytes, Links::follow) != ReadStatus::ok) return std::nullopt;
    return bytes;
}

bool writeFresh(const fs::path& path, ByteView bytes, unsigned mode) {
    // A leftover of an earlier crash (or anything planted there) is not reused: its permissions
    // could be wider, and O_EXCL with O_NOFOLLOW refuses links.
    ::unlink(path.c_str());
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (f.fd < 0) return false;
    // The umask may have narrowed the bits; set exactly the ones asked for (never wider than mode).
    bool ok = ::fchmod(f.fd, mode) == 0 && writeAll(f.fd, bytes) && ::fsync(f.fd) == 0;
    ok = f.closeChecked() && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool renameOver(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    syncFolderOf(to);
    return true;
}

bool replace(const fs::path& path, ByteView bytes, unsigned mode, const fs::path& temp) {
    // A fresh name by default, so that two writers of one file never share a temporary.
    const fs::path tmp = temp.empty() ? fs::path(path.string() + ".tmp-" + Random::hex(6)) : temp;
    if (!writeFresh(tmp, bytes, mode)) return false;
    if (!renameOver(tmp, path)) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool writeInPlace(const fs::path& path, ByteView bytes, unsigned mode) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (f.fd < 0) return false;
    bool ok = writeAll(f.fd, bytes) && ::fsync(f.fd) == 0;
    return f.closeChecked() && ok;
}

bool makeDirectories(const fs::path& path, unsigned mode) {
    if (path.empty()) return false;
    fs::path at;
    for (const auto& part : path) {
        at /= part;
        // Failures (mostly "exists") are ignored here; the final check decides.
        if (::mkdir(at.c_str(), mode) == 0) ::chmod(at.c_str(), mode);  // past the umask, for new folders only
    }
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace qxvell::FileIO
