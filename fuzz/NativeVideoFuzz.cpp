// A peer's video messages (kind-18 bodies, one per record) through a native video surface with a
// real libavcodec decoder: nothing the peer sends may crash the decoder path, and every packet the
// surface takes is acknowledged exactly once.
#include <cstdlib>
#include <map>
#include <mutex>

#include "FuzzInput.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVell/video/NativeVideoSurface.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::mutex lock;
    std::map<uint32_t, int> acks;
    int64_t now = 0;
    NativeVideoSurface::Environment env;
    env.clockMs = [&] { return now; };
    env.hostSeconds = [&] { return double(now) / 1000; };
    auto surface = NativeVideoSurface::create(
        0,
        [&](uint32_t stamp) {
            std::lock_guard<std::mutex> guard(lock);
            ++acks[stamp];
        },
        nullptr, nullptr, env);
    std::map<uint32_t, int> taken;
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        now += 16;
        if (surface->submit(*record)) ++taken[Data::readU32BE(*record, 6)];
    }
    surface->waitForQueueForTesting();
    std::lock_guard<std::mutex> guard(lock);
    if (acks != taken) std::abort();
    return 0;
}
