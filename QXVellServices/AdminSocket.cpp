#include "QXVellServices/AdminSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace qxvell::services {

namespace {

using Steady = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

bool address(const std::filesystem::path& path, sockaddr_un& out) {
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof out.sun_path) return false;
    out = {};
    out.sun_family = AF_UNIX;
    std::memcpy(out.sun_path, text.data(), text.size());
    return true;
}

int remainingMs(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? int(left) : 0;
}

// Reads until a line feed, the size limit or the deadline; the text before the line feed.
std::optional<std::string> readLine(int fd, Steady::time_point deadline) {
    std::string data;
    std::string line;
    char buffer[4096];
    for (;;) {
        const auto state = AdminSocket::frame(data, line);
        if (state == AdminSocket::Frame::ready) return line;
        if (state == AdminSocket::Frame::refused) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int wait = remainingMs(deadline);
        if (wait == 0 || ::poll(&p, 1, wait) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        data.append(buffer, size_t(n));
    }
}

bool writeAll(int fd, const std::string& text, Steady::time_point deadline) {
    size_t done = 0;
    while (done < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        const int wait = remainingMs(deadline);
        if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

JSON::Value failure(const std::string& error) {
    return JSON::Value::object({{"success", false}, {"error", error}});
}

}  // namespace

AdminSocket::Frame AdminSocket::frame(std::string_view received, std::string& line) {
    const size_t end = received.find('\n');
    if (end == std::string_view::npos) return received.size() > kRequestMax ? Frame::refused : Frame::incomplete;
    if (end > kRequestMax) return Frame::refused;
    line.assign(received.substr(0, end));
    return Frame::ready;
}

std::optional<JSON::Value> AdminSocket::request(std::string_view line) { return JSON::parseObjectText(line); }

AdminSocket::AdminSocket(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

AdminSocket::~AdminSocket() { stop(); }

bool AdminSocket::start(std::string& error) {
    sockaddr_un a{};
    if (!address(path_, a)) {
        error = "the path is empty or too long for a Unix socket";
        return false;
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "something other than a socket is at " + path_.string();
            return false;
        }
        // Left behind, or in use by a daemon that still runs?
        if (call(path_, JSON::Value::object({{"cmd", "ping"}}), 1000)) {
            error = "another qxvell-services answers at " + path_.string();
            return false;
        }
        ::unlink(path_.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.fd, 8) != 0) {
        error = std::string("cannot listen at ") + path_.string() + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd.release();
    running_ = true;
    thread_ = NamedThread("svc-admin", [this] { acceptLoop(); });
    if (!thread_.joinable()) {
        stop();
        error = "cannot start its thread";
        return false;
    }
    return true;
}

void AdminSocket::stop() {
    running_ = false;
    thread_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
}

void AdminSocket::acceptLoop() {
    while (running_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 250) <= 0) continue;
        Fd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client.fd < 0) continue;
        // Commands are served one at a time; each has a deadline, so none holds the next for long.
        serve(client.fd);
    }
}

void AdminSocket::serve(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) return;
    const auto line = readLine(fd, Steady::now() + std::chrono::milliseconds(kRequestMs));
    if (!line) return;
    const auto request = AdminSocket::request(*line);
    JSON::Value answer = !request                                     ? failure("bad_request")
                         : JSON::string(*request, "cmd", "") == "ping" ? JSON::Value::object({{"success", true}})
                                                                       : handler_(*request);
    // A command that took long on a busy machine still answers: the write has a bound of its own.
    writeAll(fd, JSON::text(answer) + "\n", Steady::now() + std::chrono::milliseconds(kRequestMs));
}

std::optional<JSON::Value> AdminSocket::call(const std::filesystem::path& path, const JSON::Value& request, int timeoutMs) {
    sockaddr_un a{};
    if (!address(path, a)) return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A Unix socket connects at once or not at all (a full backlog refuses); the deadline
    // covers the exchange.
    if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    if (!writeAll(fd.fd, JSON::text(request) + "\n", deadline)) return std::nullopt;
    const auto line = readLine(fd.fd, deadline);
    if (!line) return std::nullopt;
    return AdminSocket::request(*line);
}

}  // namespace qxvell::services
