// The desktop platform's answers to a controller's power requests. The tests are a developer
// build without QXVELL_DEV_POWER_REAL, so nothing reaches a login manager.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

TEST(LinuxHostPlatformTest, PowerRequestsGoToThePowerActionsAndUpdatesAreNotTakenYet) {
    unsetenv("QXVELL_DEV_POWER_REAL");
    test::TempDir dir;
    LinuxHostPlatform platform(nullptr, dir / "data", dir / "recv");
    EXPECT_TRUE(platform.supportsPower());
    struct Case {
        const char* op;
        const char* action;
        const char* answer;
    } cases[] = {
        {"power", "restart", R"({"ok":true})"},
        {"power", "shutdown", R"({"ok":true})"},
        {"power", "reboot", R"({"ok":false,"why":"bad"})"},
        {"power", "", R"({"ok":false,"why":"bad"})"},
        {"update", "now", R"({"ok":false,"why":"unsupported"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::text(platform.remoteUpdateCommand(c.op, c.action)), c.answer) << c.op << " " << c.action;
    }
}

}  // namespace
}  // namespace qxvell
