// Starting the program when the user logs in, through the XDG autostart entry.
#include <mutex>

#include "QXVell/catalog/AutostartEntry.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

// Two writers at once (the launch and a settings change) would each leave their own entry.
std::mutex& entryLock() {
    static std::mutex lock;
    return lock;
}

std::string word(AutostartEntry::State state, bool switchedOff) {
    if (switchedOff) return "要用户在桌面的「启动应用程序」设置里打开";
    switch (state) {
    case AutostartEntry::State::Ours:
        return "已登记";
    case AutostartEntry::State::Missing:
    case AutostartEntry::State::Disabled:
        return "没登记";
    default:
        return "不知道";
    }
}

}  // namespace

void LinuxHostPlatform::setLaunchAtLogin(bool on) {
    std::lock_guard<std::mutex> guard(entryLock());
    const auto folder = AutostartEntry::folder();
    const std::string program = AutostartEntry::ownProgram();
    const std::string error =
        on ? AutostartEntry::write(folder, program, Launch::kAppName) : AutostartEntry::remove(folder);
    autostartError_.set(error);
    if (!error.empty()) Log::write("[启动] 登录时启动没设成：" + error);
    if (on) Log::write("[启动] 登录时启动：" + word(AutostartEntry::state(folder, program), AutostartEntry::switchedOff(folder)));
}

// The user's switch-off in the desktop's own settings is an answer to the question this start
// would ask again: it stands until the user changes the setting in the program.
void LinuxHostPlatform::registerLaunchAtLogin() {
    {
        std::lock_guard<std::mutex> guard(entryLock());
        const auto folder = AutostartEntry::folder();
        if (AutostartEntry::switchedOff(folder)) {
            Log::write("[启动] 登录时启动：" + word(AutostartEntry::state(folder, AutostartEntry::ownProgram()), true));
            return;
        }
    }
    setLaunchAtLogin(true);
}

std::string LinuxHostPlatform::launchAtLoginStatus() const {
    const auto folder = AutostartEntry::folder();
    if (AutostartEntry::state(folder, AutostartEntry::ownProgram()) == AutostartEntry::State::Ours) return "ok";
    if (AutostartEntry::switchedOff(folder)) return kSwitchedOffStatus;
    const std::string error = autostartError_.get();
    return error.empty() ? "登录项还没登记" : error;
}

}  // namespace qxvell
