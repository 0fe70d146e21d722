// Tunnel channels between two instances signed in to one account at in-process services on
// loopback. Local clients write through A's channels to an echo server on B's side and read every
// byte back; each figure is MiB/s each way and the CPU time (user plus system of the whole
// process: both instances, the echo server and the clients) per MiB moved each way.
//
// One channel and eight in parallel, each beside the reference measured in the same run: the same
// clients and echo server joined by a bare relay (one thread per direction copying between two
// loopback TCP connections), so the ratio is what the tunnel costs over plain forwarding.
//
// Through a port mapping: A maps a local port to the echo server on B's loopback and the clients
// connect to that port, so every connection also passes A's listener and its channel opener;
// beside the same bare relay, for one and for eight connections.
//
// Across a net lab wire with 20 ms added each way (when the machine allows namespaces): A's and
// B's tunnel services joined by one link over a TCP connection through the wire, one channel
// carrying bytes one way to a server that drops them, beside a plain TCP connection through the
// same wire and the window's own limit of 1 MiB per measured round trip; eight channels together
// are held against the plain connection. The echo through the same channel is shown too: there
// each direction's acknowledgements queue behind the other direction's data on the one link.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/LoopbackServers.h"
#include "support/LoopbackTcp.h"
#include "support/TunnelPeer.h"
#include "support/TwoInstances.h"
#include "tests/lab/NetLab.h"

using namespace qxvell;

namespace {

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kLabTotal = size_t(64) << 20;
constexpr size_t kChunk = 65536;
constexpr double kMiB = 1048576.0;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
    double mibPerSecond = 0;
    double cpuMsPerMiB = 0;
    bool ok = false;
};

// Every client writes `each` bytes and reads them back, all at once; the figure counts one way.
Figure echoThrough(const std::vector<std::shared_ptr<TcpSocket>>& clients, size_t each) {
    Bytes block(kChunk);
    std::mt19937 random(7);
    for (auto& byte : block) byte = uint8_t(random());
    std::atomic<bool> failed{false};
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<NamedThread> threads;
    for (const auto& client : clients) {
        threads.emplace_back("bench-write", [&, client] {
            for (size_t at = 0; at < each && !failed; at += kChunk) {
                if (!client->write(ByteView(block).first(std::min(kChunk, each - at)))) failed = true;
            }
        });
        threads.emplace_back("bench-read", [&, client] {
            size_t got = 0;
            while (got < each && !failed) {
                auto part = client->read(kChunk * 4, 30000);
                if (!part || part->empty()) {
                    failed = true;
                    return;
                }
                got += part->size();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mib = double(each * clients.size()) / kMiB;
    return {mib / seconds, (cpuSeconds() - cpu0) * 1000 / mib, !failed};
}

// One client writes `bytes` to a draining server; the figure ends when the server read them all.
Figure sendThrough(TcpSocket& client, test::LoopbackTcpServer& drain, size_t bytes) {
    Bytes block(kChunk, 0x5a);
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (size_t at = 0; at < bytes && ok; at += kChunk) ok = client.write(ByteView(block).first(std::min(kChunk, bytes - at)));
    ok = ok && drain.waitDrained(int64_t(bytes), 120000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mib = double(bytes) / kMiB;
    return {mib / seconds, (cpuSeconds() - cpu0) * 1000 / mib, ok};
}

// Several clients write `bytes` in all to a draining server that has read `before` already; the
// figure ends when the server read them all.
Figure sendEachThrough(const std::vector<std::shared_ptr<TcpSocket>>& clients, test::LoopbackTcpServer& drain,
                       size_t bytes, size_t before) {
    Bytes block(kChunk, 0x5a);
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> failed{false};
    {
        std::vector<NamedThread> threads;
        const size_t each = bytes / clients.size();
        for (const auto& client : clients) {
            threads.emplace_back("bench-write", [&, client] {
                for (size_t at = 0; at < each && !failed; at += kChunk) {
                    if (!client->write(ByteView(block).first(std::min(kChunk, each - at)))) failed = true;
                }
            });
        }
    }
    const bool ok = !failed && drain.waitDrained(int64_t(before + bytes / clients.size() * clients.size()), 120000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mib = double(bytes) / kMiB;
    return {mib / seconds, (cpuSeconds() - cpu0) * 1000 / mib, ok};
}

// Forwards every connection it accepts to the target port, one thread each way.
class BareRelay {
public:
    explicit BareRelay(int target) : target_(target), listener_(TcpListener::listenIPv4(0, true)) {}
    ~BareRelay() {
        for (auto& socket : sockets_) socket->close();
        for (auto& thread : threads_) thread.join();
    }
    std::shared_ptr<TcpSocket> connect() {
        auto client = TcpSocket::connect("127.0.0.1", listener_->port(), 5000);
        auto near = listener_->accept(5000);
        auto far = TcpSocket::connect("127.0.0.1", target_, 5000);
        if (!client || !near || !far) return nullptr;
        sockets_.insert(sockets_.end(), {near, far});
        threads_.emplace_back("bench-relay", [near, far] { copy(*near, *far); });
        threads_.emplace_back("bench-relay", [near, far] { copy(*far, *near); });
        return client;
    }

private:
    static void copy(TcpSocket& from, TcpSocket& to) {
        for (;;) {
            auto part = from.read(kChunk, 1000);
            if (!part) break;
            if (!part->empty() && !to.write(*part)) break;
        }
        to.close();
    }

    const int target_;
    std::shared_ptr<TcpListener> listener_;
    std::vector<std::shared_ptr<TcpSocket>> sockets_;
    std::vector<NamedThread> threads_;
};

void row(const char* what, const Figure& tunnel, const Figure& reference) {
    std::printf("| %-28s | %8.1f | %8.1f | %5.2f | %7.2f | %7.2f | %5.2f |\n", what, tunnel.mibPerSecond,
                reference.mibPerSecond, tunnel.mibPerSecond / reference.mibPerSecond, tunnel.cpuMsPerMiB,
                reference.cpuMsPerMiB, tunnel.cpuMsPerMiB / reference.cpuMsPerMiB);
}

void onLoopback() {
    test::TwoInstances pair;
    if (!pair.startSignedIn() || !pair.waitReady()) {
        std::printf("two instances did not start: %s\n", pair.error().c_str());
        return;
    }
    auto [session, error] = pair.hostA().tools()->connect(pair.b().deviceId);
    if (!session) {
        std::printf("no tool connection: %s\n", error.c_str());
        return;
    }
    test::LoopbackTcpServer echo(test::TcpRole::echo);
    std::printf("\nLoopback, %zu MiB each way in all (path %s)\n\n", kTotal >> 20, session->path().c_str());
    std::printf("| %-28s | %8s | %8s | %5s | %7s | %7s | %5s |\n", "channels", "MiB/s", "relay", "ratio", "cpu ms",
                "relay", "ratio");
    std::printf("|------------------------------|---------:|---------:|------:|--------:|--------:|------:|\n");
    for (const size_t count : {size_t(1), size_t(8)}) {
        Figure tunnel, reference;
        {
            test::TunnelPeer peer(pair.hostA(), session, "bench" + std::to_string(count));
            std::vector<std::shared_ptr<TcpSocket>> clients;
            for (size_t i = 0; i < count; ++i) {
                auto channel = peer.openTcp("127.0.0.1", echo.port());
                if (!channel.ok()) {
                    std::printf("channel refused: %s\n", channel.error.c_str());
                    return;
                }
                clients.push_back(channel.tcp);
            }
            tunnel = echoThrough(clients, kTotal / count);
        }
        {
            BareRelay relay(echo.port());
            std::vector<std::shared_ptr<TcpSocket>> clients;
            for (size_t i = 0; i < count; ++i) clients.push_back(relay.connect());
            reference = echoThrough(clients, kTotal / count);
        }
        const std::string what = std::to_string(count) + (count == 1 ? " channel" : " channels");
        if (!tunnel.ok || !reference.ok) std::printf("%s: a transfer failed\n", what.c_str());
        row(what.c_str(), tunnel, reference);
    }
}

void throughMapping() {
    test::TwoInstances pair;
    if (!pair.startSignedIn() || !pair.waitReady()) {
        std::printf("two instances did not start: %s\n", pair.error().c_str());
        return;
    }
    test::LoopbackTcpServer echo(test::TcpRole::echo);
    int localPort = 0;
    if (auto probe = TcpListener::listenIPv4(0, true)) localPort = probe->port();
    const JSON::Value added = pair.hostA().portmap()->handle(
        "POST", JSON::Value::object({{"op", "add"},
                                     {"localPort", localPort},
                                     {"device", pair.b().deviceId},
                                     {"port", echo.port()}}));
    if (!JSON::bool_(added, "success", false)) {
        std::printf("no mapping: %s\n", JSON::text(added).c_str());
        return;
    }
    std::printf("\nThrough a port mapping, loopback, %zu MiB each way in all\n\n", kTotal >> 20);
    std::printf("| %-28s | %8s | %8s | %5s | %7s | %7s | %5s |\n", "connections", "MiB/s", "relay", "ratio", "cpu ms",
                "relay", "ratio");
    std::printf("|------------------------------|---------:|---------:|------:|--------:|--------:|------:|\n");
    for (const size_t count : {size_t(1), size_t(8)}) {
        Figure mapped, reference;
        {
            std::vector<std::shared_ptr<TcpSocket>> clients;
            for (size_t i = 0; i < count; ++i) {
                auto client = TcpSocket::connect("127.0.0.1", localPort, 5000);
                if (!client) {
                    std::printf("the mapping did not accept\n");
                    return;
                }
                clients.push_back(client);
            }
            mapped = echoThrough(clients, kTotal / count);
            for (auto& client : clients) client->close();
        }
        {
            BareRelay relay(echo.port());
            std::vector<std::shared_ptr<TcpSocket>> clients;
            for (size_t i = 0; i < count; ++i) clients.push_back(relay.connect());
            reference = echoThrough(clients, kTotal / count);
        }
        const std::string what = std::to_string(count) + (count == 1 ? " connection" : " connections");
        if (!mapped.ok || !reference.ok) std::printf("%s: a transfer failed\n", what.c_str());
        row(what.c_str(), mapped, reference);
    }
}

// The lab: one link over a TCP connection through the wire, A's tunnels driving it as the
// controlling side and B's as the controlled side of a file session.
void acrossTheWire() {
    if (auto why = lab::NetLab::unavailable()) {
        std::printf("\nNo lab here: %s\n", why->c_str());
        return;
    }
    std::string why;
    auto netLab = lab::NetLab::create("delay=20ms", &why);
    if (!netLab) {
        std::printf("\nNo lab: %s\n", why.c_str());
        return;
    }
    test::TwoInstances pair;
    if (!pair.startSignedIn() || !pair.waitReady()) {
        std::printf("two instances did not start: %s\n", pair.error().c_str());
        return;
    }
    // Three TCP connections through the wire: one for the link, two for the plain references (the
    // second with the buffer sizes a link gives its socket).
    std::shared_ptr<TcpListener> listener;
    netLab->callIn(lab::NetLab::End::b, [&] { listener = TcpListener::listenIPv4(0, false); });
    std::shared_ptr<TcpSocket> dialled[3], accepted[3];
    for (int i = 0; i < 3; ++i) {
        netLab->callIn(lab::NetLab::End::a,
                       [&] { dialled[i] = TcpSocket::connect(lab::NetLab::addressB, listener->port(), 5000); });
        accepted[i] = listener ? listener->accept(5000) : nullptr;
        if (!dialled[i] || !accepted[i]) {
            std::printf("no connection through the wire\n");
            return;
        }
    }
    // The round trip the window is held against: one byte there and back, the least of ten.
    double rttMs = 1e9;
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!dialled[1]->write(Bytes{1}) || !accepted[1]->readExact(1, 5000) || !accepted[1]->write(Bytes{1}) ||
            !dialled[1]->readExact(1, 5000)) {
            std::printf("the wire lost a ping\n");
            return;
        }
        rttMs = std::min(rttMs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000);
    }

    const Bytes down(32, 1), up(32, 2);
    auto near = Link::init(dialled[0], "relay", down, up);
    auto far = Link::init(accepted[0], "relay", up, down);
    auto view = std::make_shared<ViewSession>();
    view->mode = "file";
    view->peer = pair.b().deviceId;
    view->link = near;
    auto agentSession = std::make_shared<AgentSession>();
    agentSession->sid = "benchsession0000";
    agentSession->peer = pair.a().deviceId;
    agentSession->mode = "file";
    agentSession->link = far;
    Tunnels& a = *pair.hostA().tunnels();
    Tunnels& b = *pair.hostB().tunnels();
    NamedThread nearReader("bench-near", [&] {
        while (auto m = near->receive()) a.handleViewerMessage(*view, m->kind, m->body);
    });
    NamedThread farReader("bench-far", [&] {
        while (auto m = far->receive()) b.handleAgentMessage(*agentSession, m->kind, m->body);
    });

    test::LoopbackTcpServer echo(test::TcpRole::echo);
    test::LoopbackTcpServer drain(test::TcpRole::drain);
    Figure oneWay, echoed, eightWays;
    {
        test::TunnelPeer peer(pair.hostA(), view, "lab");
        auto channel = peer.openTcp("127.0.0.1", drain.port());
        if (channel.ok()) oneWay = sendThrough(*channel.tcp, drain, kLabTotal);
        auto second = peer.openTcp("127.0.0.1", echo.port());
        if (second.ok()) echoed = echoThrough({second.tcp}, kLabTotal / 4);
        if (!channel.ok() || !second.ok()) std::printf("channel refused: %s %s\n", channel.error.c_str(), second.error.c_str());
        std::vector<std::shared_ptr<TcpSocket>> eight;
        for (int i = 0; i < 8; ++i) {
            auto more = peer.openTcp("127.0.0.1", drain.port());
            if (more.ok()) eight.push_back(more.tcp);
        }
        if (eight.size() == 8 && channel.ok()) eightWays = sendEachThrough(eight, drain, kLabTotal, kLabTotal);
    }
    // The plain references: the far end counts what arrives.
    for (auto* socket : {dialled[2].get(), accepted[2].get()}) Link::tuneTcp(*socket);
    Figure plain[2];
    for (int i = 1; i <= 2; ++i) {
        std::atomic<int64_t> arrived{0};
        NamedThread reader("bench-plain", [&] {
            while (arrived < int64_t(kLabTotal)) {
                auto part = accepted[i]->read(kChunk * 4, 30000);
                if (!part || part->empty()) return;
                arrived += int64_t(part->size());
            }
        });
        Bytes block(kChunk, 0x5a);
        const auto start = std::chrono::steady_clock::now();
        bool sent = true;
        for (size_t at = 0; at < kLabTotal && sent; at += kChunk) sent = dialled[i]->write(block);
        reader.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        plain[i - 1] = {double(kLabTotal) / kMiB / seconds, 0, sent && arrived == int64_t(kLabTotal)};
    }
    for (auto& socket : dialled) socket->close();
    for (auto& socket : accepted) socket->close();
    near->close();
    far->close();
    nearReader.join();
    farReader.join();

    const double limit = 1.0 / (rttMs / 1000);
    std::printf("\nThrough the wire, delay=20ms each way, %zu MiB, round trip %.1f ms\n\n", kLabTotal >> 20, rttMs);
    std::printf("| %-28s | %8s | %12s |\n", "", "MiB/s", "of 1 MiB/rtt");
    std::printf("|------------------------------|---------:|-------------:|\n");
    std::printf("| %-28s | %8.1f | %12.2f |\n", "1 channel, one way", oneWay.mibPerSecond, oneWay.mibPerSecond / limit);
    std::printf("| %-28s | %8.1f | %12.2f |\n", "1 channel, echo (each way)", echoed.mibPerSecond, echoed.mibPerSecond / limit);
    std::printf("| %-28s | %8.1f | %12.2f |\n", "8 channels, one way in all", eightWays.mibPerSecond,
                eightWays.mibPerSecond / limit);
    std::printf("| %-28s | %8.1f | %12.2f |\n", "plain TCP, one way", plain[0].mibPerSecond, plain[0].mibPerSecond / limit);
    std::printf("| %-28s | %8.1f | %12.2f |\n", "plain TCP, a link's buffers", plain[1].mibPerSecond,
                plain[1].mibPerSecond / limit);
    std::printf("| %-28s | %8.1f | %12.2f |\n", "1 MiB per round trip", limit, 1.0);
    std::printf("\n8 channels carry %.2f of plain TCP's one way on the same wire.\n",
                eightWays.mibPerSecond / plain[0].mibPerSecond);
    if (!oneWay.ok || !echoed.ok || !eightWays.ok || !plain[0].ok || !plain[1].ok) std::printf("a transfer failed\n");
}

}  // namespace

int main() {
    onLoopback();
    throughMapping();
    acrossTheWire();
    Log::resetForTesting();
    return 0;
}
