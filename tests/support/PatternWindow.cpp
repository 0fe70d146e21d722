#include "support/PatternWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

#include "support/XvfbServer.h"

namespace qxvell::test {

std::unique_ptr<PatternWindow> PatternWindow::start(const std::string& display, const std::vector<Rect>& where) {
    std::unique_ptr<PatternWindow> p(new PatternWindow());
    p->display_ = XOpenDisplay(display.c_str());
    if (!p->display_) return nullptr;
    Display* d = p->display_;
    for (unsigned long rgb : {0x808080ul, 0xFFFFFFul, 0x000000ul, 0xFF0000ul, 0x00FF00ul})
        p->pixels_.push_back(pixelOf(d, rgb));
    p->where_ = where;
    for (const Rect& r : where) {
        XSetWindowAttributes a{};
        a.background_pixel = p->pixels_[0];
        const Window w = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.w),
                                       static_cast<unsigned>(r.h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel, &a);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = r.x;
        hints.y = r.y;
        hints.width = r.w;
        hints.height = r.h;
        XSetWMNormalHints(d, w, &hints);
        XStoreName(d, w, "QXVell pattern");
        XSelectInput(d, w, StructureNotifyMask);
        XMapWindow(d, w);
        p->windows_.push_back(w);
    }
    XSync(d, False);
    // Shown once every window is viewable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (unsigned long w : p->windows_) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) all = false;
        }
        if (all) break;
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < p->windows_.size(); ++i) p->draw(i, 0);
    XSync(d, False);
    p->thread_ = std::thread([raw = p.get()] { raw->loop(); });
    return p;
}

PatternWindow::~PatternWindow() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
}

void PatternWindow::draw(size_t i, uint32_t counter) {
    Display* d = display_;
    const Window w = windows_[i];
    const Rect& r = where_[i];
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, pixels_[0]);
    XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(r.w), kStrip);
    for (int b = 0; b < kBits; ++b) {
        const bool set = (counter >> (kBits - 1 - b)) & 1;
        XSetForeground(d, gc, pixels_[set ? 1 : 2]);
        XFillRectangle(d, w, gc, blockX(b) - kBlock / 2, kBlockY - kBlock / 2, kBlock, kBlock);
    }
    for (int bar = 0; bar < 4; ++bar) {
        XSetForeground(d, gc, pixels_[static_cast<size_t>(bar) + 1]);
        XFillRectangle(d, w, gc, bar * (r.w / 4), kStrip, static_cast<unsigned>(r.w / 4),
                       static_cast<unsigned>(r.h - kStrip));
    }
    XFreeGC(d, gc);
}

void PatternWindow::loop() {
    uint32_t counter = 0;
    while (running_) {
        ++counter;
        for (size_t i = 0; i < windows_.size(); ++i) draw(i, counter & 0xFFFF);
        XSync(display_, False);
        frames_.store(counter);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}

}  // namespace qxvell::test
