#pragma once
// The texts that a web view host runs in its pages: the page's half of the script bridge, the relay
// that alone holds the "ruel" message handler, the key handling, and the reply and event scripts.
#include <cstdint>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell::PageScripts {

// The private script world of the relay; page scripts cannot reach into it.
inline constexpr const char* kRelayWorld = "qxvell";

// Page world: window.RuelGUI, window.__ruelReply, "data-host-platform", the window-chrome style
// rules, the widened viewport and the title-bar drag and zoom messages.
std::string bridge(const std::string& platformName, bool widen);
// Relay world: hands the page's calls to the "ruel" handler.
std::string relay();
// Page world: browser shortcuts do nothing; window.__qxSelectAllEditor.
std::string keys();

std::string reply(int64_t id, const JSON::Value& answer);
std::string event(const std::string& platformName, const std::string& name, const JSON::Value& payload);

}  // namespace qxvell::PageScripts
