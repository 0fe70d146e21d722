#pragma once
// Turns the captured frames of one display into draw batches. Per 64 by 64 cell it remembers what
// the viewer holds and which operation wrote it, and for each capture decides per cell between
// nothing, a solid colour, a copy of another cell, a cache reference, DEFLATE-compressed pixels,
// a JPEG, or leaving the cell to a video region cut out of the fast-changing part of the screen.
// A token bucket fed from the stream's bit rate meters what it sends; lossy cells are refined
// losslessly once they have been still for 200 ms. No I/O, no threads, never blocks; the owner
// calls it from one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/link/DrawWire.h"

namespace qxvell {

class DrawEncoder {
public:
    struct Region {
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
        bool operator==(const Region&) const = default;
    };

    struct VideoOutput {
        Bytes bytes;
        bool key = false;
        std::optional<uint32_t> timestamp;
    };

    enum class Failure { invalidPixels, resetTooLarge };

    // With a region: encode that rectangle of the current frame (`changed`: some changed cell lies
    // in it) and return the newest finished frame of the region encoder, if any. Without one: stop
    // and reset the region encoder (the result is ignored).
    using EncodeRegion = std::function<std::optional<VideoOutput>(const std::optional<Region>& region, bool changed)>;
    // A JPEG of one cell (RGB rows of 3w bytes) at quality 0..1.
    using JpegCell = std::function<std::optional<Bytes>(ByteView pixels, int w, int h, double quality)>;
    // A JPEG of the whole current frame.
    using JpegFrame = std::function<std::optional<Bytes>()>;

    struct Frame {
        ByteView pixels;  // rows top to bottom, RGB, exactly width x height x 3 bytes
        int width = 0;
        int height = 0;
        uint32_t timestamp = 0;             // capture time, ms of the capture side's monotonic clock
        bool reset = false;                 // the viewer asked for a key frame
        std::optional<uint32_t> now;        // same clock; absent means `timestamp`
        int kbps = 0;                       // byte budget as a bit rate; 0 or less: no budget
        int fps = 30;
        std::optional<std::span<const int>> dirty;  // cells that may differ from the previous call
        bool allowVideo = false;
        EncodeRegion encodeRegion;
        JpegCell jpegCell;
        JpegFrame jpegFrame;
    };

    struct Result {
        std::optional<Bytes> batch;       // none: nothing to send (or a failure)
        std::optional<Failure> failure;
    };

    explicit DrawEncoder(int capacity);
    ~DrawEncoder();
    DrawEncoder(const DrawEncoder&) = delete;
    DrawEncoder& operator=(const DrawEncoder&) = delete;

    Result encode(const Frame& frame);
    // Forgets what the viewer holds under the rectangles, so those cells are sent again.
    void invalidate(std::span<const Region> regions);

    bool needsRefinement() const { return needsRefinement_; }
    uint64_t refinementBytes() const { return refinementBytes_; }
    double dynamicFraction() const { return dynamicFraction_; }
    uint64_t changedCaptures() const { return changedCaptures_; }
    int capacity() const { return capacity_; }

private:
    struct Cached {
        Bytes pixels;
        int w = 0;
        int h = 0;
        uint32_t version = 0;
        uint64_t used = 0;
        uint64_t hash = 0;
    };

    struct Cell {
        int x, y, w, h;
    };

    Cell cell(int i) const;
    bool inRegion(int i) const;
    void resetGrid(const Frame& frame);
    void endRegionEncoder(const Frame& frame);
    std::optional<int> cacheFind(uint64_t hash, const Bytes& p, int w, int h) const;
    void cacheForget(int slot);
    std::optional<int> copyFind(uint64_t hash, const Bytes& p, int w, int h) const;
    std::optional<Region> findRegion(const std::vector<uint8_t>& dynamic) const;
    void setLossy(int i, bool on);

    int width_ = 0;
    int height_ = 0;
    int cols_ = 0;
    int rows_ = 0;
    std::vector<Bytes> previous_;
    std::vector<uint64_t> previousHash_;  // hash of each non-empty `previous_` entry
    std::vector<uint32_t> cellVersions_;
    std::optional<uint32_t> budgetAt_;
    double mediaCredit_ = 0;
    double repairCredit_ = 0;
    bool wasActive_ = false;
    uint32_t batch_ = 0;
    uint32_t version_ = 0;
    std::vector<Cached> cache_;
    std::unordered_multimap<uint64_t, int> cacheIndex_;  // content hash -> slot
    uint64_t clock_ = 0;
    int capacity_;
    bool needsRefinement_ = false;
    std::vector<Bytes> observed_;
    std::vector<uint32_t> changedAt_;
    std::vector<int> consecutive_;
    std::vector<uint8_t> lossy_;
    size_t lossyCount_ = 0;
    std::optional<Region> region_;
    uint32_t regionAt_ = 0;
    bool regionStarted_ = false;
    uint32_t videoFrame_ = 0;
    uint64_t refinementBytes_ = 0;
    double dynamicFraction_ = 0;
    uint64_t changedCaptures_ = 0;

    // Copy sources of the current call: content hash -> cells whose contents differ from each
    // other, each the highest-indexed cell of its content.
    std::unordered_map<uint64_t, std::vector<int>> copyIndex_;
    DrawWire::Deflater deflater_;
    Bytes filtered_;
    Bytes scratch_;
};

}  // namespace qxvell
