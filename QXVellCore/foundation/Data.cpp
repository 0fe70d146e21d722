#include "QXVellCore/foundation/Data.h"

#include <cstdlib>

namespace qxvell::Data {

namespace {
inline void require(size_t size, size_t offset, size_t width) {
    if (offset > size || size - offset < width) std::abort();
}
}  // namespace

void appendU8(Bytes& buffer, uint64_t v) { buffer.push_back(uint8_t(v)); }

void appendU16BE(Bytes& buffer, uint64_t v) {
    buffer.push_back(uint8_t(v >> 8));
    buffer.push_back(uint8_t(v));
}

void appendU32BE(Bytes& buffer, uint64_t v) {
    buffer.push_back(uint8_t(v >> 24));
    buffer.push_back(uint8_t(v >> 16));
    buffer.push_back(uint8_t(v >> 8));
    buffer.push_back(uint8_t(v));
}

void appendU64BE(Bytes& buffer, uint64_t v) {
    appendU32BE(buffer, v >> 32);
    appendU32BE(buffer, v & 0xffffffffu);
}

void append(Bytes& buffer, ByteView bytes) { buffer.insert(buffer.end(), bytes.begin(), bytes.end()); }
void append(Bytes& buffer, std::string_view text) { buffer.insert(buffer.end(), text.begin(), text.end()); }

uint8_t readU8(ByteView buffer, size_t offset) {
    require(buffer.size(), offset, 1);
    return buffer[offset];
}

uint16_t readU16BE(ByteView buffer, size_t offset) {
    require(buffer.size(), offset, 2);
    return uint16_t((buffer[offset] << 8) | buffer[offset + 1]);
}

uint32_t readU32BE(ByteView buffer, size_t offset) {
    require(buffer.size(), offset, 4);
    return (uint32_t(buffer[offset]) << 24) | (uint32_t(buffer[offset + 1]) << 16) |
           (uint32_t(buffer[offset + 2]) << 8) | uint32_t(buffer[offset + 3]);
}

uint64_t readU64BE(ByteView buffer, size_t offset) {
    require(buffer.size(), offset, 8);
    return (uint64_t(readU32BE(buffer, offset)) << 32) | readU32BE(buffer, offset + 4);
}

void writeU16BE(MutableByteView buffer, uint64_t v, size_t offset) {
    require(buffer.size(), offset, 2);
    buffer[offset] = uint8_t(v >> 8);
    buffer[offset + 1] = uint8_t(v);
}

void writeU32BE(MutableByteView buffer, uint64_t v, size_t offset) {
    require(buffer.size(), offset, 4);
    buffer[offset] = uint8_t(v >> 24);
    buffer[offset + 1] = uint8_t(v >> 16);
    buffer[offset + 2] = uint8_t(v >> 8);
    buffer[offset + 3] = uint8_t(v);
}

void writeU64BE(MutableByteView buffer, uint64_t v, size_t offset) {
    writeU32BE(buffer, v >> 32, offset);
    writeU32BE(buffer, v & 0xffffffffu, offset + 4);
}

std::string utf8Text(ByteView buffer, size_t offset, std::optional<size_t> length) {
    const size_t n = length ? *length : (offset <= buffer.size() ? buffer.size() - offset : 0);
    require(buffer.size(), offset, n);
    const uint8_t* p = buffer.data() + offset;
    const uint8_t* end = p + n;
    std::string out;
    out.reserve(n);
    static const char kReplacement[] = "\xEF\xBF\xBD";
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            out.push_back(char(c));
            ++p;
            continue;
        }
        // Work out the sequence length and the valid range of its second byte (RFC 3629),
        // then replace the maximal invalid prefix by one U+FFFD.
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++p;
            continue;
        }
        size_t got = 0;
        const uint8_t* q = p + 1;
        while (got < need && q < end) {
            const uint8_t b = *q;
            const uint8_t l = got == 0 ? lo : 0x80;
            const uint8_t h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++got;
            ++q;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(p), need + 1);
        } else {
            out += kReplacement;
        }
        p = q;
    }
    return out;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size()) return std::nullopt;
    // Accumulated as a negative number so that the 64-bit minimum parses too.
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == INT64_MIN) return std::nullopt;
    return -value;
}

}  // namespace qxvell::Data
