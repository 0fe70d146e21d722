#include "QXVellCore/host/Router.h"

#include <cstdlib>
#include <optional>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/Transfers.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

JSON::Value Router::ok() { return JSON::Value::object({{"success", true}}); }

namespace {

const char* const kContentType = "application/json; charset=utf-8";

JSON::Value wrapped(const char* key, JSON::Value value) {
    return JSON::Value::object({{"success", true}, {key, std::move(value)}});
}

}  // namespace

Router::Router(VellHost& host) : host_(host), queue_(std::make_unique<SerialQueue>("qxvell.bridge")) {
    host_.journal().add("Router.init");
}

Router::~Router() = default;

JSON::Value Router::reply(int64_t status, const JSON::Value& value) {
    const std::string body = value.isString() ? JSON::toString(value, "") : JSON::text(value);
    return JSON::Value::object({{"status", status}, {"contentType", kContentType}, {"body", body}});
}

void Router::replyOk(const JSON::Value& document, const Completion& completion) { completion(reply(200, document)); }

JSON::Value Router::errorReply(int64_t status, const std::string& error, const std::string& message) {
    return reply(status, JSON::Value::object({{"success", false}, {"error", error}, {"message", message}}));
}

JSON::Value Router::noThreadReply() { return errorReply(503, "busy", "现在忙不过来，请稍后再试"); }

JSON::Value Router::relayReply(int64_t status, ByteView bytes) {
    HttpReply answer;
    answer.status = int(status);
    answer.body.assign(bytes.begin(), bytes.end());
    return relayReply(answer);
}

JSON::Value Router::relayReply(const HttpReply& answer) {
    if (answer.status == 0) return errorReply(503, "network", Account::unreachable(answer));
    return reply(answer.status, JSON::Value(answer.body.empty() ? std::string("{}") : answer.text()));
}

bool Router::developerRows() const { return host_.config().dev; }

void Router::handle(JSON::Value request, Completion completion) {
    std::weak_ptr<Router> weak = weak_from_this();
    queue_->async([weak, request = std::move(request), completion = std::move(completion)] {
        auto router = weak.lock();
        if (router && !router->closed_.load()) router->dispatch(request, completion);
    });
}

void Router::close() {
    closed_ = true;
    queue_->sync([] {});
}

void Router::dispatch(const JSON::Value& record, const Completion& completion) {
    const auto body = JSON::parseObjectText(JSON::string(record, "body", ""));
    Request r{record,
              JSON::string(record, "method", "GET"),
              JSON::string(record, "path", "/"),
              JSON::dict(record, "query").value_or(JSON::Value::object()),
              body.value_or(JSON::Value::object()),
              ""};

    if (!host_.appLock()->allows(r.path, r.method, r.body)) {
        completion(errorReply(423, "app_locked", "请先解锁应用"));
        return;
    }
    if (r.path == "/api/applock") {
        completion(reply(200, host_.appLock()->handle(r.body, r.method)));
        return;
    }
    r.windowId = JSON::string(record, "windowId", "main");

    // 1
    if (r.path == "/api/app/term-window") {
        completion(reply(200, host_.termWins()->handle(r.body)));
        return;
    }
    // 2
    if (r.windowId.starts_with("term-") && terminalWindowRules(r, completion)) return;
    walkGeneralRows(r, completion);
}

void Router::walkGeneralRows(const Request& r, const Completion& completion) {
    const std::string& path = r.path;
    const JSON::Value& body = r.body;
    auto answer = [&](const JSON::Value& document) { completion(reply(200, document)); };
    auto platform = host_.platform();

    // 3
    if (host_.screenWins()->handleRoute(r.record, path, r.method, body, completion)) return;
    // 4
    if (path == "/api/app/state") return answer(appState());
    // 5
    if (path == "/api/app/relay") {
        platform->emitToWindow("main", "ui-relay", body);
        return answer(ok());
    }
    // 6
    if (path == "/api/app/mirror") {
        std::vector<JSON::Value> cells;
        for (const auto& cell : JSON::array(body, "cells").elements()) {
            if (cell.isObject()) cells.push_back(cell);
        }
        platform->setMirrorScreens(cells);
        return answer(ok());
    }
    // 7
    if (path == "/api/app/mirror/ready") {
        platform->mirrorWindowUpdate(JSON::string(r.record, "windowId", ""));
        return answer(ok());
    }
    // 8, 8a
    if (path == "/api/app/window") {
        if (r.method == "GET") return answer(platform->mainWindowState());
        return windowCommand(r, completion);
    }
    // 9
    if (path == "/api/app/android") return androidRoute(r, completion);
    // 10
    if (path == "/api/app/open-url") {
        const std::string url = JSON::string(body, "url", "");
        if (url.starts_with("https://") || url.starts_with("http://")) platform->openURL(url);
        return answer(ok());
    }
    // 11, 12
    if (path == "/api/app/open-folder") return openFolder(r, completion);
    if (path == "/api/app/pick-folder") return pickFolder(r, completion);
    // 13 - 21
    auto& account = *host_.account();
    if (path == "/api/account/state") return answer(account.status());
    if (path == "/api/account/login/start") return answer(account.loginStart());
    if (path == "/api/account/login/check") return answer(account.loginCheck(JSON::string(r.query, "session", "")));
    if (path == "/api/account/login/app") return answer(account.loginApp(JSON::string(body, "code", "")));
    if (path == "/api/account/login/email/code") return answer(account.sendEmailCode(JSON::string(body, "email", "")));
    if (path == "/api/account/login/email") {
        return answer(account.loginEmail(JSON::string(body, "email", ""), JSON::string(body, "code", "")));
    }
    if (path == "/api/account/logout") return accountLogout(r, completion);
    if (path == "/api/account/new-device") return accountNewDevice(r, completion);
    if (path == "/api/account/refresh") return accountRefresh(r, completion);
    // 22, 23
    auto& viewer = *host_.viewer();
    if (path == "/api/vell/devices") return devicesRoute(r, completion);
    if (path == "/api/vell/sessions") return answer(wrapped("sessions", viewer.sessionList()));
    // 24 (dev)
    if (path == "/api/debug/video" && developerRows()) {
        std::optional<bool> datagrams;
        if (r.method == "POST" && JSON::has(body, "datagrams")) datagrams = JSON::bool_(body, "datagrams", false);
        return answer(wrapped("streams", viewer.videoDebug(JSON::string(body, "peer", ""), datagrams)));
    }
    // 25 - 27
    if (path == "/api/vell/open") {
        return answer(viewer.open(JSON::string(body, "id", ""), JSON::dict(body, "config").value_or(JSON::Value::object())));
    }
    if (path == "/api/vell/close") return closeSessions(r, completion);
    if (path == "/api/vell/display") {
        return answer(
            viewer.selectDisplay(JSON::string(body, "id", ""), JSON::dict(body, "display").value_or(JSON::Value::object())));
    }
    // 28
    if (path == "/api/vell/mask") {
        // Each window reports what it shows; a detached screen window's report is kept under its name.
        const std::string window = JSON::string(r.record, "windowId", "main");
        return answer(host_.mask()->setRects(body, window.empty() ? "main" : window));
    }
    // 29 (dev)
    if (path == "/api/debug/mask" && developerRows()) {
        return answer(host_.mask()->status(JSON::string(body, "peer", JSON::string(r.query, "peer", ""))));
    }
    // 30 - 32
    auto& access = *host_.access();
    if (path == "/api/access") return answer(access.status());
    if (path == "/api/access/refresh") {
        const std::string ttl = JSON::string(body, "ttl", "");
        if (!ttl.empty()) host_.settings()->applyUpdate(JSON::Value::object({{"accessTtl", ttl}}));
        return answer(access.refresh(ttl));
    }
    if (path == "/api/access/custom") {
        if (!JSON::value(body, "password")) {
            return answer(JSON::Value::object({{"success", false}, {"error", "bad_request"}, {"message", "缺少 password"}}));
        }
        return answer(access.setCustom(JSON::string(body, "password", "")));
    }
    // 33 - 39
    auto& lan = *host_.lan();
    if (path == "/api/lan") return answer(lan.status());
    if (path == "/api/lan/code/refresh") return answer(lan.renewCode());
    if (path == "/api/lan/scan") return answer(lan.scan());
    if (path == "/api/lan/devices") return answer(lan.scanStatus());
    if (path == "/api/lan/connect") {
        const std::string id = JSON::string(body, "id", "");
        const std::string code = JSON::string(body, "code", "");
        const bool remember = JSON::bool_(body, "remember", false);
        auto connect = [lan = host_.lan().get(), id, code, remember, completion](std::stop_token) {
            completion(reply(200, lan->connect(id, code, remember)));
        };
        const bool started = host_.workers().start("lan-connect", std::move(connect));
        if (!started) completion(noThreadReply());
        return;
    }
    if (path == "/api/lan/forget") return answer(lan.forget(JSON::string(body, "id", "")));
    if (path == "/api/lan/untrust") return answer(lan.revoke(JSON::string(body, "kid", "")));
    // 40 - 43
    if (path == "/api/vell/guest/connect") {
        return answer(viewer.connectGuest(JSON::string(body, "code", ""), JSON::string(body, "password", "")));
    }
    if (path == "/api/vell/guests") return answer(wrapped("guests", viewer.guestList()));
    if (path == "/api/vell/guest/forget") {
        viewer.forgetGuest(JSON::string(body, "id", ""));
        return answer(ok());
    }
    if (path == "/api/vell/viewer/kick") {
        const bool kicked = host_.agent()->kickViewer(JSON::string(body, "sid", ""));
        host_.agent()->publishSessions();
        return answer(JSON::Value::object({{"success", true}, {"kicked", kicked}}));
    }
    // 44
    if (path == "/api/vell/power") {
        host_.tools()->handlePowerRoute(JSON::string(body, "id", ""), JSON::string(body, "op", ""),
                                        JSON::string(body, "action", ""), completion);
        return;
    }
    // 45 - 51
    if (path == "/api/vell/audio") return answer(viewer.setAudio(JSON::string(body, "id", ""), JSON::bool_(body, "on", false)));
    if (path == "/api/vell/control") return control(r, completion);
    if (path == "/api/vell/takeover") return answer(viewer.takeover(JSON::string(body, "id", "")));
    if (path == "/api/vell/resume") {
        auto& rendezvous = *host_.rendezvous();
        {
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            rendezvous.kicked = false;
        }
        return answer(ok());
    }
    if (path == "/api/vell/device/rename") return deviceRename(r, completion);
    if (path == "/api/vell/wake") return answer(host_.wake()->wake(JSON::string(body, "id", "")));
    if (path == "/api/vell/device/remove") return deviceRemove(r, completion);
    // 52 - 55
    auto& transfers = *host_.transfers();
    if (path == "/api/files") return answer(wrapped("transfers", transfers.list()));
    if (path == "/api/files/send") {
        return answer(transfers.send(JSON::strings(body, "targets"), JSON::strings(body, "paths"), ""));
    }
    if (path == "/api/files/cancel") {
        transfers.cancel(JSON::int_(body, "id", 0));
        return answer(ok());
    }
    if (path == "/api/files/clear") {
        transfers.clear();
        return answer(ok());
    }
    // 56 - 63
    auto& tools = *host_.tools();
    if (path == "/api/vell/fs") return remoteFiles(r, completion);
    if (path == "/api/vell/fs/pull") {
        // Opening the pull's file session may take long: off the router's queue.
        auto call = [tools = &tools, id = JSON::string(body, "id", ""), paths = JSON::strings(body, "paths"),
                     completion](std::stop_token) { completion(reply(200, tools->handlePullRoute(id, paths))); };
        if (!host_.workers().start("tools-pull-call", std::move(call))) completion(noThreadReply());
        return;
    }
    if (path == "/api/vell/fs/upload") {
        return answer(tools.handleUploadRoute(JSON::string(body, "id", ""), JSON::string(body, "dest", ""),
                                              JSON::strings(body, "paths")));
    }
    if (path == "/api/vell/term/open") return termOpen(r, completion);
    if (path == "/api/vell/term/input") {
        return answer(tools.handleTermInputRoute(JSON::string(body, "tid", ""), JSON::string(body, "data", "")));
    }
    if (path == "/api/vell/term/resize") {
        return answer(tools.handleTermResizeRoute(JSON::string(body, "tid", ""), JSON::int_(body, "cols", 120),
                                                  JSON::int_(body, "rows", 30)));
    }
    if (path == "/api/vell/term/close") return answer(tools.closeTerm(JSON::string(body, "tid", "")));
    if (path == "/api/vell/apps") return remoteApps(r, completion);
    // 64
    if (path == "/api/app/pick-files") return pickFiles(r, completion);
    // 65, 65a
    if (path == "/api/settings") {
        if (r.method == "GET") return answer(host_.settings()->snapshot());
        return settingsUpdate(r, completion);
    }
    // 66 - 72
    if (path == "/api/driver") return answer(serviceStatus());
    if (path == "/api/display" || path == "/api/display/install") return answer(host_.agent()->displayStatus());
    if (path == "/api/display/restore") return answer(host_.agent()->restoreDisplay());
    if (path == "/api/pads") return answer(host_.pads()->status());
    if (path == "/api/vell/pad") {
        if (JSON::string(body, "op", "install") != "install") {
            return answer(JSON::Value::object({{"success", false}, {"message", "不认识的操作"}}));
        }
        return answer(viewer.installPadDriver(JSON::string(body, "id", "")));
    }
    if (path == "/api/pad") return answer(JSON::Value::object({{"pad", "unsupported"}, {"plugged", 0}}));
    if (path == "/api/pad/install") {
        return completion(reply(409, JSON::Value::object({{"success", false},
                                                          {"error", "unsupported"},
                                                          {"message", "这台设备装不了虚拟手柄（只有 x64 的 Windows 能当被控端插手柄）"},
                                                          {"pad", "unsupported"},
                                                          {"plugged", 0}})));
    }
    // 73 - 75
    if (path == "/api/update") return answer(platform->updaterStatus().value_or(idleUpdateInfo()));
    if (path == "/api/update/check") {
        const bool started = host_.workers().start("update-check", [this, platform, completion](std::stop_token) {
            auto status = platform->checkForUpdate();
            completion(reply(200, status ? *status : idleUpdateInfo()));
        });
        if (!started) completion(noThreadReply());
        return;
    }
    if (path == "/api/update/install") {
        if (auto doc = platform->installUpdate()) return answer(*doc);
        return completion(errorReply(409, "update", "这一版还不能在软件里更新，请到官网下载新版"));
    }
    // 76, 77
    if (path == "/api/portmap" && host_.portmap()->enabled) return answer(host_.portmap()->handle(r.method, body));
    if (path == "/api/debug/tunnel" && developerRows()) return answer(host_.tunnels()->stats());
    // 78, 79
    if (path.starts_with("/api/feedback/diag/")) {
        if (!host_.diag()->isEnabled()) return completion(errorReply(404, "not_found", "没有这个接口"));
        const std::string window = JSON::string(r.record, "windowId", "main");
        auto diag = [feedback = host_.feedback().get(), path, body, window, completion](std::stop_token) {
            completion(feedback->handleDiagRoute(path, body, window));
        };
        const bool started = host_.workers().start("diag", std::move(diag));
        if (!started) completion(noThreadReply());
        return;
    }
    if (path.starts_with("/api/feedback/")) {
        auto handle = [feedback = host_.feedback().get(), method = r.method, path, query = r.query, body,
                       completion](std::stop_token) {
            completion(reply(200, feedback->handleRoute(method, path, query, body)));
        };
        const bool started = host_.workers().start("feedback", std::move(handle));
        if (!started) completion(noThreadReply());
        return;
    }
    // 80
    completion(errorReply(404, "not_found", "没有这个接口"));
}

bool Router::terminalWindowRules(const Request& r, const Completion& completion) {
    auto& windows = *host_.termWins();
    if (!windows.owns(r.windowId)) {
        completion(errorReply(404, "window", "终端窗口已经关了"));
        return true;
    }
    if (r.path == "/api/app/window") {
        const std::string action = JSON::string(r.body, "action", "");
        if (action == "hide" || action == "close" || action == "trayHide") {
            host_.platform()->closeScreenWindow(r.windowId);
            windows.windowClosed(r.windowId);
            completion(reply(200, ok()));
        } else {
            completion(reply(200, host_.platform()->screenWindowCommand(r.windowId, action)));
        }
        return true;
    }
    if (r.path == "/api/vell/term/open") {
        const auto peer = windows.peer(r.windowId);
        if (!peer || *peer != JSON::string(r.body, "id", "")) {
            completion(errorReply(400, "peer", "终端设备不匹配"));
            return true;
        }
    }
    return false;
}

void Router::windowCommand(const Request& r, const Completion& completion) {
    auto platform = host_.platform();
    const std::string action = JSON::string(r.body, "action", "");
    if (action == "cancelQuit") {
        host_.cancelQuit();
        return completion(reply(200, ok()));
    }
    // Ending the program is the router's own step after the app-lock password; a page may not
    // ask for it directly.
    if (action == "quitConfirmed") return completion(errorReply(400, "bad_request", "请求不正确"));
    if (action == "quit") {
        if (JSON::bool_(r.body, "confirm", false)) {
            if (auto refusal = host_.appLock()->confirmPassword(JSON::string(r.body, "password", ""))) {
                return completion(reply(200, *refusal));
            }
            host_.cancelQuit();
            return completion(reply(200, platform->mainWindowCommand("quitConfirmed")));
        }
        if (developerRows() && !JSON::bool_(r.body, "prompt", false)) {
            const char* port = std::getenv("QXVELL_DEV_EVAL_PORT");
            if (port != nullptr && *port != '\0' && !host_.appLock()->hasPassword()) {
                return completion(reply(200, platform->mainWindowCommand("quitConfirmed")));
            }
        }
        platform->mainWindowCommand("show");
        host_.requestQuit();
        return completion(reply(200, JSON::Value::object({{"success", true}, {"pending", true}})));
    }
    const JSON::Value doc = platform->mainWindowCommand(action);
    host_.emit("window-state", doc);
    completion(reply(200, doc));
}

void Router::control(const Request& r, const Completion& completion) {
    const JSON::Value& body = r.body;
    host_.platform()->setCommandKeyCapture(JSON::bool_(body, "keyboard", false), JSON::string(r.record, "windowId", ""),
                                           std::nullopt);
    std::optional<std::pair<int64_t, int64_t>> warp;
    if (const auto point = JSON::dict(body, "warp")) warp = {JSON::int_(*point, "x", -1), JSON::int_(*point, "y", -1)};
    std::optional<int64_t> speed;
    if (JSON::value(body, "speed")) speed = JSON::int_(body, "speed", 100);
    completion(reply(200, host_.setControlPeers(JSON::strings(body, "peers"), JSON::bool_(body, "relative", false),
                                                warp, speed)));
}

}  // namespace qxvell
