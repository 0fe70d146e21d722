#include "QXVell/system/PowerAction.h"

#include <gtest/gtest.h>

#include "EnvGuard.h"
#include "QXVellCore/foundation/Log.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

class PowerActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        std::string why;
        mock = test::LogindMock::start(&why);
        ASSERT_TRUE(mock) << why;
        QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS();
    }
    void TearDown() override { Log::resetForTesting(); }
    std::string log() { return test::readFile(dir / "log.txt"); }
    size_t powerCalls() { return mock->count("PowerOff ") + mock->count("Reboot "); }

    test::TempDir dir;
    std::unique_ptr<test::LogindMock> mock;
};

TEST_F(PowerActionTest, OnlyTheTwoExactWordsAreActions) {
    test::EnvGuard real("QXVELL_DEV_POWER_REAL", "1");
    for (const char* action : {"Shutdown", "", "reboot", "restart ", "RESTART"}) {
        for (bool dev : {true, false}) {
            const auto answer = performPowerAction(action, dev);
            EXPECT_EQ(JSON::text(answer), R"({"ok":false,"why":"bad"})") << action;
        }
    }
    EXPECT_EQ(powerCalls(), 0u);
    EXPECT_EQ(log(), "");
}

TEST_F(PowerActionTest, ADeveloperBuildOnlyLogsUnlessToldExactly1) {
    for (const char* value : {static_cast<const char*>(nullptr), "true", "0", "1 "}) {
        test::EnvGuard real("QXVELL_DEV_POWER_REAL", value);
        EXPECT_EQ(JSON::text(performPowerAction("restart", true)), R"({"ok":true})");
    }
    EXPECT_EQ(test::occurrences(log(), "[电源] 开发版干跑：restart"), 4u);
    EXPECT_EQ(powerCalls(), 0u);

    test::EnvGuard real("QXVELL_DEV_POWER_REAL", "1");
    EXPECT_EQ(JSON::text(performPowerAction("restart", true)), R"({"ok":true})");
    EXPECT_EQ(JSON::text(performPowerAction("shutdown", true)), R"({"ok":true})");
    EXPECT_EQ(mock->count("Reboot False"), 1u);
    EXPECT_EQ(mock->count("PowerOff False"), 1u);
}

TEST_F(PowerActionTest, AReleaseBuildIgnoresTheVariable) {
    test::EnvGuard real("QXVELL_DEV_POWER_REAL", "true");
    EXPECT_EQ(JSON::text(performPowerAction("shutdown", false)), R"({"ok":true})");
    EXPECT_EQ(mock->count("PowerOff False"), 1u);
    EXPECT_EQ(test::occurrences(log(), "干跑"), 0u);
}

TEST_F(PowerActionTest, ARefusalIsUnsupportedWithTheSystemsMessage) {
    ASSERT_TRUE(mock->failManagerMethod("Reboot", "b", "org.freedesktop.login1.BlockedByInhibitor",
                                        "Operation inhibited by \"x\""));
    const auto answer = performPowerAction("restart", false);
    EXPECT_EQ(JSON::text(answer), R"({"message":"Operation inhibited by \"x\"","ok":false,"why":"unsupported"})");
    EXPECT_EQ(test::occurrences(log(), "[电源] 系统没有接受 restart：Operation inhibited by \"x\""), 1u);
}

}  // namespace
}  // namespace qxvell
