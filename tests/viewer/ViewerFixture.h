#pragma once
// A host service on fake platforms whose viewer a test drives, and a host's end of a session link
// over memory: it reads the viewer's link hello and hello, and answers as the test says.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/MemoryStream.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"

namespace qxvell::test {

inline bool waitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 20000) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    while (!condition()) {
        if (Clock::ms() > deadline) return false;
        sleepMs(2);
    }
    return true;
}

inline const std::string kDeviceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kDeviceC = "cccccccccccccccccccccccccccccccc";
inline const std::string kSid = "0123456789abcdef";

// The host's side of a memory stream: the 8-byte link hello, then a link with the keys swapped.
struct FakeHostEnd {
    FakeHostEnd() {
        auto [v, h] = MemoryStream::pair();
        viewerStream = v;
        hostStream = h;
    }
    // Reads the link hello and opens the host's link; none when the hello did not come.
    std::shared_ptr<Link> accept(int64_t timeoutMs = 10000) {
        tag = hostStream->readExactly(8, timeoutMs);
        if (!tag) return nullptr;
        link = Link::init(hostStream, "lan", agentToController, controllerToAgent);
        return link;
    }
    Bytes controllerToAgent = Bytes(32, 3);
    Bytes agentToController = Bytes(32, 4);
    std::shared_ptr<MemoryStream> viewerStream, hostStream;
    std::optional<Bytes> tag;
    std::shared_ptr<Link> link;
};

class ViewerFixture : public ::testing::Test {
protected:
    void SetUp() override { platform->configure([&](auto& a) { a.dataDirectory = data / "data"; }); }
    void TearDown() override {
        if (host) host->stop();
        host.reset();
        Log::resetForTesting();
    }
    VellHost& make(bool dev = true) {
        HostConfig cfg("0.1.0", "", dev, "QXVell", data / "app-ui", "", "", "1.0");
        cfg.webUI = true;
        host = VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<RecordingJournal>());
        return *host;
    }
    Viewer& viewer() { return *host->viewer(); }
    // A session put into the viewer's list as its next slot, as the viewer makes them.
    std::shared_ptr<ViewSession> put(const std::string& peer, const std::string& mode = "view", int64_t aux = -1) {
        std::lock_guard<std::recursive_mutex> guard(viewer().lock);
        auto session = ViewSession::init(int64_t(viewer().sessions.size()), peer, mode, JSON::Value::object(), aux);
        viewer().sessions.push_back(session);
        return session;
    }

    TempDir data;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
};

}  // namespace qxvell::test
