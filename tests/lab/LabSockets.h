#pragma once
// Plain-socket helpers for the lab's own tests: IPv4 addresses, bounded waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qxvell::lab {

// Closes the descriptor it owns.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    operator int() const { return fd; }
};

inline double secondsNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The wall clock, which the kernel's receive stamps (SO_TIMESTAMPNS) use.
inline double wallSecondsNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Asks the kernel to stamp each datagram when it reaches the socket, so that measurements do not
// include how late the reading thread got a CPU.
inline void stampArrivals(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

inline sockaddr_in ipv4(const char* addr, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sin;
}

inline std::string show(const sockaddr_in& sin) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

inline bool bindTo(int fd, const char* addr, uint16_t port) {
    sockaddr_in sin = ipv4(addr, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

inline sockaddr_in localAddress(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return sin;
}

inline bool sendTo(int fd, std::string_view data, const sockaddr_in& to) {
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           ssize_t(data.size());
}

struct Datagram {
    std::string bytes;
    sockaddr_in from{};
    double at = 0;  // kernel arrival stamp (wall clock) when the socket asked for it
};

// The next datagram within the deadline, or none.
inline std::optional<Datagram> receive(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    thread_local char buf[65536];
    Datagram d;
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return std::nullopt;
    d.bytes.assign(buf, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            d.at = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        }
    }
    return d;
}

// Room for a burst that arrives while the reading thread waits for a CPU.
inline void bigReceiveBuffer(int fd) {
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// A TCP connect that gives up at the deadline; the socket is left blocking.
inline bool connectWithin(int fd, const sockaddr_in& to, int timeoutMs) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        r = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return r == 0;
}

}  // namespace qxvell::lab
