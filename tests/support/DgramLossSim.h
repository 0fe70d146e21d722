#pragma once
// A media sender of our own and a lossy one-way path, run against the video reassembler on a
// virtual clock: no sockets, no sleeps, the same result for the same seed. Shared by the loss
// test and the reassembler benchmark.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"
#include "QXVellCore/link/VFrag.h"

namespace qxvell::sim {

// A frame body as a link video message carries it: flags (bit 0 key), five bytes, the 32-bit
// timestamp, then the encoded frame; here the encoded frame starts with the frame number so the
// receiving side can tell which frame it got.
inline Bytes simFrame(uint32_t number, bool key, size_t size, std::mt19937& rng) {
    Bytes b;
    Data::appendU8(b, key ? 1 : 0);
    b.insert(b.end(), 5, 0);
    Data::appendU32BE(b, number * 3000u);
    Data::appendU32BE(b, number);
    while (b.size() < size) b.push_back(uint8_t(rng()));
    return b;
}

inline uint32_t simFrameNumber(const Bytes& body) { return Data::readU32BE(body, 10); }

// The sending side: cuts frames into fragments with parity, keeps recent frames to answer
// fragment requests, and makes the next frame a key frame when the receiver gave one up or
// asked for one.
class DgramSimSender {
public:
    DgramSimSender(uint32_t k, size_t pieceSize) : k_(k), pieceSize_(pieceSize) {}

    std::vector<Bytes> frame(uint32_t number, const Bytes& body, bool key) {
        keep_[number] = {body, key};
        while (keep_.size() > 64) keep_.erase(keep_.begin());
        return VFrag::split(epoch_, number, body, key ? Dgram::flagKey : 0, k_, pieceSize_);
    }

    // Data fragments to send again for one fragment request.
    std::vector<Bytes> answerNack(ByteView body) {
        std::vector<Bytes> out;
        if (body.size() < 4) return out;
        auto it = keep_.find(Data::readU32BE(body, 0));
        if (it == keep_.end()) return out;
        // Pieces go out again exactly as first sent (same group size), parity left out.
        std::vector<Bytes> all;
        for (auto& f : VFrag::split(epoch_, it->first, it->second.body, it->second.key ? Dgram::flagKey : 0, k_,
                                    pieceSize_))
            if (!(f[10] & Dgram::flagParity)) all.push_back(std::move(f));
        if (body.size() == 4) return all;
        for (size_t off = 4; off + 2 <= body.size(); off += 2) {
            uint16_t i = Data::readU16BE(body, off);
            if (i < all.size()) out.push_back(all[i]);
        }
        return out;
    }

    void needKey() { keyDue_ = true; }
    bool takeKeyDue() { return std::exchange(keyDue_, false); }

private:
    struct Kept {
        Bytes body;
        bool key;
    };
    uint32_t epoch_ = 1;
    uint32_t k_;
    size_t pieceSize_;
    std::map<uint32_t, Kept> keep_;
    bool keyDue_ = false;
};

struct DgramLossSimConfig {
    int frames = 300;
    size_t frameBytes = 30000;
    uint32_t k = 4;
    double loss = 0.05;        // each datagram towards the viewer, retransmissions included
    int64_t oneWayMs = 15;
    int64_t frameEveryMs = 33;
    int piecesPerMs = 4;       // pacing of a frame's fragments
    unsigned seed = 1;
};

struct DgramLossSimResult {
    int sent = 0;
    int delivered = 0;
    bool inOrder = true;
    std::vector<int64_t> addedDelayMs;  // per delivered frame: beyond its unhindered arrival
    DgramReasm::Stats stats;
};

inline DgramLossSimResult runDgramLossSim(const DgramLossSimConfig& c) {
    std::mt19937 rng(c.seed);
    std::bernoulli_distribution drop(c.loss);
    DgramSimSender sender(c.k, Dgram::maxParityPiece);
    DgramReasm rx;
    rx.setRtt(double(2 * c.oneWayMs), double(2 * c.oneWayMs));

    std::multimap<int64_t, Bytes> toViewer;   // arrival time -> fragment
    std::multimap<int64_t, DgramReasm::Out> toSender;  // arrival time -> request (over the link: no loss)
    std::map<uint32_t, int64_t> cleanArrival;  // frame -> when its last fragment would arrive unhindered
    DgramLossSimResult r;
    std::optional<uint32_t> lastDelivered;

    auto send = [&](int64_t at, Bytes fragment) {
        if (!drop(rng)) toViewer.emplace(at + c.oneWayMs, std::move(fragment));
    };
    auto take = [&](std::vector<DgramReasm::Out> outs, int64_t now) {
        for (auto& o : outs) {
            if (o.kind == DgramReasm::Out::Kind::video) {
                uint32_t n = simFrameNumber(o.body);
                if (lastDelivered && n <= *lastDelivered) r.inOrder = false;
                lastDelivered = n;
                ++r.delivered;
                r.addedDelayMs.push_back(now - cleanArrival[n]);
            } else {
                toSender.emplace(now + c.oneWayMs, std::move(o));
            }
        }
    };

    int64_t end = c.frames * c.frameEveryMs + 1000;
    int64_t due = 0;
    for (int64_t now = 0; now <= end; ++now) {
        // Sender side: requests that have arrived, then the frame of this instant.
        for (auto it = toSender.begin(); it != toSender.end() && it->first <= now; it = toSender.erase(it)) {
            const auto& o = it->second;
            if (o.kind == DgramReasm::Out::Kind::nack) {
                int i = 0;
                for (auto& f : sender.answerNack(o.body)) send(now + i++ / c.piecesPerMs, std::move(f));
            } else {
                sender.needKey();
            }
        }
        if (now % c.frameEveryMs == 0 && r.sent < c.frames) {
            uint32_t number = uint32_t(r.sent);
            bool key = r.sent == 0 || sender.takeKeyDue();
            auto fragments = sender.frame(number, simFrame(number, key, c.frameBytes, rng), key);
            // Unhindered, the frame is whole when its last data piece arrives.
            size_t lastData = fragments.size() - 1;
            while (lastData > 0 && (fragments[lastData][10] & Dgram::flagParity)) --lastData;
            int64_t last = now + int64_t(lastData) / c.piecesPerMs;
            cleanArrival[number] = last + c.oneWayMs;
            for (size_t i = 0; i < fragments.size(); ++i)
                send(now + int64_t(i) / c.piecesPerMs, std::move(fragments[i]));
            ++r.sent;
        }
        // Viewer side, as its receive loop does it: a burst of arrivals, then the timers.
        bool arrived = false;
        for (auto it = toViewer.begin(); it != toViewer.end() && it->first <= now; it = toViewer.erase(it)) {
            take(rx.add(it->second, now, true), now);
            arrived = true;
        }
        if (arrived || now >= due) {
            take(rx.tick(now), now);
            due = rx.nextDue(now);
        }
    }
    r.stats = rx.stats();
    return r;
}

}  // namespace qxvell::sim
