#include "QXVellCore/link/DrawWire.h"

#include <zlib.h>

#include <cstring>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell::DrawWire {

namespace {
// Level 5 keeps text-like screen content small without making every changed cell expensive.
constexpr int deflateLevel = 5;
}  // namespace

bool isValid(uint8_t kind, ByteView body) {
    const size_t n = body.size();
    switch (kind) {
        case Msg::drawAck:
        case Msg::drawSync:
            return n == 4;
        case Msg::drawCells:
            return n % 2 == 0 && n >= 4 && n <= 4096;
        case Msg::drawRepair:
            return n % 8 == 0 && n >= 8 && n <= 8192;
        default:
            return false;
    }
}

uint32_t copyTag(uint32_t version) { return (version ^ 0x811C9DC5u) * 0x01000193u; }

void appendOp(Bytes& out, uint8_t code, int x, int y, int w, int h, uint32_t version, ByteView data) {
    Data::appendU8(out, code);
    Data::appendU16BE(out, uint64_t(x));
    Data::appendU16BE(out, uint64_t(y));
    Data::appendU16BE(out, uint64_t(w));
    Data::appendU16BE(out, uint64_t(h));
    Data::appendU32BE(out, version);
    Data::appendU32BE(out, data.size());
    Data::append(out, data);
}

void filterCell(ByteView pixels, int w, int h, Bytes& out) {
    const size_t row = size_t(w) * 3;
    out.resize(1 + size_t(h) * (row + 1));
    uint8_t* o = out.data();
    *o++ = 1;  // mode 1: filtered pixels
    for (int r = 0; r < h; r++) {
        const uint8_t* in = pixels.data() + size_t(r) * row;
        *o++ = 1;  // Sub
        const size_t first = row < 3 ? row : 3;
        std::memcpy(o, in, first);
        for (size_t i = 3; i < row; i++) o[i] = uint8_t(in[i] - in[i - 3]);
        o += row;
    }
}

Bytes filterCell(ByteView pixels, int w, int h) {
    Bytes out;
    filterCell(pixels, w, h, out);
    return out;
}

Bytes storedBlock(ByteView payload) {
    const size_t n = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
    Bytes out;
    out.reserve(n + 5);
    out.push_back(0x01);  // final block, stored
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(~n));
    out.push_back(uint8_t(~n >> 8));
    out.insert(out.end(), payload.begin(), payload.begin() + ptrdiff_t(n));
    return out;
}

struct Deflater::State {
    z_stream z{};
    bool ready = false;
    ~State() {
        if (ready) deflateEnd(&z);
    }
};

Deflater::Deflater() : state(std::make_unique<State>()) {
    state->ready = deflateInit2(&state->z, deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() = default;

void Deflater::compress(ByteView payload, Bytes& out) {
    const size_t start = out.size();
    if (state->ready && deflateReset(&state->z) == Z_OK) {
        const size_t room = payload.size() + 256;
        out.resize(start + room);
        z_stream& z = state->z;
        z.next_in = const_cast<Bytef*>(payload.data());
        z.avail_in = uInt(payload.size());
        z.next_out = out.data() + start;
        z.avail_out = uInt(room);
        if (::deflate(&z, Z_FINISH) == Z_STREAM_END) {
            out.resize(start + (room - z.avail_out));
            return;
        }
        out.resize(start);
    }
    const Bytes stored = storedBlock(payload);
    out.insert(out.end(), stored.begin(), stored.end());
}

Bytes deflate(ByteView payload) {
    Deflater d;
    Bytes out;
    d.compress(payload, out);
    return out;
}

}  // namespace qxvell::DrawWire
