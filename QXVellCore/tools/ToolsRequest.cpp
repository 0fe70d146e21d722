// The viewer's tool connections (one file session per device, shared by every tool) and the
// requests that wait on them for a reply with their id.
#include <algorithm>
#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kOpeningPollMs = 50;
constexpr int64_t kRetryPauseMs = 300;
constexpr int64_t kWaitStepMs = 100;

JSON::Value failure(const std::string& message) {
    return JSON::Value::object({{"success", false}, {"message", message}});
}

// Characters, not bytes: an id made of multi-byte characters is not a device id either.
size_t characterCount(const std::string& text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

bool linkAlive(ViewSession& session) {
    auto link = session.link.get();
    return link && link->isAlive();
}

bool isTransient(const std::string& error) {
    return error == "连不上设备" || error == "没能直连" || error == "对方没有响应" || error == "连接失败";
}

}  // namespace

std::shared_ptr<ToolConn> Tools::connFor(const std::string& deviceId) {
    for (auto& conn : conns) {
        if (conn->peer == deviceId) return conn;
    }
    conns.push_back(std::make_shared<ToolConn>(deviceId, Clock::ms()));
    return conns.back();
}

std::pair<std::shared_ptr<ViewSession>, std::string> Tools::connect(const std::string& deviceId,
                                                                    const std::stop_token& stop) {
    std::shared_ptr<ToolConn> conn;
    {
        std::unique_lock<std::mutex> guard(lock);
        conn = connFor(deviceId);
        // Only one thread opens; the others look again every 50 ms and take its result.
        while (conn->opening) {
            guard.unlock();
            if (!WorkerSet::pause(stop, kOpeningPollMs)) return {nullptr, "连接断了"};
            guard.lock();
        }
        if (auto session = conn->session) {
            if (session->wanted && session->state == ViewSession::State::live && linkAlive(*session)) {
                conn->usedAt = Clock::ms();
                return {session, ""};
            }
        }
        conn->opening = true;
        conn->session = nullptr;
    }
    auto session = openFileSession(deviceId);
    std::string error;
    if (!session) {
        error = host_.viewer()->lastError();
        if (error.empty()) error = "连不上对方";
    }
    std::lock_guard<std::mutex> guard(lock);
    conn->opening = false;
    conn->session = session;
    conn->error = error;
    conn->usedAt = Clock::ms();
    return {session, error};
}

std::shared_ptr<ViewSession> Tools::openFileSession(const std::string& deviceId) {
    auto& viewer = *host_.viewer();
    if (auto session = viewer.openFileSession(deviceId)) return session;
    if (!isTransient(viewer.lastError())) return nullptr;
    sleepMs(kRetryPauseMs);
    return viewer.openFileSession(deviceId);
}

std::shared_ptr<ToolWait> Tools::addWait(const std::shared_ptr<ViewSession>& session, uint8_t kind, int64_t rid) {
    auto wait = std::make_shared<ToolWait>(session, kind, rid);
    std::lock_guard<std::mutex> guard(lock);
    waits.push_back(wait);
    return wait;
}

void Tools::removeWait(const std::shared_ptr<ToolWait>& wait) {
    std::lock_guard<std::mutex> guard(lock);
    std::erase(waits, wait);
}

std::optional<JSON::Value> Tools::awaitReply(const std::shared_ptr<ToolWait>& wait, int64_t timeoutMs,
                                             const std::stop_token& stop) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - Clock::ms();
        if (left <= 0 || stop.stop_requested()) break;
        if (wait->done.try_acquire_for(std::chrono::milliseconds(std::min(left, kWaitStepMs)))) break;
        if (!linkAlive(*wait->session)) break;
    }
    std::lock_guard<std::mutex> guard(lock);
    for (auto& conn : conns) {
        if (conn->session == wait->session) conn->usedAt = Clock::ms();
    }
    return wait->reply;
}

void Tools::deliverReply(ViewSession& session, uint8_t kind, int64_t rid, const JSON::Value& reply) {
    std::vector<std::shared_ptr<ToolWait>> answered;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& wait : waits) {
            if (wait->session.get() != &session || wait->kind != kind || wait->rid != rid || wait->reply) continue;
            wait->reply = reply;
            answered.push_back(wait);
        }
    }
    for (auto& wait : answered) wait->done.release();
}

JSON::Value Tools::request(const std::string& deviceId, int kind, const std::string& capability, JSON::Value object,
                           int64_t timeoutMs, const std::stop_token& stop) {
    host_.journal().add(journalEntry("Tools.request", deviceId, kind, capability, object, timeoutMs));
    if (characterCount(deviceId) != 32) return failure("设备号不对");
    auto [session, error] = connect(deviceId, stop);
    if (!session) return failure(error);
    const auto caps = JSON::strings(session->welcome.get(), "caps");
    if (std::find(caps.begin(), caps.end(), capability) == caps.end()) return failure("对方的版本太老，先更新");
    int64_t rid = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        rid = ++nextRid;
    }
    auto wait = addWait(session, uint8_t(kind), rid);
    object.set("rid", rid);
    auto link = session->link.get();
    const bool sent = link && link->send(uint8_t(kind), {}, JSON::encode(object));
    std::optional<JSON::Value> reply;
    if (sent) reply = awaitReply(wait, timeoutMs, stop);
    removeWait(wait);
    if (reply) return *reply;
    return failure(link && link->isAlive() ? "对方没有回应" : "连接断了");
}

void Tools::runRequest(const std::stop_token& stop, const std::string& deviceId, const JSON::Value& object, int kind,
                       const std::string& capability, int64_t timeoutMs, const Completion& completion) {
    if (stop.stop_requested()) return;
    completion(request(deviceId, kind, capability, object, timeoutMs, stop));
}

bool Tools::inUse(ViewSession& session) {
    for (auto& term : terms) {
        if (term->session.get() == &session) return true;
    }
    for (auto& wait : waits) {
        if (wait->session.get() == &session) return true;
    }
    auto link = session.link.get();
    auto& tunnels = *host_.tunnels();
    std::lock_guard<std::mutex> guard(tunnels.lock);
    for (auto& chan : tunnels.chans) {
        auto owner = chan->owner.lock();
        if (owner && owner == link) return true;
    }
    return false;
}

}  // namespace qxvell
