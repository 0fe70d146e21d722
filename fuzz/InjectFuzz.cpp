// A viewer's input batches through the X injector onto a recording sink: whatever arrives, a
// final release-everything record leaves no key or button down.
#include <memory>

#include "QXVell/input/X11Injector.h"
#include "support/RecordingInjectSink.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto sink = std::make_shared<test::RecordingInjectSink>();
    X11Injector injector(std::make_unique<test::SharedInjectSink>(sink));
    injector.setWheelSpeed(20 + data[0]);
    MonitorInfo monitor;
    monitor.platformId = 2;
    // The rest is batches: a length byte (in records) and up to that many records each.
    size_t at = 1;
    while (at < size) {
        const size_t records = data[at++] % 32;
        const size_t n = std::min(size - at, records * 12);
        injector.apply(ByteView(data + at, n), monitor);
        at += n;
        sink->clock += 7;
    }
    const uint8_t release[12] = {7};
    injector.apply(ByteView(release, sizeof release), monitor);
    if (!sink->keysDown.empty() || !sink->buttonsDown.empty() || !injector.holdsNothing()) __builtin_trap();
    return 0;
}
