// The developer program on a private desktop, driven through its own page script endpoint: the
// main window's page is reached and answers from inside the real program.
#include <gtest/gtest.h>

#include <string>

#include "support/DesktopSession.h"
#include "support/QXVellWindow.h"

namespace qxvell {
namespace {

constexpr int kWait = 90000;  // hang guard for a start under load

TEST(QXVellWindowEndToEnd, MainWindowShowsTheDeviceListAndAnswersScript) {
    auto session = test::DesktopSession::start();
    ASSERT_TRUE(session);
    std::string error;
    auto window = test::QXVellWindow::start(*session, QXVELL_PROGRAM, kWait, &error);
    ASSERT_TRUE(window) << error;
    // The page ran its start with the bridge present: the device list shows, not the notice.
    ASSERT_TRUE(window->waitFor("document.documentElement.dataset.ready === '1' && "
                                "!document.getElementById('home').hidden && document.getElementById('notice').hidden",
                                kWait))
        << window->output();
    // The device section's cards come in as its module mounts.
    ASSERT_TRUE(window->waitFor("document.querySelectorAll('#pane-devices h2').length >= 5", kWait));
    const auto title = window->eval("return [document.title, location.hostname, document.querySelectorAll('#nav a[data-section]').length];");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->status, 200);
    EXPECT_EQ(JSON::text(title->document), R"({"ok":true,"result":["QXVell","127.0.0.1",4]})");
    // No other window has registered a page.
    const auto missing = window->eval("return 1", "screen-1");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(JSON::text(missing->document), R"({"error":"没有页面 screen-1","ok":false})");
    // The token stays out of the log.
    EXPECT_EQ(window->output().find(window->token()), std::string::npos);
}

}  // namespace
}  // namespace qxvell
