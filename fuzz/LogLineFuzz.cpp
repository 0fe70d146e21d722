// A text for the log that holds anything a peer chose: what is written is one line of printable
// UTF-8, and cleaning it again changes nothing.
#include <string>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogText.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string clean = Log::printable(text);
    for (size_t at = 0; at < clean.size(); ++at) {
        const auto c = uint8_t(clean[at]);
        if (c < 0x20 || c == 0x7F) __builtin_trap();
        // A C1 control is U+0080..U+009F: C2 80..C2 9F.
        if (c == 0xC2 && at + 1 < clean.size() && uint8_t(clean[at + 1]) < 0xA0) __builtin_trap();
    }
    if (Log::printable(clean) != clean) __builtin_trap();
    return 0;
}
