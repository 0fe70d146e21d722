// Diagnostic bundles: scrubbed log tails in a private folder, read back by the page in chunks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/DiagScrubber.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace fs = std::filesystem;

namespace {

JSON::Value failure(const std::string& code, const std::string& message) {
    return JSON::Value::object({{"success", false}, {"error", code}, {"message", message}});
}

// A folder of ours that nobody else can enter, seen without following a link.
bool isPrivateFolder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool makePrivateFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), FileIO::kPrivateFolder) != 0 && errno != EEXIST) return false;
    return isPrivateFolder(path);
}

// A regular file opened for reading without following a link or waiting on a pipe; -1 otherwise.
int openRegular(int dir, const char* name, struct stat& st) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Up to `length` bytes from `offset`; fewer when the file is shorter now. None on a read error.
std::optional<Bytes> readAt(int fd, int64_t offset, int64_t length) {
    Bytes out(size_t(std::max<int64_t>(length, 0)));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += size_t(n);
    }
    out.resize(done);
    return out;
}

bool writeAll(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

size_t findIn(ByteView hay, size_t from, std::string_view needle) {
    if (from >= hay.size() || needle.size() > hay.size() - from) return std::string::npos;
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? size_t(static_cast<const uint8_t*>(at) - hay.data()) : std::string::npos;
}

std::string folderName(const std::string& id) { return std::string(Diag::kBundlePrefix) + id; }

}  // namespace

bool Diag::isBundleId(std::string_view text) {
    if (text.size() < 16 || text.size() > 32) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool Diag::isSafeFileName(std::string_view text) {
    return !text.empty() && text.find_first_of("/\\:") == std::string_view::npos &&
           text.find("..") == std::string_view::npos;
}

std::optional<fs::path> Diag::bundleBase() { return privateBase(host_.platform()->dataDirectory()); }

std::optional<fs::path> Diag::privateBase(const fs::path& data) {
    // Never the shared temporary folder: a name there can be taken or linked by anyone.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        const fs::path base = fs::path(run) / "qxvell";
        if (makePrivateFolder(base)) return base;
    }
    if (data.empty() || !FileIO::makeDirectories(data, FileIO::kPrivateFolder)) return std::nullopt;
    const fs::path base = data / "tmp";
    if (makePrivateFolder(base)) return base;
    return std::nullopt;
}

std::vector<std::string> Diag::secretValues() {
    std::vector<std::string> raw;
    raw.push_back(host_.settings()->loadAuth());
    std::vector<std::string> pairKeys;
    if (const auto& account = host_.account()) {
        std::lock_guard<std::mutex> guard(account->lock);
        raw.push_back(account->ticketText);
        raw.push_back(account->channelKeyHex);
        for (const auto& device : account->devices.elements()) pairKeys.push_back(JSON::string(device, "pair_key", ""));
    }
    if (const auto& feedback = host_.feedback()) {
        std::lock_guard<std::mutex> guard(feedback->lock);
        raw.push_back(feedback->token);
    }
    if (const auto& ws = host_.ws()) raw.push_back(ws->token);
    if (const auto& access = host_.access()) {
        const JSON::Value status = access->status();
        raw.push_back(JSON::string(status, "password", ""));
        raw.push_back(JSON::string(status, "code", ""));
    }
    std::vector<std::string> lanSecrets;
    if (const auto& lan = host_.lan()) {
        raw.push_back(JSON::string(lan->status(), "code", ""));
        lanSecrets = lan->secretValues();
    }
    raw.insert(raw.end(), pairKeys.begin(), pairKeys.end());
    raw.insert(raw.end(), lanSecrets.begin(), lanSecrets.end());

    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& value : raw) {
        if (value.empty() || !seen.insert(value).second) continue;
        out.push_back(std::move(value));
    }
    return out;
}

std::vector<DiagLogSource> Diag::logSources() {
    std::string path = Log::path();
    if (path.empty()) path = (host_.platform()->dataDirectory() / "logs" / "QXVell.log").string();
    std::vector<DiagLogSource> sources = {{path, "", "主程序日志", kMainLogLimit},
                                          {path + ".old", "", "上一份日志", kOldLogLimit}};
    for (auto& source : host_.platform()->collectLogFiles()) sources.push_back(std::move(source));
    return sources;
}

Diag::Tail Diag::copyTail(const DiagLogSource& source, const std::string& name, int folder,
                          const DiagScrubber& scrubber, bool first) {
    struct stat st {};
    FdGuard in(openRegular(AT_FDCWD, source.path.c_str(), st));
    if (in.get() < 0 || st.st_size <= 0) return {};
    const int64_t size = int64_t(st.st_size);
    const int64_t limit = std::max<int64_t>(source.limit, 0);
    int64_t start = 0;
    if (limit < size) {
        const int64_t cut = size - limit;
        const auto window = readAt(in.get(), cut, std::min(kCutWindow, limit));
        if (!window) return {};
        const auto* lf = static_cast<const uint8_t*>(std::memchr(window->data(), '\n', window->size()));
        start = lf ? cut + (lf - window->data()) + 1 : cut;
    }
    auto bytes = readAt(in.get(), start, size - start);
    if (!bytes) return {};
    std::replace(bytes->begin(), bytes->end(), uint8_t(0), uint8_t(' '));
    const Bytes scrubbed = scrubber.scrub(*bytes);
    bytes.reset();

    Bytes out;
    if (start > 0) Data::append(out, "（前面省略 " + std::to_string(start) + " 字节）\n");
    Data::append(out, scrubbed);
    FdGuard file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileIO::kPrivateFile));
    if (file.get() < 0) return {};
    if (!writeAll(file.get(), out)) {
        ::unlinkat(folder, name.c_str(), 0);
        return {};
    }
    Tail tail;
    tail.info = JSON::Value::object({{"name", name},
                                     {"label", source.label},
                                     {"bytes", int64_t(out.size())},
                                     {"total", size},
                                     {"truncated", start > 0}});
    if (first) tail.lines = problemLines(scrubbed);
    return tail;
}

std::vector<std::string> Diag::problemLines(ByteView b) {
    const Bytes lower = DiagScrubber::lowercased(b);
    const ByteView l(lower);
    const size_t n = b.size();
    std::set<size_t> starts;
    for (const std::string_view keyword : {"失败", "错误", "error", "panic", "崩溃"}) {
        for (size_t p = findIn(l, 0, keyword); p != std::string::npos;) {
            // "error":"" is a JSON field with nothing in it, not a failure.
            const bool emptyField = keyword == "error" && p + 9 <= n && std::memcmp(l.data() + p + 5, "\":\"\"", 4) == 0;
            if (!emptyField) {
                const void* before = p ? ::memrchr(b.data(), '\n', p) : nullptr;
                starts.insert(before ? size_t(static_cast<const uint8_t*>(before) - b.data()) + 1 : 0);
            }
            const void* after = std::memchr(b.data() + p, '\n', n - p);
            if (!after) break;
            p = findIn(l, size_t(static_cast<const uint8_t*>(after) - b.data()) + 1, keyword);
        }
    }
    std::vector<std::string> lines;
    for (const size_t start : starts) {
        const void* lf = std::memchr(b.data() + start, '\n', n - start);
        size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - b.data()) : n;
        while (end > start && (b[end - 1] == ' ' || b[end - 1] == '\r')) --end;
        size_t length = end - start;
        if (length == 0) continue;
        if (length > kProblemLineBytes) {
            length = kProblemLineBytes;
            while (length > 0 && (b[start + length] & 0xC0) == 0x80) --length;
        }
        lines.push_back(Data::utf8Text(b, start, length));
    }
    return lines;
}

JSON::Value Diag::collect() {
    std::lock_guard<std::mutex> collecting(collectLock);
    const int64_t t0 = Clock::ms();
    const std::string id = Hex::encodeData(Random::bytes(8));
    const auto base = bundleBase();
    const fs::path folder = base.value_or(host_.platform()->dataDirectory() / "tmp") / folderName(id);
    // A folder that exists already is not ours to fill.
    if (!base || ::mkdir(folder.c_str(), FileIO::kPrivateFolder) != 0) {
        return failure("io", "临时目录建不了（" + folder.string() + "）");
    }
    FdGuard dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return failure("io", "临时目录建不了（" + folder.string() + "）");

    const std::vector<std::string> secrets = secretValues();
    const DiagScrubber scrubber = DiagScrubber::init(secrets);
    const std::vector<DiagLogSource> sources = logSources();
    JSON::Value infos = JSON::Value::array();
    std::vector<std::string> names;
    std::vector<std::string> problems;
    int64_t total = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        const DiagLogSource& source = sources[i];
        const std::string name = source.name.empty() ? fs::path(source.path).filename().string() : source.name;
        if (!isSafeFileName(name) || std::find(names.begin(), names.end(), name) != names.end()) continue;
        Tail tail = copyTail(source, name, dir.get(), scrubber, i == 0);
        if (!tail.info) continue;
        total += JSON::int_(*tail.info, "bytes", 0);
        infos.push(std::move(*tail.info));
        names.push_back(name);
        if (i == 0) problems = std::move(tail.lines);
    }
    if (problems.size() > kProblemLinesKept) problems.erase(problems.begin(), problems.end() - kProblemLinesKept);
    JSON::Value info = maskJSON(statusDocument(problems), secrets);
    if (!info.isObject()) info = JSON::Value::object();
    const size_t count = names.size();
    {
        std::lock_guard<std::mutex> guard(filesLock);
        files[id] = std::move(names);
    }
    Log::write("[诊断] 收集好了 " + id + "：" + std::to_string(count) + " 个日志、" + std::to_string(total / 1024) +
               " KB，用了 " + std::to_string(Clock::ms() - t0) + " ms");
    return JSON::Value::object({{"success", true}, {"id", id}, {"info", std::move(info)}, {"files", std::move(infos)}});
}

JSON::Value Diag::readFile(const std::string& id, const std::string& name, int64_t offset, int64_t length) {
    if (!isBundleId(id)) return failure("bad_request", "不认识的 id");
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(filesLock);
        const auto it = files.find(id);
        if (it == files.end()) return failure("not_found", "没有这一份诊断信息（清掉了 / 程序重启过）");
        names = it->second;
    }
    if (!isSafeFileName(name) || std::find(names.begin(), names.end(), name) == names.end()) {
        return failure("bad_name", "不认识的文件");
    }
    const int64_t chunk = length >= 1 && length <= kMaxChunk ? length : kMaxChunk;
    offset = std::max<int64_t>(offset, 0);
    const auto base = bundleBase();
    if (!base) return failure("not_found", "文件没了");
    FdGuard dir(::open((*base / folderName(id)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    FdGuard file(dir.get() < 0 ? -1 : openRegular(dir.get(), name.c_str(), st));
    if (file.get() < 0) return failure("not_found", "文件没了");
    const int64_t size = int64_t(st.st_size);
    Bytes bytes;
    if (offset < size) {
        auto read = readAt(file.get(), offset, std::min(size - offset, chunk));
        if (!read) return failure("read_failed", "读不出来");
        bytes = std::move(*read);
    }
    return JSON::Value::object({{"success", true},
                                {"base64", Base64::encode(bytes)},
                                {"eof", offset + int64_t(bytes.size()) >= size},
                                {"size", size}});
}

JSON::Value Diag::clean(const std::string& id) {
    if (!isBundleId(id)) return failure("bad_request", "不认识的 id");
    if (const auto base = bundleBase()) {
        const fs::path folder = *base / folderName(id);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }
    {
        std::lock_guard<std::mutex> guard(filesLock);
        files.erase(id);
    }
    return JSON::Value::object({{"success", true}});
}

void Diag::sweepBundles() {
    const auto base = bundleBase();
    if (!base) return;
    const int64_t cutoff = Clock::unixSeconds() - kBundleMaxAgeSeconds;
    std::error_code ec;
    fs::directory_iterator it(*base, ec);
    if (ec) return;
    int count = 0;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kBundlePrefix) || !isBundleId(std::string_view(name).substr(kBundlePrefix.size()))) continue;
        struct stat st {};
        // lstat: a link named like a bundle is not a bundle, and what it points at is not ours to remove.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (int64_t(st.st_mtime) >= cutoff) continue;
        std::error_code failed;
        fs::remove_all(entry.path(), failed);
        if (!failed) ++count;
    }
    if (count > 0) Log::write("[诊断] 删了 " + std::to_string(count) + " 个一天前留下的诊断临时目录");
}

}  // namespace qxvell
