#include "QXVellCore/host/WebSocketFrame.h"

#include "QXVellCore/foundation/Base64.h"

#include <algorithm>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"

namespace qxvell::WebSocketFrame {

namespace {

void appendLength(Bytes& out, uint8_t first, uint64_t length) {
    out.push_back(first);
    if (length <= 125) {
        out.push_back(uint8_t(length));
    } else if (length <= 65535) {
        out.push_back(126);
        Data::appendU16BE(out, length);
    } else {
        out.push_back(127);
        Data::appendU64BE(out, length);
    }
}

}  // namespace

Bytes binary(ByteView payload) {
    Bytes out;
    out.reserve(payload.size() + 10);
    appendLength(out, 0x82, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes binaryHead(uint64_t length) {
    Bytes out;
    out.reserve(10);
    appendLength(out, 0x82, length);
    return out;
}

Bytes control(uint8_t opcode, ByteView payload) {
    const size_t n = std::min<size_t>(payload.size(), 125);
    Bytes out(2 + n);
    out[0] = uint8_t(0x80 | (opcode & 0x0F));
    out[1] = uint8_t(n);
    std::copy_n(payload.begin(), n, out.begin() + 2);
    return out;
}

HeadResult parseHead(ByteView bytes) {
    HeadResult r;
    if (bytes.size() < 2) return r;
    Head& h = r.head;
    h.fin = (bytes[0] & 0x80) != 0;
    h.rsv = (bytes[0] >> 4) & 0x07;
    h.opcode = bytes[0] & 0x0F;
    h.masked = (bytes[1] & 0x80) != 0;
    const uint8_t code = bytes[1] & 0x7F;
    size_t at = 2;
    if (code == 126) {
        if (bytes.size() < 4) return r;
        h.length = Data::readU16BE(bytes, 2);
        at = 4;
    } else if (code == 127) {
        if (bytes.size() < 10) return r;
        h.length = Data::readU64BE(bytes, 2);
        at = 10;
        if (h.length > kMaxFrameBytes) {
            r.status = HeadStatus::tooLong;
            return r;
        }
    } else {
        h.length = code;
    }
    if (h.masked) {
        if (bytes.size() < at + 4) return r;
        for (size_t i = 0; i < 4; ++i) h.key[i] = bytes[at + i];
        at += 4;
    }
    h.size = at;
    r.status = HeadStatus::complete;
    return r;
}

bool isKnownOpcode(uint8_t opcode) { return opcode <= kBinary || isControl(opcode); }

bool isControl(uint8_t opcode) { return opcode == kClose || opcode == kPing || opcode == kPong; }

bool isValidCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool isValidUtf8(ByteView text) {
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t b = text[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        uint32_t least;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t c = text[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void unmask(MutableByteView payload, const std::array<uint8_t, 4>& key) {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
}


std::string acceptKey(std::string_view clientKey) {
    std::string text(clientKey);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return Base64::encode(Hash::sha1(Data::view(text)));
}

}  // namespace qxvell::WebSocketFrame
