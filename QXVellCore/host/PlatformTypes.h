#pragma once
// Value records that cross the seam between the core and the platform layer. Plain copies;
// none is shared between threads by reference.
#include <cstdint>
#include "QXVellCore/foundation/JSON.h"
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct MonitorInfo {
    int64_t index = 0;
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool primary = false;
    std::string name;
    int64_t hz = 0;
    uint32_t platformId = 0;  // the operating system's display id; only the platform layer reads it
    bool virtual_ = false;
    std::string key;  // stable key of the display, may be empty

    // {"index","x","y","w","h","primary","name","hz","hdr":false,"sdrWhite":0}, plus "virtual": true
    // for a virtual display and "key" when not empty. platformId is never written.
    JSON::Value json() const;

    bool operator==(const MonitorInfo&) const = default;
};

struct StreamOptions {
    StreamOptions() = default;
    explicit StreamOptions(MonitorInfo monitor) : monitor(std::move(monitor)) {}

    std::string codec = "h264";
    std::string render = "video";
    int64_t cache = 1024;
    bool drawVideo = false;
    MonitorInfo monitor;
    int64_t width = 0, height = 0;
    int64_t fps = 15;
    int64_t bitrate = 0;
    std::string hardware = "auto";
    bool repeatFrames = false;
    bool profileHigh = false;

    bool operator==(const StreamOptions&) const = default;
};

struct EncodedFrame {
    EncodedFrame() = default;
    EncodedFrame(Bytes data, bool keyframe, bool sizeChanged, int64_t width, int64_t height, uint32_t timestamp,
                 uint8_t codecId)
        : codecId(codecId),
          data(std::move(data)),
          keyframe(keyframe),
          sizeChanged(sizeChanged),
          width(width),
          height(height),
          timestamp(timestamp) {}

    // Session-link message kind that carries the frame: 18 video, 120 a draw batch.
    uint8_t messageKind = 18;
    uint8_t codecId = 0;
    Bytes data;
    bool keyframe = false;
    bool sizeChanged = false;
    int64_t width = 0, height = 0;
    uint32_t timestamp = 0;

    bool operator==(const EncodedFrame&) const = default;
};

// What waiting for the next frame of a screen stream gave.
struct StreamRead {
    enum class Kind { frame, broken, timeout };
    Kind kind = Kind::timeout;
    EncodedFrame frame;  // for frame
    std::string reason;  // for broken

    static StreamRead ofFrame(EncodedFrame f) { return {Kind::frame, std::move(f), {}}; }
    static StreamRead ofBroken(std::string why) { return {Kind::broken, {}, std::move(why)}; }
    static StreamRead ofTimeout() { return {}; }
    bool isFrame() const { return kind == Kind::frame; }
    bool isBroken() const { return kind == Kind::broken; }
    bool isTimeout() const { return kind == Kind::timeout; }

    bool operator==(const StreamRead&) const = default;
};

struct CursorSample {
    int64_t x = 0, y = 0;
    int64_t visible = 0;  // 0 hidden, 1 shown on this display, 2 shown elsewhere
    uint32_t shape = 0;   // fingerprint of the pointer image
    bool operator==(const CursorSample&) const = default;
};

struct CursorImage {
    int64_t width = 0, height = 0, hotX = 0, hotY = 0;
    Bytes bgra;  // 4 bytes a pixel: blue, green, red, straight alpha; rows top to bottom
    bool operator==(const CursorImage&) const = default;
};

struct SecureState {
    bool secure = false;    // the lock screen or login window is in front
    bool viewable = false;  // its picture can still be captured
    bool operator==(const SecureState&) const = default;
};

struct PrivacyResult {
    bool active = false;
    std::string error;  // why the request failed; empty on success
    bool operator==(const PrivacyResult&) const = default;
};

// The clipboard content clipboard sync exchanges with the platform.
struct ClipContent {
    enum class Kind { none, text, image, files };
    Kind kind = Kind::none;
    std::string text;
    Bytes image;  // PNG
    std::vector<std::string> files;

    static ClipContent none() { return {}; }
    static ClipContent ofText(std::string t) { return {Kind::text, std::move(t), {}, {}}; }
    static ClipContent ofImage(Bytes png) { return {Kind::image, {}, std::move(png), {}}; }
    static ClipContent ofFiles(std::vector<std::string> paths) { return {Kind::files, {}, {}, std::move(paths)}; }

    bool operator==(const ClipContent&) const = default;
};

// A rectangle of the display mask: page units, global screen points (origin at the top left of
// the primary display, y downward) or fractions 0..1 of a display, depending on where it is used.
struct MaskRect {
    double x = 0, y = 0, w = 0, h = 0;
    double maxX() const { return x + w; }
    double maxY() const { return y + h; }
    // The overlap of two rectangles; none when it has no positive width or height.
    std::optional<MaskRect> intersection(const MaskRect& other) const;
    bool operator==(const MaskRect&) const = default;
};

// A rectangle in pixels of one video frame.
struct MaskPixels {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const MaskPixels&) const = default;
};

// Where a UI window's page lies on the screen, in global screen points.
struct MaskPlacement {
    double originX = 0, originY = 0;
    double scale = 1;  // screen points per page unit
    bool visible = false;
    std::vector<MaskRect> covers;  // windows in front of it

    MaskRect apply(const MaskRect& r) const { return {originX + r.x * scale, originY + r.y * scale, r.w * scale, r.h * scale}; }
    bool operator==(const MaskPlacement&) const = default;
};

// The request to open a detached screen or terminal window.
struct ScreenWinOpen {
    std::string name, query, title;
    int64_t width = 0, height = 0;
    bool atCursor = false;
    std::optional<MaskRect> rect;  // global top-left points
    bool operator==(const ScreenWinOpen&) const = default;
};

// One window's placement: page origin in global top-left points, backing scale, page zoom.
struct ScreenWinGeometry {
    double originX = 0, originY = 0, scale = 1, zoom = 1;
    bool operator==(const ScreenWinGeometry&) const = default;
};

// One extra log file offered to a diagnostic bundle.
struct DiagLogSource {
    std::string path;
    std::string name;  // empty: the last component of path
    std::string label;
    int64_t limit = 0;  // at most this many bytes from the end
    bool operator==(const DiagLogSource&) const = default;
};

// One local game-controller sample.
struct PadReading {
    int64_t id = 0;
    std::string name;
    bool ps = false;  // PlayStation layout
    int64_t buttons = 0;
    int64_t lt = 0, rt = 0;                  // 0..255
    int64_t lx = 0, ly = 0, rx = 0, ry = 0;  // -32768..32767
    bool operator==(const PadReading&) const = default;
};

}  // namespace qxvell
