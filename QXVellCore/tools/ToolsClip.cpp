// Copied files between the two clipboards: the offer of a batch, its transfer over a file session
// of its own ("clip-push" from a viewer, "clip-pull" by a viewer served by "clip-serve" on the
// host), the batch folders of the staging folder, and putting a received batch on the clipboard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/agent/ReceivedPath.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/FileSend.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/ViewSessionAcks.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kPullPollMs = 50;
constexpr int64_t kPullBeatMs = 1999;
constexpr int kCloseWaitPolls = 250;
constexpr int64_t kCloseWaitPollMs = 20;

std::shared_ptr<Link> linkOf(Agent& agent, AgentSession& session) {
    std::lock_guard<std::mutex> guard(agent.lock);
    return session.link;
}

bool truthy(const JSON::Value& value) {
    if (value.isBool()) return JSON::toBool(value, false);
    if (value.isNumber()) return JSON::toDouble(value, 0) != 0;
    if (value.isString()) {
        const std::string text = JSON::toString(value, "");
        return text == "1" || text == "true";
    }
    return false;
}

std::string megabytes(uint64_t bytes) { return std::to_string(bytes / 1048576); }

JSON::Value namesOf(const ClipOffer& offer) {
    JSON::Value names = JSON::Value::array();
    for (const auto& name : offer.names) names.push(name);
    return names;
}

void closeFileSession(Viewer& viewer, ViewSession& session) {
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        session.wanted = false;
    }
    if (auto link = session.link.get()) link->close();
}

}  // namespace

// ---- Offers ----

ClipOffer ClipOffer::init(const std::vector<std::string>& paths) {
    ClipOffer offer;
    offer.id = Random::hex(4);
    offer.paths = paths;
    for (std::string path : paths) {
        if (offer.files.size() > kFileLimit) break;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "/") continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        uint64_t bytes = 0;
        bool dir = false;
        if (S_ISDIR(st.st_mode)) {
            bytes = Tools::walkFolder(path, name, offer.files, kFileLimit, kLevelLimit);
            dir = true;
        } else if (S_ISREG(st.st_mode)) {
            bytes = uint64_t(st.st_size);
            offer.files.push_back(PullFile{path, name, bytes});
        } else {
            continue;
        }
        offer.total += bytes;
        if (offer.names.size() < kFileLimit) {
            offer.items.push(JSON::Value::object({{"bytes", bytes}, {"dir", dir}, {"name", name}}));
            offer.names.push_back(name);
        }
    }
    return offer;
}

JSON::Value ClipOffer::message() const {
    return JSON::Value::object(
        {{"bytes", total}, {"files", int64_t(files.size())}, {"id", id}, {"items", items}, {"op", "offer"}});
}

void Tools::agentOfferClipFiles(AgentSession& session, const std::vector<std::string>& files, const JSON::Value& reply,
                                int64_t revision) {
    host_.journal().add(journalEntry("Tools.agentOfferClipFiles", files, reply, revision));
    auto offer = std::make_shared<ClipOffer>(ClipOffer::init(files));
    if (!host_.settings()->bool_("clipboard", true)) return;
    bool controlling = false;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        controlling = session.controlling;
        link = session.link;
    }
    if (!controlling || !session.clipWant.load() || !link) return;
    if (host_.platform()->clipboardChangeCount() != revision) return;
    offer->peers = {session.peer};
    {
        std::lock_guard<std::mutex> guard(clipLock);
        current = offer;
    }
    link->sendJSON(Msg::clipOp, reply);
    link->sendJSON(Msg::clipFiles, offer->message());
}

void Tools::viewOfferClipFiles(const std::vector<std::string>& paths, bool viewSessions,
                               const std::optional<std::string>& peer, const std::optional<JSON::Value>& data) {
    host_.journal().add(journalEntry("Tools.viewOfferClipFiles", paths, viewSessions));
    auto& viewer = *host_.viewer();
    auto& agent = *host_.agent();
    std::vector<std::shared_ptr<ViewSession>> views;
    if (viewSessions && host_.settings()->bool_("clipboard", true)) {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        for (const auto& s : viewer.sessions) {
            if (!s || !s->controlled || s->state != ViewSession::State::live || s->mode != "view") continue;
            if (!s->peerHas("clip2") || (peer && s->peer != *peer)) continue;
            views.push_back(s);
        }
    }
    std::vector<std::pair<std::string, std::shared_ptr<Link>>> agents;
    if (!peer) {
        std::vector<std::shared_ptr<AgentSession>> live;
        {
            std::lock_guard<std::mutex> guard(agent.lock);
            for (const auto& s : agent.sessions) {
                if (s && s->state == AgentSession::State::live && s->mode == "view" && s->clipWant.load()) live.push_back(s);
            }
        }
        for (const auto& s : live) {
            std::lock_guard<std::mutex> guard(s->clipLock);
            if (s->clipFiles && !s->clipDeferred) agents.push_back({s->peer, s->link});
        }
    }
    if (views.empty() && agents.empty()) {
        std::lock_guard<std::mutex> guard(clipLock);
        current.reset();
        return;
    }
    auto offer = std::make_shared<ClipOffer>(ClipOffer::init(paths));
    for (const auto& [who, link] : agents) offer->peers.push_back(who);
    int64_t g = 0;
    {
        std::lock_guard<std::mutex> guard(clipLock);
        current = offer;
        g = gen;
    }
    const JSON::Value message = offer->message();
    for (const auto& [who, link] : agents) {
        if (link) link->sendJSON(Msg::clipFiles, message);
    }
    if (views.empty()) return;
    if (offer->files.size() > ClipOffer::kFileLimit || offer->total > kClipBytesMax) {
        std::shared_ptr<ViewSession> shown = views.front();
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            for (const auto& s : views) {
                if (s->peer == viewer.primary) shown = s;
            }
        }
        ClipJob job;
        job.dir = "out";
        job.peer = shown->peer;
        job.name = offer->names.empty() ? "" : offer->names.front();
        job.total = offer->total;
        job.count = int64_t(offer->files.size());
        job.gen = g;
        clipPublish(job, "toolarge", "", true);
        Log::write("[剪贴板] 复制的文件太多 / 太大（" + std::to_string(offer->files.size()) + " 个、" +
                   megabytes(offer->total) + " MB，上限 2000 个、500 MB），不同步");
        if (data) {
            // The host's paste gets its answer now rather than after its whole wait.
            JSON::Value nothing = *data;
            nothing.set("kind", 0);
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            for (const auto& s : views) s->queueMessage(Msg::clipOp, JSON::encode(nothing));
        }
        return;
    }
    for (const auto& s : views) {
        viewer.sendClipOffer(*s, data, message);
        const std::string to = s->peer;
        const bool started = host_.workers().start(
            "clip-push", [this, to, offer, g](std::stop_token stop) { clipPush(stop, to, offer, g); });
        if (!started) Log::write("[剪贴板] 开不了 clip-push 线程");
    }
}

// ---- Messages of kind 67 ----

void Tools::agentClipFiles(AgentSession& session, AgentTools& record, const JSON::Value& request) {
    const std::string id = JSON::string(request, "id", "");
    if (!StagingFolder::isBatchName(id)) return;
    const std::string op = JSON::string(request, "op", "");
    auto& agent = *host_.agent();
    const bool allowed = agent.controlAllowed() && host_.settings()->bool_("clipboard", true);
    auto clip = host_.clip();

    if (op == "offer" && session.mode == "view") {
        bool controlling = false;
        {
            std::lock_guard<std::mutex> guard(agent.lock);
            controlling = session.controlling;
        }
        if (!allowed || !controlling) return;
        std::optional<int64_t> revision;
        bool remoteDeferred = false;
        {
            std::lock_guard<std::mutex> guard(session.clipLock);
            revision = session.clipReplyRevision;
            remoteDeferred = session.clipRemoteDeferred;
        }
        // A controller that shares by offers sends files only for a paste of this machine.
        if (remoteDeferred && (!revision || !clip->isWaitingFor(session.peer, *revision, &session))) return;
        {
            std::lock_guard<std::mutex> guard(clipLock);
            offersFromViewers[session.peer] =
                ViewerClipOffer{id, request, gen, revision, session.weak_from_this()};
        }
        std::lock_guard<std::mutex> guard(session.clipLock);
        session.clipReplyRevision.reset();
        return;
    }
    if (session.mode != "file") return;
    auto link = linkOf(agent, session);

    if (op == "pull") {
        std::shared_ptr<ClipOffer> offer;
        int64_t g = 0;
        {
            std::lock_guard<std::mutex> guard(clipLock);
            g = gen;
            offer = current;
        }
        // Served only while it is what the clipboard holds, and only to a device it was offered to.
        if (offer && (offer->id != id || host_.platform()->readClipboardFiles() != offer->paths ||
                      std::find(offer->peers.begin(), offer->peers.end(), session.peer) == offer->peers.end())) {
            offer = nullptr;
        }
        bool serve = false;
        {
            std::lock_guard<std::mutex> guard(record.lock);
            if (allowed && offer && !record.serving) {
                record.serving = true;
                serve = true;
            }
        }
        if (serve) {
            auto self = session.shared_from_this();
            auto state = agentState(session);
            serve = host_.workers().start("clip-serve", [this, self, state, offer, g](std::stop_token stop) {
                clipServe(stop, self, state, offer, g);
            });
            if (!serve) {
                Log::write("[剪贴板] 开不了 clip-serve 线程");
                std::lock_guard<std::mutex> guard(record.lock);
                record.serving = false;
            }
        }
        if (!serve && link) link->sendJSON(Msg::clipFiles, JSON::Value::object({{"id", id}, {"op", "gone"}}));
        return;
    }
    if (op == "done") {
        std::optional<ViewerClipOffer> entry;
        int64_t g = 0;
        {
            std::lock_guard<std::mutex> guard(clipLock);
            if (auto found = offersFromViewers.find(session.peer); found != offersFromViewers.end()) entry = found->second;
            g = gen;
        }
        std::string error;
        if (!allowed) {
            error = "关了共享剪贴板";
        } else if (!entry || entry->id != id) {
            error = "对方之后又复制了别的";
        } else if (entry->gen != g) {
            error = "这期间本机剪贴板换过";
        } else {
            auto owner = entry->owner.lock();
            error = applyClipBatch(id, request, entry->offer, session.peer, entry->revision, owner.get());
        }
        if (!error.empty()) Log::write("[剪贴板] 控制端复制的文件收到了，没放进剪贴板：" + error);
        if (link) link->close();
    }
}

void Tools::viewClipFiles(ViewSession& session, const JSON::Value& message) {
    const std::string id = JSON::string(message, "id", "");
    if (!StagingFolder::isBatchName(id)) return;
    const std::string op = JSON::string(message, "op", "");
    auto& viewer = *host_.viewer();
    auto clip = host_.clip();
    const bool on = host_.settings()->bool_("clipboard", true);

    if (op == "offer" && session.mode == "view") {
        if (!on) return;
        std::optional<int64_t> revision;
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            if (!session.controlled || session.state != ViewSession::State::live || session.aux >= 0) return;
            if (!session.peerHas("clip2") || session.peer != viewer.primary) return;
            revision = std::exchange(session.clipReplyRevision, std::nullopt);
        }
        if (session.peerHas("clip4") && host_.platform()->supportsClipboardFiles()) {
            // This viewer takes a promising host's files only for its own pastes.
            if (!revision || !clip->isWaitingFor(session.peer, *revision, &session)) return;
        }
        int64_t g = 0;
        {
            std::lock_guard<std::mutex> guard(clipLock);
            offersIn[session.peer] = id;
            g = gen;
        }
        const int64_t count = JSON::int_(message, "files", 0);
        const uint64_t size = uint64_t(std::max<int64_t>(JSON::int_(message, "bytes", 0), 0));
        std::string name;
        if (auto first = JSON::array(message, "items").at(0); first.isObject()) name = JSON::string(first, "name", "");
        if (count <= int64_t(ClipOffer::kFileLimit) && size <= kClipBytesMax) {
            auto owner = session.shared_from_this();
            const std::string peer = session.peer;
            const bool started = host_.workers().start(
                "clip-pull", [this, peer, id, message, g, revision, owner](std::stop_token stop) {
                    clipPull(stop, peer, id, message, g, revision, owner);
                });
            if (!started) Log::write("[剪贴板] 开不了 clip-pull 线程");
            return;
        }
        ClipJob job;
        job.dir = "in";
        job.peer = session.peer;
        job.name = name;
        job.total = size;
        job.count = count;
        job.gen = g;
        clipPublish(job, "toolarge", "", true);
        Log::write("[剪贴板] " + host_.account()->deviceField(session.peer, "name") + " 复制的文件太多 / 太大（" +
                   std::to_string(count) + " 个、" + megabytes(size) + " MB），不同步");
        return;
    }
    if (session.mode != "file") return;
    auto state = viewState(session);
    if (!state || state->clipPull != id || !state->clipJob) return;
    auto& job = *state->clipJob;
    if (op == "done") {
        bool same = false;
        int64_t g = 0;
        {
            std::lock_guard<std::mutex> guard(clipLock);
            auto found = offersIn.find(session.peer);
            same = found != offersIn.end() && found->second == id;
            g = gen;
        }
        std::string error;
        if (!on) {
            error = "关了共享剪贴板";
        } else if (!same) {
            error = "对方之后又复制了别的";
        } else if (g != job.gen) {
            error = "这期间本机剪贴板换过";
        } else {
            state->clipApplying = true;
            auto owner = state->clipOwner.lock();
            error = applyClipBatch(id, message, state->clipOffer, session.peer, state->clipRevision, owner.get());
        }
        clipFinish(job, error);
        if (auto link = session.link.get()) link->close();
    } else if (op == "gone") {
        clipFinish(job, "对方的剪贴板已经换了");
        if (auto link = session.link.get()) link->close();
    }
}

// ---- Batch folders ----

std::string Tools::clipBatchDir(const std::string& id) {
    if (!StagingFolder::isBatchName(id)) return "";
    std::lock_guard<std::mutex> guard(clipDirLock);
    const int root = StagingFolder::open(clipRoot, true);
    if (root < 0) return "";
    const bool made = ::mkdirat(root, id.c_str(), 0700) == 0;
    bool usable = false;
    const int dir = ::openat(root, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        struct stat st {};
        usable = ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
        ::close(dir);
    }
    if (made) StagingFolder::sweep(root, id, 2);
    ::close(root);
    return usable ? clipRoot + "/" + id : "";
}

std::string Tools::applyClipBatch(const std::string& id, const JSON::Value& done, const JSON::Value& offer,
                                  const std::string& peer, std::optional<int64_t> revision, const void* owner) {
    const std::string folder = clipBatchDir(id);
    std::vector<std::string> collected;
    if (!folder.empty()) {
        const auto offered = JSON::array(offer, "items").elements();
        for (const auto& item : JSON::array(done, "items").elements()) {
            if (!item.isString()) continue;
            const std::string name = JSON::toString(item, "");
            const auto clean = sanitizeReceivedPath(name);
            if (!clean || clean->find('/') != std::string::npos) continue;
            const std::string path = folder + "/" + *clean;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                collected.push_back(path);
                continue;
            }
            // A copied folder without files arrives as nothing: it is made here.
            const bool emptyFolder = std::any_of(offered.begin(), offered.end(), [&](const JSON::Value& entry) {
                return entry.isObject() && JSON::string(entry, "name", "") == name &&
                       truthy(JSON::value(entry, "dir").value_or(JSON::Value()));
            });
            if (emptyFolder && ::mkdir(path.c_str(), 0700) == 0) collected.push_back(path);
        }
    }
    if (collected.empty()) return "没有收到文件";
    auto clip = host_.clip();
    if (revision) {
        if (!clip->deliver(ClipContent::ofFiles(collected), peer, *revision, owner)) return "粘贴请求已经取消";
        return "";
    }
    clip->writeFiles(collected);
    std::lock_guard<std::mutex> guard(clipLock);
    ++gen;
    return "";
}

// ---- Jobs and their events ----

void Tools::clipPublish(ClipJob& job, const std::string& state, const std::string& error, bool forced) {
    if (job.dir.empty()) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = Clock::ms();
        if (!forced && now - job.at < kClipEventEveryMs) return;
        job.at = now;
    }
    emit("clip-files", JSON::Value::object({{"dir", job.dir},
                                            {"done", job.job->sentBytes()},
                                            {"error", error},
                                            {"files", job.count},
                                            {"name", job.name},
                                            {"peer", job.peer},
                                            {"state", state},
                                            {"total", job.total}}));
}

void Tools::clipFinish(ClipJob& job, const std::string& error) {
    const std::string state = error.empty() ? "done" : "failed";
    if (job.job->setStateOnce(state)) clipPublish(job, state, error, true);
}

// ---- Transfers ----

void Tools::clipPush(const std::stop_token& stop, const std::string& peer, const std::shared_ptr<ClipOffer>& offer,
                     int64_t gen0) {
    ClipJob job;
    job.dir = "out";
    job.peer = peer;
    job.name = offer->names.empty() ? "" : offer->names.front();
    job.total = offer->total;
    job.count = int64_t(offer->files.size());
    job.gen = gen0;
    clipPublish(job, "sending", "", true);
    std::string error;
    auto& viewer = *host_.viewer();
    auto session = openFileSession(peer);
    if (!session) {
        error = viewer.lastError();
        if (error.empty()) error = "连不上对方";
    } else {
        // A stopping host ends the file at the sender's next check.
        std::stop_callback onStop(stop, [&job] { job.job->cancel(); });
        ViewSessionAcks acks(*session);
        auto link = session->link.get();
        const JSON::Value extra = JSON::Value::object({{"clip", offer->id}});
        for (size_t i = 0; i < offer->files.size() && error.empty(); ++i) {
            const auto& file = offer->files[i];
            if (!link) {
                error = "连接断了";
                break;
            }
            error = sendFile(*link, acks, *job.job, file.path, file.name, extra, uint32_t(i + 1), [&] {
                {
                    std::lock_guard<std::mutex> guard(clipLock);
                    if (gen != job.gen) job.job->cancel();
                }
                clipPublish(job, "sending", "", false);
            });
        }
        if (!error.empty() && job.job->isCanceled()) error = "又复制了别的，没有接着发";
        if (error.empty()) {
            const JSON::Value done = JSON::Value::object(
                {{"id", offer->id}, {"items", namesOf(*offer)}, {"op", "done"}});
            if (link && link->sendJSON(Msg::clipFiles, done)) {
                // The host closes the session once the batch is on its clipboard.
                for (int i = 0; i < kCloseWaitPolls && link->isAlive(); ++i) sleepMs(kCloseWaitPollMs);
            } else {
                error = "连接断了";
            }
        }
        // Whatever happened, this file session has done its one job.
        closeFileSession(viewer, *session);
    }
    if (!error.empty()) {
        Log::write("[剪贴板] 复制的文件没发到 " + host_.account()->deviceField(peer, "name") + "：" + error);
    }
    clipFinish(job, error);
}

void Tools::clipPull(const std::stop_token& stop, const std::string& peer, const std::string& id,
                     const JSON::Value& offer, int64_t gen0, std::optional<int64_t> revision,
                     const std::shared_ptr<ViewSession>& owner) {
    auto job = std::make_shared<ClipJob>();
    job->dir = "in";
    job->peer = peer;
    if (auto first = JSON::array(offer, "items").at(0); first.isObject()) job->name = JSON::string(first, "name", "");
    job->total = uint64_t(std::max<int64_t>(JSON::int_(offer, "bytes", 0), 0));
    job->count = JSON::int_(offer, "files", 0);
    job->gen = gen0;
    clipPublish(*job, "receiving", "", true);
    auto& viewer = *host_.viewer();
    auto session = openFileSession(peer);
    if (!session) {
        const std::string why = viewer.lastError();
        clipFinish(*job, why.empty() ? "连不上对方" : why);
        return;
    }
    auto state = std::make_shared<ViewTools>();
    state->clipPull = id;
    state->clipRevision = revision;
    state->clipOwner = owner;
    state->clipJob = job;
    state->clipOffer = offer;
    {
        std::lock_guard<std::mutex> guard(lock);
        session->toolState = state;
    }
    const auto finished = [&] {
        std::lock_guard<std::mutex> guard(job->job->lock);
        return !job->job->state.empty();
    };
    bool cancelled = false;
    auto link = session->link.get();
    if (link && link->sendJSON(Msg::clipFiles, JSON::Value::object({{"id", id}, {"op", "pull"}}))) {
        int64_t next = Clock::ms() + kPullBeatMs;
        while (!finished() && session->wanted && !stop.stop_requested()) {
            if (!link->isAlive()) break;
            sleepMs(kPullPollMs);
            {
                std::lock_guard<std::mutex> guard(clipLock);
                auto found = offersIn.find(peer);
                cancelled = gen != job->gen || found == offersIn.end() || found->second != id;
            }
            if (!cancelled && revision) cancelled = !host_.clip()->isWaitingFor(peer, *revision, owner.get());
            // Read after the checks: the batch's end marks itself before it hands its files on, and
            // from then on it, not this loop, says how the batch ended.
            if (cancelled && state->clipApplying) cancelled = false;
            if (cancelled) {
                job->job->cancel();
                break;
            }
            if (Clock::ms() > next) {
                clipPublish(*job, "receiving", "", true);
                next = Clock::ms() + kPullBeatMs;
            }
        }
    }
    closeFileSession(viewer, *session);
    {
        // A file still half received is deleted.
        std::lock_guard<std::mutex> guard(state->rx.lock);
        state->rx.discard();
    }
    if (!finished()) clipFinish(*job, cancelled ? "又复制了别的，没有接着收" : "连接断了");
}

void Tools::clipServe(const std::stop_token& stop, const std::shared_ptr<AgentSession>& session,
                      const std::shared_ptr<AgentTools>& record, const std::shared_ptr<ClipOffer>& offer, int64_t gen0) {
    ClipJob job;
    job.peer = session->peer;
    job.gen = gen0;
    std::stop_callback onStop(stop, [&job] { job.job->cancel(); });
    auto link = linkOf(*host_.agent(), *session);
    const JSON::Value extra = JSON::Value::object({{"clip", offer->id}});
    std::string error;
    record->acks.forgetFinals();
    for (size_t i = 0; i < offer->files.size() && error.empty(); ++i) {
        if (!link) {
            error = "连接断了";
            break;
        }
        const auto& file = offer->files[i];
        error = sendFile(*link, record->acks, *job.job, file.path, file.name, extra, uint32_t(i + 1), [&] {
            std::lock_guard<std::mutex> guard(clipLock);
            if (gen != job.gen) job.job->cancel();
        });
    }
    if (link) {
        if (error.empty()) {
            link->sendJSON(Msg::clipFiles,
                           JSON::Value::object({{"id", offer->id},
                                                {"items", namesOf(*offer)},
                                                {"op", "done"}}));
        } else {
            if (!job.job->isCanceled()) Log::write("[剪贴板] 复制的文件没发完：" + error);
            // The pulling viewer ends now instead of waiting on a batch that will not come.
            link->sendJSON(Msg::clipFiles, JSON::Value::object({{"id", offer->id}, {"op", "gone"}}));
        }
    }
    std::lock_guard<std::mutex> guard(record->lock);
    record->serving = false;
}

}  // namespace qxvell
