// Opening channels: a controller's request checked and dialled on this host, and the operations
// the controlling side's port mappings open their channels with.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"

namespace qxvell {

namespace {

using TunNet::lower;
using TunNet::trimmed;
using TunNet::upper;

// Room enough for any valid target; a longer text from the peer is cut in log lines.
constexpr size_t kLogChars = 300;

void sendOpenReply(Link* link, int64_t id, const std::string& error) {
    if (!link) return;
    JSON::Value reply = error.empty() ? JSON::Value::object({{"id", id}, {"ok", true}})
                                      : JSON::Value::object({{"error", error}, {"id", id}, {"ok", false}});
    link->sendJSON(Msg::tunnelOpen, reply);
}

}  // namespace

std::string Tunnels::ownerDisplayName(AgentSession& session) {
    std::string name;
    std::string peer;
    bool guestLike = false;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        guestLike = session.guest || session.lan;
        name = session.guestName;
        peer = session.peer;
    }
    if (!guestLike) name = host_.account()->deviceField(peer, "name");
    name = cleanText(name, kLogChars);
    return name.empty() ? "控制端" : name;
}

void Tunnels::agentOpen(AgentSession& session, const std::shared_ptr<Link>& link, const JSON::Value& request) {
    bool guestLike = false;
    std::string sid;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        guestLike = session.guest || session.lan;
        sid = session.sid;
    }
    const std::string who = ownerDisplayName(session);
    const int64_t id = JSON::int_(request, "id", 0);
    const std::string proto = lower(JSON::string(request, "proto", "tcp"));
    std::string host = trimmed(JSON::string(request, "host", ""));
    if (host.empty()) host = "127.0.0.1";
    const int64_t port = JSON::int_(request, "port", 0);

    std::string refusal;
    if (guestLike) {
        refusal = "临时访客不能用端口映射";
    } else if (!host_.settings()->bool_("allowTunnel", true)) {
        refusal = "对方关掉了端口映射";
    } else if (!host_.agent()->controlAllowed()) {
        refusal = "对方没有开启允许被控";
    } else if (id < 1 || id > 4294967295) {
        refusal = "通道编号不对";
    } else if (proto != "tcp" && proto != "udp") {
        refusal = "不认识的协议";
    } else if (!TunNet::validHost(host)) {
        refusal = "目标地址不对";
    } else if (port < 1 || port > 65535) {
        refusal = "目标端口不对";
    }
    if (!refusal.empty()) {
        sendOpenReply(link.get(), id, refusal);
        if (guestLike || refusal == "对方关掉了端口映射") {
            Log::write("[端口映射] " + who + " 要开 " + cleanText(upper(proto), kLogChars) + " " +
                       cleanText(host, kLogChars) + ":" + std::to_string(port) + "，不给：" + refusal);
        }
        return;
    }

    auto chan = newChan("", proto, host, int(port), agentStat);
    chan->agent = true;
    chan->who = who;
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t onLink = 0;
        size_t bound = 0;
        for (const auto& listed : chans) {
            if (listed->ownedBy(link.get())) {
                ++onLink;
                if (listed->id == uint32_t(id)) refusal = "这个通道编号已经在用";
            }
            if (listed->hasOwner()) ++bound;
        }
        if (refusal.empty() && onLink >= kChannelsPerLink) refusal = "同时连接太多了（最多 64 条）";
        if (refusal.empty() && bound >= kChannelsTotal) refusal = "同时连接太多了";
        if (refusal.empty()) {
            chan->owner = link;
            chan->link = link;
            chan->ownerName = "a:" + sid;
            chan->id = uint32_t(id);
            chans.push_back(chan);
        }
    }
    if (!refusal.empty()) {
        sendOpenReply(link.get(), id, refusal);
        return;
    }
    startSweeper();
    if (host_.workers().start("tun-connect", [this, chan](std::stop_token stop) { connectLoop(stop, chan); })) return;
    Log::write("[端口映射] 开不了 tun-connect 线程");
    bool wasLive = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasLive = closeLocked(*chan, "连接断了", false);
    }
    if (wasLive) announce({{nullptr, 0, chan->tag}}, "连接断了");
    sendOpenReply(link.get(), id, "连接断了");
    releasePart(chan);
}

void Tunnels::connectLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan) {
    std::shared_ptr<TcpSocket> tcp;
    std::shared_ptr<TunUdp> udp;
    std::string error;
    if (chan->proto == "tcp") {
        auto dial = TunNet::dialTcp(chan->host, chan->port, kDialMs);
        tcp = dial.socket;
        error = dial.error;
    } else {
        auto dial = TunNet::dialUdp(chan->host, chan->port);
        udp = dial.socket;
        error = dial.error;
    }
    bool live = false;
    std::shared_ptr<Link> link;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        live = chan->live && !stop.stop_requested();
        if (live && error.empty()) {
            chan->tcp = tcp;
            chan->udp = udp;
            chan->ownUdp = udp != nullptr;
        }
        link = chan->link;
        id = chan->id;
    }
    if (!live) {
        if (tcp) tcp->close();
        if (udp) udp->close();
        releasePart(chan);
        return;
    }
    const std::string target = chan->target();
    if (!error.empty()) {
        bool wasLive = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            wasLive = closeLocked(*chan, error, false);
        }
        if (wasLive) announce({{nullptr, 0, chan->tag}}, error);
        sendOpenReply(link.get(), id, error);
        Log::write("[端口映射] " + chan->who + " 要开 " + target + "，没成：" + error);
        releasePart(chan);
        return;
    }
    sendOpenReply(link.get(), id, "");
    if (startChannel(chan)) Log::write("[端口映射] " + chan->who + " 开了 " + target);
    releasePart(chan);
}

void Tunnels::add(const std::shared_ptr<TunChan>& chan) {
    {
        std::lock_guard<std::mutex> guard(lock);
        chans.push_back(chan);
    }
    startSweeper();
}

bool Tunnels::attach(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link,
                     const std::string& ownerName, uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    if (!chan->live || !link) return false;
    const auto onLink = std::count_if(chans.begin(), chans.end(), [&](const auto& c) { return c->ownedBy(link.get()); });
    if (size_t(onLink) >= kChannelsPerLink) return false;
    const auto bound = std::count_if(chans.begin(), chans.end(), [](const auto& c) { return c->hasOwner(); });
    if (size_t(bound) >= kChannelsTotal) return false;
    chan->owner = link;
    chan->link = link;
    chan->ownerName = ownerName;
    chan->id = id;
    return true;
}

std::optional<JSON::Value> Tunnels::waitReply(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link,
                                              int64_t ms) {
    const int64_t deadline = Clock::ms() + ms;
    while (Clock::ms() < deadline) {
        if (chan->replied.try_acquire_for(std::chrono::milliseconds(100))) break;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!chan->live) break;
        }
        if (!link || !link->isAlive()) break;
    }
    std::lock_guard<std::mutex> guard(lock);
    return chan->reply;
}

std::optional<bool> Tunnels::deliverDatagram(const std::string& tag, const std::string& key, Bytes datagram) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = chans.rbegin(); it != chans.rend(); ++it) {
        auto& chan = *it;
        if (chan->tag != tag || chan->key != key || chan->proto != "udp") continue;
        if (!chan->live) return false;
        if (chan->udpQ.push(std::move(datagram))) return true;
        chan->dropped += 1;
        return false;
    }
    return std::nullopt;
}

size_t Tunnels::countTag(const std::string& tag) {
    std::lock_guard<std::mutex> guard(lock);
    return size_t(std::count_if(chans.begin(), chans.end(), [&](const auto& c) { return c->tag == tag; }));
}

size_t Tunnels::countOwnedBy(const Link* owner) {
    if (!owner) return 0;
    std::lock_guard<std::mutex> guard(lock);
    return size_t(std::count_if(chans.begin(), chans.end(),
                                [&](const auto& c) { return c->agent && c->live && c->ownedBy(owner); }));
}

}  // namespace qxvell
