#include "QXVell/shell/Launch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "QXVell/DataFolder.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/UserDirs.h"

#ifndef QXVELL_VERSION
#define QXVELL_VERSION "1.0.0"
#endif

namespace qxvell::Launch {

namespace fs = std::filesystem;

bool hasArgument(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& arg : args)
        if (arg == name) return true;
    return false;
}

Mode modeOf(const std::vector<std::string>& args) {
    if (hasArgument(args, "--help") || hasArgument(args, "-h")) return Mode::Help;
    if (hasArgument(args, "--version")) return Mode::Version;
    if (hasArgument(args, "--check-screen-access")) return Mode::ScreenProbe;
    if (hasArgument(args, "--login-agent")) return Mode::LoginAgent;
    if (hasArgument(args, "--install-login-service")) return Mode::InstallLoginService;
    if (hasArgument(args, "--remove-login-service")) return Mode::RemoveLoginService;
    return Mode::Desktop;
}

std::string helpText() {
    return std::string("用法：qxvell [--autostart]\n"
                       "  （不带选项）   启动 QXVell：共享本机的屏幕、声音和输入，也去看别的设备；\n"
                       "                 已经在运行时，把它的窗口叫到前面\n"
                       "  --autostart    随登录启动，不弹出窗口\n"
                       "  --help         显示这段说明\n"
                       "  --version      显示版本\n");
}

std::string versionText() { return std::string(kAppName) + " " + QXVELL_VERSION + "\n"; }

bool isDevBuild() {
#ifdef QXVELL_DEV
    return true;
#else
    return false;
#endif
}

Environment processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

Choices choices(bool dev, const Environment& env, bool autostartSetting) {
    Choices c;
    if (dev) {
        if (auto api = env("QXVELL_API"); api && !api->empty()) c.apiBase = *api;
        // Set, even empty, it names the manifest.
        if (auto manifest = env("QXVELL_UI_MANIFEST")) c.uiManifest = *manifest;
    }
    c.permissionCheck = !(dev && env("QXVELL_NO_GUIDE") == "1");
    c.loginItem = autostartSetting && !(dev && env("QXVELL_NO_AUTOSTART") == "1");
    return c;
}

namespace {

bool isInspectorName(std::string_view name) { return name.starts_with("WEBKIT_INSPECTOR"); }

// "127.x.x.x:port" or "[::1]:port".
bool isLoopbackAddress(std::string_view value) {
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
    if (host == "[::1]") return true;
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        const size_t dot = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127"))
            return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::vector<InspectorVariable> inspectorVariables(bool dev, const std::vector<std::string>& environment) {
    bool switched = false;
    for (const auto& entry : environment) switched = switched || entry == std::string(kInspectorSwitch) + "=1";
    std::vector<InspectorVariable> out;
    for (const auto& entry : environment) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (!isInspectorName(name)) continue;
        const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
        out.push_back({name, value, dev && switched && isLoopbackAddress(value)});
    }
    return out;
}

std::vector<std::string> guardInspector(bool dev) {
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    std::vector<std::string> notes;
    for (const auto& v : inspectorVariables(dev, environment)) {
        if (v.kept) {
            notes.push_back("[界面] 开发版：网页检查器开在 " + v.value + "（" + v.name + "），只有本机连得上");
            continue;
        }
        ::unsetenv(v.name.c_str());
        notes.push_back("[界面] 不理会环境变量 " + v.name.substr(0, 64) +
                        (dev ? std::string("：网页检查器要 ") + kInspectorSwitch + "=1 和本机地址才开" : "：这一版不开网页检查器"));
    }
    return notes;
}

fs::path dataDirectory(bool dev, const Environment& env) {
    if (dev) {
        if (auto dir = env("QXVELL_DATA_DIR"); dir && !dir->empty()) return *dir;
    }
    const std::string xdg = env("XDG_DATA_HOME").value_or("");
    // Relative values are invalid by the base-directory rules and are ignored.
    const fs::path base = !xdg.empty() && fs::path(xdg).is_absolute() ? fs::path(xdg) : DataFolder::home() / ".local" / "share";
    return base / "QXVell";
}

fs::path receiveDirectory() { return fs::path(UserDirs::places().desktop) / "DAde接收"; }

fs::path uiDirectory() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : self.parent_path()) / "ui";
}

HostConfig hostConfig(bool dev, const Choices& choices) {
    return HostConfig(QXVELL_VERSION, choices.apiBase, dev, kAppName, uiDirectory(), choices.uiManifest, "", "1");
}

std::shared_ptr<AgentPlatform> agentPlatform(const fs::path& dataFolder) {
    if (auto x11 = LinuxAgentPlatform::create("", dataFolder / kX11LeftoversFile)) return x11;
    const char* display = std::getenv("DISPLAY");
    Log::write(std::string("[被控] 打不开 X 显示（") + (display ? display : "") + "），这台设备的画面不能给别人看");
    return std::make_shared<NoAgentPlatform>();
}

void connectDisplayChanges(const std::shared_ptr<AgentPlatform>& platform, const std::shared_ptr<VellHost>& host) {
    auto x11 = std::dynamic_pointer_cast<LinuxAgentPlatform>(platform);
    if (!x11) return;
    std::weak_ptr<VellHost> weak = host;
    x11->setOnDisplayReconfigured([weak] {
        if (auto h = weak.lock()) h->agent()->displaysChanged();
    });
}

}  // namespace qxvell::Launch
