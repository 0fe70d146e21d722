#pragma once
// The status item's first line while devices are connected to this one: who, and whether they
// view or control it. Names come from peers: they are made printable and cut short.
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell::ConnectedLine {

// The line for the host's viewer list ("agent-sessions"); empty when nobody is connected.
std::string of(const JSON::Value& viewers);

// Whether anyone views or controls this device (the status item then asks for attention).
bool watched(const JSON::Value& viewers);

}  // namespace qxvell::ConnectedLine
