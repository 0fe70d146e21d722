#pragma once
// Answers on a UDP socket bound to every address leave from the address the request came to:
// on a machine with more than one, the routing table's choice would be an address the device's
// router has never sent to, and drops.
#include <netinet/in.h>
#include <sys/socket.h>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::services {

// Sends `reply` to `to` from the address `request` was sent to (its packet-info message, which
// the socket receives with IP_PKTINFO or IPV6_RECVPKTINFO set).
void answerFrom(int fd, const msghdr& request, ByteView reply, sockaddr_storage& to, socklen_t toSize);

}  // namespace qxvell::services
