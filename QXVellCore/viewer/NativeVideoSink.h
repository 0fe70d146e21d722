#pragma once
// A native video surface of the desktop application: takes video frames for a window and slot
// instead of the page, and hears of the other media of that slot.
#include <cstdint>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class NativeVideoSink {
public:
    virtual ~NativeVideoSink() = default;
    // One kind 18 body as the host sent it; false when no surface of that window and slot takes it.
    virtual bool submit(const std::string& window, int64_t slot, ByteView body) = 0;
    virtual void setState(const std::string& window, int64_t slot, uint8_t kind, ByteView body) = 0;
    virtual std::optional<JSON::Value> stats(const std::string& window, int64_t slot) = 0;
};

}  // namespace qxvell
