#include "QXVell/HeadlessHostPlatform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "QXVell/diag/LinuxSystemReport.h"
#include "QXVell/system/NetWake.h"

namespace qxvell {

namespace {

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace

HeadlessHostPlatform::HeadlessHostPlatform(std::filesystem::path dataDirectory, std::string name,
                                           std::filesystem::path receiveDirectory)
    : dataDirectory_(std::move(dataDirectory)), name_(std::move(name)), receiveDirectory_(std::move(receiveDirectory)) {}

JSON::Value HeadlessHostPlatform::wakeReport() { return NetWake::report(); }

JSON::Value HeadlessHostPlatform::systemReport() { return LinuxSystemReport::linuxDiagnosticReport(dataDirectory_); }

std::string HeadlessHostPlatform::shortOsVersionText() {
    struct utsname u {};
    if (uname(&u) != 0) return "Linux";
    return std::string("Linux ") + u.release;
}

std::string HeadlessHostPlatform::linuxMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id)) {
            id.erase(std::remove_if(id.begin(), id.end(), [](unsigned char c) { return std::isspace(c); }), id.end());
            std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (!id.empty()) return id;
        }
    }
    std::string host = hostName();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "linux-" + host;
}

std::string HeadlessHostPlatform::osVersionText() const { return shortOsVersionText(); }

std::string HeadlessHostPlatform::computerName() const {
    if (!name_.empty()) return name_;
    std::string host = hostName();
    return host.empty() ? "Linux" : host;
}

std::string HeadlessHostPlatform::machineId() const { return linuxMachineId(); }

JSON::Value HeadlessHostPlatform::mainWindowCommand(const std::string&) { return defaultScreenWindowState(); }
JSON::Value HeadlessHostPlatform::mainWindowState() { return defaultScreenWindowState(); }

JSON::Value HeadlessHostPlatform::remoteUpdateProgress() { return JSON::Value::object(); }

void HeadlessHostPlatform::pickFolder(const std::string&, std::function<void(std::string)> completion) {
    if (completion) completion("");
}

std::vector<DiagLogSource> HeadlessHostPlatform::loginAgentLog(const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0) return {};
    return {{path, "", "登录窗口服务日志", kPlatformLogLimit}};
}

void HeadlessHostPlatform::captureScreenshot(ScreenshotCompletion completion) {
    if (completion) completion(std::nullopt, false, "这台设备不能截图");
}

std::optional<JSON::Value> HeadlessHostPlatform::updaterStatus() { return std::nullopt; }
std::optional<JSON::Value> HeadlessHostPlatform::checkForUpdate() { return std::nullopt; }
std::optional<JSON::Value> HeadlessHostPlatform::installUpdate() { return std::nullopt; }
std::optional<JSON::Value> HeadlessHostPlatform::mainScreenInfo() const { return std::nullopt; }

}  // namespace qxvell
