#include "support/LoopbackServers.h"

#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/tunnels/TunnelSockets.h"

namespace qxvell::test {

namespace {

constexpr int64_t kSliceMs = 200;

}  // namespace

LoopbackTcpServer::LoopbackTcpServer(TcpRole role) : role_(role), listener_(TcpListener::listenIPv4(0, true)) {
    if (!listener_) return;
    acceptor_ = NamedThread("test-tcp-srv", [this] {
        while (!stop_) {
            auto conn = listener_->accept(kSliceMs);
            if (!conn) continue;
            std::lock_guard<std::mutex> guard(lock_);
            conns_.push_back(conn);
            if (role_ != TcpRole::sink) servers_.emplace_back("test-tcp-conn", [this, conn] { serve(conn); });
        }
    });
}

LoopbackTcpServer::~LoopbackTcpServer() {
    stop_ = true;
    if (listener_) listener_->close();
    acceptor_.join();
    std::vector<NamedThread> servers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& conn : conns_) conn->close();
        servers.swap(servers_);
    }
    for (auto& server : servers) server.join();
}

int LoopbackTcpServer::port() const { return listener_ ? listener_->port() : 0; }

size_t LoopbackTcpServer::accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return conns_.size();
}

std::optional<Bytes> LoopbackTcpServer::collected(int64_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    ended_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return first_.has_value(); });
    return first_;
}

bool LoopbackTcpServer::waitDrained(int64_t bytes, int64_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return ended_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return drained_ >= bytes; });
}

void LoopbackTcpServer::serve(std::shared_ptr<TcpSocket> conn) {
    Bytes kept;
    bool ended = false;
    while (!stop_) {
        auto got = conn->read(65536, kSliceMs);
        if (!got) {
            ended = true;
            break;
        }
        if (got->empty()) continue;
        if (role_ == TcpRole::drain) {
            std::lock_guard<std::mutex> guard(lock_);
            drained_ += int64_t(got->size());
            ended_.notify_all();
        } else if (role_ == TcpRole::collect) {
            kept.insert(kept.end(), got->begin(), got->end());
        } else if (!conn->write(*got)) {
            break;
        }
    }
    conn->close();
    if (role_ != TcpRole::collect || !ended) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!first_) first_ = std::move(kept);
    ended_.notify_all();
}

UdpEchoServer::UdpEchoServer() {
    auto bound = TunUdp::bind("127.0.0.1", 0);
    socket_ = bound.socket;
    if (!socket_) return;
    {
        std::lock_guard<std::mutex> guard(socket_->lock);
        port_ = socketLocalPort(socket_->fd);
    }
    thread_ = NamedThread("test-udp-echo", [this] {
        Bytes datagram, from;
        while (!stop_) {
            const auto got = socket_->receive(kSliceMs, datagram, from);
            if (got == TunUdp::Received::closed) return;
            if (got == TunUdp::Received::datagram) socket_->sendTo(datagram, from);
        }
    });
}

UdpEchoServer::~UdpEchoServer() {
    stop_ = true;
    thread_.join();
    if (socket_) socket_->close();
}

}  // namespace qxvell::test
