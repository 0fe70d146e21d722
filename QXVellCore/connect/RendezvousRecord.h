#pragma once
// The records of the rendezvous control connection and of the relay attach, and the datagrams of
// the rendezvous probe ports, as pure builders and parsers over byte spans. Shared by the program
// and the services, so that both speak the same bytes.
//
// Record: u32 big-endian L (the bytes after it: type byte and body), the type, the body. A sealed
// record's body is the counter (u64 big-endian), then the AES-256-GCM box of a JSON text under the
// connection key, with the nonce: a three-letter direction tag, a zero byte, the counter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Cipher;
namespace JSON {
class Value;
}

namespace RendezvousRecord {

enum Type : uint8_t { kHello = 0, kSealed = 1, kServerNonce = 2, kRelayAttach = 3, kGrantAttach = 4, kRefusal = 127 };

inline constexpr size_t kHeaderSize = 4;
inline constexpr uint32_t kHelloMax = 4096;
inline constexpr uint32_t kRecordMax = uint32_t(1) << 20;
inline constexpr uint32_t kSealedMin = 26;  // type, counter, one byte of text, tag
inline constexpr std::string_view kClientTag = "C2S";
inline constexpr std::string_view kServiceTag = "S2C";

// Type byte and body behind the length.
Bytes frame(uint8_t type, ByteView body);
// A plain record: the body is the JSON text (sorted keys).
Bytes plain(uint8_t type, const JSON::Value& body);
// L from a 4-byte header; none unless min <= L <= max.
std::optional<uint32_t> length(ByteView header, uint32_t min, uint32_t max);

struct Record {
    uint8_t type = 0;
    ByteView body;
    size_t consumed = 0;  // header and payload
};
enum class Parse { incomplete, invalid, ready };
// The first record of `bytes`, L within [1, max].
Parse parse(ByteView bytes, uint32_t max, Record& out);

// HMAC-SHA256 under the 32-byte channel key over the label, cn and sn (16 bytes each).
Bytes connectionKey(ByteView channelKey, ByteView clientNonce, ByteView serverNonce);
// Tag (3 bytes), a zero byte, the counter big-endian: 12 bytes.
Bytes nonce(std::string_view tag, uint64_t counter);
// The whole sealed record of a message; none when sealing fails.
std::optional<Bytes> seal(const Cipher& cipher, std::string_view tag, uint64_t counter, const JSON::Value& message);

struct Opened {
    uint64_t counter = 0;
    Bytes plaintext;
};
// A sealed body (after the type byte): none when it is too short, its counter is not above
// `lastCounter`, or it does not open.
std::optional<Opened> open(const Cipher& cipher, std::string_view tag, ByteView body, uint64_t lastCounter);

// Lower-case hex HMAC-SHA256 under the connection key over the relay prefix and the session id.
std::string relayMac(ByteView connectionKey, std::string_view sid);

}  // namespace RendezvousRecord

// The datagrams of the rendezvous probe ports.
namespace RendezvousDatagram {

inline constexpr uint8_t kRegister = 0x01;
inline constexpr uint8_t kNatProbe = 0x03;
inline constexpr uint8_t kEgress = 0x81;
inline constexpr uint8_t kNatAnswer = 0x83;
inline constexpr uint8_t kEgress6 = 0x86;
inline constexpr size_t kTokenSize = 16;

struct Probe {
    uint8_t kind = 0;  // kRegister or kNatProbe
    Bytes token;       // 16 bytes
    int index = 0;     // 1 or 2 for a NAT probe
};
// A registration (exactly 17 bytes) or a NAT probe (exactly 18 bytes, index 1 or 2); none else.
std::optional<Probe> parseProbe(ByteView datagram);

Bytes registration(ByteView token);
Bytes natProbe(ByteView token, int index);
// 0x81, the IPv4 address (4 bytes), the port big-endian.
Bytes egress(ByteView ipv4, int port);
// 0x86, the IPv6 address (16 bytes), the port big-endian.
Bytes egress6(ByteView ipv6, int port);
// 0x83, the index, the IPv4 address, the port: what the alternative port saw.
Bytes natAnswer(int index, ByteView ipv4, int port);

}  // namespace RendezvousDatagram

}  // namespace qxvell
