#include "QXVellCore/viewer/ScreenWindows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace {

constexpr size_t kLabelMax = 40;
constexpr int64_t kMonMax = 15;

// The first `count` characters (code points) of UTF-8 text.
std::string firstChars(const std::string& text, size_t count) {
    size_t chars = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (chars == count) return text.substr(0, at);
        ++chars;
    }
    return text;
}

JSON::Value withList(JSON::Value answer, JSON::Value list) {
    answer.set("list", std::move(list));
    return answer;
}

}  // namespace

ScreenWindows::ScreenWindows(VellHost& host) : host_(host) { host_.journal().add("ScreenWindows.init"); }

bool ScreenWindows::enabled() {
    const HostConfig& config = host_.config();
    if (!config.webUI || config.loginWindow || !host_.platform()->supportsScreenWindows()) return false;
#ifdef QXVELL_DEV
    if (config.dev) {
        const char* off = std::getenv("QXVELL_CAPS_OFF");
        if (off && std::strstr(off, "screenwin")) return false;
    }
#endif
    return true;
}

// ---- Lookups ----

JSON::Value ScreenWindows::listLocked() const {
    JSON::Value out = JSON::Value::array();
    for (const auto& e : entries) {
        JSON::Value item =
            JSON::Value::object({{"win", e.name}, {"peer", e.peer}, {"mon", e.mon}, {"label", e.label}, {"open", e.open}});
        if (e.vid > 0) item.set("vid", e.vid);
        out.push(std::move(item));
    }
    return out;
}

JSON::Value ScreenWindows::list() {
    std::lock_guard<std::mutex> guard(lock);
    return listLocked();
}

std::optional<ScreenWinEntry> ScreenWindows::entry(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& e : entries) {
        if (e.name == name) return e;
    }
    return std::nullopt;
}

bool ScreenWindows::has(const std::string& name) { return entry(name).has_value(); }

std::optional<std::string> ScreenWindows::windowFor(const std::string& peer, int64_t mon) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& e : entries) {
        if (e.peer == peer && e.mon == mon) return e.name;
    }
    return std::nullopt;
}

std::vector<std::string> ScreenWindows::names() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// ---- Routes ----

bool ScreenWindows::handleRoute(const JSON::Value& request, const std::string& path, const std::string& method,
                                const JSON::Value& body, const Completion& completion) {
    if (!enabled()) return false;
    std::string windowId = JSON::string(request, "windowId", "main");
    if (windowId.empty()) windowId = "main";
    const bool screenWindow = windowId.starts_with("screen-");
    const auto answer = [&](const JSON::Value& document) {
        completion(Router::reply(200, document));
        return true;
    };
    auto platform = host_.platform();

    if (path == "/api/app/state") {
        JSON::Value state = host_.router()->appState();
        state.set("screenWindows", list());
        if (screenWindow || windowId.starts_with("term-")) state.set("window", platform->screenWindowState(windowId));
        return answer(state);
    }
    if (path == "/api/app/screen-window") return answer(screenWindowAction(body));
    if (path == "/api/app/screen-rects") return answer(reportRects(windowId, body));
    if (path == "/api/debug/screenwin" && host_.config().dev) return answer(debugInfo());
    if (path == "/api/app/window" && screenWindow) return answer(windowCommand(windowId, method, body));
    if (path == "/api/vell/control" && (screenWindow || JSON::bool_(body, "claim", false))) {
        // A page's keyboard capture only: it never changes which devices this host controls.
        const bool keyboard = JSON::bool_(body, "keyboard", false);
        std::optional<std::string> peer;
        if (screenWindow) {
            if (auto e = entry(windowId)) peer = e->peer;
        }
        platform->setCommandKeyCapture(keyboard, windowId, peer);
        return answer(host_.controlStatus());
    }
    if (path == "/api/vell/mask" && screenWindow) {
        if (!has(windowId)) return answer(JSON::Value::object({{"success", true}, {"rects", 0}}));
        return answer(host_.mask()->setRects(body, windowId));
    }
    return false;
}

JSON::Value ScreenWindows::windowCommand(const std::string& windowId, const std::string& method, const JSON::Value& body) {
    auto platform = host_.platform();
    if (!has(windowId)) return HostPlatform::defaultScreenWindowState();
    if (method == "GET") return platform->screenWindowState(windowId);
    const std::string action = JSON::string(body, "action", "");
    if (action == "hide" || action == "trayHide") {
        platform->closeScreenWindow(windowId);
        return platform->screenWindowState(windowId);
    }
    JSON::Value state = platform->screenWindowCommand(windowId, action);
    platform->emitToWindow(windowId, "window-state", state);
    return state;
}

JSON::Value ScreenWindows::screenWindowAction(const JSON::Value& body) {
    const std::string action = JSON::string(body, "action", "list");
    if (action == "open") return openWindow(body);
    if (action == "update") return updateWindow(body);
    if (action == "close") return closeWindows(body);
    if (action == "focus") {
        const std::string win = JSON::string(body, "win", "");
        if (has(win)) host_.platform()->focusScreenWindow(win);
    }
    return withList(JSON::Value::object({{"success", true}}), list());
}

JSON::Value ScreenWindows::openWindow(const JSON::Value& body) {
    const std::string peer = JSON::string(body, "peer", "");
    const int64_t mon = JSON::has(body, "mon") ? JSON::int_(body, "mon", -1) : -1;
    if (!ScreenWinMath::isSafeId(peer) || mon < 0 || mon > kMonMax) {
        return withList(JSON::Value::object({{"success", false}, {"message", "参数不对"}}), list());
    }
    if (auto existing = windowFor(peer, mon)) {
        host_.platform()->focusScreenWindow(*existing);
        return withList(JSON::Value::object({{"success", true}, {"win", *existing}, {"existing", true}}), list());
    }
    std::string label = JSON::string(body, "label", "");
    if (label.empty()) label = "显示屏 " + std::to_string(mon + 1);
    label = firstChars(label, kLabelMax);
    const int64_t vid = std::max<int64_t>(JSON::int_(body, "vid", 0), 0);

    ScreenWinEntry added;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (entries.size() >= maxWindows) {
            return withList(JSON::Value::object({{"success", false}, {"message", "单独的窗口开得太多了"}}), listLocked());
        }
        ++seq;
        added = ScreenWinEntry{"screen-" + std::to_string(seq), peer, mon, vid, label, false};
        entries.push_back(added);
    }

    ScreenWinOpen request;
    request.name = added.name;
    request.query = added.query();
    request.title = host_.config().appName + " · " + label;
    if (auto rect = JSON::dict(body, "rect")) {
        const double w = JSON::double_(*rect, "w", 0), h = JSON::double_(*rect, "h", 0);
        if (w >= 100 && h >= 100) request.rect = MaskRect{JSON::double_(*rect, "x", 0), JSON::double_(*rect, "y", 0), w, h};
    }
    request.width = std::clamp<int64_t>(JSON::int_(body, "w", 960), 320, 3840);
    request.height = std::clamp<int64_t>(JSON::int_(body, "h", 572), 200, 2160);
    request.atCursor = JSON::string(body, "at", "") == "cursor";
    host_.platform()->openScreenWindow(request);
    Log::write("[窗口] 第 " + std::to_string(mon + 1) + " 块屏（" + label + "）开成单独的窗口 " + added.name);
    return withList(JSON::Value::object({{"success", true}, {"win", added.name}}), list());
}

JSON::Value ScreenWindows::updateWindow(const JSON::Value& body) {
    const std::string win = JSON::string(body, "win", "");
    const int64_t mon = JSON::has(body, "mon") ? JSON::int_(body, "mon", -1) : -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == win; });
        if (found != entries.end() && mon >= 0 && mon <= kMonMax) {
            found->mon = mon;
            if (JSON::has(body, "vid")) found->vid = std::max<int64_t>(JSON::int_(body, "vid", 0), 0);
            const std::string label = JSON::string(body, "label", "");
            if (!label.empty()) found->label = firstChars(label, kLabelMax);
        }
    }
    const JSON::Value now = list();
    host_.platform()->emit("screen-windows", now);
    return withList(JSON::Value::object({{"success", true}}), now);
}

JSON::Value ScreenWindows::closeWindows(const JSON::Value& body) {
    const std::string win = JSON::string(body, "win", "");
    const std::string peer = JSON::string(body, "peer", "");
    const int64_t mon = JSON::has(body, "mon") ? JSON::int_(body, "mon", -1) : -1;
    const bool byPeer = ScreenWinMath::isSafeId(peer);
    std::vector<std::string> closing;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& e : entries) {
            if (e.name == win || (byPeer && e.peer == peer && (mon < 0 || e.mon == mon))) closing.push_back(e.name);
        }
    }
    // The entries go when the platform reports each window closed.
    for (const auto& name : closing) host_.platform()->closeScreenWindow(name);
    return withList(JSON::Value::object({{"success", true}, {"closing", int64_t(closing.size())}}), list());
}

// ---- The platform's reports ----

void ScreenWindows::windowOpened(const std::string& name) {
    // Terminal windows share the window layer but not this registry.
    if (name.starts_with("term-")) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& e : entries) {
            if (e.name == name) {
                e.open = true;
                break;
            }
        }
        if (!watching && autoWatch) startWatchLocked();
    }
    host_.platform()->emit("screen-windows", list());
}

void ScreenWindows::startWatchLocked() {
    std::weak_ptr<ScreenWindows> weak = weak_from_this();
    watching = true;
    const bool started =
        host_.workers().start("screenwin-watch", [weak](std::stop_token stop) { watch(weak, stop); });
    if (!started) watching = false;
}

void ScreenWindows::watch(const std::weak_ptr<ScreenWindows>& weak, const std::stop_token& stop) {
    for (;;) {
        const bool awake = WorkerSet::pause(stop, kWatchMs);
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            if (!awake || self->entries.empty()) {
                self->watching = false;
                return;
            }
        }
        self->pushRects(false);
    }
}

void ScreenWindows::windowClosed(const std::string& name) {
    if (name.starts_with("term-")) return;
    ScreenWinEntry gone;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        if (found == entries.end()) return;
        gone = *found;
        entries.erase(found);
        reports.erase(name);
        lastSent.erase(name);
    }
    if (auto ws = host_.ws()) ws->windowClosed(name);
    host_.viewer()->close(gone.peer, gone.mon, false);
    host_.mask()->clearWindow(name);
    Log::write("[窗口] 屏幕窗口 " + name + " 收了（第 " + std::to_string(gone.mon + 1) + " 块屏回到标签）");
    host_.platform()->emit("screen-windows", list());
    pushRects(false);
}

// ---- Reports ----

ScreenWinReports ScreenWindows::reportsLocked() const {
    ScreenWinReports out;
    const auto add = [&](const std::string& name) {
        const auto found = reports.find(name);
        if (found != reports.end()) out.emplace_back(name, found->second);
    };
    add("main");
    for (const auto& e : entries) add(e.name);
    return out;
}

std::map<std::string, JSON::Value> ScreenWindows::pushRects(bool force) {
    ScreenWinReports reporting;
    std::vector<std::string> targets{"main"};
    {
        std::lock_guard<std::mutex> guard(lock);
        reporting = reportsLocked();
        for (const auto& e : entries) {
            if (e.open) targets.push_back(e.name);
        }
    }
    std::vector<std::string> asked = targets;
    for (const auto& [name, cells] : reporting) {
        if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
    }
    const auto geometries = host_.platform()->screenWindowGeometries(asked);
    std::map<std::string, JSON::Value> result;
    for (const auto& target : targets) {
        JSON::Value report = ScreenWinMath::report(target, reporting, geometries);
        const std::string text = JSON::text(report);
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            const bool known = target == "main" || std::any_of(entries.begin(), entries.end(),
                                                                [&](const auto& e) { return e.name == target; });
            const auto sent = lastSent.find(target);
            changed = sent == lastSent.end() || sent->second != text;
            // A window closed meanwhile keeps no record.
            if (known) lastSent[target] = text;
        }
        if (changed || force) host_.platform()->emitToWindow(target, "screen-rects", report);
        result[target] = std::move(report);
    }
    return result;
}

JSON::Value ScreenWindows::reportRects(const std::string& windowId, const JSON::Value& body) {
    auto cells = ScreenWinMath::parseCells(body);
    {
        std::lock_guard<std::mutex> guard(lock);
        const bool known = windowId == "main" || std::any_of(entries.begin(), entries.end(),
                                                             [&](const auto& e) { return e.name == windowId; });
        if (known) {
            if (cells.empty()) {
                reports.erase(windowId);
            } else {
                reports[windowId] = std::move(cells);
            }
        }
    }
    auto result = pushRects(true);
    if (auto found = result.find(windowId); found != result.end()) return found->second;
    ScreenWinReports reporting;
    {
        std::lock_guard<std::mutex> guard(lock);
        reporting = reportsLocked();
    }
    std::vector<std::string> asked{windowId};
    for (const auto& [name, list] : reporting) {
        if (name != windowId) asked.push_back(name);
    }
    return ScreenWinMath::report(windowId, reporting, host_.platform()->screenWindowGeometries(asked));
}

JSON::Value ScreenWindows::debugInfo() {
    ScreenWinReports reporting;
    std::vector<std::string> targets{"main"};
    JSON::Value windows;
    {
        std::lock_guard<std::mutex> guard(lock);
        windows = listLocked();
        reporting = reportsLocked();
        for (const auto& e : entries) {
            if (e.open) targets.push_back(e.name);
        }
    }
    std::vector<std::string> asked = targets;
    JSON::Value cells = JSON::Value::array();
    for (const auto& [name, list] : reporting) {
        if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
        JSON::Value items = JSON::Value::array();
        for (const auto& c : list) {
            items.push(JSON::Value::object(
                {{"peer", c.peer}, {"mon", c.mon}, {"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}}));
        }
        cells.push(JSON::Value::object({{"win", name}, {"cells", items}}));
    }
    const auto geometries = host_.platform()->screenWindowGeometries(asked);
    JSON::Value geometry = JSON::Value::object();
    for (const auto& [name, g] : geometries) {
        geometry.set(name,
                     JSON::Value::object({{"x", g.originX}, {"y", g.originY}, {"scale", g.scale}, {"zoom", g.zoom}}));
    }
    JSON::Value views = JSON::Value::object();
    for (const auto& target : targets) views.set(target, ScreenWinMath::report(target, reporting, geometries));
    return JSON::Value::object({{"windows", windows},
                                {"cells", cells},
                                {"geometry", geometry},
                                {"views", views},
                                {"ws", host_.ws() ? host_.ws()->windowStats() : JSON::Value::array()}});
}

}  // namespace qxvell
