#pragma once
// Processes, threads and named network namespaces for the test labs. Everything here needs root;
// nothing touches a namespace it did not make, except stale ones of this lab's prefix whose
// owner process is gone.
#include <sys/types.h>

#include <csignal>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxvell::lab {

// A child process with its stdin and its merged stdout/stderr on pipes. Destroying it kills the
// child (SIGKILL) when it still runs and reaps it.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool write(std::string_view text);
    void closeInput();
    // The next line of output without its newline; none on end of output or at the deadline.
    std::optional<std::string> readLine(int timeoutMs);
    // Everything the child writes until it closes its output or the deadline passes.
    std::string readAll(int timeoutMs);
    // False once readLine met the end of the child's output.
    bool outputOpen() const { return out_ >= 0; }
    // Exit code, or 128 + signal number; none when still running at the deadline.
    std::optional<int> wait(int timeoutMs);
    // Sends `sig` when the child runs, then waits for it (SIGKILL after `graceMs`).
    int stop(int sig = SIGTERM, int graceMs = 2000);

private:
    friend std::optional<Process> spawn(const std::string&, const std::vector<std::string>&, bool, const std::string&);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// Starts argv (argv[0] looked up in PATH, then /usr/sbin and /sbin) inside the named namespace, or
// in the caller's when `netns` is empty. With `dieWithThread` the child gets SIGKILL when the
// calling thread ends, so a crashed test leaves nothing running; spawn from a thread that lives
// as long as the child should. A `hostsFile` is what the child reads as /etc/hosts (a mount
// namespace of its own, as `ip netns exec` gives /etc/netns/NAME/hosts): the lab's names resolve
// there without a name server and without touching the machine's own file.
std::optional<Process> spawn(const std::string& netns, const std::vector<std::string>& argv,
                             bool dieWithThread = true, const std::string& hostsFile = "");

struct RunResult {
    int status = -1;  // exit code, 128 + signal, or -1 when it could not start or overran
    std::string output;
};

// Runs argv to its end inside `netns` (empty: here) with `input` on stdin; kills it at the deadline.
RunResult run(const std::string& netns, const std::vector<std::string>& argv, int timeoutMs,
              std::string_view input = {});

// Runs fn on a short-lived thread that has joined `netns`. Sockets made there belong to that
// namespace for good, whatever thread uses them later; threads started there start in it too.
// False when the namespace cannot be joined (fn does not run then).
bool callIn(const std::string& netns, const std::function<void()>& fn);

// Names of this lab's namespaces: "qxlab-<pid>-<n><role>", unique per process and call.
std::string uniqueNamespaceName(std::string_view role);
// Deletes every "qxlab-" namespace whose owner process is gone (a run that crashed or was killed).
void sweepStaleNamespaces();

// A set of named namespaces, deleted with everything in them when the set goes away.
class Namespaces {
public:
    Namespaces() = default;
    ~Namespaces();
    Namespaces(Namespaces&& other) noexcept : names_(std::move(other.names_)) { other.names_.clear(); }
    Namespaces& operator=(Namespaces&& other) noexcept;
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Makes a fresh namespace for `role` with its loopback up; none (and a reason) on failure.
    std::optional<std::string> add(std::string_view role, std::string* error);
    void clear();

private:
    std::vector<std::string> names_;
};

// Why this machine cannot host a lab (not root, no /dev/net/tun, no `ip`, no network
// namespaces), or none when it can. Tests GTEST_SKIP with this text.
std::optional<std::string> labUnavailable(bool needTun, bool needNft);

}  // namespace qxvell::lab
