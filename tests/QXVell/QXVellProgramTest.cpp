// The built program, run as a user runs it: it serves the bundled page and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVell/DataFolder.h"
#include "support/TempDir.h"
#include "ProgramRun.h"

namespace qxvell {
namespace {

// The UI address the program logged, once it has.
std::optional<std::string> loggedAddress(const std::filesystem::path& log) {
    const std::string text = test::readFile(log);
    const std::string marker = "[界面] 界面地址 ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + marker.size(), end - at - marker.size());
}

// Waits for the child to end; its exit status, or none when it did not end in time.
std::optional<int> waitForExit(pid_t pid, int64_t timeoutMs) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    while (Clock::ms() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        sleepMs(20);
    }
    return std::nullopt;
}

TEST(QXVellProgram, ServesTheBundledPageAndStopsOnSigterm) {
    test::TempDir data;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QXVELL_DATA_DIR", data.path().c_str(), 1);
        execl(QXVELL_PROGRAM, QXVELL_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto log = data / "logs" / "QXVell.log";
    std::optional<std::string> address;
    const int64_t deadline = Clock::ms() + 30000;
    while (!(address = loggedAddress(log)) && Clock::ms() < deadline) sleepMs(50);
    if (!address) kill(pid, SIGKILL);
    ASSERT_TRUE(address) << test::readFile(log);
    EXPECT_EQ(address->rfind("http://127.0.0.1:", 0), 0u) << *address;
    EXPECT_EQ(address->back(), '/');

    const HttpReply page = Http::request("GET", *address, {}, std::nullopt, 10);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text().find("QXVell 正在运行"), std::string::npos) << page.text();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto status = waitForExit(pid, 20000);
    if (!status) kill(pid, SIGKILL);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string text = test::readFile(log);
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.substr(24), "[退出] 正常退出\n");
}

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolder, OnlyAnOwnFolderNobodyElseCanWriteIsUsed) {
    struct Case {
        unsigned mode;
        int exitCode;      // 0: used
        unsigned after;    // the folder's mode afterwards
    };
    const Case cases[] = {
        {0700, 0, 0700}, {0755, 0, 0700}, {0750, 0, 0700}, {0711, 0, 0700},
        {0770, DataFolder::kExitUntrusted, 0770}, {0722, DataFolder::kExitUntrusted, 0722},
        {0777, DataFolder::kExitUntrusted, 0777}, {01777, DataFolder::kExitUntrusted, 01777},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        const auto folder = root / "QXVell";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        auto outcome = DataFolder::claim(folder);
        EXPECT_EQ(outcome.claim.held(), c.exitCode == 0) << std::oct << c.mode;
        EXPECT_EQ(outcome.exitCode, c.exitCode) << std::oct << c.mode;
        EXPECT_EQ(modeOf(folder), c.after) << std::oct << c.mode;
        if (c.exitCode == 0) {
            EXPECT_EQ(modeOf(folder / "qxvell.lock"), 0600u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "qxvell.lock")) << std::oct << c.mode;
        }
    }
    // A missing folder is made, owner-only.
    test::TempDir root;
    auto made = DataFolder::claim(root / "a" / "QXVell");
    EXPECT_TRUE(made.claim.held());
    EXPECT_EQ(modeOf(root / "a" / "QXVell"), 0700u);
}

TEST(DataFolder, AFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    test::TempDir root;
    const auto folder = root / "QXVell";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    auto outcome = DataFolder::claim(folder);
    EXPECT_FALSE(outcome.claim.held());
    EXPECT_EQ(outcome.exitCode, DataFolder::kExitUntrusted);
}

TEST(DataFolder, OneClaimAtATime) {
    test::TempDir root;
    const auto folder = root / "QXVell";
    {
        auto first = DataFolder::claim(folder);
        ASSERT_TRUE(first.claim.held());
        auto second = DataFolder::claim(folder);
        EXPECT_FALSE(second.claim.held());
        EXPECT_EQ(second.exitCode, DataFolder::kExitAlreadyRunning);
    }
    // Released with its holder.
    EXPECT_TRUE(DataFolder::claim(folder).claim.held());
}

TEST(DataFolder, WithoutHomeThePasswordDatabaseSaysWhereHomeIs) {
    const char* was = std::getenv("HOME");
    const std::string saved = was ? was : "";
    passwd* entry = getpwuid(getuid());
    ASSERT_TRUE(entry && entry->pw_dir);
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(DataFolder::home(), std::filesystem::path(entry->pw_dir));
    }
    setenv("HOME", "/some/home", 1);
    EXPECT_EQ(DataFolder::home(), std::filesystem::path("/some/home"));
    if (was) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST(QXVellProgram, ASecondCopyOnTheSameDataFolderEndsWithItsOwnStatus) {
    test::TempDir data;
    test::Program first({data.path(), data / "first.err", {}, std::nullopt});
    ASSERT_TRUE(test::waitForLine(data / "logs" / "QXVell.log", "[界面] 界面地址 ", 30000));
    test::Program second({data.path(), data / "second.err", {}, std::nullopt});
    const auto status = second.waitForExit(20000);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), DataFolder::kExitAlreadyRunning);
    EXPECT_NE(test::readFile(data / "second.err").find("已经有一个 QXVell 在用了"), std::string::npos)
        << test::readFile(data / "second.err");
    EXPECT_TRUE(first.running());
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    const auto ended = first.waitForExit(20000);
    ASSERT_TRUE(ended);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
}

TEST(QXVellProgram, AFolderOthersCanWriteIsRefusedWithAReason) {
    test::TempDir root;
    const auto data = root / "data";
    std::filesystem::create_directory(data);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    test::writeFile(data / "settings.json", R"({"allowControl":true})");
    test::Program program({data, root / "err", {}, std::nullopt});
    const auto status = program.waitForExit(20000);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), DataFolder::kExitUntrusted);
    EXPECT_NE(test::readFile(root / "err").find("别的用户也能往里写"), std::string::npos) << test::readFile(root / "err");
    EXPECT_FALSE(std::filesystem::exists(data / "logs")) << "nothing of the folder used";
}

}  // namespace
}  // namespace qxvell
