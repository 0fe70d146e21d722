#pragma once
// Shutting the machine down or restarting it when a remote controller asks, through the login
// manager, so that the system runs its usual sequence.
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

// action is exactly "shutdown" or "restart", else {"ok": false, "why": "bad"}. A developer build
// only logs the request unless QXVELL_DEV_POWER_REAL is "1"; a release build ignores the variable.
// {"ok": true} once the login manager took it; {"ok": false, "why": "unsupported", "message"} when
// it refused or did not answer within its 2 s.
JSON::Value performPowerAction(const std::string& action, bool devBuild);

}  // namespace qxvell
