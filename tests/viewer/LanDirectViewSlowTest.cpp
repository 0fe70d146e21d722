// A view session to a host paired on the local network: dialled directly, never through the
// services, even while both devices are signed in there.
#include <gtest/gtest.h>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/TwoInstances.h"

namespace qxvell::test {
namespace {

TEST(LanDirectViewSlowTest, APairedHostIsReachedDirectlyWithoutTheServices) {
    {
        TwoInstances pair;
        ASSERT_TRUE(pair.startSignedIn(true, true)) << pair.error();
        ASSERT_TRUE(pair.waitReady()) << pair.error();
        const std::string bLan = pair.pairOverLan();
        ASSERT_FALSE(bLan.empty()) << pair.error();
        Viewer& viewer = *pair.hostA().viewer();
        auto& rv = pair.services().rendezvous();
        const int64_t asked = rv.received(pair.a().deviceId, "connect");

        const JSON::Value reply = viewer.open(bLan, JSON::Value::object());
        const int64_t slot = JSON::int_(reply, "slot", -1);
        ASSERT_GE(slot, 0) << JSON::text(reply);
        std::shared_ptr<ViewSession> session;
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            session = viewer.sessions[size_t(slot)];
        }
        const int64_t due = Clock::ms() + 30000;
        while (session->state != ViewSession::State::live && session->busy && Clock::ms() < due) sleepMs(10);
        ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
        EXPECT_EQ(session->path(), "lan");
        EXPECT_TRUE(session->lan);
        EXPECT_EQ(session->welcome.get().size(), 19u);
        EXPECT_EQ(session->sid().size(), 16u);
        EXPECT_TRUE(viewer.liveSids().empty()) << "a LAN-direct session is not the service's business";
        EXPECT_EQ(rv.received(pair.a().deviceId, "connect"), asked);
        EXPECT_EQ(rv.received(pair.a().deviceId, "path"), 0);
        viewer.close(bLan, 0, true);
    }
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell::test
