// Real shells behind the pseudo-terminal: what they are started with, what they inherit, how they
// end, and that no descriptor outlives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/tools/Pty.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kWaitMs = 20'000;

bool waitFor(const std::function<bool()>& done, int64_t ms = kWaitMs) {
    const int64_t deadline = Clock::ms() + ms;
    while (!done()) {
        if (Clock::ms() > deadline) return false;
        sleepMs(5);
    }
    return true;
}

// Master sides of pseudo-terminals this process holds.
int masterCount() {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError) == "/dev/ptmx") n++;
    }
    return n;
}

// Output until `needle` shows, the terminal ends, or the deadline passes.
std::string readUntil(Pty& pty, const std::string& needle, int64_t ms = kWaitMs) {
    std::string out;
    const int64_t deadline = Clock::ms() + ms;
    while (Clock::ms() < deadline && (needle.empty() || out.find(needle) == std::string::npos)) {
        auto chunk = pty.read(65536, 200);
        if (!chunk) break;
        out += Data::string(*chunk);
    }
    return out;
}

std::string readToEnd(Pty& pty) { return readUntil(pty, ""); }

// Runs `echo "K:$((0+1))<body>:K"` and answers <body>: the typed line echoes back with "$((0+1))",
// so "K:1" marks the shell's own output.
std::string ask(Pty& pty, const std::string& key, const std::string& body, int64_t ms = kWaitMs) {
    EXPECT_TRUE(pty.write(Data::view("echo \"" + key + ":$((0+1))" + body + ":" + key + "\"\n")));
    const std::string start = key + ":1";
    const std::string out = readUntil(pty, ":" + key + "\r\n", ms);
    const size_t from = out.find(start);
    if (from == std::string::npos) return "<no answer in: " + out + ">";
    const size_t to = out.find(":" + key + "\r\n", from);
    return out.substr(from + start.size(), to == std::string::npos ? std::string::npos : to - from - start.size());
}

// Sets or removes an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct passwd* user() { return ::getpwuid(::getuid()); }

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override { masters_ = masterCount(); }
    // Every test ends with its shells reaped and their masters closed.
    void TearDown() override {
        EXPECT_TRUE(waitFor([&] { return masterCount() == masters_; })) << "a master descriptor stayed open";
    }

    // Closes the terminal and waits until its shell has been reaped.
    static void closeAndReap(Pty& pty) {
        pty.close();
        EXPECT_TRUE(waitFor([&] { return pty.exitCode() != -1; }));
    }

    int masters_ = 0;
};

}  // namespace

TEST_F(PtyTest, DefaultShellSkipsAShellVariableThatIsNoProgram) {
    const std::string login = user() ? user()->pw_shell : "";
    if (::access(login.c_str(), X_OK) != 0) GTEST_SKIP() << "the login shell is not executable here";
    const std::pair<const char*, std::string> cases[] = {
        {"/nonexistent/zsh", login}, {"", login}, {nullptr, login}, {"/etc/passwd", login}, {"/bin/sh", "/bin/sh"},
    };
    for (const auto& [shell, expected] : cases) {
        ScopedEnv env("SHELL", shell);
        EXPECT_EQ(Pty::defaultShell(), expected) << (shell ? shell : "(unset)");
    }
}

TEST_F(PtyTest, ShellOutputAndExitCodes) {
    const std::pair<const char*, int> cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", 137}};
    for (const auto& [command, code] : cases) {
        auto pty = Pty::spawn(80, 24, "/bin/sh");
        ASSERT_TRUE(pty);
        EXPECT_EQ(pty->shellName, "sh");
        ASSERT_TRUE(pty->write(Data::view(std::string("echo out-$((6*7)); ") + command + "\n")));
        const std::string out = readToEnd(*pty);  // ends when the shell's side of the terminal closes
        EXPECT_NE(out.find("out-42"), std::string::npos) << out;
        EXPECT_TRUE(waitFor([&] { return !pty->isRunning(); }));
        EXPECT_EQ(pty->exitCode(), code) << command;
        pty->close();
        pty->close();  // a second close does nothing
        EXPECT_FALSE(pty->read(100, 0));
        EXPECT_FALSE(pty->write(Data::view("x")));
        pty->resize(10, 10);
    }
}

TEST_F(PtyTest, DefaultLoginShellRunsInTheHomeFolder) {
    auto pty = Pty::spawn(80, 24);
    ASSERT_TRUE(pty);
    const std::string shell = Pty::defaultShell();
    EXPECT_EQ(pty->shellName, shell.substr(shell.rfind('/') + 1));
    const std::string home = user() ? user()->pw_dir : "";
    // The user's own profile runs first, and may wait: a version manager's rehash waits up to a
    // minute for a lock that a shell hung up while starting left behind.
    constexpr int64_t kProfileWaitMs = 120'000;
    EXPECT_EQ(ask(*pty, "P", ":$(pwd):$0:$(shopt -q login_shell 2>/dev/null && echo login)", kProfileWaitMs),
              ":" + home + ":" + shell + (pty->shellName == "bash" ? ":login" : ":"));
    closeAndReap(*pty);
}

TEST_F(PtyTest, EnvironmentOfTheShell) {
    const std::string home = user() ? user()->pw_dir : "";
    locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
    const std::string defaultLang = l ? "en_US.UTF-8" : "C.UTF-8";
    if (l) ::freelocale(l);
    const std::pair<const char*, std::string> langs[] = {
        {nullptr, defaultLang}, {"", defaultLang}, {"de_DE.UTF-8", "de_DE.UTF-8"}};
    ScopedEnv term("TERM", "dumb");
    ScopedEnv colour("COLORTERM", nullptr);
    ScopedEnv homeVar("HOME", "/nonexistent");
    ScopedEnv passed("QXVELL_PTY_PROBE", "kept");
    for (const auto& [lang, expected] : langs) {
        ScopedEnv langVar("LANG", lang);
        auto pty = Pty::spawn(80, 24, "/bin/sh");
        ASSERT_TRUE(pty);
        EXPECT_EQ(ask(*pty, "E", ":$TERM:$COLORTERM:$LANG:$SHELL:$HOME:$QXVELL_PTY_PROBE"),
                  ":xterm-256color:truecolor:" + expected + ":/bin/sh:" + home + ":kept");
        closeAndReap(*pty);
    }
}

TEST_F(PtyTest, WindowSizeIsClampedAndFollowsResize) {
    struct Case {
        int64_t columns, rows;
        const char* size;  // as `stty size` prints it: rows, then columns
    };
    const Case cases[] = {{1, 0, "1 2"}, {100, 30, "30 100"}, {80, 70000, "65535 80"}, {-5, -5, "1 2"},
                          {70000, 24, "24 65535"}};
    auto pty = Pty::spawn(cases[0].columns, cases[0].rows, "/bin/sh");
    ASSERT_TRUE(pty);
    for (const Case& c : cases) {
        pty->resize(c.columns, c.rows);  // the first one repeats the size it started with
        EXPECT_EQ(ask(*pty, "S", ":$(stty size)"), std::string(":") + c.size) << c.columns << "x" << c.rows;
    }
    closeAndReap(*pty);
}

TEST_F(PtyTest, ShellInheritsNoDescriptorIgnoredOrBlockedSignal) {
    // What the program around a terminal has: descriptors without close-on-exec, SIGPIPE ignored,
    // a signal blocked in the calling thread.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    sigset_t blocked, oldMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    auto pty = Pty::spawn(80, 24, "/bin/sh");

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(pty);

    EXPECT_EQ(ask(*pty, "F", ":$(ls /proc/self/fd | tr '\\n' ' ')"), ":0 1 2 3 ");
    // An interactive shell ignores the job-control stops in a command substitution itself; SIGPIPE
    // (bit 12 of the mask) must be back to its default.
    const std::string masks = ask(*pty, "G", ":$(grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -s '\\t\\n' '  ')");
    EXPECT_EQ(masks.substr(0, 28), ":SigBlk: 0000000000000000 Si") << masks;
    const size_t ign = masks.find("SigIgn: ");
    ASSERT_NE(ign, std::string::npos) << masks;
    EXPECT_EQ(std::stoull(masks.substr(ign + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << masks;
    ASSERT_TRUE(pty->write(Data::view("yes | head -1; echo Y-$((1+1))\n")));
    const std::string out = readUntil(*pty, "Y-2");
    EXPECT_NE(out.find("y\r\nY-2"), std::string::npos) << out;
    EXPECT_EQ(out.find("yes:"), std::string::npos) << out;
    closeAndReap(*pty);
}

TEST_F(PtyTest, ReadWaitsNoLongerThanItsDeadline) {
    auto pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(pty);
    EXPECT_EQ(ask(*pty, "R", ""), "");
    // Let the prompt after the answer arrive, then time reads of an idle terminal.
    while (true) {
        auto chunk = pty->read(65536, 300);
        ASSERT_TRUE(chunk);
        if (chunk->empty()) break;
    }
    const int64_t start = Clock::ms();
    auto idle = pty->read(65536, 250);
    const int64_t took = Clock::ms() - start;
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->empty());
    EXPECT_GE(took, 240);
    EXPECT_LT(took, 10'000);
    auto now = pty->read(65536, 0);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->empty());
    closeAndReap(*pty);
}

TEST_F(PtyTest, CloseEndsAWaitingReadAndTheShell) {
    auto pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(pty);
    EXPECT_EQ(ask(*pty, "C", ""), "");
    auto reader = std::async(std::launch::async, [&] {
        const int64_t start = Clock::ms();
        while (auto chunk = pty->read(65536, 60'000)) {
        }
        return Clock::ms() - start;
    });
    sleepMs(100);  // usually inside its wait by now; a close before it gets there ends it just the same
    pty->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_LT(reader.get(), 20'000);
    // The shell ends of the hang-up, before any kill.
    EXPECT_TRUE(waitFor([&] { return pty->exitCode() != -1; }));
    EXPECT_EQ(pty->exitCode(), 128 + SIGHUP);
}

TEST_F(PtyTest, AClosedTerminalReadsNothingAndASecondCloseChangesNothing) {
    auto pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(pty);
    EXPECT_EQ(ask(*pty, "A", ""), "");
    ASSERT_TRUE(pty->write(Data::view("echo left-over\n")));
    pty->close();
    EXPECT_TRUE(pty->isClosed());
    EXPECT_FALSE(pty->read(65536, 0));
    EXPECT_FALSE(pty->write(Data::view("x")));
    EXPECT_TRUE(waitFor([&] { return pty->exitCode() != -1; }));
    pty->close();
    EXPECT_EQ(pty->exitCode(), 128 + SIGHUP);
    EXPECT_FALSE(pty->read(65536, 0));
}

TEST_F(PtyTest, ShellThatIgnoresTheHangUpIsKilled) {
    auto pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(pty);
    ASSERT_TRUE(pty->write(Data::view("trap '' HUP\n")));
    EXPECT_EQ(ask(*pty, "H", ""), "");
    const int64_t start = Clock::ms();
    pty->close();
    EXPECT_TRUE(waitFor([&] { return pty->exitCode() != -1; }));
    EXPECT_GE(Clock::ms() - start, Pty::kKillDelayMs - 10);
    EXPECT_EQ(pty->exitCode(), 128 + SIGKILL);
}

TEST_F(PtyTest, DroppedWithoutCloseTheShellIsKilledAndReaped) {
    auto pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(pty);
    const pid_t pid = pty->pid;
    ASSERT_TRUE(pty->write(Data::view("trap '' HUP\n")));
    EXPECT_EQ(ask(*pty, "D", ""), "");
    pty.reset();
    // Gone from the process table: killed, and reaped rather than left a zombie.
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(PtyTest, ShellThatCannotBeStartedExitsWith127) {
    auto pty = Pty::spawn(80, 24, "/nonexistent/shell");
    ASSERT_TRUE(pty);
    EXPECT_EQ(pty->shellName, "shell");
    readToEnd(*pty);
    EXPECT_TRUE(waitFor([&] { return pty->exitCode() != -1; }));
    EXPECT_EQ(pty->exitCode(), 127);
    pty->close();
}
