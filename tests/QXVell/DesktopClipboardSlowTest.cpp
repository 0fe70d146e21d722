// The desktop platform's clipboard, choosers and opening of links on a private desktop: a paste
// of promised content waits on the clipboard's thread while the GUI loop keeps turning, choosers
// answer on the GUI thread, and only web links and existing paths are opened.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/Xclip.h"
#include "tests/QXVell/FakePage.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

using test::turnUntil;

class DesktopClipboardSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.windowManager = false;
        options.logind = false;
        session = test::DesktopSession::start(options);
        ASSERT_TRUE(session);
        session->exportEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        platform = LinuxHostPlatform::create(std::make_shared<test::FakePage>(), data / "data", data / "recv");
        ASSERT_TRUE(platform->supportsClipboardFiles());
    }
    void TearDown() override { platform.reset(); }
    // Turns the GUI loop until everything queued so far has run.
    void drain() {
        bool reached = false;
        MainThread::post([&] { reached = true; });
        ASSERT_TRUE(turnUntil([&] { return reached; }));
    }

    std::unique_ptr<test::DesktopSession> session;
    test::TempDir data;
    std::shared_ptr<LinuxHostPlatform> platform;
};

TEST_F(DesktopClipboardSlowTest, APasteOfAPromiseWaitsOnTheClipboardThreadWhileTheGuiLoopTurns) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::string fetchThread;
    bool fetchOnGui = true;
    std::atomic<int> fetches{0};
    platform->offerPromisedClipboard(1, 1, [&] {
        std::unique_lock<std::mutex> guard(lock);
        ++fetches;
        entered = true;
        fetchThread = currentThreadName();
        fetchOnGui = MainThread::isCurrent();
        changed.notify_all();
        // As long as the other device may take to answer.
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
        return ClipContent::ofText("slow answer");
    });
    EXPECT_EQ(fetches, 0);
    auto paste = std::async(std::launch::async, [&] {
        return test::xclipRun(session->display(), {"-selection", "clipboard", "-o"}, 60000);
    });
    std::atomic<int> ticks{0};
    const guint tick = g_timeout_add(5, [](gpointer n) -> gboolean {
        ++*static_cast<std::atomic<int>*>(n);
        return G_SOURCE_CONTINUE;
    }, &ticks);
    ASSERT_TRUE(turnUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return entered;
    }));
    const int atFetch = ticks.load();
    ASSERT_TRUE(turnUntil([&] { return ticks.load() > atFetch + 20; })) << "the GUI loop stood still";
    // The core's calls answer while the fetch waits: the count at once, a write within its bound.
    const int64_t count = platform->clipboardChangeCount();
    auto write = std::async(std::launch::async, [&] { platform->writeClipboardText("copied meanwhile"); });
    ASSERT_TRUE(turnUntil([&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(platform->clipboardChangeCount(), count + 1);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(fetchThread, "clipboard");
        EXPECT_FALSE(fetchOnGui);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(turnUntil([&] { return paste.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    g_source_remove(tick);
    const auto run = paste.get();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "slow answer");
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(test::xclipRun(session->display(), {"-selection", "clipboard", "-o"}).out, "copied meanwhile");
}

TEST_F(DesktopClipboardSlowTest, ChoosersAnswerOnTheGuiThreadWithWhatWasChosen) {
    std::vector<ChooserRequest> asked;
    std::vector<std::vector<std::string>> answers = {{}, {}, {"/home/u/a.txt", "/home/u/b c"}, {"/srv/in"}};
    platform->setChooser([&](const ChooserRequest& request, std::function<void(std::vector<std::string>)> done) {
        asked.push_back(request);
        auto answer = answers.front();
        answers.erase(answers.begin());
        done(answer);
    });
    std::vector<std::string> folders;
    std::vector<std::vector<std::string>> files;
    bool allOnGui = true;
    std::thread core([&] {
        platform->pickFolder("/srv", [&](std::string path) {
            allOnGui = allOnGui && MainThread::isCurrent();
            folders.push_back(path);
        });
        platform->pickFiles("选择要发送的文件", [&](std::vector<std::string> paths) {
            allOnGui = allOnGui && MainThread::isCurrent();
            files.push_back(paths);
        });
        platform->pickFiles("选择要发送的文件", [&](std::vector<std::string> paths) { files.push_back(paths); });
        platform->pickFolder("", [&](std::string path) { folders.push_back(path); });
    });
    core.join();
    ASSERT_TRUE(turnUntil([&] { return folders.size() == 2 && files.size() == 2; }));
    EXPECT_TRUE(allOnGui);
    EXPECT_EQ(folders, (std::vector<std::string>{"", "/srv/in"}));
    EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{}, {"/home/u/a.txt", "/home/u/b c"}}));
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], (ChooserRequest{"选择接收文件的文件夹", true, false, true, "/srv"}));
    EXPECT_EQ(asked[1], (ChooserRequest{"选择要发送的文件", false, true, false, ""}));
    EXPECT_EQ(asked[3].start, "");
}

TEST_F(DesktopClipboardSlowTest, OnlyWebLinksAndExistingPathsAreOpened) {
    std::vector<std::string> opened;
    platform->setUriLauncher([&](const std::string& uri) { opened.push_back(uri); });
    const std::string file = (data / "a b.txt").string();
    test::writeFile(file, "x");
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "/etc/passwd",
                                "https://example.com/a b", "http://example.com/\nx", "", "HTTPS://example.com/ok",
                                "http://example.com/?q=1"}) {
        platform->openURL(address);
    }
    platform->openPath(file);
    platform->openPath((data / "missing").string());
    platform->openPath("relative/path");
    drain();
    EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://example.com/ok", "http://example.com/?q=1",
                                                "file://" + data.path().string() + "/a%20b.txt"}));
}

}  // namespace
}  // namespace qxvell
