// Autostart entry texts, as a user or a session's settings may have left them, through the reader
// that decides whether the entry starts this program; and any program path through the writer's
// text and back.
#include <glib.h>

#include <string>

#include "QXVell/catalog/AutostartEntry.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AutostartEntry::stateOf(text, "/opt/QXVell/qxvell");
    // Only a quoted argument can be empty.
    if (auto args = AutostartEntry::execArguments(text)) {
        for (const auto& arg : *args)
            if (arg.empty() && text.find('"') == std::string::npos) __builtin_trap();
    }
    // Whatever the program's path, the entry written for it starts it.
    const bool path = !text.empty() && text.size() < 512 && text.find('\0') == std::string::npos &&
                      g_utf8_validate(text.data(), gssize(text.size()), nullptr);
    if (path && AutostartEntry::stateOf(AutostartEntry::text(text, "QXVell"), text) != AutostartEntry::State::Ours)
        __builtin_trap();
    return 0;
}
