#pragma once
// The host's native sound: which window plays which slot's sound itself, and the players that do.
// One per host, installed as its WebSocket bridge's native audio sink; the windows' page bridges
// start and end playing here. A window plays one slot at a time.
//
// Threads: `submit` from the viewer's receiving threads; `play` and `end` from the main thread
// (they never wait: a player that ends is stopped and joined on the coordinator's own queue, away
// from the main loop); the destructor stops and joins every player. The lock guards only the map
// and is never held while a player is called.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVell/audio/NativeAudioPlayer.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/viewer/NativeAudioSink.h"

namespace qxvell {

class NativeAudioCoordinator : public NativeAudioSink {
public:
    // Each player gets its own output from `output`.
    explicit NativeAudioCoordinator(NativeAudioPlayer::MakeOutput output);
    ~NativeAudioCoordinator() override;
    NativeAudioCoordinator(const NativeAudioCoordinator&) = delete;
    NativeAudioCoordinator& operator=(const NativeAudioCoordinator&) = delete;

    bool submit(const std::string& window, int64_t slot, ByteView body) override;

    // The window plays the slot's sound from now on (a player already playing it stays; one of
    // another slot ends). False when no player could be started.
    bool play(const std::string& window, int64_t slot, NativeAudioPlayer::StateChanged stateChanged);
    // The window's sound ends, if it played any.
    void end(const std::string& window);
    // The slot the window plays, or -1.
    int64_t playing(const std::string& window);
    // Tests: the counters of the window's player, if it has one.
    std::optional<NativeAudioPlayer::Counters> counters(const std::string& window);
    // Tests: returns once every player that ended so far has been joined.
    void waitForEndedForTesting();

private:
    struct Entry {
        int64_t slot = -1;
        std::shared_ptr<NativeAudioPlayer> player;
    };
    void retire(std::shared_ptr<NativeAudioPlayer> player);

    const NativeAudioPlayer::MakeOutput output_;
    std::mutex lock_;
    std::map<std::string, Entry> players_;
    // Declared last, so destroyed first: the players it still has to stop are joined with it.
    SerialQueue ender_{"sound-end"};
};

}  // namespace qxvell
