#pragma once
// A of a test pair as the desktop program in its own window: signed in to the pair's services
// through its data folder, with B started in this process beside it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QXVell/HeadlessHostPlatform.h"
#include "support/QXVellWindow.h"
#include "support/TwoInstances.h"

namespace qxvell::test {

struct SignedInWindowOptions {
    // B on the LAN too; A scans B's discovery port (and answers on one of its own).
    bool lan = false;
    // "NAME=value" entries for the program besides its services' address.
    std::vector<std::string> environment;
    // Runs once the pair is up, before the program starts.
    std::function<void()> beforeStart;
};

// Both ready, or none with the reason in `error`.
inline std::unique_ptr<QXVellWindow> startSignedInWindow(DesktopSession& session, const std::filesystem::path& program,
                                                         TwoInstances& pair, int64_t timeoutMs, std::string& error,
                                                         const SignedInWindowOptions& options = {}) {
    const auto prepare = [&](const std::filesystem::path& data, std::vector<std::string>& env, std::string& why) {
        pair.setAOutside(data, HeadlessHostPlatform::linuxMachineId());
        if (!pair.startSignedIn(true, options.lan)) return why = pair.error(), false;
        if (options.beforeStart) options.beforeStart();
        env.push_back("QXVELL_API=" + pair.services().apiBase());
        if (options.lan) env.push_back("QXVELL_LAN_PORTS=" + std::to_string(pair.discoveryPortB()) + ",47777");
        env.insert(env.end(), options.environment.begin(), options.environment.end());
        return true;
    };
    auto window = QXVellWindow::start(session, program, timeoutMs, &error, prepare);
    if (!window) return nullptr;
    if (!pair.waitReady(timeoutMs)) return error = pair.error(), nullptr;
    return window;
}

}  // namespace qxvell::test
