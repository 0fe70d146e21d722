#pragma once
// Synthetic 1080p desktop frames for the draw encoder's round-trip test and its benchmark:
// scrolling text, a dragged window, a noisy rectangle and an idle screen. RGB, 3 bytes per pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace drawscenes {

inline constexpr int width = 1920;
inline constexpr int height = 1080;

struct Scene {
    std::string name;
    uint32_t intervalMs;  // capture interval
    void (*render)(int frame, qxvell::Bytes& rgb);
};

inline uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

inline void fill(qxvell::Bytes& rgb, int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    for (int yy = std::max(y, 0); yy < std::min(y + h, height); yy++) {
        uint8_t* row = rgb.data() + (size_t(yy) * width) * 3;
        for (int xx = std::max(x, 0); xx < std::min(x + w, width); xx++) {
            row[3 * xx] = r;
            row[3 * xx + 1] = g;
            row[3 * xx + 2] = b;
        }
    }
}

// A desktop: a flat colour with a soft band of gradient across the top.
inline void desktop(qxvell::Bytes& rgb) {
    rgb.assign(size_t(width) * height * 3, 0);
    fill(rgb, 0, 0, width, height, 32, 96, 160);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < width; x++) {
            uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
            p[0] = uint8_t(x / 8);
            p[1] = uint8_t(96 + y / 4);
            p[2] = 160;
        }
}

// Text of document line `line` drawn at (x, y): 8 by 14 glyph cells, glyph shapes derived from
// the character so the same line always looks the same.
inline void textLine(qxvell::Bytes& rgb, int line, int x, int y, int columns, int clipTop, int clipBottom) {
    for (int c = 0; c < columns; c++) {
        const uint32_t ch = mix(uint32_t(line) * 977u + uint32_t(c));
        if (ch % 7 == 0 || c >= int(40 + mix(uint32_t(line)) % uint32_t(columns - 40))) continue;  // spaces, ragged right
        for (int gy = 2; gy < 12; gy++) {
            const int py = y + gy;
            if (py < clipTop || py >= clipBottom || py >= height) continue;
            const uint32_t bits = mix(ch + uint32_t(gy));
            for (int gx = 1; gx < 7; gx++) {
                if (!((bits >> gx) & 1)) continue;
                const int px = x + c * 8 + gx;
                if (px < 0 || px >= width) continue;
                uint8_t* p = rgb.data() + (size_t(py) * width + px) * 3;
                p[0] = p[1] = p[2] = 20;
            }
        }
    }
}

// An editor window filling most of the screen, its document scrolled further each frame:
// a whole number of cells on the second frame, then by 20 pixels per frame.
inline void scrollingText(int frame, qxvell::Bytes& rgb) {
    desktop(rgb);
    const int wx = 64, wy = 64, ww = 1792, wh = 960;
    fill(rgb, wx, wy, ww, 32, 200, 200, 205);
    fill(rgb, wx, wy + 32, ww, wh - 32, 255, 255, 255);
    const int scroll = frame == 0 ? 0 : 64 + (frame - 1) * 20;
    const int top = wy + 32, bottom = wy + wh;
    for (int line = scroll / 16; line * 16 - scroll < bottom - top; line++)
        textLine(rgb, line, wx + 16, top + line * 16 - scroll, 200, top, bottom);
}

// A window with text dragged across the desktop by (37, 23) pixels per frame.
inline void windowDrag(int frame, qxvell::Bytes& rgb) {
    desktop(rgb);
    const int wx = 300 + frame * 37, wy = 250 + frame * 23, ww = 640, wh = 420;
    fill(rgb, wx, wy, ww, 28, 60, 60, 70);
    fill(rgb, wx, wy + 28, ww, wh - 28, 250, 250, 250);
    for (int line = 0; line < 24; line++) textLine(rgb, line, wx + 8, wy + 36 + line * 16, 76, wy + 28, wy + wh);
}

// Noise in a 512 by 384 rectangle that changes every frame (a video playing in a window).
inline void noisyRect(int frame, qxvell::Bytes& rgb) {
    desktop(rgb);
    const int rx = 700, ry = 300, rw = 512, rh = 384;
    for (int y = ry; y < ry + rh; y++) {
        uint8_t* row = rgb.data() + (size_t(y) * width + rx) * 3;
        for (int i = 0; i < rw * 3; i += 4) {
            const uint32_t v = mix(uint32_t(frame) * 0x9E3779B9u + uint32_t(y) * 4099u + uint32_t(i));
            std::memcpy(row + i, &v, std::min(4, rw * 3 - i));
        }
    }
}

// The same screen every time.
inline void idle(int, qxvell::Bytes& rgb) { scrollingText(0, rgb); }

inline std::vector<Scene> all() {
    return {{"scrollingText", 100, scrollingText},
            {"windowDrag", 16, windowDrag},
            {"noisyRect", 33, noisyRect},
            {"idle", 100, idle}};
}

}  // namespace drawscenes
