// The QXVell program: builds the host service, serves the bundled UI on the loopback address and
// runs until SIGINT or SIGTERM, then stops every component in order.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "QXVell/DataFolder.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/UserDirs.h"

namespace {

namespace fs = std::filesystem;
using namespace qxvell;

#ifdef QXVELL_DEV
constexpr bool kDev = true;
#else
constexpr bool kDev = false;
#endif

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path dataDirectory() {
    if (kDev && !env("QXVELL_DATA_DIR").empty()) return env("QXVELL_DATA_DIR");
    const std::string xdg = env("XDG_DATA_HOME");
    // Relative values are invalid by the base-directory rules and are ignored.
    const fs::path base = !xdg.empty() && fs::path(xdg).is_absolute() ? fs::path(xdg) : DataFolder::home() / ".local" / "share";
    return base / "QXVell";
}

// The bundled UI: the "ui" folder beside the program.
fs::path uiDirectory() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : self.parent_path()) / "ui";
}

// The X display's agent platform; without a display the machine cannot be watched or controlled.
std::shared_ptr<AgentPlatform> agentPlatform() {
    if (auto x11 = LinuxAgentPlatform::create("")) return x11;
    Log::write("[被控] 打不开 X 显示（" + env("DISPLAY") + "），这台设备的画面不能给别人看");
    return std::make_shared<NoAgentPlatform>();
}

}  // namespace

int main() {
    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const fs::path data = dataDirectory();
    // Owner-only, trusted and ours alone before anything in it is read.
    const auto folder = DataFolder::claim(data);
    if (!folder.claim.held()) return folder.exitCode;
    // The account web service: none is built in; developer builds may name one (for example our
    // own qxvell-services on this machine).
    const std::string apiBase = kDev ? env("QXVELL_API") : "";
    HostConfig config(QXVELL_VERSION, apiBase, kDev, "QXVell", uiDirectory(), "", "", "1");
    // Received files go to the user's desktop folder, wherever the desktop keeps it.
    auto platform = std::make_shared<HeadlessHostPlatform>(data, "", fs::path(UserDirs::places().desktop) / "DAde接收");
    auto host = VellHost::create(config, platform, agentPlatform());
    host->start();

    int status = 0;
    if (host->uiPort() > 0) {
        Log::write("[界面] 界面地址 " + host->uiBase() + "/");
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } else {
        Log::write("[界面] 界面服务没能起来");
        status = 1;
    }
    host->stop();
    return status;
}
