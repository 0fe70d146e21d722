#include "QXVellCore/tunnels/Tunnels.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

namespace {

#ifdef QXVELL_DEV
std::optional<int64_t> envNumber(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return Data::parseDecimal(value);
}
#endif

}  // namespace

void TunSignal::fire() {
    std::lock_guard<std::mutex> guard(armedLock_);
    if (armed_) return;
    armed_ = true;
    sem_.release();
}

void TunSignal::wait(int64_t ms) {
    (void)sem_.try_acquire_for(std::chrono::milliseconds(std::max<int64_t>(ms, 0)));
    std::lock_guard<std::mutex> guard(armedLock_);
    armed_ = false;
}

TunChan::TunChan(int64_t serial, std::string tag, std::string proto, std::string host, int port,
                 std::shared_ptr<TunStat> stat)
    : serial(serial),
      tag(std::move(tag)),
      proto(std::move(proto)),
      host(std::move(host)),
      port(port),
      udpQ(this->proto == "udp" ? kUdpQueue : 1),
      stat(stat ? std::move(stat) : std::make_shared<TunStat>()),
      lastAt(Clock::ms()),
      openedAt(lastAt) {}

std::string Tunnels::cleanText(const std::string& text, size_t maxChars) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size() && chars < maxChars;) {
        const auto lead = uint8_t(text[i]);
        const size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const std::string one = text.substr(i, width);
        // U+0080..U+009F are the C1 controls, encoded C2 80..C2 9F.
        const bool control = (width == 1 && (lead < 0x20 || lead == 0x7F)) ||
                             (width == 2 && lead == 0xC2 && one.size() == 2 && uint8_t(one[1]) < 0xA0);
        out += control ? " " : one;
        i += width;
        ++chars;
    }
    return out;
}

std::string TunChan::target() const {
    std::string name = proto;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return name + " " + host + ":" + std::to_string(port);
}

bool TunChan::ownedBy(const Link* link) const {
    auto current = owner.lock();
    return current && current.get() == link;
}

Tunnels::Tunnels(VellHost& host) : host_(host) {
    host_.journal().add("Tunnels.init");
#ifdef QXVELL_DEV
    if (host_.config().dev) {
        if (auto idle = envNumber("QXVELL_TUN_UDP_IDLE_MS")) udpIdleMs = std::clamp(*idle, kUdpIdleMinMs, kUdpIdleMaxMs);
        const char* off = std::getenv("QXVELL_CAPS_OFF");
        if (off && std::string(off).find("tunnel1") != std::string::npos) agentOff = true;
    }
#endif
}

void Tunnels::stop() {
    host_.journal().add("Tunnels.stop");
    std::vector<std::shared_ptr<TunChan>> listed;
    std::vector<Flush> flushing;
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
        listed = chans;
        flushing.swap(flushes_);
    }
    // Nothing of the host outlives its stop, so sockets still draining after a graceful close go too.
    for (auto& pending : flushing) {
        if (auto socket = pending.socket.lock()) socket->close();
    }
    const EndHook hook = endHook();
    for (auto& chan : listed) {
        bool wasLive = false;
        Notice notice;
        {
            std::lock_guard<std::mutex> guard(lock);
            wasLive = closeLocked(*chan, "", false);
            if (chan->hasOwner()) notice.link = chan->link;
            notice.id = chan->id;
            notice.tag = chan->tag;
        }
        if (!wasLive) continue;
        TunNet::sendClose(notice.link.get(), notice.id, "");
        if (hook) hook(notice.tag, "");
    }
}

JSON::Value Tunnels::stats() {
    std::lock_guard<std::mutex> guard(lock);
    JSON::Value list = JSON::Value::array();
    for (const auto& chan : chans) {
        list.push(JSON::Value::object({{"owner", chan->ownerName},
                                       {"id", chan->id},
                                       {"tag", chan->tag},
                                       {"proto", chan->proto},
                                       {"host", chan->host},
                                       {"port", chan->port},
                                       {"key", chan->key},
                                       {"agent", chan->agent},
                                       {"ready", chan->ready},
                                       {"unacked", chan->unacked},
                                       {"pend", int64_t(chan->pend.size())},
                                       {"up", chan->up},
                                       {"down", chan->down},
                                       {"dropped", chan->dropped}}));
    }
    return JSON::Value::object({{"chans", list},
                                {"opened", openedCount},
                                {"closed", closedCount},
                                {"agent", JSON::Value::object({{"conns", agentStat->conns},
                                                               {"bytesIn", agentStat->bytesIn},
                                                               {"bytesOut", agentStat->bytesOut},
                                                               {"opened", agentStat->opened}})},
                                {"udpIdleMs", udpIdleMs}});
}

void Tunnels::handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body) {
    if (agentOff.load()) return;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        link = session.link;
    }
    if (!link) return;
    if (kind == Msg::tunnelOpen) {
        if (body.empty()) return;
        if (auto request = JSON::parseObject(body)) agentOpen(session, link, *request);
        return;
    }
    dispatch(link, kind, body);
}

void Tunnels::handleViewerMessage(ViewSession& session, uint8_t kind, const Bytes& body) {
    auto link = session.link.get();
    if (!link) return;
    if (kind == Msg::tunnelOpen) {
        handleOpenReply(link, body);
        return;
    }
    dispatch(link, kind, body);
}

void Tunnels::dispatch(const std::shared_ptr<Link>& link, uint8_t kind, const Bytes& body) {
    switch (kind) {
        case Msg::tunnelData:
            handleData(link, body);
            return;
        case Msg::tunnelClose:
            handleClose(link, body);
            return;
        case Msg::tunnelAck:
            handleAck(link, body);
            return;
        default:
            return;
    }
}

std::shared_ptr<TunChan> Tunnels::findLocked(const Link* link, uint32_t id) {
    for (auto& chan : chans) {
        if (chan->id == id && chan->ownedBy(link)) return chan;
    }
    return nullptr;
}

void Tunnels::handleAck(const std::shared_ptr<Link>& link, ByteView payload) {
    if (payload.size() < 8) return;
    const uint32_t id = Data::readU32BE(payload, 0);
    const int64_t count = Data::readU32BE(payload, 4);
    std::lock_guard<std::mutex> guard(lock);
    auto chan = findLocked(link.get(), id);
    if (!chan) return;
    chan->unacked = std::max<int64_t>(chan->unacked - count, 0);
    chan->ackGo.fire();
}

void Tunnels::handleOpenReply(const std::shared_ptr<Link>& link, ByteView payload) {
    if (payload.empty()) return;
    auto reply = JSON::parseObject(payload);
    if (!reply) return;
    int64_t id = JSON::int_(*reply, "id", 0);
    if (id < 1) id = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto chan = findLocked(link.get(), uint32_t(id));
        if (chan && !chan->reply && !chan->ready) {
            chan->reply = std::move(*reply);
            chan->replied.release();
            return;
        }
    }
    // A channel nobody waits for would stay open on the other side.
    if (JSON::bool_(*reply, "ok", false)) TunNet::sendClose(link.get(), uint32_t(id), "");
}

std::shared_ptr<TunChan> Tunnels::newChan(std::string tag, std::string proto, std::string host, int port,
                                          std::shared_ptr<TunStat> stat) {
    int64_t number = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        number = ++serial;
    }
    return std::make_shared<TunChan>(number, std::move(tag), std::move(proto), std::move(host), port, std::move(stat));
}

uint32_t Tunnels::allocateId() {
    std::lock_guard<std::mutex> guard(lock);
    nextId = nextId < kLastId ? nextId + 1 : 1;
    return nextId;
}

bool Tunnels::closeLocked(TunChan& chan, const std::string& reason, bool graceful) {
    if (!chan.live) return false;
    chan.live = false;
    std::erase_if(chans, [&](const std::shared_ptr<TunChan>& listed) { return listed.get() == &chan; });
    chan.why = reason;
    chan.flush = graceful && chan.proto == "tcp" && chan.ready;
    if (chan.ready) {
        chan.stat->conns -= 1;
        closedCount += 1;
    }
    if (chan.proto == "udp") {
        std::lock_guard<std::mutex> guard(chan.udpQ.mutex);
        chan.udpQ.shut = true;
        chan.udpQ.items.clear();
        chan.udpQ.cond.notify_all();
    }
    if (chan.flush) {
        // The writer closes the socket once it drained `pend`; this is the limit for a stuck one.
        flushes_.push_back({Clock::ms() + kFlushMs, chan.tcp});
    } else {
        if (chan.tcp) chan.tcp->close();
        if (chan.ownUdp && chan.udp) chan.udp->close();
    }
    chan.pendGo.fire();
    chan.ackGo.fire();
    return true;
}

void Tunnels::handleClose(const std::shared_ptr<Link>& link, ByteView payload) {
    if (payload.size() < 4) return;
    const uint32_t id = Data::readU32BE(payload, 0);
    std::string reason;
    if (payload.size() >= 5) {
        if (auto body = JSON::parseObject(payload.subspan(4))) reason = cleanText(JSON::string(*body, "error", ""), kReasonChars);
    }
    bool wasLive = false;
    std::string tag;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto chan = findLocked(link.get(), id);
        if (!chan) return;
        wasLive = closeLocked(*chan, reason, true);
        tag = chan->tag;
    }
    if (!wasLive) return;
    if (auto hook = endHook()) hook(tag, reason);
}

size_t Tunnels::closeWhere(const std::function<bool(const TunChan&)>& match, const std::string& reason, bool notify) {
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto listed = chans;
        for (const auto& chan : listed) {
            if (!match(*chan)) continue;
            if (!closeLocked(*chan, reason, false)) continue;
            Notice notice;
            notice.tag = chan->tag;
            if (notify && chan->hasOwner()) {
                notice.link = chan->link;
                notice.id = chan->id;
            }
            notices.push_back(std::move(notice));
        }
    }
    announce(notices, reason);
    return notices.size();
}

void Tunnels::announce(const std::vector<Notice>& notices, const std::string& reason) {
    for (const auto& notice : notices) TunNet::sendClose(notice.link.get(), notice.id, reason);
    const EndHook hook = endHook();
    if (!hook) return;
    for (const auto& notice : notices) hook(notice.tag, reason);
}

size_t Tunnels::closeTag(const std::string& tag, const std::string& reason, bool notify) {
    return closeWhere([&](const TunChan& chan) { return chan.tag == tag; }, reason, notify);
}

size_t Tunnels::closeOwnedBy(const Link* owner, const std::string& reason, bool notify) {
    if (!owner) return 0;
    return closeWhere([&](const TunChan& chan) { return chan.ownedBy(owner); }, reason, notify);
}

size_t Tunnels::closeAgentChannels(const std::string& reason, bool notify) {
    return closeWhere([](const TunChan& chan) { return chan.agent && chan.hasOwner(); }, reason, notify);
}

void Tunnels::switchOffAgent(const std::string& reason) {
    const size_t closed = closeAgentChannels(reason, true);
    if (closed >= 1) Log::write("[端口映射] 关了本机的端口映射，断开 " + std::to_string(closed) + " 条");
}

void Tunnels::setOnEnd(EndHook hook) {
    std::lock_guard<std::mutex> guard(lock);
    onEnd_ = std::move(hook);
}

Tunnels::EndHook Tunnels::endHook() {
    std::lock_guard<std::mutex> guard(lock);
    return onEnd_;
}

void Tunnels::addForTesting(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link,
                            const std::string& ownerName, uint32_t id, bool ready) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (link) {
            chan->owner = link;
            chan->link = link;
            chan->ownerName = ownerName;
            chan->id = id;
        }
        chans.push_back(chan);
        if (ready) {
            chan->ready = true;
            chan->lastAt = Clock::ms();
            chan->stat->conns += 1;
            chan->stat->opened += 1;
            openedCount += 1;
        }
    }
    startSweeper();
}

void Tunnels::startSweeper() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running.load() || sweeping) return;
        sweeping = true;
    }
    if (host_.workers().start("tun-sweep", [this](std::stop_token stop) { sweepLoop(stop); })) return;
    std::lock_guard<std::mutex> guard(lock);
    sweeping = false;
    Log::write("[端口映射] 开不了 tun-sweep 线程");
}

void Tunnels::sweepLoop(const std::stop_token& stop) {
    while (WorkerSet::pause(stop, kSweepMs)) {
        if (!sweep(Clock::ms())) return;
    }
    std::lock_guard<std::mutex> guard(lock);
    sweeping = false;
}

bool Tunnels::sweep(int64_t now) {
    std::vector<Notice> idle;
    std::vector<Notice> dead;
    std::vector<std::shared_ptr<TcpSocket>> flushed;
    bool agentLeft = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running.load()) {
            sweeping = false;
            return false;
        }
        const auto listed = chans;
        for (const auto& chan : listed) {
            if (chan->proto != "udp" || !chan->ready || now - chan->lastAt <= udpIdleMs) continue;
            if (closeLocked(*chan, "", false)) idle.push_back({chan->link, chan->id, chan->tag});
        }
        for (const auto& chan : listed) {
            if (!chan->live || !chan->hasOwner() || (chan->link && chan->link->isAlive())) continue;
            if (closeLocked(*chan, "连接断了", false)) dead.push_back({nullptr, 0, chan->tag});
        }
        agentLeft = std::any_of(chans.begin(), chans.end(), [](const auto& c) { return c->agent && c->hasOwner(); });
        std::erase_if(flushes_, [&](const Flush& pending) {
            if (pending.due > now && !pending.socket.expired()) return false;
            if (auto socket = pending.socket.lock()) flushed.push_back(socket);
            return true;
        });
    }
    for (auto& socket : flushed) socket->close();
    announce(idle, "");
    announce(dead, "连接断了");
    if (agentLeft && !host_.settings()->bool_("allowTunnel", true)) switchOffAgent("对方关掉了端口映射");
    return true;
}

}  // namespace qxvell
