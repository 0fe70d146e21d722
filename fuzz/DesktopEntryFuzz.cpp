// Desktop entry texts, as any package or user may write them, through the entry reader.
#include <string>

#include "QXVell/catalog/DesktopEntry.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& desktops : {std::vector<std::string>{}, std::vector<std::string>{"GNOME", "X-Cinnamon"}}) {
        if (auto shown = DesktopEntry::read(text, desktops)) {
            const auto& name = shown->name;
            if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.back() == '\n') __builtin_trap();
        }
    }
    return 0;
}
