// The chat service's answer to a token request, as it may come: a grant has a token, a lifetime
// of one second to ten years, and a base to which the token may travel (the API base, https, or
// plain http to a loopback address; in a developer configuration any http).
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Feedback.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string apiBase = "https://api.example";
    for (const bool dev : {false, true}) {
        const auto grant = Feedback::readGrant(ByteView(data, size), apiBase, dev);
        if (!grant) continue;
        if (grant->token.empty()) __builtin_trap();
        if (grant->ttlSeconds < 1 || grant->ttlSeconds > Feedback::kMaxTokenSeconds) __builtin_trap();
        const bool allowed = grant->base == apiBase || Account::isAcceptableBase(grant->base) ||
                             (dev && grant->base.starts_with("http://"));
        if (!allowed) __builtin_trap();
    }
    return 0;
}
