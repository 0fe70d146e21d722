#include "QXVell/audio/NativeAudioCoordinator.h"

#include <utility>

namespace qxvell {

NativeAudioCoordinator::NativeAudioCoordinator(NativeAudioPlayer::MakeOutput output) : output_(std::move(output)) {}

NativeAudioCoordinator::~NativeAudioCoordinator() {
    std::map<std::string, Entry> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        all.swap(players_);
    }
    for (auto& [window, entry] : all) entry.player->stop();
}

bool NativeAudioCoordinator::submit(const std::string& window, int64_t slot, ByteView body) {
    std::shared_ptr<NativeAudioPlayer> player;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = players_.find(window);
        if (found == players_.end() || found->second.slot != slot) return false;
        player = found->second.player;
    }
    return player->submit(body);
}

bool NativeAudioCoordinator::play(const std::string& window, int64_t slot, NativeAudioPlayer::StateChanged stateChanged) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = players_.find(window);
        if (found != players_.end() && found->second.slot == slot) return true;
    }
    NativeAudioPlayer::Environment environment;
    environment.output = output_;
    environment.stateChanged = std::move(stateChanged);
    std::shared_ptr<NativeAudioPlayer> made = NativeAudioPlayer::start(std::move(environment));
    if (!made) return false;
    std::shared_ptr<NativeAudioPlayer> replaced;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Entry& entry = players_[window];
        replaced = std::exchange(entry.player, made);
        entry.slot = slot;
    }
    if (replaced) retire(std::move(replaced));
    return true;
}

void NativeAudioCoordinator::end(const std::string& window) {
    std::shared_ptr<NativeAudioPlayer> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = players_.find(window);
        if (found == players_.end()) return;
        ended = std::move(found->second.player);
        players_.erase(found);
    }
    retire(std::move(ended));
}

int64_t NativeAudioCoordinator::playing(const std::string& window) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = players_.find(window);
    return found == players_.end() ? -1 : found->second.slot;
}

std::optional<NativeAudioPlayer::Counters> NativeAudioCoordinator::counters(const std::string& window) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = players_.find(window);
    if (found == players_.end()) return std::nullopt;
    return found->second.player->counters();
}

void NativeAudioCoordinator::retire(std::shared_ptr<NativeAudioPlayer> player) {
    // Its thread may be inside a call to the sound server: the wait for it is not the caller's.
    ender_.async([player = std::move(player)] { player->stop(); });
}

void NativeAudioCoordinator::waitForEndedForTesting() {
    ender_.sync([] {});
}

}  // namespace qxvell
