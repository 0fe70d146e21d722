#include "QXVell/login/LoginService.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "QXVell/login/LoginFiles.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogText.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"

extern char** environ;

namespace qxvell::LoginService {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSystemctlLimitMs = 60 * 1000;
static_assert(kAdminLimitMs > 4 * kSystemctlLimitMs, "the privileged step runs systemctl up to four times");
constexpr int64_t kTermGraceMs = 2000;

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A sync pass that saw the service installed must not write the credential again after an
// uninstall has deleted it: the pass and that delete take turns.
std::mutex& credentialTurn() {
    static std::mutex turn;
    return turn;
}

std::string selfBinary() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// The folder at path, opened without following a link, made with `mode` when missing; -1 when it
// is not a folder.
int openFolder(const fs::path& path, unsigned mode) {
    ::mkdir(path.c_str(), mode);
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder of root's: there, owned by `self`, set to `mode`.
bool rootFolder(const fs::path& path, unsigned mode, uid_t self, std::string* why) {
    const int fd = openFolder(path, mode);
    struct stat st {};
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == self && ::fchmod(fd, mode) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok && why) *why = path.string() + " 不是 root 自己的文件夹";
    return ok;
}

// Ends a child past its time: asked to end, killed after a grace, reaped. Past the password
// pkexec's child runs as root and this user's signals do not reach it: a thread that holds
// nothing but its pid reaps it when it ends by itself, so the caller (and a host stop waiting for
// that caller) goes on.
void endChild(pid_t pid) {
    const auto reaped = [pid](int64_t withinMs) {
        const int64_t due = Clock::ms() + withinMs;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) return true;
            if (Clock::ms() >= due) return false;
            sleepMs(20);
        }
    };
    ::kill(pid, SIGTERM);
    if (reaped(kTermGraceMs)) return;
    ::kill(pid, SIGKILL);
    if (reaped(kTermGraceMs)) return;
    // Nothing joins this thread, so it may simply block until the child ends.
    if (!startThread("login-reap", [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }))
        Log::write("[锁屏服务] 授权程序没退出，也收不回来");
}

}  // namespace

LoginPaths machinePaths() {
    LoginPaths paths;
#ifdef QXVELL_DEV
    if (const char* root = std::getenv("QXVELL_LOGIN_ROOT"); root && *root) paths.root = root;
#endif
    return paths;
}

Context machine() {
    Context c;
    c.paths = machinePaths();
    c.uid = ::getuid();
    c.binary = selfBinary();
    c.nowSeconds = [] { return Clock::unixSeconds(); };
    c.programCheck = [](const std::string& binary) { return unsafeProgramPath(binary); };
    c.adminShell = [](const std::vector<std::string>& argv) { return runCommand(argv, kAdminLimitMs); };
    return c;
}

bool installed(const LoginPaths& paths) {
    std::error_code ec;
    return fs::exists(paths.unit(), ec);
}

std::string lockServiceState(const LoginPaths& paths) { return installed(paths) ? "running" : "missing"; }

std::string syncLoginCredential(VellHost& host, const Context& context) {
    const fs::path file = context.paths.credential(context.uid);
    const auto& settings = host.settings();
    const std::string token = settings->loadAuth();
    if (token.empty()) {
        ::unlink(file.c_str());
        return "";
    }
    const std::string text =
        LoginFiles::credentialText(settings->bool_("allowControl", true), host.account()->deviceName(),
                                   settings->installId(), token, host.config().version);
    const auto current = LoginFiles::readChecked(file, context.uid, LoginFiles::kCredentialForbidden,
                                                 LoginFiles::kCredentialMaxBytes);
    if (current.check == LoginFiles::Check::Ok && current.content == text) return text;
    FileIO::replace(file, textBytes(text), FileIO::kPrivateFile);
    return text;
}

void writeAliveHeartbeat(const Context& context) {
    FileIO::replace(context.paths.heartbeat(context.uid), textBytes(std::to_string(context.nowSeconds())), 0644);
}

void syncPass(VellHost& host, const Context& context) {
    std::lock_guard<std::mutex> turn(credentialTurn());
    if (!installed(context.paths) || !host.settings()->bool_("lockService", true)) return;
    syncLoginCredential(host, context);
    writeAliveHeartbeat(context);
}

void loginWindowSyncLoop(VellHost& host, const Context& context, std::stop_token stop) {
    do {
        syncPass(host, context);
    } while (WorkerSet::pause(stop, kSyncIntervalMs));
}

std::optional<std::string> unitText(const std::string& binary) {
    if (binary.empty() || binary[0] != '/') return std::nullopt;
    // One word in systemd's quoting: its escapes, and its specifier and variable signs doubled.
    std::string word = "\"";
    for (unsigned char c : binary) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%') word += '%';
        if (c == '$') word += '$';
        word += char(c);
    }
    word += '"';
    // The machine's log path, whatever tree the caller works on: the unit runs on the machine.
    const std::string log = LoginPaths{}.log().string();
    return "[Unit]\n"
           "Description=QXVell login-window agent\n"
           "After=systemd-logind.service display-manager.service\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + word + " --login-agent\n"
           "Restart=always\n"
           "RestartSec=10\n"
           "LogsDirectory=qxvell\n"
           "StandardOutput=append:" + log + "\n"
           "StandardError=append:" + log + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical.target\n";
}

std::optional<std::string> unsafeProgramPath(const std::string& binary, uid_t trusted) {
    if (!unitText(binary)) return "程序路径 " + Log::printable(binary) + " 不能写进服务";
    const fs::path path(binary);
    bool last = true;
    for (fs::path at = path;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return at.string() + " 查不到";
        if (S_ISLNK(st.st_mode)) return at.string() + " 是个链接";
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return at.string() + " 类型不对";
        if (st.st_uid != 0 && st.st_uid != trusted) return at.string() + " 不归 root 所有";
        if ((st.st_mode & 022) != 0) return at.string() + " 别的用户也能改";
        last = false;
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::vector<std::string> adminArgv(const std::string& binary, const char* flag) { return {kPkexec, binary, flag}; }

bool runCommand(const std::vector<std::string>& argv, int64_t limitMs, std::stop_token stop) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
            endChild(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Outcome installLoginWindowService(VellHost& host, const Context& context) {
    if (context.binary.empty()) return {false, "找不到 QXVell 程序本身，装不了登录界面服务"};
    // A root service will run this file: whoever may change it, or a folder above it, would
    // get root.
    if (const auto why = context.programCheck(context.binary)) {
        const std::string text = "不装：" + *why + "。服务以 root 身份启动 QXVell，它得装在只有管理员能改的位置";
        Log::write("[锁屏服务] " + text);
        return {false, text};
    }
    syncLoginCredential(host, context);
    if (!context.adminShell(adminArgv(context.binary, kInstallFlag))) {
        Log::write("[锁屏服务] 没装成（取消了授权，或者没有管理员权限）");
        return {false, "没装成（取消了授权，或者没有管理员权限）"};
    }
    // The user's folder exists only from the privileged step on.
    syncLoginCredential(host, context);
    Log::write("[锁屏服务] 登录窗口服务装好了");
    host.settings()->set("lockService", true);
    return {true, "登录窗口服务装好了"};
}

Outcome uninstallLoginWindowService(const Context& context) {
    if (context.binary.empty() || !context.adminShell(adminArgv(context.binary, kRemoveFlag)))
        return {false, "没卸掉（取消了授权，或者没有管理员权限）"};
    {
        std::lock_guard<std::mutex> turn(credentialTurn());
        ::unlink(context.paths.credential(context.uid).c_str());
    }
    Log::write("[锁屏服务] 登录窗口服务卸掉了");
    return {true, "登录窗口服务卸掉了"};
}

PromptTexts promptTexts(bool serviceInstalled) {
    if (serviceInstalled) {
        return {"登录界面服务已经装好了",
                "这台机器没人登录（开机后、注销后）时，别的设备照样能看到登录窗口、输密码登录。\n\n"
                "要卸掉吗？卸了之后只有登录着（包括锁屏）的时候能被控。",
                "保留", "卸掉", true};
    }
    return {"让登录界面也能被控制",
            "装一个登录窗口服务：这台机器开机后还没人登录、或者注销之后，别的设备也能看到登录窗口、输密码登录。\n\n"
            "要输入这台机器的管理员密码。QXVell 要装在只有管理员能改的位置（服务按这个位置启动它）。\n"
            "锁屏（有人登录着）时不用装也能控制。",
            "安装", "取消", false};
}

bool installRootSide(const LoginPaths& paths, uid_t user, gid_t group, uid_t self, const std::string& binary,
                     const Command& run, std::string* why) {
    const auto unit = unitText(binary);
    if (!unit) {
        if (why) *why = "程序路径不能写进服务";
        return false;
    }
    const fs::path base = paths.sharedFolder().parent_path();
    FileIO::makeDirectories(base.parent_path(), 0755);
    FileIO::makeDirectories(paths.unit().parent_path(), 0755);
    FileIO::makeDirectories(paths.logFolder().parent_path(), 0755);
    if (!rootFolder(base, 0755, self, why) || !rootFolder(paths.sharedFolder(), 0755, self, why) ||
        !rootFolder(paths.logFolder(), 0755, self, why))
        return false;
    // The user's own folder: root hands it over and never reads through it again except with
    // the agent's checks.
    const int folder = openFolder(paths.userFolder(user), 0700);
    const bool handed = folder >= 0 && ::fchown(folder, user, group) == 0 && ::fchmod(folder, 0700) == 0;
    if (folder >= 0) ::close(folder);
    if (!handed) {
        if (why) *why = "建不了 " + paths.userFolder(user).string();
        return false;
    }
    if (!FileIO::replace(paths.uidRecord(), textBytes(std::to_string(user) + "\n"), 0644) ||
        !FileIO::replace(paths.unit(), textBytes(*unit), 0644)) {
        if (why) *why = "写不了服务文件";
        return false;
    }
    if (!run({kSystemctl, "daemon-reload"}) || !run({kSystemctl, "enable", "--now", LoginPaths::kUnitName})) {
        // A unit the system would not take must not stay behind: it would count as installed,
        // and the desktop program would keep leaving its credential for an agent that never runs.
        removeRootSide(paths, run);
        if (why) *why = "systemctl 没能启用服务";
        return false;
    }
    return true;
}

bool removeRootSide(const LoginPaths& paths, const Command& run) {
    run({kSystemctl, "disable", "--now", LoginPaths::kUnitName});
    ::unlink(paths.unit().c_str());
    ::unlink(paths.uidRecord().c_str());
    run({kSystemctl, "daemon-reload"});
    return !installed(paths);
}

int privilegedMain(bool install) {
    const char* named = std::getenv("PKEXEC_UID");
    const auto user = named ? LoginFiles::parseUid(named) : std::nullopt;
    if (::geteuid() != 0 || !user) {
        std::fprintf(stderr, "[锁屏服务] 这一步只能经管理员授权（pkexec）以 root 身份运行\n");
        return 1;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(*user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        std::fprintf(stderr, "[锁屏服务] 没有用户 %u\n", unsigned(*user));
        return 1;
    }
    const std::string binary = selfBinary();
    if (const auto why = unsafeProgramPath(binary)) {
        std::fprintf(stderr, "[锁屏服务] 不装：%s\n", why->c_str());
        return 1;
    }
    const Command systemctl = [](const std::vector<std::string>& argv) { return runCommand(argv, kSystemctlLimitMs); };
    const LoginPaths paths;
    if (!install) return removeRootSide(paths, systemctl) ? 0 : 1;
    std::string why;
    if (installRootSide(paths, *user, found->pw_gid, 0, binary, systemctl, &why)) return 0;
    std::fprintf(stderr, "[锁屏服务] 没装成：%s\n", why.c_str());
    return 1;
}

}  // namespace qxvell::LoginService
