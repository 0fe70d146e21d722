// What a host sends into a live view session: the input's frames are sealed as the host's link
// seals them and read by the session's receive loop over an in-memory link, with the page's side
// recorded. The first byte picks the session: bit 0 an auxiliary screen, bit 1 the datagram path
// wired, bit 2 controlled (and the primary controlled device), bit 3 a file session. The loop must
// end when the bytes do, keep the session's state coherent, and hand every video and draw message
// to the page exactly once. Gamepad feedback reaches four local controllers: the pass after the
// loop may only ask for motor levels and colours of 0..255, and a light only of a ps
// controller.
#include <cstdlib>
#include <filesystem>

#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "fuzz/BufferStream.h"
#include "fuzz/SealedFrames.h"
#include "fuzz/FuzzHost.h"
#include "support/ScriptedPadSource.h"

using namespace qxvell;

namespace {

const Bytes kToHost(32, 3);
const Bytes kToViewer(32, 4);

std::shared_ptr<test::ScriptedPadSource> padSource() {
    static const auto source = [] {
        auto made = std::make_shared<test::ScriptedPadSource>();
        std::vector<PadReading> readings(4);
        for (size_t i = 0; i < readings.size(); ++i) {
            readings[i].id = int64_t(i) + 1;
            readings[i].ps = (i % 2) == 1;
        }
        made->setReadings(readings);
        return made;
    }();
    return source;
}

struct World : fuzz::HostWorld {
    World() : fuzz::HostWorld([](test::FakeHostPlatform::Answers& a) { a.padSource = padSource(); }) {}
};

World& world() { return fuzz::lastingWorld<World>(); }

struct Page : ViewSession::MediaSink {
    void media(uint8_t kind, const Bytes&) override {
        if (kind == Msg::video || kind == Msg::drawBatch || kind == Msg::drawVideo) ++frames;
    }
    int64_t frames = 0;
};

Bytes sealedFrames(ByteView input) { return fuzz::sealedFrames(input, kToViewer, kToHost); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    Viewer& viewer = *w.host->viewer();
    const ByteView input(data, size);
    if (input.empty()) return 0;
    const uint8_t flags = input[0];
    auto stream = std::make_shared<fuzz::BufferStream>(sealedFrames(input.subspan(1)));
    auto session = ViewSession::init(0, std::string(32, 'b'), (flags & 8) ? "file" : "view", JSON::Value::object(),
                                     (flags & 1) ? 1 : -1);
    session->link = Link::init(stream, "p2p", kToHost, kToViewer);
    auto page = std::make_shared<Page>();
    session->mediaSink = page;
    session->dgramWire.set((flags & 2) != 0);
    session->controlled = (flags & 4) != 0;
    session->config.set(JSON::Value::object({{"focus", true}, {"fps", 60}}));
    session->state = ViewSession::State::live;
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        viewer.primary = session->controlled ? session->peer : std::string();
    }
    session->receiveLoop(viewer);
    w.host->pads()->tick(0);
    for (const auto& e : padSource()->effects()) {
        if (e.a < 0 || e.a > 255 || e.b < 0 || e.b > 255 || e.c < 0 || e.c > 255) std::abort();
        if (e.light && e.id % 2 != 0) std::abort();  // ids 2 and 4 are the ps ones
    }
    padSource()->clearEffects();
    if (!session->welcome.get().isObject()) std::abort();
    if (session->frames.load() != page->frames) std::abort();
    const int64_t rtt = session->rttMs.load();
    if (rtt < -1 || rtt > int64_t(UINT32_MAX)) std::abort();
    if (session->controlBlocked.get() && session->controlled) std::abort();
    return 0;
}
