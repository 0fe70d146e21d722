#pragma once
// Reassembles draw tiles: messages cut into numbered datagram pieces with XOR parity over groups
// of k pieces. Collects pieces per message id, recovers one lost piece per parity group, hands
// out each complete message once, ignores late pieces of finished ids, and asks the sender for
// missing pieces through the `nack` callback on timers derived from the round-trip time.
// "now" comes from the caller, so the timers run without a real clock. One thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class DrawTiles {
public:
    struct Message {
        uint8_t generation = 0;
        uint32_t id = 0;
        Bytes bytes;
        bool last = false;
    };

    struct Pending {
        uint8_t generation = 0;
        int count = 0;  // 0 for a placeholder of an id not heard of yet
        int k = 0;
        std::map<int, Bytes> pieces;
        std::map<int, Bytes> parity;
        int64_t first = 0;
        int64_t asked = 0;
        int nacks = 0;
        bool last = false;
    };

    using Nack = std::function<void(uint32_t id, const std::vector<int>& missing)>;

    static constexpr size_t maxPayload = 1166;
    static constexpr int maxCount = 3604;
    static constexpr size_t maxSeen = 4096;
    static constexpr size_t maxPending = 128;

    DrawTiles() = default;

    std::optional<Message> receive(ByteView piece, int64_t now);
    void tick(int64_t now);
    void reset();

    double rtt = 40;
    Nack nack;

    const std::map<uint32_t, Pending>& pending() const { return pending_; }
    bool seen(uint32_t id) const { return seen_.count(id) != 0; }
    std::optional<uint32_t> high() const { return high_; }

private:
    void finish(uint32_t id);
    void callNack(uint32_t id, const std::vector<int>& missing, int times);
    static void recover(Pending& p);

    std::map<uint32_t, Pending> pending_;
    std::unordered_set<uint32_t> seen_;
    std::deque<uint32_t> order_;
    std::optional<uint32_t> high_;
};

}  // namespace qxvell
