// A page's bridge message, as the relay hands it over: any text must parse to defaults or be
// refused, and the answers built from it must be scripts that hand back exactly what they were given.
#include <cstdlib>
#include <string>

#include "QXVell/shell/BridgeMessage.h"
#include "QXVell/shell/PageScripts.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KnownFiles* known = [] {
        auto* table = new KnownFiles();
        table->remember({"/nonexistent/qxvell-fuzz/a.txt", "/", "relative/b.txt"});
        return table;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto message = BridgeMessage::parse(text);
    if (!message) return 0;
    if (!message->args.isObject()) std::abort();
    const std::string reply = PageScripts::reply(message->id, message->args);
    if (reply.rfind("window.__ruelReply && window.__ruelReply(" + std::to_string(message->id) + ",", 0) != 0) std::abort();
    if (message->name == "filePaths") {
        for (const auto& ask : fileAsks(message->args)) {
            const std::string path = known->pathFor(ask.name, ask.size);
            if (!path.empty() && path.front() != '/') std::abort();
        }
    }
    (void)PageScripts::event("macos", message->name, message->args);
    return 0;
}
