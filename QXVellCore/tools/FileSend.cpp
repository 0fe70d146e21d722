#include "QXVellCore/tools/FileSend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/FileRecv.h"

namespace qxvell {

namespace {

// The acknowledgement wakes the wait at once; the slices bound how late a cancel or a dead link
// is seen, and every tenth one reports progress.
constexpr int64_t kSliceMs = 100;
constexpr int kSlicesPerProgress = 10;

// A regular file opened for reading, or -1. Non-blocking, so that a named pipe or a device is
// never waited on, and checked on the descriptor itself, so nothing swapped in after a check is read.
class ReadFd {
public:
    ReadFd(const std::string& path, FileLinks links) {
        const bool follow = links == FileLinks::follow;
        const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
        const int opened = ::open(path.c_str(), flags);
        struct stat st {};
        if (opened < 0) {
            const int err = errno;
            // What the name is tells more than the error: a socket, say, gives "no such device".
            const bool known = (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
            why = unreadableReason(err, known ? std::optional<mode_t>(st.st_mode) : std::nullopt);
            return;
        }
        if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = unreadableReason(0, std::optional<mode_t>(st.st_mode));
            ::close(opened);
            return;
        }
        fd = opened;
    }
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    int fd = -1;
    std::string why;  // when not opened
};

}  // namespace

std::string unreadableReason(int err, std::optional<mode_t> mode) {
    if (mode) {
        if (S_ISLNK(*mode)) return "是个链接，不跟着它读";
        if (S_ISDIR(*mode)) return "是文件夹";
        if (S_ISFIFO(*mode)) return "是管道，不是普通文件";
        if (S_ISSOCK(*mode)) return "是套接字，不是普通文件";
        if (S_ISCHR(*mode) || S_ISBLK(*mode)) return "是设备，不是普通文件";
    }
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return "不在了";
    case EACCES:
    case EPERM:
        return "没有读它的权限";
    case ELOOP:
        return "是个链接，不跟着它读";
    default:
        return mode && !S_ISREG(*mode) ? "不是普通文件" : "打不开";
    }
}

std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string sendFile(Link& link, FileAckSource& acks, FileJob& job, const std::string& path, const std::string& name,
                     const JSON::Value& extra, uint32_t id, const std::function<void()>& progress, FileLinks links) {
    const std::string error = sendFileAhead(link, acks, job, path, name, extra, id, progress, links);
    return error.empty() ? awaitSaved(link, acks, job, id, progress) : error;
}

std::string sendFileAhead(Link& link, FileAckSource& acks, FileJob& job, const std::string& path,
                          const std::string& name, const JSON::Value& extra, uint32_t id,
                          const std::function<void()>& progress, FileLinks links) {
    ReadFd file(path, links);
    const off_t end = file.fd >= 0 ? ::lseek(file.fd, 0, SEEK_END) : -1;
    if (file.fd < 0) return "读不了 " + baseName(path) + "：" + file.why;
    if (end < 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) return "读不了 " + baseName(path) + "：定位不了";
    const uint64_t size = uint64_t(end);

    acks.resetAck();
    JSON::Value open = JSON::Value::object({{"name", name}, {"size", size}});
    if (extra.isObject()) {
        for (const auto& key : extra.keys()) open.set(key, *extra.get(key));
    }
    Bytes header;
    Data::appendU32BE(header, id);
    if (!link.send(Msg::fileOpen, header, JSON::encode(open))) return "连接断了";

    std::string error;
    std::vector<uint8_t> buffer(FileWire::kChunk);
    for (uint64_t offset = 0; offset < size;) {
        if (job.isCanceled()) {
            error = "已取消";
            break;
        }
        const auto ack = acks.readAck();
        if (ack.id == id && ack.state == FileWire::kFailed) {
            error = ack.text.empty() ? "对方不收" : ack.text;
            break;
        }
        // Only what the file held when it was opened: growth since then is not announced.
        const size_t want = size_t(std::min<uint64_t>(FileWire::kChunk, size - offset));
        ssize_t got = -1;
        do {
            got = ::pread(file.fd, buffer.data(), want, off_t(offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            error = "读文件出错";
            break;
        }
        const bool sent = link.send(Msg::fileData, FileWire::dataHeader(id, offset), ByteView(buffer.data(), size_t(got)));
        offset += uint64_t(got);
        {
            std::lock_guard<std::mutex> guard(job.lock);
            job.sent += uint64_t(got);
        }
        if (progress) progress();
        if (!sent) return "连接断了";
    }
    link.send(Msg::fileEnd, {}, FileWire::endBody(id, error.empty()));
    return error;
}

std::string awaitSaved(Link& link, FileAckSource& acks, FileJob& job, uint32_t id,
                       const std::function<void()>& progress) {
    const int64_t deadline = Clock::ms() + kFileAckWaitMs;
    for (int slice = 1;; ++slice) {
        if (!link.isAlive()) break;
        const int64_t left = deadline - Clock::ms();
        if (left <= 0) break;
        const auto ack = acks.waitAck(id, std::min(left, kSliceMs));
        if (ack.id == id) {
            if (ack.state == FileWire::kFailed) return ack.text.empty() ? "对方保存失败" : ack.text;
            if (ack.state == FileWire::kSaved) return "";
        }
        if (job.isCanceled()) return "已取消";
        if (slice % kSlicesPerProgress == 0 && progress) progress();
    }
    return link.isAlive() ? "对方没有确认收到" : "连接断了";
}

std::optional<std::string> awaitSettled(Link& link, FileAckSource& acks, uint32_t id, int64_t ms,
                                        const std::stop_token& stop) {
    const int64_t deadline = Clock::ms() + ms;
    for (;;) {
        // Asked once even with no time left: the acknowledgement may be in already.
        const auto ack = acks.waitAck(id, std::clamp<int64_t>(deadline - Clock::ms(), 0, kSliceMs));
        if (FileAckSource::isFinal(ack, id)) {
            if (ack.state == FileWire::kSaved) return "";
            return ack.text.empty() ? "对方保存失败" : ack.text;
        }
        if (stop.stop_requested() || !link.isAlive() || Clock::ms() >= deadline) return std::nullopt;
    }
}

}  // namespace qxvell
