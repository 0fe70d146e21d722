#pragma once
// Fixed labels shared by the program and the services it talks to (QXVellServices). Their values
// are ours, but both sides must hold the same ones, and they must never change: a seal made under
// one label opens only under the same one.
#include <string_view>

namespace qxvell {

// The HMAC message that derives a host's guest-seal key from its device token, and the associated
// data of every guest seal issued for that host.
inline constexpr std::string_view kGuestSealLabel = "qxvell-guest-seal-v1";
static_assert(kGuestSealLabel.size() == 20);

}  // namespace qxvell
