// Parses arbitrary bytes as JSON and reads every member through the typed getters, then writes
// the document back: none of it may crash, hang or fail to round-trip what it accepted.
#include <cstdlib>

#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;

namespace {
void walk(const JSON::Value& v, int depth) {
    if (depth > 600) std::abort();  // the parser promises a nesting limit
    if (v.isObject()) {
        for (const auto& key : v.keys()) {
            (void)JSON::string(v, key, "x");
            (void)JSON::int_(v, key, 7);
            (void)JSON::double_(v, key, 1.5);
            (void)JSON::bool_(v, key, true);
            (void)JSON::dict(v, key);
            (void)JSON::strings(v, key);
            if (auto member = v.get(key)) walk(*member, depth + 1);
        }
    } else if (v.isArray()) {
        for (const auto& element : v.elements()) walk(element, depth + 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = JSON::parse(ByteView(data, size));
    if (!parsed) return 0;
    walk(*parsed, 0);
    const Bytes written = JSON::encode(*parsed);
    auto again = JSON::parse(written);
    // What we write we must be able to read back (an unwritable document becomes "{}" or "null").
    if (!again) std::abort();
    if (JSON::encode(*again) != written) std::abort();
    return 0;
}
