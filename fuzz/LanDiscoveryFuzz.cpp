// Discovery datagrams from anyone on the network: the responder's request check, the scanner's
// reply parser, and the address and port texts they lean on.
#include <string>

#include "QXVellCore/connect/LanDirect.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    (void)LanDirect::isDiscoveryRequest(input);
    if (auto row = LanDirect::parseReply(input, "192.168.1.9", std::string(32, 'a'))) {
        const std::string id = JSON::string(*row, "id", "");
        const int64_t tcp = JSON::int_(*row, "tcp", 0);
        if (!LanDirect::isLowerHex(id, 32) || id == std::string(32, 'a') || tcp < 1 || tcp > 65535) __builtin_trap();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto value = parseIPv4(text)) {
        if (ipv4Text(*value) != text) __builtin_trap();  // only canonical texts parse
    }
    for (int port : LanDirect::parsePorts(text)) {
        if (port < 1 || port > 65535) __builtin_trap();
    }
    return 0;
}
