// The stateless pieces of LAN pairing: key stretching, transcript and base keys, credential
// wrapping, the connection code, and the strict IPv4 helpers.
#include <string_view>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"

namespace qxvell {

namespace {

using lanlabels::kBaseLabel;
using lanlabels::kCredentialLabel;
using lanlabels::kProtocolLabel;
using lanlabels::kWrapLabel;

Bytes wrapKey(ByteView baseKey) { return Hash::hmacLabel(baseKey, kWrapLabel); }

Bytes credentialData(const std::string& kid) {
    Bytes data = Data::bytes(kCredentialLabel);
    Data::append(data, kid);
    return data;
}

}  // namespace

Bytes pbkdf2Sha256(std::string_view password, ByteView salt, uint32_t iterations) {
    if (auto derived = Hash::pbkdf2Sha256(password, salt, iterations, 32)) return *derived;
    return Hash::pbkdf2Sha256Fallback(password, salt, iterations);
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    uint8_t acc = 0;
    for (size_t i = 0; i < a.size(); ++i) acc |= uint8_t(a[i] ^ b[i]);
    return acc == 0;
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
    uint32_t value = 0;
    int pieces = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (++pieces > 4 || piece.empty() || piece.size() > 3) return std::nullopt;
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        unsigned number = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + unsigned(c - '0');
        }
        if (number > 255) return std::nullopt;
        value = (value << 8) | number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces != 4) return std::nullopt;
    return value;
}

std::string ipv4Text(uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

bool isPrivateIPv4(uint32_t value) {
    auto in = [value](uint32_t net, int bits) { return (value >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x64400000, 10) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16);
}

std::string prefixCharacters(const std::string& text, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A byte that does not continue a sequence starts a character.
        if ((uint8_t(text[i]) & 0xC0) != 0x80 && count++ == n) return text.substr(0, i);
    }
    return text;
}

bool LanDirect::isLowerHex(std::string_view text, size_t n) {
    if (text.size() != n) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string LanDirect::newCode() {
    std::string out;
    while (out.size() < 8) {
        for (uint8_t b : Random::bytes(16)) {
            if (b < 248 && out.size() < 8) out += kCodeAlphabet[b % 31];
        }
    }
    return out;
}

bool LanDirect::isValidCode(std::string_view text) {
    if (text.size() != 8) return false;
    for (char c : text) {
        if (kCodeAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

Bytes LanDirect::transcriptHash(ByteView m1, ByteView m2) {
    Bytes data = Data::bytes(kProtocolLabel);
    Data::appendU32BE(data, m1.size());
    Data::append(data, m1);
    Data::appendU32BE(data, m2.size());
    Data::append(data, m2);
    return Hash::sha256(data);
}

Bytes LanDirect::baseMac(ByteView key, ByteView shared) {
    Bytes message = Data::bytes(kBaseLabel);
    Data::append(message, shared);
    return Hash::hmac(key, message);
}

std::string LanDirect::wrapCredential(ByteView baseKey, const std::string& kid, ByteView credential) {
    const auto cipher = Cipher::create(wrapKey(baseKey));
    if (!cipher) return {};
    const Bytes nonce(Cipher::nonceSize, 0);
    const auto box = cipher->seal(credential, nonce, credentialData(kid));
    return box ? Hex::encodeData(*box) : std::string();
}

std::optional<Bytes> LanDirect::unwrapCredential(ByteView baseKey, const std::string& kid, const std::string& wrappedHex) {
    const auto box = Hex::decode(wrappedHex);
    if (!box) return std::nullopt;
    const auto cipher = Cipher::create(wrapKey(baseKey));
    if (!cipher) return std::nullopt;
    const Bytes nonce(Cipher::nonceSize, 0);
    auto plain = cipher->open(*box, nonce, credentialData(kid));
    if (!plain || plain->size() != 32) return std::nullopt;
    return plain;
}

}  // namespace qxvell
