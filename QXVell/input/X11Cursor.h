#pragma once
// The host's pointer on a watched monitor, from XFixes: position, whether it is shown there, and
// a stable id per cursor picture whose image is produced when first asked for.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class X11Connection;

class X11Cursor {
public:
    explicit X11Cursor(std::string displayName);
    ~X11Cursor();
    X11Cursor(const X11Cursor&) = delete;
    X11Cursor& operator=(const X11Cursor&) = delete;

    // secure: the lock screen is in front, where the pointer always counts as shown.
    std::optional<CursorSample> sample(const MonitorInfo& monitor, bool secure);
    std::optional<CursorImage> image(uint32_t shape);

    struct Shape {
        int64_t width = 0, height = 0, hotX = 0, hotY = 0;
        std::vector<uint32_t> argb;  // premultiplied, as XFixes hands it
    };
    static uint32_t fingerprint(const Shape& shape);
    // Straight-alpha BGRA of a premultiplied ARGB shape, at most 256 on a side.
    static std::optional<CursorImage> render(const Shape& shape);

private:
    bool connected();
    void refresh();
    uint32_t shapeId();

    const std::string displayName_;
    std::mutex lock_;
    std::unique_ptr<X11Connection> conn_;
    int64_t openedAt_ = -1000000;  // the last try to open the display
    int64_t sampledAt_ = -1000000;
    uint32_t fingerprint_ = 0;
    std::optional<Shape> shape_;
    std::map<uint32_t, Shape> pending_;
    std::map<uint32_t, CursorImage> images_;
    std::vector<uint32_t> order_;
};

}  // namespace qxvell
