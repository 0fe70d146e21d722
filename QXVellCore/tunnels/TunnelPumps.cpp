// The pumps of a ready channel and the data they carry. A TCP channel has a reader (local socket
// to peer, at most 1 MiB unacknowledged) and a writer (peer to local socket, acknowledging every
// 64 KiB written); a UDP channel a sender (queue to peer) and, when it owns its socket, a receiver
// (socket to queue). Every wait is one 1000 ms slice, so a closed channel ends its pumps within a
// slice; the last pump (or the opener) to end lets the sockets go.
#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"

namespace qxvell {

namespace {

// Chunks given to one gathering write, well below the system's limit of an I/O vector.
constexpr size_t kWriteParts = 64;

}  // namespace

bool TunQueue::push(Bytes datagram) {
    std::lock_guard<std::mutex> guard(mutex);
    if (shut || items.size() >= capacity) return false;
    items.push_back(std::move(datagram));
    cond.notify_one();
    return true;
}

TunWait TunQueue::pop(int64_t ms, Bytes& datagram) {
    std::unique_lock<std::mutex> guard(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
    while (items.empty()) {
        if (shut) return TunWait::closed;
        if (cond.wait_until(guard, deadline) == std::cv_status::timeout && items.empty()) {
            return shut ? TunWait::closed : TunWait::nothing;
        }
    }
    datagram = std::move(items.front());
    items.pop_front();
    return TunWait::item;
}

bool Tunnels::startChannel(const std::shared_ptr<TunChan>& chan) {
    std::vector<const char*> pumps;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!chan->live) return false;
        chan->ready = true;
        chan->lastAt = Clock::ms();
        if (chan->proto == "tcp") {
            pumps = {"tun-tcp-read", "tun-tcp-write"};
        } else {
            pumps = {"tun-udp-send"};
            if (chan->ownUdp) pumps.push_back("tun-udp-recv");
        }
        chan->parts += int64_t(pumps.size());
        chan->stat->conns += 1;
        chan->stat->opened += 1;
        openedCount += 1;
    }
    bool started = true;
    for (const char* name : pumps) {
        const std::string pump = name;
        const bool ok = host_.workers().start(pump, [this, chan, pump](std::stop_token stop) {
            if (pump == "tun-tcp-read") tcpReadLoop(stop, chan);
            if (pump == "tun-tcp-write") tcpWriteLoop(stop, chan);
            if (pump == "tun-udp-send") udpSendLoop(stop, chan);
            if (pump == "tun-udp-recv") udpRecvLoop(stop, chan);
        });
        if (ok) continue;
        started = false;
        releasePart(chan);
    }
    if (started) return true;
    Log::write("[端口映射] 开不了通道线程");
    bool wasLive = false;
    Notice notice;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasLive = closeLocked(*chan, "连接断了", false);
        notice = {chan->hasOwner() ? chan->link : nullptr, chan->id, chan->tag};
    }
    if (wasLive) announce({notice}, "连接断了");
    return false;
}

void Tunnels::releasePart(const std::shared_ptr<TunChan>& chan) {
    bool stillLive = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        chan->parts -= 1;
        if (chan->parts > 0) return;
        stillLive = chan->live;
    }
    if (stillLive) {
        bool wasLive = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            wasLive = closeLocked(*chan, "", false);
        }
        if (wasLive) announce({{nullptr, 0, chan->tag}}, "");
    }
    std::shared_ptr<TcpSocket> tcp;
    std::shared_ptr<TunUdp> udp;
    std::string summary;
    {
        std::lock_guard<std::mutex> guard(lock);
        tcp = std::move(chan->tcp);
        if (chan->ownUdp) udp = chan->udp;
        chan->udp.reset();
        chan->link.reset();
        if (chan->agent && chan->ready) {
            summary = "[端口映射] " + chan->who + " 关了 " + chan->target() + "（收到 " + std::to_string(chan->down) + " 字节，发回 " +
                      std::to_string(chan->up) + " 字节";
            if (chan->dropped > 0) summary += "，丢了 " + std::to_string(chan->dropped) + " 个数据报";
            if (!chan->why.empty()) summary += "；" + chan->why;
            summary += "）";
        }
    }
    if (tcp) tcp->close();
    if (udp) udp->close();
    if (!summary.empty()) Log::write(summary);
}

void Tunnels::endLocally(const std::shared_ptr<TunChan>& chan, bool tellPeer) {
    bool wasLive = false;
    Notice notice;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasLive = closeLocked(*chan, "", false);
        notice = {tellPeer && chan->hasOwner() ? chan->link : nullptr, chan->id, chan->tag};
    }
    if (wasLive) announce({notice}, "");
}

void Tunnels::tcpReadLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan) {
    Bytes header;
    std::shared_ptr<TcpSocket> tcp;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(lock);
        Data::appendU32BE(header, chan->id);
        tcp = chan->tcp;
        link = chan->link;
    }
    bool linkFailed = false;
    while (tcp && link && !stop.stop_requested()) {
        int64_t window = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!chan->live) break;
            window = kWindow - chan->unacked;
        }
        if (window <= 0) {
            chan->ackGo.wait(kSliceMs);
            continue;
        }
        auto data = tcp->read(std::min<size_t>(size_t(window), kReadMax), kSliceMs);
        if (!data) break;
        if (data->empty()) continue;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!chan->live) break;
            const auto n = int64_t(data->size());
            chan->unacked += n;
            chan->up += n;
            chan->lastAt = Clock::ms();
            chan->stat->bytesOut += n;
        }
        if (!link->send(Msg::tunnelData, header, *data)) {
            linkFailed = true;
            break;
        }
    }
    endLocally(chan, !linkFailed);
    releasePart(chan);
}

void Tunnels::tcpWriteLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan) {
    Bytes header;
    std::shared_ptr<TcpSocket> tcp;
    {
        std::lock_guard<std::mutex> guard(lock);
        Data::appendU32BE(header, chan->id);
        Data::appendU32BE(header, 0);
        tcp = chan->tcp;
    }
    bool failed = !tcp;
    std::vector<ByteView> parts;
    while (!failed && !stop.stop_requested()) {
        std::deque<Bytes> taken;
        size_t takenBytes = 0;
        bool live = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            live = chan->live;
            if (!chan->pend.empty() && (live || chan->flush)) {
                takenBytes = chan->pend.size();
                taken = chan->pend.take();
            }
        }
        if (takenBytes == 0) {
            if (!live) break;
            chan->pendGo.wait(kSliceMs);
            continue;
        }
        // One gathering write for what arrived in several messages.
        for (size_t at = 0; at < taken.size() && !failed; at += kWriteParts) {
            parts.clear();
            for (size_t i = at; i < std::min(taken.size(), at + kWriteParts); ++i) parts.emplace_back(taken[i]);
            failed = !tcp->writeParts(parts);
        }
        if (failed) break;
        int64_t ack = 0;
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto n = int64_t(takenBytes);
            chan->down += n;
            chan->consumed += n;
            chan->lastAt = Clock::ms();
            chan->stat->bytesIn += n;
            if (chan->consumed >= kAckStep && chan->live) {
                ack = std::exchange(chan->consumed, 0);
                link = chan->link;
            }
        }
        if (ack > 0 && link) {
            Data::writeU32BE(header, uint64_t(std::min<int64_t>(ack, 4294967295)), 4);
            link->send(Msg::tunnelAck, header, {});
        }
    }
    if (failed) endLocally(chan, true);
    if (tcp) tcp->close();
    releasePart(chan);
}

void Tunnels::udpSendLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan) {
    Bytes header;
    {
        std::lock_guard<std::mutex> guard(lock);
        Data::appendU32BE(header, chan->id);
    }
    bool linkFailed = false;
    while (!stop.stop_requested()) {
        Bytes datagram;
        const TunWait got = chan->udpQ.pop(kSliceMs, datagram);
        if (got == TunWait::closed) break;
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!chan->live) break;
            link = chan->link;
        }
        if (got == TunWait::nothing) continue;
        if (!link || !link->send(Msg::tunnelData, header, datagram)) {
            linkFailed = true;
            break;
        }
        std::lock_guard<std::mutex> guard(lock);
        const auto n = int64_t(datagram.size());
        chan->up += n;
        chan->stat->bytesOut += n;
        chan->lastAt = Clock::ms();
    }
    // The peer learns of a dead link on its own.
    if (linkFailed) endLocally(chan, false);
    releasePart(chan);
}

void Tunnels::udpRecvLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan) {
    std::shared_ptr<TunUdp> udp;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (chan->live) udp = chan->udp;
    }
    Bytes datagram;
    Bytes from;
    while (udp && !stop.stop_requested()) {
        const auto got = udp->receive(kSliceMs, datagram, from);
        if (got == TunUdp::Received::closed) break;
        std::lock_guard<std::mutex> guard(lock);
        if (!chan->live) break;
        if (got != TunUdp::Received::datagram) continue;
        std::lock_guard<std::mutex> queue(chan->udpQ.mutex);
        if (chan->udpQ.shut || chan->udpQ.items.size() >= chan->udpQ.capacity) {
            chan->dropped += 1;
        } else {
            chan->udpQ.items.push_back(datagram);
            chan->udpQ.cond.notify_one();
        }
    }
    endLocally(chan, true);
    releasePart(chan);
}

void Tunnels::handleData(const std::shared_ptr<Link>& link, ByteView payload) {
    if (payload.size() < 4) return;
    const uint32_t id = Data::readU32BE(payload, 0);
    const ByteView data = payload.subspan(4);
    bool overrun = false;
    std::string tag;
    // Copied before the lock: the link's reader serves every channel, and the others' pumps wait on
    // the lock while it is held.
    Bytes chunk(data.begin(), data.end());
    {
        std::lock_guard<std::mutex> guard(lock);
        auto chan = findLocked(link.get(), id);
        if (!chan) return;
        if (chan->proto == "tcp") {
            if (chan->pend.size() + data.size() > kPendMax) {
                overrun = closeLocked(*chan, "对方发得太快", false);
                tag = chan->tag;
            } else if (!data.empty()) {
                chan->pend.push(std::move(chunk));
                chan->pendGo.fire();
            }
        } else {
            if (chan->udp) {
                if (!chan->udpAddr.empty()) {
                    chan->udp->sendTo(data, chan->udpAddr);
                } else {
                    chan->udp->send(data);
                }
            }
            const auto n = int64_t(data.size());
            chan->down += n;
            chan->stat->bytesIn += n;
            chan->lastAt = Clock::ms();
        }
    }
    if (overrun) announce({{link, id, tag}}, "对方发得太快");
}

}  // namespace qxvell
