#pragma once
// Silences the machine's own speakers while the owner listens from another device: mutes the
// default output, follows it when it changes, leaves it alone once somebody unmutes it by hand,
// and gives up for the rest of the run when muting silences the captured sound too (PulseAudio
// mutes in software on outputs without a mute control of their own, and a monitor then carries
// silence). While it keeps an output muted, a marker file names that output, so that a run that
// ended without unmuting is repaired by the next start.
//
// The outputs are reached through a MuteBackend; the sound server's one is made by forServer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

// The machine's outputs as the mute sees them. Device 0 is no device. Calls may block, each for
// a bounded time, and every failure is an answer (0, empty, none or false).
class MuteBackend {
public:
    virtual ~MuteBackend() = default;
    // The sound server can be asked at all.
    virtual bool answers() = 0;
    virtual uint32_t defaultOutput() = 0;
    // The device's settable mute switches.
    virtual std::vector<uint32_t> muteElements(uint32_t device) = 0;
    // One switch's state; none when it cannot be read.
    virtual std::optional<bool> muted(uint32_t device, uint32_t element) = 0;
    virtual bool setMuted(uint32_t device, uint32_t element, bool on) = 0;
    // Empty when unknown.
    virtual std::string name(uint32_t device) = 0;
    virtual std::string uid(uint32_t device) = 0;
    virtual std::vector<uint32_t> allDevices() = 0;
};

class PulseLocalMute {
public:
    enum class Muted { yes, no, unknown };

    struct Options {
        // The watch's period; 0 leaves watchTick to the caller.
        int64_t watchMs = 500;
        std::function<int64_t()> now;          // default Clock::ms
        std::function<int64_t()> lastAudible;  // default AACEncoder::lastAudibleMs
    };

    // A mute over the sound server at `server` (empty: the usual one), through one connection of
    // its own whose every call gives up after kCallDeadlineMs.
    static std::unique_ptr<PulseLocalMute> forServer(const std::string& server);
    static constexpr int64_t kCallDeadlineMs = 2000;

    explicit PulseLocalMute(std::unique_ptr<MuteBackend> backend);
    PulseLocalMute(std::unique_ptr<MuteBackend> backend, Options options);
    // Stops the watch; an output that is still muted stays so, and its marker with it.
    ~PulseLocalMute();
    PulseLocalMute(const PulseLocalMute&) = delete;
    PulseLocalMute& operator=(const PulseLocalMute&) = delete;

    // "off", "on", "kept", "cancelled", "broken", "unsupported" or "error".
    std::string set(bool on, const std::string& markerPath);
    // Unmutes the output a marker left by an earlier run names, and removes the marker.
    void restoreAtLaunch(const std::string& markerPath);
    void watchTick();
    // Never waits on a call in progress: answers as last seen while one runs.
    bool serverAnswers();

    Muted mutedState(uint32_t device, const std::vector<uint32_t>& elements);
    std::string deviceName(uint32_t device);

private:
    std::string stateText() const;
    int64_t now() const;
    int64_t lastAudible() const;
    void tick();
    void muteOutput(uint32_t device);
    void unmuteRecorded();
    void startWatch();
    void scheduleTick(uint64_t generation);
    void removeMarker() const;

    std::mutex lock_;  // guards everything below; every operation runs under it
    const std::unique_ptr<MuteBackend> backend_;
    const Options options_;
    uint64_t timer_ = 0;  // generation of the running watch; 0 = none
    uint64_t timers_ = 0;
    bool wanted_ = false;
    std::string marker_;
    uint32_t following_ = 0;
    std::vector<uint32_t> mutedElements_;
    std::string mutedUID_;
    bool kept_ = false;
    bool unsupported_ = false;
    bool cancelled_ = false;
    bool broken_ = false;
    bool error_ = false;
    int64_t mutedAt_ = 0;
    bool loudBefore_ = false;
    bool silenceChecked_ = false;
    std::atomic<bool> answers_{false};  // as last seen, read without lock_
    // Made by the first watch. Last: its worker ends before the fields its ticks touch go.
    std::unique_ptr<SerialQueue> timerQueue_;
};

}  // namespace qxvell
