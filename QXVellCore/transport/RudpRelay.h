#pragma once
// Reading a datagram that arrived through the NAT relay: the wrapper names the far peer, and the
// inner datagram follows it. Kept apart from the socket loop so it can be tested and fuzzed alone.
#include <optional>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell::RudpRelay {

struct Inner {
    RudpAddr from;   // the far peer the relay forwarded for
    ByteView bytes;  // the inner datagram, inside the given bytes; may be empty
};

// None when the datagram is not a relay wrapper sent by exactly `via` (address and port): too
// short, a wrong prefix or another sender. The time-to-live byte is not looked at.
std::optional<Inner> unwrap(ByteView datagram, const RudpAddr& sender, const RudpAddr& via);

}  // namespace qxvell::RudpRelay
