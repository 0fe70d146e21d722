// Guest seals as they arrive in a connect request: any text as the seal, and any bytes as the
// plaintext of an authentic seal. Whatever opens must hold the checks.
#include <cstdlib>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"

using namespace qxvell;

namespace {
const std::string kViewer = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1'800'000'000;

void check(const std::optional<JSON::Value>& payload) {
    if (!payload) return;
    if (JSON::string(*payload, "cd", "") != kViewer) std::abort();
    if (JSON::int_(*payload, "exp", 0) <= kNow) std::abort();
    if (JSON::string(*payload, "k", "").size() != 64) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes key(32, 0x5a);
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(Access::openSealWith(text, key, kViewer, kNow));

    const Bytes nonce(Cipher::nonceSize, 1);
    const auto box = Cipher::create(key)->seal(ByteView(data, size), nonce, Data::view(kGuestSealLabel));
    if (!box) return 0;
    Bytes sealed = nonce;
    Data::append(sealed, *box);
    check(Access::openSealWith(Base64URL::encode(sealed), key, kViewer, kNow));
    return 0;
}
