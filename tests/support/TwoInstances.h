#pragma once
// Two instances of the program in one test process: A, whose viewer the test drives, and B, the
// host it reaches (and, when asked for, a third, C, for what goes to several devices). Each is a VellHost with its own data folder and fake platforms. They are
// joined by signing both in to one account at our own services, started in-process on loopback.
// No test framework here: benchmarks use it too.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QXVellServices/Services.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"

namespace qxvell {
class AgentPlatform;
class VellHost;
}

namespace qxvell::test {

class TwoInstances {
public:
    struct Instance {
        std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
        std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
        // When set before the start, the host runs on it instead of the fake (a real display).
        std::shared_ptr<AgentPlatform> realAgent;
        std::shared_ptr<VellHost> host;
        std::string deviceId;
    };

    // `withC`: a third instance C, signed in to the same account and started with B.
    explicit TwoInstances(bool withC = false);
    // Before startSignedIn: A is a program of its own, not a host in this process. startSignedIn
    // signs it in through its data folder (the credential sealed as that program opens it on a
    // machine of that id) and starts only B (and C); waitReady waits for them alone, and
    // a().deviceId is A's. The LAN ports and targets that B gets, A's program must get from its
    // environment.
    void setAOutside(std::filesystem::path dataDirectory, std::string machineId);
    // Stops the hosts, then the services.
    ~TwoInstances();
    TwoInstances(const TwoInstances&) = delete;
    TwoInstances& operator=(const TwoInstances&) = delete;

    // Starts the services, signs A and B in to one account and starts both hosts; `startB` false
    // leaves B built but not started. `lan`: both also find each other on the local network, kept
    // to loopback and to discovery ports of their own (B's is known to A only when B starts here).
    // False, with the reason in error(), when anything fails.
    bool startSignedIn(bool startB = true, bool lan = false);
    // The discovery port B answers on (0 before it starts or without `lan`).
    int discoveryPortB();
    // A scans for B on loopback and registers it with B's connection code for direct connection,
    // without opening anything; B's LAN id, or empty (the reason in error()).
    std::string pairOverLan();
    // The folder A's local server serves pages from (before startSignedIn); an empty folder of
    // its own when not set.
    void setUiDirectoryA(std::filesystem::path folder) { uiA_ = std::move(folder); }
    // Every control connection is online, A sees B (and C) online and holds their pairing keys.
    bool waitReady(int64_t timeoutMs = 30000);

    Instance& a() { return a_; }
    Instance& b() { return b_; }
    Instance& c() { return c_; }
    VellHost& hostA() { return *a_.host; }
    VellHost& hostB() { return *b_.host; }
    VellHost& hostC() { return *c_.host; }
    services::Services& services() { return *services_; }
    // A restart of the services: stopServices ends them (the store stays on disk);
    // startServicesAgain starts new ones from that store on the same ports. False, with the
    // reason in error(), when a port cannot be had again.
    void stopServices();
    bool startServicesAgain();
    const std::string& error() const { return error_; }

private:
    bool build(Instance& instance, const std::string& name, const std::string& machineId, int64_t user);
    bool signIn(Instance& instance, const std::filesystem::path& dataDirectory, const std::string& name,
                const std::string& machineId, int64_t user);

    TempDir data_;
    services::Services::Options options_;
    std::unique_ptr<services::Services> services_;
    Instance a_, b_, c_;
    const bool withC_;
    std::string error_;
    std::filesystem::path uiA_;
    std::filesystem::path outsideA_;
    std::string outsideMachineId_;
};

}  // namespace qxvell::test
