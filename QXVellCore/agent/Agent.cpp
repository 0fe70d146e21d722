#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentPolicy.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <semaphore>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/tunnels/Tunnels.h"

namespace qxvell {

namespace {

constexpr int64_t kAcceptPollMs = 1000;
constexpr int64_t kSecureEveryMs = 300;
constexpr int64_t kWatchEveryMs = 500;
constexpr int64_t kAwakeEveryMs = 5000;

void threadFailed(const std::string& name) { Log::write("[被控] 开不了线程 " + name + "，这项功能这次用不了"); }

std::string dataFile(VellHost& host, const char* name) { return (host.platform()->dataDirectory() / name).string(); }

// Runs `work` on `queue` and waits for it at most timeoutMs; the work signals even when the
// waiter has given up, and holds only what it shares with the waiter.
void runBounded(SerialQueue& queue, std::function<void()> work, int64_t timeoutMs) {
    auto done = std::make_shared<std::binary_semaphore>(0);
    queue.async([done, work = std::move(work)] {
        work();
        done->release();
    });
    done->try_acquire_for(std::chrono::milliseconds(timeoutMs));
}

}  // namespace

Agent::Agent(VellHost& owner)
    : host(owner),
      privacyQueue(std::make_unique<SerialQueue>("qxvell.privacy")),
      muteQueue(std::make_unique<SerialQueue>("qxvell.localmute")) {
    host.journal().add("Agent.init");
}

Agent::~Agent() {
    // The owner stops the agent before it goes; this only makes sure no thread outlives it.
    if (running.load()) shutdown();
    reapLanConnections(true);
    AgentPolicy::forgetAwakeLine(this);
    // Queued policy jobs hold the agent plainly: they run now, while everything they touch is here.
    privacyQueue->sync([] {});
    muteQueue->sync([] {});
}

void Agent::start() {
    host.journal().add("Agent.start");
    if (running.exchange(true)) return;
    auto& platform = *host.agentPlatform();
    if (!platform.supportsControl()) return;

    platform.setWheelSpeed(host.settings()->int_("wheelSpeed", 100));

    const int64_t saved = host.settings()->int_("tcpPort", 0);
    std::shared_ptr<TcpListener> bound;
    if (saved >= 1025 && saved <= 65535) bound = TcpListener::listen(int(saved), false);
    if (!bound) bound = TcpListener::listen(0, false);
    const std::weak_ptr<Agent> weak = weak_from_this();
    std::lock_guard<std::mutex> threads(threadsLock_);
    if (!bound) {
        Log::write("[被控] 开不了监听端口，局域网直连用不了");
    } else {
        listener_.set(bound);
        tcpPort_ = bound->port();
        if (bound->port() != saved) host.settings()->set("tcpPort", bound->port());
        acceptThread_ = NamedThread("agent-accept", [weak, bound] { acceptLoop(weak, bound); });
        if (!acceptThread_.joinable()) {
            threadFailed("agent-accept");
            bound->close();
        }
    }

    secureThread_ = NamedThread("agent-secure", [weak] {
        for (;;) {
            {
                auto agent = weak.lock();
                if (!agent || !agent->running.load()) return;
                agent->secureWatch();
            }
            auto agent = weak.lock();
            if (!agent || !agent->pause(kSecureEveryMs)) return;
        }
    });
    if (!secureThread_.joinable()) threadFailed("agent-secure");
    if (platform.supportsPrivacy() || platform.supportsLocalMute()) {
        watchThread_ = NamedThread("agent-watch", [weak] {
            for (;;) {
                {
                    auto agent = weak.lock();
                    if (!agent || !agent->pause(kWatchEveryMs)) return;
                }
                auto agent = weak.lock();
                if (!agent || !agent->running.load()) return;
                agent->watchTick();
            }
        });
        if (!watchThread_.joinable()) threadFailed("agent-watch");
    }
    if (platform.supportsKeepAwake()) {
        awakeThread_ = NamedThread("agent-awake", [weak] {
            for (;;) {
                {
                    auto agent = weak.lock();
                    if (!agent) return;
                    if (!agent->running.load()) break;
                    agent->updateAwake();
                }
                auto agent = weak.lock();
                if (!agent || !agent->pause(kAwakeEveryMs)) break;
            }
            if (auto agent = weak.lock()) agent->host.agentPlatform()->setSessionAwake(false, false);
        });
        if (!awakeThread_.joinable()) threadFailed("agent-awake");
    }

    if (platform.supportsLocalMute() && !host.config().loginWindow) {
        const std::string marker = dataFile(host, "audio-mute.flag");
        const std::weak_ptr<AgentPlatform> plat = host.agentPlatform();
        muteQueue->async([plat, marker] {
            if (auto p = plat.lock()) p->localMuteRestore(marker);
        });
    }
    if (platform.supportsHdrOff() && !host.config().loginWindow) {
        const std::string saved = dataFile(host, "hdr-saved.json");
        const std::weak_ptr<AgentPlatform> plat = host.agentPlatform();
        privacyQueue->async([plat, saved] {
            if (auto p = plat.lock()) p->hdrRestore(saved);
        });
    }
}

void Agent::stop() {
    host.journal().add("Agent.stop");
    shutdown();

    auto& platform = *host.agentPlatform();
    const std::weak_ptr<AgentPlatform> plat = host.agentPlatform();
    if (platform.supportsHdrOff() && !host.config().loginWindow && platform.hdrTurnedOff()) {
        const std::string saved = dataFile(host, "hdr-saved.json");
        runBounded(
            *privacyQueue,
            [plat, saved] {
                if (auto p = plat.lock()) p->setHdrOff(false, saved);
            },
            kRestoreWaitMs);
    }
    if (platform.supportsLocalMute()) {
        bool wasOn = false;
        {
            std::lock_guard<std::mutex> guard(muteLock);
            wasOn = muteOn;
            muteOn = false;
        }
        if (wasOn) {
            const std::string marker = dataFile(host, "audio-mute.flag");
            runBounded(
                *muteQueue,
                [plat, marker] {
                    if (auto p = plat.lock()) p->setLocalMute(false, marker);
                },
                kRestoreWaitMs);
        }
    }
}

// Ends every thread the agent owns: the listener and live links are closed, the threads joined.
void Agent::shutdown() {
    running = false;
    {
        std::lock_guard<std::mutex> guard(pauseLock_);
    }
    pauseWake_.notify_all();
    if (auto bound = listener_.get()) bound->close();

    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& session : sessions) {
            if (session->state == AgentSession::State::live) session->link->close();
        }
    }

    // Threads are joined outside threadsLock_, which the accept loop takes.
    NamedThread accept, secureWatcher, watcher, awake;
    {
        std::lock_guard<std::mutex> threads(threadsLock_);
        accept = std::move(acceptThread_);
        secureWatcher = std::move(secureThread_);
        watcher = std::move(watchThread_);
        awake = std::move(awakeThread_);
    }
    accept.join();
    {
        // No connection is added once the accept loop has ended.
        std::lock_guard<std::mutex> threads(threadsLock_);
        for (auto& connection : lanConnections_) {
            if (connection->socket) connection->socket->close();
        }
    }
    reapLanConnections(true);
    secureWatcher.join();
    watcher.join();
    awake.join();
}

bool Agent::pause(int64_t ms) {
    std::unique_lock<std::mutex> guard(pauseLock_);
    pauseWake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !running.load(); });
    return running.load();
}

void Agent::acceptLoop(const std::weak_ptr<Agent>& weak, const std::shared_ptr<TcpListener>& bound) {
    AcceptBackoff backoff;
    for (;;) {
        auto agent = weak.lock();
        if (!agent || !agent->acceptOnce(*bound, backoff)) return;
    }
}

bool Agent::acceptOnce(TcpListener& bound, AcceptBackoff& backoff) {
    if (!running.load()) return false;
    if (bound.isClosed()) {
        // Closed by stop, which clears running first; otherwise wait for it.
        pause(kAcceptPollMs);
        return true;
    }
    reapLanConnections(false);
    int error = 0;
    auto socket = bound.accept(kAcceptPollMs, &error);
    const int64_t wait = backoff.next(error);
    if (backoff.episodeBegan()) Log::write("[被控] 文件描述符用完了，局域网连接先缓一缓再接");
    if (wait > 0) {
        pause(wait);
        return true;
    }
    if (!socket) return true;
    if (opening.get() >= kMaxLanConnections) {
        socket->close();
        return true;
    }
    opening.withLock([](int& n) { ++n; });
    auto connection = std::make_shared<LanConnection>();
    connection->socket = socket;
    std::lock_guard<std::mutex> threads(threadsLock_);
    if (running.load()) {
        const std::weak_ptr<Agent> weak = weak_from_this();
        connection->thread = NamedThread("agent-lan", [weak, connection] {
            if (auto agent = weak.lock()) agent->serveLanConnection(connection);
            connection->done = true;
        });
    }
    if (!connection->thread.joinable()) {
        // Stopping, or no thread to be had: the peer is refused like one past the limit.
        if (running.load()) Log::write("[被控] 开不了局域网连接的线程，这条连接先不接");
        socket->close();
        opening.withLock([](int& n) { --n; });
        return running.load();
    }
    lanConnections_.push_back(std::move(connection));
    return true;
}

void Agent::serveLanConnection(const std::shared_ptr<LanConnection>& connection) {
    serveSession(connection->socket, "lan");
    opening.withLock([](int& n) { --n; });
}

void Agent::reapLanConnections(bool all) {
    std::list<std::shared_ptr<LanConnection>> ended;
    {
        std::lock_guard<std::mutex> threads(threadsLock_);
        for (auto it = lanConnections_.begin(); it != lanConnections_.end();) {
            if (all || (*it)->done.load()) {
                ended.push_back(std::move(*it));
                it = lanConnections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside threadsLock_: a connection's teardown may take a while.
    for (auto& connection : ended) connection->thread.join();
}

bool Agent::controlAllowed() {
    return host.agentPlatform()->supportsControl() && host.settings()->bool_("allowControl", true);
}

std::string Agent::receiveDir() {
    const std::string chosen = host.settings()->string("receiveDir", "");
    return chosen.empty() ? host.platform()->defaultReceiveDirectory().string() : chosen;
}

JSON::Value Agent::encoderInfo() { return host.agentPlatform()->encoderInfo(host.settings()->string("encoder", "auto")); }

JSON::Value Agent::listenInfo() {
    int64_t udp = 0;
    {
        auto& rendezvous = *host.rendezvous();
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        if (rendezvous.udp) udp = rendezvous.udp->localPort();
    }
    const int64_t tcp = host.agentPlatform()->supportsControl() ? tcpPort_.load() : 0;
    return JSON::Value::object({{"tcp", tcp}, {"udp", udp}, {"accept", controlAllowed()}});
}

std::vector<MonitorInfo> Agent::monitors() {
    {
        std::lock_guard<std::mutex> guard(monitorLock);
        if (Clock::ms() - monitorCacheAt <= kMonitorCacheMs - 1) return monitorCache;
    }
    return refreshMonitors();
}

std::vector<MonitorInfo> Agent::refreshMonitors() {
    auto list = host.agentPlatform()->monitors();
    std::lock_guard<std::mutex> guard(monitorLock);
    monitorCache = list;
    monitorCacheAt = Clock::ms();
    return list;
}

JSON::Value Agent::viewerList() {
    std::unique_lock<std::mutex> guard(lock);
    std::vector<std::pair<std::shared_ptr<AgentSession>, bool>> pairs;
    std::map<std::string, size_t> byPeer;
    for (const auto& session : sessions) {
        if (session->state != AgentSession::State::live) continue;
        const bool aux = session->aux.load();
        if (session->mode != "view") {
            pairs.emplace_back(session, false);
            continue;
        }
        const auto found = byPeer.find(session->peer);
        if (found == byPeer.end()) {
            byPeer[session->peer] = pairs.size();
            pairs.emplace_back(session, session->controlling && !aux);
            continue;
        }
        auto& [kept, flag] = pairs[found->second];
        flag = flag || (session->controlling && !aux);
        if (kept->aux.load()) {
            if (!aux) kept = session;
        } else if (!(kept->streamed || !(session->streamed && !aux))) {
            kept = session;
        }
    }
    std::vector<JSON::Value> entries;
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& [session, control] : pairs) {
        entries.push_back(viewerEntry(*session, control));
        links.push_back(session->link);
    }
    guard.unlock();
    // What each viewer uses here, asked of the tools and tunnels without the agent lock: they
    // take their own locks, and some of their paths take the agent lock after those.
    JSON::Value list = JSON::Value::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto use = host.tools()->agentUse(*pairs[i].first);
        entries[i].set("terminals", use.terminals);
        entries[i].set("tunnels", int64_t(host.tunnels()->countOwnedBy(links[i].get())));
        entries[i].set("transfer", use.transfer);
        list.push(std::move(entries[i]));
    }
    return list;
}

// When a session began, in Unix milliseconds, for the page's "since when": its start on the
// monotonic clock carried over to the wall clock now.
int64_t Agent::sinceUnixMs(int64_t createdAt) {
    const int64_t wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return wallNow - std::max<int64_t>(0, Clock::ms() - createdAt);
}

JSON::Value Agent::viewerEntry(const AgentSession& session, bool control) {
    const std::string name = session.guest || session.lan ? session.guestName : deviceName(session.peer);
    return JSON::Value::object({{"peer", session.peer},
                                {"name", name},
                                {"mode", session.mode},
                                {"path", session.path},
                                {"sid", session.sid},
                                {"guest", session.guest || session.lan},
                                {"lan", session.lan},
                                {"control", session.mode == "view" && control},
                                {"since", sinceUnixMs(session.createdAt)}});
}

std::string Agent::deviceName(const std::string& peer) {
    auto& account = *host.account();
    std::lock_guard<std::mutex> guard(account.lock);
    for (const auto& device : account.devices.elements()) {
        if (JSON::string(device, "id", "") == peer) return JSON::string(device, "name", "");
    }
    return "";
}

void Agent::publishSessions() { publishList(false); }

void Agent::publishIfUseChanged() { publishList(true); }

void Agent::publishList(bool onlyWhenChanged) {
    std::lock_guard<std::mutex> guard(publishedLock_);
    const JSON::Value list = viewerList();
    // "since" moves with the wall clock on every build of the list; it is no change.
    JSON::Value bare = JSON::Value::array();
    for (auto entry : list.elements()) {
        entry.erase("since");
        bare.push(std::move(entry));
    }
    if (onlyWhenChanged && bare == published_) return;
    published_ = std::move(bare);
    host.emit("agent-sessions", list);
}

bool Agent::kickViewer(const std::string& sessionId) {
    host.journal().add(journalEntry("Agent.kickViewer", sessionId));
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> peers;
    for (const auto& session : sessions) {
        if (session->sid == sessionId && session->state != AgentSession::State::closed) peers.push_back(session->peer);
    }
    bool kicked = false;
    for (auto& session : sessions) {
        if (session->state == AgentSession::State::closed) continue;
        if (std::find(peers.begin(), peers.end(), session->peer) == peers.end()) continue;
        // Closing alone would let the same grant or key reconnect at once: the guest's grant stays
        // refused until it expires, the LAN controller's key until it pairs again.
        if (session->guest && !session->guestAid.empty()) {
            auto& access = *host.access();
            std::lock_guard<std::mutex> accessGuard(access.lock);
            access.revoked[session->guestAid] = session->guestExp;
        }
        if (session->lan && !session->lanKid.empty()) host.lan()->revokeController(session->lanKid);
        if (session->state == AgentSession::State::pending) {
            session->state = AgentSession::State::closed;
        } else {
            session->link->close();
        }
        kicked = true;
    }
    return kicked;
}

void Agent::closeAllSessions() {
    host.journal().add("Agent.closeAllSessions");
    std::lock_guard<std::mutex> guard(lock);
    for (auto& session : sessions) {
        if (session->state == AgentSession::State::closed) continue;
        // A live session's serve thread tears it down once its link is closed; marking it closed
        // now keeps it out of the viewer list and the control checks in the meantime.
        if (session->state == AgentSession::State::live) session->link->close();
        session->state = AgentSession::State::closed;
    }
}

std::optional<MonitorInfo> Agent::monitorAt(int64_t index) {
    const auto list = refreshMonitors();
    if (list.empty()) return std::nullopt;
    if (index >= 0 && size_t(index) < list.size()) return list[size_t(index)];
    return list.front();
}

}  // namespace qxvell
