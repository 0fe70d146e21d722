// The credential file and the user record as root's login-window agent reads them: a user wrote
// them, so for root they are outside bytes, checked on disk and then parsed.
#include <unistd.h>

#include <string>

#include "QXVell/login/LoginFiles.h"
#include "ScratchFile.h"

using namespace qxvell;

namespace {

size_t codePoints(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto c = LoginFiles::parseCredential(text)) {
        if (c->token.empty() || codePoints(c->installId) != 32) __builtin_trap();
        // What the desktop program writes from these values reads back as the same values.
        const auto again = LoginFiles::parseCredential(
            LoginFiles::credentialText(c->allowControl, c->deviceName, c->installId, c->token, c->version));
        if (!again || again->token != c->token || again->installId != c->installId ||
            again->deviceName != c->deviceName || again->allowControl != c->allowControl || again->version != c->version)
            __builtin_trap();
    }
    if (const auto uid = LoginFiles::parseUid(text)) {
        if (*uid == static_cast<uid_t>(-1)) __builtin_trap();
    }
    // On disk with the mode the first byte picks: only an owner-only file is read, and then whole.
    const fuzz::ScratchFile file("login", "login.json");
    const std::string& path = file.path();
    const unsigned mode = size > 0 ? (data[0] & 0777) | 0400 : 0600;
    if (!file.plant(data, size, mode)) return 0;
    const auto read = LoginFiles::readChecked(path, ::geteuid(), LoginFiles::kCredentialForbidden,
                                              LoginFiles::kCredentialMaxBytes);
    const bool ownerOnly = (mode & 07177) == 0;
    if (size > LoginFiles::kCredentialMaxBytes) return read.check == LoginFiles::Check::Ok ? (__builtin_trap(), 0) : 0;
    if (read.check != (ownerOnly ? LoginFiles::Check::Ok : LoginFiles::Check::WrongMode)) __builtin_trap();
    if (ownerOnly && read.content != text) __builtin_trap();
    return 0;
}
