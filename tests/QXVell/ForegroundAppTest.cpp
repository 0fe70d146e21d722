// The agent platform's own answers that need no desktop: the readers of window properties and
// desktop entries, the game rule, mains power from a power-supply folder, and the caret thread's
// life on an injected clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "QXVell/catalog/DesktopEntry.h"
#include "QXVell/input/CaretWatcher.h"
#include "QXVell/input/ForegroundApp.h"
#include "QXVell/input/PowerSupply.h"
#include "QXVellCore/foundation/JSON.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using Foreground::WmClass;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(ForegroundAppTest, WindowPropertiesAreReadAsTheyCome) {
    using namespace std::string_literals;
    struct Case {
        std::string raw;
        std::optional<std::pair<std::string, std::string>> want;
    };
    for (const auto& c : std::vector<Case>{{"tool\0Tool\0"s, std::pair{"tool"s, "Tool"s}},
                                           {"tool"s, std::pair{"tool"s, ""s}},  // no class, no end
                                           {"tool\0Tool"s, std::pair{"tool"s, "Tool"s}},
                                           {"\0Tool\0"s, std::nullopt},
                                           {""s, std::nullopt}}) {
        const auto wm = Foreground::parseWmClass(c.raw);
        ASSERT_EQ(wm.has_value(), c.want.has_value()) << c.raw;
        if (wm) {
            EXPECT_EQ(std::pair(wm->instance, wm->cls), *c.want);
        }
    }

    const long pid = 4242, negative = -1, zero = 0, huge = 5000000;
    EXPECT_EQ(Foreground::parsePid(32, &pid, 1), 4242);
    EXPECT_EQ(Foreground::parsePid(16, &pid, 1), std::nullopt);
    EXPECT_EQ(Foreground::parsePid(32, &pid, 0), std::nullopt);
    for (const long* bad : {&negative, &zero, &huge}) EXPECT_EQ(Foreground::parsePid(32, bad, 1), std::nullopt);

    EXPECT_EQ(Foreground::exePath("/opt/Game/Run.bin (deleted)"), "/opt/Game/Run.bin");
    EXPECT_EQ(Foreground::exeName(Foreground::exePath("/opt/Game/Run.bin (deleted)")), "run.bin");
    EXPECT_EQ(Foreground::exeName("Tool"), "tool");
}

TEST(ForegroundAppTest, ADesktopEntryMarksAGameByItsProgramOrWindowClass) {
    const WmClass wm{"arcade", "Arcade"};
    struct Case {
        const char* entry;
        bool game;
    };
    for (const auto& c : std::vector<Case>{
             {"[Desktop Entry]\nType=Application\nName=A\nExec=/opt/arcade/arcade %U\nCategories=Game;ArcadeGame;\n", true},
             {"[Desktop Entry]\nExec=env LANG=C DEBUG=1 arcade\nCategories=Game;\n", true},
             {"[Desktop Entry]\nExec=\"/opt/my games/Arcade\"\nCategories=Game;\n", true},
             {"[Desktop Entry]\nExec=launcher --game\nStartupWMClass=ARCADE\nCategories=Game;\n", true},
             {"[Desktop Entry]\nExec=arcade\nCategories=Development;\n", false},
             {"[Desktop Entry]\nExec=other\nCategories=Game;\n", false},
             {"[Desktop Entry]\nExec=arcade\nCategories=Games;\n", false},
             {"[Other Group]\nExec=arcade\nCategories=Game;\n", false},
             {"not a key file", false}}) {
        EXPECT_EQ(Foreground::entrySaysGame(c.entry, "/usr/games/arcade", "arcade", wm), c.game) << c.entry;
    }
}

TEST(ForegroundAppTest, TheGameRuleLooksAtTheLibraryPathTheEntriesAndTheTitlesOnce) {
    test::TempDir share;
    writeFile(share / "applications" / "vendor" / "arcade.desktop",
              "[Desktop Entry]\nType=Application\nName=Arcade\nExec=/opt/arcade/arcade\nCategories=Game;\n");
    writeFile(share / "applications" / "editor.desktop",
              "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor\nCategories=Development;\n");
    Foreground::GameRule rule({share.path().string()});
    struct Case {
        std::string path, exe;
        WmClass wm;
        bool game;
    };
    for (const auto& c : std::vector<Case>{
             {"/home/u/.local/share/SteamApps/Common/Fun/fun", "fun", {"fun", "Fun"}, true},
             {"/opt/arcade/arcade", "arcade", {"arcade", "Arcade"}, true},
             {"/usr/bin/editor", "editor", {"editor", "Editor"}, false},
             {"", "minecraft", {"Minecraft", "Minecraft"}, true},
             {"/usr/bin/java", "java", {"sun-awt-X11-XFramePeer", "Minecraft"}, true},
             {"/usr/bin/steamapps-common", "steamapps-common", {"x", "X"}, false}}) {
        EXPECT_EQ(rule.isGame(c.path, c.exe, c.wm), c.game) << c.path << " " << c.exe;
    }
    // Decided once per program: a later change of its entry is not read.
    fs::remove(share / "applications" / "vendor" / "arcade.desktop");
    EXPECT_TRUE(rule.isGame("/opt/arcade/arcade", "arcade", {"arcade", "Arcade"}));
    EXPECT_FALSE(rule.isGame("", "", {}));
}

TEST(ForegroundAppTest, TheDocumentCarriesOnlyPrintableText) {
    const auto doc = Foreground::document("to\x1b[2Jol", std::string("Cl\nass\xff", 7), true);
    EXPECT_EQ(JSON::text(doc), "{\"cls\":\"Cl ass\xef\xbf\xbd\",\"exe\":\"to [2Jol\",\"game\":true}");
}

TEST(ForegroundAppTest, MainsPowerComesFromThePowerSupplyFolder) {
    struct Supply {
        std::string name, type, online, scope;
    };
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        bool onAC;
    };
    for (const auto& c : std::vector<Case>{
             {"mains online", {{"AC", "Mains", "1", ""}, {"BAT0", "Battery", "", ""}}, true},
             {"mains offline with a battery", {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", ""}}, false},
             {"a battery alone", {{"BAT0", "Battery", "", ""}}, false},
             {"nothing", {}, true},
             {"only a mouse's battery", {{"hidpp_battery_0", "Battery", "", "Device"}}, true},
             {"mains online among devices", {{"ADP1", "Mains", "1\n", ""}, {"pad", "Battery", "", "Device"}}, true}}) {
        test::TempDir root;
        for (const auto& s : c.supplies) {
            writeFile(root / s.name / "type", s.type + "\n");
            if (!s.online.empty()) writeFile(root / s.name / "online", s.online);
            if (!s.scope.empty()) writeFile(root / s.name / "scope", s.scope + "\n");
        }
        EXPECT_EQ(PowerSupply::onACPower(root.path().string()), c.onAC) << c.what;
    }
    EXPECT_TRUE(PowerSupply::onACPower("/nonexistent/power_supply"));
}

// A sampler that counts its calls and lets the test wait for the next one.
class CountingSampler {
public:
    std::optional<CaretWatcher::Sample> operator()() {
        std::lock_guard<std::mutex> guard(lock_);
        ++calls_;
        changed_.notify_all();
        return CaretWatcher::Sample{true, MaskRect{10, 20, 0, 16}};
    }
    // Waits (hang guard 30 s) until `more` further samples were taken.
    bool waitFor(int more) {
        std::unique_lock<std::mutex> guard(lock_);
        const int64_t target = calls_ + more;
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_ >= target; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int64_t calls_ = 0;
};

TEST(ForegroundAppTest, TheCaretThreadSamplesWhileAskedWithinThirtySeconds) {
    std::atomic<int64_t> now{1000};
    CountingSampler sampler;
    CaretWatcher watcher([&] { return sampler(); }, [&] { return now.load(); });

    EXPECT_EQ(watcher.latest(), std::nullopt);  // nothing sampled yet
    EXPECT_TRUE(watcher.running());
    EXPECT_TRUE(test::eventually([] { return test::threadsNamed("caret") == 1; }));  // it names itself
    ASSERT_TRUE(sampler.waitFor(1));
    ASSERT_TRUE(test::eventually([&] { return watcher.latest().has_value(); }));
    EXPECT_EQ(watcher.latest(), (CaretWatcher::Sample{true, MaskRect{10, 20, 0, 16}}));

    // A request at 30,000 ms: 29,999 ms after it the thread still samples.
    now = 30000;
    watcher.latest();
    now = 30000 + 29999;
    ASSERT_TRUE(sampler.waitFor(2));
    EXPECT_TRUE(watcher.running());
    EXPECT_EQ(test::threadsNamed("caret"), 1u);

    // 30,000 ms after it the thread ends by itself.
    now = 60000;
    ASSERT_TRUE(test::eventually([&] { return !watcher.running(); }));
    ASSERT_TRUE(test::eventually([&] { return test::threadsNamed("caret") == 0; }));

    // The next request starts one again and is answered with the kept sample at once.
    EXPECT_TRUE(watcher.latest().has_value());
    EXPECT_TRUE(watcher.running());
    ASSERT_TRUE(sampler.waitFor(1));
    EXPECT_EQ(test::threadsNamed("caret"), 1u);
}

TEST(ForegroundAppTest, TheCaretDocumentIsAFractionOfItsDisplayOrUnknown) {
    const MaskRect left{0, 0, 1000, 500}, right{1000, 0, 800, 600};
    const MaskRect caret{250, 100, 0, 50};
    struct Case {
        const char* what;
        CaretWatcher::Sample sample;
        std::optional<MaskRect> display;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"on the display", {true, caret}, left, R"({"edit":true,"h":0.1,"x":0.25,"y":0.2})"},
             {"on another display", {true, caret}, right, R"({"edit":true,"h":0,"x":-1,"y":-1})"},
             {"on the right one", {true, MaskRect{1200, 300, 0, 60}}, right, R"({"edit":true,"h":0.1,"x":0.25,"y":0.5})"},
             {"no caret", {true, std::nullopt}, left, R"({"edit":true,"h":0,"x":-1,"y":-1})"},
             {"not editable", {false, std::nullopt}, left, R"({"edit":false,"h":0,"x":-1,"y":-1})"},
             {"no display", {true, caret}, std::nullopt, R"({"edit":true,"h":0,"x":-1,"y":-1})"},
             {"a display of one pixel", {true, MaskRect{0, 0, 0, 1}}, MaskRect{0, 0, 1, 1},
              R"({"edit":true,"h":0,"x":-1,"y":-1})"}}) {
        EXPECT_EQ(JSON::text(CaretWatcher::caretDocument(c.sample, c.display)), c.want) << c.what;
    }
}

}  // namespace
}  // namespace qxvell
