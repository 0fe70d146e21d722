// Clipboard messages (kinds 64 to 68) with any body, into a live view session's receive loop and
// into the host's dispatcher for a viewer's session, both over the in-memory clipboard of the
// fake platform. The first byte sets the scene: bit 0 the viewer controls the host, bit 1 that
// host is the primary device, bit 2 it lists every "clip" token (else "clip1" and "clip2"), bit 3
// the platform holds promises, bit 4 the controller on the host controls it, bits 5 and 6 the
// local clipboard (none, text, image, files). Then records: a kind byte (64 plus the byte modulo
// 5), a 16-bit big-endian length and the body. Whatever reaches the clipboard stays in the limits;
// a viewer that does not control takes nothing from its host.
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "fuzz/BufferStream.h"
#include "fuzz/FuzzHost.h"
#include "fuzz/SealedFrames.h"

using namespace qxvell;

namespace {

const Bytes kToHost(32, 3);
const Bytes kToViewer(32, 4);
const std::string kHostPeer(32, 'b');
const std::string kViewerPeer(32, 'a');

using World = fuzz::HostWorld;

World& world() { return fuzz::lastingWorld<World>(); }

struct Record {
    uint8_t kind;
    Bytes body;
};

std::vector<Record> records(ByteView input) {
    std::vector<Record> out;
    size_t at = 0;
    while (at + 3 <= input.size()) {
        const uint8_t kind = uint8_t(Msg::clipText + input[at] % 5);
        const size_t length = std::min<size_t>((size_t(input[at + 1]) << 8) | input[at + 2], input.size() - at - 3);
        out.push_back({kind, Bytes(input.begin() + at + 3, input.begin() + at + 3 + length)});
        at += 3 + length;
    }
    return out;
}

ClipContent localClipboard(uint8_t choice) {
    switch (choice & 3) {
        case 1: return ClipContent::ofText("local text");
        case 2: return ClipContent::ofImage(Bytes(16, 0x89));
        case 3: return ClipContent::ofFiles({"/tmp/qxvell-fuzz-none/a.txt"});
        default: return ClipContent::none();
    }
}

// What the clipboard was given keeps to the limits of its kind.
void checkWrites(test::FakeHostPlatform& platform) {
    for (const auto& call : platform.callsNamed("writeClipboardText")) {
        if (JSON::toString(call.args.at(0), "").empty()) std::abort();
    }
    for (const auto& call : platform.callsNamed("writeClipboardImage")) {
        const int64_t size = JSON::toInt(call.args.at(0), -1);
        if (size < int64_t(ClipSync::kImageMin) || size > int64_t(ClipSync::kImageMax)) std::abort();
    }
    for (const auto& call : platform.callsNamed("offerPromisedClipboard")) {
        const int64_t kind = JSON::toInt(call.args.at(0), -1);
        if (kind < 0 || kind > 3) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = world();
    VellHost& host = *w.host;
    auto& platform = *w.platform;
    const uint8_t flags = data[0];
    const auto messages = records(ByteView(data + 1, size - 1));
    platform.configure([&](auto& a) { a.supportsClipboardFiles = (flags & 8) != 0; });
    platform.copy(localClipboard(uint8_t(flags >> 5)));
    platform.clearRecords();

    // The viewer's side: the frames as the host's link seals them, read by the receive loop.
    Bytes plain;
    for (const auto& m : messages) {
        plain.push_back(m.kind);
        plain.push_back(uint8_t(m.body.size() >> 8));
        plain.push_back(uint8_t(m.body.size()));
        plain.insert(plain.end(), m.body.begin(), m.body.end());
    }
    Viewer& viewer = *host.viewer();
    auto stream = std::make_shared<fuzz::BufferStream>(fuzz::sealedFrames(plain, kToViewer, kToHost));
    auto session = ViewSession::init(0, kHostPeer, "view", JSON::Value::object(), -1);
    session->link = Link::init(stream, "lan", kToHost, kToViewer);
    JSON::Value caps = JSON::Value::array({"clip1", "clip2"});
    if (flags & 4) {
        caps.push("clip3");
        caps.push("clip4");
    }
    session->welcome.set(JSON::Value::object({{"caps", caps}}));
    session->controlled = (flags & 1) != 0;
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        viewer.primary = (flags & 2) ? kHostPeer : std::string(32, 'c');
    }
    session->state = ViewSession::State::live;
    session->receiveLoop(viewer);
    checkWrites(platform);
    if (!session->controlled) {
        for (const char* name : {"writeClipboardText", "writeClipboardImage", "offerPromisedClipboard"}) {
            if (!platform.callsNamed(name).empty()) std::abort();
        }
    }
    session->state = ViewSession::State::closed;
    host.clip()->dropDeferredForSession(*session);

    // The host's side: the same messages from a controller of this host.
    platform.clearRecords();
    auto agentSession = std::make_shared<AgentSession>("0123456789abcdef", kViewerPeer, "view", kToViewer, kToHost);
    agentSession->link = Link::init(std::make_shared<fuzz::BufferStream>(), "lan", kToViewer, kToHost);
    {
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        agentSession->state = AgentSession::State::live;
        agentSession->controlling = (flags & 16) != 0;
    }
    for (const auto& m : messages) host.agent()->dispatch(agentSession, m.kind, m.body);
    checkWrites(platform);
    {
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        agentSession->state = AgentSession::State::closed;
    }
    host.clip()->dropDeferredForSession(*agentSession);
    // As the agent ends a session: the tools forget its state, or their list of sessions grows
    // with every input.
    host.tools()->agentSessionEnded(*agentSession);
    // What this input recorded and put on the clipboard goes with it: left for the next input to
    // drop, it would leave this one with more allocations than frees, and libFuzzer would then
    // scan the whole heap for leaks.
    platform.clearRecords();
    platform.copy(ClipContent::none());
    return 0;
}
