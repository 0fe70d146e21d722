#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "support/TempDir.h"

extern char** environ;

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

std::string findChromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

// The browser in its own process group, so that its helpers end with it. It is driven by nobody
// but kept alive by its debugging pipe, which stays open until stop.
class Browser {
public:
    Browser(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath) {
        int toBrowser[2], fromBrowser[2];
        if (pipe2(toBrowser, O_CLOEXEC) != 0) return;
        if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
            ::close(toBrowser[0]);
            ::close(toBrowser[1]);
            return;
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_adddup2(&files, toBrowser[0], 3);
        posix_spawn_file_actions_adddup2(&files, fromBrowser[1], 4);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, exe.c_str(), &files, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        commandFd_ = toBrowser[1];
        replyFd_ = fromBrowser[0];
    }
    ~Browser() { stop(); }
    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (commandFd_ >= 0) ::close(commandFd_);
        if (replyFd_ >= 0) ::close(replyFd_);
        commandFd_ = replyFd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int commandFd_ = -1;
    int replyFd_ = -1;
};

TEST(BrowserEndToEnd, PageSeesTheEchoOfItsWebSocketMessage) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it); end-to-end test skipped";

    test::TempDir dir;
    std::filesystem::create_directories(dir / "ui");
    std::filesystem::create_directories(dir / "profile");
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
    Browser browser(chromium,
                    {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + (dir / "profile").string(),
                     "--remote-debugging-pipe", url},
                    (dir / "browser.log").string());
    ASSERT_TRUE(browser.started());

    {
        std::unique_lock<std::mutex> lock(seen->mu);
        ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(120), [&] { return !seen->confirmed.empty(); }))
            << "the page never confirmed the echo; browser: " << test::readFile(dir / "browser.log");
        EXPECT_EQ(seen->confirmed, "got:hello");
        EXPECT_EQ(seen->target, "/vell?token=T&win=main");
    }
    browser.stop();
    server->stop();
}

}  // namespace
}  // namespace qxvell
