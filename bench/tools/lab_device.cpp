// One program instance for the NAT lab, in a process of its own (the punch-assist lease is per
// process, so two devices that both punch cannot share one): the host service on stand-in
// platforms, pointed at a qxvell-services through its settings alone, as a release program is.
//
//   qxvell-lab-device --api URL --ca FILE --data DIR --machine ID [--host]
//   qxvell-lab-device --certificate DIR ADDRESS    (a test authority and a certificate for ADDRESS)
//
// It prints "id DEVICE" and "qr TEXT", signs in once the QR sign-in is approved, starts its
// account loop and rendezvous connection (and, with --host, its agent that accepts sessions),
// and prints "online". Then it takes commands on standard input:
//   connect DEVICE N [MS]
//                      N sessions to that device one after another, each punching for MS
//                      milliseconds (default: as long as a viewer does); for each it prints
//                      "road PATH MS ANSWER PUNCH WHY" (PATH "p2p", "relay" or "fail"; MS from the
//                      connect request to the agent's welcome, or to the failure; ANSWER to the
//                      service's answer; PUNCH to the end of the direct attempt, -1 without one;
//                      WHY the direct attempt's failure, may be empty), then "done"
// and ends on end of input.
#include <cstdio>
#include <iostream>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/StandInHttpServer.h"
#include "support/TestController.h"
#include "support/WaitFor.h"

using namespace qxvell;

namespace {

using qxvell::test::waitFor;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--certificate") {
        const auto files = test::writeTestCertificate(argv[2], argv[3]);
        say(files.caFile + " " + files.certificateFile + " " + files.keyFile);
        return 0;
    }
    std::string api, ca, data, machine;
    bool host = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--api" && value) api = argv[++i];
        else if (arg == "--ca" && value) ca = argv[++i];
        else if (arg == "--data" && value) data = argv[++i];
        else if (arg == "--machine" && value) machine = argv[++i];
        else if (arg == "--host") host = true;
        else {
            std::cerr << "usage: qxvell-lab-device --api URL --ca FILE --data DIR --machine ID [--host]\n";
            return 2;
        }
    }
    auto platform = std::make_shared<test::FakeHostPlatform>();
    platform->configure([&](auto& a) {
        a.dataDirectory = data;
        a.machineId = machine;
    });
    auto agentPlatform = std::make_shared<test::FakeAgentPlatform>();
    HostConfig config("0.1.0", "", false, "QXVell", std::filesystem::path(data) / "ui", "", "", "1.0");
    auto vell = VellHost::create(std::move(config), platform, agentPlatform);
    Account& account = *vell->account();
    account.applyServiceSettings(JSON::Value::object({{"apiBase", api}, {"apiCaFile", ca}}));
    say("id " + account.deviceId());

    // A start that got no answer is asked for again, as a user would: on a loaded machine one
    // request to the service may miss its deadline.
    JSON::Value asked;
    std::string session;
    for (const int64_t until = Clock::ms() + 120000; session.empty() && Clock::ms() < until;) {
        asked = account.loginStart();
        session = JSON::string(asked, "session_token", "");
        if (JSON::string(asked, "message", "") != Account::kUnreachableInteractive) break;
    }
    if (session.empty()) {
        say("error no sign-in: " + JSON::text(asked));
        return 1;
    }
    say("qr " + JSON::string(asked, "qr", ""));
    if (!waitFor([&] { return JSON::string(account.loginCheck(session), "status", "") == "login_ready"; }, 120000)) {
        say("error not approved");
        return 1;
    }
    account.running = true;
    vell->workers().start("account", [&account](std::stop_token stop) { account.helloLoop(stop); });
    if (host) vell->agent()->start();
    auto& rendezvous = *vell->rendezvous();
    rendezvous.start();
    if (!waitFor([&] { return rendezvous.state() == "online"; }, 60000)) {
        say("error offline");
        return 1;
    }
    // The service has this device's egress and its NAT probes before anyone connects: what it
    // decides for a session (straight to the relay or not) rests on them. The probes of the
    // welcome go out once; ones that got no answer are sent again.
    if (!waitFor([&] {
            rendezvous.probeNat(1500);
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            return rendezvous.udpFresh && (rendezvous.alt.empty() || rendezvous.natGot >= 2);
        }, 60000)) {
        say("error no answer to the NAT probes");
        return 1;
    }
    say("online");

    for (std::string line; std::getline(std::cin, line);) {
        char peer[64] = {};
        int count = 0;
        long long punchMs = -1;
        if (std::sscanf(line.c_str(), "connect %63s %d %lld", peer, &count, &punchMs) < 2) continue;
        const std::string id = peer;
        // The peer online and its pair key here before the first attempt.
        waitFor([&] { return rendezvous.isOnline(id) && !account.deviceField(id, "pair_key").empty(); }, 60000);
        waitFor([&] {
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            return !rendezvous.udpSeen.empty();
        }, 30000);
        test::TestController::RoadOptions options;
        options.punchMs = punchMs;
        for (int i = 0; i < count; ++i) {
            auto road = test::TestController::connectThrough(*vell, id, options);
            const bool welcomed = road.controller && road.controller->send(Msg::hello, Bytes{}) &&
                                  road.controller->nextOfKind(Msg::welcome, 15000).has_value();
            const int64_t ms = Clock::ms() - road.startedAt;
            const int64_t punched = road.punchedAt ? road.punchedAt - road.startedAt : -1;
            std::string why = welcomed ? road.why : road.failure;
            for (char& c : why) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            say("road " + (welcomed ? road.path : std::string("fail")) + " " + std::to_string(ms) + " " +
                std::to_string(road.answeredAt - road.startedAt) + " " + std::to_string(punched) + " " + why);
            road.controller.reset();
        }
        say("done");
    }
    vell->agent()->stop();
    rendezvous.stop();
    account.running = false;
    vell->workers().stop();
    return 0;
}
