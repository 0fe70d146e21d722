#pragma once
// A host service whose account component talks to our own account service, started in-process
// on a loopback port with its admin calls on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellServices/Services.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace qxvell::test {

class ConnectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
        services::Services::Options options;
        options.account.admin = true;
        options.account.storePath = data / "services" / "accounts.json";
        std::filesystem::create_directories(data / "services");
        service = std::make_unique<services::Services>(options);
        ASSERT_TRUE(service->start());
    }
    void TearDown() override {
        hosts.clear();
        service.reset();
        Log::resetForTesting();
    }

    VellHost& makeHost(const std::string& apiBase) {
        HostConfig cfg("0.1.0", apiBase, true, "QXVell", data / "app-ui", "", "", "1.0");
        hosts.push_back(VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<RecordingJournal>()));
        return *hosts.back();
    }
    VellHost& makeHost() { return makeHost(service->apiBase()); }

    // The account's report-in loop, or the access upkeep, as the host's start runs it.
    static void startAccountLoop(VellHost& host) {
        Account* account = host.account().get();
        account->running = true;
        ASSERT_TRUE(host.workers().start("account", [account](std::stop_token stop) { account->helloLoop(stop); }));
    }
    static void startAccessLoop(VellHost& host) {
        Access* access = host.access().get();
        access->running = true;
        ASSERT_TRUE(host.workers().start("access", [access](std::stop_token stop) { access->runUpkeep(stop); }));
    }
    // As the host's stop: clears the flags, fires the token and joins every worker.
    static void stopLoops(VellHost& host) {
        host.account()->running = false;
        host.access()->running = false;
        host.workers().stop();
    }

    // The device id this platform and data folder give, without a host.
    std::string expectedDeviceId() {
        Settings settings(data / "data", platform->machineId());
        return Hash::sha256Hex(platform->machineId() + "|" + settings.installId()).substr(0, 32);
    }

    // A host that is signed in to a new account of the service as it starts.
    VellHost& makeSignedIn(int64_t* userOut = nullptr, std::string* tokenOut = nullptr) {
        const int64_t user = service->account().createUser("Ann", "ann@example.com");
        const std::string token = service->account().createDevice(user, expectedDeviceId(), "box");
        Settings(data / "data", platform->machineId()).saveAuth(token);
        if (userOut) *userOut = user;
        if (tokenOut) *tokenOut = token;
        return makeHost();
    }

    services::ServiceRequest signedRequest(const std::string& path, const std::string& deviceId,
                                           const std::string& token, const JSON::Value& body) {
        services::ServiceRequest r;
        r.method = "POST";
        r.target = r.path = path;
        r.headers["authorization"] = "Vell " + deviceId + "." + token;
        r.body = JSON::encode(body);
        return r;
    }

    TempDir data;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::unique_ptr<services::Services> service;
    std::vector<std::shared_ptr<VellHost>> hosts;
};

}  // namespace qxvell::test
