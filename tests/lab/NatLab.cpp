#include "tests/lab/NatLab.h"

#include <sys/socket.h>

#include <cstdio>

#include "tests/lab/NetLab.h"

namespace qxvell::lab {
namespace {

const char* const roles[] = {"hosta", "nata", "pub", "natb", "hostb"};

// Links are made from one side into its neighbour: each node's commands run after the
// neighbours it names exist. A host on a delayed link finds its wire (and the router its end)
// already addressed, point to point.
std::string hostCommands(const std::string& nat, const char* addr, const char* gateway, bool wired) {
    if (wired) return std::string("route add default via ") + gateway + " dev wire\n";
    return std::string("link add eth0 type veth peer name lan netns ") + nat + "\n" +
           "link set eth0 up\n"
           "addr add " + addr + "/24 dev eth0\n"
           "route add default via " + gateway + "\n";
}

std::string natCommands(const std::string& pub, const char* pubSide, const char* lanAddr, const char* wanAddr,
                        const char* upstream, bool wired) {
    return std::string("link add wan type veth peer name ") + pubSide + " netns " + pub + "\n" +
           (wired ? "" : std::string("link set lan up\naddr add ") + lanAddr + "/24 dev lan\n") +
           "link set wan up\n"
           "addr add " + wanAddr + "/24 dev wan\n"
           "route add default via " + upstream + "\n";
}

const char* pubCommands =
    "link set toa up\n"
    "link set tob up\n"
    "addr add 198.51.100.1/24 dev toa\n"
    "addr add 203.0.113.1/24 dev tob\n"
    "addr add 192.0.2.1/32 dev lo\n"
    "addr add 192.0.2.2/32 dev lo\n";

std::string natRules(NatLab::Nat kind) {
    return std::string(
               "table ip qxlab {\n"
               "  chain postrouting {\n"
               "    type nat hook postrouting priority srcnat; policy accept;\n"
               "    oifname \"wan\" ") +
           (kind == NatLab::Nat::eim ? "masquerade" : "masquerade random") +
           "\n"
           "  }\n"
           // Unsolicited packets die before their connection-tracking entry is confirmed, so a
           // peer's early punch packet cannot take the tuple that the host's own mapping needs.
           "  chain input {\n"
           "    type filter hook input priority filter; policy accept;\n"
           "    iifname \"wan\" ct state new drop\n"
           "  }\n"
           "  chain forward {\n"
           "    type filter hook forward priority filter; policy accept;\n"
           "    iifname \"wan\" ct state new drop\n"
           "  }\n"
           "}\n";
}

bool forwardOn(const std::string& ns) {
    bool ok = false;
    callIn(ns, [&] {
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_forward", "w")) {
            ok = std::fputs("1", f) >= 0;
            ok = std::fclose(f) == 0 && ok;
        }
    });
    return ok;
}

}  // namespace

std::optional<std::string> NatLab::unavailable(int delayMs) { return labUnavailable(delayMs > 0, true); }

const char* NatLab::address(Node node) {
    switch (node) {
        case Node::hostA: return "10.1.0.2";
        case Node::natA: return "198.51.100.2";
        case Node::pub: return server1;
        case Node::natB: return "203.0.113.2";
        case Node::hostB: return "10.2.0.2";
    }
    return "";
}

std::optional<NatLab> NatLab::create(Config config, std::string* error) {
    sweepStaleNamespaces();
    NatLab lab;
    for (const char* role : roles) {
        auto name = lab.namespaces_.add(role, error);
        if (!name) return std::nullopt;
        lab.names_.push_back(*name);
    }
    const bool wired = config.delayMs > 0;
    if (wired) {
        const std::string spec = "delay=" + std::to_string(config.delayMs) + "ms";
        const struct {
            Node host, nat;
            const char *hostAddr, *natAddr;
        } links[] = {{Node::hostA, Node::natA, "10.1.0.2", "10.1.0.1"}, {Node::hostB, Node::natB, "10.2.0.2", "10.2.0.1"}};
        for (const auto& l : links) {
            // The wire watches its stdin: it ends with this process, whichever thread made the lab.
            auto wire = spawn("", {NetLab::wirePath(), lab.ns(l.host), lab.ns(l.nat), spec, l.hostAddr, l.natAddr}, false);
            const auto line = wire ? wire->readLine(10000) : std::nullopt;
            if (!line || *line != "ready") {
                if (error) *error = "the wire did not come up: " + line.value_or("(no answer)");
                return std::nullopt;
            }
            lab.wires_.push_back(std::move(*wire));
        }
    }
    auto batch = [&](Node node, const std::string& commands) {
        auto r = run("", {"ip", "-n", lab.ns(node), "-batch", "-"}, 10000, commands);
        if (r.status != 0 && error) *error = "configuring " + lab.ns(node) + ": " + r.output;
        return r.status == 0;
    };
    auto rules = [&](Node node, Nat kind) {
        auto r = lab.runIn(node, {"nft", "-f", "-"}, 10000, natRules(kind));
        if (r.status != 0 && error) *error = "nftables in " + lab.ns(node) + ": " + r.output;
        return r.status == 0;
    };
    bool ok = batch(Node::hostA, hostCommands(lab.ns(Node::natA), "10.1.0.2", "10.1.0.1", wired)) &&
              batch(Node::hostB, hostCommands(lab.ns(Node::natB), "10.2.0.2", "10.2.0.1", wired)) &&
              batch(Node::natA, natCommands(lab.ns(Node::pub), "toa", "10.1.0.1", "198.51.100.2", "198.51.100.1", wired)) &&
              batch(Node::natB, natCommands(lab.ns(Node::pub), "tob", "10.2.0.1", "203.0.113.2", "203.0.113.1", wired)) &&
              batch(Node::pub, pubCommands) && rules(Node::natA, config.natA) && rules(Node::natB, config.natB);
    if (!ok) return std::nullopt;
    for (Node node : {Node::natA, Node::pub, Node::natB}) {
        if (!forwardOn(lab.ns(node))) {
            if (error) *error = "cannot turn forwarding on in " + lab.ns(node);
            return std::nullopt;
        }
    }
    return lab;
}

NatLab::~NatLab() {
    for (auto& wire : wires_) {
        wire.closeInput();
        wire.stop(SIGTERM, 2000);
    }
    wires_.clear();
    namespaces_.clear();
}

bool NatLab::callIn(Node node, const std::function<void()>& fn) const { return lab::callIn(ns(node), fn); }

int NatLab::socketIn(Node node, int type, int protocol) const {
    int fd = -1;
    callIn(node, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); });
    return fd;
}

RunResult NatLab::runIn(Node node, const std::vector<std::string>& argv, int timeoutMs, std::string_view input) const {
    return run(ns(node), argv, timeoutMs, input);
}

std::optional<Process> NatLab::spawnIn(Node node, const std::vector<std::string>& argv, const std::string& hostsFile) const {
    return spawn(ns(node), argv, true, hostsFile);
}

}  // namespace qxvell::lab
