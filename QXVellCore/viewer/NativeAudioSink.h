#pragma once
// Sound of the desktop application: plays a window's sound itself instead of its page, for the
// slot that window asked for.
#include <cstdint>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class NativeAudioSink {
public:
    virtual ~NativeAudioSink() = default;
    // One kind 23 body as the host sent it; true when a player of that window and slot took it (the
    // page then gets nothing of it), false when the page plays its own sound.
    virtual bool submit(const std::string& window, int64_t slot, ByteView body) = 0;
};

}  // namespace qxvell
