// Monitor EDID blocks come from the monitor and its driver: any bytes.
#include <cstddef>
#include <cstdint>

#include "QXVell/capture/Edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto name = qxvell::Edid::monitorName(qxvell::ByteView(data, size));
    if (name && name->size() > 13) __builtin_trap();
    auto identity = qxvell::Edid::identity(qxvell::ByteView(data, size));
    if (identity && identity->size() != 8 && identity->size() != 21) __builtin_trap();
    return 0;
}
