#pragma once
// Where the login-window service keeps its files. Every path hangs below one root folder: "/" on
// the machine, a temporary tree in tests, so that nothing here needs the real system to be checked.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qxvell {

struct LoginPaths {
    std::filesystem::path root = "/";

    static constexpr const char* kUnitName = "qxvell-loginwindow.service";

    std::filesystem::path under(const std::string& absolute) const {
        return root / std::filesystem::path(absolute).relative_path();
    }
    // The systemd unit; the service counts as installed exactly when it exists.
    std::filesystem::path unit() const { return under("/etc/systemd/system/") / kUnitName; }
    // Root's record of the user whose credential the agent takes, beside the unit.
    std::filesystem::path uidRecord() const { return under("/etc/systemd/system/qxvell-loginwindow.uid"); }
    // The agent's own data folder (root, owner-only).
    std::filesystem::path dataFolder() const { return under("/var/lib/qxvell/loginwindow"); }
    // The folder the agent's local server serves pages from. The agent shows no page, so it is
    // never made: any local user may ask that server for files, and the data folder beside it
    // holds the sealed credential with the key's install id, and root's log.
    std::filesystem::path pageFolder() const { return dataFolder() / "pages"; }
    // Files the agent receives; root's alone, like the rest of its data folder.
    std::filesystem::path receiveFolder() const { return dataFolder() / "DAde接收"; }
    // Root's folder of the per-user folders (0755).
    std::filesystem::path sharedFolder() const { return under("/var/lib/qxvell/login"); }
    // The installing user's folder (theirs, 0700) with the credential and the heartbeat.
    std::filesystem::path userFolder(uid_t uid) const { return sharedFolder() / std::to_string(uid); }
    std::filesystem::path credential(uid_t uid) const { return userFolder(uid) / "login.json"; }
    std::filesystem::path heartbeat(uid_t uid) const { return userFolder(uid) / "alive"; }
    // The agent's standard error, as its unit sets it.
    std::filesystem::path logFolder() const { return under("/var/log/qxvell"); }
    std::filesystem::path log() const { return logFolder() / "loginwindow.log"; }
};

}  // namespace qxvell
