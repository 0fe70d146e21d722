#pragma once
// Game-controller state on the wire: the 12-byte gamepad input records a viewer sends inside
// input messages, the rumble and light feedback a host sends back, and the conversion of a
// controller's analog positions to the integers the records carry.
#include <cstdint>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

// What a host asks of one controller: rumble strengths and, optionally, a light colour.
struct PadFeedback {
    int64_t index = 0;                       // controller slot 0..3
    int64_t large = 0;                       // large motor 0..255
    int64_t small = 0;                       // small motor 0..255
    std::optional<std::vector<int64_t>> light;  // red, green, blue 0..255
    bool operator==(const PadFeedback&) const = default;
};

namespace PadWire {

inline constexpr size_t recordSize = 12;

// Record kinds.
inline constexpr uint8_t kindButtons = 10;  // buttons and triggers
inline constexpr uint8_t kindSticks = 11;

// Bits of a reading's button mask.
inline constexpr uint16_t dpadUp = 1 << 0;
inline constexpr uint16_t dpadDown = 1 << 1;
inline constexpr uint16_t dpadLeft = 1 << 2;
inline constexpr uint16_t dpadRight = 1 << 3;
inline constexpr uint16_t menu = 1 << 4;
inline constexpr uint16_t options = 1 << 5;
inline constexpr uint16_t leftThumb = 1 << 6;
inline constexpr uint16_t rightThumb = 1 << 7;
inline constexpr uint16_t leftShoulder = 1 << 8;
inline constexpr uint16_t rightShoulder = 1 << 9;
inline constexpr uint16_t home = 1 << 10;
inline constexpr uint16_t touchpad = 1 << 11;
inline constexpr uint16_t buttonA = 1 << 12;  // bottom face button
inline constexpr uint16_t buttonB = 1 << 13;  // right face button
inline constexpr uint16_t buttonX = 1 << 14;  // left face button
inline constexpr uint16_t buttonY = 1 << 15;  // top face button

// Flags byte: the slot in bits 0-1, 4 when the controller is present, 8 for a PlayStation layout.
uint8_t flags(int64_t slot, bool present, bool ps);

// One input record: kind, flags, 16-bit code, 32-bit x and y, big-endian.
Bytes record(uint8_t kind, uint8_t flags, uint16_t code, uint32_t x, uint32_t y);

// Buttons and triggers; the triggers are clamped to 0..255.
Bytes buttonsRecord(int64_t slot, bool ps, int64_t buttons, int64_t lt, int64_t rt, bool present);
// Both sticks, each axis clamped to -32768..32767.
Bytes sticksRecord(int64_t slot, bool ps, int64_t lx, int64_t ly, int64_t rx, int64_t ry);
// The controller in this slot is gone.
Bytes removedRecord(int64_t slot, bool ps);
// Everything released and the sticks centred: a buttons record and a sticks record, 24 bytes.
Bytes neutralRecords(int64_t slot, bool ps);

// A feedback message body from a host: none below 3 bytes; a light only from 6 bytes on.
std::optional<PadFeedback> parseFeedback(ByteView body);
// The body of a feedback message: 3 bytes, or 6 when the light has at least three values.
Bytes feedbackBytes(const PadFeedback& feedback);

// A stick position (nominally -1..1) as -32768..32767, 0 inside the dead zone or when not finite.
int64_t axisValue(int64_t deadZone, float value);
// A trigger position (nominally 0..1) as 0..255, 0 when not finite.
int64_t triggerValue(float value);

}  // namespace PadWire
}  // namespace qxvell
