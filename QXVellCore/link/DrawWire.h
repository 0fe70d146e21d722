#pragma once
// Draw-mode batches on the wire: the batch and operation layout shared by the encoder and every
// reader, the check of the small control messages a viewer page sends back, and the raw DEFLATE
// coding of the lossless pixel payload.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::DrawWire {

// The largest batch in bytes, header included (one less than 4 MiB).
inline constexpr size_t maxBatch = 4'194'303;
inline constexpr size_t batchHeader = 13;
inline constexpr size_t opHeader = 17;
inline constexpr int cellSize = 64;
inline constexpr int maxSide = 8192;
inline constexpr int64_t maxArea = 16'777'216;
inline constexpr int cacheSlots = 1024;

// Operation codes; `storeFlag` marks an "L" or "J" operation whose result goes to a cache slot.
inline constexpr uint8_t solid = 0x53;     // "S"
inline constexpr uint8_t copy = 0x43;      // "C"
inline constexpr uint8_t cached = 0x4B;    // "K"
inline constexpr uint8_t lossless = 0x4C;  // "L"
inline constexpr uint8_t jpeg = 0x4A;      // "J"
inline constexpr uint8_t video = 0x56;     // "V"
inline constexpr uint8_t storeFlag = 0x80;

// Whether a draw control message of this kind has an acceptable body shape. Only the acknowledge,
// cell report, repair and sync kinds can pass; everything else, the batch kind included, is refused.
bool isValid(uint8_t kind, ByteView body);

// The check value a copy operation carries for its source cell: one FNV-1a step over the
// source cell's 32-bit version.
uint32_t copyTag(uint32_t version);

// The next batch id or operation version: counts up and never yields 0.
inline uint32_t next(uint32_t v) { return v == 0xFFFFFFFFu ? 1 : v + 1; }

// Appends one operation: the 17-byte header and its data.
void appendOp(Bytes& out, uint8_t code, int x, int y, int w, int h, uint32_t version, ByteView data);

// Mode-1 payload of a cell: every row Sub-filtered at 3 bytes per pixel. `pixels` holds h rows of
// 3w bytes.
Bytes filterCell(ByteView pixels, int w, int h);
// Same, written into `out` (replacing its contents) so a caller can reuse the buffer.
void filterCell(ByteView pixels, int w, int h, Bytes& out);

// A single final stored DEFLATE block holding `payload` (at most 65,535 bytes): what a writer
// sends when compression gives nothing.
Bytes storedBlock(ByteView payload);

// Raw DEFLATE (no zlib header or trailer). The compression state is kept between calls because
// setting it up costs more than compressing one cell.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Appends the compressed `payload` to `out`; falls back to the stored block when the stream
    // does not fit an output of payload length + 256 bytes or compression fails.
    void compress(ByteView payload, Bytes& out);

private:
    struct State;
    std::unique_ptr<State> state;
};

// One-shot form of Deflater::compress.
Bytes deflate(ByteView payload);

}  // namespace qxvell::DrawWire
