#include "support/Xclip.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace qxvell::test {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Forks xclip with `in` as stdin and `out` as stdout (each -1 for /dev/null).
pid_t spawn(const std::string& display, const std::vector<std::string>& args, int in, int out) {
    // Everything the child uses is built before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{"xclip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in >= 0 ? in : devnull, 0);
        dup2(out >= 0 ? out : devnull, 1);
        dup2(devnull, 2);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    return pid;
}

}  // namespace

XclipRun xclipRun(const std::string& display, const std::vector<std::string>& args, int timeoutMs) {
    XclipRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    const pid_t pid = spawn(display, args, -1, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return run;
    }
    const int64_t due = nowMs() + timeoutMs;
    bool open = true;
    while (open && nowMs() < due) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            run.out.append(buffer, size_t(n));
        } else {
            open = false;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (nowMs() < due) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            return run;
        }
        usleep(10000);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
}

std::unique_ptr<XclipCopy> XclipCopy::start(const std::string& display, const std::vector<std::string>& args,
                                            const std::string& data) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> all{"-quiet", "-i"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(display, all, fds[0], -1);
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return nullptr;
    }
    std::unique_ptr<XclipCopy> copy(new XclipCopy());
    copy->pid_ = pid;
    // xclip reads all of its input before it takes the clipboard.
    signal(SIGPIPE, SIG_IGN);
    size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t n = ::write(fds[1], data.data() + offset, data.size() - offset);
        if (n <= 0) break;
        offset += size_t(n);
    }
    ::close(fds[1]);
    return copy;
}

XclipCopy::~XclipCopy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace qxvell::test
