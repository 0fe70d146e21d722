#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/lab/LabSockets.h"
#include "tests/lab/NatLab.h"

using namespace qxvell::lab;
using Nat = NatLab::Nat;
using Node = NatLab::Node;

namespace {

// Two servers on the public side that answer every datagram with the sender's address as they
// saw it ("ip:port"), the way a NAT probe server does.
class Reflectors {
public:
    explicit Reflectors(const NatLab& lab) {
        for (int i = 0; i < 2; ++i) {
            fds_[i] = Fd(lab.socketIn(Node::pub, SOCK_DGRAM));
            ok_ = ok_ && bindTo(fds_[i], i == 0 ? NatLab::server1 : NatLab::server2, port);
        }
        thread_ = std::thread([this] {
            while (running_) {
                for (auto& fd : fds_) {
                    if (auto d = receive(fd, 20)) sendTo(fd, show(d->from), d->from);
                }
            }
        });
    }
    ~Reflectors() {
        running_ = false;
        thread_.join();
    }
    bool ok() const { return ok_; }
    static constexpr uint16_t port = 3478;

private:
    Fd fds_[2];
    bool ok_ = true;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The public address a server saw for this socket; empty when it did not answer.
std::string observedBy(int fd, const char* server) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        sendTo(fd, "who am i", ipv4(server, Reflectors::port));
        if (auto d = receive(fd, 1000)) return d->bytes;
    }
    return {};
}

std::optional<NatLab> makeLab(NatLab::Config config) {
    std::string error;
    auto lab = NatLab::create(config, &error);
    EXPECT_TRUE(lab) << error;
    return lab;
}

std::string portOf(const std::string& endpoint) { return endpoint.substr(endpoint.rfind(':') + 1); }

}  // namespace

TEST(NatLabTest, MappingFollowsTheRoutersBehaviour) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    // natA is endpoint-independent, natB symmetric: one lab shows both.
    auto lab = makeLab({Nat::eim, Nat::symmetric});
    ASSERT_TRUE(lab);
    Reflectors reflectors(*lab);
    ASSERT_TRUE(reflectors.ok());

    struct Case {
        Node host;
        const char* publicAddress;
        bool samePort;
    };
    for (const Case& c : {Case{Node::hostA, "198.51.100.2", true}, Case{Node::hostB, "203.0.113.2", false}}) {
        Fd sock(lab->socketIn(c.host, SOCK_DGRAM));
        ASSERT_TRUE(bindTo(sock, NatLab::address(c.host), 40000));
        std::string one = observedBy(sock, NatLab::server1);
        std::string two = observedBy(sock, NatLab::server2);
        ASSERT_FALSE(one.empty() || two.empty()) << NatLab::address(c.host);
        // Both servers see the router's public address, never the private one.
        EXPECT_EQ(one.rfind(std::string(c.publicAddress) + ":", 0), 0u) << one;
        EXPECT_EQ(two.rfind(std::string(c.publicAddress) + ":", 0), 0u) << two;
        if (c.samePort) {
            EXPECT_EQ(one, two);
            EXPECT_EQ(portOf(one), "40000");  // the mapping keeps the private port while it is free
        } else {
            EXPECT_NE(portOf(one), portOf(two));
        }
    }
}

TEST(NatLabTest, HostsBehindEndpointIndependentNatsPunchThroughOnceBothSend) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    auto lab = makeLab({Nat::eim, Nat::eim});
    ASSERT_TRUE(lab);
    Reflectors reflectors(*lab);
    ASSERT_TRUE(reflectors.ok());

    Fd a(lab->socketIn(Node::hostA, SOCK_DGRAM));
    Fd b(lab->socketIn(Node::hostB, SOCK_DGRAM));
    ASSERT_TRUE(bindTo(a, NatLab::address(Node::hostA), 0));
    ASSERT_TRUE(bindTo(b, NatLab::address(Node::hostB), 0));
    std::string publicA = observedBy(a, NatLab::server1);
    std::string publicB = observedBy(b, NatLab::server1);
    ASSERT_FALSE(publicA.empty() || publicB.empty());
    auto endpoint = [](const std::string& text) {
        auto colon = text.rfind(':');
        return ipv4(text.substr(0, colon).c_str(), uint16_t(std::stoi(text.substr(colon + 1))));
    };
    sockaddr_in toA = endpoint(publicA), toB = endpoint(publicB);

    // While only A has sent, B's router turns A's packets away: the routers filter like real ones.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendTo(a, "early", toB));
    EXPECT_FALSE(receive(b, 300));

    // Both send until each has heard the other, at the address the servers reported.
    std::optional<Datagram> atA, atB;
    for (int round = 0; round < 100 && !(atA && atB); ++round) {
        if (!atB) sendTo(a, "from a", toB);
        if (!atA) sendTo(b, "from b", toA);
        if (!atB) atB = receive(b, 50);
        if (!atA) atA = receive(a, 50);
    }
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atB->bytes, "from a");
    EXPECT_EQ(show(atB->from), publicA);
    EXPECT_EQ(atA->bytes, "from b");
    EXPECT_EQ(show(atA->from), publicB);
    // And the hole stays open both ways.
    ASSERT_TRUE(sendTo(a, "again", toB));
    auto again = receive(b, 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, "again");
}

// With a delay on the hosts' links the routers map as before, and a round trip to a server takes
// at least the delay there and back (the wire never delivers early).
TEST(NatLabTest, DelayedHostLinksKeepTheRoutersAndDelayEachWay) {
    constexpr int delayMs = 15;
    if (auto why = NatLab::unavailable(delayMs)) GTEST_SKIP() << *why;
    auto lab = makeLab({Nat::eim, Nat::symmetric, delayMs});
    ASSERT_TRUE(lab);
    Reflectors reflectors(*lab);
    ASSERT_TRUE(reflectors.ok());
    for (const Node host : {Node::hostA, Node::hostB}) {
        Fd sock(lab->socketIn(host, SOCK_DGRAM));
        ASSERT_TRUE(bindTo(sock, NatLab::address(host), 40000));
        const auto sent = std::chrono::steady_clock::now();
        const std::string one = observedBy(sock, NatLab::server1);
        const auto took = std::chrono::steady_clock::now() - sent;
        const std::string two = observedBy(sock, NatLab::server2);
        ASSERT_FALSE(one.empty() || two.empty()) << NatLab::address(host);
        EXPECT_GE(took, std::chrono::milliseconds(2 * delayMs));
        const char* publicAddress = host == Node::hostA ? "198.51.100.2" : "203.0.113.2";
        EXPECT_EQ(one.rfind(std::string(publicAddress) + ":", 0), 0u) << one;
        EXPECT_EQ(portOf(one) == portOf(two), host == Node::hostA) << one << " " << two;
    }
}
