#pragma once
// Forwarding of local game controllers to a controlled device. Until it arrives nothing is polled.
#include <memory>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class VellHost;
class PadSource;

class Pads {
public:
    explicit Pads(VellHost& host);
    Pads(const Pads&) = delete;
    Pads& operator=(const Pads&) = delete;

    void start();
    JSON::Value status();
    // Rumble and light feedback of the controlled device for the local controllers.
    void handleFeedback(ByteView body);

    Locked<bool> running{false};
    // The local gamepad source; absent when the platform has none.
    const std::shared_ptr<PadSource> source;

private:
    VellHost& host_;
};

}  // namespace qxvell
