#pragma once
// The calls a host made of its stand-in services, in order, for tests that check them. It can
// also play a stand-in that answers slowly: a call whose entry begins with a held prefix waits
// there until the hold is released or its time runs out.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"

namespace qxvell::test {

class RecordingJournal : public CallRecorder {
public:
    void record(const std::string& entry) override;
    std::vector<std::string> entries() const;
    void clear();

    // Calls whose entry begins with `prefix` wait up to `ms` before they go on.
    void hold(const std::string& prefix, int64_t ms);
    // Waits until a call began with `prefix` since the hold was set (it may still be held).
    bool waitForHeld(int64_t timeoutMs) const;
    // Calls that are waiting in a hold right now.
    int heldNow() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::string holdPrefix_;
    int64_t holdMs_ = 0;
    int heldCalls_ = 0;
    int heldNow_ = 0;
};

// The journal of a host made with a RecordingJournal.
RecordingJournal& journalOf(const VellHost& host);

}  // namespace qxvell::test
