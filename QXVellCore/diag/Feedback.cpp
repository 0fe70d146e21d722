#include "QXVellCore/diag/Feedback.h"

#include <algorithm>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogText.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

JSON::Value failure(const std::string& code, const std::string& message) {
    return JSON::Value::object({{"success", false}, {"error", code}, {"message", message}});
}

// A query text as a decimal integer with an optional sign; the fallback when it is not one.
int64_t queryInt(const JSON::Value& query, std::string_view key, int64_t fallback) {
    const std::string text = JSON::string(query, key, "");
    return Data::parseDecimal(text).value_or(fallback);
}

}  // namespace

Feedback::Feedback(VellHost& host) : host_(host) { host_.journal().add("Feedback.init"); }

void Feedback::setClock(std::function<int64_t()> now) {
    std::lock_guard<std::mutex> guard(clockLock_);
    clock_ = std::move(now);
}

int64_t Feedback::now() const {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> guard(clockLock_);
        clock = clock_;
    }
    return clock ? clock() : Clock::ms();
}

int64_t Feedback::signedInUser() {
    const auto& account = host_.account();
    std::lock_guard<std::mutex> guard(account->lock);
    return account->userId;
}

// ---- Routes ----

JSON::Value Feedback::handleDiagRoute(const std::string& path, const JSON::Value& body, const std::string& windowId) {
    host_.journal().add(journalEntry("Feedback.handleDiagRoute", path, body, windowId));
    if (!windowId.empty() && windowId != "main") {
        return Router::reply(403, failure("main_window_required", "只有主窗口能收集诊断信息"));
    }
    Diag& diag = *host_.diag();
    if (path == "/api/feedback/diag/collect") return Router::reply(200, diag.collect());
    if (path == "/api/feedback/diag/read") {
        return Router::reply(200, diag.readFile(JSON::string(body, "id", ""), JSON::string(body, "name", ""),
                                                JSON::int_(body, "offset", 0), JSON::int_(body, "length", Diag::kMaxChunk)));
    }
    if (path == "/api/feedback/diag/clean") return Router::reply(200, diag.clean(JSON::string(body, "id", "")));
    return Router::errorReply(404, "not_found", "没有这个接口");
}

JSON::Value Feedback::handleRoute(const std::string& method, const std::string& path, const JSON::Value& query,
                                  const JSON::Value& body) {
    host_.journal().add(journalEntry("Feedback.handleRoute", method, path, query, body));
    if (path == "/api/feedback/token") {
        return chatToken(JSON::bool_(body, "refresh", false) || JSON::string(query, "refresh", "") == "1");
    }
    if (path == "/api/feedback/capture/begin") return captureBegin(JSON::string(body, "mode", "shot"));
    if (path == "/api/feedback/capture/read") return captureRead(JSON::string(body, "id", ""));
    if (path == "/api/feedback/capture/stop") {
        host_.platform()->stopFeedbackCapture();
        return JSON::Value::object({{"success", true}});
    }
    if (path == "/api/feedback/cache") {
        if (method == "POST") return cacheStore(JSON::array(body, "messages"));
        return cacheList(queryInt(query, "before", 0), queryInt(query, "limit", kListDefault));
    }
    if (path == "/api/feedback/cache/delete") return cacheDelete(JSON::int_(body, "id", 0));
    if (path == "/api/feedback/cache/clear") return cacheClear();
    return failure("not_found", "没有这个接口");
}

// ---- Chat token ----

std::string Feedback::chatBase(const std::string& offered, const std::string& apiBase, bool dev) {
    if (Account::isAcceptableBase(offered)) return offered;
    // A developer may point the page at a chat service on another machine of a test network.
    if (dev && offered.starts_with("http://") && offered.size() > 7) return offered;
    return apiBase;
}

std::optional<Feedback::Grant> Feedback::readGrant(ByteView body, const std::string& apiBase, bool dev) {
    const JSON::Value answer = JSON::parseObject(body).value_or(JSON::Value::object());
    Grant grant;
    grant.token = JSON::string(answer, "token", "");
    if (!JSON::bool_(answer, "success", false) || grant.token.empty()) return std::nullopt;
    grant.ttlSeconds = JSON::int_(answer, "expires_in", kDefaultTokenSeconds);
    if (grant.ttlSeconds < 1) grant.ttlSeconds = kDefaultTokenSeconds;
    grant.ttlSeconds = std::min(grant.ttlSeconds, kMaxTokenSeconds);
    grant.base = chatBase(JSON::string(answer, "base", ""), apiBase, dev);
    return grant;
}

JSON::Value Feedback::tokenReply() {
    const int64_t left = until - now();
    return JSON::Value::object(
        {{"success", true}, {"token", token}, {"base", base}, {"expires_in", left > 0 ? left / 1000 : int64_t(0)}});
}

JSON::Value Feedback::chatToken(bool refresh) {
    Account& account = *host_.account();
    std::string accountToken;
    int64_t userId = 0;
    {
        std::lock_guard<std::mutex> guard(account.lock);
        accountToken = account.token;
        userId = account.userId;
    }
    if (accountToken.empty()) {
        std::lock_guard<std::mutex> guard(lock);
        token.clear();
        return failure("login", "先登录");
    }
    const std::string key = account.deviceId() + "|" + std::to_string(userId);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!refresh && !token.empty() && owner == key) {
            const int64_t margin = std::min(ttlMs / 4, kTokenMarginMaxMs);
            if (now() < until - margin) return tokenReply();
        }
    }
    // The account's request frame: its headers, "{}" and 20 s; a 401 there signs the device out.
    const HttpReply reply = account.request("POST", "/api/vell/chat/token");
    if (reply.status == 0) return failure("network", Account::unreachable(reply));
    const std::string apiBase = account.serviceBase();
    if (const auto grant = readGrant(reply.body, apiBase, host_.config().dev)) {
        std::lock_guard<std::mutex> guard(lock);
        token = grant->token;
        base = grant->base;
        ttlMs = grant->ttlSeconds * 1000;
        until = now() + ttlMs;
        owner = key;
        return tokenReply();
    }
    // The service's texts reach the page and the log: no control characters in them.
    const JSON::Value answer = reply.json();
    std::string message = Log::printable(JSON::string(answer, "message", ""));
    if (message.empty()) message = "问题反馈暂时打不开（" + std::to_string(reply.status) + "）";
    std::string error = Log::printable(JSON::string(answer, "error", "failed"));
    if (error.empty()) error = "failed";
    Log::write("[问题反馈] 换令牌失败：" + std::to_string(reply.status) + " " + error);
    return failure(error, message);
}

// ---- Captures ----

JSON::Value Feedback::captureBegin(const std::string& mode) {
    if (mode != "shot" && mode != "record") return failure("bad_mode", "mode 只能是 shot / record");
    std::string id;
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t at = now();
        if (capturing && at - captureSince < kCaptureAbandonMs) return failure("busy", "上一次截图或录屏还没结束");
        capturing = true;
        captureSince = at;
        captureId = id = Hex::encodeData(Random::bytes(8));
        captureMode = mode;
        captured.reset();
        capturedId.clear();
    }
    Log::write("[问题反馈] 开始 " + mode);
    std::weak_ptr<Feedback> weak = weak_from_this();
    auto progress = [weak, id, mode](std::string status, std::optional<Bytes> data, int64_t ms, std::string text) {
        if (const auto self = weak.lock()) self->onCaptureProgress(id, mode, std::move(status), std::move(data), ms, std::move(text));
    };
    const auto& platform = host_.platform();
    if (platform->startFeedbackCapture(mode, progress)) return JSON::Value::object({{"success", true}, {"id", id}});
    if (mode == "record") {
        std::lock_guard<std::mutex> guard(lock);
        if (captureId == id) capturing = false;
        return failure("unsupported", "这台设备不能录屏，先用截图");
    }
    platform->captureScreenshot([progress](std::optional<Bytes> image, bool cancelled, std::string message) {
        const std::string status = image ? "ok" : cancelled ? "cancel" : "error";
        progress(status, std::move(image), 0, std::move(message));
    });
    return JSON::Value::object({{"success", true}, {"id", id}});
}

void Feedback::onCaptureProgress(const std::string& id, const std::string& mode, std::string status,
                                 std::optional<Bytes> data, int64_t ms, std::string text) {
    int64_t kb = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (captureId != id) return;  // a report of an earlier capture
        if (status == "recording") {
            guard.unlock();
            host_.platform()->emit("feedback-capture",
                                   JSON::Value::object({{"kind", mode}, {"status", "recording"}, {"id", id}}));
            return;
        }
        if (!capturing) return;  // this capture has ended already
        capturing = false;
        if (status == "ok") {
            if (data && data->size() > kMinCaptureBytes) {
                captured = std::move(data);
                capturedId = id;
                capturedMs = ms;
            } else {
                status = "error";
                text = mode == "shot" ? "截图失败" : "empty_recording";
            }
        } else if (status == "error" && text.empty()) {
            text = mode == "shot" ? "截图失败" : "录屏失败";
        }
        kb = captured ? int64_t(captured->size() / 1024) : 0;
    }
    std::string line = "[问题反馈] " + mode + " " + status;
    if (status == "ok" && mode == "record") line += " " + std::to_string(kb) + " KB " + std::to_string(ms / 1000) + " 秒";
    if (!text.empty()) line += " " + text;
    Log::write(line);
    host_.platform()->emit("feedback-capture", JSON::Value::object({{"kind", mode},
                                                                    {"status", status},
                                                                    {"id", id},
                                                                    {"ms", ms},
                                                                    {"error", status == "cancel" ? "" : text}}));
}

JSON::Value Feedback::captureRead(const std::string& id) {
    Bytes bytes;
    std::string mime;
    int64_t ms = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!captured || capturedId != id) return failure("gone", "截图已经读走了");
        bytes = std::move(*captured);
        captured.reset();
        capturedId.clear();
        mime = captureMode == "record" ? "video/webm" : "image/png";
        ms = capturedMs;
    }
    return JSON::Value::object({{"success", true}, {"mime", mime}, {"base64", Base64::encode(bytes)}, {"ms", ms}});
}

}  // namespace qxvell
