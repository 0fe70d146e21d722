#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "support/ChromiumPage.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

const char* kPage = R"(<!doctype html>
<html><body><div id="result">waiting</div>
<script>
const ws = new WebSocket("ws://127.0.0.1:" + location.port + "/vell?token=T&win=main");
ws.binaryType = "arraybuffer";
ws.onopen = () => ws.send("hello");
ws.onmessage = (e) => {
  const text = typeof e.data === "string" ? e.data : new TextDecoder().decode(e.data);
  document.getElementById("result").textContent = "echo:" + text;
  ws.send("got:" + text);
};
ws.onerror = () => { document.getElementById("result").textContent = "error"; };
</script></body></html>)";

TEST(BrowserEndToEnd, PageSeesTheEchoOfItsWebSocketMessage) {
    if (test::ChromiumPage::findChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it); end-to-end test skipped";

    test::TempDir dir;
    std::filesystem::create_directories(dir / "ui");
    test::writeFile(dir / "ui" / "index.html", kPage);

    // Shared with the connection thread, which may outlive this test body by a moment.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::string target, confirmed;
    };
    auto seen = std::make_shared<Seen>();
    auto server = LocalServer::create(dir / "ui");
    server->setOnWebSocket([seen](const std::string& t, const std::string&, std::shared_ptr<WebSocketConn> conn) {
        {
            std::lock_guard<std::mutex> lock(seen->mu);
            seen->target = t;
        }
        const int64_t end = Clock::ms() + 120000;
        while (Clock::ms() < end) {
            auto msg = conn->receive(1000);
            if (!msg) break;
            if (msg->empty()) continue;
            const std::string text = Data::string(*msg);
            if (text.rfind("got:", 0) == 0) {
                std::lock_guard<std::mutex> lock(seen->mu);
                seen->confirmed = text;
                seen->cv.notify_all();
                continue;
            }
            conn->mediaWriter()->enqueue(*msg);  // the echo goes the way media goes
        }
        conn->close();
    });
    const int port = server->start(0, 0);
    ASSERT_GT(port, 0);

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    test::ChromiumPage browser(dir.path());
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(browser.attach()) << browser.error();
    ASSERT_TRUE(browser.navigate(url)) << browser.error();

    {
        std::unique_lock<std::mutex> lock(seen->mu);
        ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(120), [&] { return !seen->confirmed.empty(); }))
            << "the page never confirmed the echo; browser: " << browser.log();
        EXPECT_EQ(seen->confirmed, "got:hello");
        EXPECT_EQ(seen->target, "/vell?token=T&win=main");
    }
    browser.stop();
    server->stop();
}

}  // namespace
}  // namespace qxvell
