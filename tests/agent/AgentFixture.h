#pragma once
// A host service on recording platforms with its agent, pending sessions keyed as a
// TestController keys them, and a way to bring one session live over a loopback stream.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"
#include "support/TestController.h"

namespace qxvell::test {

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
    }
    void TearDown() override {
        controllers.clear();
        if (host) host->agent()->stop();
        serves.clear();
        host.reset();
        Log::resetForTesting();
    }

    VellHost& make(bool loginWindow = false, bool dev = true) {
        HostConfig cfg("0.1.0", "", dev, "QXVell", data / "app-ui", "", "", "1.0");
        cfg.loginWindow = loginWindow;
        host = VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<test::RecordingJournal>());
        return *host;
    }
    Agent& agent() { return *host->agent(); }

    // A pending session whose keys match TestController::keysFor(sid).
    std::shared_ptr<AgentSession> addPending(const std::string& sid, const std::string& peer,
                                             const std::string& mode = "view") {
        const SessionKeys keys = TestController::keysFor(sid);
        auto session = std::make_shared<AgentSession>(sid, peer, mode, keys.agentToController, keys.controllerToAgent);
        std::lock_guard<std::mutex> guard(agent().lock);
        agent().sessions.push_back(session);
        return session;
    }

    // Serves the accepted end of a loopback pair on a thread of the test, like a rendezvous path.
    std::shared_ptr<ByteStream> serveLoopback(const std::string& path) {
        auto [dialled, accepted] = loopbackTcpPair();
        EXPECT_TRUE(dialled && accepted);
        std::shared_ptr<ByteStream> stream = accepted;
        std::weak_ptr<Agent> weak = host->agent();
        serves.push_back(std::make_unique<NamedThread>("test-serve", [weak, stream, path] {
            if (auto a = weak.lock()) a->serveSession(stream, path);
        }));
        return dialled;
    }

    // A session that went live over a loopback "relay" stream; its controller has said hello and
    // had its first ping answered.
    TestController& live(const std::shared_ptr<AgentSession>& session) {
        auto stream = serveLoopback("relay");
        auto controller = std::make_unique<TestController>(stream, TestController::keysFor(session->sid));
        EXPECT_TRUE(controller->hello(session->sid));
        EXPECT_TRUE(controller->send(Msg::ping, Bytes{7}));
        EXPECT_TRUE(controller->nextOfKind(Msg::pong, 10000));
        controllers.push_back(std::move(controller));
        return *controllers.back();
    }

    AgentSession::State stateOf(const std::shared_ptr<AgentSession>& session) {
        std::lock_guard<std::mutex> guard(agent().lock);
        return session->state;
    }
    bool waitState(const std::shared_ptr<AgentSession>& session, AgentSession::State want, int64_t timeoutMs = 10000) {
        const int64_t due = Clock::ms() + timeoutMs;
        while (Clock::ms() < due) {
            if (stateOf(session) == want) return true;
            sleepMs(5);
        }
        return stateOf(session) == want;
    }
    // Waits until the journal holds `entry` (counting from the start).
    bool waitJournal(const std::string& entry, int64_t timeoutMs = 10000) {
        const int64_t due = Clock::ms() + timeoutMs;
        for (;;) {
            for (const auto& e : test::journalOf(*host).entries()) {
                if (e == entry) return true;
            }
            if (Clock::ms() >= due) return false;
            sleepMs(5);
        }
    }
    size_t journalCount(const std::string& entry) {
        size_t n = 0;
        for (const auto& e : test::journalOf(*host).entries()) n += e == entry;
        return n;
    }
    std::string logText() { return test::readFile(data / "data" / "logs" / "QXVell.log"); }
    size_t countOf(const std::string& name) { return agentPlatform->callsNamed(name).size(); }

    TempDir data;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
    std::vector<std::unique_ptr<TestController>> controllers;
    std::vector<std::unique_ptr<NamedThread>> serves;
};

// Feeds the newest stream the platform opened with frames at a steady rate, as a capture would.
class FrameFeeder {
public:
    // `make` builds frame n (0, 1, ...).
    FrameFeeder(std::shared_ptr<FakeAgentPlatform> platform, int64_t fps, std::function<EncodedFrame(uint32_t)> make)
        : platform_(std::move(platform)), everyMs_(1000 / fps), make_(std::move(make)) {
        thread_ = NamedThread("test-feeder", [this] { run(); });
    }
    ~FrameFeeder() {
        stop_ = true;
        thread_.join();
    }
    FrameFeeder(const FrameFeeder&) = delete;
    FrameFeeder& operator=(const FrameFeeder&) = delete;
    static EncodedFrame video(uint32_t n, size_t size = 1000) {
        return EncodedFrame(Bytes(size, uint8_t(n)), n % 30 == 0, false, 1920, 1080, 1000 + n * 33, 1);
    }

private:
    void run() {
        uint32_t n = 0;
        int64_t next = Clock::ms();
        while (!stop_) {
            auto streams = platform_->streams();
            if (!streams.empty() && !streams.back()->isClosed()) streams.back()->push(make_(n++));
            next += everyMs_;
            const int64_t wait = next - Clock::ms();
            if (wait > 0) sleepMs(wait);
        }
    }

    std::shared_ptr<FakeAgentPlatform> platform_;
    int64_t everyMs_;
    std::function<EncodedFrame(uint32_t)> make_;
    std::atomic<bool> stop_{false};
    NamedThread thread_;
};

// A 12-byte input record.
inline Bytes record(uint8_t kind, uint8_t flags, uint16_t code, int32_t x = 0, int32_t y = 0) {
    Bytes r{kind, flags, uint8_t(code >> 8), uint8_t(code)};
    for (uint32_t v : {uint32_t(x), uint32_t(y)}) {
        for (int shift = 24; shift >= 0; shift -= 8) r.push_back(uint8_t(v >> shift));
    }
    return r;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qxvell::test
