// Browsing this machine's disks and folders for a controlling viewer: the "drives" and "list"
// requests of a tool connection, each answered from its own "tools-fs" worker.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/UserDirs.h"

namespace qxvell {

namespace {

bool isSpaceOrNewline(utf8proc_int32_t cp) {
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    const auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// The code point starting at `at` and its length; (-1, 1) for a broken sequence.
std::pair<utf8proc_int32_t, size_t> codePointAt(const std::string& text, size_t at) {
    utf8proc_int32_t cp = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at,
                                         utf8proc_ssize_t(text.size() - at), &cp);
    if (length <= 0) return {-1, 1};
    return {cp, size_t(length)};
}

// The sort key of a name: lower case in canonical composition, so that names that differ only
// in case or in the way their accents are composed compare equal. A name that is not valid
// UTF-8 is lowered byte by byte in the ASCII range.
std::string sortKey(const std::string& name) {
    utf8proc_uint8_t* decomposed = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), utf8proc_ssize_t(name.size()),
                                     &decomposed, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    if (length < 0) {
        std::string lowered = name;
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        return lowered;
    }
    std::string lowered;
    lowered.reserve(size_t(length));
    for (size_t at = 0; at < size_t(length);) {
        utf8proc_int32_t cp = 0;
        const auto step = utf8proc_iterate(decomposed + at, length - utf8proc_ssize_t(at), &cp);
        if (step <= 0) break;
        at += size_t(step);
        utf8proc_uint8_t encoded[4];
        const auto n = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
        lowered.append(reinterpret_cast<const char*>(encoded), size_t(n));
    }
    std::free(decomposed);
    utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(lowered.c_str()));
    if (!composed) return lowered;
    std::string key(reinterpret_cast<const char*>(composed));
    std::free(composed);
    return key;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t wholeSeconds(const struct timespec& t) {
    // Toward zero: a time before 1970 with a fraction counts the second after.
    return t.tv_sec < 0 && t.tv_nsec > 0 ? int64_t(t.tv_sec) + 1 : int64_t(t.tv_sec);
}

}  // namespace

void Tools::handleFsRequest(AgentSession& session, AgentTools& record, const JSON::Value& request) {
    const std::string op = JSON::string(request, "op", "");
    const int64_t rid = JSON::int_(request, "rid", 0);
    if (op == "drives" || op == "list") {
        auto self = session.weak_from_this().lock();
        if (!self) return;
        const bool started =
            host_.workers().start("tools-fs", [this, self, op, rid, request](std::stop_token stop) {
                if (!stop.stop_requested()) answerFsRequest(op, rid, request, *self);
            });
        if (!started) Log::write("[文件] 开不了 tools-fs 线程");
    }
    if (op == "pull") admitPull(session, record, request);
    if (op == "cancel") cancelServedPull(record, request);
    // Any other op gets no answer.
}

void Tools::answerFsRequest(const std::string& op, int64_t rid, const JSON::Value& request, AgentSession& session) {
    JSON::Value reply;
    if (!host_.agent()->controlAllowed()) {
        reply = JSON::Value::object({{"op", op}, {"rid", rid}, {"error", "对方没有开启允许被控"}});
    } else if (op == "drives") {
        reply = drivesReply(rid);
    } else {
        reply = listFolder(rid, JSON::string(request, "path", ""));
    }
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        link = session.link;
    }
    if (link) link->send(Msg::files, {}, JSON::encode(reply));
}

JSON::Value Tools::drivesReply(int64_t rid) {
    JSON::Value items = JSON::Value::array();
    std::vector<std::pair<std::string, std::string>> candidates;
    if (!fakeRoot.empty()) {
        items.push(JSON::Value::object({{"path", fakeRoot},
                                        {"label", "测试盘"},
                                        {"type", "fixed"},
                                        {"free", 0},
                                        {"total", 0},
                                        {"ready", true}}));
        candidates = {{"桌面", fakeRoot + "/Desktop"}, {"下载", fakeRoot + "/Downloads"}, {"文档", fakeRoot + "/Documents"}};
    } else {
        for (auto& volume : host_.agentPlatform()->volumes()) items.push(std::move(volume));
        if (items.size() == 0) {
            const auto [free, total] = diskSpace("/");
            items.push(JSON::Value::object(
                {{"path", "/"}, {"label", "磁盘"}, {"type", "fixed"}, {"free", free}, {"total", total}, {"ready", true}}));
        }
        const UserDirs::Places user = UserDirs::places();
        candidates = {{"桌面", user.desktop}, {"下载", user.download}, {"文档", user.documents}};
    }
    candidates.emplace_back("接收文件夹", host_.agent()->receiveDir());
    JSON::Value places = JSON::Value::array();
    for (const auto& [name, path] : candidates) {
        if (!path.empty() && isFolder(path)) places.push(JSON::Value::object({{"name", name}, {"path", path}}));
    }
    return JSON::Value::object({{"op", "drives"}, {"rid", rid}, {"items", std::move(items)}, {"places", std::move(places)}});
}

JSON::Value Tools::listFolder(int64_t rid, const std::string& requested) {
    const std::string path = cleanPath(requested);
    JSON::Value reply = JSON::Value::object({{"op", "list"},
                                             {"rid", rid},
                                             {"path", path},
                                             {"items", JSON::Value::array()},
                                             {"more", false},
                                             {"total", 0},
                                             {"error", ""},
                                             {"code", 0}});
    if (!path.starts_with("/") || path.find('\0') != std::string::npos) {
        reply.set("error", "路径不对");
        reply.set("code", 123);
        return reply;
    }
    DIR* folder = ::opendir(path.c_str());
    if (!folder) {
        const auto [text, code] = folderError(errno);
        reply.set("error", text);
        reply.set("code", code);
        return reply;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(folder);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int readError = errno;
    ::closedir(folder);
    if (readError != 0) {
        const auto [text, code] = folderError(readError);
        reply.set("error", text);
        reply.set("code", code);
        return reply;
    }

    struct Row {
        bool dir;
        std::string key;
        JSON::Value entry;
    };
    std::vector<Row> rows;
    rows.reserve(names.size());
    for (const auto& name : names) {
        auto entry = folderEntry(path, name);
        if (!entry) continue;
        rows.push_back({JSON::bool_(*entry, "dir", false), sortKey(name), std::move(*entry)});
    }
    // The same order as entryBefore, with each name's key made once.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.dir != b.dir) return a.dir;
        return a.key < b.key;
    });
    JSON::Value items = JSON::Value::array();
    const size_t shown = std::min(rows.size(), kListMax);
    for (size_t i = 0; i < shown; ++i) items.push(std::move(rows[i].entry));
    reply.set("items", std::move(items));
    reply.set("total", int64_t(rows.size()));
    reply.set("more", rows.size() > kListMax);
    return reply;
}

std::optional<JSON::Value> Tools::folderEntry(const std::string& folder, const std::string& name) {
    const std::string full = folder.ends_with("/") ? folder + name : folder + "/" + name;
    struct stat own {};
    if (::lstat(full.c_str(), &own) != 0) return std::nullopt;
    bool dir = false;
    bool link = false;
    int64_t bytes = 0;
    if (S_ISLNK(own.st_mode)) {
        link = true;
        dir = isFolder(full);
        bytes = dir ? 0 : int64_t(own.st_size);
    } else if (S_ISDIR(own.st_mode)) {
        dir = true;
    } else {
        bytes = int64_t(own.st_size);
    }
    return JSON::Value::object({{"name", name},
                                {"dir", dir},
                                {"bytes", bytes},
                                {"mtime", wholeSeconds(own.st_mtim)},
                                {"hidden", name.starts_with(".")},
                                {"system", false},
                                {"link", link}});
}

std::pair<std::string, int64_t> Tools::folderError(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return {"没有权限打开这个文件夹", 13};
        case ENOENT:
            return {"找不到这个文件夹", 2};
        case ENOTDIR:
            return {"这不是文件夹", 20};
        default:
            return {"读不了这个文件夹", error};
    }
}

std::pair<int64_t, int64_t> Tools::diskSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return {0, 0};
    return {int64_t(st.f_bavail) * int64_t(st.f_frsize), int64_t(st.f_blocks) * int64_t(st.f_frsize)};
}

std::string Tools::cleanPath(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, length] = codePointAt(text, begin);
        if (cp < 0 || !isSpaceOrNewline(cp)) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (uint8_t(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto [cp, length] = codePointAt(text, start);
        if (cp < 0 || start + length != end || !isSpaceOrNewline(cp)) break;
        end = start;
    }
    std::string path = text.substr(begin, end - begin);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> Tools::existingFolder(const std::string& text) {
    const std::string path = cleanPath(text);
    if (path.empty() || !path.starts_with("/") || path.find('\0') != std::string::npos || !isFolder(path)) {
        return std::nullopt;
    }
    return path;
}

bool Tools::entryBefore(const JSON::Value& a, const JSON::Value& b) {
    const bool aDir = JSON::bool_(a, "dir", false);
    const bool bDir = JSON::bool_(b, "dir", false);
    if (aDir != bDir) return aDir;
    return sortKey(JSON::string(a, "name", "")) < sortKey(JSON::string(b, "name", ""));
}

}  // namespace qxvell
