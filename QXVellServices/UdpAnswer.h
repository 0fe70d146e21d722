#pragma once
// Answers on a UDP socket bound to every address leave from the address the request came to:
// on a machine with more than one, the routing table's choice would be an address the device's
// router has never sent to, and drops.
#include <netinet/in.h>
#include <sys/socket.h>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::services {

// One datagram received with its sender and the packet-info its answer needs. It points
// into itself: received in place, never copied.
struct UdpReceived {
    sockaddr_storage from{};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec io{};
    msghdr message{};

    UdpReceived() = default;
    UdpReceived(const UdpReceived&) = delete;
    UdpReceived& operator=(const UdpReceived&) = delete;
    // Reads one datagram into `buffer`; its size, or -1.
    ssize_t receive(int fd, uint8_t* buffer, size_t capacity);
    // Sends `reply` back to the sender from the address the datagram came to.
    void answer(int fd, ByteView reply);
    // ... or to `to` (the other end of the sender's session), from the same address.
    void answer(int fd, ByteView reply, const sockaddr_in& to);
};

}  // namespace qxvell::services
