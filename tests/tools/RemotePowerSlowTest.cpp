// A device that never answers a power request: the page learns "timeout" after 12 s, and an
// answer that comes later is dropped.
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include <future>

#include "support/ForeignHost.h"
#include "support/LoopbackTcp.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

class RemotePowerSlowTest : public ViewerFixture {
protected:
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
    }
    std::unique_ptr<ForeignHost> foreign;
};

TEST_F(RemotePowerSlowTest, ASilentDeviceTimesOutAfterTwelveSeconds) {
    foreign = std::make_unique<ForeignHost>(*JSON::parseText(R"({"caps":["power1","update1","apps1"]})"));
    make();
    foreign->attach(viewer());
    // A relayed link: over LAN-direct pairing the request would be refused before it is sent.
    auto [viewerSide, hostSide] = loopbackTcpPair();
    ASSERT_TRUE(viewerSide && hostSide);
    foreign->useStreams(viewerSide, hostSide, "relay");
    {
        auto& account = *host->account();
        std::lock_guard<std::mutex> guard(account.lock);
        account.devices = JSON::Value::array({JSON::Value::object({{"id", kDeviceB}, {"name", "silent"}})});
    }
    std::mutex lock;
    std::condition_variable done;
    std::optional<JSON::Value> reply;
    const int64_t began = Clock::ms();
    const JSON::Value request = JSON::Value::object({{"id", kDeviceB}, {"op", "power"}, {"action", "restart"}});
    host->router()->handle(JSON::Value::object({{"method", "POST"}, {"path", "/api/vell/power"}, {"body", JSON::text(request)}}),
                           [&](JSON::Value r) {
                               std::lock_guard<std::mutex> guard(lock);
                               reply = std::move(r);
                               done.notify_all();
                           });
    const auto asked = foreign->nextOf(Msg::command, 10000);
    ASSERT_TRUE(asked);
    const auto command = JSON::parse(asked->body);
    ASSERT_TRUE(command);
    EXPECT_EQ(JSON::string(*command, "op", ""), "power");
    EXPECT_EQ(JSON::string(*command, "action", ""), "restart");
    const std::string id = JSON::string(*command, "id", "");
    EXPECT_FALSE(id.empty());
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return reply.has_value(); }));
    }
    EXPECT_GE(Clock::ms() - began, Tools::kPowerWaitMs);
    EXPECT_EQ(JSON::string(*reply, "body", ""), R"({"success":false,"why":"timeout"})");
    // The late answer finds nobody waiting.
    EXPECT_TRUE(foreign->sendJSON(Msg::command, JSON::Value::object({{"id", id}, {"ok", true}})));
    sleepMs(200);
    {
        std::lock_guard<std::mutex> guard(host->tools()->lock);
        EXPECT_TRUE(host->tools()->waits.empty());
    }

    // A tool connection over LAN-direct pairing is refused once connected, without asking.
    host->tools()->dropConn(kDeviceB);
    std::promise<JSON::Value> lan;
    host->tools()->handlePowerRoute(kDeviceB, "update", "", [&](JSON::Value r) { lan.set_value(std::move(r)); });
    auto answer = lan.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(JSON::string(answer.get(), "body", ""), R"({"success":false,"why":"guest"})");
    EXPECT_EQ(foreign->connects(), 2);
}

}  // namespace
}  // namespace qxvell::test
