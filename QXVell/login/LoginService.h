#pragma once
// The desktop program's side of the login-window service: installing and removing the systemd
// unit that runs the agent (through pkexec, as root), and while it is installed keeping the two
// files the agent reads current: the credential of the signed-in account and the heartbeat that
// keeps the agent offline while the desktop program lives.
//
// The privileged step is this program again, run by pkexec with one argument of its own; it
// writes the unit from its own compiled text and reads nothing a user could have written.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVell/login/LoginPaths.h"

namespace qxvell {

class VellHost;

namespace LoginService {

inline constexpr int64_t kSyncIntervalMs = 10000;
inline constexpr const char* kInstallFlag = "--install-login-service";
inline constexpr const char* kRemoveFlag = "--remove-login-service";
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
// The password prompt and the privileged step together: a prompt left open ends after this.
inline constexpr int64_t kAdminLimitMs = 10 * 60 * 1000;

// One program run with its argument list; true when it ended with status 0.
using Command = std::function<bool(const std::vector<std::string>& argv)>;

struct Context {
    LoginPaths paths;
    uid_t uid = 0;                        // the user running the desktop program
    std::string binary;                   // this program's file
    std::function<int64_t()> nowSeconds;  // Unix time
    // Why the program file may not be run by a root service; none when it may.
    std::function<std::optional<std::string>(const std::string& binary)> programCheck;
    Command adminShell;                   // runs one argv as root after asking for the password
};
// The machine's paths; a developer build takes a prepared tree from QXVELL_LOGIN_ROOT instead.
LoginPaths machinePaths();
// The machine: its paths, this user, this program, pkexec.
Context machine();

// The unit file exists.
bool installed(const LoginPaths& paths);
// "running" when installed, else "missing": the host's lockService hook.
std::string lockServiceState(const LoginPaths& paths);

// Brings the credential file up to date and returns its text; empty when signed out (the file
// is then deleted). Unchanged content is not rewritten; a new one is written owner-only to a
// fresh temporary file and renamed into place. Nothing is created outside the user's folder,
// which only the privileged install makes.
std::string syncLoginCredential(VellHost& host, const Context& context);
// The current Unix time into the heartbeat file, replaced whole.
void writeAliveHeartbeat(const Context& context);
// One pass of the loop: both files, when installed and "lockService" is on.
void syncPass(VellHost& host, const Context& context);
// Every 10 s until the token fires, the first pass at once.
void loginWindowSyncLoop(VellHost& host, const Context& context, std::stop_token stop);

// The unit's text naming `binary`; none for a path a unit cannot hold (relative, or with a
// control character).
std::optional<std::string> unitText(const std::string& binary);
// Why a root service must not run the program at `binary`: the file or a folder above it is
// a link, not owned by root (or `trusted`), or writable by group or others. None when safe.
std::optional<std::string> unsafeProgramPath(const std::string& binary, uid_t trusted = 0);
// pkexec with this program and the privileged flag, each one argument.
std::vector<std::string> adminArgv(const std::string& binary, const char* flag);
// Runs argv and waits for it, at most `limitMs` or until `stop` fires; false then, within a few
// seconds: the child is asked to end, killed and reaped (a root child that this user may not
// signal is reaped behind the caller's back when it ends by itself).
bool runCommand(const std::vector<std::string>& argv, int64_t limitMs, std::stop_token stop = {});

// What an installation or removal came to, in the words the page shows.
struct Outcome {
    bool ok = false;
    std::string text;
};
// Install: the program's place is checked, the credential synced, the privileged step run; on
// success "lockService" is set. The outcome is logged and answered. Blocks while the password
// is asked for.
Outcome installLoginWindowService(VellHost& host, const Context& context);
// Remove: the privileged step, then the credential file goes.
Outcome uninstallLoginWindowService(const Context& context);

// The dialog's texts for an installed or a missing service; the first button is the default.
struct PromptTexts {
    std::string message;
    std::string detail;
    std::string first;
    std::string second;
    bool secondActs = false;  // which button installs or removes
};
PromptTexts promptTexts(bool serviceInstalled);

// The privileged step's work, with the paths, the user and the system's commands given: folders
// (root's, and the user's own 0700 one), the uid record, the unit, then systemctl. `self` is the
// owner root's folders must have. False with the reason in why; a unit systemctl refused is
// removed again.
bool installRootSide(const LoginPaths& paths, uid_t user, gid_t group, uid_t self, const std::string& binary,
                     const Command& run, std::string* why);
bool removeRootSide(const LoginPaths& paths, const Command& run);
// The program's entry for the two flags: refused unless root under pkexec (PKEXEC_UID, which
// names the user; nothing is taken from the command line). The exit status.
int privilegedMain(bool install);

}  // namespace LoginService
}  // namespace qxvell
