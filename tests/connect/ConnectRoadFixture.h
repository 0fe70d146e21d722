#pragma once
// Two devices of one account on our own services in this process: a host whose agent runs, and
// a viewer whose rendezvous component a TestController drives along the road to it.
#include <memory>
#include <string>

#include "ConnectFixture.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/link/Msg.h"
#include "support/TestController.h"

namespace qxvell::test {

class ConnectRoadFixture : public ConnectFixture {
protected:
    void TearDown() override {
        for (auto& road : roads) road.controller.reset();
        roads.clear();
        for (auto& h : hosts) {
            h->agent()->stop();
            h->rendezvous()->stop();
        }
        // The relay's waits end with the service.
        if (service) service->stop();
        for (auto& h : hosts) stopLoops(*h);
        ConnectFixture::TearDown();
    }

    // The host (this fixture's platform and data folder) and the viewer (a second device of the
    // same account), both online; the host's agent runs.
    void bringUp() {
        int64_t user = 0;
        host = &makeSignedIn(&user);
        hostId = host->account()->deviceId();
        viewerPlatform->configure([&](auto& a) {
            a.dataDirectory = data / "viewer";
            a.machineId = "fedcba9876543210fedcba9876543210";
        });
        Settings settings(data / "viewer", viewerPlatform->machineId());
        viewerId = Hash::sha256Hex(viewerPlatform->machineId() + "|" + settings.installId()).substr(0, 32);
        settings.saveAuth(service->account().createDevice(user, viewerId, "viewer"));
        HostConfig cfg("0.1.0", service->apiBase(), true, "QXVell", data / "viewer-ui", "", "", "1.0");
        hosts.push_back(VellHost::create(std::move(cfg), viewerPlatform, viewerAgentPlatform, std::make_shared<RecordingJournal>()));
        viewer = hosts.back().get();
        host->agent()->start();
        for (VellHost* h : {host, viewer}) {
            startAccountLoop(*h);
            h->rendezvous()->start();
        }
        ASSERT_TRUE(waitFor([&] { return host->rendezvous()->state() == "online" && viewer->rendezvous()->state() == "online"; }, 30000));
        ASSERT_TRUE(waitFor([&] { return viewer->rendezvous()->isOnline(hostId); }));
        ASSERT_EQ(viewer->account()->deviceField(hostId, "pair_key").size(), 64u);
    }

    TestController::Road& road(const TestController::RoadOptions& options = {}) {
        roads.push_back(TestController::connectThrough(*viewer, hostId, options));
        return roads.back();
    }

    // The link hello is answered by the welcome.
    static bool greets(TestController& controller) {
        return controller.send(Msg::hello, Bytes{}) && controller.nextOfKind(Msg::welcome, 15000).has_value();
    }

    std::shared_ptr<AgentSession> sessionOf(const std::string& sid) {
        auto& agent = *host->agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s->sid == sid) return s;
        }
        return nullptr;
    }
    AgentSession::State stateOf(const std::shared_ptr<AgentSession>& s) {
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        return s->state;
    }
    std::string pathOf(const std::shared_ptr<AgentSession>& s) {
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        return s->path;
    }
    size_t notClosed() {
        auto& agent = *host->agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        size_t n = 0;
        for (const auto& s : agent.sessions) n += s->state != AgentSession::State::closed;
        return n;
    }
    // The program log is one per process: both devices write to the file the last one set.
    static std::string logText() { return readFile(Log::path()); }

    VellHost* host = nullptr;
    VellHost* viewer = nullptr;
    std::string hostId, viewerId;
    std::shared_ptr<FakeHostPlatform> viewerPlatform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> viewerAgentPlatform = std::make_shared<FakeAgentPlatform>();
    std::vector<TestController::Road> roads;
};

}  // namespace qxvell::test
