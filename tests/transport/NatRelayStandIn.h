#pragma once
// A NAT relay for tests: the client endpoint sends relay-wrapped datagrams to `frontPort`; the
// relay sends the inner datagram from its outer socket to the far address (with the asked
// time-to-live), and wraps whatever reaches the outer socket back to the client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpWire.h"
#include "transport/LoopbackUdp.h"

namespace qxvell::test {

class NatRelayStandIn {
public:
    NatRelayStandIn() {
        front_ = openLoopbackUdp(&frontPort);
        outer_ = openLoopbackUdp(&outerPort);
        thread_ = std::thread([this] { run(); });
    }
    ~NatRelayStandIn() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(outer_);
    }

    // Sends raw bytes from the front socket (where the client expects the relay) to a port.
    void sendFromFront(int port, ByteView bytes) const { sendTo(front_, RudpAddr::ipv4(0x7F000001, port), bytes); }

    int frontPort = 0;
    int outerPort = 0;
    std::atomic<int> forwarded{0};

private:
    static void sendTo(int fd, const RudpAddr& to, ByteView bytes, int ttl = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(to.ipv4Value());
        a.sin_port = htons(uint16_t(to.port));
        if (ttl > 0) setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (ttl > 0) {
            int normal = 64;
            setsockopt(fd, IPPROTO_IP, IP_TTL, &normal, sizeof normal);
        }
    }
    void run() {
        uint8_t buf[65536];
        std::optional<RudpAddr> client;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {outer_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                sockaddr_storage ss;
                socklen_t sl = sizeof ss;
                const ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
                if (n <= 0) continue;
                const auto src = RudpAddr::fromSockaddr(&ss, sl);
                if (!src) continue;
                const ByteView d(buf, size_t(n));
                if (i == 0) {
                    if (!RudpWire::hasRelayPrefix(d)) continue;
                    client = *src;
                    const auto far = RudpAddr::fromBytes(d, 4, Data::readU16BE(d, 20));
                    if (!far.isIPv4Mapped()) continue;
                    sendTo(outer_, far, d.subspan(RudpWire::kRelayHeader), d[3]);
                    ++forwarded;
                } else if (client) {
                    Bytes wrapped;
                    RudpWire::wrapForRelay(wrapped, *src, 0, d);
                    sendTo(front_, *client, wrapped);
                    ++forwarded;
                }
            }
        }
    }

    int front_ = -1;
    int outer_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qxvell::test
