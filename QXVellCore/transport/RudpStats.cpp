// The connection's counters as JSON and as a one-line summary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpConnShared.h"

namespace qxvell {

using namespace RudpWire;
using namespace rudpconn;

const char* RudpConn::stateName() const {
    switch (state) {
        case RudpState::connecting: return "connecting";
        case RudpState::open: return appClosed ? "closing" : "open";
        case RudpState::peerClosed: return "peer_closed";
        case RudpState::reset: return "reset";
        case RudpState::dead: return "dead";
        case RudpState::gone: return "closed";
    }
    return "closed";
}

std::string RudpConn::formatFixed(int decimals, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

bool RudpConn::peerIsPrivate() {
    std::lock_guard<std::mutex> lock(mu);
    return keyed && peerAddr.isPrivate();
}

namespace {

std::string ms(int64_t us, int decimals) { return RudpConn::formatFixed(decimals, double(us) / 1000.0); }

void jsonString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    out += '"';
}

// Builds an object whose members keep the order they were added in.
struct OrderedJson {
    std::string text = "{";
    void key(const char* k) {
        if (text.size() > 1) text += ',';
        jsonString(text, k);
        text += ':';
    }
    void num(const char* k, uint64_t v) { key(k), text += std::to_string(v); }
    void num(const char* k, int64_t v) { key(k), text += std::to_string(v); }
    void raw(const char* k, const std::string& v) { key(k), text += v; }
    void str(const char* k, const std::string& v) { key(k), jsonString(text, v); }
    void boolean(const char* k, bool v) { key(k), text += v ? "true" : "false"; }
    std::string done() { return text + "}"; }
};

}  // namespace

std::string RudpConn::statsJSON() {
    std::lock_guard<std::mutex> lock(mu);
    const double bw = maxBandwidth();
    uint64_t outOfOrder = 0;
    for (size_t i = 0; i < rangeStart.size(); ++i) outOfOrder += rangeEnd[i] - rangeStart[i];
    const bool dgUsable = datagramsUsable();
    OrderedJson j;
    j.str("state", stateName());
    j.str("peer", keyed ? peerAddr.text() : ":0");
    j.raw("rtt", ms(srtt, 3));
    j.raw("rttMin", ms(minRtt, 3));
    j.raw("rttVar", ms(rttvar, 3));
    j.raw("rto", ms(rto, 1));
    j.num("cwnd", cwnd);
    j.num("ssthresh", ssthresh == std::numeric_limits<int64_t>::max() ? int64_t(-1) : ssthresh);
    j.num("inflight", pipe);
    j.num("unacked", sndEnd - sndUna);
    j.num("sendBuffered", sndBufBytes);
    j.num("unsent", unsentIdx < segCount ? sndEnd - seg(unsentIdx)->seq : uint64_t(0));
    j.num("sendLimit", std::clamp<int64_t>(2 * cwnd, 32'768, 4'194'304));
    j.num("recvBuffered", rcvNxt - readPos);
    j.num("recvOutOfOrder", outOfOrder);
    j.num("peerWindow", sndWndRight > sndUna ? sndWndRight - sndUna : uint64_t(0));
    j.raw("rate", formatFixed(0, bw));
    j.num("sentPackets", sentPkts);
    j.num("sentBytes", sentBytes);
    j.num("recvPackets", recvPkts);
    j.num("recvBytes", recvBytes);
    j.num("retransPackets", retxPkts);
    j.num("retransBytes", retxBytes);
    j.num("lostPackets", lostPkts);
    j.num("dupPackets", dupPkts);
    j.num("dataSent", dataSent);
    j.num("dataRecv", dataRecv);
    j.num("badMac", badMac);
    j.num("replayed", replayed);
    j.num("malformed", bad);
    j.num("rtos", rtos);
    j.num("tailProbes", tlps);
    j.num("spuriousRetrans", spurious);
    j.num("congestionEvents", congestion);
    j.num("migrations", migrations);
    j.boolean("dgram", peerDgram);
    j.num("dgramMax", int64_t(dgUsable ? 1200 : 0));
    j.num("dgramSent", dgSent);
    j.num("dgramSentBytes", dgSentBytes);
    j.num("dgramAcked", dgAcked);
    j.num("dgramLost", dgLost);
    j.num("dgramLate", dgLate);
    j.num("dgramStale", dgStale);
    j.num("dgramFull", dgFull);
    j.num("dgramQueued", uint64_t(dgOut.count));
    j.num("dgramInflight", dgInFlight);
    j.num("dgramRecv", dgRecv);
    j.num("dgramRecvBytes", dgRecvBytes);
    j.num("dgramRecvDropped", dgRecvDropped);
    j.num("dgramRecvQueued", uint64_t(dgIn.count));
    j.num("dackSent", dackSent);
    j.num("dackRecv", dackRecv);
    j.raw("deliveryRate", formatFixed(0, bw));
    j.boolean("appLimited", appLimitedUntil != 0);
    j.raw("pacingRate", formatFixed(0, paceRate * 1'000'000.0));
    j.num("txFailed", out->txFailedCount());
    if (!p2Token.empty()) {
        OrderedJson p;
        p.num("round", int64_t(p2Round));
        p.num("stage", int64_t(p2Stage));
        p.num("strategy", int64_t(p2Mode));
        p.num("sent", p2Sent);
        p.num("received", hellosRecv);
        p.num("sockets", int64_t(std::max(fanCount, 1)));
        j.raw("punch2", p.done());
    }
    return j.done();
}

std::string RudpConn::statsText() {
    std::lock_guard<std::mutex> lock(mu);
    auto n = [](auto v) { return std::to_string(v); };
    auto kb = [](int64_t v) { return std::to_string(v / 1024); };
    const int64_t peerWindow = sndWndRight > sndUna ? int64_t(sndWndRight - sndUna) : 0;
    std::string t = stateName();
    t += " " + peerAddr.text();
    t += " rtt " + ms(srtt, 1);
    t += "ms（最小 " + ms(minRtt, 1);
    t += "）cwnd " + kb(cwnd);
    t += "KB 在途 " + kb(pipe);
    t += "KB 对方窗口 " + kb(peerWindow);
    t += "KB 待读 " + n(rcvNxt - readPos);
    t += "；流：发 " + n(dataSent);
    t += " / 收 " + n(dataRecv);
    t += " 字节；包：发 " + n(sentPkts);
    t += " / 收 " + n(recvPkts);
    t += "，重传 " + n(retxPkts);
    t += "，判丢 " + n(lostPkts);
    t += "，收到重复的 " + n(dupPkts);
    t += "，RTO " + n(rtos);
    t += "，尾部探测 " + n(tlps);
    t += "；丢掉：校验不过 " + n(badMac);
    t += "、重放 " + n(replayed);
    t += "、格式不对 " + n(bad);
    t += "；对方换地址 " + n(migrations);
    t += " 次";
    if (dgSent + dgRecv >= 1) {
        t += "；数据报：发 " + n(dgSent);
        t += " / 确认 " + n(dgAcked);
        t += " / 判丢 " + n(dgLost);
        t += " / 过时 " + n(dgStale);
        t += "，收 " + n(dgRecv);
        t += "（挤掉 " + n(dgRecvDropped);
        t += "）";
    }
    return t;
}

}  // namespace qxvell
