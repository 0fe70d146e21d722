// Routes of the router that reach the local desktop (receive folder, choosers), the view sessions
// (closing them) and the remote tools (file system, applications, terminals).
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

JSON::Value refusal(const char* message) { return JSON::Value::object({{"success", false}, {"message", message}}); }

// Characters, not bytes: an id made of multi-byte characters is not a device id either.
size_t characterCount(std::string_view text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

struct ToolsRequest {
    const char* thread;
    std::initializer_list<std::string_view> ops;
    int kind;
    const char* capability;
    int64_t timeoutMs;
};

// A remote tool request waits on the other device, so it runs on a worker of the host and never
// holds the router queue.
void callTools(VellHost& host, const JSON::Value& body, const ToolsRequest& how, const Router::Completion& completion) {
    JSON::Value req = JSON::dict(body, "req").value_or(JSON::Value::object());
    const std::string op = JSON::string(req, "op", "");
    if (std::find(how.ops.begin(), how.ops.end(), op) == how.ops.end()) {
        completion(Router::reply(200, refusal("不认识的操作")));
        return;
    }
    auto call = [tools = host.tools().get(), id = JSON::string(body, "id", ""), req = std::move(req), kind = how.kind,
                 capability = std::string(how.capability), timeoutMs = how.timeoutMs,
                 completion](std::stop_token stop) {
        tools->runRequest(stop, id, req, kind, capability, timeoutMs,
                          [&completion](JSON::Value answer) { completion(Router::reply(200, answer)); });
    };
    const bool started = host.workers().start(how.thread, std::move(call));
    if (!started) completion(Router::noThreadReply());
}

}  // namespace

void Router::openFolder(const Request&, const Completion& completion) {
    const std::string dir = host_.agent()->receiveDir();
    // The platform is asked to open the folder even when it could not be made.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    host_.platform()->openPath(dir);
    completion(reply(200, ok()));
}

void Router::pickFolder(const Request&, const Completion& completion) {
    host_.platform()->pickFolder(host_.agent()->receiveDir(), [completion](std::string path) {
        completion(reply(200, JSON::Value::object({{"success", true}, {"path", std::move(path)}})));
    });
}

void Router::pickFiles(const Request& r, const Completion& completion) {
    host_.platform()->pickFiles(JSON::string(r.body, "title", "选择文件"), [completion](std::vector<std::string> paths) {
        JSON::Value list = JSON::Value::array();
        for (auto& path : paths) list.push(std::move(path));
        completion(reply(200, JSON::Value::object({{"success", true}, {"paths", std::move(list)}})));
    });
}

void Router::closeSessions(const Request& r, const Completion& completion) {
    auto& viewer = *host_.viewer();
    if (JSON::bool_(r.body, "all", false)) {
        host_.stopControllingPeers();
        viewer.closeAll();
    } else {
        const int64_t aux = JSON::has(r.body, "aux") ? JSON::int_(r.body, "aux", -1) : -1;
        viewer.close(JSON::string(r.body, "id", ""), std::max<int64_t>(aux, 0), aux < 0);
    }
    completion(reply(200, ok()));
}

void Router::remoteFiles(const Request& r, const Completion& completion) {
    callTools(host_, r.body, {"tools-fs-call", {"drives", "list"}, Msg::files, "fs1", 30000}, completion);
}

void Router::remoteApps(const Request& r, const Completion& completion) {
    callTools(host_, r.body, {"tools-apps-call", {"list", "launch"}, Msg::apps, "apps1", 90000}, completion);
}

void Router::termOpen(const Request& r, const Completion& completion) {
    const std::string id = JSON::string(r.body, "id", "");
    if (characterCount(id) != 32) return completion(reply(200, refusal("设备号不对")));
    const int64_t cols = JSON::int_(r.body, "cols", 120);
    const int64_t rows = JSON::int_(r.body, "rows", 30);
    const std::string shell = JSON::string(r.body, "shell", "");
    auto open = [tools = host_.tools().get(), id, shell, window = r.windowId, cols, rows, completion](std::stop_token) {
        tools->openTerm(
            id, [completion](JSON::Value document) { completion(reply(200, document)); }, shell, window, cols, rows);
    };
    const bool started = host_.workers().start("tools-term-open", std::move(open));
    if (!started) completion(noThreadReply());
}

}  // namespace qxvell
