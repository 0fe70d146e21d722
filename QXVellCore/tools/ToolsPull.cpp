// Pulling files from a device into the receive folder: each pull runs on a file session of its
// own, receives the device's files there, and reports its progress as "fs-pull" events until the
// device's done reply or the end of the session.
#include <algorithm>
#include <filesystem>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kProgressEveryMs = 300;
constexpr int64_t kForcedEveryMs = 1999;
constexpr int64_t kFirstEventMs = 100;
constexpr int64_t kPollMs = 50;

uint32_t fileIdOf(const Bytes& body) { return body.size() >= 4 ? Data::readU32BE(body, 0) : 0; }

bool hasCapability(ViewSession& session, const std::string& token) {
    const JSON::Value welcome = session.welcome.get();
    const auto caps = JSON::strings(welcome, "caps");
    return std::find(caps.begin(), caps.end(), token) != caps.end();
}

}  // namespace

std::string Tools::pullName(const std::vector<std::string>& paths) {
    if (paths.empty()) return "";
    std::string first = paths.front();
    while (first.size() > 1 && (first.back() == '/' || first.back() == '\\')) first.pop_back();
    std::string last;
    for (size_t start = 0; start <= first.size();) {
        const size_t cut = first.find_first_of("/\\", start);
        const std::string piece = first.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (!piece.empty()) last = piece;
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    if (last.empty()) {
        const size_t a = first.find_first_not_of(" \t\r\n");
        last = a == std::string::npos ? "" : first.substr(a, first.find_last_not_of(" \t\r\n") - a + 1);
    }
    if (paths.size() > 1) last += " 等 " + std::to_string(paths.size()) + " 项";
    return last;
}

JSON::Value Tools::handlePullRoute(const std::string& deviceId, const std::vector<std::string>& paths) {
    host_.journal().add(journalEntry("Tools.handlePullRoute", deviceId, paths));
    const auto fail = [](const std::string& message) {
        return JSON::Value::object({{"success", false}, {"message", message}});
    };
    if (deviceId.size() != 32) return fail("设备号不对");
    if (paths.empty()) return fail("没有选文件");
    auto session = openFileSession(deviceId);
    if (!session) {
        const std::string why = host_.viewer()->lastError();
        return fail(why.empty() ? "连不上对方" : why);
    }
    if (!hasCapability(*session, "fs1")) {
        {
            std::lock_guard<std::recursive_mutex> guard(host_.viewer()->lock);
            session->wanted = false;
        }
        if (auto link = session->link.get()) link->close();
        return fail("对方的版本太老，先更新");
    }
    return JSON::Value::object({{"success", true}, {"rid", startPull(session, deviceId, paths)}});
}

int64_t Tools::startPull(const std::shared_ptr<ViewSession>& session, const std::string& deviceId,
                         const std::vector<std::string>& paths) {
    auto pull = std::make_shared<ToolPull>();
    pull->peer = deviceId;
    pull->dir = host_.agent()->receiveDir();
    std::error_code error;
    std::filesystem::create_directories(pull->dir, error);
    pull->name = pullName(paths);
    pull->job = std::make_shared<FileJob>();
    auto state = std::make_shared<ViewTools>();
    state->pull = pull;
    {
        // Thousands of small files must not wait for the disk one by one; the pull counts a file
        // only once its batch is on the disk.
        std::lock_guard<std::mutex> guard(state->rx.lock);
        state->rx.batched = true;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        pull->rid = ++nextRid;
        session->toolState = state;
        pulls[pull->rid] = session;
    }
    JSON::Value list = JSON::Value::array();
    for (const auto& path : paths) list.push(path);
    auto link = session->link.get();
    if (!link || !link->sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", pull->rid}, {"paths", list}}))) {
        {
            std::lock_guard<std::mutex> guard(lock);
            pull->error = "发不出去";
        }
        pull->job->setStateOnce("failed");
    }
    const bool started = host_.workers().start(
        "tools-pull-wait", [this, session, pull](std::stop_token stop) { awaitPull(stop, session, pull); });
    if (!started) Log::write("[文件] 开不了 tools-pull-wait 线程");
    return pull->rid;
}

// Only the tools write a view session's toolState, and what they put there is a ViewTools.
std::shared_ptr<ViewTools> Tools::viewState(ViewSession& session) {
    return std::static_pointer_cast<ViewTools>(session.toolState.get());
}

void Tools::receivePulledFile(ViewSession& session, uint8_t kind, const Bytes& body) {
    auto link = session.link.get();
    if (!link) return;
    auto state = session.mode == "file" ? viewState(session) : nullptr;
    if (!state) {
        if (kind == Msg::fileOpen) FileRecv::sendAck(*link, fileIdOf(body), FileWire::kFailed, 0, "没有在拉文件");
        return;
    }
    auto pull = state->pull;
    if (!pull) {
        receiveClipFile(*state, *link, kind, body);
        return;
    }
    if (kind == Msg::fileData) {
        const int64_t n = state->rx.write(*link, body);
        if (n > 0) {
            {
                std::lock_guard<std::mutex> guard(pull->job->lock);
                pull->job->sent += uint64_t(n);
            }
            pullProgress(*pull, false);
        }
    } else if (kind == Msg::fileOpen) {
        JSON::Value open = JSON::Value::object();
        if (body.size() >= 4) {
            if (auto parsed = JSON::parse(ByteView(body).subspan(4)); parsed && parsed->isObject()) open = *parsed;
        }
        if (JSON::int_(open, "fs", 0) != pull->rid) {
            FileRecv::sendAck(*link, fileIdOf(body), FileWire::kFailed, 0, "不是要的那一批");
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            if (pull->total == 0 && pull->count == 0) {
                pull->total = uint64_t(std::max<int64_t>(JSON::int_(open, "fsBytes", 0), 0));
                pull->count = JSON::int_(open, "fsFiles", 0);
            }
        }
        state->rx.open(*link, body, pull->dir);
    } else if (kind == Msg::fileEnd) {
        state->rx.finish(*link, body);
        reportPulled(*state);
    }
}

void Tools::reportPulled(ViewTools& state) {
    auto pull = state.pull;
    for (const auto& path : state.rx.takeSaved()) {
        {
            std::lock_guard<std::mutex> guard(pull->job->lock);
            ++pull->job->files;
        }
        if (onPulled) onPulled(pull->peer, path);
    }
}

void Tools::receiveClipFile(ViewTools& state, Link& link, uint8_t kind, const Bytes& body) {
    auto job = state.clipJob;
    if (!job) {
        if (kind == Msg::fileOpen) FileRecv::sendAck(link, fileIdOf(body), FileWire::kFailed, 0, "不是要的那一批");
        return;
    }
    if (kind == Msg::fileOpen) {
        JSON::Value open = JSON::Value::object();
        if (body.size() >= 4) {
            if (auto parsed = JSON::parse(ByteView(body).subspan(4)); parsed && parsed->isObject()) open = *parsed;
        }
        if (JSON::string(open, "clip", "") != state.clipPull) {
            FileRecv::sendAck(link, fileIdOf(body), FileWire::kFailed, 0, "不是要的那一批");
            return;
        }
        state.rx.open(link, body, clipBatchDir(state.clipPull));
    } else if (kind == Msg::fileData) {
        const int64_t n = state.rx.write(link, body);
        if (n > 0) {
            {
                std::lock_guard<std::mutex> guard(job->job->lock);
                job->job->sent += uint64_t(n);
            }
            clipPublish(*job, "receiving", "", false);
        }
    } else if (kind == Msg::fileEnd) {
        if (state.rx.finish(link, body)) {
            std::lock_guard<std::mutex> guard(job->job->lock);
            ++job->job->files;
        }
    }
}

void Tools::pullDone(ViewSession& session, const JSON::Value& reply) {
    auto state = viewState(session);
    if (!state || !state->pull || state->pull->rid != JSON::int_(reply, "rid", 0)) return;
    std::string error = JSON::string(reply, "error", "");
    // The pull is complete only once its last batch is on the disk.
    if (!state->rx.syncSaved() && error.empty()) error = "保存失败";
    reportPulled(*state);
    {
        std::lock_guard<std::mutex> guard(lock);
        state->pull->error = error;
    }
    state->pull->job->setStateOnce(error.empty() ? "done" : "failed");
}

void Tools::pullProgress(ToolPull& pull, bool forced) {
    JSON::Value payload = JSON::Value::object({{"peer", pull.peer}, {"rid", pull.rid}, {"name", pull.name}, {"dir", pull.dir}});
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = Clock::ms();
        if (!forced && now - pull.at < kProgressEveryMs) return;
        pull.at = now;
        payload.set("total", pull.total);
        payload.set("count", pull.count);
        payload.set("error", pull.error);
    }
    {
        std::lock_guard<std::mutex> guard(pull.job->lock);
        payload.set("state", pull.job->state.empty() ? std::string("receiving") : pull.job->state);
        payload.set("done", pull.job->sent);
        payload.set("files", pull.job->files);
    }
    emit("fs-pull", payload);
}

void Tools::awaitPull(const std::stop_token& stop, const std::shared_ptr<ViewSession>& session,
                      const std::shared_ptr<ToolPull>& pull) {
    sleepMs(kFirstEventMs);
    pullProgress(*pull, true);
    int64_t deadline = Clock::ms() + kForcedEveryMs;
    auto& viewer = *host_.viewer();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(pull->job->lock);
            if (!pull->job->state.empty()) break;
        }
        bool usable = false;
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            usable = session->wanted && session->state == ViewSession::State::live;
        }
        auto link = session->link.get();
        if (!usable || !link || !link->isAlive() || stop.stop_requested()) break;
        sleepMs(kPollMs);
        if (Clock::ms() > deadline) {
            pullProgress(*pull, true);
            deadline = Clock::ms() + kForcedEveryMs;
        }
    }
    // Files that arrived whole before the pull broke off are kept: once on the disk they count.
    if (auto tools = viewState(*session); tools && tools->pull == pull) {
        tools->rx.syncSaved();
        reportPulled(*tools);
    }
    if (pull->job->setStateOnce("failed")) {
        std::lock_guard<std::mutex> guard(lock);
        pull->error = "连接断了";
    }
    const std::string name = host_.account()->deviceField(pull->peer, "name");
    std::string state, error;
    int64_t files = 0;
    {
        std::lock_guard<std::mutex> guard(pull->job->lock);
        state = pull->job->state;
        files = pull->job->files;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        error = pull->error;
    }
    if (state == "done") {
        Log::write("[文件] 从 " + name + " 拉回 " + std::to_string(files) + " 个文件");
    } else {
        Log::write("[文件] 从 " + name + " 拉文件没成：" + error);
    }
    pullProgress(*pull, true);
    {
        std::lock_guard<std::mutex> guard(lock);
        pulls.erase(pull->rid);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        session->wanted = false;
    }
    if (auto link = session->link.get()) link->close();
    if (auto tools = viewState(*session)) {
        // A file still half received is deleted; the saved ones stay.
        std::lock_guard<std::mutex> guard(tools->rx.lock);
        tools->rx.discard();
    }
}

void Tools::cancelPull(int64_t rid) {
    std::shared_ptr<ViewSession> session;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = pulls.find(rid);
        if (found != pulls.end()) session = found->second;
    }
    if (!session) return;
    {
        std::lock_guard<std::recursive_mutex> guard(host_.viewer()->lock);
        if (!session->wanted || session->state != ViewSession::State::live) return;
    }
    auto link = session->link.get();
    if (link && link->isAlive()) link->sendJSON(Msg::files, JSON::Value::object({{"op", "cancel"}, {"rid", rid}}));
}

}  // namespace qxvell
