#pragma once
// The WebSocket base framing, server side: frame builders and a head parser over bytes.
// Nothing here blocks or logs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::WebSocketFrame {

inline constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
// A frame announcing a longer payload in its 64-bit length is refused.
inline constexpr uint64_t kMaxFrameBytes = 8388608;

// One unmasked binary frame with FIN: 0x82, the length (7, 16 or 64 bits), the payload.
Bytes binary(ByteView payload);
// The head of such a frame alone (2, 4 or 10 bytes), for writing it beside its payload.
Bytes binaryHead(uint64_t length);
// One unmasked control frame: 0x80 | opcode, then at most the first 125 payload bytes.
Bytes control(uint8_t opcode, ByteView payload);

struct Head {
    bool fin = false;
    uint8_t rsv = 0;  // bits 6 to 4 of byte 0, shifted down; no extension gives them a meaning here
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;
    std::array<uint8_t, 4> key{};
    size_t size = 0;  // bytes of the head: 2, plus 2 or 8 for the length, plus 4 for the key
};

enum class HeadStatus { complete, incomplete, tooLong };
struct HeadResult {
    HeadStatus status = HeadStatus::incomplete;
    Head head;
};
// Parses the head at the start of `bytes`; incomplete when more bytes are needed.
HeadResult parseHead(ByteView bytes);

// Opcodes a peer may send: continuation, text, binary, close, ping, pong.
bool isKnownOpcode(uint8_t opcode);
bool isControl(uint8_t opcode);
// A close code a peer may send: 1000 to 1003, 1007 to 1014, or 3000 to 4999 (registered and
// private ones). 1005, 1006 and 1015 only ever describe a close locally.
bool isValidCloseCode(uint16_t code);
// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut sequence.
bool isValidUtf8(ByteView text);

// XORs byte i with key[i mod 4], in place.
void unmask(MutableByteView payload, const std::array<uint8_t, 4>& key);

// The opening handshake's accept value for a client key: base64(SHA-1(key + the RFC's GUID)).
std::string acceptKey(std::string_view clientKey);

}  // namespace qxvell::WebSocketFrame
