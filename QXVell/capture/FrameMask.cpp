#include "QXVell/capture/FrameMask.h"

#include <algorithm>
#include <cstring>

#include "QXVell/capture/Nv12Frame.h"

namespace qxvell::FrameMask {

void fillRects(Nv12Frame& frame, const std::vector<MaskPixels>& rects, uint8_t y, uint8_t cb, uint8_t cr) {
    const int64_t w = frame.width, h = frame.height;
    const int64_t cw = w / 2, ch = h / 2;
    for (const MaskPixels& r : rects) {
        const int64_t x0 = std::clamp<int64_t>(r.x, 0, w), x1 = std::clamp<int64_t>(r.x + r.w, 0, w);
        const int64_t y0 = std::clamp<int64_t>(r.y, 0, h), y1 = std::clamp<int64_t>(r.y + r.h, 0, h);
        if (x0 >= x1 || y0 >= y1) continue;
        for (int64_t row = y0; row < y1; ++row) std::memset(frame.luma() + row * w + x0, y, static_cast<size_t>(x1 - x0));
        const int64_t cx1 = std::min((x1 + 1) / 2, cw), cy1 = std::min((y1 + 1) / 2, ch);
        if (x0 / 2 >= cx1 || y0 / 2 >= cy1) continue;
        const int64_t cx0 = std::min(x0 / 2, cw), cy0 = std::min(y0 / 2, ch);
        for (int64_t row = cy0; row < cy1; ++row) {
            uint8_t* p = frame.chroma() + row * w + 2 * cx0;
            for (int64_t i = cx0; i < cx1; ++i) {
                *p++ = cb;
                *p++ = cr;
            }
        }
    }
}

}  // namespace qxvell::FrameMask
