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

// Rendezvous control connection and relay attach.
// The HMAC message, before the client and server nonces, that derives a control connection's key
// from the account's channel key.
inline constexpr std::string_view kRendezvousLabel = "qxvell-rv-conn";
static_assert(kRendezvousLabel.size() == 14);
// Put before the session id in the HMAC (under the connection key) that proves a relay attach
// through the rendezvous host comes from the device holding that control connection.
inline constexpr std::string_view kRelayMacPrefix = "relay|";
static_assert(kRelayMacPrefix.size() == 6);

}  // namespace qxvell
