#include "QXVellCore/tools/FileRecv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "QXVellCore/agent/ReceivedPath.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

namespace {

constexpr const char* kBadName = "文件名不合法";
constexpr const char* kNoFolder = "建不了目录";
constexpr const char* kNoFile = "写不了文件（磁盘满或没有权限）";
constexpr const char* kOutOfRange = "数据越界";
constexpr const char* kWriteFailed = "写入失败（磁盘满？）";
constexpr const char* kIncomplete = "文件没收全";
constexpr const char* kSaveFailed = "保存失败";

constexpr int kSuffixLast = 999;
constexpr int kRandomTries = 8;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A folder below `parent`, made when missing; never a link. -1 on failure.
int enterFolder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool taken(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// "name (n).ext": the extension follows the last dot that is neither first nor last.
std::string variant(const std::string& leaf, const std::string& suffix) {
    const size_t dot = leaf.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == leaf.size()) return leaf + " (" + suffix + ")";
    return leaf.substr(0, dot) + " (" + suffix + ")" + leaf.substr(dot);
}

// Offers the names a file announced as `leaf` may take, in order of preference, until `take`
// accepts one. Made one at a time: nearly every file takes the first, and a pull of thousands of
// files must not build a thousand names (and draw random ones) for each.
template <typename Take>
void eachCandidate(const std::string& leaf, Take take) {
    if (take(leaf)) return;
    for (int n = 2; n <= kSuffixLast; ++n) {
        if (take(variant(leaf, std::to_string(n)))) return;
    }
    for (int i = 0; i < kRandomTries; ++i) {
        if (take(variant(leaf, Random::hex(4)))) return;
    }
}

// Moves `from` to `to` inside `dir` unless something is already at `to`: 0, or the errno.
int moveNoReplace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

}  // namespace

namespace FileWire {

Bytes dataHeader(uint32_t id, uint64_t offset) {
    Bytes out;
    Data::appendU32BE(out, id);
    Data::appendU64BE(out, offset);
    return out;
}

Bytes endBody(uint32_t id, bool ok) {
    Bytes out;
    Data::appendU32BE(out, id);
    Data::appendU8(out, ok ? 1 : 0);
    return out;
}

Bytes ackBody(uint32_t id, uint8_t state, uint64_t bytes, const std::string& text) {
    Bytes out;
    Data::appendU32BE(out, id);
    Data::appendU8(out, state);
    Data::appendU64BE(out, bytes);
    Data::append(out, text);
    return out;
}

}  // namespace FileWire

FileRecv::~FileRecv() {
    std::lock_guard<std::mutex> guard(lock);
    discard();
    syncer_.join();
}

void FileRecv::sendAck(Link& link, uint32_t fileId, uint8_t state, uint64_t bytes, const std::string& text) {
    link.send(Msg::fileAck, {}, FileWire::ackBody(fileId, state, bytes, text));
}

void FileRecv::closeAll() {
    closeFd(fd_);
    closeFd(dirFd_);
    id = 0;
}

void FileRecv::dropOpen() {
    if (fd_ >= 0) {
        closeFd(fd_);
        ::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
    }
    closeAll();
}

void FileRecv::discard() {
    dropOpen();
    for (auto& file : unsynced_) {
        ::unlinkat(file.dirFd, file.tempLeaf.c_str(), 0);
        closeFd(file.dirFd);
    }
    unsynced_.clear();
    unsyncedBytes_ = 0;
}

bool FileRecv::syncBatch(std::vector<Unsynced> batch) {
    if (batch.empty()) return true;
    // One sync per file system the batch touched, however many files it holds.
    bool ok = true;
    std::vector<uint64_t> synced;
    for (const auto& file : batch) {
        if (std::find(synced.begin(), synced.end(), file.device) != synced.end()) continue;
        synced.push_back(file.device);
        if (::syncfs(file.dirFd) != 0) ok = false;
    }
    std::vector<std::string> named;
    for (auto& file : batch) {
        std::optional<std::string> leaf;
        if (ok) {
            eachCandidate(file.leaf, [&](const std::string& candidate) {
                const int failed = moveNoReplace(file.dirFd, file.tempLeaf, candidate);
                if (failed == 0) leaf = candidate;
                return failed != EEXIST && failed != ENOTEMPTY;
            });
        }
        if (leaf) {
            named.push_back(file.dirPath + "/" + *leaf);
        } else {
            ::unlinkat(file.dirFd, file.tempLeaf.c_str(), 0);
            ok = false;
        }
        closeFd(file.dirFd);
    }
    std::lock_guard<std::mutex> guard(results_);
    batchSyncs_ += int64_t(synced.size());
    saved_.insert(saved_.end(), named.begin(), named.end());
    if (!ok) batchLost_ = true;
    return ok;
}

void FileRecv::handOffLocked() {
    // One batch at a time, so that files take their names in the order they came.
    syncer_.join();
    auto batch = std::make_shared<std::vector<Unsynced>>(std::exchange(unsynced_, {}));
    unsyncedBytes_ = 0;
    // The batch syncs while the next files arrive; the thread touches only the batch and results_.
    syncer_ = NamedThread("file-sync", [this, batch] { syncBatch(std::move(*batch)); });
    if (!syncer_.joinable()) {
        Log::write("[文件] 开不了 file-sync 线程，这一批就地同步");
        syncBatch(std::move(*batch));
    }
}

bool FileRecv::syncSaved() {
    std::lock_guard<std::mutex> guard(lock);
    syncer_.join();
    unsyncedBytes_ = 0;
    const bool ok = syncBatch(std::exchange(unsynced_, {}));
    std::lock_guard<std::mutex> results(results_);
    return !std::exchange(batchLost_, false) && ok;
}

std::vector<std::string> FileRecv::takeSaved() {
    std::lock_guard<std::mutex> guard(results_);
    return std::exchange(saved_, {});
}

int64_t FileRecv::batchSyncs() {
    std::lock_guard<std::mutex> guard(results_);
    return batchSyncs_;
}

bool FileRecv::open(Link& link, ByteView body, const std::string& folder) {
    if (body.size() < 5) return false;
    std::lock_guard<std::mutex> guard(lock);
    dropOpen();
    const uint32_t fileId = Data::readU32BE(body, 0);
    JSON::Value message = JSON::Value::object();
    if (auto parsed = JSON::parse(body.subspan(4)); parsed && parsed->isObject()) message = std::move(*parsed);

    const auto name = sanitizeReceivedPath(JSON::string(message, "name", ""));
    if (!name) {
        sendAck(link, fileId, FileWire::kFailed, 0, kBadName);
        return false;
    }
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = name->find('/', start);
        parts.push_back(name->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string leaf = parts.back();
    parts.pop_back();

    // The receiving folder itself is this machine's own choice; below it only real folders.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string dirPath = folder;
    while (!dirPath.empty() && dirPath.size() > 1 && dirPath.back() == '/') dirPath.pop_back();
    for (const auto& part : parts) {
        if (dir < 0) break;
        const int next = enterFolder(dir, part);
        ::close(dir);
        dir = next;
        dirPath += (dirPath == "/" ? "" : "/") + part;
    }
    if (dir < 0) {
        sendAck(link, fileId, FileWire::kFailed, 0, kNoFolder);
        return false;
    }

    int64_t announced = JSON::int_(message, "size", 0);
    if (announced < 1) announced = 0;
    struct statvfs fs {};
    if (::fstatvfs(dir, &fs) == 0 && uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) < uint64_t(announced)) {
        ::close(dir);
        sendAck(link, fileId, FileWire::kFailed, 0, kNoFile);
        return false;
    }

    std::string chosen = leaf;
    eachCandidate(leaf, [&](const std::string& candidate) {
        chosen = candidate;
        return !taken(dir, candidate);
    });
    int fd = -1;
    std::string tempLeaf;
    for (int i = 0; i < kRandomTries && fd < 0; ++i) {
        tempLeaf = chosen + "." + Random::hex(4) + ".qxvpart";
        fd = ::openat(dir, tempLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        ::close(dir);
        sendAck(link, fileId, FileWire::kFailed, 0, kNoFile);
        return false;
    }

    id = fileId;
    fd_ = fd;
    dirFd_ = dir;
    leaf_ = leaf;
    tempLeaf_ = tempLeaf;
    dirPath_ = dirPath;
    path = dirPath + "/" + chosen;
    temp = dirPath + "/" + tempLeaf;
    size = uint64_t(announced);
    got = 0;
    ackAt = Clock::ms();
    clip = JSON::string(message, "clip", "");
    return true;
}

int64_t FileRecv::write(Link& link, ByteView body) {
    std::lock_guard<std::mutex> guard(lock);
    if (body.size() < 12 || fd_ < 0 || Data::readU32BE(body, 0) != id) return -1;
    const uint64_t offset = Data::readU64BE(body, 4);
    const uint64_t n = body.size() - 12;
    const uint64_t end = offset + n;
    if (end < offset || end > size) {
        sendAck(link, id, FileWire::kFailed, got, kOutOfRange);
        dropOpen();
        return -1;
    }
    const uint8_t* data = body.data() + 12;
    for (uint64_t done = 0; done < n;) {
        const ssize_t wrote = ::pwrite(fd_, data + done, size_t(n - done), off_t(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            sendAck(link, id, FileWire::kFailed, got, kWriteFailed);
            dropOpen();
            return -1;
        }
        done += uint64_t(wrote);
    }
    if (end > got) got = end;
    const int64_t now = Clock::ms();
    if (now - ackAt > kAckEveryMs) {
        ackAt = now;
        sendAck(link, id, FileWire::kProgress, got, "");
    }
    return int64_t(n);
}

std::optional<std::string> FileRecv::finish(Link& link, ByteView body) {
    std::lock_guard<std::mutex> guard(lock);
    if (body.size() < 5 || fd_ < 0 || Data::readU32BE(body, 0) != id) return std::nullopt;
    const uint32_t fileId = id;
    const bool ok = body[4] != 0;
    const bool complete = ok && got == size;
    if (complete && batched) {
        // Writeback starts now and runs while later files arrive; the batch's sync waits for it.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        struct stat st {};
        ::fstat(fd_, &st);
        closeFd(fd_);
        unsynced_.push_back({std::exchange(dirFd_, -1), uint64_t(st.st_dev), leaf_, tempLeaf_, dirPath_});
        unsyncedBytes_ += got;
        closeAll();
        sendAck(link, fileId, FileWire::kSaved, got, "");
        if (unsynced_.size() >= batchFiles || unsyncedBytes_ >= kBatchBytes) handOffLocked();
        return std::nullopt;
    }
    // Only bytes that reached the disk may take the final name.
    const bool synced = complete && ::fdatasync(fd_) == 0;
    closeFd(fd_);
    if (!complete) {
        ::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
        closeAll();
        if (ok) sendAck(link, fileId, FileWire::kFailed, got, kIncomplete);
        return std::nullopt;
    }
    std::optional<std::string> saved;
    if (synced) {
        eachCandidate(leaf_, [&](const std::string& candidate) {
            const int failed = moveNoReplace(dirFd_, tempLeaf_, candidate);
            if (failed == 0) saved = candidate;
            return failed != EEXIST && failed != ENOTEMPTY;
        });
    }
    if (saved) {
        path = dirPath_ + "/" + *saved;
        closeAll();
        sendAck(link, fileId, FileWire::kSaved, got, "");
        return path;
    }
    ::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
    closeAll();
    sendAck(link, fileId, FileWire::kFailed, got, kSaveFailed);
    return std::nullopt;
}

void FileAcks::update(ByteView body) {
    if (body.size() < 13) return;
    std::lock_guard<std::mutex> guard(lock);
    got = Data::readU64BE(body, 5);
    text = body.size() >= 14 ? Data::utf8Text(body, 13) : std::string();
    id = Data::readU32BE(body, 0);
    state = body[4];
    if (isFinal(Ack{id, state, got, {}}, id)) {
        finals_[id] = Ack{id, state, got, text};
        while (finals_.size() > kFinalsKept) finals_.erase(finals_.begin());
    }
    changed.notify_all();
}

void FileAcks::resetAck() {
    std::lock_guard<std::mutex> guard(lock);
    id = 0;
    state = 0;
}

FileAckSource::Ack FileAcks::readAck() {
    std::lock_guard<std::mutex> guard(lock);
    return Ack{id, state, got, text};
}

FileAckSource::Ack FileAcks::waitAck(uint32_t want, int64_t ms) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return finals_.contains(want); });
    const auto found = finals_.find(want);
    if (found == finals_.end()) return Ack{id, state, got, text};
    Ack ack = std::move(found->second);
    finals_.erase(found);
    return ack;
}

void FileAcks::forgetFinals() {
    std::lock_guard<std::mutex> guard(lock);
    finals_.clear();
}

bool FileAckSource::isFinal(const Ack& ack, uint32_t id) {
    return ack.id == id && (ack.state == FileWire::kSaved || ack.state == FileWire::kFailed);
}

bool FileJob::setStateOnce(const std::string& value) {
    std::lock_guard<std::mutex> guard(lock);
    if (!state.empty()) return false;
    state = value;
    return true;
}

void FileJob::cancel() {
    std::lock_guard<std::mutex> guard(lock);
    canceled = true;
}

bool FileJob::isCanceled() {
    std::lock_guard<std::mutex> guard(lock);
    return canceled;
}

uint64_t FileJob::sentBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return sent;
}

}  // namespace qxvell
