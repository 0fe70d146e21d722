// Through the agent: a viewer that asks for sound gets kind-23 messages whose groups decode to
// what the host's default output plays, and its leaving ends the capture.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/ServedAgent.h"
#include "support/TestController.h"
#include "support/XvfbServer.h"
#include "tests/audio/AudioProbe.h"

namespace qxvell {
namespace {

constexpr const char* kSid = "0123456789abcdef";

TEST(AgentAudioSlowTest, AViewerAskingForSoundHearsTheDefaultOutput) {
    auto sound = test::PulseServer::start();
    ASSERT_TRUE(sound) << "the sound server did not start";
    // The platform's capture finds the server the way the program would find the session's.
    setenv("PULSE_SERVER", sound->address().c_str(), 1);
    auto x = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(x) << "Xvfb did not start";
    auto platform = LinuxAgentPlatform::create(x->display());
    ASSERT_TRUE(platform);

    test::ServedAgent served(platform, kSid);
    ASSERT_TRUE(served.ok());
    {
        test::LoopingPlayer tone(*sound, "", test::PulseServer::tone(1000, 0.1));
        ASSERT_TRUE(tone.ok());
        test::TestController controller(served.dialled, served.keys);
        ASSERT_TRUE(controller.hello(kSid));
        ASSERT_TRUE(controller.send(Msg::audioOn, Bytes{1}));

        Bytes groups;
        size_t audibleGroups = 0;
        const int64_t due = Clock::ms() + 30000;
        while (audibleGroups < 25 && Clock::ms() < due) {
            auto m = controller.nextOfKind(Msg::audio, 5000);
            if (!m) continue;
            ASSERT_GT(m->body.size(), 5u);
            ASSERT_EQ(m->body[0], 1);
            const Bytes group(m->body.begin() + 5, m->body.end());
            if (!test::audible(group)) continue;
            ++audibleGroups;
            groups.insert(groups.end(), group.begin(), group.end());
        }
        ASSERT_EQ(audibleGroups, 25u) << "the viewer did not hear the tone";
        const auto decoded = test::decodeAdts(groups);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.rate, 48000);
        EXPECT_EQ(decoded.channels, 2);
        EXPECT_NEAR(test::spectralPeak(decoded.samples, 48000, 200, 4000), 1000, 20);
        controller.close();
    }
    served.serve.join();
    // The host keeps its log where it chose to.
    EXPECT_TRUE(test::waitForLog(Log::path(), "[声音] 停止采集", 10000)) << "the viewer left, the capture went on";
    served.finish();
    Log::resetForTesting();
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace qxvell
