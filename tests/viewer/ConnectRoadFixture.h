#pragma once
// Two instances signed in to one account, ready for A to open B through the services, and what
// A reported to them.
#include <gtest/gtest.h>

#include <functional>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/TwoInstances.h"
#include "support/WaitFor.h"

namespace qxvell::test {

class ConnectRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
    }
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }
    Viewer& viewerA() { return *pair->hostA().viewer(); }
    services::RendezvousService& rv() { return pair->services().rendezvous(); }
    int agentPort() { return pair->hostB().agent()->tcpPort(); }
    // Opens B from A and waits until the session is live or its thread has ended.
    std::shared_ptr<ViewSession> openB() {
        const JSON::Value reply = viewerA().open(pair->b().deviceId, JSON::Value::object());
        const int64_t slot = JSON::int_(reply, "slot", -1);
        EXPECT_GE(slot, 0) << JSON::text(reply);
        std::shared_ptr<ViewSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
            if (slot >= 0 && size_t(slot) < viewerA().sessions.size()) session = viewerA().sessions[size_t(slot)];
        }
        if (session) waitFor([&] { return session->state == ViewSession::State::live || !session->busy; });
        return session;
    }
    // The path reports A sent.
    std::vector<JSON::Value> reportsOfA() {
        std::vector<JSON::Value> mine;
        for (const auto& p : rv().paths()) {
            if (JSON::string(p, "from", "") == pair->a().deviceId) mine.push_back(p);
        }
        return mine;
    }

    std::unique_ptr<TwoInstances> pair;
};

}  // namespace qxvell::test
