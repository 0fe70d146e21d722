#pragma once
// Forwarding of up to four local game controllers to every controlled device that takes a
// gamepad, and the rumble and light those devices ask back. One worker, "pad-in", polls the
// controllers, keeps their slot table and hands the changes to the viewer as gamepad records.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class VellHost;
class PadSource;

class Pads {
public:
    // One known controller.
    struct Pad {
        int64_t id = 0;
        int64_t index = 0;  // slot 0..3
        std::string name;
        bool ps = false;  // the ps layout (it has a light)
        PadReading now;
        bool sent = false;  // the hosts have it: records went out since forwarding started
        PadReading sent10;  // last sent as buttons and triggers
        PadReading sent11;  // last sent as sticks
        int64_t rumbleApplied = 0;  // large | small << 8
        int64_t lightApplied = -1;  // red | green << 8 | blue << 16; -1 none
    };
    // A change to apply to a local controller: rumble (large, small) or light (red, green, blue).
    struct Effect {
        enum class Kind { rumble, light } kind = Kind::rumble;
        int64_t pad = 0;  // the controller's id
        int64_t a = 0, b = 0, c = 0;
    };
    struct Targets {
        int64_t ready = 0;    // controlled main sessions whose host takes a gamepad
        int64_t missing = 0;  // the others whose host reports its gamepad driver missing
    };

    explicit Pads(VellHost& host);
    Pads(const Pads&) = delete;
    Pads& operator=(const Pads&) = delete;

    // Starts "pad-in" when there is a source and it is not running yet.
    void start();
    // The status object of the UI, with the settings as they are now.
    JSON::Value status();
    // Rumble and light feedback of the controlled device for the local controllers; applied at
    // the next pass.
    void handleFeedback(ByteView body);
    // One pass at `now` (ms): read the controllers, send what changed, apply feedback, publish the
    // status when it changed. True when a controller is known.
    bool tick(int64_t now);

    // The local gamepad source; absent when the platform has none (then nothing here runs).
    const std::shared_ptr<PadSource> source;

    // Guards every field below except `running`. Never held together with the viewer's lock.
    std::mutex lock;
    std::vector<Pad> pads;  // in the order they appeared
    bool sending = false;
    int64_t resendAt = 0;  // when every controller goes again in full
    Targets targets;
    bool targetsKnown = false;
    std::vector<int64_t> gone;  // removal records still to send: slot | 8 for a ps controller
    std::array<int64_t, 4> wantRumble{0, 0, 0, 0};
    std::array<int64_t, 4> wantLight{-1, -1, -1, -1};
    std::string statusSig;

    // "pad-in" should run; the host's stop clears it.
    Locked<bool> running{false};

private:
    void runLoop(const std::stop_token& stop);
    // The slot table after this pass's readings (under lock).
    void syncPads(const std::vector<PadReading>& readings);
    // The records of this pass, back to back (under lock).
    Bytes buildRecords(bool active, int64_t ready, int64_t missing, int64_t now);
    // Rumble and light changes still to apply (under lock).
    std::vector<Effect> collectEffects(bool rumbleOn);
    JSON::Value statusJSON(bool forward, bool rumble) const;

    VellHost& host_;
};

}  // namespace qxvell
