#include "support/RecordingJournal.h"

#include <chrono>

namespace qxvell::test {

void RecordingJournal::record(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mu_);
    entries_.push_back(entry);
    if (holdPrefix_.empty() || entry.rfind(holdPrefix_, 0) != 0) return;
    ++heldCalls_;
    ++heldNow_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(holdMs_), [&] { return holdPrefix_.empty(); });
    --heldNow_;
    changed_.notify_all();
}

std::vector<std::string> RecordingJournal::entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

void RecordingJournal::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

void RecordingJournal::hold(const std::string& prefix, int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    holdPrefix_ = prefix;
    holdMs_ = ms;
    heldCalls_ = 0;
    changed_.notify_all();
}

bool RecordingJournal::waitForHeld(int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return heldCalls_ > 0; });
}

int RecordingJournal::heldNow() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heldNow_;
}

RecordingJournal& journalOf(const VellHost& host) {
    return static_cast<RecordingJournal&>(*host.journal().recorder());
}

}  // namespace qxvell::test
