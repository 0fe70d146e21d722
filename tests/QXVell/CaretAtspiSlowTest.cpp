// The text caret through the accessibility bus, end to end: a private X server with a window
// manager and two monitors, the session's accessibility bus started by its own launcher on the
// test's session bus, a GTK window with a focused entry, and a mocked login manager for the lock.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "EnvGuard.h"
#include "Eventually.h"
#include "QXVell/input/AtspiCaret.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/foundation/JSON.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"

namespace qxvell {
namespace {

using test::eventually;

struct Drawn {
    double x = 0, y = 0, h = 0;
};

class CaretAtspiSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        SessionLock::resetForTesting();
        session = test::DesktopSession::start();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->x().setMonitors({{"LEFT", 0, 0, 960, 1080}, {"RIGHT", 960, 0, 960, 1080}}));
        session->exportEnvironment();
        unsetenv("NO_AT_BRIDGE");
        // The launcher keeps its bus's socket in the runtime folder: the test's own.
        launcher = test::ChildProcess::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env());
        ASSERT_TRUE(launcher);
        ASSERT_TRUE(eventually([] { return !AtspiCaret::busAddress().empty(); }));
    }
    void TearDown() override {
        if (launcher) launcher->stop();
        SessionLock::resetForTesting();
    }

    std::vector<std::string> env() const {
        std::vector<std::string> all;
        // The entry's toolkit publishes its accessibility.
        for (const auto& e : session->environment()) {
            if (e.rfind("NO_AT_BRIDGE=", 0) != 0) all.push_back(e);
        }
        all.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
        return all;
    }

    // A GTK entry holding `text` with the caret at `position`; where GTK draws the caret.
    std::optional<Drawn> openEntry(const std::string& text, int position) {
        entry = test::ChildProcess::start({QXVELL_CARET_ENTRY, "caret entry", text, std::to_string(position)}, env(),
                                          "", true);
        if (!entry) return std::nullopt;
        const auto line = entry->readLine(30000);
        if (!line) return std::nullopt;
        Drawn drawn;
        std::istringstream(*line) >> drawn.x >> drawn.y >> drawn.h;
        return drawn;
    }

    MonitorInfo monitorAt(LinuxAgentPlatform& platform, int64_t x) {
        for (const auto& m : platform.monitors()) {
            if (m.x == x) return m;
        }
        ADD_FAILURE() << "no monitor at " << x;
        return {};
    }

    test::TempDir runtime;
    test::EnvGuard runtimeDir{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    test::EnvGuard noSessionId{"XDG_SESSION_ID", nullptr};
    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<test::ChildProcess> launcher;
    std::unique_ptr<test::ChildProcess> entry;
};

// Within 2 px of where GTK draws it, in the monitor's fractions.
void expectCaretAt(const JSON::Value& doc, const MonitorInfo& m, const Drawn& drawn) {
    EXPECT_TRUE(JSON::bool_(doc, "edit", false)) << JSON::text(doc);
    EXPECT_LE(std::abs(JSON::double_(doc, "x", -1) * double(m.w) + double(m.x) - drawn.x), 2) << JSON::text(doc);
    EXPECT_LE(std::abs(JSON::double_(doc, "y", -1) * double(m.h) + double(m.y) - drawn.y), 2) << JSON::text(doc);
    EXPECT_LE(std::abs(JSON::double_(doc, "h", -1) * double(m.h) - drawn.h), 2) << JSON::text(doc);
}

TEST_F(CaretAtspiSlowTest, AFocusedEntrysCaretIsFoundOnItsMonitorOnlyAndHiddenWhileLocked) {
    const auto drawn = openEntry("hello world", 5);
    ASSERT_TRUE(drawn);
    auto platform = LinuxAgentPlatform::create(session->display());
    ASSERT_TRUE(platform);
    EXPECT_TRUE(platform->supportsCaret());
    const MonitorInfo left = monitorAt(*platform, 0), right = monitorAt(*platform, 960);
    ASSERT_LT(drawn->x, 960);  // the window manager placed the window on the left monitor

    // The first request only starts the sampling.
    EXPECT_EQ(platform->caretRect(left), std::nullopt);
    EXPECT_TRUE(eventually([] { return test::threadsNamed("caret") == 1; }));
    std::optional<JSON::Value> doc;
    ASSERT_TRUE(eventually([&] {
        doc = platform->caretRect(left);
        return doc && JSON::double_(*doc, "x", -1) >= 0;
    })) << (doc ? JSON::text(*doc) : "none");
    expectCaretAt(*doc, left, *drawn);
    EXPECT_EQ(JSON::text(*platform->caretRect(right)), R"({"edit":true,"h":0,"x":-1,"y":-1})");

    // After the last character there is no character to measure; the caret stands after it.
    entry->stop();
    const auto atEnd = openEntry("hello", -1);
    ASSERT_TRUE(atEnd);
    ASSERT_TRUE(eventually([&] {
        doc = platform->caretRect(left);
        return doc && std::abs(JSON::double_(*doc, "x", -1) * 960 - atEnd->x) <= 2;
    })) << (doc ? JSON::text(*doc) : "none");
    expectCaretAt(*doc, left, *atEnd);

    // A locked session shows a text field of its own, wherever the focus was.
    ASSERT_TRUE(session->logind()->setLocked(test::DesktopSession::kSessionId, true));
    SessionLock::resetState();
    EXPECT_TRUE(eventually([&] {
        doc = platform->caretRect(left);
        return doc && JSON::text(*doc) == R"({"edit":true,"h":0,"x":-1,"y":-1})";
    })) << (doc ? JSON::text(*doc) : "none");
}

TEST_F(CaretAtspiSlowTest, WithoutAnAccessibilityBusThereIsNoCaretToTell) {
    launcher->stop();
    ASSERT_TRUE(eventually([] { return AtspiCaret::busAddress().empty(); }));
    auto platform = LinuxAgentPlatform::create(session->display());
    ASSERT_TRUE(platform);
    EXPECT_FALSE(platform->supportsCaret());
    AtspiCaret reader;
    EXPECT_EQ(reader.sample(false), std::nullopt);
    EXPECT_EQ(reader.sample(true), std::nullopt);
}

}  // namespace
}  // namespace qxvell
