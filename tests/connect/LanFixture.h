#pragma once
// Hosts of their own (each with its data folder and machine id) for the LAN-direct tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"

namespace qxvell::test {

struct LanNode {
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
    std::shared_ptr<VellHost> host;
    LanDirect& lan() const { return *host->lan(); }
};

class LanFixture : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& node : nodes) {
            if (node->host && node->host->started()) node->host->stop();
        }
        nodes.clear();
        Log::resetForTesting();
    }

    // A host whose data folder is `folder` under the test's directory.
    LanNode& make(const std::string& folder, const std::string& machineId = "0123456789abcdef0123456789abcdef",
                  const std::string& name = "test-box") {
        auto node = std::make_unique<LanNode>();
        node->platform->configure([&](auto& a) {
            a.dataDirectory = data / folder;
            a.machineId = machineId;
            a.computerName = name;
        });
        HostConfig cfg("0.1.0", "", true, "QXVell", data / "app-ui", "", "", "1.0");
        node->host = VellHost::create(std::move(cfg), node->platform, node->agentPlatform, node->journal);
        // The least count a controller accepts (one test keeps the real one): a pairing under
        // the sanitizers costs less.
        if (node->host) node->host->lan()->iterations = LanDirect::kMinIterations;
        nodes.push_back(std::move(node));
        return *nodes.back();
    }

    // Starts `node` kept to loopback (no directed broadcasts, no sweep of a real network) on a
    // discovery port the system picks, so that no other test can take it between a pick and the
    // bind; then every running node scans the ports of all of them.
    void startOnLoopback(LanNode& node) {
        node.lan().setInterfaces({});
        node.lan().setScanTargetsForTesting(std::vector<std::string>{"127.0.0.1"});
        node.lan().setDiscoveryPortsForTesting(std::vector<int>{0});
        node.host->start();
        std::vector<int> ports;
        for (auto& other : nodes) {
            if (!other->host || !other->host->started()) continue;
            if (const int port = int(JSON::int_(other->lan().status(), "port", 0)); port > 0) ports.push_back(port);
        }
        for (auto& other : nodes) {
            if (other->host && other->host->started()) other->lan().setDiscoveryPortsForTesting(ports);
        }
    }

    TempDir data;
    std::vector<std::unique_ptr<LanNode>> nodes;
};

}  // namespace qxvell::test
