// Quick launch, host side: the installed applications as a list with names and icons, and
// opening one of them by the id this host handed out. The viewer names only such an id; the
// path it stands for never leaves this host's own list.
#include <algorithm>
#include <cctype>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"

namespace qxvell {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<AppEntry> findApp(const std::vector<AppEntry>& list, const std::string& id) {
    for (const auto& app : list) {
        if (app.id == id) return app;
    }
    return std::nullopt;
}

}  // namespace

std::vector<AppEntry> Tools::appList() {
    std::vector<AppEntry> list;
    std::vector<std::string> names;
    for (const auto& app : host_.agentPlatform()->installedApps()) {
        AppEntry entry;
        entry.path = JSON::string(app, "path", "");
        entry.name = JSON::string(app, "name", "");
        if (entry.path.empty() || entry.name.empty()) continue;
        if (std::find(names.begin(), names.end(), entry.name) != names.end()) continue;
        names.push_back(entry.name);
        entry.id = Hash::sha256Hex(entry.path).substr(0, 16);
        list.push_back(std::move(entry));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const AppEntry& a, const AppEntry& b) { return lower(a.name) < lower(b.name); });
    if (list.size() > kAppsMax) list.resize(kAppsMax);
    std::lock_guard<std::mutex> guard(appsLock);
    appsList = list;
    return list;
}

JSON::Value Tools::appsReply(const JSON::Value& request) {
    const std::string op = JSON::string(request, "op", "");
    JSON::Value reply = JSON::Value::object({{"op", op}, {"rid", JSON::int_(request, "rid", 0)}});
    if (!host_.agent()->controlAllowed()) {
        reply.set("ok", false);
        reply.set("apps", JSON::Value::array());
        reply.set("error", "对方没有开启允许被控");
        return reply;
    }
    if (op == "list") {
        const int64_t began = Clock::ms();
        JSON::Value apps = JSON::Value::array();
        const auto list = appList();
        for (const auto& app : list) {
            std::optional<std::string> icon;
            {
                std::lock_guard<std::mutex> guard(appsLock);
                if (auto found = appIcons.find(app.path); found != appIcons.end()) icon = found->second;
            }
            if (!icon) {
                // Fetched outside the lock: drawing an icon may be slow. Two lists at once may
                // both fetch it; the later store wins.
                const auto image = host_.agentPlatform()->appIcon(app.path);
                icon = image ? Base64::encode(*image) : std::string();
                std::lock_guard<std::mutex> guard(appsLock);
                appIcons[app.path] = *icon;
            }
            apps.push(JSON::Value::object({{"id", app.id}, {"name", app.name}, {"icon", *icon}}));
        }
        reply.set("apps", apps);
        reply.set("error", "");
        Log::write("[快速启动] 列表 " + std::to_string(list.size()) + " 个，" + std::to_string(Clock::ms() - began) +
                   " 毫秒");
        return reply;
    }
    if (op == "launch") {
        const std::string id = JSON::string(request, "id", "");
        std::optional<AppEntry> app;
        {
            std::lock_guard<std::mutex> guard(appsLock);
            app = findApp(appsList, id);
        }
        if (!app) app = findApp(appList(), id);
        if (!app) {
            reply.set("ok", false);
            reply.set("error", "找不到这个应用（可能已经删了）");
            return reply;
        }
        const bool opened = host_.agentPlatform()->launchApp(app->path);
        reply.set("ok", opened);
        reply.set("error", opened ? std::string() : "打不开 " + app->name);
        if (opened) Log::write("[快速启动] 打开了 " + app->name);
        return reply;
    }
    reply.set("ok", false);
    reply.set("error", "不认识的操作");
    return reply;
}

}  // namespace qxvell
