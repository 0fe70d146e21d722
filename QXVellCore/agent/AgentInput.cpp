// Replaying a viewer's input on this host: filtering on the way in, merging pointer moves that
// piled up, pacing clicks, and routing absolute moves to the display they name.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr size_t kRecord = 12;
constexpr uint8_t kAbsoluteMove = 2;
constexpr uint8_t kRelativeMove = 3;
constexpr uint8_t kButton = 4;
constexpr uint8_t kWheel = 5;
constexpr uint8_t kHorizontalWheel = 6;
constexpr uint8_t kText = 9;
constexpr uint8_t kPadA = 10;
constexpr uint8_t kPadB = 11;
constexpr int64_t kPressPauseMs = 16;
constexpr int64_t kReleasePauseMs = 40;
constexpr int64_t kQueueWaitMs = 1000;

bool isRoutedMove(ByteView batch, size_t at) {
    return batch[at] == kAbsoluteMove && Data::readU16BE(batch, at + 2) != 0;
}

template <typename Pick>
bool anyRecord(ByteView batch, Pick pick) {
    for (size_t at = 0; at + kRecord <= batch.size(); at += kRecord)
        if (pick(batch[at])) return true;
    return false;
}

// Text can take the host a long time to type (a character no key carries waits for a keycode to
// be free), and the pointer must not wait behind it. Batches with text, and everything that must
// stay in order with it (keys, clicks, the wheel), go through this lane, one at a time on a thread
// of their own; pointer moves go past it, unless a click or a wheel turn already waits in it, since
// those land where the pointer is when their turn comes.
class TextLane {
public:
    explicit TextLane(std::function<void(const Bytes&)> apply) : apply_(std::move(apply)) {}
    // What is queued is still typed, in order: the session's input ends as it always has.
    ~TextLane() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TextLane(const TextLane&) = delete;
    TextLane& operator=(const TextLane&) = delete;

    bool busy() {
        std::lock_guard<std::mutex> guard(mutex_);
        return running_ || !items_.empty();
    }
    // A click, a wheel turn or a move waits in the lane: later moves must not overtake it.
    bool holdsPointer() {
        std::lock_guard<std::mutex> guard(mutex_);
        return pointerItems_ > 0;
    }
    void push(Bytes batch) {
        const bool pointer = anyRecord(batch, [](uint8_t kind) {
            return kind == kButton || kind == kWheel || kind == kHorizontalWheel || kind == kAbsoluteMove ||
                   kind == kRelativeMove;
        });
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!thread_.joinable() && !failed_) {
                thread_ = NamedThread("input-text", [this] { run(); });
                if (!thread_.joinable()) {
                    failed_ = true;
                    Log::write("[被控] 开不了 input-text 线程：文字和键鼠按顺序一起注入");
                }
            }
            if (!failed_) {
                items_.push_back({std::move(batch), pointer});
                pointerItems_ += pointer ? 1 : 0;
                changed_.notify_all();
                return;
            }
        }
        apply_(batch);
    }

private:
    struct Item {
        Bytes batch;
        bool pointer = false;
    };

    void run() {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            changed_.wait(guard, [&] { return closing_ || !items_.empty(); });
            if (items_.empty()) return;
            Item item = std::move(items_.front());
            items_.pop_front();
            running_ = true;
            guard.unlock();
            apply_(item.batch);
            guard.lock();
            running_ = false;
            pointerItems_ -= item.pointer ? 1 : 0;
        }
    }

    const std::function<void(const Bytes&)> apply_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;  // under mutex_
    int pointerItems_ = 0;    // under mutex_
    bool running_ = false;    // under mutex_
    bool closing_ = false;    // under mutex_
    bool failed_ = false;     // under mutex_
    NamedThread thread_;      // started under mutex_, joined by the destructor
};

}  // namespace

Bytes Agent::filterInput(ByteView batch) {
    bool gamepad = false;
    for (size_t at = 0; at + kRecord <= batch.size(); at += kRecord) {
        if (batch[at] == kPadA || batch[at] == kPadB) gamepad = true;
    }
    if (!gamepad) return Bytes(batch.begin(), batch.end());
    Bytes kept;
    for (size_t at = 0; at + kRecord <= batch.size(); at += kRecord) {
        if (batch[at] != kPadA && batch[at] != kPadB) kept.insert(kept.end(), batch.begin() + at, batch.begin() + at + kRecord);
    }
    return kept;
}

int Agent::inputMergeClass(ByteView batch) {
    if (batch.size() != kRecord) return 0;
    if (batch[0] == kAbsoluteMove) return 1;
    if (batch[0] == kRelativeMove) return 2;
    return 0;
}

std::vector<std::pair<size_t, int64_t>> Agent::inputPacing(ByteView batch) {
    std::vector<std::pair<size_t, int64_t>> plan;
    const size_t whole = batch.size() / kRecord * kRecord;
    for (size_t at = 0; at < whole; at += kRecord) {
        if (at == 0 || batch[at] != kButton) continue;
        const size_t prev = at - kRecord;
        const bool pressed = batch[at + 1] & 1;
        const uint16_t code = Data::readU16BE(batch, at + 2);
        if (pressed) {
            const size_t next = at + kRecord;
            if (batch[prev] == kAbsoluteMove && next < whole && batch[next] == kButton && !(batch[next + 1] & 1) &&
                Data::readU16BE(batch, next + 2) == code) {
                plan.emplace_back(at, kPressPauseMs);
            }
        } else if (batch[prev] == kButton && (batch[prev + 1] & 1) && Data::readU16BE(batch, prev + 2) == code) {
            plan.emplace_back(at, kReleasePauseMs);
        }
    }
    return plan;
}

std::vector<Agent::InputStretch> Agent::routeInput(ByteView stretch, const MonitorInfo& target,
                                                   const std::vector<MonitorInfo>& monitors) {
    const size_t whole = stretch.size() / kRecord * kRecord;
    bool routed = false;
    for (size_t at = 0; at < whole; at += kRecord) routed = routed || isRoutedMove(stretch, at);
    if (!routed) return {InputStretch{target, Bytes(stretch.begin(), stretch.end())}};

    std::vector<InputStretch> out;
    for (size_t at = 0; at < whole; at += kRecord) {
        const MonitorInfo* destination = &target;
        if (isRoutedMove(stretch, at)) {
            const int64_t index = int64_t(Data::readU16BE(stretch, at + 2)) - 1;
            for (const auto& m : monitors) {
                if (m.index == index) {
                    destination = &m;
                    break;
                }
            }
        }
        if (out.empty() || !(out.back().monitor == *destination)) out.push_back({*destination, {}});
        out.back().records.insert(out.back().records.end(), stretch.begin() + at, stretch.begin() + at + kRecord);
    }
    return out;
}

void Agent::injectLoop(const std::shared_ptr<AgentSession>& session) {
    SendQueue& queue = session->inputQueue;
    TextLane lane([this, &session](const Bytes& batch) { applyInputBatch(batch, *session); });
    const auto apply = [&](Bytes batch) {
        const bool text = anyRecord(batch, [](uint8_t kind) { return kind == kText; });
        if (!text && !lane.busy()) {
            applyInputBatch(batch, *session);
        } else if (!text && inputMergeClass(batch) != 0 && !lane.holdsPointer()) {
            applyInputBatch(batch, *session);
        } else {
            lane.push(std::move(batch));
        }
    };
    for (;;) {
        auto taken = queue.pop(kQueueWaitMs);
        if (!taken) {
            if (queue.isClosed() && queue.count() == 0) return;
            continue;
        }
        Bytes current = std::move(*taken);
        if (inputMergeClass(current) == 0) {
            apply(std::move(current));
            continue;
        }
        while (queue.count() > 0) {
            auto next = queue.tryPop();
            if (!next) break;
            const int currentClass = inputMergeClass(current);
            const int nextClass = inputMergeClass(*next);
            if (currentClass == 1 && nextClass == 1) {
                current = std::move(*next);
            } else if (currentClass == 2 && nextClass == 2) {
                const uint32_t x = Data::readU32BE(current, 4) + Data::readU32BE(*next, 4);
                const uint32_t y = Data::readU32BE(current, 8) + Data::readU32BE(*next, 8);
                current = std::move(*next);
                Data::writeU32BE(current, x, 4);
                Data::writeU32BE(current, y, 8);
            } else {
                apply(std::move(current));
                current = std::move(*next);
            }
        }
        apply(std::move(current));
    }
}

void Agent::applyInputBatch(ByteView batch, AgentSession& session) {
    std::optional<MonitorInfo> target;
    {
        std::lock_guard<std::mutex> guard(session.streamLock);
        target = session.monitor;
    }
    if (!target) target = monitorAt(0);
    if (!target) return;
    if (session.inputDropped.exchange(false)) host.agentPlatform()->releaseHeldKeys();
    size_t cut = 0;
    for (const auto& [offset, pauseMs] : inputPacing(batch)) {
        if (offset > cut) injectInput(batch.subspan(cut, offset - cut), *target);
        cut = offset;
        sleepMs(pauseMs);
    }
    if (cut < batch.size()) injectInput(batch.subspan(cut), *target);
}

void Agent::injectInput(ByteView stretch, const MonitorInfo& target) {
    auto& platform = *host.agentPlatform();
    for (const auto& part : routeInput(stretch, target, monitors())) platform.inject(part.records, part.monitor);
}

}  // namespace qxvell
