#pragma once
// This computer's addresses and the text form of socket addresses. Stateless: every call reads
// the system's interface list afresh.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::NetInfo {

// Numeric IPv4 addresses of the interfaces that are up and not loopback, without duplicates,
// at most 8; no link-local addresses and nothing of the peer-to-peer wireless interfaces.
std::vector<std::string> localIPv4();
// Global IPv6 addresses of the interfaces that are up and not loopback, at most 4.
std::vector<std::string> localIPv6();

// The tests localIPv4 and localIPv6 apply to one interface address (zone suffix already removed).
bool isUsableIPv4(std::string_view interfaceName, std::string_view address);
bool isGlobalIPv6(std::string_view address);
// The address text without its "%zone" suffix.
std::string withoutZone(std::string_view address);

// "1.2.3.4:80", "[2001:db8::1]:443"; IPv4-mapped IPv6 addresses in their IPv4 form; empty when
// the address cannot be formatted.
std::string addressText(ByteView socketAddress);
// The first IPv4 address of `host` as dotted text; empty when it has none.
std::string resolveIPv4(const std::string& host);
// The same within `timeoutMs`: the system's resolver has no deadline of its own, so it runs on a
// thread of its own that holds nothing of the caller and is left to finish when the time is up
// (empty then). A numeric address is answered at once.
std::string resolveIPv4(const std::string& host, int64_t timeoutMs);
// Makes writes to a closed connection fail with EPIPE instead of ending the process.
void ignoreSigpipe();

}  // namespace qxvell::NetInfo
