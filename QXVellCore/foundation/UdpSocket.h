#pragma once
// The plain IPv4 datagram socket of the LAN services: bind, broadcast, send, receive with a
// time-out, and the local interfaces with their broadcast addresses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

struct UdpDatagram {
    Bytes bytes;
    std::string address;  // sender, dotted IPv4
    int port = 0;
};

struct UdpInterface {
    std::string name;
    std::string address;  // dotted IPv4
    std::string netmask;  // dotted IPv4
};

class UdpSocket {
public:
    UdpSocket(int fd, int port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Bound to 0.0.0.0 and `port` (0 or negative: any free port).
    static std::shared_ptr<UdpSocket> bind(int port, bool broadcast, bool reuseAddress);

    // One datagram to a dotted IPv4 address; false for a name, a port outside 1..65535, a closed
    // socket, or a send that did not take every byte.
    bool send(ByteView bytes, const std::string& address, int port);
    // The same without waiting: a datagram the socket has no room for now (datagrams to hosts
    // whose link address is still being asked for hold the room) is `full`, not sent.
    enum class SendResult { sent, full, failed };
    SendResult sendNow(ByteView bytes, const std::string& address, int port);
    // A longer datagram is cut to maxSize; a zero-length one arrives as empty bytes.
    std::optional<UdpDatagram> receive(size_t maxSize, int64_t timeoutMs);
    void close();
    bool isClosed() const;
    int port() const { return port_; }
    int fd() const { return fd_; }

    // Every IPv4 address of an interface that is up and not loopback, with its netmask.
    static std::vector<UdpInterface> localInterfaces();
    // The directed broadcast address of `address` under `netmask`; empty unless both give four
    // numbers 0..255.
    static std::string broadcastAddress(const std::string& address, const std::string& netmask);

private:
    const int fd_;
    const int port_;
    Locked<bool> closedFlag_;
};

}  // namespace qxvell
