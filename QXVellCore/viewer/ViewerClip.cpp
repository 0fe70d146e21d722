// The viewer's side of clipboard sync with the hosts it controls: the mode it states, its offers,
// its answers to a host's reads, and what it does with the host's content and offers.
#include <algorithm>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

int wireKind(ClipContent::Kind kind) {
    switch (kind) {
        case ClipContent::Kind::text: return 1;
        case ClipContent::Kind::image: return 2;
        case ClipContent::Kind::files: return 3;
        case ClipContent::Kind::none: break;
    }
    return 0;
}

void queueOp(ViewSession& session, const JSON::Value& op) { session.queueMessage(Msg::clipOp, JSON::encode(op)); }

}  // namespace

bool Viewer::clipboardOn() { return host_.settings()->bool_("clipboard", true); }

void Viewer::syncClipboardMode(ViewSession& session, bool on) {
    host_.journal().add(journalEntry("Viewer.syncClipboardMode", session.peer, on));
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!on) session.clipKeys.clear();
    if (session.mode != "view" || session.state != ViewSession::State::live || !session.peerHas("clip1")) return;
    auto& platform = *host_.platform();
    if (on && clipboardOn()) {
        if (!session.clipWantOn) {
            session.clipWantOn = true;
            session.clipOfferRevision = -1;
            session.queueMessage(Msg::clipWant, Bytes{1});
            if (session.peerHas("clip2")) {
                const bool deferred = platform.supportsClipboardFiles() && session.peerHas("clip4");
                queueOp(session, JSON::Value::object({{"deferred", deferred},
                                                      {"files", platform.platformReady()},
                                                      {"image", true}}));
            }
        }
        if (host_.config().clipAuto) offerClipboard(session);
        return;
    }
    host_.clip()->dropDeferredForSession(session);
    if (!session.clipWantOn) return;
    session.clipWantOn = false;
    session.clipOfferRevision = -1;
    if (session.peerHas("clip3")) queueOp(session, JSON::Value::object({{"op", "cancel"}}));
    session.queueMessage(Msg::clipWant, Bytes{0});
}

void Viewer::offerClipboard(ViewSession& session) {
    const int64_t revision = host_.platform()->clipboardChangeCount();
    offerClipboard(session, host_.clip()->peekLocal(), revision);
}

void Viewer::offerClipboard(ViewSession& session, const ClipContent& content, int64_t revision) {
    host_.journal().add(journalEntry("Viewer.offerClipboard", session.peer, wireKind(content.kind)));
    if (!clipboardOn() || !session.peerHas("clip3")) return;
    auto& platform = *host_.platform();
    auto& clip = *host_.clip();
    {
        // The local clipboard holding the host's own promise is never offered back to it.
        std::lock_guard<std::mutex> guard(clip.deferredLock);
        if (platform.clipboardChangeCount() == clip.deferredInstalledCount) return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (revision == session.clipOfferRevision) return;
    session.clipOfferRevision = revision;
    const int kind = wireKind(content.kind);
    if (kind == 0) return;
    const int64_t count = content.kind == ClipContent::Kind::files ? int64_t(content.files.size()) : 1;
    queueOp(session, JSON::Value::object({{"count", count}, {"id", revision}, {"kind", kind}, {"op", "offer"}}));
}

void Viewer::sendClipText(ViewSession& session, const std::string& text) {
    host_.journal().add(journalEntry("Viewer.sendClipText", session.peer, int64_t(text.size())));
    if (text.empty()) return;
    {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        if (text == session.clipSent) return;
        session.clipSent = text;
    }
    session.queueMessage(Msg::clipText, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Viewer::broadcastClipText(const std::string& text) {
    if (!clipboardOn()) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
        if (session->mode == "view" && session->peerHas("clip1")) sendClipText(*session, text);
    }
}

void Viewer::broadcastClipImage(const Bytes& image) {
    if (!clipboardOn()) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
        if (session->mode == "view") session->sendClipImage(image);
    }
}

void Viewer::answerClipRead(ViewSession& session, const JSON::Value& request) {
    if (!session.controlled || !session.peerHas("clip3") || !clipboardOn()) return;
    auto& platform = *host_.platform();
    auto& clip = *host_.clip();
    const int64_t id = JSON::int_(request, "id", -1);
    const int64_t count = platform.clipboardChangeCount();
    if (count != id) {
        // The host read an offer that is no longer true: nothing for it, and the clipboard as it is now.
        queueOp(session, JSON::Value::object({{"id", id}, {"kind", 0}, {"op", "data"}}));
        std::lock_guard<std::recursive_mutex> guard(lock);
        session.clipOfferRevision = -1;
        offerClipboard(session);
        return;
    }
    const ClipContent content = clip.readLocal();
    const int kind = wireKind(content.kind);
    if (content.kind == ClipContent::Kind::files) {
        if (auto tools = host_.tools()) {
            tools->viewOfferClipFiles(content.files, true, session.peer,
                                      JSON::Value::object({{"id", id}, {"kind", kind}, {"op", "data"}}));
        }
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A copy made while reading is covered by the next offer.
    if (!session.controlled || !clipboardOn() || platform.clipboardChangeCount() != count) return;
    session.clipOfferRevision = count;
    {
        // The host asked for it: it goes even when it is what was last exchanged.
        std::lock_guard<std::mutex> fields(session.fieldLock);
        session.clipSent.clear();
        session.clipImageSent.clear();
    }
    queueOp(session, JSON::Value::object({{"id", id}, {"kind", kind}, {"op", "data"}}));
    if (content.kind == ClipContent::Kind::text) {
        sendClipText(session, content.text);
    } else if (content.kind == ClipContent::Kind::image) {
        session.sendClipImage(content.image);
    }
}

bool Viewer::takesHostClipboard(ViewSession& session) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return clipboardOn() && session.controlled && session.state == ViewSession::State::live &&
           session.mode == "view" && session.aux < 0 && session.peer == primary;
}

void Viewer::handleClipOp(ViewSession& session, const JSON::Value& op) {
    const std::string name = JSON::string(op, "op", "");
    if (name == "read") {
        answerClipRead(session, op);
        return;
    }
    if (!host_.platform()->supportsClipboardFiles() || !session.peerHas("clip4") || !takesHostClipboard(session)) return;
    auto& clip = *host_.clip();
    if (name == "offer") {
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            session.clipReplyRevision.reset();
        }
        const int kind = int(std::clamp<int64_t>(JSON::int_(op, "kind", 0), 0, 3));
        clip.installDeferredForView(session.shared_from_this(), JSON::int_(op, "id", -1), kind,
                                    JSON::int_(op, "count", 1));
    } else if (name == "data") {
        const int64_t id = JSON::int_(op, "id", -1);
        const bool nothing = JSON::int_(op, "kind", 0) == 0;
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (nothing) {
                session.clipReplyRevision.reset();
            } else {
                session.clipReplyRevision = id;
            }
        }
        if (nothing) clip.deliverDeferred(ClipContent::none(), session.peer, id, &session);
    } else if (name == "cancel") {
        clip.dropDeferredForSession(session);
    }
}

void Viewer::handleClipText(ViewSession& session, const Bytes& body) {
    if (!takesHostClipboard(session)) return;
    receiveClip(session, ClipContent::ofText(Data::utf8Text(body)));
}

void Viewer::handleClipImage(ViewSession& session, const Bytes& body) {
    if (!takesHostClipboard(session)) return;
    receiveClip(session, ClipContent::ofImage(body));
}

void Viewer::receiveClip(ViewSession& session, const ClipContent& content) {
    const bool text = content.kind == ClipContent::Kind::text;
    {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        if (text) {
            session.clipSent = content.text;
        } else {
            session.clipImageSent = Hash::sha256(content.image);
        }
    }
    std::optional<int64_t> answers;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        answers = std::exchange(session.clipReplyRevision, std::nullopt);
    }
    auto& clip = *host_.clip();
    if (answers) {
        clip.deliverDeferred(content, session.peer, *answers, &session);
        return;
    }
    // A host that offers its clipboard sends content only when asked for it.
    if (session.peerHas("clip4") && host_.platform()->supportsClipboardFiles()) return;
    if (text) {
        clip.writeText(content.text);
    } else {
        clip.writeImage(content.image);
    }
}

}  // namespace qxvell
