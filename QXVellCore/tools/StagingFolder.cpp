#include "QXVellCore/tools/StagingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/tools/UserDirs.h"

namespace qxvell::StagingFolder {

namespace {

// How deep the removal of a batch folder goes; anything deeper is left in place.
constexpr int kMaxDepth = 64;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t next = path.find('/', at);
        const size_t end = next == std::string::npos ? path.size() : next;
        if (end > at) out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Opens `name` below `dir` as a folder of this user without following a link; -1 otherwise.
int openOwnFolder(int dir, const std::string& name, bool create) {
    if (name == "." || name == "..") return -1;
    if (create && ::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes everything inside the open folder `dir`, then closes it.
void emptyFolder(int dir, int depth) {
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int fd = ::dirfd(listing);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) continue;
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            emptyFolder(child, depth + 1);
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            // A link is removed itself; what it points at stays.
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
    ::closedir(listing);
}

}  // namespace

std::string defaultRoot() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const std::string base = cache && cache[0] == '/' ? std::string(cache) : UserDirs::home() + "/.cache";
    return base + "/QXVell/clip";
}

int open(const std::string& root, bool create) {
    if (root.empty() || root[0] != '/') return -1;
    const std::vector<std::string> parts = components(root);
    if (parts.empty()) return -1;
    const size_t strict = std::min<size_t>(2, parts.size());
    std::string base = "/";
    for (size_t i = 0; i + strict < parts.size(); ++i) base += parts[i] + "/";
    // The levels above belong to the user's own setup (a cache folder that may be a link); they
    // are made when missing, like the user's desktop would.
    if (create) FileIO::makeDirectories(base, FileIO::kPrivateFolder);
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = parts.size() - strict; fd >= 0 && i < parts.size(); ++i) {
        const int next = openOwnFolder(fd, parts[i], create);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool isBatchName(const std::string& name) {
    return name.size() == 8 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void sweep(int dir, const std::string& keepId, size_t keep) {
    // Close-on-exec like every descriptor here: a program started meanwhile must not inherit it.
    const int listFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return;
    }
    struct Candidate {
        std::string name;
        struct timespec date;
    };
    std::vector<Candidate> candidates;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!isBatchName(name) || name == keepId) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        candidates.push_back({name, st.st_mtim});
    }
    ::closedir(listing);
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.date.tv_sec != b.date.tv_sec) return a.date.tv_sec > b.date.tv_sec;
        return a.date.tv_nsec > b.date.tv_nsec;
    });
    for (size_t i = keep; i < candidates.size(); ++i) {
        const int child = ::openat(dir, candidates[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        emptyFolder(child, 1);
        ::unlinkat(dir, candidates[i].name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace qxvell::StagingFolder
