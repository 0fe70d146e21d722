#include "tests/lab/LabProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qxvell::lab {
namespace {

constexpr std::string_view prefix = "qxlab-";

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int remainingMs(int64_t deadline) {
    int64_t left = deadline - nowMs();
    return left < 0 ? 0 : static_cast<int>(left);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string netnsPath(const std::string& name) { return "/run/netns/" + name; }

// A process that was killed but not yet reaped (a zombie) owns nothing any more.
bool processAlive(long pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string_view stat(buf, n);
    auto paren = stat.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

Process::~Process() {
    if (pid_ > 0 && !status_) stop(SIGKILL, 0);
    closeFd(in_);
    closeFd(out_);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), buffered_(std::move(other.buffered_)),
      status_(other.status_) {
    other.pid_ = other.in_ = other.out_ = -1;
    other.status_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        this->~Process();
        new (this) Process(std::move(other));
    }
    return *this;
}

bool Process::write(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return text.empty();
}

void Process::closeInput() { closeFd(in_); }

std::optional<std::string> Process::readLine(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeFd(out_);
            continue;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string Process::readAll(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    while (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeFd(out_);
            break;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
    std::string all;
    all.swap(buffered_);
    return all;
}

std::optional<int> Process::wait(int timeoutMs) {
    if (status_ || pid_ <= 0) return status_;
    int64_t deadline = nowMs() + timeoutMs;
    for (int sleepMs = 1;; sleepMs = std::min(sleepMs * 2, 20)) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(raw);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        if (nowMs() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(sleepMs, remainingMs(deadline) + 1)));
    }
}

int Process::stop(int sig, int graceMs) {
    if (pid_ <= 0) return -1;
    if (!status_) {
        ::kill(pid_, sig);
        if (!wait(graceMs)) {
            ::kill(pid_, SIGKILL);
            while (!wait(1000)) {
            }
        }
    }
    return *status_;
}

std::optional<Process> spawn(const std::string& netns, const std::vector<std::string>& argv,
                             bool dieWithThread, const std::string& hostsFile) {
    if (argv.empty()) return std::nullopt;
    std::string program = findProgram(argv[0]);
    if (program.empty()) return std::nullopt;
    int nsFd = -1;
    if (!netns.empty()) {
        nsFd = ::open(netnsPath(netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return std::nullopt;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        closeFd(nsFd);
        return std::nullopt;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        closeFd(nsFd);
        return std::nullopt;
    }
    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    const char* hosts = hostsFile.empty() ? nullptr : hostsFile.c_str();

    pid_t pid = ::fork();
    if (pid == 0) {
        if (dieWithThread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
        }
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(125);
        if (hosts != nullptr) {
            // Private mounts first, so that the bind stays in this child's namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
                ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                ::_exit(124);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    closeFd(nsFd);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    Process p;
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
}

RunResult run(const std::string& netns, const std::vector<std::string>& argv, int timeoutMs,
              std::string_view input) {
    RunResult result;
    int64_t deadline = nowMs() + timeoutMs;
    auto p = spawn(netns, argv);
    if (!p) {
        result.output = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]);
        return result;
    }
    // Inputs here are a few kilobytes of commands at most: they fit the pipe.
    p->write(input);
    p->closeInput();
    result.output = p->readAll(remainingMs(deadline));
    auto status = p->wait(remainingMs(deadline));
    result.status = status ? *status : -1;
    if (!status) {
        p->stop(SIGKILL, 0);
        result.output += "\n(killed at its deadline)";
    }
    return result;
}

bool callIn(const std::string& netns, const std::function<void()>& fn) {
    int fd = ::open(netnsPath(netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool joined = false;
    std::thread t([&] {
        if (::setns(fd, CLONE_NEWNET) == 0) {
            joined = true;
            fn();
        }
    });
    t.join();
    ::close(fd);
    return joined;
}

std::string uniqueNamespaceName(std::string_view role) {
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + std::string(role);
}

void sweepStaleNamespaces() {
    DIR* dir = ::opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        long pid = std::strtol(std::string(rest).c_str(), nullptr, 10);
        if (pid <= 0) continue;
        if (!processAlive(pid)) stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) run("", {"ip", "netns", "delete", name}, 10000);
}

Namespaces::~Namespaces() { clear(); }

Namespaces& Namespaces::operator=(Namespaces&& other) noexcept {
    if (this != &other) {
        clear();
        names_ = std::move(other.names_);
        other.names_.clear();
    }
    return *this;
}

std::optional<std::string> Namespaces::add(std::string_view role, std::string* error) {
    std::string name = uniqueNamespaceName(role);
    auto r = run("", {"ip", "netns", "add", name}, 10000);
    if (r.status != 0) {
        if (error) *error = "ip netns add " + name + ": " + r.output;
        return std::nullopt;
    }
    names_.push_back(name);
    r = run(name, {"ip", "link", "set", "lo", "up"}, 10000);
    if (r.status != 0) {
        if (error) *error = "loopback up in " + name + ": " + r.output;
        return std::nullopt;
    }
    return name;
}

void Namespaces::clear() {
    // Newest first: later namespaces may hold devices that were made from earlier ones.
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) run("", {"ip", "netns", "delete", *it}, 10000);
    names_.clear();
}

std::optional<std::string> labUnavailable(bool needTun, bool needNft) {
    if (::geteuid() != 0) return "the network lab needs root (network namespaces, TUN devices)";
    if (findProgram("ip").empty()) return "the network lab needs `ip` (iproute2)";
    if (needNft && findProgram("nft").empty()) return "the NAT lab needs `nft` (nftables)";
    if (needTun) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("the network lab needs /dev/net/tun: ") + std::strerror(errno);
        ::close(fd);
    }
    int err = 0;
    std::thread([&] { err = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno; }).join();
    if (err != 0) return std::string("network namespaces are not available: ") + std::strerror(err);
    return std::nullopt;
}

}  // namespace qxvell::lab
