#pragma once
// A listening TCP socket whose accept waits no longer than its time-out.
#include <cstdint>
#include <memory>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell {

class TcpListener {
public:
    TcpListener(int fd, int port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // IPv4 on 127.0.0.1 (loopbackOnly) or 0.0.0.0; port 0 asks for any free port. Backlog 64.
    static std::shared_ptr<TcpListener> listenIPv4(int port, bool loopbackOnly);
    // The IPv6 any-address, accepting IPv4 clients too (as IPv4-mapped addresses).
    static std::shared_ptr<TcpListener> listenDualStack(int port);
    // Dual-stack when it can be had and loopback only is not asked, otherwise IPv4.
    static std::shared_ptr<TcpListener> listen(int port, bool loopbackOnly);

    // The peer text of an accepted socket is NetInfo::addressText of the remote address.
    std::shared_ptr<TcpSocket> accept(int64_t timeoutMs);
    void close();
    bool isClosed() const;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    const int fd_;
    const int port_;
    Locked<bool> closed_;
};

}  // namespace qxvell
