#include "QXVell/video/NativeVideoCoordinator.h"

#include "QXVell/video/NativeVideoSurface.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace {
constexpr uint8_t kDrawBatch = 120, kDrawVideo = 128;
}

std::shared_ptr<NativeVideoCoordinator> NativeVideoCoordinator::install(VellHost& host) {
    WsBridge& ws = *host.ws();
    if (auto existing = std::dynamic_pointer_cast<NativeVideoCoordinator>(ws.nativeVideo.get())) return existing;
    auto made = std::make_shared<NativeVideoCoordinator>();
    ws.nativeVideo.set(made);
    return made;
}

std::shared_ptr<NativeVideoSurface> NativeVideoCoordinator::find(const std::string& window, int64_t slot) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = surfaces_.find({window, slot});
    return found == surfaces_.end() ? nullptr : found->second;
}

bool NativeVideoCoordinator::submit(const std::string& window, int64_t slot, ByteView body) {
    auto surface = find(window, slot);
    return surface && surface->submit(body);
}

void NativeVideoCoordinator::setState(const std::string& window, int64_t slot, uint8_t kind, ByteView) {
    if (kind != kDrawBatch && kind != kDrawVideo) return;
    if (auto surface = find(window, slot)) surface->enterDrawMode();
}

std::optional<JSON::Value> NativeVideoCoordinator::stats(const std::string& window, int64_t slot) {
    auto surface = find(window, slot);
    if (!surface) return std::nullopt;
    return surface->stats();
}

void NativeVideoCoordinator::attach(const std::string& window, int64_t slot, std::shared_ptr<NativeVideoSurface> surface) {
    std::shared_ptr<NativeVideoSurface> replaced;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto& entry = surfaces_[{window, slot}];
        replaced = std::exchange(entry, std::move(surface));
    }
}

bool NativeVideoCoordinator::detach(const std::string& window, int64_t slot, const NativeVideoSurface* surface) {
    std::shared_ptr<NativeVideoSurface> removed;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = surfaces_.find({window, slot});
    if (found == surfaces_.end() || found->second.get() != surface) return false;
    removed = std::move(found->second);
    surfaces_.erase(found);
    return true;
}

}  // namespace qxvell
