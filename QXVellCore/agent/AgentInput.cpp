// Replaying a viewer's input on this host: filtering on the way in, merging pointer moves that
// piled up, pacing clicks, and routing absolute moves to the display they name.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr size_t kRecord = 12;
constexpr uint8_t kAbsoluteMove = 2;
constexpr uint8_t kRelativeMove = 3;
constexpr uint8_t kButton = 4;
constexpr uint8_t kPadA = 10;
constexpr uint8_t kPadB = 11;
constexpr int64_t kPressPauseMs = 16;
constexpr int64_t kReleasePauseMs = 40;
constexpr int64_t kQueueWaitMs = 1000;

bool isRoutedMove(ByteView batch, size_t at) {
    return batch[at] == kAbsoluteMove && Data::readU16BE(batch, at + 2) != 0;
}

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
    for (;;) {
        auto taken = queue.pop(kQueueWaitMs);
        if (!taken) {
            if (queue.isClosed() && queue.count() == 0) return;
            continue;
        }
        Bytes current = std::move(*taken);
        if (inputMergeClass(current) == 0) {
            applyInputBatch(current, *session);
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
                applyInputBatch(current, *session);
                current = std::move(*next);
            }
        }
        applyInputBatch(current, *session);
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
