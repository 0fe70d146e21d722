// A host's rumble and light request for one of the local game controllers, and the analog
// conversions of whatever positions a controller reports.
#include <cstring>

#include "QXVellCore/viewer/PadWire.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView body(data, size);
    const auto feedback = PadWire::parseFeedback(body);
    if (feedback.has_value() != (size >= 3)) __builtin_trap();
    if (feedback) {
        if (feedback->index < 0 || feedback->index > 3) __builtin_trap();
        if (feedback->light.has_value() != (size >= 6)) __builtin_trap();
        // Built again it is the body's first bytes with the slot bits alone, and reads back the same.
        const Bytes again = PadWire::feedbackBytes(*feedback);
        if (again.size() != (size >= 6 ? 6u : 3u) || again[0] != (data[0] & 3)) __builtin_trap();
        if (std::memcmp(again.data() + 1, data + 1, again.size() - 1) != 0) __builtin_trap();
        if (PadWire::parseFeedback(again) != feedback) __builtin_trap();
    }
    // Every four bytes as a stick and a trigger position: NaN, infinities and huge values included.
    for (size_t at = 0; at + 4 <= size; at += 4) {
        float value;
        std::memcpy(&value, data + at, 4);
        const int64_t axis = PadWire::axisValue(data[at] * 64, value);
        const int64_t trigger = PadWire::triggerValue(value);
        if (axis < -32768 || axis > 32767 || trigger < 0 || trigger > 255) __builtin_trap();
        const Bytes sticks = PadWire::sticksRecord(at, value < 0, axis, -axis, axis * 3, trigger);
        const Bytes buttons = PadWire::buttonsRecord(at, value < 0, axis, trigger, axis, true);
        if (sticks.size() != PadWire::recordSize || buttons.size() != PadWire::recordSize) __builtin_trap();
    }
    return 0;
}
