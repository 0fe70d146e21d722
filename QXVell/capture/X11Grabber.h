#pragma once
// The grab thread of one screen stream: its own X connection, XDamage to learn that the monitor
// changed, XShmGetImage (XGetImage without MIT-SHM) to take it, libswscale to NV12 (BGRX rows in
// draw mode). As the lock-screen fallback it polls with plain XGetImage instead.
//
// While windows are to be left out (the privacy cover), the picture is composed without them
// (X11ComposedGrab) instead of read from the root; an empty set goes back to the plain grab.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QXVell/capture/X11ScreenStream.h"

namespace qxvell {

namespace X11Grabber {

struct Options {
    // Poll at fallbackRate(fps) with plain XGetImage, no XDamage or MIT-SHM; pictures are NV12
    // and reach the stream as the fallback's; a picture that cannot be converted ends it quietly.
    bool fallback = false;
    // Runs on the grab thread before it takes a new set of left-out windows (tests hold it there).
    std::function<void()> beforeExclusion;
};

// The fallback never polls more often than 15 times a second.
inline int64_t fallbackRate(int64_t fps) { return fps < 1 ? 1 : fps > 15 ? 15 : fps; }

// Connects, finds the monitor and starts the thread "grab." (or "fallback.") + the stream number;
// none with the reason in error.
std::unique_ptr<X11ScreenStream::Source> start(const std::string& displayName, const X11ScreenStream::Setup& setup,
                                               std::string& error, const Options& options = {});

}  // namespace X11Grabber
}  // namespace qxvell
