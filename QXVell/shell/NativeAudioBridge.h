#pragma once
// A web view's native sound: answers its page's "nativeAudio" messages ({"slot", "on"}) by having
// the host's coordinator play that slot's sound for the page's window, or end it. One per web view
// host; main thread only. `teardown` ends the window's sound (the web view host calls it when its
// page navigates, crashes or its window closes). Nothing here waits for the sound server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class NativeAudioCoordinator;
class VellHost;

class NativeAudioBridge : public WebHost::AudioBridge {
public:
    // Runs on the player's thread when the slot's sound began to be heard, or could not be.
    using OnState = std::function<void(int64_t slot, bool playing, const std::string& why)>;

    // The host's coordinator: the one already installed as its WebSocket bridge's native audio
    // sink, else a new one on the sound server, installed there.
    static std::shared_ptr<NativeAudioCoordinator> install(VellHost& host);

    NativeAudioBridge(std::shared_ptr<NativeAudioCoordinator> coordinator, OnState onState);
    ~NativeAudioBridge() override;
    NativeAudioBridge(const NativeAudioBridge&) = delete;
    NativeAudioBridge& operator=(const NativeAudioBridge&) = delete;

    // {"supported": true, "slot": the slot played now, or -1}.
    std::optional<JSON::Value> handle(const JSON::Value& args) override;
    void teardown() override;

private:
    const std::shared_ptr<NativeAudioCoordinator> coordinator_;
    const OnState onState_;
    std::string windowName_;
    bool started_ = false;
};

}  // namespace qxvell
