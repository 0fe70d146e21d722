#include "MediaPeer.h"

#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/link/VFrag.h"
#include "QXVellCore/transport/RudpConn.h"

namespace qxvell::test {

namespace {

constexpr size_t kKeptFrames = 128;
// The viewer sends each request twice as a datagram and once on the link; copies that arrive
// this close together are one request. A repeat of the same request comes no sooner than the
// receiver's slack (5 ms at least) after the first, so it is answered again.
constexpr int64_t kSameRequestMs = 4;
// A full send ring drains as the connection's window opens; wait for room this long at most.
constexpr int64_t kRoomWaitMs = 2000;

uint8_t fill(uint32_t number, size_t i) { return uint8_t(number * 31u + uint32_t(i) * 7u); }

}  // namespace

Bytes mediaFrame(uint32_t number, bool key, size_t size) {
    Bytes b;
    Data::appendU8(b, key ? 1 : 0);
    b.insert(b.end(), 5, 0);
    Data::appendU32BE(b, number * 3000u);
    Data::appendU32BE(b, number);
    for (size_t i = b.size(); i < size; ++i) b.push_back(fill(number, i));
    return b;
}

std::optional<uint32_t> mediaFrameNumber(ByteView body) {
    if (body.size() < 14) return std::nullopt;
    const uint32_t number = Data::readU32BE(body, 10);
    if (Data::readU32BE(body, 6) != number * 3000u) return std::nullopt;
    for (size_t i = 14; i < body.size(); ++i)
        if (body[i] != fill(number, i)) return std::nullopt;
    return number;
}

MediaPeer::MediaPeer(PeerLink& link, std::shared_ptr<RudpConn> conn, Options options)
    : link_(link), conn_(std::move(conn)), options_(options) {
    link_.setHandler([this](const Link::Message& m) {
        if (m.kind != Msg::nack && m.kind != Msg::frameLost && m.kind != Msg::keyRequest && m.kind != Msg::frameAck)
            return false;
        onRequest(m.kind, m.body, false);
        return true;
    });
    reader_ = NamedThread("media-peer", [this] { readDatagrams(); });
}

MediaPeer::~MediaPeer() {
    link_.setHandler(nullptr);
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    reader_.join();
}

bool MediaPeer::sendPayload(ByteView payload) {
    auto sealed = link_.sealDatagram(payload);
    if (!sealed) return false;
    const int64_t giveUpAt = Clock::ms() + kRoomWaitMs;
    for (;;) {
        const int queued = conn_->sendDatagram(Dgram::mediaChannel, *sealed);
        if (queued == 1) return true;
        if (queued < 0 || Clock::ms() >= giveUpAt) return false;
        {
            std::lock_guard<std::mutex> g(mu_);
            ++counts_.queueFull;
        }
        sleepMs(1);  // the sender backs off while its ring is full
    }
}

int MediaPeer::sendVideo(uint32_t number, const Bytes& body, bool key) {
    {
        std::lock_guard<std::mutex> g(mu_);
        kept_[number] = Kept{body, key};
        while (kept_.size() > kKeptFrames) kept_.erase(kept_.begin());
    }
    int queued = 0;
    for (const auto& fragment : VFrag::split(options_.epoch, number, body, key ? Dgram::flagKey : 0, options_.k,
                                             options_.pieceSize))
        queued += sendPayload(fragment) ? 1 : 0;
    return queued;
}

bool MediaPeer::sendAudio(ByteView body) {
    Bytes payload{Dgram::audio};
    Data::append(payload, body);
    return sendPayload(payload);
}

bool MediaPeer::sendCursor(uint16_t sequence, uint16_t x, uint16_t y) {
    return sendPayload(Dgram::cursorPayload(sequence, x, y));
}

bool MediaPeer::takeKeyDue() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(keyDue_, false);
}

MediaPeer::Counts MediaPeer::counts() {
    std::lock_guard<std::mutex> g(mu_);
    return counts_;
}

bool MediaPeer::waitFor(const std::function<bool(const Counts&)>& done, int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return done(counts_); });
}

void MediaPeer::onRequest(uint8_t kind, ByteView body, bool asDatagram) {
    if (kind == Msg::nack) {
        answerNack(body);
        if (asDatagram) {
            std::lock_guard<std::mutex> g(mu_);
            ++counts_.nackDatagrams;
        }
        cv_.notify_all();
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (kind == Msg::frameLost && body.size() >= 4) {
        const int64_t lost = Data::readU32BE(body, 0);
        ++counts_.frameLost;
        counts_.highestLost = std::max(counts_.highestLost, lost);
        keyDue_ = true;
    } else if (kind == Msg::keyRequest) {
        ++counts_.keyRequests;
        keyDue_ = true;
    } else if (kind == Msg::frameAck) {
        ++counts_.acks;
    }
    cv_.notify_all();
}

void MediaPeer::answerNack(ByteView body) {
    if (body.size() < 4) return;
    Kept frame;
    const uint32_t number = Data::readU32BE(body, 0);
    {
        std::lock_guard<std::mutex> g(mu_);
        const int64_t now = Clock::ms();
        const std::string request(body.begin(), body.end());
        auto seen = answeredAt_.find(request);
        if (seen != answeredAt_.end() && now - seen->second < kSameRequestMs) return;
        answeredAt_[request] = now;
        if (answeredAt_.size() > 4096) answeredAt_.clear();
        auto it = kept_.find(number);
        if (it == kept_.end()) return;
        frame = it->second;
        ++counts_.nacks;
    }
    // The pieces go out again exactly as first cut, without parity.
    std::vector<Bytes> data;
    for (auto& f : VFrag::split(options_.epoch, number, frame.body, frame.key ? Dgram::flagKey : 0, options_.k,
                                options_.pieceSize))
        if (!(f[10] & Dgram::flagParity)) data.push_back(std::move(f));
    std::vector<const Bytes*> wanted;
    if (body.size() == 4) {
        for (const auto& f : data) wanted.push_back(&f);
    } else {
        for (size_t off = 4; off + 2 <= body.size(); off += 2) {
            const uint16_t index = Data::readU16BE(body, off);
            if (index < data.size()) wanted.push_back(&data[index]);
        }
    }
    int sent = 0;
    for (const Bytes* f : wanted) sent += sendPayload(*f) ? 1 : 0;
    std::lock_guard<std::mutex> g(mu_);
    counts_.piecesResent += sent;
}

void MediaPeer::readDatagrams() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
        }
        RudpDgramRecv r = conn_->receiveDatagram(250);
        if (r.kind == RudpDgramRecv::Kind::closed) return;
        if (r.kind != RudpDgramRecv::Kind::dgram || r.channel != Dgram::mediaChannel) continue;
        auto payload = link_.openDatagram(r.data);
        if (!payload || payload->empty()) continue;
        const ByteView rest = ByteView(*payload).subspan(1);
        switch ((*payload)[0]) {
            case Dgram::nack: onRequest(Msg::nack, rest, true); break;
            case Dgram::frameLost: onRequest(Msg::frameLost, rest, true); break;
            case Dgram::frameAck: onRequest(Msg::frameAck, rest, true); break;
            default: break;
        }
    }
}

}  // namespace qxvell::test
