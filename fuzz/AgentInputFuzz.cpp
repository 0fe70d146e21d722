// A viewer's input batches as the host takes them: filtered, classed for merging, paced and
// routed to displays.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    const Bytes batch = Agent::filterInput(input);
    (void)Agent::inputMergeClass(batch);
    const MonitorInfo first{0, 0, 0, 1920, 1080, true, "a", 60, 1, false, ""};
    const MonitorInfo second{1, 1920, 0, 1280, 1024, false, "b", 60, 2, false, ""};
    size_t cut = 0;
    size_t total = 0;
    for (const auto& [offset, pause] : Agent::inputPacing(batch)) {
        if (offset < cut || offset > batch.size() || offset % 12 != 0 || (pause != 16 && pause != 40)) __builtin_trap();
        cut = offset;
    }
    for (const auto& stretch : Agent::routeInput(batch, first, {first, second})) total += stretch.records.size();
    if (total > batch.size()) __builtin_trap();
    return 0;
}
