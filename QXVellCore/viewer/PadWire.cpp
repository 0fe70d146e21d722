#include "QXVellCore/viewer/PadWire.h"

#include <algorithm>
#include <cmath>

#include "QXVellCore/foundation/Data.h"

namespace qxvell::PadWire {

namespace {

int64_t clampTo(int64_t v, int64_t low, int64_t high) { return std::clamp(v, low, high); }

// Two's complement of a value clamped to the signed 16-bit range.
uint32_t axis16(int64_t v) { return uint32_t(uint16_t(int16_t(clampTo(v, -32768, 32767)))); }

// value × scale rounded half away from zero, clamped to low..high; 0 when not finite.
int64_t scaled(float value, double scale, int64_t low, int64_t high) {
    if (!std::isfinite(value)) return 0;
    const double v = std::clamp(std::round(double(value) * scale), double(low), double(high));
    return int64_t(v);
}

}  // namespace

uint8_t flags(int64_t slot, bool present, bool ps) {
    return uint8_t((slot & 3) | (present ? 4 : 0) | (ps ? 8 : 0));
}

Bytes record(uint8_t kind, uint8_t flags, uint16_t code, uint32_t x, uint32_t y) {
    Bytes out;
    out.reserve(recordSize);
    Data::appendU8(out, kind);
    Data::appendU8(out, flags);
    Data::appendU16BE(out, code);
    Data::appendU32BE(out, x);
    Data::appendU32BE(out, y);
    return out;
}

Bytes buttonsRecord(int64_t slot, bool ps, int64_t buttons, int64_t lt, int64_t rt, bool present) {
    // Read as x: the left trigger in bits 0-7, the right one in bits 8-15.
    const uint32_t x = uint32_t(clampTo(rt, 0, 255) << 8 | clampTo(lt, 0, 255));
    return record(kindButtons, flags(slot, present, ps), uint16_t(buttons & 0xFFFF), x, 0);
}

Bytes sticksRecord(int64_t slot, bool ps, int64_t lx, int64_t ly, int64_t rx, int64_t ry) {
    return record(kindSticks, flags(slot, true, ps), 0, axis16(lx) << 16 | axis16(ly), axis16(rx) << 16 | axis16(ry));
}

Bytes removedRecord(int64_t slot, bool ps) { return record(kindButtons, flags(slot, false, ps), 0, 0, 0); }

Bytes neutralRecords(int64_t slot, bool ps) {
    Bytes out = buttonsRecord(slot, ps, 0, 0, 0, true);
    Data::append(out, sticksRecord(slot, ps, 0, 0, 0, 0));
    return out;
}

std::optional<PadFeedback> parseFeedback(ByteView body) {
    if (body.size() < 3) return std::nullopt;
    PadFeedback f;
    f.index = body[0] & 3;
    f.large = body[1];
    f.small = body[2];
    if (body.size() >= 6) f.light = std::vector<int64_t>{body[3], body[4], body[5]};
    return f;
}

Bytes feedbackBytes(const PadFeedback& feedback) {
    Bytes out{uint8_t(feedback.index & 3), uint8_t(clampTo(feedback.large, 0, 255)),
              uint8_t(clampTo(feedback.small, 0, 255))};
    if (feedback.light && feedback.light->size() >= 3) {
        for (size_t i = 0; i < 3; i++) out.push_back(uint8_t(clampTo((*feedback.light)[i], 0, 255)));
    }
    return out;
}

int64_t axisValue(int64_t deadZone, float value) {
    const int64_t v = scaled(value, 32767, -32768, 32767);
    return (v < 0 ? -v : v) < deadZone ? 0 : v;
}

int64_t triggerValue(float value) { return scaled(value, 255, 0, 255); }

}  // namespace qxvell::PadWire
