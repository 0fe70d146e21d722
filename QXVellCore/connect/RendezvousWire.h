#pragma once
// The pure half of the rendezvous component, as the device uses it: records and keys from hex
// texts and counters kept by the reader (over the codec it shares with the services), the reconnect
// back-off, the UDP answers of the service, the candidate addresses of a session's far end and
// the relay grant. No state and no I/O, so every rule can be checked without a network.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class Cipher;

namespace RendezvousWire {

inline constexpr uint8_t kHello = 0;
inline constexpr uint8_t kSealed = 1;
inline constexpr uint8_t kServerNonce = 2;
inline constexpr uint8_t kRelayAttach = 3;
inline constexpr uint8_t kGrantAttach = 4;
inline constexpr uint8_t kRefusal = 127;

// Limits on what the service may send.
inline constexpr uint32_t kHelloAnswerMin = 2;
inline constexpr uint32_t kHelloAnswerMax = 4096;
inline constexpr uint32_t kRecordMax = 1048576;
// Type byte, counter and tag around at least one byte of ciphertext.
inline constexpr uint32_t kSealedMin = 26;

// [L: u32 big-endian = 1 + body length][type][body].
Bytes frame(uint8_t type, ByteView body);
// The length field of a record header; none unless exactly 4 bytes.
std::optional<uint32_t> recordLength(ByteView header);

// The 32-byte connection key: HMAC-SHA256 under the channel key over label || cn || sn. None
// unless the channel key is 64 hex digits and both nonces are 32.
std::optional<Bytes> connectionKey(std::string_view channelKeyHex, std::string_view clientNonceHex,
                                   std::string_view serverNonceHex);

// 12-byte nonce: "C2S" for records towards the service, "S2C" for records from it, a zero
// byte, the counter big-endian.
Bytes nonce(bool towardsService, uint64_t counter);

// A whole sealed record (header included) carrying `message` under `counter`; none when sealing fails.
std::optional<Bytes> sealRecord(const Cipher& cipher, bool towardsService, uint64_t counter,
                                const JSON::Value& message);

// Opens the body of a sealed record (the L - 1 bytes after the type byte). The counter must be
// strictly above `lastCounter`, which then takes it. None when the body is short, the counter
// does not rise or the tag fails: the connection must end then.
std::optional<Bytes> openSealed(const Cipher& cipher, bool towardsService, ByteView body, uint64_t& lastCounter);

// The reconnect delay after one connection: 1000 ms after one that came online, else the
// previous delay doubled up to 30000 ms, or up to kQuickCapMs while `quick`: the service was
// reached lately (see kQuickWindowMs), so that one restarted finds its devices again within a
// few seconds of its return instead of half a minute.
int64_t nextDelay(int64_t delay, bool cameOnline, bool quick = false);
// How long after the last connection that came online (or the start) the waits stay quick.
constexpr int64_t kQuickWindowMs = 300000;
constexpr int64_t kQuickCapMs = 3000;
// The wait after `failures` refused or failed connections in a row, starting from 1000 ms.
int64_t delayAfterFailures(int failures);

// A datagram the service sent to the endpoint.
struct Answer {
    enum class Kind { none, egress4, natReply, egress6 } kind = Kind::none;
    std::string address;  // "a.b.c.d:port" for egress4, "[v6]:port" for egress6
    bool mapped = false;  // egress6 carried an IPv4-mapped address
};
Answer readAnswer(ByteView datagram);

// Egress registration (0x01 || token) and NAT probe (0x03 || token || index); none unless the
// token is 32 hex digits.
std::optional<Bytes> registration(std::string_view probeHex);
std::optional<Bytes> natProbe(std::string_view probeHex, uint8_t index);
// The two alternative-port indexes of a NAT probe from m ports and a source of randomness
// (`below(n)` uniform in [0, n)); j differs from i whenever m > 1.
template <class Below>
std::pair<size_t, size_t> pickAlt(size_t m, Below below) {
    const size_t i = size_t(below(m));
    const size_t j = m == 1 ? i : (i + 1 + size_t(below(m - 1))) % m;
    return {i, j};
}

// Candidate UDP addresses of the far end of a session, from "incoming" or "connect_ok".
std::vector<std::string> peerAddresses(const JSON::Value& message, bool allowIPv6);
bool hasRelayGrant(const JSON::Value& message);
std::vector<std::string> relayHosts(const JSON::Value& grant, bool ipv6First);
// Lower-case hex of HMAC-SHA256 under the connection key over the relay prefix || sid.
std::string relayMac(ByteView connKey, std::string_view sid);
// "host:port" split at the last colon; port 0 when it is no decimal number; none without a colon.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view entry);

// The capabilities this device announces, in their fixed order.
std::vector<std::string> capabilities(bool supportsControl, bool canWakeOthers);
// The viewer's connect request.
JSON::Value connectMessage(const std::string& to, const std::string& sid, const std::string& pub,
                           const std::string& mode, const std::string& guest, bool up);

}  // namespace RendezvousWire
}  // namespace qxvell
