#pragma once
// A host on the fake platforms with its tunnel service, recording links whose far end reads back
// every frame sent on them, and channels made ready on real loopback sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "support/LoopbackTcp.h"
#include "support/MemoryStream.h"
#include "tools/ToolsFixture.h"

namespace qxvell::test {

// A live link over memory; what it sends is read back by a second link under the same key.
struct RecordingLink {
    RecordingLink() {
        auto [ours, theirs] = MemoryStream::pair();
        near = ours;
        far = theirs;
        const Bytes key(32, 9);
        link = Link::init(near, "relay", key, key);
        reader = Link::init(far, "relay", key, key);
    }
    // Every frame sent so far that was not read before.
    std::vector<Link::Message> sent() {
        std::vector<Link::Message> out;
        while (far->buffered() > 0) {
            auto message = reader->receive(1000);
            if (!message) break;
            out.push_back(std::move(*message));
        }
        return out;
    }

    std::shared_ptr<MemoryStream> near, far;
    std::shared_ptr<Link> link, reader;
};

inline Bytes idBody(uint32_t id, std::string_view rest = {}) {
    Bytes body;
    Data::appendU32BE(body, id);
    Data::append(body, rest);
    return body;
}

inline Bytes ackBody(uint32_t id, uint32_t count) {
    Bytes body = idBody(id);
    Data::appendU32BE(body, count);
    return body;
}

// A 119 as it reaches the far end: the id, and the reason of its body ("" without one).
struct Close {
    uint32_t id = 0;
    std::string reason;
    bool hasBody = false;
    bool operator==(const Close&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Close& c) {
    return out << "119{" << c.id << "," << c.reason << "," << c.hasBody << "}";
}

inline std::vector<Close> closesOf(const std::vector<Link::Message>& messages) {
    std::vector<Close> out;
    for (const auto& m : messages) {
        if (m.kind != Msg::tunnelClose || m.body.size() < 4) {
            ADD_FAILURE() << "unexpected kind " << int(m.kind);
            continue;
        }
        Close c{Data::readU32BE(m.body, 0), "", m.body.size() > 4};
        if (c.hasBody) c.reason = JSON::string(JSON::parseObject(ByteView(m.body).subspan(4)).value_or(JSON::Value()), "error", "?");
        out.push_back(c);
    }
    return out;
}

class TunnelFixture : public ToolsFixture {
protected:
    Tunnels& tunnels() { return *host->tunnels(); }

    // A TCP channel whose local socket is one end of a loopback pair; the other end stays in `peers`.
    std::shared_ptr<TunChan> tcpChan(const std::string& tag, const std::shared_ptr<Link>& link, uint32_t id,
                                     bool ready = true, bool agent = false) {
        auto chan = tunnels().newChan(tag, "tcp", "127.0.0.1", 80, agent ? tunnels().agentStat : stat);
        auto [local, remote] = loopbackTcpPair();
        EXPECT_TRUE(local && remote);
        chan->tcp = local;
        chan->agent = agent;
        peers.push_back(remote);
        tunnels().addForTesting(chan, link, agent ? "a:test" : "v:01234567", id, ready);
        return chan;
    }

    // A UDP channel with its own socket on loopback.
    std::shared_ptr<TunChan> udpChan(const std::string& tag, const std::shared_ptr<Link>& link, uint32_t id,
                                     bool agent = false) {
        auto chan = tunnels().newChan(tag, "udp", "127.0.0.1", 53, agent ? tunnels().agentStat : stat);
        auto bound = TunUdp::bind("127.0.0.1", 0);
        EXPECT_TRUE(bound.socket);
        chan->udp = bound.socket;
        chan->ownUdp = true;
        chan->agent = agent;
        tunnels().addForTesting(chan, link, agent ? "a:test" : "v:01234567", id, true);
        return chan;
    }

    // Records every end the service reports.
    void recordEnds() {
        tunnels().setOnEnd([this](const std::string& tag, const std::string& reason) {
            std::lock_guard<std::mutex> guard(endsLock);
            ends.emplace_back(tag, reason);
        });
    }
    std::vector<std::pair<std::string, std::string>> endsSeen() {
        std::lock_guard<std::mutex> guard(endsLock);
        return ends;
    }
    size_t listed() {
        std::lock_guard<std::mutex> guard(tunnels().lock);
        return tunnels().chans.size();
    }

    // Waits for the condition, polling; a generous guard against a hang, never a budget.
    bool waitFor(const std::function<bool()>& done, int64_t ms = 30000) {
        const int64_t due = Clock::ms() + ms;
        while (!done()) {
            if (Clock::ms() > due) return false;
            sleepMs(10);
        }
        return true;
    }
    std::string log() {
        std::ifstream in(data / "data" / "logs" / "QXVell.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<TunStat> stat = std::make_shared<TunStat>();
    std::vector<std::shared_ptr<TcpSocket>> peers;
    std::mutex endsLock;
    std::vector<std::pair<std::string, std::string>> ends;
};

}  // namespace qxvell::test
