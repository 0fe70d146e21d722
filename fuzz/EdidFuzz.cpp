// Monitor EDID blocks come from the monitor and its driver: any bytes.
#include <cstddef>
#include <cstdint>

#include "QXVell/capture/Edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto name = qxvell::Edid::monitorName(qxvell::ByteView(data, size));
    if (name && name->size() > 13) __builtin_trap();
    return 0;
}
