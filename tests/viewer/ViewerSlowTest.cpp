// The viewer's real-time cases: a host that never welcomes, and many file sessions in a row.
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

class ViewerSlowTest : public ViewerFixture {};

TEST_F(ViewerSlowTest, ASilentHostHasItsLinkClosedAfterFourSeconds) {
    make();
    auto session = put(kDeviceB);
    FakeHostEnd end;
    bool ok = true;
    int64_t took = 0;
    NamedThread viewerSide("test-handshake", [&] {
        const int64_t started = Clock::ms();
        ok = session->handshake(end.viewerStream, "lan", kSid, end.controllerToAgent, end.agentToController, viewer());
        took = Clock::ms() - started;
    });
    auto link = end.accept();
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->receive(10000)) << "the hello came";
    viewerSide.join();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 3900);
    EXPECT_LT(took, 15000);
    EXPECT_EQ(session->path(), "");
    EXPECT_FALSE(link->receive(2000)) << "the viewer closed the stream";
}

TEST_F(ViewerSlowTest, TenThousandFileSessionsLeaveNoneBehind) {
    make();
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i) ASSERT_FALSE(viewer().openFileSession(kDeviceB)) << i;
    EXPECT_EQ(viewer().lastError(), "正在连接服务");
    // Each entry is emptied once its thread has ended; the list holds no session any more.
    ASSERT_TRUE(waitUntil([&] { return viewer().heldFileSessions() == 0; }, 60000));
    EXPECT_EQ(viewer().slotCount(), size_t(kCount));
    EXPECT_EQ(JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1), kCount);
}

}  // namespace
}  // namespace qxvell::test
