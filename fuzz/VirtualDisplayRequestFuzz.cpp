// A viewer's virtual-display request through the agent platform's argument handling into the
// display manager, on a stand-in server of 6400×1440: whatever the numbers, the server only ever
// sees a size within the limits, and a refused request leaves no monitor of ours behind.
#include <cstdlib>
#include <memory>
#include <string>

#include "QXVell/capture/X11VirtualDisplay.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "support/FakeVirtualBackend.h"

using namespace qxvell;

namespace {

struct Bench {
    std::shared_ptr<test::FakeVirtualBackend::World> world = std::make_shared<test::FakeVirtualBackend::World>();
    std::unique_ptr<X11VirtualDisplay> vdd;
    Bench() {
        world->maxW = 6400;
        world->maxH = 1440;
        world->monitors["A"] = {0, 0, 1920, 1080};
        world->monitors["B"] = {1920, 0, 1920, 1080};
        vdd = std::make_unique<X11VirtualDisplay>(std::make_unique<test::FakeVirtualBackend>(world), true,
                                                  [](const char*) -> std::optional<std::string> { return std::nullopt; });
    }
    std::optional<test::FakeVirtualBackend::Monitor> ours() {
        std::lock_guard<std::mutex> guard(world->lock);
        for (const auto& [name, m] : world->monitors)
            if (name.rfind(X11VirtualDisplay::kNamePrefix, 0) == 0) return m;
        return std::nullopt;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = [] {
        Log::setPath("/dev/null");
        return new Bench();
    }();
    const auto request = JSON::parseObject(ByteView(data, size));
    if (!request) return 0;
    X11VirtualDisplay& vdd = *bench->vdd;
    const bool had = vdd.active().has_value();
    const std::string error = vdd.create(*request);
    const auto state = vdd.active();
    const auto monitor = bench->ours();
    if (error.empty()) {
        if (!state || !monitor) __builtin_trap();
        if (state->width < 640 || state->width > 7680 || state->width % 2 || state->height < 480 ||
            state->height > 4320 || state->height % 2 || state->hz < 30 || state->hz > 120)
            __builtin_trap();
        if (monitor->w != state->width || monitor->h != state->height || monitor->x != 3840) __builtin_trap();
    } else if (!had && (state || monitor)) {
        __builtin_trap();
    }
    if (JSON::bool_(*request, "remove", false)) {
        vdd.remove();
        if (vdd.active() || bench->ours()) __builtin_trap();
    }
    return 0;
}
