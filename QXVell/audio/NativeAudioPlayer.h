#pragma once
// One window's sound played by the program instead of its page: the slot's sound packets are
// queued as they arrive, decoded with AAC on the player's own thread and handed to a sound output.
// Latency stays bounded: past a few packets waiting the oldest is dropped, and while more than
// kMaxBufferedMs of sound waits in the output a packet's sound is dropped rather than played late.
// The output drains at the rate sound arrives, so a backlog (a burst after a stall, the packets
// that came while the output opened) would otherwise stay as latency for good.
// An output that cannot open or breaks is tried again after a pause; until then sound is dropped.
//
// Threads: `submit` from the thread that received the packet (never blocks on the output);
// decoding and the output on "native-audio"; `stop` from any thread but the player's, and it joins
// (bounded by the output's own deadlines). The callbacks run on the player's thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

// Where decoded sound goes: the sound server, or a test's recorder. Used by one thread at a time;
// every call returns within the output's own deadline.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Ready for interleaved float samples of that rate and channel count; false (with `error`) when
    // it could not be.
    virtual bool open(int rate, int channels) = 0;
    // Hands the samples over without waiting for them to play; false when the output broke.
    virtual bool write(std::span<const float> samples) = 0;
    // How long sound written now would wait before it is heard, ms.
    virtual int64_t bufferedMs() = 0;
    // Why the last open or write failed.
    virtual std::string error() const = 0;
};

class NativeAudioPlayer {
public:
    // Packets waiting for the decoder beyond which the oldest is dropped (each about 43 ms).
    static constexpr size_t kMaxQueued = 4;
    // While more sound than this waits in the output, more is dropped: about two packets, so that
    // a packet up to one packet late still finds sound playing.
    static constexpr int64_t kMaxBufferedMs = 80;
    // A packet this long is no sound packet of ours.
    static constexpr size_t kMaxPacket = 65536;
    // Pauses before the output is tried again after it failed; the last repeats.
    static constexpr int64_t kRetryMs[] = {1000, 2000, 5000};

    using MakeOutput = std::function<std::unique_ptr<SoundOutput>()>;
    // Sound began to be heard (true), or the output failed (false, with why).
    using StateChanged = std::function<void(bool playing, const std::string& why)>;

    struct Environment {
        MakeOutput output;
        StateChanged stateChanged;
        // Clock::ms unless given.
        std::function<int64_t()> clockMs;
    };

    struct Counters {
        int64_t taken = 0;         // packets submitted
        int64_t queueDrops = 0;    // dropped waiting for the decoder
        int64_t behindDrops = 0;   // decoded, dropped as the output was too far behind
        int64_t outputDrops = 0;   // decoded while no output could be had
        int64_t undecoded = 0;     // packets that gave no sound
        int64_t written = 0;       // pieces of sound handed to the output
        int64_t opens = 0;         // outputs opened
    };

    // The player's thread runs from here on; none when the system would not start it (logged).
    static std::unique_ptr<NativeAudioPlayer> start(Environment environment);
    // Stops and joins.
    ~NativeAudioPlayer();
    NativeAudioPlayer(const NativeAudioPlayer&) = delete;
    NativeAudioPlayer& operator=(const NativeAudioPlayer&) = delete;

    // Queues one sound packet; false once stopped.
    bool submit(ByteView body);
    // Ends the thread after the packet in hand, closes the output and joins; the queue is dropped.
    void stop();
    Counters counters() const;

private:
    explicit NativeAudioPlayer(Environment environment);
    void run();
    void play(int rate, int channels, std::span<const float> samples);
    void failed(const std::string& why);

    Environment env_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Bytes> queue_;
    bool stopping_ = false;
    Counters counters_;
    // The player's thread only.
    std::unique_ptr<SoundOutput> output_;
    int rate_ = 0, channels_ = 0;
    int64_t retryAt_ = 0;
    size_t failures_ = 0;
    bool heard_ = false;
    std::mutex joinLock_;
    NamedThread thread_;
};

}  // namespace qxvell
