#include "QXVellCore/link/DgramRx.h"

#include <algorithm>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/RudpConn.h"

namespace qxvell {

namespace {
constexpr int64_t statsEveryMs = 250;
constexpr int burstMax = 64;
constexpr int64_t burstMs = 1;
}  // namespace

void DgramRx::mapVideo(std::vector<DgramReasm::Out> in, std::vector<Out>& out) {
    for (auto& o : in) {
        switch (o.kind) {
            case DgramReasm::Out::Kind::video:
                out.push_back({Out::Action::deliver, Msg::video, std::move(o.body)});
                break;
            case DgramReasm::Out::Kind::nack:
                out.push_back({Out::Action::send, Msg::nack, std::move(o.body)});
                break;
            case DgramReasm::Out::Kind::flost:
                out.push_back({Out::Action::send, Msg::frameLost, std::move(o.body)});
                break;
            case DgramReasm::Out::Kind::keyframe:
                out.push_back({Out::Action::send, Msg::keyRequest, {}});
                break;
        }
    }
}

std::vector<DgramRx::Out> DgramRx::receive(int channel, ByteView datagram, int64_t now, bool defer,
                                           const Opener& open) {
    ++stats.datagrams;
    if (channel == Dgram::probeChannel) {
        ++stats.probe;
        return {};
    }
    if (channel != Dgram::mediaChannel) {
        ++stats.badChannel;
        return {};
    }
    std::optional<Bytes> payload = open ? open(datagram) : std::nullopt;
    if (!payload || payload->empty()) {
        ++stats.badMac;
        return {};
    }
    return handle(*payload, now, defer);
}

std::vector<DgramRx::Out> DgramRx::handle(ByteView p, int64_t now, bool defer) {
    std::vector<Out> out;
    if (p.empty()) {
        ++stats.unknown;
        return out;
    }
    switch (p[0]) {
        case Dgram::video: mapVideo(video.add(p, now, defer), out); break;
        case Dgram::audio: {
            if (p.size() < 6) {
                ++stats.unknown;
                break;
            }
            ByteView body = p.subspan(1);
            uint32_t ts = Data::readU32BE(body, 1);
            if (!audioTs || int32_t(ts - *audioTs) > 0) {
                audioTs = ts;
                ++stats.audio;
                out.push_back({Out::Action::deliver, Msg::audio, Bytes(body.begin(), body.end())});
            } else {
                ++stats.audioOld;
            }
            break;
        }
        case Dgram::cursor: {
            auto c = Dgram::parseCursor(p);
            if (!c) {
                ++stats.unknown;
            } else if (cursorSeq && int16_t(uint16_t(c->sequence - *cursorSeq)) <= 0) {
                ++stats.cursorOld;
            } else if (!cursorLook) {
                // Without a link cursor message the page would not know what to draw.
                ++stats.cursorNoLook;
            } else {
                cursorSeq = c->sequence;
                ++stats.cursor;
                Bytes body;
                Data::appendU16BE(body, c->x);
                Data::appendU16BE(body, c->y);
                Data::appendU8(body, cursorVisible);
                Data::appendU32BE(body, cursorShape);
                out.push_back({Out::Action::deliver, Msg::cursor, std::move(body)});
            }
            break;
        }
        case Dgram::tile:
            if (p.size() < 12) break;
            ++stats.tile;
            video.holdForStream(now);
            out.push_back({Out::Action::deliver, Msg::drawTile, Bytes(p.begin() + 1, p.end())});
            break;
        default: ++stats.unknown; break;
    }
    return out;
}

std::vector<DgramRx::Out> DgramRx::tick(int64_t now) {
    std::vector<Out> out;
    mapVideo(video.tick(now), out);
    return out;
}

bool DgramRx::noteLinkMessage(uint8_t kind, ByteView body, int64_t now) {
    switch (kind) {
        case Msg::video:
            if (body.size() < 10) return true;
            return video.noteStreamFrame(Data::readU32BE(body, 6), (body[0] & 1) != 0, now);
        case Msg::cursor:
            if (body.size() >= 9) {
                cursorVisible = body[4];
                cursorShape = Data::readU32BE(body, 5);
                cursorLook = true;
            }
            return true;
        case Msg::audio:
            if (body.size() >= 5) {
                uint32_t ts = Data::readU32BE(body, 1);
                if (!audioTs || int32_t(ts - *audioTs) > 0) audioTs = ts;
            }
            return true;
        case Msg::drawBatch:
        case Msg::drawVideo: video.holdForStream(now); return true;
        default: return true;
    }
}

JSON::Value DgramRx::statsDictionary() const {
    JSON::Value d = video.statsDictionary();
    const Stats& s = stats;
    d.set("datagrams", s.datagrams);
    d.set("probe", s.probe);
    d.set("badChannel", s.badChannel);
    d.set("badMac", s.badMac);
    d.set("audio", s.audio);
    d.set("audioOld", s.audioOld);
    d.set("cursor", s.cursor);
    d.set("cursorOld", s.cursorOld);
    d.set("cursorNoLook", s.cursorNoLook);
    d.set("tile", s.tile);
    d.set("unknown", s.unknown);
    return d;
}

DgramRx::LoopIO DgramRx::linkIO(std::shared_ptr<Link> link, std::function<bool()> running) {
    LoopIO io;
    io.alive = [link, running = std::move(running)] { return link->isAlive() && (!running || running()); };
    io.open = [link](ByteView datagram) { return link->openDatagram(datagram); };
    io.seal = [link](ByteView payload) { return link->sealDatagram(payload); };
    io.sendLink = [link](uint8_t kind, const Bytes& body) {
        std::lock_guard<std::mutex> guard(link->sendLock());
        link->sendLocked(kind, {}, body);
    };
    return io;
}

DgramRx::LoopIO DgramRx::connIO(std::shared_ptr<RudpConn> conn, std::shared_ptr<Link> link,
                                std::function<bool()> running) {
    LoopIO io = linkIO(std::move(link), std::move(running));
    io.receiveDatagram = [conn](int64_t timeoutMs) {
        RudpDgramRecv r = conn->receiveDatagram(timeoutMs);
        Received out;
        out.kind = r.kind == RudpDgramRecv::Kind::dgram     ? Received::Kind::dgram
                   : r.kind == RudpDgramRecv::Kind::closed ? Received::Kind::closed
                                                            : Received::Kind::timeout;
        out.channel = r.channel;
        out.data = std::move(r.data);
        return out;
    };
    io.rtt = [conn] {
        const auto stats = JSON::parseObjectText(conn->statsJSON());
        if (!stats) return std::pair<double, double>{0, 0};
        return std::pair<double, double>{JSON::double_(*stats, "rtt", 0), JSON::double_(*stats, "rttMin", 0)};
    };
    // A full ring or a connection that cannot carry datagrams just loses the copy; the link
    // copy still goes.
    io.sendDatagram = [conn](int channel, const Bytes& datagram) { conn->sendDatagram(channel, datagram); };
    return io;
}

void DgramRx::receiveLoop(std::mutex& lock, const LoopIO& io) {
    auto now = [&] { return io.now ? io.now() : Clock::ms(); };
    auto refreshStats = [&] {
        auto [rtt, rttMin] = io.rtt ? io.rtt() : std::pair<double, double>{0, 0};
        JSON::Value dict;
        {
            std::lock_guard<std::mutex> guard(lock);
            video.setRtt(rtt, rttMin);
            dict = statsDictionary();
        }
        if (io.storeStats) io.storeStats(dict);
    };

    int64_t statsAt = 0;
    bool refreshed = false;
    bool closed = false;
    while (!closed && io.alive()) {
        int64_t t = now();
        if (!refreshed || t - statsAt >= statsEveryMs) {
            refreshStats();
            statsAt = t;
            refreshed = true;
        }
        int64_t due;
        {
            std::lock_guard<std::mutex> guard(lock);
            due = nextDue(t);
        }
        due = std::min(due, statsAt + statsEveryMs);
        Received first = io.receiveDatagram(std::max<int64_t>(due - t, 1));
        if (first.kind == Received::Kind::closed) break;

        std::vector<Out> sends;
        {
            std::lock_guard<std::mutex> guard(lock);
            std::vector<Out> outs;
            auto take = [&](const Received& r) {
                auto o = receive(r.channel, r.data, now(), true, io.open);
                std::move(o.begin(), o.end(), std::back_inserter(outs));
            };
            if (first.kind == Received::Kind::dgram) {
                // Drain what is already waiting, so the timers run once per burst.
                int64_t startedAt = now();
                take(first);
                for (int taken = 1; taken < burstMax && now() - startedAt <= burstMs; ++taken) {
                    Received more = io.receiveDatagram(0);
                    if (more.kind == Received::Kind::closed) closed = true;
                    if (more.kind != Received::Kind::dgram) break;
                    take(more);
                }
            }
            auto ticked = tick(now());
            std::move(ticked.begin(), ticked.end(), std::back_inserter(outs));
            for (auto& o : outs) {
                if (o.action == Out::Action::deliver) {
                    if (io.deliver) io.deliver(o.kind, o.body);
                } else {
                    sends.push_back(std::move(o));
                }
            }
        }
        for (const auto& s : sends) {
            // The datagram copies only make the request faster; the link copy is the one that
            // always arrives. Two copies, each under its own counter, ride out a single loss.
            if (auto payload = Dgram::fromMessage(s.kind, s.body); payload && io.seal && io.sendDatagram) {
                for (int copy = 0; copy < 2; ++copy) {
                    auto sealed = io.seal(*payload);
                    if (!sealed) break;
                    io.sendDatagram(Dgram::mediaChannel, *sealed);
                }
            }
            if (1 + s.body.size() <= Msg::maxPlaintext && io.sendLink) io.sendLink(s.kind, s.body);
        }
    }
    if (io.storeStats) {
        JSON::Value dict;
        {
            std::lock_guard<std::mutex> guard(lock);
            dict = statsDictionary();
        }
        io.storeStats(dict);
    }
}

}  // namespace qxvell
