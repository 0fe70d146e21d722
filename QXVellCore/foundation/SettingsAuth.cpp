// The sealed credential file "auth.bin": 12-byte nonce, then the AES-256-GCM box (ciphertext and
// tag) of the credential's UTF-8 bytes. No header: the key alone says whether it is ours.
#include <system_error>

#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/SettingsLabels.h"

namespace qxvell {

namespace {
constexpr const char* kAuthFile = "auth.bin";
}  // namespace

Bytes Settings::authKey() {
    std::string material(kSealKeyLabel);
    material += machineId_;
    material += '|';
    material += installId();
    return Hash::sha256(Data::view(material));
}

void Settings::saveAuth(std::string_view credential) {
    const std::filesystem::path path = directory_ / kAuthFile;
    if (credential.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return;
    }
    const Bytes nonce = Random::bytes(Cipher::nonceSize);
    auto cipher = Cipher::create(authKey());
    if (!cipher) return;
    auto box = cipher->seal(Data::view(credential), nonce, Data::view(kAuthDataLabel));
    if (!box) return;
    Bytes contents = nonce;
    Data::append(contents, *box);
    // Created owner-only from the start: the credential is never readable by others, not even
    // between the write and a later change of the permission bits.
    FileIO::replace(path, contents, FileIO::kPrivateFile);
}

std::string Settings::loadAuth() {
    auto contents = FileIO::read(directory_ / kAuthFile);
    if (!contents || contents->size() <= Cipher::nonceSize + Cipher::tagSize) return {};
    auto cipher = Cipher::create(authKey());
    if (!cipher) return {};
    const ByteView all(*contents);
    auto plain = cipher->open(all.subspan(Cipher::nonceSize), all.first(Cipher::nonceSize), Data::view(kAuthDataLabel));
    if (!plain) return {};
    return Data::utf8Text(*plain);
}

}  // namespace qxvell
