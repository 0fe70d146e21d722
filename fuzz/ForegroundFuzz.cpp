// What other programs put in a window's properties, in a /proc link and in desktop entries,
// through the readers that name the application in front.
#include <string>
#include <vector>

#include "QXVell/input/ForegroundApp.h"
#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    // One input serves as every property: WM_CLASS bytes, 32-bit items, a link's target, an entry.
    const auto wm = Foreground::parseWmClass(raw);
    if (wm && wm->instance.empty()) __builtin_trap();
    std::vector<long> items;
    for (size_t i = 0; i + 4 <= size && items.size() < 8; i += 4) {
        int32_t item = 0;
        __builtin_memcpy(&item, data + i, 4);
        items.push_back(item);
    }
    for (const int format : {8, 16, 32}) {
        const auto pid = Foreground::parsePid(format, items.data(), items.size());
        if (pid && (*pid < 1 || format != 32)) __builtin_trap();
    }
    const std::string path = Foreground::exePath(raw);
    const std::string exe = Foreground::exeName(path);
    if (exe.find('/') != std::string::npos) __builtin_trap();
    const Foreground::WmClass names = wm.value_or(Foreground::WmClass{});
    const bool game = Foreground::entrySaysGame(raw, path, exe, names) || Foreground::isGameTitle(exe);
    // The document must always be writable as JSON and read back the same.
    const auto doc = Foreground::document(exe, names.cls, game);
    const std::string text = JSON::text(doc);
    const auto back = JSON::parse(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!back || JSON::text(*back) != text) __builtin_trap();
    return 0;
}
