// Detached terminal windows over the test platform's window layer: one per device, at most 16,
// names never reused, closing by name or by device, and the switch they share with screen windows.
#include "QXVellCore/viewer/ScreenWinMath.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

using test::ScopedEnv;

TEST(ScreenWinMath, SafeIdsAreShortAsciiWordsWithDashesAndUnderscores) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"dev_01-A", true},
        {"a b", false},       {"a.b", false},               {"a/b", false},                 {"é", false},
        {"0123456789abcdef0123456789abcdef", true},
    };
    for (const auto& [text, safe] : cases) EXPECT_EQ(ScreenWinMath::isSafeId(text), safe) << text;
}

class TerminalWindowsTest : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        platform->configure([](auto& a) { a.supportsScreenWindows = true; });
        make();
    }
    TerminalWindows& windows() { return *host->termWins(); }
    JSON::Value openFor(const std::string& peer) {
        return windows().handle(JSON::Value::object({{"action", "open"}, {"peer", peer}}));
    }
};

TEST_F(TerminalWindowsTest, OneWindowPerDeviceFocusedWhenAskedAgain) {
    EXPECT_EQ(openFor(kPeer), JSON::Value::object({{"success", true}, {"win", "term-1"}, {"existing", false}}));
    const auto opened = platform->callsNamed("openScreenWindow");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].args, JSON::Value::array({"term-1", std::string("qxWindow=term-1&peer=") + kPeer, "终端", 960,
                                                  640, false}));
    EXPECT_EQ(windows().handle(JSON::Value::object({{"peer", kPeer}})),
              JSON::Value::object({{"success", true}, {"win", "term-1"}, {"existing", true}}));
    EXPECT_EQ(platform->callsNamed("openScreenWindow").size(), 1u);
    const auto focused = platform->callsNamed("focusScreenWindow");
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_EQ(focused[0].args, JSON::Value::array({"term-1"}));
    EXPECT_TRUE(windows().owns("term-1"));
    EXPECT_EQ(windows().peer("term-1"), kPeer);
    EXPECT_FALSE(windows().peer("term-2"));
}

TEST_F(TerminalWindowsTest, SixteenAtMostAndNamesKeepGrowingAfterCloses) {
    for (int i = 1; i <= 16; i++) {
        EXPECT_EQ(JSON::string(openFor("dev" + std::to_string(i)), "win", ""), "term-" + std::to_string(i));
    }
    EXPECT_EQ(openFor("dev17"), JSON::Value::object({{"success", false}, {"message", "终端窗口太多"}}));
    // Closing by device, by name, and an unknown window (a success that does nothing).
    EXPECT_EQ(windows().handle(JSON::Value::object({{"action", "close"}, {"peer", "dev3"}})),
              JSON::Value::object({{"success", true}}));
    EXPECT_EQ(windows().handle(JSON::Value::object({{"action", "close"}, {"win", "term-5"}})),
              JSON::Value::object({{"success", true}}));
    EXPECT_EQ(windows().handle(JSON::Value::object({{"action", "close"}, {"win", "term-99"}})),
              JSON::Value::object({{"success", true}}));
    const auto closed = platform->callsNamed("closeScreenWindow");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].args, JSON::Value::array({"term-3"}));
    EXPECT_EQ(closed[1].args, JSON::Value::array({"term-5"}));
    EXPECT_FALSE(windows().owns("term-3"));
    // The platform reports the close again: harmless.
    windows().windowClosed("term-3");
    EXPECT_EQ(JSON::string(openFor("dev3"), "win", ""), "term-17");
    EXPECT_EQ(JSON::string(openFor("dev18"), "win", ""), "term-18");
    EXPECT_EQ(JSON::string(openFor("dev19"), "message", ""), "终端窗口太多");
}

TEST_F(TerminalWindowsTest, BadRequestsAndAnUnsupportedHost) {
    const JSON::Value bad = JSON::Value::object({{"success", false}, {"error", "bad_request"}});
    EXPECT_EQ(openFor("a/b"), bad);
    EXPECT_EQ(openFor(""), bad);
    EXPECT_EQ(windows().handle(JSON::Value::object({{"action", "move"}, {"peer", kPeer}})), bad);
    EXPECT_TRUE(platform->callsNamed("openScreenWindow").empty());

    const JSON::Value unsupported = JSON::Value::object({{"success", false}, {"error", "unsupported"}});
    {
        ScopedEnv off("QXVELL_CAPS_OFF", "screenwin");
        EXPECT_EQ(openFor(kPeer), unsupported);
        EXPECT_EQ(windows().handle(JSON::Value::object({{"action", "close"}})), unsupported);
    }
    host.reset();
    make(true);  // the login-window agent
    EXPECT_EQ(openFor(kPeer), unsupported);
    host.reset();
    platform->configure([](auto& a) { a.supportsScreenWindows = false; });
    make();
    EXPECT_EQ(openFor(kPeer), unsupported);
    EXPECT_TRUE(platform->callsNamed("openScreenWindow").empty());
}

}  // namespace
}  // namespace qxvell
