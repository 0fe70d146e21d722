#pragma once
// One reliable-UDP connection between the two private hosts of a NAT lab, for the lab tests and
// the time-to-connect measurements:
//   connectByHellos      both sides know the other's public address (endpoint-independent
//                        NATs keep the private port) and only the hello rounds run;
//   connectThroughProbes the probe stand-ins on the public side run the punch-assist exchange;
//                        host A's side runs here, host B's in a process of its own (the lease
//                        is per process).
// Every endpoint and every call that may open a socket runs inside its host's namespace.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/Rudp.h"
#include "tests/lab/NatLab.h"
#include "tests/transport/PunchProbeStandIn.h"

namespace qxvell::test {

struct LabConnect {
    bool ok = false;
    int64_t ms = 0;         // from the connect call to the open connection on host A
    std::string text;       // the failure, or host A's view of the peer
    std::string stats;      // host A's connection statistics
};

inline std::shared_ptr<Rudp> endpointIn(const lab::NatLab& lab, lab::NatLab::Node node) {
    std::shared_ptr<Rudp> r;
    lab.callIn(node, [&] { r = Rudp::initOnPort(0); });
    return r;
}

inline Bytes labKey() { return Bytes(32, 0x42); }

// Both a stream byte each way proves the path.
inline bool exchangeBytes(const std::shared_ptr<RudpConn>& a, const std::shared_ptr<RudpConn>& b) {
    if (!a->write(Data::bytes("from a")) || !b->write(Data::bytes("from b"))) return false;
    auto atB = b->readExactly(6, 10000);
    auto atA = a->readExactly(6, 10000);
    return atB && atA && *atB == Data::bytes("from a") && *atA == Data::bytes("from b");
}

inline LabConnect connectByHellos(const lab::NatLab& lab, const std::string& conv, int64_t timeoutMs = 12000) {
    using Node = lab::NatLab::Node;
    LabConnect out;
    auto a = endpointIn(lab, Node::hostA);
    auto b = endpointIn(lab, Node::hostB);
    if (!a || !b) {
        out.text = "no endpoint";
        return out;
    }
    RudpPlan toB, toA;
    toB.candidates = {std::string(lab::NatLab::address(Node::natB)) + ":" + std::to_string(b->localPort())};
    toA.candidates = {std::string(lab::NatLab::address(Node::natA)) + ":" + std::to_string(a->localPort())};
    const auto t0 = std::chrono::steady_clock::now();
    auto fb = std::async(std::launch::async, [&] {
        RudpResult r;
        lab.callIn(Node::hostB, [&] { r = b->connect(conv, labKey(), toA, timeoutMs); });
        return r;
    });
    RudpResult ra;
    lab.callIn(Node::hostA, [&] { ra = a->connect(conv, labKey(), toB, timeoutMs); });
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RudpResult rb = fb.get();
    out.ok = ra.ok() && rb.ok() && exchangeBytes(ra.connected, rb.connected);
    out.text = ra.ok() ? ra.connected->peerText() : ra.failed;
    if (ra.ok()) {
        out.stats = ra.connected->statsJSON();
        ra.connected->close();
    }
    if (rb.ok()) rb.connected->close();
    a->close();
    b->close();
    return out;
}

inline LabConnect connectThroughProbes(const lab::NatLab& lab, const PunchProbeStandIn& probes,
                                       const std::string& peerTool, const std::string& conv,
                                       int64_t timeoutMs = 12000) {
    using Node = lab::NatLab::Node;
    LabConnect out;
    const Bytes token = Hex::decode(conv + conv + conv + conv + conv).value_or(Bytes(40, 9));
    std::string list;
    for (const auto& t : probes.probeTexts()) list += (list.empty() ? "" : ",") + t;
    auto peer = lab.spawnIn(Node::hostB, {peerTool, "--conv", conv, "--key", Hex::encode(labKey()), "--token",
                                          Hex::encode(token), "--probes", list, "--timeout",
                                          std::to_string(timeoutMs)});
    auto a = endpointIn(lab, Node::hostA);
    if (!peer || !a) {
        out.text = "no peer or endpoint";
        return out;
    }
    RudpPlan plan;
    plan.punchToken = token;
    plan.probes = probes.probeTexts();
    const auto t0 = std::chrono::steady_clock::now();
    RudpResult ra;
    lab.callIn(Node::hostA, [&] { ra = a->connect(conv, labKey(), plan, timeoutMs); });
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string peerOutcome;
    while (auto line = peer->readLine(int(timeoutMs) + 10000)) {
        if (line->rfind("port ", 0) != 0) {
            peerOutcome = *line;
            break;
        }
    }
    bool pinged = false;
    if (ra.ok()) {
        auto got = ra.connected->readExactly(4, 10000);
        pinged = got && *got == Data::bytes("ping");
        out.stats = ra.connected->statsJSON();
        ra.connected->close();
    }
    out.ok = ra.ok() && pinged && peerOutcome.rfind("connected ", 0) == 0;
    out.text = ra.ok() ? ra.connected->peerText() + " / peer: " + peerOutcome : ra.failed + " / peer: " + peerOutcome;
    peer->wait(30000);
    a->close();
    return out;
}

}  // namespace qxvell::test
