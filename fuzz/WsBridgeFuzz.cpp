// The bridge's two readers of page bytes: the request target of an upgrade, and the messages a
// page sends on its channel. The input's first byte picks which: 0 a target, else the rest is a
// run of messages [length u8][bytes], each handed to the dispatch as the window that byte names,
// against live sessions in a viewer whose queues record what went out.
#include <cstdlib>
#include <filesystem>

#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "fuzz/FuzzHost.h"

using namespace qxvell;

namespace {

struct World : fuzz::HostWorld {
    std::vector<std::shared_ptr<ViewSession>> sessions;

    World() {
        {
            std::lock_guard<std::mutex> guard(host->screenWins()->lock);
            host->screenWins()->entries.push_back({"screen-1", std::string(32, 'b'), 0, 0, "显示屏 1", true});
        }
        auto& viewer = *host->viewer();
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        for (int i = 0; i < 3; ++i) {
            auto session = ViewSession::init(i, std::string(32, char('b' + i)), "view", JSON::Value::object(), i == 2 ? 0 : -1);
            session->queue = std::make_shared<SendQueue>();
            session->state = ViewSession::State::live;
            session->controlled = i != 1;
            viewer.sessions.push_back(session);
            sessions.push_back(session);
        }
    }
};

World& world() { return fuzz::lastingWorld<World>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const ByteView input(data, size);
    if (input.empty()) return 0;
    WsBridge& bridge = *w.host->ws();
    if (input[0] == 0) {
        const std::string target(input.begin() + 1, input.end());
        const auto name = WsBridge::windowFromPath(target, bridge.token);
        if (name && name->size() > 32) std::abort();
        const auto fixed = WsBridge::windowFromPath(target, std::string(64, 'a'));
        if (fixed && (!target.starts_with("/vell?token=" + std::string(64, 'a')) || fixed->size() > 32)) std::abort();
        return 0;
    }
    static const char* const names[] = {"", "screen-1", "term-1", "screen-2"};
    size_t at = 1;
    while (at < input.size()) {
        const size_t length = std::min<size_t>(input[at], input.size() - at - 1);
        const ByteView message = input.subspan(at + 1, length);
        bridge.dispatch(names[length % 4], message);
        at += 1 + length;
    }
    for (const auto& session : w.sessions) {
        while (auto item = session->queue->tryPop()) {
            if (item->empty()) std::abort();
        }
    }
    return 0;
}
