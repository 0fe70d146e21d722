// Starting at login: the autostart entry's text as launchers and the validator read it, writing and
// removing it without following links, reading back what a user or a session left there, and the
// platform's requirement with its log lines and status texts.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "EnvGuard.h"
#include "QXVell/catalog/AutostartEntry.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/RunProcess.h"
#include "ReadOnlyFolder.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using State = AutostartEntry::State;
using Args = std::vector<std::string>;

// The Exec value as a launcher gets it from the key file.
std::string execOf(const std::string& text) {
    std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> file(g_key_file_new(), g_key_file_free);
    EXPECT_TRUE(g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
    std::string value = exec ? exec : "";
    g_free(exec);
    return value;
}

// What the desktop-file validator says of the file; empty when it has nothing to say.
std::string validatorSays(const fs::path& file) {
    return runProcess("/usr/bin/desktop-file-validate", {file.string()}, 60).value_or("(did not run)");
}

TEST(AutostartEntryTest, AnyProgramPathComesBackFromTheEntryAsTheValidatorAccepts) {
    test::TempDir dir;
    const fs::path folder = dir / "autostart";
    for (const std::string program : {
             "/opt/QXVell/qxvell",
             "/home/user/My Apps/QXVell/qxvell",
             "/tmp/a\"b`c$d\\e/qxvell",
             "/tmp/100%/q%%x%u",
             "/tmp/semi;colon&pipe|(x)*?#~<>/qxvell",
             "/tmp/single'quote/qxvell",
             "/tmp/软件/远程 桌面/qxvell",
             "/tmp/tab\there",
             " /leading/space",
             "\f/form feed at the start",
         }) {
        const std::string text = AutostartEntry::text(program, "QXVell");
        EXPECT_EQ(AutostartEntry::execArguments(execOf(text)), (Args{program, "--autostart"})) << program;
        EXPECT_EQ(AutostartEntry::stateOf(text, program), State::Ours) << program;
        EXPECT_EQ(AutostartEntry::stateOf(text, program + "x"), State::Foreign) << program;
        if (program.front() != '/') continue;  // only an absolute path is ever written
        ASSERT_EQ(AutostartEntry::write(folder, program, "QXVell"), "") << program;
        EXPECT_EQ(validatorSays(folder / AutostartEntry::kFileName), "") << program;
        EXPECT_EQ(AutostartEntry::state(folder, program), State::Ours) << program;
    }
}

TEST(AutostartEntryTest, ExecValuesAreSplitAsLaunchersSplitThem) {
    struct Case {
        const char* exec;
        std::optional<Args> args;
    } cases[] = {
        {"/usr/bin/qxvell --autostart", Args{"/usr/bin/qxvell", "--autostart"}},
        {"  /usr/bin/qxvell \t --autostart  ", Args{"/usr/bin/qxvell", "--autostart"}},
        {R"("/a b/q" --autostart)", Args{"/a b/q", "--autostart"}},
        {R"("/a\"b\\c\$d\`e" x)", Args{"/a\"b\\c$d`e", "x"}},
        {R"("/a\nb")", Args{"/a\\nb"}},  // only the four characters are escaped inside quotes
        {"/a%%b %f", Args{"/a%b", "%f"}},
        {"", Args{}},
        {R"("/a b)", std::nullopt},      // never closed
        {R"("/a"b)", std::nullopt},      // text right after the closing quote
        {R"(/a"b c")", std::nullopt},    // a quote inside an unquoted argument
        {R"("/a\")", std::nullopt},      // the closing quote escaped away
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartEntry::execArguments(c.exec), c.args) << c.exec;
}

TEST(AutostartEntryTest, EntriesSwitchedOffOrStartingSomethingElseAreNotOurs) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=QXVell\nExec=/opt/q/qxvell --autostart\n";
    struct Case {
        std::string text;
        State state;
    } cases[] = {
        {head, State::Ours},
        {head + "Hidden=true\n", State::Disabled},
        {head + "X-GNOME-Autostart-enabled=false\n", State::Disabled},
        {head + "Hidden=perhaps\nX-GNOME-Autostart-enabled=maybe\n", State::Ours},
        {head + "Hidden=false\n", State::Ours},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/q/qxvell\n", State::Foreign},
        {"[Desktop Entry]\nType=Application\nExec=/opt/q/qxvell2 --autostart\n", State::Foreign},
        {"[Desktop Entry]\nType=Application\nName=QXVell\n", State::Foreign},
        {"[Other]\nExec=/opt/q/qxvell\n", State::Foreign},
        {"not a key file\n", State::Foreign},
        {"", State::Foreign},
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartEntry::stateOf(c.text, "/opt/q/qxvell"), c.state) << c.text;
}

TEST(AutostartEntryTest, WritingReplacesLinksInsteadOfFollowingThemAndOddFilesAreNotRead) {
    test::TempDir dir;
    const fs::path folder = dir / "config/autostart";
    const fs::path entry = folder / AutostartEntry::kFileName;
    EXPECT_EQ(AutostartEntry::state(folder, "/opt/q/qxvell"), State::Missing);
    ASSERT_EQ(AutostartEntry::write(folder, "/opt/q/qxvell", "QXVell"), "");
    // A folder it had to make is the user's alone; the entry is readable as launchers need.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // A link planted at the entry's name is replaced; what it points at stays as it was.
    test::writeFile(dir / "elsewhere", "keep");
    fs::remove(entry);
    fs::create_symlink(dir / "elsewhere", entry);
    ASSERT_EQ(AutostartEntry::write(folder, "/opt/q/qxvell", "QXVell"), "");
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_EQ(test::readFile(dir / "elsewhere"), "keep");
    fs::remove(entry);
    fs::create_symlink(dir / "elsewhere", entry);
    EXPECT_EQ(AutostartEntry::remove(folder), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(test::readFile(dir / "elsewhere"), "keep");
    EXPECT_EQ(AutostartEntry::remove(folder), "");  // nothing there is no error

    // A pipe never holds the reader; a huge file is not read.
    ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    EXPECT_EQ(AutostartEntry::state(folder, "/opt/q/qxvell"), State::Unreadable);
    fs::remove(entry);
    test::writeFile(entry, AutostartEntry::text("/opt/q/qxvell", "QXVell") + "#" +
                               std::string(AutostartEntry::kMaxBytes, 'x') + "\n");
    EXPECT_EQ(AutostartEntry::state(folder, "/opt/q/qxvell"), State::Unreadable);
    EXPECT_EQ(AutostartEntry::state({}, "/opt/q/qxvell"), State::Unreadable);
    EXPECT_NE(AutostartEntry::write(folder, "relative/qxvell", "QXVell"), "");
}

TEST(AutostartEntryTest, TheFolderFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* config;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart"},
        {"relative", "/home/u", "/home/u/.config/autostart"},
        {"", "/home/u", "/home/u/.config/autostart"},
        {nullptr, "/home/u", "/home/u/.config/autostart"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        test::EnvGuard config("XDG_CONFIG_HOME", c.config);
        test::EnvGuard home("HOME", c.home);
        EXPECT_EQ(AutostartEntry::folder(), fs::path(c.folder)) << (c.config ? c.config : "(unset)");
    }
}

class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setPath((dir / "log.txt").string()); }
    void TearDown() override { Log::resetForTesting(); }
    std::string log() const { return test::readFile(dir / "log.txt"); }
    fs::path folder() const { return dir / "autostart"; }

    test::TempDir dir;
    test::EnvGuard config{"XDG_CONFIG_HOME", dir.path().c_str()};
    LinuxHostPlatform platform{nullptr, dir / "data", dir / "recv"};
};

TEST_F(LaunchAtLoginTest, SwitchingOnWritesAnEntryForThisProgramAndOffRemovesIt) {
    EXPECT_EQ(platform.launchAtLoginStatus(), "登录项还没登记");
    platform.setLaunchAtLogin(true);
    EXPECT_EQ(platform.launchAtLoginStatus(), "ok");
    const fs::path entry = folder() / "com.harlvoset.qxvell.desktop";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(AutostartEntry::execArguments(execOf(test::readFile(entry))), (Args{self, "--autostart"}));
    EXPECT_EQ(validatorSays(entry), "");
    EXPECT_NE(log().find("[启动] 登录时启动：已登记"), std::string::npos) << log();

    // Switched off by the session's settings, it no longer counts, and the status says where it
    // is switched on again.
    test::writeFile(entry, test::readFile(entry) + "Hidden=true\n");
    EXPECT_EQ(platform.launchAtLoginStatus(), "要在桌面的「启动应用程序」设置里打开 DAde");

    platform.setLaunchAtLogin(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(platform.launchAtLoginStatus(), "登录项还没登记");
    EXPECT_EQ(test::occurrences(log(), "[启动] 登录时启动："), 1u);  // switching off says nothing
    EXPECT_EQ(log().find("没设成"), std::string::npos);
}

TEST_F(LaunchAtLoginTest, AnEntrySwitchedOffOnTheDesktopStaysOffAcrossStartsUntilTheUserSwitchesItOnHere) {
    const fs::path entry = folder() / AutostartEntry::kFileName;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    platform.registerLaunchAtLogin();  // the first start writes the entry
    ASSERT_EQ(platform.launchAtLoginStatus(), "ok");
    const std::string on = AutostartEntry::text(self, "QXVell");
    struct Off {
        std::string text;
        const char* why;
    };
    const Off offs[] = {
        {on + "Hidden=true\n", "hidden"},
        {std::string(on).replace(on.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false"),
         "the session's own switch"},
        // Switched off, and starting a copy of the program that lies elsewhere now.
        {AutostartEntry::text("/opt/old/qxvell", "QXVell") + "Hidden=true\n", "another copy"},
    };
    for (const Off& off : offs) {
        test::writeFile(entry, off.text);
        for (int start = 0; start < 2; ++start) {
            LinuxHostPlatform next{nullptr, dir / "data", dir / "recv"};
            next.registerLaunchAtLogin();
            EXPECT_EQ(test::readFile(entry), off.text) << off.why << " start " << start;
            EXPECT_EQ(next.launchAtLoginStatus(), "要在桌面的「启动应用程序」设置里打开 DAde") << off.why;
        }
        // The user switches it on in the program: that is a choice too.
        platform.setLaunchAtLogin(true);
        EXPECT_EQ(platform.launchAtLoginStatus(), "ok") << off.why;
        EXPECT_EQ(test::readFile(entry), on) << off.why;
    }
    EXPECT_EQ(test::occurrences(log(), "[启动] 登录时启动：要用户在桌面的「启动应用程序」设置里打开"), 6u) << log();
    EXPECT_EQ(log().find("没设成"), std::string::npos);
}

TEST_F(LaunchAtLoginTest, AFolderThatCannotBeWrittenIsLoggedAndShownUntilAnEntryIsThere) {
    fs::create_directories(folder());
    std::string error;
    {
        test::ReadOnlyFolder locked(folder());
        if (!locked.held()) GTEST_SKIP() << "no immutable folders here";
        platform.setLaunchAtLogin(true);
        error = platform.launchAtLoginStatus();
    }
    EXPECT_NE(error.find("写不进 " + folder().string() + "："), std::string::npos) << error;
    EXPECT_NE(log().find("[启动] 登录时启动没设成：" + error), std::string::npos) << log();
    EXPECT_NE(log().find("[启动] 登录时启动：没登记"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(folder() / AutostartEntry::kFileName));

    // An entry that is there counts, whatever the last attempt said; a later success clears it.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    test::writeFile(folder() / AutostartEntry::kFileName, AutostartEntry::text(self, "QXVell"));
    EXPECT_EQ(platform.launchAtLoginStatus(), "ok");
    fs::remove(folder() / AutostartEntry::kFileName);
    EXPECT_EQ(platform.launchAtLoginStatus(), error);
    platform.setLaunchAtLogin(false);
    EXPECT_EQ(platform.launchAtLoginStatus(), "登录项还没登记");
}

}  // namespace
}  // namespace qxvell
