#include "QXVellCore/foundation/RunProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Data.h"

extern char** environ;

namespace qxvell {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kGraceMs = 500;
// How long the output may still take to end after the child did.
constexpr int kDrainMs = 1000;
// Without a process descriptor the child's end is noticed by looking this often.
constexpr int kExitCheckMs = 10;
// A limit beyond a day is taken as a day: the deadline arithmetic stays far from overflow.
constexpr double kLongestLimitSeconds = 86400;

// Children that outlived even SIGKILL (stuck in the kernel, e.g. on a hung file system): waiting
// for them would block the caller without a bound, so later calls reap them once they are gone.
std::mutex straysLock;
std::vector<pid_t> strays;

void reapStrays() {
    std::lock_guard<std::mutex> guard(straysLock);
    std::erase_if(strays, [](pid_t pid) {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return got != 0;
    });
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        okActions_ = posix_spawn_file_actions_init(&actions_) == 0;
        okAttr_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (okActions_) posix_spawn_file_actions_destroy(&actions_);
        if (okAttr_) posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Descriptors 0 to 2 as the child gets them, nothing else open; the signal state of a fresh
    // process (the caller's thread may block or ignore signals the child relies on); its own group,
    // so that a deadline reaches whatever it started as well.
    bool prepare(int stdoutFd) {
        if (!okActions_ || !okAttr_) return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
               posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETPGROUP) == 0 &&
               posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
               posix_spawnattr_setpgroup(&attr_, 0) == 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool okActions_ = false;
    bool okAttr_ = false;
};

// A descriptor that polls readable once the process has ended; -1 where the kernel has none. The
// system call directly: this C library's header declares the wrapper without C linkage.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int msUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return int(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// The child while it runs: its end is seen without reaping it, so its process and group ids stay
// its own (never another process's) until this is done signalling them.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), pidfd_(pidfdOpen(pid)) {}

    int pidfd() const { return pidfd_.get(); }
    bool exited() {
        if (!exited_) {
            siginfo_t info{};
            exited_ = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        }
        return exited_;
    }
    void markExited() { exited_ = true; }

    // Waits up to the deadline for the child to end.
    bool waitExit(SteadyClock::time_point deadline) {
        while (!exited()) {
            const int left = msUntil(deadline);
            if (left == 0) return false;
            if (pidfd() >= 0) {
                pollfd p{pidfd(), POLLIN, 0};
                ::poll(&p, 1, left);
            } else {
                ::poll(nullptr, 0, std::min(left, kExitCheckMs));
            }
        }
        return true;
    }

    // The whole group: SIGTERM, half a second to go, then SIGKILL for whatever is left, and
    // another half second for the kill to take.
    void end() {
        ::kill(-pid_, SIGTERM);
        waitExit(SteadyClock::now() + std::chrono::milliseconds(kGraceMs));
        ::kill(-pid_, SIGKILL);
        waitExit(SteadyClock::now() + std::chrono::milliseconds(kGraceMs));
    }

    void reap() {
        if (!exited()) {
            std::lock_guard<std::mutex> guard(straysLock);
            strays.push_back(pid_);
            return;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    const pid_t pid_;
    Fd pidfd_;
    bool exited_ = false;
};

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& args,
                                      double limitSeconds) {
    // A text with a NUL would reach the program cut short: refused rather than changed.
    if (path.empty() || path.front() != '/' || holdsNul(path) || std::any_of(args.begin(), args.end(), holdsNul)) {
        return std::nullopt;
    }
    reapStrays();
    const double limit = std::isfinite(limitSeconds) ? std::clamp(limitSeconds, 0.0, kLongestLimitSeconds) : 0.0;
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limit));

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    SpawnSetup setup;
    if (!setup.prepare(writeEnd.get())) return std::nullopt;

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    // Only the child may hold the write end, or the end of its output would never show.
    writeEnd.reset();
    if (spawned != 0) return std::nullopt;

    Child child(pid);
    std::string output;
    bool complete = false;
    bool outputEnded = false;
    // Once the child has ended, its output gets one more second to reach its end: a descendant
    // that inherited the pipe (a program left running in the background) may hold it open for
    // long, and what the child printed is its answer.
    std::optional<SteadyClock::time_point> drainUntil;
    char buffer[65536];
    while (true) {
        if (!drainUntil && child.exited()) drainUntil = SteadyClock::now() + std::chrono::milliseconds(kDrainMs);
        if (drainUntil && (outputEnded || msUntil(*drainUntil) == 0)) {
            complete = true;
            break;
        }
        const int left = msUntil(drainUntil ? *drainUntil : deadline);
        if (left == 0) break;
        pollfd polled[2];
        nfds_t count = 0;
        if (!outputEnded) polled[count++] = {readEnd.get(), POLLIN, 0};
        const bool watchExit = child.pidfd() >= 0 && !child.exited();
        if (watchExit) polled[count++] = {child.pidfd(), POLLIN, 0};
        const int wait = child.pidfd() >= 0 || drainUntil ? left : std::min(left, kExitCheckMs);
        if (::poll(polled, count, wait) < 0 && errno != EINTR) break;
        if (watchExit && (polled[count - 1].revents & POLLIN)) child.markExited();
        if (!outputEnded && polled[0].revents) {
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, size_t(n));
                if (output.size() > kRunProcessOutputCap) break;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                outputEnded = true;
            }
        }
    }
    if (!complete) child.end();
    child.reap();
    if (!complete) return std::nullopt;
    return Data::utf8Text(Data::view(output));
}

}  // namespace qxvell
