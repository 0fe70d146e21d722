// A UI window's mask report, and the geometry its rectangles go through on the way to a frame.
#include <cmath>

#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto body = JSON::parseObject(ByteView(data, size));
    if (!body) return 0;
    const auto report = VellMask::parseReport(*body);
    if (!(report.dpr >= VellMask::kDprMin && report.dpr <= VellMask::kDprMax)) __builtin_trap();
    if (report.rects.size() > VellMask::kMaxRects) __builtin_trap();
    std::vector<MaskRect> page;
    for (const auto& item : report.rects) {
        const MaskRect& r = item.rect;
        if (item.id.empty() || item.id.size() > 4 * VellMask::kMaxIdCharacters) __builtin_trap();
        if (!(r.x >= 0 && r.y >= 0 && r.w >= 1 && r.h >= 1)) __builtin_trap();
        page.push_back(r);
    }
    // The report's own rectangles serve as the covers of a window: the cover test stays bounded.
    const auto screen = MaskMath::place(page, MaskPlacement{-50, 20, report.dpr, true, page});
    const auto fractions = MaskMath::normalized(screen, 0, 0, 1920, 1080);
    for (const auto& f : fractions) {
        if (!(f.x >= 0 && f.y >= 0 && f.w > 0 && f.h > 0 && f.x + f.w <= 1.000001 && f.y + f.h <= 1.000001)) {
            __builtin_trap();
        }
    }
    for (const auto& p : MaskMath::pixelRects(fractions, 1366, 768, 3)) {
        if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || p.x + p.w > 1366 || p.y + p.h > 768) __builtin_trap();
    }
    // Fractions as reported, unchecked: pixel rectangles still stay inside the frame.
    for (const auto& p : MaskMath::pixelRects(page, 101, 57, 1)) {
        if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || p.x + p.w > 101 || p.y + p.h > 57) __builtin_trap();
    }
    return 0;
}
