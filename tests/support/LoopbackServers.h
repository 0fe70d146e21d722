#pragma once
// Small servers on 127.0.0.1 for tests and benchmarks that carry bytes to a target: a TCP echo
// (a thread per connection), a UDP echo, a TCP sink that accepts and never reads, a TCP collector
// that keeps what the first connection sent until it ended, and a TCP drain that counts and drops. Each stops and joins its
// threads when it goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {
class TcpListener;
class TcpSocket;
class TunUdp;
}

namespace qxvell::test {

// What a TCP server does with each accepted connection.
enum class TcpRole { echo, sink, collect, drain };

class LoopbackTcpServer {
public:
    explicit LoopbackTcpServer(TcpRole role);
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    int port() const;
    size_t accepted();
    // collect: the bytes of the first connection once it ended, waiting up to ms.
    std::optional<Bytes> collected(int64_t ms);
    // drain: true once every connection together has read `bytes`, waiting up to ms.
    bool waitDrained(int64_t bytes, int64_t ms);

private:
    void serve(std::shared_ptr<TcpSocket> conn);

    const TcpRole role_;
    std::shared_ptr<TcpListener> listener_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable ended_;
    std::vector<std::shared_ptr<TcpSocket>> conns_;  // under lock_
    std::vector<NamedThread> servers_;                // under lock_
    std::optional<Bytes> first_;                      // under lock_
    int64_t drained_ = 0;                             // under lock_
    NamedThread acceptor_;
};

class UdpEchoServer {
public:
    UdpEchoServer();
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    int port() const { return port_; }

private:
    std::shared_ptr<TunUdp> socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    NamedThread thread_;
};

}  // namespace qxvell::test
