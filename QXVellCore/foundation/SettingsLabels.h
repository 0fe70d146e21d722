#pragma once
// Fixed labels of the sealed state files. Their values are ours, but they must never change:
// a file sealed under one label opens only under the same one.
#include <string_view>

namespace qxvell {

// Enters the SHA-256 that derives a state file's key from the machine and install identifiers.
// Shared by the credential file and the LAN pairing store.
inline constexpr std::string_view kSealKeyLabel = "qxvell-seal-key";
static_assert(kSealKeyLabel.size() == 15);

// Associated data of the credential file's AES-GCM seal.
inline constexpr std::string_view kAuthDataLabel = "qxvell-auth";
static_assert(kAuthDataLabel.size() == 11);

}  // namespace qxvell
