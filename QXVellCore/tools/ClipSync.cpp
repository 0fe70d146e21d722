#include "QXVellCore/tools/ClipSync.h"

#include <chrono>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

ClipSync::ClipSync(VellHost& host) : host_(host) { host_.journal().add("ClipSync.init"); }

bool ClipSync::clipboardOn() { return host_.settings()->bool_("clipboard", true); }

void ClipSync::nextGeneration() {
    auto tools = host_.tools();
    if (!tools) return;
    std::lock_guard<std::mutex> guard(tools->clipLock);
    ++tools->gen;
}

// ---- Reading ----

ClipContent ClipSync::readLocal() {
    auto& platform = *host_.platform();
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (platform.clipboardChangeCount() == deferredInstalledCount) return ClipContent::none();
    }
    if (auto files = platform.readClipboardFiles(); !files.empty()) return ClipContent::ofFiles(std::move(files));
    if (auto text = platform.readClipboardText(); text && !text->empty()) {
        // A text over the limit is not replaced by an image that may sit beside it.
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
    if (auto kinds = platform.clipboardKinds()) return std::move(*kinds);
    return readLocal();
}

// ---- Writing a peer's content ----

void ClipSync::afterWrite() {
    if (auto hook = testAfterWrite.get()) hook();
    const int64_t count = host_.platform()->clipboardChangeCount();
    std::lock_guard<std::mutex> guard(lock);
    lastCount = count;
}

void ClipSync::writeText(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(lock);
        written = text;
        writtenImage.clear();
        writtenFiles.clear();
    }
    nextGeneration();
    host_.platform()->writeClipboardText(text);
    afterWrite();
}

void ClipSync::writeImage(const Bytes& image) {
    {
        std::lock_guard<std::mutex> guard(lock);
        written.clear();
        writtenImage = Hash::sha256(image);
        writtenFiles.clear();
    }
    nextGeneration();
    host_.platform()->writeClipboardImage(image);
    afterWrite();
}

void ClipSync::writeFiles(const std::vector<std::string>& paths) {
    {
        std::lock_guard<std::mutex> guard(lock);
        written.clear();
        writtenImage.clear();
        writtenFiles = paths;
    }
    host_.platform()->writeClipboardFiles(paths);
    afterWrite();
}

// ---- The watcher ----

void ClipSync::start() {
    host_.journal().add("ClipSync.start");
    if (running.exchange(true)) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        lastCount = host_.platform()->clipboardChangeCount();
    }
    // One of the host's workers, so the host's stop joins it before anything it uses goes.
    const std::weak_ptr<ClipSync> weak = weak_from_this();
    const bool started = host_.workers().start("clipsync", [weak](std::stop_token stop) {
        while (WorkerSet::pause(stop, kWatchMs)) {
            auto self = weak.lock();
            if (!self || !self->running) return;
            self->watchOnce();
            self->watchPasses.fetch_add(1);
        }
    });
    if (!started) running = false;
}

void ClipSync::watchOnce() {
    std::function<bool()> valid;
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        valid = deferredValid;
    }
    const bool on = clipboardOn();
    if (!on || (valid && !valid())) dropDeferred();
    if (!on) return;
    int64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        count = host_.platform()->clipboardChangeCount();
        const int64_t previous = lastCount;
        lastCount = count;
        if (count == previous) return;
    }
    // Whatever the clipboard held before, a promise on it has been replaced.
    dropDeferred();

    auto viewer = host_.viewer();
    auto agent = host_.agent();
    bool interested = false;
    if (viewer) {
        std::lock_guard<std::recursive_mutex> guard(viewer->lock);
        for (const auto& session : viewer->sessions) {
            if (session && session->controlled && session->state == ViewSession::State::live) interested = true;
        }
    }
    if (!interested && agent) {
        std::lock_guard<std::mutex> guard(agent->lock);
        for (const auto& session : agent->sessions) {
            if (session && session->state == AgentSession::State::live && session->clipWant.load()) interested = true;
        }
    }
    if (!interested) return;

    const ClipContent content = readLocal();
    const auto eachControlledMain = [&](const std::function<void(ViewSession&)>& body) {
        if (!viewer) return;
        std::lock_guard<std::recursive_mutex> guard(viewer->lock);
        for (const auto& session : viewer->sessions) {
            if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
            if (session->mode != "view" || session->aux >= 0) continue;
            body(*session);
        }
    };
    {
        std::unique_lock<std::mutex> guard(lock);
        bool self = false;
        switch (content.kind) {
            case ClipContent::Kind::image:
                self = !writtenImage.empty() && writtenImage == Hash::sha256(content.image);
                break;
            case ClipContent::Kind::files:
                self = !writtenFiles.empty() && writtenFiles == content.files;
                break;
            case ClipContent::Kind::text:
                self = content.text == written;
                break;
            case ClipContent::Kind::none:
                guard.unlock();
                // Remembers this state as offered, so the same empty clipboard is not offered later.
                eachControlledMain([&](ViewSession& session) { viewer->offerClipboard(session, content, count); });
                return;
        }
        if (self) return;
    }

    if (agent) agent->offerClipboard(content, count);
    nextGeneration();
    eachControlledMain([&](ViewSession& session) { viewer->offerClipboard(session, content, count); });
    switch (content.kind) {
        case ClipContent::Kind::files:
            if (auto tools = host_.tools()) tools->viewOfferClipFiles(content.files, false, std::nullopt, std::nullopt);
            break;
        case ClipContent::Kind::image:
            if (agent) agent->queueClipImage(content.image);
            break;
        case ClipContent::Kind::text:
            if (agent) agent->queueClipText(content.text);
            break;
        case ClipContent::Kind::none:
            break;
    }
}

// ---- Promises ----

void ClipSync::installDeferredForAgent(const std::shared_ptr<AgentSession>& session, int64_t revision, int kind,
                                       int64_t count) {
    if (!session) return;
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
    auto send = [weakAgent, weakSession](const JSON::Value& request) {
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
    install(session, session->peer, std::move(valid), std::move(send), revision, kind, count);
}

void ClipSync::installDeferredForView(const std::shared_ptr<ViewSession>& session, int64_t revision, int kind,
                                      int64_t count) {
    if (!session) return;
    // The promise stands while the host is live, controlled and the primary device.
    const std::weak_ptr<Viewer> weakViewer = host_.viewer();
    const std::weak_ptr<ViewSession> weakSession = session;
    std::function<bool()> valid = [weakViewer, weakSession] {
        auto viewer = weakViewer.lock();
        auto owner = weakSession.lock();
        if (!viewer || !owner) return false;
        std::lock_guard<std::recursive_mutex> guard(viewer->lock);
        return owner->state == ViewSession::State::live && owner->controlled && owner->peer == viewer->primary;
    };
    // The read goes on the link itself: the send queue may be held up behind input.
    auto send = [weakSession](const JSON::Value& request) {
        auto owner = weakSession.lock();
        if (!owner) return false;
        auto link = owner->link.get();
        return link && link->sendJSON(Msg::clipOp, request);
    };
    install(session, session->peer, std::move(valid), std::move(send), revision, kind, count);
}

void ClipSync::install(const std::shared_ptr<void>& session, const std::string& peer, std::function<bool()> valid,
                       std::function<bool(const JSON::Value&)> sendRequest, int64_t revision, int kind, int64_t count) {
    auto& platform = *host_.platform();
    if (!clipboardOn() || revision < 0 || !platform.supportsClipboardFiles() || !valid()) return;
    int64_t epoch = 0;
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (deferredOwner == session.get() && !deferredSession.expired() && deferredPeer == peer &&
            deferredRevision == revision) {
            return;
        }
        deferredSession = session;
        deferredOwner = session.get();
        deferredPeer = peer;
        deferredValid = valid;
        deferredRevision = revision;
        deferredKind = kind;
        epoch = ++deferredEpoch;
        deferredWaiting = false;
        deferredResult.reset();
    }
    deferred.notify_all();
    nextGeneration();

    const JSON::Value request = JSON::Value::object({{"op", "read"}, {"id", revision}, {"kind", kind}});
    std::function<bool()> send = [sendRequest = std::move(sendRequest), request] { return sendRequest(request); };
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
    // Only the fetch of the current promise owns the waiting flag.
    if (deferredEpoch == epoch) deferredWaiting = false;
    if (deferredEpoch == epoch && deferredResult) return deferredResult;
    return std::nullopt;
}

bool ClipSync::waitingLocked(const std::string& peer, int64_t revision, const void* session) {
    if (!deferredWaiting || deferredPeer != peer || deferredRevision != revision) return false;
    if (session && session != deferredOwner) return false;
    return host_.platform()->clipboardChangeCount() == deferredChangeCount;
}

bool ClipSync::deliver(const ClipContent& content, const std::string& peer, int64_t revision, const void* session) {
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (!waitingLocked(peer, revision, session)) return false;
        deferredResult = content;
        deferredWaiting = false;
    }
    deferred.notify_all();
    return true;
}

bool ClipSync::deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                               const AgentSession* session) {
    return deliver(content, peer, revision, session);
}

bool ClipSync::deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                               const ViewSession* session) {
    return deliver(content, peer, revision, session);
}

bool ClipSync::isWaitingFor(const std::string& peer, int64_t revision, const void* session) {
    std::lock_guard<std::mutex> guard(deferredLock);
    return waitingLocked(peer, revision, session);
}

bool ClipSync::reinstallDeferred(const std::function<void()>& redeclare) {
    int64_t epoch = 0;
    std::function<bool()> valid;
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        epoch = deferredEpoch;
        valid = deferredValid;
    }
    if (!clipboardOn() || !valid || !valid()) return false;
    auto& platform = *host_.platform();
    std::lock_guard<std::mutex> guard(lock);
    {
        std::lock_guard<std::mutex> promise(deferredLock);
        if (deferredEpoch != epoch || deferredSession.expired() || deferredWaiting ||
            platform.clipboardChangeCount() != deferredInstalledCount) {
            return false;
        }
    }
    if (redeclare) redeclare();
    lastCount = platform.clipboardChangeCount();
    std::lock_guard<std::mutex> promise(deferredLock);
    deferredInstalledCount = lastCount;
    return true;
}

// ---- Dropping ----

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

void ClipSync::dropFor(const void* session) {
    {
        std::lock_guard<std::mutex> guard(deferredLock);
        if (deferredOwner != session) return;
        dropLocked();
    }
    deferred.notify_all();
}

void ClipSync::dropDeferredForSession(ViewSession& session) {
    host_.journal().add("ClipSync.dropDeferredForSession");
    dropFor(&session);
}

void ClipSync::dropDeferredForSession(AgentSession& session) {
    host_.journal().add("ClipSync.dropDeferredForSession agent");
    dropFor(&session);
}

}  // namespace qxvell
