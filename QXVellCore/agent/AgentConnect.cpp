// Connect requests from the rendezvous service and the admission of new sessions.
#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell {

namespace {

constexpr int64_t kProbeWaitMs = 600;
constexpr int64_t kWaitStepMs = 100;

// The name a guest session shows: the guest device's name, with the nickname when it adds one.
std::string guestNameOf(const JSON::Value& grant) {
    std::string name = JSON::string(grant, "cn", "");
    const std::string nick = JSON::string(grant, "nick", "");
    if (!nick.empty() && nick != name) name += "（" + nick + "）";
    return name.empty() ? "别的账号的设备" : name;
}

}  // namespace

void Agent::handleConnect(const JSON::Value& request) {
    const std::string sid = JSON::string(request, "sid", "");
    const std::string from = JSON::string(request, "from", "");
    const std::string pub = JSON::string(request, "pub", "");
    const std::string mode = JSON::string(request, "mode", "view");
    if (sid.size() != 16 || from.size() != 32) return;

    if (!controlAllowed() || (host.config().loginWindow && mode != "view")) return reject(sid, "disabled");

    auto session = std::make_shared<AgentSession>(sid, from, mode, Bytes{}, Bytes{});
    std::string pairKey;
    bool once = false;
    const std::string seal = JSON::string(request, "guest", "");
    if (!seal.empty()) {
        auto& access = *host.access();
        if (!access.enabled()) return reject(sid, "disabled");
        const auto grant = access.openGuestSeal(seal, from);
        if (!grant) {
            Log::write("[被控] 有人拿识别码 + 密码来连，凭证不对或过期了，拒绝");
            return reject(sid, "disabled");
        }
        if (access.isRevoked(JSON::string(*grant, "aid", ""))) return reject(sid, "revoked");
        pairKey = JSON::string(*grant, "k", "");
        session->guest = true;
        session->guestName = guestNameOf(*grant);
        session->guestAid = JSON::string(*grant, "aid", "");
        session->guestExp = JSON::int_(*grant, "exp", 0);
        once = JSON::bool_(*grant, "once", false);
    } else {
        auto& account = *host.account();
        pairKey = account.deviceField(from, "pair_key");
        if (pairKey.size() != 64) {
            // A device added since the last report-in: one fresh look at the account's devices.
            account.hello();
            pairKey = account.deviceField(from, "pair_key");
        }
    }
    if (pairKey.size() != 64) return reject(sid, "disabled");

    // The place is taken now; it is given back if anything below fails.
    if (admit(from, mode, session)) return reject(sid, "busy");
    const auto release = [&](bool answer) {
        {
            std::lock_guard<std::mutex> guard(lock);
            session->state = AgentSession::State::closed;
        }
        if (answer) reject(sid, "disabled");
    };

    const auto ecdh = Ecdh::create();
    const auto peerKey = Hex::decode(pub);
    const auto shared = ecdh && peerKey ? ecdh->sharedKey(*peerKey) : std::nullopt;
    const auto keys = shared ? Link::deriveSessionKeys(pairKey, *shared, sid) : std::nullopt;
    if (!keys) return release(true);
    {
        // Only a session with its keys can be claimed by a stream.
        std::lock_guard<std::mutex> guard(lock);
        session->sendKey = keys->agentToController;
        session->recvKey = keys->controllerToAgent;
    }

    if (session->guest) {
        Log::write("[被控] " + session->guestName + " 用识别码 + 临时密码连进来了（" + mode + "）");
        if (once) {
            auto& access = *host.access();
            std::lock_guard<std::mutex> guard(access.lock);
            access.rotate = true;
        }
    }

    auto& rendezvous = *host.rendezvous();
    const std::string net = JSON::string(request, "net", "");
    if (net != "relay") rendezvous.probeNat(kProbeWaitMs);
    const JSON::Value accept =
        JSON::Value::object({{"t", "accept"}, {"sid", sid}, {"pub", Hex::encodeData(ecdh->publicKey())}});
    if (!rendezvous.send(accept)) return release(false);

    Agent* self = this;
    bool started = true;
    if (net != "relay") {
        bool dual = true;
        {
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            if (rendezvous.udp) dual = rendezvous.udp->dual();
        }
        const RudpPlan plan = RudpPlan::parse(Rendezvous::peerAddresses(request, dual), JSON::dict(request, "punch"));
        const Bytes key = keys->peerToPeer;
        started = host.workers().start("agent-p2p", [self, session, key, plan](std::stop_token) {
            self->tryDirect(session, key, plan);
        }) && started;
    }
    if (net != "p2p") {
        started = host.workers().start("agent-relay", [self, session, request](std::stop_token stop) {
            self->tryRelay(session, request, stop);
        }) && started;
    }
    const bool waiting = host.workers().start(
        "agent-wait", [self, session](std::stop_token stop) { self->awaitPeer(session, stop); });
    if (!started || !waiting) Log::write("[被控] 开不了连接线程，这次连接可能连不上");
    // Without its watchdog nothing would ever close a session nobody claims.
    if (!waiting) release(false);
}

void Agent::tryDirect(const std::shared_ptr<AgentSession>& session, const Bytes& key, const RudpPlan& plan) {
    std::shared_ptr<Rudp> endpoint;
    {
        auto& rendezvous = *host.rendezvous();
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        endpoint = rendezvous.udp;
    }
    if (!endpoint || plan.candidates.empty()) return;
    const int64_t t0 = Clock::ms();
    const RudpResult result = endpoint->connect(session->sid, key, plan, kPeerWaitMs);
    std::string path;
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        pending = session->state == AgentSession::State::pending;
        if (session->state == AgentSession::State::live) path = session->path;
    }
    if (result.ok()) {
        if (pending) {
            serveSession(result.connected, "p2p", session);
        } else {
            result.connected->close();
        }
        return;
    }
    if (path.empty() || result.failed.empty()) return;
    if (path == "relay") Log::write("[被控] 这次没能直连，走了中继：" + result.failed);
    host.rendezvous()->send(JSON::Value::object({{"t", "path"},
                                                 {"sid", session->sid},
                                                 {"via", path},
                                                 {"ms", Clock::ms() - t0},
                                                 {"why", result.failed}}));
}

void Agent::tryRelay(const std::shared_ptr<AgentSession>& session, const JSON::Value& request,
                     const std::stop_token& stop) {
    auto& rendezvous = *host.rendezvous();
    auto socket = rendezvous.openRelay(session->sid, request, stop);
    if (!socket) return;
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        session->relayGrant = Rendezvous::hasRelayGrant(request);
        pending = session->state == AgentSession::State::pending;
    }
    if (pending) {
        serveSession(socket, "relay", session);
    } else {
        socket->close();
    }
}

void Agent::awaitPeer(const std::shared_ptr<AgentSession>& session, const std::stop_token& stop) {
    const int64_t due = Clock::ms() + kPeerWaitMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (session->state != AgentSession::State::pending) return;
            if (Clock::ms() >= due || stop.stop_requested()) {
                session->state = AgentSession::State::closed;
                break;
            }
        }
        WorkerSet::pause(stop, std::min(kWaitStepMs, std::max<int64_t>(due - Clock::ms(), 1)));
    }
    // The host is stopping: the session goes without a word.
    if (stop.stop_requested()) return;
    Log::write("[被控] 对方没有连上来，会话作废");
    host.rendezvous()->send(JSON::Value::object({{"t", "close"}, {"sid", session->sid}}));
}

bool Agent::admit(const std::string& peer, const std::string& mode, const std::shared_ptr<AgentSession>& session) {
    const int64_t limit = std::max<int64_t>(int64_t(monitors().size()), 1) + 2;
    std::string note;
    bool refused = false;
    {
        // Counting and appending in one hold: two requests admitted side by side cannot both
        // take the last free place.
        std::lock_guard<std::mutex> guard(lock);
        size_t total = 0;
        int64_t same = 0;
        for (const auto& s : sessions) {
            if (s->state == AgentSession::State::closed) continue;
            ++total;
            if (mode == "view" && s->mode == "view" && s->peer == peer) ++same;
        }
        if (total >= kSessionsMax) {
            note = "[被控] 会话满了（" + std::to_string(total) + " 条），拒绝";
            refused = true;
        } else if (mode == "view" && same >= limit) {
            const std::string reason = evictStaleLocked(peer, Clock::ms());
            if (reason.empty()) {
                note = "[被控] 同一台控制端看画面的会话太多了（已经 " + std::to_string(same) + " 条，屏数 + 2 = " +
                       std::to_string(limit) + "），拒绝";
                refused = true;
            } else {
                note = "[被控] 同一台控制端看画面的会话满了（" + std::to_string(same) + " 条），收掉一条" + reason +
                       "的旧会话，收下新的";
            }
        }
        if (!refused && session) {
            std::erase_if(sessions, [](const auto& s) { return s->state == AgentSession::State::closed; });
            sessions.push_back(session);
        }
    }
    if (!note.empty()) Log::write(note);
    return refused;
}

std::string Agent::evictStale(const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    return evictStaleLocked(peer, Clock::ms());
}

std::string Agent::evictStaleLocked(const std::string& peer, int64_t now) {
    std::shared_ptr<AgentSession> chosen;
    for (const auto& s : sessions) {
        if (s->state != AgentSession::State::live || s->mode != "view" || s->peer != peer) continue;
        if (now - s->createdAt < kStaleMs || now - s->heardAt.load() < kStaleMs) continue;
        if (!chosen || s->heardAt.load() < chosen->heardAt.load()) chosen = s;
    }
    if (!chosen) return "";
    // Closed at once, not only when its serve loop has torn it down: the place is the new
    // session's now, and a second request must not evict the same session again.
    chosen->link->close();
    chosen->state = AgentSession::State::closed;
    return "收不到对方消息";
}

void Agent::reject(const std::string& sid, const std::string& reason) {
    host.rendezvous()->send(JSON::Value::object({{"t", "reject"}, {"sid", sid}, {"reason", reason}}));
}

}  // namespace qxvell
