// The receive side of a live session: one message at a time from the viewer, each handed to the
// part of the host that owns its kind after the gates it must pass.
#include <array>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/DrawWire.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"

namespace qxvell {

namespace {

constexpr int64_t kSilenceMs = 9999;
constexpr int64_t kIdleAwakeMs = 599999;
constexpr size_t kClipTextMax = 1048576;
constexpr size_t kClipImageMin = 8;
constexpr size_t kClipImageMax = 33554432;

bool isToolKind(uint8_t kind) {
    switch (kind) {
        case Msg::fileOpen:
        case Msg::fileData:
        case Msg::fileEnd:
        case Msg::fileAck:
        case Msg::files:
        case Msg::clipFiles:
        case Msg::tunnelAck:
            return true;
        default:
            return kind >= Msg::termOpen && kind <= Msg::tunnelClose;
    }
}

// The first `count` characters of a UTF-8 text (a broken sequence counts as one character).
std::string firstCharacters(const std::string& text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (uint8_t(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

std::optional<JSON::Value> objectBody(const Bytes& body) { return JSON::parseObject(body); }

}  // namespace

bool Agent::auxIgnores(uint8_t kind) {
    static const std::array<bool, 256> ignored = [] {
        std::array<bool, 256> set{};
        for (uint8_t k : {32, 25, 22, 64, 65, 66, 68, 67, 24, 48, 49, 50, 52, 53, 112, 113, 114, 115, 116}) set[k] = true;
        return set;
    }();
    return ignored[kind];
}

void Agent::handleControlMessage(const std::shared_ptr<AgentSession>& session,
                                 std::optional<std::pair<uint8_t, Bytes>> first) {
    const auto take = [&](uint8_t kind, const Bytes& body) {
        const int64_t now = Clock::ms();
        const int64_t gap = now - session->heardAt.exchange(now);
        if (gap > kSilenceMs) {
            bool controlling = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                controlling = session->controlling;
            }
            if (controlling || session->privacy.load()) updatePrivacy(false);
        }
        if (session->aux.load() && auxIgnores(kind)) return;
        dispatch(session, kind, body);
    };
    const auto live = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return session->state == AgentSession::State::live;
    };
    if (first) take(first->first, first->second);
    while (live()) {
        auto message = session->link->receive();
        if (!message) break;
        take(message->kind, message->body);
    }
}

void Agent::dispatch(const std::shared_ptr<AgentSession>& session, uint8_t kind, const Bytes& body) {
    AgentSession& s = *session;
    const bool view = s.mode == "view";
    const auto render = [&s] {
        std::lock_guard<std::mutex> guard(s.streamLock);
        return s.render;
    };
    // A viewer's second screen of the same host takes no part in clipboard sync.
    const bool clipSession = view && !s.aux.load();
    const auto clipboardAllowed = [this] { return controlAllowed() && host.settings()->bool_("clipboard", true); };

    if (isToolKind(kind)) {
        host.tools()->handleAgentMessage(s, kind, body);
        return;
    }
    switch (kind) {
        case Msg::hello:
            s.link->sendJSON(Msg::welcome, hostInfo(s));
            return;
        case Msg::streamConfig:
            openStream(s, objectBody(body).value_or(JSON::Value::object()));
            return;
        case Msg::keyRequest: {
            s.ackReset = true;
            std::lock_guard<std::mutex> guard(s.streamLock);
            if (s.stream) s.stream->requestKeyframe();
            return;
        }
        case Msg::frameAck:
            if (body.size() < 4 || render() != "video") return;
            s.ackTs = Data::readU32BE(body, 0);
            s.ackAt = Clock::ms();
            s.ackSeen.fetch_add(1);
            return;
        case Msg::display: {
            if (!view || !controlAllowed()) return;
            const auto request = objectBody(body);
            if (!request) return;
            displayControl(s, *request);
            noteActivity(s);
            return;
        }
        case Msg::audioOn:
            if (!view || body.empty()) return;
            s.audioWant = body[0] == 1;
            updateAudio();
            return;
        case Msg::control:
            if (!view || body.empty()) return;
            setControlling(s, body[0] != 0);
            noteActivity(s);
            return;
        case Msg::command:
            if (s.aux.load()) return;
            runCommand(session, body);
            return;
        case Msg::input: {
            Bytes batch = filterInput(body);
            if (batch.size() < 12 || !view || !controlAllowed()) return;
            bool controlling = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                controlling = s.controlling;
            }
            if (!controlling) setControlling(s, true);
            if (!s.inputQueue.push(std::move(batch))) s.inputDropped = true;
            noteActivity(s);
            return;
        }
        case Msg::clipText:
            if (!clipSession || !clipboardAllowed() || body.empty() || body.size() > kClipTextMax) return;
            clipTextFromPeer(s, body);
            return;
        case Msg::clipWant:
            if (!clipSession || body.empty()) return;
            s.clipWant = body[0] == 1;
            return;
        case Msg::clipImage:
            if (!clipSession || !clipboardAllowed() || body.size() < kClipImageMin || body.size() > kClipImageMax) return;
            clipImageFromPeer(s, body);
            return;
        case Msg::clipOp: {
            if (!clipSession) return;
            const auto request = objectBody(body);
            if (request) clipOperation(session, *request);
            return;
        }
        case Msg::ping:
            s.link->send(Msg::pong, {}, body);
            return;
        case Msg::drawAck: {
            if (body.size() != 4 || render() != "draw") return;
            const uint32_t id = Data::readU32BE(body, 0);
            if (!drawAckTaken(id, s.drawBatch.load(), s.ackTs.load(), s.ackSeen.load())) return;
            s.ackTs = id;
            s.ackAt = Clock::ms();
            s.ackSeen.fetch_add(1);
            return;
        }
        case Msg::drawRepair: {
            if (!DrawWire::isValid(Msg::drawRepair, body)) return;
            const auto rects = repairRects(body);
            std::lock_guard<std::mutex> guard(s.streamLock);
            if (s.stream) s.stream->repairRegions(rects);
            return;
        }
        default:
            return;
    }
}

bool Agent::drawAckTaken(uint32_t id, uint32_t drawBatch, uint32_t ackTs, int64_t ackSeen) {
    if (drawBatch == 0) return false;
    if (int32_t(drawBatch - id) < 0) return false;
    if (ackSeen > 0 && int32_t(id - ackTs) < 0) return false;
    return true;
}

std::vector<MaskPixels> Agent::repairRects(ByteView body) {
    std::vector<MaskPixels> rects;
    for (size_t at = 0; at + 8 <= body.size(); at += 8) {
        rects.push_back({Data::readU16BE(body, at), Data::readU16BE(body, at + 2), Data::readU16BE(body, at + 4),
                         Data::readU16BE(body, at + 6)});
    }
    return rects;
}

std::string Agent::commandRefusal(const AgentSession& session, const std::string& op, const std::string& action) {
    if (session.guest || session.lan) return "guest";
    if (!controlAllowed()) return "control";
    if (!host.settings()->bool_("allowPower", true)) return "off";
    if (op == "update") return host.config().loginWindow ? "prelogon" : "";
    if (op == "power" && (action == "shutdown" || action == "restart")) return "";
    return "bad";
}

std::optional<Agent::Command> Agent::parseCommand(ByteView body) {
    const auto request = JSON::parseObject(body);
    if (!request) return std::nullopt;
    return Command{firstCharacters(JSON::string(*request, "id", ""), kCommandIdMax), JSON::string(*request, "op", ""),
                   JSON::string(*request, "action", "")};
}

void Agent::runCommand(const std::shared_ptr<AgentSession>& session, const Bytes& body) {
    const auto command = parseCommand(body);
    if (!command) return;
    const std::string id = command->id, op = command->op, action = command->action;
    const std::string why = commandRefusal(*session, op, action);
    if (!why.empty()) {
        session->link->sendJSON(Msg::command, JSON::Value::object({{"id", id}, {"ok", false}, {"why", why}}));
        return;
    }
    // The command may take long (an update downloads): it runs beside the receive loop and holds
    // the host only weakly, so it never keeps a stopped host alive.
    const std::weak_ptr<VellHost> weakHost = host.weak_from_this();
    const std::shared_ptr<Link> link = session->link;
    const bool started = startThread("agent-power", [weakHost, link, id, op, action] {
        JSON::Value answer;
        {
            auto owner = weakHost.lock();
            if (!owner) return;
            answer = owner->platform()->remoteUpdateCommand(op, action);
        }
        if (!answer.isObject()) answer = JSON::Value::object();
        answer.set("id", id);
        link->sendJSON(Msg::command, answer);
    });
    if (!started) {
        Log::write("[被控] 开不了线程 agent-power，这条命令没有执行");
        session->link->sendJSON(Msg::command, JSON::Value::object({{"id", id}, {"ok", false}, {"why", "busy"}}));
    }
}

void Agent::updateAudio() {
    bool wanted = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session->state == AgentSession::State::live && session->audioWant.load()) wanted = true;
        }
    }
    {
        std::lock_guard<std::mutex> guard(audioLock);
        auto& platform = *host.agentPlatform();
        if (!wanted && audioRunning) {
            platform.stopAudio();
            audioRunning = false;
        } else if (wanted && !audioRunning) {
            const std::weak_ptr<Agent> weak = weak_from_this();
            audioRunning = platform.startAudio([weak](ByteView packet, uint32_t stamp) {
                if (auto agent = weak.lock()) agent->queueAudio(packet, stamp);
            });
            if (!audioRunning) Log::write("[声音] 开不了声音采集");
        }
    }
    updateLocalMute();
}

void Agent::noteActivity(AgentSession& session) {
    if (session.aux.load()) return;
    const int64_t now = Clock::ms();
    int64_t previous = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        previous = session.activeAt;
        session.activeAt = now;
    }
    declareActivity(false);
    if (now - previous > kIdleAwakeMs) updateAwake();
}

}  // namespace qxvell
