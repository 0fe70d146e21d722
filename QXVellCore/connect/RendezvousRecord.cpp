#include "QXVellCore/connect/RendezvousRecord.h"

#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

namespace {

void putU32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void putU64(Bytes& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint64_t readU64(ByteView in) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

namespace RendezvousRecord {

Bytes frame(uint8_t type, ByteView body) {
    Bytes out;
    out.reserve(kHeaderSize + 1 + body.size());
    putU32(out, uint32_t(body.size() + 1));
    out.push_back(type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes plain(uint8_t type, const JSON::Value& body) { return frame(type, JSON::encode(body)); }

std::optional<uint32_t> length(ByteView header, uint32_t min, uint32_t max) {
    if (header.size() != kHeaderSize) return std::nullopt;
    const uint32_t l = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
    if (l < min || l > max) return std::nullopt;
    return l;
}

Parse parse(ByteView bytes, uint32_t max, Record& out) {
    if (bytes.size() < kHeaderSize) return Parse::incomplete;
    const auto l = length(bytes.first(kHeaderSize), 1, max);
    if (!l) return Parse::invalid;
    if (bytes.size() - kHeaderSize < *l) return Parse::incomplete;
    out.type = bytes[kHeaderSize];
    out.body = bytes.subspan(kHeaderSize + 1, *l - 1);
    out.consumed = kHeaderSize + *l;
    return Parse::ready;
}

Bytes connectionKey(ByteView channelKey, ByteView clientNonce, ByteView serverNonce) {
    Bytes message = Data::bytes(std::string(kRendezvousLabel));
    message.insert(message.end(), clientNonce.begin(), clientNonce.end());
    message.insert(message.end(), serverNonce.begin(), serverNonce.end());
    return Hash::hmac(channelKey, message);
}

Bytes nonce(std::string_view tag, uint64_t counter) {
    Bytes out(tag.begin(), tag.end());
    out.resize(3);
    out.push_back(0);
    putU64(out, counter);
    return out;
}

std::optional<Bytes> seal(const Cipher& cipher, std::string_view tag, uint64_t counter, const JSON::Value& message) {
    const auto box = cipher.seal(JSON::encode(message), nonce(tag, counter));
    if (!box) return std::nullopt;
    Bytes out;
    out.reserve(kHeaderSize + 9 + box->size());
    putU32(out, uint32_t(9 + box->size()));
    out.push_back(kSealed);
    putU64(out, counter);
    out.insert(out.end(), box->begin(), box->end());
    return out;
}

std::optional<Opened> open(const Cipher& cipher, std::string_view tag, ByteView body, uint64_t lastCounter) {
    if (body.size() + 1 < kSealedMin) return std::nullopt;
    const uint64_t counter = readU64(body);
    if (counter <= lastCounter) return std::nullopt;
    auto text = cipher.open(body.subspan(8), nonce(tag, counter));
    if (!text) return std::nullopt;
    return Opened{counter, std::move(*text)};
}

std::string relayMac(ByteView connectionKey, std::string_view sid) {
    Bytes message = Data::bytes(std::string(kRelayMacPrefix));
    message.insert(message.end(), sid.begin(), sid.end());
    return Hex::encode(Hash::hmac(connectionKey, message));
}

}  // namespace RendezvousRecord

namespace RendezvousDatagram {

std::optional<Probe> parseProbe(ByteView datagram) {
    if (datagram.size() == 1 + kTokenSize && datagram[0] == kRegister) {
        return Probe{kRegister, Bytes(datagram.begin() + 1, datagram.end()), 0};
    }
    if (datagram.size() == 2 + kTokenSize && datagram[0] == kNatProbe && (datagram[17] == 1 || datagram[17] == 2)) {
        return Probe{kNatProbe, Bytes(datagram.begin() + 1, datagram.begin() + 17), datagram[17]};
    }
    return std::nullopt;
}

namespace {

// Head bytes, then the body, with room reserved for a tail: growing a vector built from a
// braced list trips GCC 12's -O3 bounds warning on the copy that follows.
Bytes startRecord(std::initializer_list<uint8_t> head, ByteView body, size_t tail) {
    Bytes out;
    out.reserve(head.size() + body.size() + tail);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

Bytes registration(ByteView token) {
    return startRecord({kRegister}, token, 1);
}

Bytes natProbe(ByteView token, int index) {
    Bytes out = registration(token);
    out[0] = kNatProbe;
    out.push_back(uint8_t(index));
    return out;
}

Bytes egress(ByteView ipv4, int port) {
    Bytes out = startRecord({kEgress}, ipv4, 2);
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port));
    return out;
}

Bytes egress6(ByteView ipv6, int port) {
    Bytes out = egress(ipv6, port);
    out[0] = kEgress6;
    return out;
}

Bytes natAnswer(int index, ByteView ipv4, int port) {
    Bytes out = startRecord({kNatAnswer, uint8_t(index)}, ipv4, 2);
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port));
    return out;
}

}  // namespace RendezvousDatagram

}  // namespace qxvell
