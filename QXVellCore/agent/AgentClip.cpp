// The host's side of clipboard sync with its controllers: what they send, what the host offers
// or pushes to them when its clipboard changes, and the reads of deferred controllers.
#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"

namespace qxvell {

namespace {

int wireKind(ClipContent::Kind kind) {
    switch (kind) {
        case ClipContent::Kind::text:
            return 1;
        case ClipContent::Kind::image:
            return 2;
        case ClipContent::Kind::files:
            return 3;
        case ClipContent::Kind::none:
            break;
    }
    return 0;
}

}  // namespace

Agent::ClipRequest Agent::parseClipRequest(const JSON::Value& request) {
    ClipRequest out;
    out.id = JSON::int_(request, "id", -1);
    if (!request.contains("op")) {
        out.op = ClipRequest::Op::capabilities;
        out.deferred = JSON::bool_(request, "deferred", false);
        out.image = JSON::bool_(request, "image", false);
        out.files = JSON::bool_(request, "files", false);
        return out;
    }
    const std::string op = JSON::string(request, "op", "");
    if (op == "read") {
        out.op = ClipRequest::Op::read;
    } else if (op == "cancel") {
        out.op = ClipRequest::Op::cancel;
    } else if (op == "offer") {
        out.op = ClipRequest::Op::offer;
        out.kind = std::clamp<int64_t>(JSON::int_(request, "kind", 0), 0, 3);
        out.count = JSON::int_(request, "count", 1);
    } else if (op == "data") {
        out.op = ClipRequest::Op::data;
        out.kind = JSON::int_(request, "kind", 0);
    }
    return out;
}

void Agent::clipTextFromPeer(AgentSession& session, const Bytes& body) {
    const std::string text = Data::utf8Text(body);
    std::optional<int64_t> answers;
    bool remoteDeferred = false;
    {
        std::lock_guard<std::mutex> guard(session.clipLock);
        session.clipSent = text;
        answers = session.clipReplyRevision;
        session.clipReplyRevision.reset();
        remoteDeferred = session.clipRemoteDeferred;
    }
    if (answers) {
        host.clip()->deliverDeferred(ClipContent::ofText(text), session.peer, *answers, &session);
    } else if (!remoteDeferred) {
        // A controller that promised its clipboard sends content only when asked for it.
        host.clip()->writeText(text);
    }
}

void Agent::clipImageFromPeer(AgentSession& session, const Bytes& body) {
    std::optional<int64_t> answers;
    bool remoteDeferred = false;
    {
        std::lock_guard<std::mutex> guard(session.clipLock);
        session.clipImageSent = Hash::sha256(body);
        answers = session.clipReplyRevision;
        session.clipReplyRevision.reset();
        remoteDeferred = session.clipRemoteDeferred;
    }
    if (answers) {
        host.clip()->deliverDeferred(ClipContent::ofImage(body), session.peer, *answers, &session);
    } else if (!remoteDeferred) {
        host.clip()->writeImage(body);
    }
}

void Agent::clipOperation(const std::shared_ptr<AgentSession>& session, const JSON::Value& request) {
    AgentSession& s = *session;
    const ClipRequest r = parseClipRequest(request);
    const auto controlling = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return s.controlling;
    };
    switch (r.op) {
        case ClipRequest::Op::read:
            serveClipRead(session, request);
            return;
        case ClipRequest::Op::cancel:
            host.clip()->dropDeferredForSession(s);
            return;
        case ClipRequest::Op::offer: {
            if (!controlling() || !controlAllowed() || !host.settings()->bool_("clipboard", true)) return;
            {
                std::lock_guard<std::mutex> guard(s.clipLock);
                s.clipRemoteDeferred = true;
            }
            host.clip()->installDeferredForAgent(session, r.id, int(r.kind), r.count);
            return;
        }
        case ClipRequest::Op::data: {
            if (!controlling()) return;
            {
                std::lock_guard<std::mutex> guard(s.clipLock);
                if (r.kind != 0) {
                    s.clipReplyRevision = r.id;
                    return;
                }
                s.clipReplyRevision.reset();
            }
            host.clip()->deliverDeferred(ClipContent::none(), s.peer, r.id, &s);
            return;
        }
        case ClipRequest::Op::capabilities: {
            std::lock_guard<std::mutex> guard(s.clipLock);
            s.clipDeferred = r.deferred;
            s.clipImage = r.image;
            s.clipFiles = r.files;
            return;
        }
        case ClipRequest::Op::other:
            return;
    }
}

void Agent::queueClipText(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& session : sessions) {
        if (session->state != AgentSession::State::live || !session->clipWant.load()) continue;
        std::lock_guard<std::mutex> clip(session->clipLock);
        if (!session->clipDeferred) session->clipDue = text;
    }
}

void Agent::queueClipImage(const Bytes& image) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& session : sessions) {
        if (session->state != AgentSession::State::live || !session->clipWant.load()) continue;
        std::lock_guard<std::mutex> clip(session->clipLock);
        if (!session->clipDeferred && session->clipImage) session->clipImageDue = image;
    }
}

void Agent::offerClipboard() {
    const int64_t revision = host.platform()->clipboardChangeCount();
    offerClipboard(host.clip()->peekLocal(), revision);
}

void Agent::offerClipboard(const ClipContent& peeked, int64_t revision) {
    if (!controlAllowed() || !host.settings()->bool_("clipboard", true)) return;
    auto& platform = *host.platform();
    auto& clip = *host.clip();
    {
        // The local clipboard holding a controller's promise is never offered back.
        std::lock_guard<std::mutex> guard(clip.deferredLock);
        if (platform.clipboardChangeCount() == clip.deferredInstalledCount) return;
    }
    const int kind = wireKind(peeked.kind);
    const int64_t count = peeked.kind == ClipContent::Kind::files ? int64_t(peeked.files.size()) : kind == 0 ? 0 : 1;

    struct Target {
        std::shared_ptr<AgentSession> session;
        std::shared_ptr<Link> link;
        bool controlling;
    };
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session->state != AgentSession::State::live || session->mode != "view" || !session->clipWant.load()) continue;
            if (session->aux.load()) continue;
            targets.push_back({session, session->link, session->controlling});
        }
    }
    const JSON::Value offer = JSON::Value::object({{"op", "offer"}, {"id", revision}, {"kind", kind}, {"count", count}});
    for (const auto& target : targets) {
        if (!target.controlling) continue;
        {
            std::lock_guard<std::mutex> guard(target.session->clipLock);
            if (!target.session->clipDeferred || target.session->clipOfferRevision == revision) continue;
            target.session->clipOfferRevision = revision;
        }
        target.link->sendJSON(Msg::clipOp, offer);
    }
}

void Agent::serveClipRead(const std::shared_ptr<AgentSession>& session, const JSON::Value& request) {
    AgentSession& s = *session;
    if (!controlAllowed() || !host.settings()->bool_("clipboard", true)) return;
    if (!s.clipWant.load() || s.aux.load()) return;
    {
        std::lock_guard<std::mutex> guard(s.clipLock);
        if (!s.clipDeferred) return;
    }
    const auto stillControls = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return s.state == AgentSession::State::live && s.controlling;
    };
    if (!stillControls()) return;
    auto& platform = *host.platform();
    auto& clip = *host.clip();
    {
        std::lock_guard<std::mutex> guard(clip.deferredLock);
        if (platform.clipboardChangeCount() == clip.deferredInstalledCount) return;
    }
    const int64_t id = JSON::int_(request, "id", -1);
    if (id != platform.clipboardChangeCount()) {
        // The offer the controller read is stale: nothing for it, and an offer of what is there now.
        s.link->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "data"}, {"id", id}, {"kind", 0}}));
        {
            std::lock_guard<std::mutex> guard(s.clipLock);
            s.clipOfferRevision = -1;
        }
        offerClipboard();
        return;
    }
    const ClipContent content = clip.readLocal();
    // A copy made while reading is covered by the watcher's next offer.
    if (platform.clipboardChangeCount() != id || !stillControls()) return;
    const JSON::Value reply = JSON::Value::object({{"op", "data"}, {"id", id}, {"kind", wireKind(content.kind)}});
    if (content.kind == ClipContent::Kind::files) {
        host.tools()->agentOfferClipFiles(s, content.files, reply, id);
        return;
    }
    s.link->sendJSON(Msg::clipOp, reply);
    if (content.kind == ClipContent::Kind::text) {
        s.link->send(Msg::clipText, {}, Bytes(content.text.begin(), content.text.end()));
    } else if (content.kind == ClipContent::Kind::image) {
        s.link->send(Msg::clipImage, {}, content.image);
    }
}

void Agent::sendClipDue(AgentSession& session) {
    std::optional<std::string> text;
    std::optional<Bytes> image;
    {
        std::lock_guard<std::mutex> guard(session.clipLock);
        // A viewer that stopped wanting the clipboard, or now takes offers, gets no old push.
        if (!session.clipWant.load() || session.clipDeferred) {
            session.clipDue.reset();
            session.clipImageDue.reset();
            return;
        }
        if (session.clipDue) {
            if (*session.clipDue != session.clipSent) {
                session.clipSent = *session.clipDue;
                text = std::move(session.clipDue);
            }
            session.clipDue.reset();
        }
        if (session.clipImageDue) {
            Bytes digest = Hash::sha256(*session.clipImageDue);
            if (digest != session.clipImageSent) {
                session.clipImageSent = std::move(digest);
                image = std::move(session.clipImageDue);
            }
            session.clipImageDue.reset();
        }
    }
    if (!text && !image) return;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(lock);
        link = session.link;
    }
    if (text) link->send(Msg::clipText, {}, Bytes(text->begin(), text->end()));
    if (image) link->send(Msg::clipImage, {}, *image);
}

}  // namespace qxvell
