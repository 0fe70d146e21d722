// The link hello's deadline, in real time.
#include "QXVellCore/link/Link.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

class AgentSlowTest : public AgentFixture {};

TEST_F(AgentSlowTest, AHelloAfterFiveSecondsIsTooLate) {
    make();
    agent().start();
    const std::string sid = "0123456789abcdef";
    auto session = addPending(sid, "p");
    auto stream = TestController::dial(agent().tcpPort());
    ASSERT_TRUE(stream);
    const int64_t began = Clock::ms();
    // The host closes the stream once its 5 s are up; a hello written after that finds it closed.
    auto nothing = stream->readSome(1, 15000);
    EXPECT_FALSE(nothing) << "closed by the host";
    EXPECT_GE(Clock::ms() - began, Agent::kHelloWaitMs - 100);
    stream->write(Link::helloTag(sid));
    {
        std::lock_guard<std::mutex> guard(agent().lock);
        EXPECT_EQ(session->state, AgentSession::State::pending);
    }
}

}  // namespace
}  // namespace qxvell::test
