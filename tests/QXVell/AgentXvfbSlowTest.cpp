// A host agent on a private X server: a viewer asks for the picture and gets H.264 frames it can
// decode, in the size of the display it asked for.
#include <gtest/gtest.h>

#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/FakeHostPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/ServedAgent.h"
#include "support/TestController.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/Decoder.h"

namespace qxvell {
namespace {

constexpr const char* kSid = "0123456789abcdef";

TEST(AgentXvfbSlowTest, AViewerGetsDecodableFramesOfTheDisplayItAskedFor) {
    auto server = test::XvfbServer::start(1920, 720);
    ASSERT_TRUE(server) << "Xvfb did not start";
    ASSERT_TRUE(server->setMonitors({{"QXT-A", 0, 0, 1280, 720}, {"QXT-B", 1280, 0, 640, 480}}));
    server->fill(0, 0, 1280, 720, 0x2040A0);
    server->fill(1280, 0, 640, 480, 0xFFFFFF);
    server->sync();
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);

    test::ServedAgent served(platform, kSid);
    ASSERT_TRUE(served.ok());
    {
        test::TestController controller(served.dialled, served.keys);
        ASSERT_TRUE(controller.hello(kSid));
        ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"monitor", 1}, {"fps", 15}})));

        test::Decoder decoder;
        int decoded = 0;
        const int64_t due = Clock::ms() + 30000;
        while (decoded < 3 && Clock::ms() < due) {
            auto m = controller.nextOfKind(Msg::video, 5000);
            if (!m) continue;
            ASSERT_GE(m->body.size(), 10u);
            const ByteView data = ByteView(m->body).subspan(10);
            auto picture = decoder.decode(data);
            ASSERT_TRUE(picture) << "frame " << decoded << " does not decode";
            EXPECT_EQ(picture->width, int(Data::readU16BE(m->body, 2)));
            EXPECT_EQ(picture->height, int(Data::readU16BE(m->body, 4)));
            EXPECT_EQ(picture->width, 640);
            EXPECT_EQ(picture->height, 480);
            EXPECT_GT(picture->lumaAt(320, 240), 200) << "the white display";
            if (decoded == 0) {
                EXPECT_EQ(m->body[0] & 1, 1) << "the first frame is a key frame";
            }
            ++decoded;
        }
        EXPECT_EQ(decoded, 3);
        controller.close();
    }
    served.finish();
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
