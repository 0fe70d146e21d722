#pragma once
// The lock-screen fallback of a screen stream: while the session is locked and the grab thread's
// picture stopped, a second source polls the monitor with plain XGetImage on its own X connection
// (no MIT-SHM, no XDamage) at most 15 times a second and hands NV12 at the target size to the
// stream, marked as the fallback's.
#include <memory>
#include <string>

#include "QXVell/capture/X11ScreenStream.h"

namespace qxvell::FallbackCapture {

// A started fallback, or none with X11's reason in error (also logged).
std::unique_ptr<X11ScreenStream::Source> start(const std::string& displayName, const X11ScreenStream::Setup& setup,
                                               std::string& error);

}  // namespace qxvell::FallbackCapture
