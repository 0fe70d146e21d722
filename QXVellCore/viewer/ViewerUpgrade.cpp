// The background move of a relayed view link to a direct one (LAN or punched reliable UDP).
//
// The "view-upgrade" worker is not joined by the run loop (the host's stop joins it): it holds the
// session strongly and the viewer weakly, re-checks `wanted`, `linkGen` and `state` at every step,
// and hands a prepared link over only under `upLock`, where the run loop decides whether its next
// pass adopts it.
#include <algorithm>
#include <array>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kUpStepMs = 200;
constexpr int64_t kUpAttemptsMax = 8;
constexpr int64_t kUpPunchMs = 12000;
constexpr std::array<int64_t, 4> kUpWaits{6000, 20000, 60000, 180000};
constexpr int64_t kUpWaitLater = 600000;

// Clears the viewer-wide "attempt running" flag however the attempt ends.
struct BusyRelease {
    Viewer& viewer;
    ~BusyRelease() {
        std::lock_guard<std::mutex> guard(viewer.upBusyLock);
        viewer.upBusy = false;
    }
};

}  // namespace

int64_t Viewer::upgradeWaitMs(int64_t attempts, int64_t testMs) {
    if (testMs > 0) return testMs;
    if (attempts >= 0 && attempts < int64_t(kUpWaits.size())) return kUpWaits[size_t(attempts)];
    return kUpWaitLater;
}

void Viewer::upgradeLoop(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak,
                         const std::shared_ptr<Link>& relayed, int64_t gen, const std::stop_token& stop) {
    // The relayed link this thread belongs to is still the session's running link.
    const auto current = [&] {
        return !stop.stop_requested() && session->wanted && session->linkGen.load() == gen && session->state == ViewSession::State::live;
    };
    int64_t n = 0;
    while (current()) {
        int64_t testMs = 0;
        bool anyPath = false;
        if (auto viewer = weak.lock()) {
            testMs = viewer->upTestMs();
            anyPath = viewer->allowLan() || viewer->allowP2p();
        } else {
            return;
        }
        const int64_t due = Clock::ms() + upgradeWaitMs(n, testMs);
        for (int64_t now = Clock::ms(); current() && now < due; now = Clock::ms()) {
            session->pause(std::min(kUpStepMs, due - now), current);
        }
        if (!current() || !relayed || !relayed->isAlive()) return;
        if (!anyPath) continue;

        auto viewer = weak.lock();
        if (!viewer) return;
        {
            std::lock_guard<std::mutex> guard(viewer->upBusyLock);
            if (viewer->upBusy) {
                if (n < kUpAttemptsMax) continue;
                return;
            }
            viewer->upBusy = true;
        }
        ++n;
        const int64_t tries = session->upTries.fetch_add(1) + 1;
        bool prepared = false;
        {
            BusyRelease release{*viewer};
            prepared = viewer->tryUpgrade(*session);
        }
        if (!prepared) {
            std::string note;
            {
                std::lock_guard<std::mutex> guard(session->fieldLock);
                note = session->upNoteValue;
            }
            Log::write("[连接] " + viewer->host().account()->deviceField(session->peer, "name") + " 后台第 " +
                       std::to_string(tries) + " 次打洞没通：" + note);
            viewer->publishSessions();
            if (n < kUpAttemptsMax) continue;
            return;
        }
        viewer.reset();
        handOver(*session, relayed, gen);
        return;
    }
}

void Viewer::handOver(ViewSession& session, const std::shared_ptr<Link>& relayed, int64_t gen) {
    const auto current = [&] {
        return session.wanted && session.linkGen.load() == gen && session.state == ViewSession::State::live;
    };
    std::shared_ptr<Link> fresh;
    std::string sid;
    {
        std::lock_guard<std::mutex> guard(session.upLock);
        fresh = session.upLink;
        sid = session.upSid;
    }
    bool ready = false;
    if (fresh && current() && relayed->isAlive()) {
        // The host starts the new link with its defaults: what the user changed on the old one
        // goes first, control last, all before the relayed link closes.
        if (session.autoOff) fresh->sendJSON(Msg::display, JSON::Value::object({{"op", "privacy"}, {"auto", false}}));
        if (session.hdrOff) fresh->sendJSON(Msg::display, JSON::Value::object({{"op", "hdr"}, {"off", true}}));
        if (session.privacyOn) fresh->sendJSON(Msg::display, JSON::Value::object({{"op", "privacy"}, {"on", true}}));
        const bool controlled = session.controlled.load();
        if (controlled) fresh->send(Msg::control, {}, Bytes{1});
        std::lock_guard<std::mutex> guard(session.upLock);
        // Decided under the lock the run loop takes when its link ends, so it either sees the
        // link ready or has already moved on and this one is dropped.
        if (current() && session.upLink == fresh) {
            session.upControlSent = controlled;
            session.upReady = true;
            ready = true;
        }
    }
    if (ready) {
        relayed->close();
        return;
    }
    // Not handed over: the prepared link goes, and so does its id at the service, also when the
    // run loop took the link out of the hand-over fields meanwhile.
    {
        std::lock_guard<std::mutex> guard(session.upLock);
        if (session.upLink == fresh) {
            session.upLink = nullptr;
            session.upSid.clear();
            session.upReady = false;
        }
    }
    if (fresh) fresh->close();
    if (sid.empty()) return;
    if (auto viewer = session.owner.lock()) {
        if (auto rv = viewer->host().rendezvous()) rv->send(JSON::Value::object({{"t", "close"}, {"sid", sid}}));
    }
}

bool Viewer::tryUpgrade(ViewSession& session) {
    Rendezvous& rv = *host_.rendezvous();
    if (rv.state() != "online") return false;
    const auto setNote = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        session.upNoteValue = text;
    };

    std::string material;
    std::string guestText;
    if (const auto grant = guestGrant(session.peer)) {
        if (Clock::unixSeconds() >= JSON::int_(*grant, "expires_at", 0)) return false;
        material = JSON::string(*grant, "key", "");
        guestText = JSON::string(*grant, "grant", "");
    } else {
        if (!rv.isOnline(session.peer)) return false;
        material = host_.account()->deviceField(session.peer, "pair_key");
    }
    if (material.size() != 64) return false;

    const std::string sessionId = Random::hex(8);
    const auto ecdh = Ecdh::create();
    if (!ecdh) return false;
    const JSON::Value answer =
        rv.connect(session.peer, sessionId, Hex::encode(ecdh->publicKey()), session.mode, guestText, true);
    if (JSON::string(answer, "t", "") != "connect_ok") {
        setNote("会合服务：" + JSON::string(answer, "reason", ""));
        return false;
    }
    const auto closeFailure = [&](const std::string& text) {
        setNote(text);
        rv.send(JSON::Value::object({{"t", "close"}, {"sid", sessionId}}));
        return false;
    };
    if (JSON::string(answer, "net", "") == "relay") return closeFailure("这个会话只走中继");

    std::optional<SessionKeys> keys;
    if (const auto peerPub = Hex::decode(JSON::string(answer, "pub", ""))) {
        if (const auto shared = ecdh->sharedKey(*peerPub)) keys = Link::deriveSessionKeys(material, *shared, sessionId);
    }
    if (!keys) return closeFailure("密钥协商失败");

    const int64_t start = Clock::ms();
    std::string via;
    std::string failure;
    std::optional<ViewSession::UpLink> made;
    if (allowLan() && session.wanted) {
        auto socket = dialLan(JSON::strings(answer, "lan"), JSON::int_(answer, "tcp", 0));
        if (socket) {
            made = ViewSession::upHandshake(socket, "lan", sessionId, keys->controllerToAgent, keys->agentToController,
                                            *this);
            if (made) via = "lan";
        }
    }
    std::shared_ptr<Rudp> udp;
    {
        std::lock_guard<std::mutex> guard(rv.lock);
        udp = rv.udp;
    }
    if (!made && allowP2p() && udp && session.wanted) {
        const auto plan = RudpPlan::parse(Rendezvous::peerAddresses(answer, udp->dual()), JSON::dict(answer, "punch"));
        if (plan.candidates.empty()) {
            failure = "对方没有可以打洞的地址";
        } else {
            RudpResult punched = udp->connect(sessionId, keys->peerToPeer, plan, kUpPunchMs);
            if (!punched.connected) {
                failure = punched.failed;
            } else {
                via = "p2p";
                made = ViewSession::upHandshake(punched.connected, "p2p", sessionId, keys->controllerToAgent,
                                                keys->agentToController, *this);
                if (!made) failure = "打通了，但链路握手没成";
            }
        }
    }

    const int64_t elapsed = Clock::ms() - start;
    if (!made) {
        setNote(failure);
        JSON::Value report =
            JSON::Value::object({{"t", "path"}, {"sid", sessionId}, {"via", "relay"}, {"ms", elapsed}});
        if (!failure.empty()) report.set("why", failure);
        rv.send(report);
        rv.send(JSON::Value::object({{"t", "close"}, {"sid", sessionId}}));
        return false;
    }
    rv.send(JSON::Value::object({{"t", "path"}, {"sid", sessionId}, {"via", via}, {"ms", elapsed}}));
    std::shared_ptr<Link> leftover;
    std::string leftoverSid;
    {
        std::lock_guard<std::mutex> guard(session.upLock);
        // Only one attempt runs at a time, but a link prepared earlier and never adopted must
        // not leak: it is replaced and closed below.
        leftover = std::move(session.upLink);
        leftoverSid = session.upSid;
        session.upLink = made->link;
        session.upReady = false;
        session.upSid = sessionId;
        session.upPath = via;
        session.upWelcome = made->welcome;
    }
    if (leftover) {
        leftover->close();
        if (!leftoverSid.empty()) rv.send(JSON::Value::object({{"t", "close"}, {"sid", leftoverSid}}));
    }
    setNote("");
    return true;
}

void Viewer::dropUpgrade(ViewSession& session) {
    std::shared_ptr<Link> prepared;
    std::string sid;
    {
        std::lock_guard<std::mutex> guard(session.upLock);
        prepared = std::move(session.upLink);
        session.upLink = nullptr;
        sid = std::move(session.upSid);
        session.upSid.clear();
        session.upReady = false;
    }
    if (!prepared) return;
    prepared->close();
    if (sid.empty()) return;
    if (auto viewer = session.owner.lock()) {
        if (auto rv = viewer->host().rendezvous()) rv->send(JSON::Value::object({{"t", "close"}, {"sid", sid}}));
    }
}

}  // namespace qxvell
