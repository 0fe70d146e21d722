#pragma once
// The one-byte message kinds of session links and the link's frame limits. The first plaintext
// byte of every link frame is one of these; the same numbers name the media messages the viewer
// hands to its pages. Receivers drop kinds they do not handle.
#include <cstddef>
#include <cstdint>

namespace qxvell::Msg {

// Largest frame plaintext, kind byte included: 32 MiB plus 1 KiB.
inline constexpr size_t maxPlaintext = 0x2000400;
// Each of the two reads of a frame waits at most this long.
inline constexpr int64_t receiveTimeoutMs = 45000;
// Ceiling the draw-mode encoder measures its batches against; the link does not check it.
inline constexpr size_t maxDrawBatch = 0x400000;

inline constexpr uint8_t hello = 1;
inline constexpr uint8_t welcome = 2;
inline constexpr uint8_t streamConfig = 16;
inline constexpr uint8_t keyRequest = 17;
inline constexpr uint8_t video = 18;
inline constexpr uint8_t cursor = 19;
inline constexpr uint8_t cursorImage = 20;
inline constexpr uint8_t frameAck = 21;
inline constexpr uint8_t display = 22;
inline constexpr uint8_t audio = 23;
inline constexpr uint8_t audioOn = 24;
inline constexpr uint8_t control = 25;
inline constexpr uint8_t pad = 26;
inline constexpr uint8_t command = 27;
inline constexpr uint8_t carrier = 28;
// Consumed by the link itself: moves the link to its pending next stream.
inline constexpr uint8_t switchStream = 29;
inline constexpr uint8_t taken = 30;
inline constexpr uint8_t input = 32;
inline constexpr uint8_t fileOpen = 48;
inline constexpr uint8_t fileData = 49;
inline constexpr uint8_t fileEnd = 50;
inline constexpr uint8_t fileAck = 52;
inline constexpr uint8_t files = 53;
inline constexpr uint8_t clipText = 64;
inline constexpr uint8_t clipWant = 65;
inline constexpr uint8_t clipImage = 66;
inline constexpr uint8_t clipFiles = 67;
inline constexpr uint8_t clipOp = 68;
inline constexpr uint8_t ping = 80;
inline constexpr uint8_t pong = 81;
inline constexpr uint8_t config = 96;
inline constexpr uint8_t foreground = 97;
inline constexpr uint8_t caret = 98;
inline constexpr uint8_t padFeedback = 99;
inline constexpr uint8_t nack = 106;
inline constexpr uint8_t frameLost = 107;
inline constexpr uint8_t termOpen = 112;
inline constexpr uint8_t termData = 113;
inline constexpr uint8_t termResize = 114;
inline constexpr uint8_t termClose = 115;
inline constexpr uint8_t apps = 116;
inline constexpr uint8_t tunnelOpen = 117;
inline constexpr uint8_t tunnelData = 118;
inline constexpr uint8_t tunnelClose = 119;
inline constexpr uint8_t drawBatch = 120;
inline constexpr uint8_t drawAck = 121;
inline constexpr uint8_t drawCells = 122;
inline constexpr uint8_t drawRepair = 123;
// Only between the viewer and its page; never sent on a link.
inline constexpr uint8_t drawTile = 124;
inline constexpr uint8_t tunnelAck = 125;
inline constexpr uint8_t drawVideo = 128;
inline constexpr uint8_t drawSync = 129;

}  // namespace qxvell::Msg
