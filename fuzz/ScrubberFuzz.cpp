// Log text of any bytes through the scrubber with a fixed set of live secrets: no secret of 4
// bytes or more survives anywhere, every line is still there, and a line without anything to mask
// comes out as it went in.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/diag/DiagScrubber.h"

using namespace qxvell;

namespace {

// None is part of a keyword, the prefix or a replacement text, and none holds a line break.
const std::vector<std::string> kSecrets = {"s3cretValue", "pw8chars", "9f86d081884c7d65", "Tk-0042", "zq9!",
                                           "ab"};

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        out.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
}

bool holdsNeedle(const DiagScrubber& scrubber, std::string_view line) {
    const Bytes lower = DiagScrubber::lowercased(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    const std::string_view l(reinterpret_cast<const char*>(lower.data()), lower.size());
    for (const auto& [needle, kind] : scrubber.needles) {
        const std::string_view n(reinterpret_cast<const char*>(needle.data()), needle.size());
        if ((kind == DiagScrubber::Kind::value ? line : l).find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const DiagScrubber scrubber = DiagScrubber::init(kSecrets);
    const Bytes out = scrubber.scrub(ByteView(data, size));
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view masked(reinterpret_cast<const char*>(out.data()), out.size());
    for (const auto& secret : kSecrets) {
        if (secret.size() >= DiagScrubber::kMinSecretBytes && masked.find(secret) != std::string_view::npos) __builtin_trap();
    }
    const auto before = lines(in);
    const auto after = lines(masked);
    if (before.size() != after.size()) __builtin_trap();
    for (size_t i = 0; i < before.size(); ++i) {
        if (!holdsNeedle(scrubber, before[i]) && before[i] != after[i]) __builtin_trap();
    }
    if (DiagScrubber::lowercased(ByteView(data, size)).size() != size) __builtin_trap();
    return 0;
}
