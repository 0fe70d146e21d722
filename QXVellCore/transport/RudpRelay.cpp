#include "QXVellCore/transport/RudpRelay.h"

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpWire.h"

namespace qxvell::RudpRelay {

std::optional<Inner> unwrap(ByteView datagram, const RudpAddr& sender, const RudpAddr& via) {
    if (!RudpWire::hasRelayPrefix(datagram) || !(sender == via)) return std::nullopt;
    return Inner{RudpAddr::fromBytes(datagram, 4, Data::readU16BE(datagram, 20)),
                 datagram.subspan(RudpWire::kRelayHeader)};
}

}  // namespace qxvell::RudpRelay
