// The feedback page's message cache: one JSON array per signed-in user in the data folder, the
// 2000 newest messages, rewritten whole on every change. Messages are the page's own dictionaries;
// only "id", "kind" and "delete_id" are read.
#include <cstdio>

#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace fs = std::filesystem;

fs::path Feedback::cacheFile(int64_t uid) {
    return host_.platform()->dataDirectory() / ("feedback-" + std::to_string(uid) + ".json");
}

std::optional<std::map<int64_t, JSON::Value>> Feedback::parseCache(ByteView bytes) {
    const auto list = JSON::parse(bytes);
    if (!list || !list->isArray()) return std::nullopt;
    std::map<int64_t, JSON::Value> out;
    for (auto& message : list->elements()) {
        if (!message.isObject()) continue;
        const int64_t id = JSON::int_(message, "id", 0);
        if (id >= 1) out[id] = std::move(message);
    }
    return out;
}

void Feedback::loadCache(int64_t uid) {
    if (uid == cacheUid) return;
    cacheUid = uid;
    cache.clear();
    if (uid < 1) return;
    const fs::path path = cacheFile(uid);
    Bytes bytes;
    const FileIO::ReadStatus read = FileIO::readRegular(path, FileIO::kNoLimit, bytes);
    if (read == FileIO::ReadStatus::missing) return;
    if (read == FileIO::ReadStatus::ok) {
        if (auto parsed = parseCache(bytes)) {
            cache = std::move(*parsed);
            return;
        }
    }
    // The next change replaces the file: keep what was there for a person to look at.
    const fs::path bad = path.string() + ".bad";
    if (::rename(path.c_str(), bad.c_str()) == 0) {
        Log::write("[问题反馈] 消息缓存读不出来，改名成 " + bad.filename().string());
    }
}

void Feedback::saveCache() {
    if (cacheUid < 1) return;
    while (cache.size() > kMaxCachedMessages) cache.erase(cache.begin());
    JSON::Value list = JSON::Value::array();
    for (const auto& [id, message] : cache) list.push(message);
    const fs::path path = cacheFile(cacheUid);
    FileIO::makeDirectories(path.parent_path(), FileIO::kPrivateFolder);
    FileIO::replace(path, JSON::encode(list), FileIO::kPrivateFile);
}

void Feedback::cacheSummary(JSON::Value& reply) {
    reply.set("max_id", cache.empty() ? int64_t(0) : cache.rbegin()->first);
    reply.set("count", int64_t(cache.size()));
}

JSON::Value Feedback::cacheList(int64_t before, int64_t limit) {
    const int64_t uid = signedInUser();
    std::lock_guard<std::mutex> guard(lock);
    loadCache(uid);
    limit = std::clamp<int64_t>(limit, 1, kListMax);
    auto end = before > 0 ? cache.lower_bound(before) : cache.end();
    auto begin = end;
    for (int64_t n = 0; n < limit && begin != cache.begin(); ++n) --begin;
    JSON::Value messages = JSON::Value::array();
    for (auto it = begin; it != end; ++it) messages.push(it->second);
    JSON::Value reply = JSON::Value::object({{"success", true}, {"messages", std::move(messages)}});
    cacheSummary(reply);
    return reply;
}

JSON::Value Feedback::cacheStore(const JSON::Value& messages) {
    const int64_t uid = signedInUser();
    std::lock_guard<std::mutex> guard(lock);
    loadCache(uid);
    JSON::Value reply = JSON::Value::object({{"success", true}});
    if (uid <= 0) return reply;
    for (const auto& message : messages.elements()) {
        if (!message.isObject()) continue;
        const JSON::Value kindValue = message.get("kind").value_or(JSON::Value());
        const std::string kind = kindValue.isString() || kindValue.isNumber() ? JSON::toString(kindValue, "") : "";
        if (kind == "delete") {
            const int64_t id = JSON::int_(message, "delete_id", 0);
            if (id > 0) cache.erase(id);
        } else if (const int64_t id = JSON::int_(message, "id", 0); id >= 1) {
            cache[id] = message;
        }
    }
    saveCache();
    cacheSummary(reply);
    return reply;
}

JSON::Value Feedback::cacheDelete(int64_t id) {
    const int64_t uid = signedInUser();
    std::lock_guard<std::mutex> guard(lock);
    loadCache(uid);
    if (uid > 0 && id > 0 && cache.erase(id) > 0) saveCache();
    return JSON::Value::object({{"success", true}});
}

JSON::Value Feedback::cacheClear() {
    const int64_t uid = signedInUser();
    std::lock_guard<std::mutex> guard(lock);
    loadCache(uid);
    if (uid > 0) {
        cache.clear();
        ::unlink(cacheFile(uid).c_str());
    }
    return JSON::Value::object({{"success", true}});
}

}  // namespace qxvell
