// A sender's file name: whatever comes in, what comes out stays inside the receive folder.
#include <string>

#include "QXVellCore/agent/ReceivedPath.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    (void)hasControlCharacter(name);
    const auto clean = sanitizeReceivedPath(name);
    if (!clean) return 0;
    if (clean->empty() || clean->front() == '/' || clean->back() == '/') __builtin_trap();
    if (hasControlCharacter(*clean) || clean->find(':') != std::string::npos || clean->find('\\') != std::string::npos) {
        __builtin_trap();
    }
    size_t components = 0, start = 0;
    for (;;) {
        const size_t slash = clean->find('/', start);
        const std::string part = clean->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        ++components;
        if (part.empty() || part == "." || part == ".." || part.size() > kReceivedNameMaxBytes) __builtin_trap();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (components > kReceivedPathMaxComponents) __builtin_trap();
    // A clean name is its own clean form.
    if (sanitizeReceivedPath(*clean) != clean) __builtin_trap();
    return 0;
}
