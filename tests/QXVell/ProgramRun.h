#pragma once
// The built program started as a user starts it, in a child process whose limits and user the
// test chooses; standard error goes to a file the test can read.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <grp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"

namespace qxvell::test {

struct ProgramOptions {
    std::filesystem::path data;                    // QXVELL_DATA_DIR
    std::filesystem::path stderrFile;              // where standard error goes
    std::vector<std::pair<int, rlim_t>> limits;    // (resource, soft and hard limit)
    std::optional<uid_t> user;                     // run as this user and group id (needs root)
    std::vector<std::string> args = {};            // after the program path
    // "NAME=value" sets or replaces a variable, a bare "NAME" removes it; the last entry of a name wins.
    std::vector<std::string> env = {};
    std::filesystem::path program = QXVELL_PROGRAM;
    std::filesystem::path stdoutFile = {};         // where standard output goes (empty: the test's)
};

class Program {
public:
    explicit Program(const ProgramOptions& options) {
        // Everything the child needs is built before the fork: after it only async-signal-safe calls.
        // The program would register itself to start at login in the machine's own configuration,
        // unless the test asks for that.
        std::vector<std::string> changes = {"QXVELL_NO_AUTOSTART=1"};
        changes.insert(changes.end(), options.env.begin(), options.env.end());
        // No data folder given: the program finds its own (under XDG_DATA_HOME, say).
        changes.push_back(options.data.empty() ? "QXVELL_DATA_DIR" : "QXVELL_DATA_DIR=" + options.data.string());
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            bool changed = false;
            for (const auto& c : changes) changed = changed || nameOf(c) == nameOf(*e);
            if (!changed) env.emplace_back(*e);
        }
        // The last change of a name wins.
        for (size_t i = 0; i < changes.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < changes.size(); ++j) later = later || nameOf(changes[j]) == nameOf(changes[i]);
            if (!later && changes[i].find('=') != std::string::npos) env.push_back(changes[i]);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string program = options.program.string();
        std::vector<std::string> args{program};
        args.insert(args.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        const int err = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err >= 0) ::dup2(err, 2);
        if (!options.stdoutFile.empty()) {
            const int out = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) ::dup2(out, 1);
        }
        for (const auto& [resource, value] : options.limits) {
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
        if (options.user) {
            if (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0) _exit(125);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the program has ended, or none when it did not within the time.
    std::optional<int> waitForExit(int64_t timeoutMs) {
        const int64_t deadline = Clock::ms() + timeoutMs;
        while (!status_ && Clock::ms() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            sleepMs(20);
        }
        return status_;
    }
    bool running() { return !waitForExit(0); }
    void signal(int number) { ::kill(pid_, number); }

    // User plus system CPU time in milliseconds so far: of the whole process, or only of its threads
    // with this name (other work of a loaded machine's process then does not count).
    int64_t cpuMs(const std::string& threadName = {}) const {
        const std::string base = "/proc/" + std::to_string(pid_);
        if (threadName.empty()) return cpuOfStat(readFile(base + "/stat"));
        int64_t total = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
            std::string comm = readFile(task.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm != threadName) continue;
            const int64_t ms = cpuOfStat(readFile(task.path() / "stat"));
            if (ms > 0) total += ms;
        }
        return total;
    }

private:
    static int64_t cpuOfStat(const std::string& stat) {
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        std::string field;
        for (size_t i = close + 2; i <= stat.size(); ++i) {
            if (i == stat.size() || stat[i] == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field += stat[i];
            }
        }
        if (fields.size() < 13) return -1;
        const int64_t ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
        return ticks * 1000 / sysconf(_SC_CLK_TCK);
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The text after `marker` on its line in the file, once it is there.
inline std::optional<std::string> loggedAfter(const std::filesystem::path& file, const std::string& marker) {
    const std::string text = readFile(file);
    const size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + marker.size(), end - at - marker.size());
}

// Waits for the line; none after the deadline.
inline std::optional<std::string> waitForLine(const std::filesystem::path& file, const std::string& marker,
                                              int64_t timeoutMs) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    std::optional<std::string> found;
    while (!(found = loggedAfter(file, marker)) && Clock::ms() < deadline) sleepMs(50);
    return found;
}

}  // namespace qxvell::test
