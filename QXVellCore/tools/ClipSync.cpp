#include "QXVellCore/tools/ClipSync.h"

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

ClipSync::ClipSync(VellHost& host) : host_(host) { host_.journal().add("ClipSync.init"); }

void ClipSync::start() {
    host_.journal().add("ClipSync.start");
    running = true;
}

bool ClipSync::clipboardOn() { return host_.settings()->bool_("clipboard", true); }

ClipContent ClipSync::readLocal() {
    auto& platform = *host_.platform();
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (platform.clipboardChangeCount() == deferredInstalledCount) return ClipContent::none();
    }
    if (auto files = platform.readClipboardFiles(); !files.empty()) return ClipContent::ofFiles(std::move(files));
    if (auto text = platform.readClipboardText(); text && !text->empty()) {
        return text->size() <= kTextMax ? ClipContent::ofText(std::move(*text)) : ClipContent::none();
    }
    if (auto image = platform.readClipboardImage(); image && image->size() >= kImageMin && image->size() <= kImageMax) {
        return ClipContent::ofImage(std::move(*image));
    }
    return ClipContent::none();
}

ClipContent ClipSync::peekLocal() {
    auto& platform = *host_.platform();
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (platform.clipboardChangeCount() == deferredInstalledCount) return ClipContent::none();
    }
    return platform.clipboardKinds();
}

void ClipSync::writeText(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(lock);
        written = text;
        writtenImage.clear();
    }
    host_.platform()->writeClipboardText(text);
    std::lock_guard<std::mutex> guard(lock);
    lastCount = host_.platform()->clipboardChangeCount();
}

void ClipSync::writeImage(const Bytes& image) {
    {
        std::lock_guard<std::mutex> guard(lock);
        written.clear();
        writtenImage = Hash::sha256(image);
    }
    host_.platform()->writeClipboardImage(image);
    std::lock_guard<std::mutex> guard(lock);
    lastCount = host_.platform()->clipboardChangeCount();
}

void ClipSync::installDeferredForAgent(const std::shared_ptr<AgentSession>& session, int64_t revision, int kind,
                                       int64_t count) {
    auto& platform = *host_.platform();
    if (!session || !clipboardOn() || revision < 0 || !platform.supportsClipboardFiles()) return;
    // The promise stands while its controller is live and controlling.
    const std::weak_ptr<Agent> weakAgent = host_.agent();
    const std::weak_ptr<AgentSession> weakSession = session;
    std::function<bool()> valid = [weakAgent, weakSession] {
        auto agent = weakAgent.lock();
        auto owner = weakSession.lock();
        if (!agent || !owner) return false;
        std::lock_guard<std::mutex> guard(agent->lock);
        return owner->state == AgentSession::State::live && owner->controlling;
    };
    if (!valid()) return;
    int64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (deferredOwner == session.get() && !deferredSession.expired() && deferredPeer == session->peer &&
            deferredRevision == revision) {
            return;
        }
        deferredSession = session;
        deferredOwner = session.get();
        deferredPeer = session->peer;
        deferredValid = valid;
        deferredRevision = revision;
        deferredKind = kind;
        epoch = ++deferredEpoch;
        deferredWaiting = false;
        deferredResult.reset();
    }
    deferred.notify_all();

    const JSON::Value request = JSON::Value::object({{"op", "read"}, {"id", revision}, {"kind", kind}});
    std::function<bool()> send = [weakAgent, weakSession, request] {
        auto agent = weakAgent.lock();
        auto owner = weakSession.lock();
        if (!agent || !owner) return false;
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> guard(agent->lock);
            link = owner->link;
        }
        return link && link->sendJSON(Msg::clipOp, request);
    };
    const std::weak_ptr<ClipSync> weakSelf = weak_from_this();
    std::lock_guard<std::mutex> guard(lock);
    platform.offerPromisedClipboard(kind, count, [weakSelf, valid, epoch, send]() -> ClipContent {
        auto self = weakSelf.lock();
        if (!self) return ClipContent::none();
        return self->fetchDeferred(valid, epoch, send).value_or(ClipContent::none());
    });
    lastCount = platform.clipboardChangeCount();
    std::lock_guard<std::mutex> promise(deferredLock);
    deferredInstalledCount = lastCount;
}

std::optional<ClipContent> ClipSync::fetchDeferred(const std::function<bool()>& valid, int64_t epoch,
                                                   const std::function<bool()>& send) {
    if (!valid() || !clipboardOn()) return std::nullopt;
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (deferredEpoch != epoch) return std::nullopt;
        deferredWaiting = true;
        deferredResult.reset();
        deferredChangeCount = host_.platform()->clipboardChangeCount();
    }
    const bool sent = send();
    std::unique_lock<std::mutex> guard(deferredLock);
    if (!sent) {
        if (deferredEpoch == epoch) deferredWaiting = false;
        guard.unlock();
        deferred.notify_all();
        return std::nullopt;
    }
    deferred.wait_for(guard, std::chrono::milliseconds(kFetchWaitMs),
                      [&] { return deferredEpoch != epoch || deferredResult || !deferredWaiting; });
    deferredWaiting = false;
    if (deferredEpoch == epoch && deferredResult) return deferredResult;
    return std::nullopt;
}

bool ClipSync::deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                               const AgentSession* session) {
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (!deferredWaiting || deferredPeer != peer || deferredRevision != revision) return false;
        if (session && session != deferredOwner) return false;
        if (host_.platform()->clipboardChangeCount() != deferredChangeCount) return false;
        deferredResult = content;
        deferredWaiting = false;
    }
    deferred.notify_all();
    return true;
}

void ClipSync::dropLocked() {
    deferredSession.reset();
    deferredOwner = nullptr;
    deferredValid = nullptr;
    deferredPeer.clear();
    ++deferredEpoch;
    deferredWaiting = false;
    deferredResult.reset();
}

void ClipSync::dropDeferred() {
    host_.journal().add("ClipSync.dropDeferred");
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        dropLocked();
    }
    deferred.notify_all();
}

void ClipSync::dropDeferredForSession(ViewSession&) { host_.journal().add("ClipSync.dropDeferredForSession"); }

void ClipSync::dropDeferredForSession(AgentSession& session) {
    host_.journal().add("ClipSync.dropDeferredForSession agent");
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (deferredOwner != &session) return;
        dropLocked();
    }
    deferred.notify_all();
}

}  // namespace qxvell
