// A session's "agent-pump": the only writer of the host's media and state messages. It paces
// frames by the viewer's acknowledgements and follows the link's speed with the encoder bitrate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/PumpRules.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

namespace {

constexpr size_t kAudioQueued = 8;
constexpr int64_t kCursorEveryMs = 16;
constexpr int64_t kCaretEveryMs = 250;
constexpr int64_t kForegroundEveryMs = 300;
constexpr int64_t kFrameWaitMs = 16;
constexpr int64_t kRoomWaitMs = 2;
constexpr int64_t kIdleWaitMs = 50;
constexpr int64_t kIdleReopenMs = 1500;
constexpr int64_t kBrokenWaitMs = 300;
constexpr int64_t kStatsEveryMs = 10000;

// Two decimals, half away from zero, of the value as it was written in decimal: 12.345 is 12.35
// although its binary neighbour lies just below.
double twoDecimals(double v) { return std::round(std::round(v * 1e8) / 1e6) / 100; }

JSON::Value caretCoordinate(double v) {
    if (v < 0) return JSON::Value(int64_t(-1));
    return JSON::Value(twoDecimals(v));
}

bool turnedOn(const JSON::Value& config) { return config.size() > 0 && JSON::bool_(config, "on", true); }

}  // namespace

Bytes Agent::videoHeader(const EncodedFrame& frame) {
    Bytes header;
    header.reserve(10);
    header.push_back(uint8_t((frame.keyframe ? 1 : 0) | (frame.sizeChanged ? 2 : 0)));
    header.push_back(frame.codecId);
    Data::appendU16BE(header, uint16_t(uint64_t(frame.width) & 0xFFFF));
    Data::appendU16BE(header, uint16_t(uint64_t(frame.height) & 0xFFFF));
    Data::appendU32BE(header, frame.timestamp);
    return header;
}

Bytes Agent::audioBody(ByteView packet, uint32_t stamp) {
    Bytes body;
    body.reserve(5 + packet.size());
    body.push_back(1);
    Data::appendU32BE(body, stamp);
    body.insert(body.end(), packet.begin(), packet.end());
    return body;
}

Bytes Agent::cursorBody(const CursorSample& sample) {
    Bytes body;
    Data::appendU16BE(body, uint16_t(std::clamp<int64_t>(sample.x, 0, 65535)));
    Data::appendU16BE(body, uint16_t(std::clamp<int64_t>(sample.y, 0, 65535)));
    body.push_back(sample.visible == 1 ? 1 : 0);
    Data::appendU32BE(body, sample.shape);
    return body;
}

Bytes Agent::cursorImageBody(uint32_t shape, const CursorImage& image) {
    Bytes body;
    Data::appendU32BE(body, shape);
    for (int64_t v : {image.width, image.height, image.hotX, image.hotY}) {
        Data::appendU16BE(body, uint16_t(uint64_t(v) & 0xFFFF));
    }
    body.insert(body.end(), image.bgra.begin(), image.bgra.end());
    return body;
}

std::string Agent::caretText(const JSON::Value& caret) {
    return JSON::text(JSON::Value::object({{"edit", JSON::bool_(caret, "edit", false)},
                                           {"x", caretCoordinate(JSON::double_(caret, "x", -1))},
                                           {"y", caretCoordinate(JSON::double_(caret, "y", -1))},
                                           {"h", twoDecimals(JSON::double_(caret, "h", 0))}}));
}

void Agent::queueAudio(ByteView packet, uint32_t stamp) {
    const Bytes body = audioBody(packet, stamp);
    std::vector<std::shared_ptr<AgentSession>> picked;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session->state == AgentSession::State::live && session->audioWant.load()) picked.push_back(session);
        }
    }
    for (const auto& session : picked) {
        std::lock_guard<std::mutex> guard(session->audioLock);
        while (session->audioQueue.size() >= kAudioQueued) session->audioQueue.pop_front();
        session->audioQueue.push_back(body);
    }
}

void Agent::sendCursor(AgentSession& s) {
    std::optional<MonitorInfo> monitor;
    {
        std::lock_guard<std::mutex> guard(s.streamLock);
        monitor = s.monitor;
    }
    if (!monitor) return;
    auto& platform = *host.agentPlatform();
    const auto sample = platform.cursorSample(*monitor);
    if (!sample) return;
    if (sample->visible == 1 && sample->shape != 0 && sample->shape != s.shapeSent) {
        if (const auto image = platform.cursorImage(sample->shape)) {
            s.link->send(Msg::cursorImage, {}, cursorImageBody(sample->shape, *image));
        }
        s.shapeSent = sample->shape;
    }
    if (s.cursorLast == sample) return;
    s.cursorLast = sample;
    s.link->send(Msg::cursor, {}, cursorBody(*sample));
}

void Agent::pump(const std::shared_ptr<AgentSession>& session) {
    AgentSession& s = *session;
    auto& platform = *host.agentPlatform();
    const auto currentLink = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return s.link;
    };
    const auto currentStream = [&] {
        std::lock_guard<std::mutex> guard(s.streamLock);
        return s.stream;
    };
    const auto sendStatus = [&](const std::shared_ptr<Link>& link) { link->sendJSON(Msg::config, hostInfo(s)); };

    int64_t now = Clock::ms();
    PumpRules::InflightRing ring;
    PumpRules::RttWindows rtt;
    rtt.began = now;
    bool rttLogged = false;
    int64_t ackTimeouts = 0;
    int64_t periodAt = now, periodSendMs = 0, periodWaitMs = 0;
    bool waiting = false;
    int64_t waitingSince = 0;
    int64_t periodBytesAt = currentLink()->sentBytes();
    PumpRules::BitrateGuard guard;
    int64_t statsAt = now, statsFrames = 0, statsSendMs = 0, statsWaitMs = 0, statsBytes = 0;
    int64_t cursorAt = now - kCursorEveryMs;
    int64_t idleMs = 0;

    for (;;) {
        const auto link = currentLink();
        // 1. The link.
        if (!link->isAlive()) return;

        // 2. Audio, in order; a chunk over the link's limit is skipped.
        std::deque<Bytes> audio;
        {
            std::lock_guard<std::mutex> audioGuard(s.audioLock);
            audio.swap(s.audioQueue);
        }
        for (const auto& body : audio) {
            if (1 + body.size() > Msg::maxPlaintext) continue;
            link->send(Msg::audio, {}, body);
        }

        // 3. Clipboard content queued for this viewer.
        sendClipDue(s);

        // 4. The host status, once it was first announced.
        if (s.statusDue.exchange(false)) {
            int64_t announced = -1;
            {
                std::lock_guard<std::mutex> streamGuard(s.streamLock);
                announced = s.monitorSent;
            }
            if (announced >= 0) sendStatus(link);
        }

        // 5. A reopen asked for by a policy.
        bool reopen = false;
        {
            std::lock_guard<std::mutex> agentGuard(lock);
            reopen = s.reopen;
            s.reopen = false;
        }
        if (reopen) {
            JSON::Value config;
            {
                std::lock_guard<std::mutex> streamGuard(s.streamLock);
                if (s.stream) s.stream->close();
                s.stream.reset();
                config = s.config;
            }
            if (turnedOn(config)) openStream(s, config);
            sendStatus(link);
            host.emit("media", encoderInfo());
        }

        // 6. No stream: a view session tries again every 1.5 s.
        auto stream = currentStream();
        if (!stream) {
            sleepMs(kIdleWaitMs);
            idleMs += kIdleWaitMs;
            if (idleMs >= kIdleReopenMs) {
                idleMs = 0;
                JSON::Value config;
                {
                    std::lock_guard<std::mutex> streamGuard(s.streamLock);
                    config = s.config;
                }
                if (s.mode == "view" && turnedOn(config)) openStream(s, config);
            }
            std::lock_guard<std::mutex> agentGuard(lock);
            if (s.state != AgentSession::State::live) return;
            continue;
        }
        {
            idleMs = 0;
            bool render = false;
            int64_t fps = 15;
            std::optional<MonitorInfo> monitor;
            int64_t announced = -1;
            {
                std::lock_guard<std::mutex> streamGuard(s.streamLock);
                render = s.render == "draw";
                fps = s.fps;
                monitor = s.monitor;
                announced = s.monitorSent;
            }

            // 7. The pointer.
            now = Clock::ms();
            if (now - cursorAt >= kCursorEveryMs) {
                cursorAt = now;
                sendCursor(s);
            }
            // 8. The text caret.
            if (platform.supportsCaret() && announced >= 0 && now - s.caretAt >= kCaretEveryMs && monitor) {
                s.caretAt = now;
                if (const auto caret = platform.caretRect(*monitor)) {
                    const std::string text = caretText(*caret);
                    if (text != s.caretSent) {
                        s.caretSent = text;
                        link->sendText(Msg::caret, text);
                    }
                }
            }
            // 9. The foreground application.
            if (now - s.fgAt >= kForegroundEveryMs) {
                s.fgAt = now;
                const std::string text = JSON::text(platform.foregroundApp());
                if (text != s.fgSent) {
                    s.fgSent = text;
                    link->sendText(Msg::foreground, text);
                }
            }

            // 10. The display mask.
            if (maskDue(s, now)) applyMask(s, stream);

            // 11-13. Room in flight, when the viewer acknowledges.
            bool room = true;
            if (s.ackOn.load()) {
                now = Clock::ms();
                if (s.ackReset.exchange(false)) {
                    ring.clear();
                } else if (const auto sentAt = ring.release(s.ackTs.load()); sentAt && s.ackSeen.load() > 0) {
                    const int64_t ackAt = s.ackAt.load();
                    rtt.sample(ackAt < *sentAt ? now - *sentAt : ackAt - *sentAt);
                }
                rtt.roll(now);
                const int64_t estimate = rtt.estimate();
                const int64_t budget = PumpRules::budget(render, estimate);
                s.inflightMs = budget;
                if (!rttLogged && budget >= 151) {
                    rttLogged = true;
                    // The acknowledgement comes once the viewer has decoded and shown the
                    // frame: its time is the link's round trip plus the viewer's own work.
                    Log::write("[被控] 画面从发出到对方显示完回来确认约 " + std::to_string(estimate) +
                               " 毫秒（含对方解码、显示的时间，不只是链路往返），在途的画面放宽到 " +
                               std::to_string(budget) + " 毫秒的量（" + s.path + "）");
                }
                if (int64_t(ring.size()) >= PumpRules::allowance(budget, fps)) {
                    if (now - ring.oldestAt().value_or(now) < PumpRules::kOldestFrameMs) {
                        if (!waiting) {
                            waiting = true;
                            waitingSince = now;
                        }
                        sleepMs(kRoomWaitMs);
                        room = false;
                    } else {
                        ++ackTimeouts;
                        if (s.ackSeen.load() == 0 && ackTimeouts >= 2) {
                            s.ackOn = false;
                            Log::write("[被控] 对方没有回画面确认，按老办法推流");
                        }
                        ring.clear();
                    }
                }
            }

            // 14. One frame.
            if (room) {
                if (waiting) {
                    periodWaitMs += Clock::ms() - waitingSince;
                    waiting = false;
                }
                StreamRead read = stream->nextFrame(kFrameWaitMs);
                if (read.isBroken()) {
                    // A stream that was replaced or closed by its owner meanwhile did not fail:
                    // the pump goes straight on with what is there now.
                    bool failed = false;
                    {
                        std::lock_guard<std::mutex> streamGuard(s.streamLock);
                        if (s.stream == stream) {
                            failed = true;
                            stream->close();
                            s.stream.reset();
                        }
                    }
                    if (failed) {
                        Log::write("[被控] 屏幕流断了：" + read.reason);
                        sleepMs(kBrokenWaitMs);
                    }
                    continue;
                }
                if (read.isFrame()) {
                    EncodedFrame& frame = read.frame;
                    uint32_t stamp = frame.timestamp;
                    const int64_t began = Clock::ms();
                    bool sent = false;
                    if (frame.messageKind == Msg::drawBatch) {
                        stamp = nextDrawBatch(s.drawBatch.load());
                        s.drawBatch = stamp;
                        if (frame.data.size() >= 4) {
                            Data::writeU32BE(frame.data, stamp, 0);
                            sent = link->send(Msg::drawBatch, {}, frame.data);
                        }
                    } else {
                        sent = link->send(Msg::video, videoHeader(frame), frame.data);
                    }
                    const int64_t after = Clock::ms();
                    periodSendMs += after - began;
                    if (sent) {
                        ++statsFrames;
                        if (s.ackOn.load()) ring.push(stamp, after);
                    }
                }
            }
        }

        // 16. The control period.
        now = Clock::ms();
        bool draw = false;
        {
            std::lock_guard<std::mutex> streamGuard(s.streamLock);
            draw = s.render == "draw";
        }
        if (now - periodAt >= (draw ? 250 : 1000)) {
            if (waiting) {
                periodWaitMs += now - waitingSince;
                waitingSince = now;
            }
            std::shared_ptr<ScreenStream> retune;
            int64_t retuneTo = 0, bitrate = 0;
            std::string render;
            {
                std::lock_guard<std::mutex> streamGuard(s.streamLock);
                render = s.render;
                if (s.targetBitrate >= 1) {
                    PumpRules::Period period;
                    period.draw = draw;
                    period.bitrate = s.bitrate;
                    period.target = s.targetBitrate;
                    period.sendMs = periodSendMs;
                    period.waitMs = periodWaitMs;
                    period.lengthMs = now - periodAt;
                    period.sentBytes = std::max<int64_t>(0, link->sentBytes() - periodBytesAt);
                    period.now = now;
                    const int64_t next = PumpRules::adapt(period, guard);
                    if (next != s.bitrate) {
                        s.bitrate = next;
                        retune = s.stream;
                        retuneTo = next;
                    }
                }
                bitrate = s.bitrate;
            }
            if (retune) retune->reconfigure(std::nullopt, retuneTo);
            statsSendMs += periodSendMs;
            statsWaitMs += periodWaitMs;
            // A link replaced during the period starts its count anew.
            statsBytes += std::max<int64_t>(0, link->sentBytes() - periodBytesAt);
            if (now - statsAt >= kStatsEveryMs) {
                const auto stream = currentStream();
                PumpRules::Stats stats;
                stats.path = s.path;
                stats.render = render;
                stats.bitrate = bitrate;
                stats.sentBytes = statsBytes;
                stats.frames = statsFrames;
                stats.lengthMs = now - statsAt;
                stats.sendMs = statsSendMs;
                stats.waitMs = statsWaitMs;
                stats.stream = stream ? JSON::text(stream->stats()) : "{}";
                Log::write(PumpRules::statsLine(stats));
                statsFrames = statsSendMs = statsWaitMs = statsBytes = 0;
                statsAt = now;
            }
            periodBytesAt = link->sentBytes();
            periodAt = now;
            periodSendMs = periodWaitMs = 0;
        }

        {
            std::lock_guard<std::mutex> agentGuard(lock);
            if (s.state != AgentSession::State::live) return;
        }
    }
}

}  // namespace qxvell
