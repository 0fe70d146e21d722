#pragma once
// Two private hosts, each behind its own NAT router, and a public side between the routers:
//
//   hostA 10.1.0.2 -- 10.1.0.1 natA 198.51.100.2 -- 198.51.100.1 pub 203.0.113.1 -- 203.0.113.2 natB 10.2.0.1 -- 10.2.0.2 hostB
//                                                  servers 192.0.2.1, 192.0.2.2
//
// Each node is a network namespace joined to its neighbours by veth pairs; the addresses are
// documentation and private ranges that exist only inside these namespaces. Each router
// masquerades what leaves its public side and, like a home router, drops unsolicited packets
// that come in there; its mapping is either
//   eim        endpoint-independent: one public port per private socket, whatever the destination
//              (masquerade keeps the source port while it is free);
//   symmetric  a new random public port for every new destination (masquerade random).
// Use:
//   if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
//   auto lab = NatLab::create({NatLab::Nat::eim, NatLab::Nat::symmetric});
//   int fd = lab->socketIn(NatLab::Node::hostA, SOCK_DGRAM);
// With `delayMs` each host's link to its router is the userspace wire of NetLab instead of a
// veth pair, delaying every packet that way by as much in each direction: a round trip between
// the two hosts then costs four times the delay, one to a server twice.
// Teardown and the sweep of stale namespaces work as in NetLab.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/lab/LabProcess.h"

namespace qxvell::lab {

class NatLab {
public:
    enum class Nat { eim, symmetric };
    enum class Node { hostA, natA, pub, natB, hostB };
    struct Config {
        Nat natA = Nat::eim;
        Nat natB = Nat::eim;
        int delayMs = 0;  // one way, on each host's link to its router
    };

    // Two addresses of the public side where tests run their servers.
    static constexpr const char* server1 = "192.0.2.1";
    static constexpr const char* server2 = "192.0.2.2";

    // Why this machine cannot make a lab (with delayed host links: the wire's TUN devices too).
    static std::optional<std::string> unavailable(int delayMs = 0);
    static std::optional<NatLab> create(Config config, std::string* error = nullptr);

    NatLab(NatLab&&) noexcept = default;
    NatLab& operator=(NatLab&&) noexcept = default;
    ~NatLab();

    const std::string& ns(Node node) const { return names_[static_cast<size_t>(node)]; }
    // A host's private address, a router's public address, or the public side's first server.
    static const char* address(Node node);

    bool callIn(Node node, const std::function<void()>& fn) const;
    int socketIn(Node node, int type, int protocol = 0) const;
    RunResult runIn(Node node, const std::vector<std::string>& argv, int timeoutMs, std::string_view input = {}) const;
    // `hostsFile`: see lab::spawn.
    std::optional<Process> spawnIn(Node node, const std::vector<std::string>& argv, const std::string& hostsFile = "") const;

private:
    NatLab() = default;
    Namespaces namespaces_;
    std::vector<std::string> names_;
    std::vector<Process> wires_;  // the delayed host links; they go before the namespaces
};

}  // namespace qxvell::lab
