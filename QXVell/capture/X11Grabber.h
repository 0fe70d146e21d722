#pragma once
// The grab thread of one screen stream: its own X connection, XDamage to learn that the monitor
// changed, XShmGetImage (XGetImage without MIT-SHM) to take it, libswscale to NV12.
#include <memory>
#include <string>

#include "QXVell/capture/X11ScreenStream.h"

namespace qxvell {

namespace X11Grabber {

// Connects, finds the monitor and starts the thread "grab." + the stream number; none with the
// reason in error.
std::unique_ptr<X11ScreenStream::Source> start(const std::string& displayName, const X11ScreenStream::Setup& setup,
                                               std::string& error);

}  // namespace X11Grabber
}  // namespace qxvell
