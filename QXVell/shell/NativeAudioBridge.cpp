#include "QXVell/shell/NativeAudioBridge.h"

#include "QXVell/audio/NativeAudioCoordinator.h"
#include "QXVell/audio/PulseAudioOutput.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

std::shared_ptr<NativeAudioCoordinator> NativeAudioBridge::install(VellHost& host) {
    WsBridge& ws = *host.ws();
    if (auto existing = std::dynamic_pointer_cast<NativeAudioCoordinator>(ws.nativeAudio.get())) return existing;
    auto made = std::make_shared<NativeAudioCoordinator>([] { return std::make_unique<PulseAudioOutput>(); });
    ws.nativeAudio.set(made);
    return made;
}

NativeAudioBridge::NativeAudioBridge(std::shared_ptr<NativeAudioCoordinator> coordinator, OnState onState)
    : coordinator_(std::move(coordinator)), onState_(std::move(onState)) {}

NativeAudioBridge::~NativeAudioBridge() { teardown(); }

void NativeAudioBridge::teardown() {
    if (!started_) return;
    started_ = false;
    coordinator_->end(windowName_);
}

std::optional<JSON::Value> NativeAudioBridge::handle(const JSON::Value& args) {
    std::string name = JSON::string(args, "windowId", "");
    if (name == "main") name.clear();
    if (name != windowName_) {
        teardown();
        windowName_ = name;
    }
    const int64_t slot = JSON::int_(args, "slot", -1);
    const bool on = JSON::bool_(args, "on", false) && slot >= 0 && slot <= 65535;
    if (!on) {
        teardown();
    } else {
        OnState onState = onState_;
        started_ = coordinator_->play(windowName_, slot, [onState, slot](bool playing, const std::string& why) {
            if (onState) onState(slot, playing, why);
        });
    }
    return JSON::Value::object({{"supported", true}, {"slot", started_ ? slot : int64_t(-1)}});
}

}  // namespace qxvell
