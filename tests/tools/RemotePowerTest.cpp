// Remote power and update between two instances signed in to one account: the route's own
// refusals, B's refusals and B's platform answer passed on to the page.
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Settings.h"
#include "tools/LaunchPowerFixture.h"

namespace qxvell::test {
namespace {

class RemotePowerTest : public LaunchPowerFixture {};

TEST_F(RemotePowerTest, RefusalsOfTheRouteAndOfB) {
    start();
    const std::string b = pair->b().deviceId;
    const auto connectsBefore = pair->services().rendezvous().received(pair->a().deviceId, "connect");
    EXPECT_EQ(power(b, "power", "sleep"), JSON::Value::object({{"success", false}, {"why", "bad"}}));
    EXPECT_EQ(power(b, "reboot", ""), JSON::Value::object({{"success", false}, {"why", "bad"}}));
    EXPECT_EQ(power(pair->a().deviceId, "power", "restart"), JSON::Value::object({{"success", false}, {"why", "guest"}}));
    EXPECT_EQ(power(std::string(32, 'e'), "update", ""), JSON::Value::object({{"success", false}, {"why", "guest"}}));
    EXPECT_EQ(pair->services().rendezvous().received(pair->a().deviceId, "connect"), connectsBefore)
        << "nobody was contacted";

    pair->hostB().settings()->set("allowPower", false);
    const auto off = power(b, "power", "shutdown");
    EXPECT_TRUE(JSON::bool_(off, "success", false)) << off;
    EXPECT_FALSE(JSON::bool_(off, "ok", true));
    EXPECT_EQ(JSON::string(off, "why", ""), "off");
    EXPECT_FALSE(JSON::string(off, "id", "").empty());
    EXPECT_TRUE(pair->b().platform->callsNamed("remoteUpdateCommand").empty());

    pair->hostB().settings()->set("allowPower", true);
    pair->b().platform->configure([](auto& a) {
        a.remoteUpdateCommand = JSON::Value::object({{"ok", true}, {"state", "checking"}, {"version", "0.2.0"}});
    });
    const auto update = power(b, "update", "now");
    EXPECT_TRUE(JSON::bool_(update, "success", false)) << update;
    EXPECT_TRUE(JSON::bool_(update, "ok", false));
    EXPECT_EQ(JSON::string(update, "version", ""), "0.2.0");
    ASSERT_EQ(pair->b().platform->callsNamed("remoteUpdateCommand").size(), 1u);
    EXPECT_EQ(pair->b().platform->callsNamed("remoteUpdateCommand")[0].args, JSON::Value::array({"update", "now"}));
}

TEST_F(RemotePowerTest, ADeviceWithoutPowerActionsIsOld) {
    pair = std::make_unique<TwoInstances>();
    ASSERT_TRUE(pair->startSignedIn()) << pair->error();
    ASSERT_TRUE(pair->waitReady()) << pair->error();
    EXPECT_EQ(power(pair->b().deviceId, "power", "restart"), JSON::Value::object({{"success", false}, {"why", "old"}}));
}

TEST_F(RemotePowerTest, AnIdStoredAsANumberStillMatches) {
    start();
    auto& account = *pair->hostA().account();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.devices.push(JSON::Value::object({{"id", 12345}, {"name", "old phone"}}));
    }
    // It is found in the list, so the tools try to reach it (and cannot: it is no device id).
    const auto answer = power("12345", "power", "restart");
    EXPECT_EQ(JSON::string(answer, "why", ""), "offline") << answer;
}

}  // namespace
}  // namespace qxvell::test
