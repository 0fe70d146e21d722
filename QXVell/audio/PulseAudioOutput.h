#pragma once
// A playback stream on the sound server for sound the program plays itself: interleaved float at
// the rate and channel count of what it plays, into the session's default output (PULSE_SINK names
// another one), with a small buffer so that what is written is heard soon. Every call gives up
// after kCallMs; the stream and the connection end when the output is destroyed.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "QXVell/audio/NativeAudioPlayer.h"

namespace qxvell {

class PulseAudioOutput : public SoundOutput {
public:
    static constexpr int64_t kCallMs = 2000;
    // The buffer the server is asked to keep filled, and how much must be there before it starts
    // playing (again, after running dry).
    static constexpr int64_t kTargetMs = 60;
    static constexpr int64_t kStartMs = 40;
    // What the server holds at most; more written is lost.
    static constexpr int64_t kMaxMs = 500;

    // An empty server address means the usual one (PULSE_SERVER, else the session's server).
    explicit PulseAudioOutput(std::string server = "");
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    bool open(int rate, int channels) override;
    bool write(std::span<const float> samples) override;
    // What waits in the stream, reckoned from what was written and when (the device's own latency
    // not counted).
    int64_t bufferedMs() override;
    std::string error() const override;

    struct Loop;

private:
    std::unique_ptr<Loop> loop_;
};

}  // namespace qxvell
