// Starting listed desktop entries through GIO's launcher, with and without a running main loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Eventually.h"
#include "QXVell/catalog/XdgCatalog.h"
#include "QXVellCore/foundation/Log.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

class XdgLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(apps);
        fs::create_directories(apps / "folder.desktop");
        fs::create_directories(dir / "other");
        writeFile(dir / "mark.sh", "#!/bin/sh\ntouch \"$1\"\n");
        fs::permissions(dir / "mark.sh", fs::perms::owner_all);
        writeFile(apps / "marker.desktop", entry("Marker", marker));
        writeFile(apps / "plain.txt", entry("Plain", dir / "plain-ran"));
        writeFile(dir / "other" / "outside.desktop", entry("Outside", dir / "outside-ran"));
        writeFile(apps / "broken.desktop", "[Desktop Entry]\nType=Application\nName=Broken\nExec=/nonexistent/qxvell-program\n");
        Log::setPath((dir / "log").string());
    }
    void TearDown() override { Log::resetForTesting(); }

    std::string entry(const std::string& name, const fs::path& mark) {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + (dir / "mark.sh").string() + " " + mark.string() + "\n";
    }

    XdgCatalog catalog() {
        XdgCatalog::Options options;
        options.dataDirs = {(dir / "data").string()};
        return XdgCatalog(options);
    }

    void refusesAndStarts(XdgCatalog& c) {
        EXPECT_FALSE(c.launchApp((apps / "plain.txt").string()));
        EXPECT_FALSE(c.launchApp((apps / "folder.desktop").string()));
        EXPECT_FALSE(c.launchApp((dir / "other" / "outside.desktop").string())) << "a valid entry that is not listed";
        EXPECT_FALSE(c.launchApp((apps / "marker.desktop/").string()));
        EXPECT_FALSE(c.launchApp((apps / "absent.desktop").string()));
        ASSERT_TRUE(c.launchApp((apps / "marker.desktop").string()));
        EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }));
        // The refusals ran nothing: their commands would have marked before the listed one's did.
        EXPECT_FALSE(fs::exists(dir / "plain-ran"));
        EXPECT_FALSE(fs::exists(dir / "outside-ran"));
    }

    TempDir dir;
    fs::path apps = dir / "data" / "applications";
    fs::path marker = dir / "marker-ran";
};

TEST_F(XdgLaunchTest, StartsOnlyListedEntriesWithoutAMainLoop) {
    auto c = catalog();
    refusesAndStarts(c);
    EXPECT_FALSE(c.launchApp((apps / "broken.desktop").string()));
    const auto log = test::readFile(dir / "log");
    EXPECT_NE(log.find("[被控] 快速启动没打开 broken.desktop："), std::string::npos) << log;
}

TEST_F(XdgLaunchTest, StartsOnTheThreadThatTurnsTheMainLoop) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread turner([&] { g_main_loop_run(loop); });
    // The loop owns the default context once it answers a queued call.
    std::atomic<bool> running{false};
    g_idle_add(
        [](gpointer flag) -> gboolean {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return G_SOURCE_REMOVE;
        },
        &running);
    ASSERT_TRUE(test::eventually([&] { return running.load(); }));
    auto c = catalog();
    refusesAndStarts(c);
    EXPECT_FALSE(c.launchApp((apps / "broken.desktop").string()));
    g_main_loop_quit(loop);
    turner.join();
    g_main_loop_unref(loop);
}

}  // namespace
}  // namespace qxvell
