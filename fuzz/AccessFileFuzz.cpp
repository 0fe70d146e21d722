// An arbitrary "access.json": read as the access block, shown as the status, and put through the
// upkeep's decision under every combination of its other inputs.
#include "QXVellCore/connect/Access.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto block = Access::readBlock(ByteView(data, size)).value_or(JSON::Value::object());
    (void)JSON::encode(Access::statusOf(block, true, true, "", "once"));
    for (const bool enabled : {false, true}) {
        for (const bool rotate : {false, true}) {
            for (const char* wanted : {"once", "1h", "1d", "forever"}) {
                for (const int64_t now : {int64_t(0), int64_t(1'800'000'000), INT64_MAX}) {
                    (void)Access::upkeepStep(block, rotate, 0, 1000, enabled, wanted, now);
                }
            }
        }
    }
    return 0;
}
