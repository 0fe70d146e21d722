#pragma once
// The video reassembler of the datagram media path. It collects fragments into frames, delivers
// complete frames in order starting at a key frame, gives frames up after a deadline and asks
// the sender for missing pieces (NACK), tells it which frames were given up, and asks for a key
// frame when none comes. Media that arrives over the link is authoritative: the owner reports
// every link video and draw message, and datagram frames that the link overtook are dropped.
//
// Not thread-safe: the owner calls it under one lock. Every call takes "now" in milliseconds of
// the monotonic clock from the caller, so the timer paths run in tests without sleeping.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramFrame.h"

namespace qxvell {

class DgramReasm {
public:
    struct Stats {
        int64_t frames = 0, pieces = 0, dupPieces = 0, badPieces = 0, fec = 0, nacks = 0, nackPieces = 0,
                nackRepeats = 0, flosts = 0, keyAsks = 0, lost = 0, skipped = 0, stale = 0, oldEpoch = 0, late = 0,
                epochs = 0, streamFrames = 0, streamStale = 0, cleared = 0;
    };

    struct Out {
        enum class Kind { video, nack, flost, keyframe };
        Kind kind;
        Bytes body;  // frame bytes, NACK body, frame-lost body; empty for a key-frame request
        bool operator==(const Out&) const = default;
    };

    static constexpr int64_t maxWaitMs = 500;       // incomplete frame after its first fragment; flost repeat
    static constexpr int64_t keyAskMs = 2000;       // between key-frame requests
    static constexpr int64_t window = 256;          // frames
    static constexpr size_t maxNackPieces = 599;    // indices in one NACK
    static constexpr int64_t staleMs = 1000;        // staleness window, longest turnaround sample
    static constexpr int maxNacksPerFrame = 3;
    static constexpr double rttCapMs = 200;
    // The most memory the table may hold. Whatever a peer sends, the frames are kept within
    // `window` numbers of the newest one and within this many bytes; the oldest go first.
    static constexpr size_t maxHeldBytes = size_t(32) << 20;

    std::vector<Out> add(ByteView payload, int64_t now, bool defer);
    std::vector<Out> tick(int64_t now);
    int64_t nextDue(int64_t now) const;
    bool noteStreamFrame(uint32_t ts, bool key, int64_t now);
    void holdForStream(int64_t now);
    void setRtt(double rtt, double rttMin);
    JSON::Value statsDictionary() const;

    int64_t rttEstimateMs() const;
    int64_t slackMs() const;
    int64_t expireAfterMs() const;
    int64_t nackRetryMs() const;

    const Stats& stats() const { return stats_; }
    bool holding() const { return hold_.has_value(); }
    bool waitingKey() const { return !next_.has_value(); }
    size_t pending() const { return frames_.size(); }
    size_t heldBytes() const { return held_; }
    std::optional<int64_t> reference() const { return ref_; }

private:
    static constexpr int64_t farPast = -(int64_t(1) << 62);

    struct NackPlan {
        int64_t due;
        int64_t partialUntil;
        bool tail;
        std::vector<int> partial;
    };

    void newEpoch(uint32_t e, int64_t now);
    bool openFrame(int64_t n, int64_t now);
    void noteTurn(DgramFrame& f, int64_t now);
    int64_t dropThrough(int64_t n);
    void giveUpThrough(int64_t n, int64_t now);
    void placeFrame(int64_t n, int64_t now);
    std::map<int64_t, DgramFrame>::iterator eraseFrame(std::map<int64_t, DgramFrame>::iterator it);
    void clearFrames();
    void deliver(int64_t now, std::vector<Out>& out);
    void emit(int64_t number, int64_t now, std::vector<Out>& out);
    bool expire(int64_t now);
    void sendNacks(int64_t now, std::vector<Out>& out);
    void requestKey(int64_t now, std::vector<Out>& out);
    void reportLost(int64_t now, std::vector<Out>& out);
    void timeSteps(int64_t now, std::vector<Out>& out);
    int64_t expiresAt(const DgramFrame& f) const;
    NackPlan nackPlan(const DgramFrame& f, int64_t slack, int64_t retry) const;
    bool keyInTable() const;
    void stopOrder(int64_t now);

    Stats stats_;
    double rttMs_ = 0;
    double rttMinMs_ = 0;
    std::optional<uint32_t> epoch_;
    std::optional<int64_t> ref_;
    std::map<int64_t, DgramFrame> frames_;
    size_t held_ = 0;  // the frames' footprints
    int64_t floor_ = farPast;
    bool seenAny_ = false;
    int64_t low_ = 0;
    int64_t top_ = 0;
    std::optional<int64_t> next_;
    std::optional<int64_t> lost_;
    bool flostNow_ = false;
    bool flostSent_ = false;
    int64_t flostAt_ = 0;
    int64_t needSince_ = 0;
    int64_t keyAskAt_ = farPast;
    std::optional<uint32_t> hold_;
    std::optional<uint32_t> lastTs_;
    int64_t lastAt_ = 0;
    bool lastDgram_ = false;
    int64_t gap8_ = 0;
    std::optional<int64_t> lastNo_;
    int64_t lastPieceAt_ = 0;
    int64_t turn8_ = 0;
};

}  // namespace qxvell
