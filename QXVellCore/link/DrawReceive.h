#pragma once
// The reference reader of draw batches: splits a batch into its operations, turns a lossless
// payload into RGBA pixels, and keeps per cell the version of the newest operation that painted
// it, so a receiver drops operations that arrive after newer ones and can check copy sources.
#include <cstdint>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::DrawReceive {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Rect&) const = default;
};

struct Op {
    uint8_t code = 0;  // store flag removed
    uint32_t version = 0;
    Rect rect;
    int store = -1;  // cache slot 0..1023 when the operation stores its result
    Bytes data;      // without the slot bytes
};

struct Batch {
    uint32_t id = 0;
    uint32_t timestamp = 0;
    int width = 0;
    int height = 0;
    bool reset = false;
    std::vector<Op> ops;
};

std::optional<Batch> parse(ByteView batch);
std::optional<std::vector<Op>> parseOps(ByteView bytes);
// Inflates and unfilters the data of a lossless operation for a w by h rectangle.
std::optional<Bytes> decode(ByteView data, int w, int h);
// Turns an inflated lossless payload (filtered or palette) into w x h RGBA pixels.
std::optional<Bytes> unfilter(ByteView payload, int w, int h);

// Cell versions of one stream at one frame size.
class Grid {
public:
    Grid(int width, int height, int64_t top = 0);

    // Widens a 32-bit wire version to a sequence number next to the highest seen so far.
    int64_t unwrap(uint32_t version);
    // FNV-1a over the versions of the cells under the rectangle; none when it leaves the grid.
    std::optional<uint32_t> checksum(int x, int y, int w, int h) const;
    // Records that an operation of `version` paints the rectangle; returns the parts where it
    // is newer than what the cells hold, row by row, left to right.
    std::vector<Rect> apply(int x, int y, int w, int h, int64_t version);

    int width() const { return width_; }
    int height() const { return height_; }
    int cols() const { return cols_; }
    int64_t top() const { return top_; }
    const std::vector<int64_t>& versions() const { return versions_; }

private:
    int width_;
    int height_;
    int cols_;
    int64_t top_;
    std::vector<int64_t> versions_;
};

}  // namespace qxvell::DrawReceive
