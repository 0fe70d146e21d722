#pragma once
// The virtual display's monitor on an X server: a RandR 1.5 monitor without outputs.
#include <memory>
#include <string>

#include "QXVell/capture/X11VirtualDisplay.h"

namespace qxvell {

// An empty name means $DISPLAY. The backend connects when first asked and again after the
// server went away.
std::unique_ptr<X11VirtualDisplay::Backend> makeX11VirtualBackend(const std::string& displayName);

}  // namespace qxvell
