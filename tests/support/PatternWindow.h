#pragma once
// A desktop application's windows: one top-level window over each given rectangle, drawing four
// bars and a frame counter about 30 times a second, on its own connection and thread.
//
// In each window: a grey strip (0..kStrip) holding the counter as 16 blocks, most significant
// first, white for a set bit and black for a clear one; under it four bars of equal width:
// white, black, red, green.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace qxvell::test {

class PatternWindow {
public:
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };
    static constexpr int kStrip = 160;
    static constexpr int kBits = 16;
    static constexpr int kBlock = 48;
    static constexpr unsigned long kBars[4] = {0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00};
    static constexpr int kBarLuma[4] = {235, 16, 63, 173};
    // The middle of block i (0: most significant) and of bar i, in window coordinates.
    static int blockX(int i) { return 32 + i * (kBlock + 16) + kBlock / 2; }
    static constexpr int kBlockY = 56 + kBlock / 2;
    static int barX(int i, int width) { return i * (width / 4) + width / 8; }
    static int barY(int height) { return kStrip + (height - kStrip) / 2; }

    // None when the display cannot be opened or a window never shows within 10 s.
    static std::unique_ptr<PatternWindow> start(const std::string& display, const std::vector<Rect>& where);
    ~PatternWindow();

    // Frames drawn (and flushed) so far; the counter shows it modulo 2^16.
    int64_t frames() const { return frames_.load(); }
    std::vector<unsigned long> windows() const { return windows_; }

private:
    PatternWindow() = default;
    void loop();
    void draw(size_t i, uint32_t counter);

    Display* display_ = nullptr;
    std::vector<Rect> where_;
    std::vector<unsigned long> windows_;
    std::vector<unsigned long> pixels_;  // grey, white, black, red, green in the screen's layout
    std::atomic<int64_t> frames_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace qxvell::test
