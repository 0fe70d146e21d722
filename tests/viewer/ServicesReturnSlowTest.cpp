// The services restart under two signed-in instances with a relayed view between them: both are
// online again, and the view live again, soon after the services are back. The waits' own
// schedule is proved in RendezvousWireTest; here the real parts on loopback, with a hang guard,
// and the times it took written out.
#include <cstdio>

#include "QXVellCore/foundation/WorkerSet.h"

#include "viewer/ConnectRoadFixture.h"

namespace qxvell::test {
namespace {

class ServicesReturnSlowTest : public ConnectRoadTest {};

TEST_F(ServicesReturnSlowTest, BothComeBackOnlineAndTheRelayedViewResumes) {
    rv().setNetPolicy("relay");
    rv().setLanRoute(std::vector<std::string>{}, 0);
    auto session = openB();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    ASSERT_EQ(session->path(), "relay");

    const auto online = [&](VellHost& host) { return host.rendezvous()->state() == "online"; };
    pair->stopServices();
    ASSERT_TRUE(waitFor([&] { return !online(pair->hostA()) && !online(pair->hostB()); }, 30000));
    ASSERT_TRUE(waitFor([&] { return session->state.load() != ViewSession::State::live; }, 30000));
    // Away long enough for a few failed attempts, so that the waits have grown to their cap.
    WorkerSet::pause(std::stop_token(), 8000);

    ASSERT_TRUE(pair->startServicesAgain()) << pair->error();
    const int64_t back = Clock::ms();
    pair->services().rendezvous().setNetPolicy("relay");
    pair->services().rendezvous().setLanRoute(std::vector<std::string>{}, 0);
    // The tickets died with the services: each device is refused once, reports in and returns.
    ASSERT_TRUE(waitFor([&] { return online(pair->hostA()) && online(pair->hostB()); }, 60000));
    const int64_t onlineMs = Clock::ms() - back;
    ASSERT_TRUE(waitFor([&] { return session->state.load() == ViewSession::State::live; }, 60000)) << session->error();
    const int64_t liveMs = Clock::ms() - back;
    EXPECT_EQ(session->path(), "relay");
    std::printf("services back: both online after %lld ms, the relayed view live after %lld ms\n",
                static_cast<long long>(onlineMs), static_cast<long long>(liveMs));
    RecordProperty("onlineMs", std::to_string(onlineMs));
    RecordProperty("liveMs", std::to_string(liveMs));
}

}  // namespace
}  // namespace qxvell::test
