#pragma once
// What the machine's speakers play, from the sound server: a record stream on the default
// output's monitor, 48 kHz stereo float, encoded to AAC groups for a packet sink. One capturer
// serves every viewer; the stream follows the default output when it changes, and a stream or
// server that goes away is tried again while a sink is set.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class PulseAudioCapture {
public:
    using Sink = std::function<void(ByteView group, uint32_t stamp)>;
    // How long start waits for the server and the stream.
    static constexpr int64_t kStartWaitMs = 5000;

    // An empty server address means the usual one (PULSE_SERVER, else the session's server).
    explicit PulseAudioCapture(std::string server = "");
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // True when capture runs after the call. A second start while running only swaps the sink;
    // the sink stays stored when the start fails.
    bool start(Sink sink);
    // Clears the sink and ends capture.
    void stop();
    bool running() const;

    struct Loop;

private:
    std::unique_ptr<Loop> loop_;
};

}  // namespace qxvell
