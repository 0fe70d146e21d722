// A peer's video messages (kind-18 bodies, one per record) through a native video surface with a
// real libavcodec decoder: nothing the peer sends may crash the decoder path, and every packet the
// surface takes is acknowledged exactly once. One surface serves the whole run, reset after each
// input to how it was made, so its queue thread starts once; a decoder it kept at the reset (flushed)
// serves an input whose parameter sets are the same bytes, which an opened one would have read alike.
#include <cstdlib>
#include <map>
#include <mutex>

#include "FuzzInput.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVell/video/NativeVideoSurface.h"

using namespace qxvell;

namespace {

struct World {
    std::mutex lock;
    std::map<uint32_t, int> acks;
    int64_t now = 0;
    std::shared_ptr<NativeVideoSurface> surface;

    World() {
        NativeVideoSurface::Environment env;
        env.clockMs = [this] { return now; };
        env.hostSeconds = [this] { return double(now) / 1000; };
        surface = NativeVideoSurface::create(
            0,
            [this](uint32_t stamp) {
                std::lock_guard<std::mutex> guard(lock);
                ++acks[stamp];
            },
            nullptr, nullptr, env);
    }
};

// Never destroyed: the surface's queue thread may still be parked when the fuzzer exits.
World& world() {
    static World* made = new World();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    w.now = 0;
    std::map<uint32_t, int> taken;
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        w.now += 16;
        if (w.surface->submit(*record)) ++taken[Data::readU32BE(*record, 6)];
    }
    // Once every packet taken has been handled: nothing of the input stays queued or counted, and
    // its decoder is flushed and kept for the next. One wait for the queue per input, which counts
    // on a busy machine.
    w.surface->reset();
    std::map<uint32_t, int> acks;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        acks.swap(w.acks);
    }
    if (acks != taken) std::abort();
    return 0;
}
