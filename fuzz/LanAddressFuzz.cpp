// What the user types as a LAN host's address, and the discovery answers a probe of that address
// takes its port from.
#include <string>

#include "QXVellCore/connect/LanDirect.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto address = LanDirect::parseAddress(text)) {
        if (address->host.empty() || address->port < 0 || address->port > 65535) __builtin_trap();
        // What is written for messages reads back as the same address.
        if (LanDirect::parseAddress(LanDirect::addressText(address->host, address->port)) != address) __builtin_trap();
    }
    // The same bytes as a reply datagram, from the typed host and from another sender.
    for (const char* sender : {"192.168.1.20", "192.168.1.21"}) {
        if (auto port = LanDirect::probeReplyPort(ByteView(data, size), sender, "192.168.1.20")) {
            if (*port < 1 || *port > 65535 || std::string(sender) != "192.168.1.20") __builtin_trap();
        }
    }
    return 0;
}
