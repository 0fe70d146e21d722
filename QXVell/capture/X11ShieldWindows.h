#pragma once
// The privacy cover's windows on an X display: one override-redirect, black InputOutput window
// per monitor, with an empty input shape so that the pointer and injected input reach the windows
// under it. Mapped, they are kept on top: another root child mapped or restacked above them
// makes them rise again.
#include <memory>

#include "QXVell/capture/PrivacyShield.h"

namespace qxvell {

std::unique_ptr<PrivacyShield::Windows> makeX11ShieldWindows();

}  // namespace qxvell
