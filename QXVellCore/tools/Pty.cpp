#include "QXVellCore/tools/Pty.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

extern char** environ;

namespace qxvell {

namespace {

// How long a killed shell is waited for before it is left to the system.
constexpr int64_t kReapDeadlineMs = 10'000;
// The buffer of one read.
constexpr size_t kMaxRead = 1 << 20;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The current user's entry in the password database: its home folder and login shell.
struct Account {
    std::string home;
    std::string shell;
};

Account account() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return {found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

// Without it the shell and every program in it would warn about a missing locale at each start.
std::string defaultLang() {
    if (locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr)) {
        ::freelocale(l);
        return "en_US.UTF-8";
    }
    return "C.UTF-8";
}

struct winsize windowSize(int64_t columns, int64_t rows) {
    struct winsize ws {};
    ws.ws_row = uint16_t(std::clamp<int64_t>(rows, 1, 65535));
    ws.ws_col = uint16_t(std::clamp<int64_t>(columns, 2, 65535));
    return ws;
}

// This process's environment with the terminal's own variables set.
std::vector<std::string> shellEnvironment(const std::string& shell, const std::string& home) {
    static const std::string replaced[] = {"TERM", "COLORTERM", "SHELL", "HOME", "LANG"};
    std::vector<std::string> env;
    std::string lang;
    for (char** e = environ; e && *e; e++) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LANG" && entry.size() > 5) lang = entry.substr(5);
        if (std::find(std::begin(replaced), std::end(replaced), name) != std::end(replaced)) continue;
        env.push_back(entry);
    }
    env.push_back("TERM=xterm-256color");
    env.push_back("COLORTERM=truecolor");
    env.push_back("LANG=" + (lang.empty() ? defaultLang() : lang));
    env.push_back("SHELL=" + shell);
    env.push_back("HOME=" + home);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child, where only async-signal-safe calls are allowed. Never returns.
[[noreturn]] void becomeShell(int slave, const char* home, const char* path, char* const* argv, char* const* envp) {
    if (::login_tty(slave) != 0) ::_exit(127);
    // Nothing of this program goes to the shell: no descriptor (sockets of other sessions, other
    // shells' masters), no ignored or blocked signal (a pipeline's writer must die of SIGPIPE).
    ::close_range(3, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (home[0]) (void)!::chdir(home);
    ::execve(path, argv, envp);
    ::_exit(127);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string Pty::defaultShell() {
    if (const char* env = ::getenv("SHELL"); env && isExecutableFile(env)) return env;
    if (const std::string shell = account().shell; isExecutableFile(shell)) return shell;
    for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
        if (isExecutableFile(candidate)) return candidate;
    }
    return "/bin/sh";
}

std::shared_ptr<Pty> Pty::spawn(int64_t columns, int64_t rows, const std::string& shell) {
    const std::string path = shell.empty() ? defaultShell() : shell;
    Account user = account();
    if (user.home.empty()) {
        const char* env = ::getenv("HOME");
        user.home = env ? env : "/";
    }
    std::vector<std::string> envTexts = shellEnvironment(path, user.home);
    std::vector<std::string> argTexts = {path, "-l"};
    const std::vector<char*> envp = pointers(envTexts);
    const std::vector<char*> argv = pointers(argTexts);
    const struct winsize ws = windowSize(columns, rows);

    // Every descriptor is close-on-exec from its first moment: another thread may be starting a
    // program of its own meanwhile.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return nullptr;
    char name[128];
    int slave = -1;
    int wake = -1;
    if (::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname_r(master, name, sizeof name) == 0) {
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (slave >= 0 && ::ioctl(slave, TIOCSWINSZ, &ws) == 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const pid_t pid = wake >= 0 ? ::fork() : -1;
    if (pid == 0) becomeShell(slave, user.home.c_str(), path.c_str(), argv.data(), envp.data());
    closeFd(slave);
    if (pid < 0) {
        closeFd(master);
        closeFd(wake);
        return nullptr;
    }
    // Reads and writes wait in poll, where a close can end them; the descriptor itself never blocks.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const std::string shellName = path.substr(path.rfind('/') + 1);
    return std::shared_ptr<Pty>(new Pty(pid, master, wake, shellName));
}

Pty::Pty(int32_t pid, int master, int wake, std::string shellName)
    : pid(pid), shellName(std::move(shellName)), master_(master), wake_(wake) {}

Pty::~Pty() {
    close();
    // No call can be using the descriptor now; the kill step, should it come, finds this Pty gone.
    closeFd(master_);
    ::close(wake_);
}

bool Pty::enter() {
    std::lock_guard l(lock_);
    if (closed_) return false;
    users_++;
    return true;
}

void Pty::leave() {
    std::lock_guard l(lock_);
    users_--;
    if (releasing_ && users_ == 0) closeFd(master_);
}

void Pty::releaseMasterLocked() {
    releasing_ = true;
    if (users_ == 0) closeFd(master_);
}

std::optional<Bytes> Pty::read(size_t maxBytes, int64_t timeoutMs) {
    if (!enter()) return std::nullopt;
    struct Leave {
        Pty* p;
        ~Leave() { p->leave(); }
    } leave{this};
    if (maxBytes == 0) return Bytes{};
    struct pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, int(std::clamp<int64_t>(timeoutMs, 0, INT_MAX)));
    if (r == 0) return Bytes{};
    if (r < 0) return errno == EINTR ? std::optional<Bytes>(Bytes{}) : std::nullopt;
    if (fds[1].revents) return std::nullopt;
    // One read never returns more than the terminal driver buffers; a larger request costs memory only.
    Bytes out(std::min<size_t>(maxBytes, kMaxRead));
    const ssize_t n = ::read(master_, out.data(), out.size());
    if (n > 0) {
        out.resize(size_t(n));
        return out;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Bytes{};
    return std::nullopt;
}

bool Pty::write(ByteView bytes) {
    if (!enter()) return false;
    struct Leave {
        Pty* p;
        ~Leave() { p->leave(); }
    } leave{this};
    size_t done = 0;
    int64_t progress = Clock::ms();
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            progress = Clock::ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const int64_t left = kWriteStallMs - (Clock::ms() - progress);
        if (left <= 0) return false;
        struct pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, int(left)) > 0 && fds[1].revents) return false;
    }
    return true;
}

void Pty::resize(int64_t columns, int64_t rows) {
    std::lock_guard l(lock_);
    if (closed_) return;
    const struct winsize ws = windowSize(columns, rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
}

bool Pty::runningLocked() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return r == 0;
}

bool Pty::isClosed() {
    std::lock_guard l(lock_);
    return closed_;
}

bool Pty::isRunning() {
    std::lock_guard l(lock_);
    return runningLocked();
}

int Pty::exitCode() {
    std::lock_guard l(lock_);
    if (runningLocked() || !reaped_) return -1;
    if (status_ & 0x7F) return 128 + (status_ & 0x7F);
    return (status_ >> 8) & 0xFF;
}

void Pty::close() {
    {
        std::lock_guard l(lock_);
        if (closed_) return;
        closed_ = true;
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        if (reaped_) {
            releaseMasterLocked();
            return;
        }
        // Not reaped, so the pid is still the shell's (a zombie at worst): no stranger is signalled.
        ::kill(-pid, SIGHUP);
        ::kill(pid, SIGHUP);
    }
    const pid_t shell = pid;
    const bool started = startThread("pty-close", [weak = weak_from_this(), shell] {
        sleepMs(kKillDelayMs);
        if (auto self = weak.lock()) {
            self->finishClose();
            return;
        }
        // The Pty is gone, and with it everything that could reap the shell but this step.
        ::kill(-shell, SIGKILL);
        ::kill(shell, SIGKILL);
        const int64_t deadline = Clock::ms() + kReapDeadlineMs;
        while (::waitpid(shell, nullptr, WNOHANG) == 0 && Clock::ms() < deadline) sleepMs(5);
    });
    if (!started) {
        // No thread to wait with: the shell gets no grace period.
        Log::write("[终端] 无法等待 " + shellName + " 退出，直接结束");
        std::lock_guard l(lock_);
        if (runningLocked()) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        releaseMasterLocked();
    }
}

void Pty::finishClose() {
    {
        std::lock_guard l(lock_);
        if (!runningLocked()) {
            releaseMasterLocked();
            return;
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    const int64_t deadline = Clock::ms() + kReapDeadlineMs;
    for (;;) {
        {
            std::lock_guard l(lock_);
            if (!runningLocked() || Clock::ms() >= deadline) {
                releaseMasterLocked();
                return;
            }
        }
        sleepMs(5);
    }
}

}  // namespace qxvell
