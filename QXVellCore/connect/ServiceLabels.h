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

// LAN pairing and the LAN store. No service reads these, but two devices pairing must hold the
// same texts, forever; "lan.json" stops opening if the store label or the table tags change.
namespace lanlabels {
inline constexpr std::string_view kProtocolLabel = "qxvell-lan-v1";          // transcript hash
inline constexpr std::string_view kBaseLabel = "qxvell-lan-base";            // base key
inline constexpr std::string_view kWrapLabel = "qxvl-wrap";                  // wrapping key
inline constexpr std::string_view kCredentialLabel = "qxvell-lan-cred-v1|";  // data of a wrapped credential
inline constexpr std::string_view kControllerLabel = "qxvl-ctrl";            // controller's confirmation
inline constexpr std::string_view kHostLabel = "qxvl-host";                  // host's confirmation
inline constexpr std::string_view kPairLabel = "pair";                       // pairing key
inline constexpr std::string_view kStoreLabel = "qxvell-lan-store-v1";       // store key from the seal key
inline constexpr std::string_view kTrustedTag = "lan-trusted";               // sealing context tables
inline constexpr std::string_view kKnownTag = "lan-known";
static_assert(kProtocolLabel.size() == 13 && kBaseLabel.size() == 15 && kWrapLabel.size() == 9 &&
              kCredentialLabel.size() == 19 && kControllerLabel.size() == 9 && kHostLabel.size() == 9 &&
              kPairLabel.size() == 4 && kStoreLabel.size() == 19);
}  // namespace lanlabels

}  // namespace qxvell
