// Tunnel messages from peers into both sides of the tunnel service, over channels of every state
// on recording links. Each input is a run of records: a selector byte, then the message body.
// The selector's top bit picks the side (set: the controlled side), bit 6 the second link of that
// side, and the low bits the kind (117, 118, 119, 125); selector 0x7f runs a bulk close or a sweep
// chosen by the first body byte. Open requests to the controlled side run every check and are
// refused, never dialled: the controlled side's first link and the whole service start at their
// channel limits, and while a close has taken one of them below its limit remote control is
// switched off. Afterwards every channel still listed is live, every closed one was reported
// once, and once everything is closed no socket is left open.
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/MemoryStream.h"
#include "support/ThreadNames.h"

using namespace qxvell;

namespace {

struct Bench : fuzz::HostWorld {
    Bench() {
        // Open requests run every check but never dial: a fuzzed target could be anywhere.
        setControl(false);
        host->tunnels()->setOnEnd([this](const std::string& tag, const std::string&) { ++ends[tag]; });
    }
    void setControl(bool on) {
        if (on == control) return;
        host->settings()->set("allowControl", on);
        control = on;
    }
    std::map<std::string, int> ends;  // the service calls the hook on the fuzzing thread only
    bool control = true;
};

// An open on this link stops at a limit check (in use, 64 on the link, 128 in all) after every
// other check passed.
bool atLimits(Tunnels& tunnels, const Link* link) {
    std::lock_guard<std::mutex> guard(tunnels.lock);
    size_t onLink = 0, bound = 0;
    for (const auto& chan : tunnels.chans) {
        onLink += chan->ownedBy(link);
        bound += chan->hasOwner();
    }
    return onLink >= Tunnels::kChannelsPerLink || bound >= Tunnels::kChannelsTotal;
}

std::shared_ptr<Link> memoryLink(std::vector<std::shared_ptr<test::MemoryStream>>& keep) {
    auto [near, far] = test::MemoryStream::pair();
    keep.push_back(far);
    return Link::init(near, "relay", Bytes(32, 3), Bytes(32, 3));
}

std::shared_ptr<TcpSocket> streamSocket(std::vector<int>& peers) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    peers.push_back(fds[1]);
    return std::make_shared<TcpSocket>(fds[0], "fuzz:1");
}

std::shared_ptr<TunUdp> datagramSocket(std::vector<int>& peers) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    peers.push_back(fds[1]);
    return std::make_shared<TunUdp>(fds[0]);
}

constexpr uint8_t kKinds[] = {Msg::tunnelOpen, Msg::tunnelData, Msg::tunnelClose, Msg::tunnelAck};

}  // namespace

// Threads of the tunnel service still running, its sweeper aside: every channel is closed by the
// end of an input, so a pump or dial left behind would outlive what it serves. Pumps wind down
// on their own after the close, so they get a moment.
static bool serviceThreadsGone() {
    const int64_t deadline = Clock::ms() + 5000;
    for (;;) {
        const bool any = test::countThreads([](const std::string& name) {
            return name.rfind("tun-", 0) == 0 && name != "tun-sweep";
        }) > 0;
        if (!any) return true;
        if (Clock::ms() >= deadline) return false;
        sleepMs(5);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = &fuzz::lastingWorld<Bench>();
    Tunnels& tunnels = *bench->host->tunnels();
    bench->ends.clear();
    std::vector<std::shared_ptr<test::MemoryStream>> keep;
    std::vector<int> peers;

    std::shared_ptr<ViewSession> views[2];
    std::shared_ptr<AgentSession> agents[2];
    for (int i = 0; i < 2; ++i) {
        views[i] = std::make_shared<ViewSession>();
        views[i]->mode = "file";
        views[i]->link = memoryLink(keep);
        agents[i] = std::make_shared<AgentSession>();
        agents[i]->mode = "file";
        agents[i]->link = memoryLink(keep);
    }
    auto stat = std::make_shared<TunStat>();
    // Channels in every state: ready, bound and waiting, unbound; TCP and UDP; both roles. Ids
    // repeat across links.
    struct Made {
        std::shared_ptr<TunChan> chan;
        bool ownUdp = false;
    };
    std::vector<Made> made;
    auto add = [&](const std::string& tag, const char* proto, const std::shared_ptr<Link>& link, uint32_t id,
                   bool ready, bool agent) {
        auto chan = tunnels.newChan(tag, proto, "127.0.0.1", 9, agent ? tunnels.agentStat : stat);
        chan->agent = agent;
        if (std::string(proto) == "tcp") {
            chan->tcp = streamSocket(peers);
        } else {
            chan->udp = datagramSocket(peers);
            chan->ownUdp = true;
        }
        tunnels.addForTesting(chan, link, agent ? "a:fuzz" : "v:fuzz", id, ready);
        made.push_back({chan, chan->ownUdp});
    };
    add("t1", "tcp", views[0]->link.get(), 1, true, false);
    add("t2", "tcp", views[0]->link.get(), 2, false, false);
    add("t3", "udp", views[0]->link.get(), 3, true, false);
    add("t4", "tcp", views[1]->link.get(), 1, true, false);
    add("t5", "tcp", nullptr, 0, false, false);
    add("", "tcp", agents[0]->link, 1, true, true);
    add("", "udp", agents[0]->link, 5, true, true);
    add("", "tcp", agents[1]->link, 2, true, true);

    // Filler up to the limits: the first controlled-side link holds 64 channels, a third link the
    // rest of the service's 128. Their ids start at 1000.
    auto spare = memoryLink(keep);
    std::vector<std::shared_ptr<TunChan>> filler;
    size_t bound = 0;
    for (const auto& m : made) bound += m.chan->hasOwner();
    size_t onFirst = 2;
    for (uint32_t id = 1000; bound < Tunnels::kChannelsTotal; ++id, ++bound) {
        const bool first = onFirst < Tunnels::kChannelsPerLink;
        onFirst += first;
        auto chan = tunnels.newChan("fill", "tcp", "127.0.0.1", 9, stat);
        tunnels.addForTesting(chan, first ? agents[0]->link : spare, "a:fill", id, false);
        filler.push_back(chan);
    }

    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t selector = (*record)[0];
        const Bytes body(record->begin() + 1, record->end());
        if (selector == 0x7f) {
            const uint8_t op = body.empty() ? 0 : body[0] % 5;
            if (op == 0) tunnels.closeTag("t1", "x", true);
            if (op == 1) tunnels.closeOwnedBy(views[1]->link.get().get(), "连接断了");
            if (op == 2) tunnels.closeAgentChannels("y", true);
            if (op == 3) tunnels.sweep(Clock::ms() + Tunnels::kFlushMs + 1);
            if (op == 4) tunnels.switchOffAgent("对方关掉了端口映射");
            continue;
        }
        const uint8_t kind = kKinds[selector & 3];
        const int which = (selector >> 6) & 1;
        if (selector & 0x80) {
            if (kind == Msg::tunnelOpen) bench->setControl(atLimits(tunnels, agents[which]->link.get()));
            tunnels.handleAgentMessage(*agents[which], kind, body);
        } else {
            tunnels.handleViewerMessage(*views[which], kind, body);
        }
    }

    {
        std::lock_guard<std::mutex> guard(tunnels.lock);
        for (const auto& chan : tunnels.chans) {
            if (!chan->live) __builtin_trap();
        }
        for (const auto& m : made) {
            const bool listed = std::find(tunnels.chans.begin(), tunnels.chans.end(), m.chan) != tunnels.chans.end();
            if (listed != m.chan->live) __builtin_trap();
            if (m.chan->unacked < 0) __builtin_trap();
            if (m.chan->why.size() > 4 * Tunnels::kReasonChars) __builtin_trap();
        }
    }
    for (int i = 0; i < 2; ++i) {
        tunnels.closeOwnedBy(views[i]->link.get().get(), "");
        tunnels.closeOwnedBy(agents[i]->link.get(), "");
    }
    tunnels.closeTag("t5", "", false);
    tunnels.closeOwnedBy(spare.get(), "");
    // Sockets left draining after a graceful close reach their deadline.
    tunnels.sweep(Clock::ms() + Tunnels::kFlushMs + 1);
    {
        std::lock_guard<std::mutex> guard(tunnels.lock);
        if (!tunnels.chans.empty()) __builtin_trap();
        if (stat->conns != 0 || tunnels.agentStat->conns != 0) __builtin_trap();
    }
    int agentEnds = 0;
    for (const auto& m : made) {
        if (m.chan->live) __builtin_trap();
        if (m.chan->tcp && !m.chan->tcp->isClosed()) __builtin_trap();
        if (m.ownUdp) {
            std::lock_guard<std::mutex> guard(m.chan->udp->lock);
            if (m.chan->udp->fd != -1) __builtin_trap();
        }
        if (m.chan->agent) ++agentEnds;
    }
    for (const auto& m : made) {
        if (!m.chan->tag.empty() && bench->ends[m.chan->tag] != 1) __builtin_trap();
    }
    if (bench->ends[""] != agentEnds) __builtin_trap();
    for (int fd : peers) ::close(fd);
    if (!serviceThreadsGone()) __builtin_trap();
    return 0;
}
