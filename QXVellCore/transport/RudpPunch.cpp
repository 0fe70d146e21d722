#include "QXVellCore/transport/RudpPunch.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "QXVellCore/transport/RudpWire.h"

namespace qxvell {

using namespace RudpWire;

namespace RudpPunch {

namespace {

std::mutex& leaseLock() {
    static std::mutex m;
    return m;
}
bool leaseFlag = false;

}  // namespace

std::optional<PeerReply> readPeerReply(ByteView m) {
    if (m.size() != kPunchBytes) return std::nullopt;
    PeerReply r;
    r.mode = m[51];
    if (r.mode > 4) return std::nullopt;
    const int port = Data::readU16BE(m, 56);
    if (port == 0) return std::nullopt;
    r.peer = RudpAddr::ipv4(Data::readU32BE(m, 52), port);
    r.step = int16_t(Data::readU16BE(m, 58));
    r.fanCount = Data::readU16BE(m, 60);
    return r;
}

int64_t sequenceStart(int port, int step) {
    constexpr int64_t span = 65536 - 1024;
    return ((int64_t(port) + step - 1024) % span + span) % span + 1024;
}

bool takeLease() {
    std::lock_guard<std::mutex> lock(leaseLock());
    if (leaseFlag) return false;
    leaseFlag = true;
    return true;
}

void releaseLease() {
    std::lock_guard<std::mutex> lock(leaseLock());
    leaseFlag = false;
}

bool leaseTaken() {
    std::lock_guard<std::mutex> lock(leaseLock());
    return leaseFlag;
}

}  // namespace RudpPunch

// ---------------------------------------------------------------------------------------------
// Taking the plan into a new connection, before anyone else can see it.

void RudpConn::applyPlan(const RudpPlan& plan, int64_t now) {
    if (plan.punchToken) {
        // The exchange with the probe servers drives the opening; the plan's own fan-out and
        // spray are not used, and the candidates get only the direct hellos.
        p2Original = candidates;
        p2Token = *plan.punchToken;
        for (const auto& t : plan.probes) {
            if (auto a = RudpAddr::parse(t)) p2Probes.push_back(*a);
        }
        return;
    }
    auto parseList = [](const std::vector<std::string>& texts, size_t cap) {
        std::vector<RudpAddr> list;
        for (const auto& t : texts) {
            if (list.size() >= cap) break;
            if (auto a = RudpAddr::parse(t)) list.push_back(*a);
        }
        return list;
    };
    spray = parseList(plan.spray, 4096);
    fanTo = parseList(plan.fanTo, 4);
    if (plan.fan > 0 && !fanTo.empty()) {
        fans = out->openFans(shared_from_this(), std::min(plan.fan, RudpPlan::kMaxFan));
        haveFans = true;
        fanCount = int(fans.size());
    }
    if (!spray.empty()) {
        int ticks;
        if (plan.sprayMs <= 0) {
            ticks = 200;
        } else if (plan.sprayMs > 10'000) {
            ticks = 1000;
        } else if (plan.sprayMs < 10) {
            ticks = 1;
        } else {
            ticks = plan.sprayMs / 10;
        }
        sprayGapUs = 10'000;
        sprayChunk = std::max(1, int((spray.size() + size_t(ticks) - 1) / size_t(ticks)));
        sprayPasses = std::clamp(plan.passes, 1, 4);
        sprayAt = now + 300'000;
    }
}

// ---------------------------------------------------------------------------------------------
// The connection's side of the exchange; every step runs with `mu` held.

bool RudpConn::punchRateAllows(int64_t now) {
    if (now - p2Window >= 1'000'000) {
        p2Window = now;
        p2WindowCount = 0;
    }
    if (p2WindowCount >= RudpPunch::kPerSecond || p2Sent >= RudpPunch::kInAll) return false;
    ++p2WindowCount;
    ++p2Sent;
    return true;
}

void RudpConn::sendPunchRequest(uint8_t kind, int64_t now) {
    if (!p2Base) return;
    const size_t probe = kind == kReceiptRequest ? size_t(p2Seq) : 0;
    if (probe >= p2Probes.size()) return;
    if (!punchRateAllows(now)) return;
    const auto m = buildPunchRequest(convKey, p2Token, kind, uint8_t(p2Round), uint8_t(p2Seq), p2Receipts);
    out->sendPacket(p2Base.get(), p2Probes[probe], ByteView(m.data(), m.size()));
}

void RudpConn::releasePunchLease(bool announce, int64_t now) {
    if (!p2Lease) return;
    if (announce) sendPunchRequest(kRelease, now);
    p2Lease = false;
    RudpPunch::releaseLease();
}

void RudpConn::restartPunchAssist(int64_t now) {
    if (!fans.empty()) out->dropFans(fans);
    fans = out->openFans(shared_from_this(), 1);
    haveFans = !fans.empty();
    p2Base = haveFans ? fans.front() : nullptr;
    if (p2Base) out->tuneFan(*p2Base);
    p2Stage = 1;
    p2Seq = 0;
    p2RunAt = now;
    candidates.clear();
    fanTo.clear();
    spray.clear();
    sprayAt = 0;
    havePeerNonce = false;
    p2Receipts.assign(4 * kReceiptBytes, 0);
    helloAt = now;
}

bool RudpConn::punchAssistStep(int64_t now) {
    if (now >= p2DirectAt) {
        p2DirectAt = now + RudpPunch::kDirectHelloUs;
        if (!p2Original.empty()) {
            buildHello(false, 0, now);
            p2Direct = true;
            for (const auto& a : p2Original) sendHello(a, 0, nullptr);
            p2Direct = false;
        }
    }
    if (!p2Lease) {
        if (!RudpPunch::takeLease()) {
            helloAt = p2DirectAt;
            return false;
        }
        p2Lease = true;
        restartPunchAssist(now);
    }
    const bool again = p2Round < RudpPunch::kMaxRestarts;
    if (p2Stage <= 3) {
        if (now - p2RunAt > RudpPunch::kRoundUs && again) {
            ++p2Round;
            restartPunchAssist(now);
        }
    } else if (p2Stage == 4) {
        if (p2Mode != 3 || now - p2RunAt < RudpPunch::kMode3RoundUs || !again) return true;
        ++p2Round;
        restartPunchAssist(now);
    }
    sendPunchRequest(p2Stage == 1 ? kReceiptRequest : p2Stage == 2 ? kRendezvousRequest : kReadyPoll, now);
    helloAt = now + RudpPunch::kPollUs;
    return false;
}

void RudpConn::handlePunchReply(const RudpAddr& from, const RudpFanRef& fan, ByteView bytes) {
    std::lock_guard<std::mutex> lock(mu);
    handlePunchReplyLocked(from, fan, bytes, RudpClock::nowUs());
}

void RudpConn::handlePunchReplyLocked(const RudpAddr& from, const RudpFanRef& fan, ByteView bytes, int64_t now) {
    if (state != RudpState::connecting || p2Token.empty() || !fan || fan != p2Base) return;
    const auto reply = checkPunchReply(bytes, convKey, p2Token, uint8_t(p2Round));
    if (!reply) return;
    const bool fromProbe0 = !p2Probes.empty() && from == p2Probes[0];
    switch (reply->kind) {
        case kReceiptReply: {
            if (p2Stage != 1 || reply->arg != p2Seq || size_t(p2Seq) >= p2Probes.size() ||
                !(from == p2Probes[size_t(p2Seq)])) {
                return;
            }
            std::copy_n(reply->body.begin(), kReceiptBytes, p2Receipts.begin() + kReceiptBytes * size_t(p2Seq));
            if (++p2Seq == 4) {
                p2Stage = 2;
                p2Seq = 0;
            }
            break;
        }
        case kPeerReply: {
            if (p2Stage != 2 || !fromProbe0) return;
            p2Mode = reply->arg;
            const auto peer = RudpPunch::readPeerReply(bytes);
            if (!peer) return;
            candidates = {peer->peer};
            if (peer->mode == 1) {
                auto more = out->openFans(shared_from_this(), std::min(peer->fanCount, RudpPunch::kMaxPeerFans));
                fanCount = int(more.size());
                fans = {p2Base};
                fans.insert(fans.end(), more.begin(), more.end());
                haveFans = true;
                fanTo = {peer->peer};
                buildHello(false, 0, now);
                for (const auto& f : fans) sendHello(peer->peer, 0, f.get());
            } else if (peer->mode == 2 || peer->mode == 4) {
                const std::string host = peer->peer.hostText();
                const std::vector<std::string> texts =
                    peer->step == 0
                        ? RudpPlan::sprayTargets(host, 0, 0, 0, 1024, 1024, 65535)
                        : RudpPlan::sprayTargets(host, RudpPunch::sequenceStart(peer->peer.port, peer->step),
                                                 peer->step, peer->mode == 4 ? 768 : 1024, 256, 1024, 65535);
                spray.clear();
                for (const auto& t : texts) {
                    if (auto a = RudpAddr::parse(t)) spray.push_back(*a);
                }
                sprayIdx = 0;
                sprayPass = 0;
                sprayPasses = 2;
                sprayChunk = 6;
                sprayGapUs = 10'000;
            }
            p2Stage = 3;
            break;
        }
        case kStartReply:
            if (p2Stage != 3 || !fromProbe0) return;
            p2Stage = 4;
            p2RunAt = now;
            helloRound = 100;
            if (!spray.empty()) sprayAt = now;
            break;
        case kRefusalReply:
            if (!fromProbe0) return;
            p2Stage = 5;
            appClosed = true;
            wakeAll();
            return;
        default: return;
    }
    helloAt = now;
    reschedule();
}

}  // namespace qxvell
