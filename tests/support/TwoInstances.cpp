#include "support/TwoInstances.h"

#include <cstdlib>
#include <filesystem>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "support/RecordingJournal.h"

namespace qxvell::test {

TwoInstances::TwoInstances(bool withC) : withC_(withC) {
    options_.account.admin = true;
    options_.account.storePath = data_ / "services" / "accounts.json";
    // Connect requests nobody answers end within a test's patience.
    options_.rendezvous.answerMs = 5000;
    std::filesystem::create_directories(data_ / "services");
    services_ = std::make_unique<services::Services>(options_);
}

void TwoInstances::stopServices() {
    if (!services_) return;
    // The same ports again: the devices know the account API's and the rendezvous address.
    options_.apiPort = services_->apiPort();
    options_.rendezvous.port = services_->rendezvous().port();
    options_.rendezvous.relayPort = services_->rendezvous().relayPort();
    options_.rendezvous.probePort = services_->rendezvous().probePort();
    options_.rendezvous.altPorts = services_->rendezvous().altPorts();
    services_->stop();
    services_.reset();
}

bool TwoInstances::startServicesAgain() {
    services_ = std::make_unique<services::Services>(options_);
    if (!services_->start()) {
        error_ = "the services did not start again on their ports";
        return false;
    }
    return true;
}

TwoInstances::~TwoInstances() {
    for (auto* instance : {&a_, &b_, &c_}) {
        if (instance->host && instance->host->started()) instance->host->stop();
    }
    a_.host.reset();
    b_.host.reset();
    c_.host.reset();
    services_.reset();
}

void TwoInstances::setAOutside(std::filesystem::path dataDirectory, std::string machineId) {
    outsideA_ = std::move(dataDirectory);
    outsideMachineId_ = std::move(machineId);
}

bool TwoInstances::signIn(Instance& instance, const std::filesystem::path& dataDirectory, const std::string& name,
                          const std::string& machineId, int64_t user) {
    Settings settings(dataDirectory, machineId);
    instance.deviceId = Hash::sha256Hex(machineId + "|" + settings.installId()).substr(0, 32);
    const std::string token = services_->account().createDevice(user, instance.deviceId, name);
    if (token.empty()) {
        error_ = "no device token for " + name;
        return false;
    }
    settings.saveAuth(token);
    return true;
}

bool TwoInstances::build(Instance& instance, const std::string& name, const std::string& machineId, int64_t user) {
    const auto folder = data_ / name;
    instance.platform->configure([&](auto& a) {
        a.dataDirectory = folder / "data";
        a.machineId = machineId;
    });
    if (!signIn(instance, folder / "data", name, machineId, user)) return false;
    const auto ui = name == "a" && !uiA_.empty() ? uiA_ : folder / "app-ui";
    HostConfig cfg("0.1.0", services_->apiBase(), true, "QXVell", ui, "", "", "1.0");
    std::shared_ptr<AgentPlatform> agent = instance.agentPlatform;
    if (instance.realAgent) agent = instance.realAgent;
    instance.host = VellHost::create(std::move(cfg), instance.platform, agent,
                                     std::make_shared<RecordingJournal>());
    return true;
}

bool TwoInstances::startSignedIn(bool startB, bool lan) {
    if (!services_->start()) {
        error_ = "the services did not start";
        return false;
    }
    const int64_t user = services_->account().createUser("Ann", "ann@example.com");
    const bool outside = !outsideA_.empty();
    if (outside ? !signIn(a_, outsideA_, "a", outsideMachineId_, user) : !build(a_, "a", std::string(32, 'a'), user)) {
        return false;
    }
    if (!build(b_, "b", std::string(32, 'b'), user)) return false;
    if (withC_ && !build(c_, "c", std::string(32, 'c'), user)) return false;
    std::vector<Instance*> here = {&b_};
    if (!outside) here.insert(here.begin(), &a_);
    if (lan) {
        for (auto* instance : here) {
            instance->host->lan()->setInterfaces({});
            instance->host->lan()->setScanTargetsForTesting(std::vector<std::string>{"127.0.0.1"});
            // The least count a controller accepts: a pairing under the sanitizers costs less.
            instance->host->lan()->iterations = LanDirect::kMinIterations;
            // Each binds a port the system picks, so that no other test can take it between a
            // pick here and the bind; both are told the pair's ports once they hold them.
            instance->host->lan()->setDiscoveryPortsForTesting(std::vector<int>{0});
        }
    }
    if (!outside) a_.host->start();
    if (startB) b_.host->start();
    if (startB && withC_) c_.host->start();
    if (lan) {
        std::vector<int> ports;
        for (auto* instance : here) {
            if (instance == &b_ && !startB) continue;
            const int port = int(JSON::int_(instance->host->lan()->status(), "port", 0));
            if (port <= 0) {
                error_ = "no discovery port";
                return false;
            }
            ports.push_back(port);
        }
        for (auto* instance : here) instance->host->lan()->setDiscoveryPortsForTesting(ports);
    }
    return true;
}

int TwoInstances::discoveryPortB() {
    return b_.host ? int(JSON::int_(b_.host->lan()->status(), "port", 0)) : 0;
}

std::string TwoInstances::pairOverLan() {
    const std::string bId = JSON::string(b_.host->lan()->status(), "id", "");
    const std::string code = JSON::string(b_.host->lan()->status(), "code", "");
    bool seen = false;
    for (const auto& row : a_.host->lan()->scanFor(1500)) seen = seen || JSON::string(row, "id", "") == bId;
    if (!seen) {
        error_ = "A did not find B on the local network";
        return "";
    }
    if (const std::string refused = a_.host->lan()->validateConnect(bId, code, false); !refused.empty()) {
        error_ = refused;
        return "";
    }
    return bId;
}

bool TwoInstances::waitReady(int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    const auto reached = [&](Instance& peer) {
        return peer.host->rendezvous()->state() == "online" && a_.host->rendezvous()->isOnline(peer.deviceId) &&
               a_.host->account()->deviceField(peer.deviceId, "pair_key").size() == 64;
    };
    const auto ready = [&] {
        if (!a_.host) return b_.host->rendezvous()->state() == "online" && (!withC_ || c_.host->rendezvous()->state() == "online");
        return a_.host->rendezvous()->state() == "online" && reached(b_) && (!withC_ || reached(c_));
    };
    while (!ready()) {
        if (Clock::ms() > due) {
            error_ = "not ready: A " + (a_.host ? a_.host->rendezvous()->state() : "outside") + ", B " +
                     b_.host->rendezvous()->state();
            if (withC_) error_ += ", C " + c_.host->rendezvous()->state();
            return false;
        }
        sleepMs(10);
    }
    return true;
}

}  // namespace qxvell::test
