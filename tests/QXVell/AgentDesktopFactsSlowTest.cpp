// The agent platform's facts about the desktop on a private X server with a window manager: the
// application in front as windows are activated, the encoder facts, and clipboard text that
// another program reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EnvGuard.h"
#include "Eventually.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/Xclip.h"

// Last: the X headers define macros that clash with the test framework's names.
#include <X11/Xlib.h>

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Asks the window manager to activate a window, as a task bar does.
void activate(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_TRUE(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XCloseDisplay(d);
}

// The test client under another name and folder: /proc/<pid>/exe names that copy.
fs::path placeClient(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(QXVELL_FOREGROUND_CLIENT, path, fs::copy_options::overwrite_existing);
    return path;
}

TEST(AgentDesktopFactsSlowTest, TheForegroundApplicationFollowsTheActiveWindow) {
    test::DesktopSession::Options options;
    options.logind = false;
    auto session = test::DesktopSession::start(options);
    ASSERT_TRUE(session);
    test::TempDir dir;
    const fs::path tool = placeClient(dir / "bin" / "tool");
    const fs::path steamGame = placeClient(dir / "Library" / "SteamApps" / "common" / "Fun Run" / "funrun");
    const fs::path arcade = placeClient(dir / "bin" / "arcadetool");
    fs::create_directories(dir / "share" / "applications");
    std::ofstream(dir / "share" / "applications" / "arcade.desktop")
        << "[Desktop Entry]\nType=Application\nName=Arcade\nExec=" << arcade.string() << " %U\nCategories=Game;\n";
    // Only the test's own desktop entries are read.
    test::EnvGuard dataHome("XDG_DATA_HOME", (dir / "share").c_str());
    test::EnvGuard dataDirs("XDG_DATA_DIRS", (dir / "none").c_str());

    auto platform = LinuxAgentPlatform::create(session->display());
    ASSERT_TRUE(platform);
    EXPECT_EQ(JSON::text(platform->foregroundApp()), R"({"cls":"","exe":"","game":false})");

    struct Window {
        fs::path program;
        std::vector<std::string> args;
        std::string want;
        std::unique_ptr<test::ChildProcess> process;
        unsigned long id = 0;
    };
    std::vector<Window> windows;
    windows.push_back({tool, {"Tool window", "tool", "Tool"}, R"({"cls":"Tool","exe":"tool","game":false})", nullptr, 0});
    windows.push_back({steamGame, {"Fun window", "funrun", "Fun"}, R"({"cls":"Fun","exe":"funrun","game":true})", nullptr, 0});
    windows.push_back({arcade, {"Arcade window", "arcadetool", "Arcade"}, R"({"cls":"Arcade","exe":"arcadetool","game":true})", nullptr, 0});
    // Without a process id the window's class names it.
    windows.push_back({tool, {"Plain window", "PlainWin", "Plain", "nopid"}, R"({"cls":"Plain","exe":"plainwin","game":false})", nullptr, 0});

    // Each new window is activated by the window manager as it appears.
    for (auto& w : windows) {
        std::vector<std::string> argv{w.program.string()};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        w.process = test::ChildProcess::start(argv, session->environment(), "", true);
        ASSERT_TRUE(w.process);
        const auto id = w.process->readLine(20000);
        ASSERT_TRUE(id) << w.args[0];
        w.id = std::stoul(*id);
        EXPECT_TRUE(eventually([&] { return JSON::text(platform->foregroundApp()) == w.want; }))
            << w.args[0] << ": " << JSON::text(platform->foregroundApp());
    }
    // And back again, one after the other.
    for (const size_t i : {0u, 1u, 3u, 2u}) {
        activate(session->display(), windows[i].id);
        EXPECT_TRUE(eventually([&] { return JSON::text(platform->foregroundApp()) == windows[i].want; }))
            << windows[i].args[0] << ": " << JSON::text(platform->foregroundApp());
    }
}

TEST(AgentDesktopFactsSlowTest, EncoderFactsFollowTheModeAndClipboardTextReachesOtherPrograms) {
    test::DesktopSession::Options options;
    options.logind = false;
    options.windowManager = false;
    auto session = test::DesktopSession::start(options);
    ASSERT_TRUE(session);
    auto platform = LinuxAgentPlatform::create(session->display());
    ASSERT_TRUE(platform);

    const bool hardware = JSON::bool_(platform->encoderInfo("auto"), "hardware", false);
    struct Case {
        std::string mode, wantMode;
        bool gpu;
    };
    for (const auto& c : std::vector<Case>{{"weird", "auto", hardware},
                                           {"", "auto", hardware},
                                           {"GPU", "auto", hardware},
                                           {"gpu", "gpu", hardware},
                                           {"cpu", "cpu", false}}) {
        const auto info = platform->encoderInfo(c.mode);
        EXPECT_EQ(JSON::string(info, "mode", ""), c.wantMode) << c.mode;
        EXPECT_EQ(JSON::string(info, "encode", ""), c.gpu ? "gpu" : "cpu") << c.mode;
        EXPECT_EQ(JSON::int_(info, "fpsMax", -1), c.gpu ? 60 : 30) << c.mode;
        EXPECT_EQ(JSON::int_(info, "heightMax", -1), c.gpu ? 0 : 1080) << c.mode;
    }

    platform->setClipboardText("你好");
    EXPECT_TRUE(eventually([&] {
        return test::xclipRun(session->display(), {"-selection", "clipboard", "-o"}).out == "你好";
    }));
}

TEST(AgentDesktopFactsSlowTest, ClipboardTextThatCannotBeSetIsLogged) {
    test::TempDir dir;
    Log::setPath((dir / "log.txt").string());
    {
        auto x = test::XvfbServer::start(640, 480);
        ASSERT_TRUE(x);
        auto platform = LinuxAgentPlatform::create(x->display());
        ASSERT_TRUE(platform);
        x->kill();
        platform->setClipboardText("lost");
    }
    EXPECT_EQ(test::occurrences(test::readFile(dir / "log.txt"), "[被控] 写剪贴板没写进去"), 1u);
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
