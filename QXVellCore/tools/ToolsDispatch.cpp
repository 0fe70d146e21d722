// The two entry points of tool, file, terminal and tunnel messages: the host's, for what a
// controlling viewer sends, and the viewer's, for what a host answers. Malformed messages are
// dropped without an answer or a log line.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Pty.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

namespace {

bool fileOnly(uint8_t kind) {
    switch (kind) {
        case Msg::files:
        case Msg::termOpen:
        case Msg::termData:
        case Msg::termResize:
        case Msg::termClose:
        case Msg::apps:
        case Msg::tunnelOpen:
        case Msg::tunnelData:
        case Msg::tunnelClose:
        case Msg::tunnelAck:
            return true;
        default:
            return false;
    }
}

std::optional<JSON::Value> objectBody(const Bytes& body) {
    if (body.empty()) return std::nullopt;
    return JSON::parseObject(body);
}

std::shared_ptr<AgentTerm> findTerm(AgentTools& record, uint32_t id, bool remove) {
    std::lock_guard<std::mutex> guard(record.lock);
    auto found = record.terms.find(id);
    if (found == record.terms.end()) return nullptr;
    auto term = found->second;
    if (remove) record.terms.erase(found);
    return term;
}

}  // namespace

void Tools::handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body) {
    host_.journal().add(journalEntry("Tools.handleAgentMessage", int(kind)));
    // The login-window agent offers no tool in its welcome and may run with wider rights than
    // the user's: it takes no tool or file message at all.
    if (host_.config().loginWindow) return;
    auto record = agentState(session);
    if (fileOnly(kind) && session.mode != "file") return;
    // A file taken in: the page learns at once that files began to move; the sweep tells it
    // when they stopped.
    const auto moved = [&] {
        const int64_t now = Clock::ms();
        if (now - record->fileAt.exchange(now) >= kFileQuietMs) host_.agent()->publishIfUseChanged();
    };

    switch (kind) {
        case Msg::fileOpen: {
            agentFileOpen(session, *record, body);
            bool receiving = false;
            {
                std::lock_guard<std::mutex> guard(record->rx.lock);
                receiving = record->rx.receiving();
            }
            if (receiving) moved();
            return;
        }
        case Msg::fileData:
            if (session.link && record->rx.write(*session.link, body) >= 0) moved();
            return;
        case Msg::fileEnd: {
            if (!session.link) return;
            bool plain = false;
            {
                std::lock_guard<std::mutex> guard(record->rx.lock);
                plain = record->rx.clip.empty();
            }
            auto saved = record->rx.finish(*session.link, body);
            if (saved) moved();
            if (saved && plain) {
                host_.platform()->emit("agent-file", JSON::Value::object({{"path", *saved}, {"peer", session.peer}}));
            }
            return;
        }
        case Msg::fileAck:
            record->acks.update(body);
            return;
        case Msg::files:
            if (auto request = objectBody(body)) handleFsRequest(session, *record, *request);
            return;
        case Msg::clipFiles:
            if (auto request = objectBody(body)) agentClipFiles(session, *record, *request);
            return;
        case Msg::termOpen:
            if (auto request = objectBody(body)) AgentTerm::open(*this, session, record, *request);
            return;
        case Msg::termData: {
            if (body.size() < 5) return;
            auto term = findTerm(*record, Data::readU32BE(body, 0), false);
            if (term && term->pty) term->pty->write(ByteView(body).subspan(4));
            return;
        }
        case Msg::termResize: {
            auto request = objectBody(body);
            if (!request) return;
            const int64_t cols = JSON::int_(*request, "cols", 0);
            const int64_t rows = JSON::int_(*request, "rows", 0);
            auto term = findTerm(*record, uint32_t(JSON::int_(*request, "id", 0)), false);
            if (cols >= 1 && rows >= 1 && term && term->pty) term->pty->resize(cols, rows);
            return;
        }
        case Msg::termClose: {
            if (body.size() < 4) return;
            auto term = findTerm(*record, Data::readU32BE(body, 0), true);
            if (term && term->pty) term->pty->close();
            return;
        }
        case Msg::apps: {
            auto request = objectBody(body);
            auto self = session.weak_from_this().lock();
            if (!request || !self) return;
            const bool started = host_.workers().start(
                "tools-apps", [this, self, request = std::move(*request)](std::stop_token stop) {
                    JSON::Value reply = appsReply(request);
                    if (stop.stop_requested() || reply.isNull()) return;
                    std::shared_ptr<Link> link;
                    {
                        std::lock_guard<std::mutex> guard(host_.agent()->lock);
                        link = self->link;
                    }
                    if (link) link->sendJSON(Msg::apps, reply);
                });
            if (!started) Log::write("[快速启动] 开不了 tools-apps 线程");
            return;
        }
        case Msg::tunnelOpen:
        case Msg::tunnelData:
        case Msg::tunnelClose:
        case Msg::tunnelAck:
            if (!host_.tunnels()->agentOff.load()) host_.tunnels()->handleAgentMessage(session, kind, body);
            return;
        default:
            return;
    }
}

void Tools::handleViewMessage(ViewSession& session, uint8_t kind, const Bytes& body) {
    switch (kind) {
        case Msg::command:
            if (auto reply = objectBody(body)) deliverReply(session, kind, JSON::int_(*reply, "id", 0), *reply);
            return;
        case Msg::files: {
            auto reply = objectBody(body);
            if (!reply) return;
            if (JSON::string(*reply, "op", "") == "done") {
                pullDone(session, *reply);
            } else {
                deliverReply(session, kind, JSON::int_(*reply, "rid", 0), *reply);
            }
            return;
        }
        case Msg::termOpen: {
            auto reply = objectBody(body);
            if (!reply) return;
            if (!JSON::bool_(*reply, "replayDone", false)) {
                deliverReply(session, kind, JSON::int_(*reply, "id", 0), *reply);
                return;
            }
            const int64_t id = std::clamp<int64_t>(JSON::int_(*reply, "id", 0), 0, 4294967295LL);
            std::lock_guard<std::mutex> guard(lock);
            for (auto& term : terms) {
                if (term->session.get() != &session || term->termId != id) continue;
                if (term->held) {
                    term->replayDone = true;
                } else {
                    host_.platform()->emitToWindow(term->window, "term-replay-done",
                                                   JSON::Value::object({{"tid", term->tid}}));
                }
                return;
            }
            return;
        }
        case Msg::apps:
            if (auto reply = objectBody(body)) deliverReply(session, kind, JSON::int_(*reply, "rid", 0), *reply);
            return;
        case Msg::fileOpen:
        case Msg::fileData:
        case Msg::fileEnd:
            receivePulledFile(session, kind, body);
            return;
        case Msg::clipFiles:
            if (auto offer = objectBody(body)) viewClipFiles(session, *offer);
            return;
        case Msg::termData:
            if (body.size() < 5) return;
            termOutput(session, Data::readU32BE(body, 0), Base64::encode(ByteView(body).subspan(4)));
            return;
        case Msg::termClose: {
            if (body.size() < 4) return;
            JSON::Value report = JSON::Value::object();
            if (body.size() >= 5) {
                if (auto parsed = JSON::parseObject(ByteView(body).subspan(4))) report = std::move(*parsed);
            }
            termEnded(session, Data::readU32BE(body, 0), report);
            return;
        }
        case Msg::tunnelOpen:
        case Msg::tunnelData:
        case Msg::tunnelClose:
        case Msg::tunnelAck:
            if (session.mode == "file") host_.tunnels()->handleViewerMessage(session, kind, body);
            return;
        default:
            return;
    }
}

}  // namespace qxvell
