// The desktop program's side of the login-window service on a prepared tree: the credential and
// heartbeat it leaves for the agent, the unit, the privileged step's folders and its refusals.
#include "QXVell/login/LoginService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/login/LoginAgent.h"
#include "QXVell/login/LoginFiles.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1'800'000'000;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LoginServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto platform = std::make_shared<test::FakeHostPlatform>();
        platform->configure([&](test::FakeHostPlatform::Answers& a) {
            a.dataDirectory = dir / "data";
            a.computerName = "书房";
        });
        host = VellHost::create(HostConfig("4.5.6", "", true, "QXVell", dir / "ui", "", "", "1"), platform,
                                std::make_shared<test::FakeAgentPlatform>());
        // After the host, which points the log at its own folder.
        Log::setPath((dir / "test.log").string());
        context.paths = paths;
        context.uid = ::geteuid();
        context.binary = "/opt/it's a dir/qxvell";
        context.nowSeconds = [] { return kNow; };
        context.programCheck = [](const std::string&) { return std::optional<std::string>(); };
        context.adminShell = [this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return adminAnswers;
        };
    }
    void TearDown() override {
        host.reset();
        Log::resetForTesting();
    }
    std::string log() const { return test::readFile(dir / "test.log"); }
    fs::path credentialFile() const { return paths.credential(context.uid); }
    // What the privileged step leaves: the unit and the user's folder.
    void installedTree() {
        fs::create_directories(paths.userFolder(context.uid));
        fs::create_directories(paths.unit().parent_path());
        test::writeFile(paths.unit(), "unit");
    }

    test::TempDir dir;
    LoginPaths paths{dir / "root"};
    LoginService::Context context;
    std::shared_ptr<VellHost> host;
    std::vector<std::vector<std::string>> calls;
    bool adminAnswers = true;
};

TEST_F(LoginServiceTest, TheCredentialFollowsTheSignInOwnerOnlyAndSorted) {
    installedTree();
    // Signed out: nothing.
    EXPECT_EQ(LoginService::syncLoginCredential(*host, context), "");
    EXPECT_FALSE(fs::exists(credentialFile()));

    host->settings()->saveAuth("tok-1");
    const std::string installId = host->settings()->installId();
    const std::string text = LoginService::syncLoginCredential(*host, context);
    EXPECT_EQ(text, R"({"allowControl":true,"deviceName":"书房","installId":")" + installId +
                        R"(","token":"tok-1","version":"4.5.6"})");
    EXPECT_EQ(test::readFile(credentialFile()), text);
    EXPECT_EQ(modeOf(credentialFile()), 0600u);
    // What the agent reads back is what was written.
    const auto parsed = LoginFiles::parseCredential(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->token, "tok-1");

    // Unchanged: not rewritten.
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(credentialFile(), old);
    EXPECT_EQ(LoginService::syncLoginCredential(*host, context), text);
    EXPECT_EQ(fs::last_write_time(credentialFile()), old);

    // Changed: replaced whole, owner-only again even over a file left wider.
    ::chmod(credentialFile().c_str(), 0644);
    host->settings()->set("allowControl", false);
    const std::string changed = LoginService::syncLoginCredential(*host, context);
    EXPECT_NE(changed.find(R"("allowControl":false)"), std::string::npos);
    EXPECT_EQ(test::readFile(credentialFile()), changed);
    EXPECT_EQ(modeOf(credentialFile()), 0600u);
    // A link planted under the name is replaced, never written through.
    fs::remove(credentialFile());
    test::writeFile(dir / "target", "keep");
    fs::create_symlink(dir / "target", credentialFile());
    host->settings()->set("allowControl", true);
    LoginService::syncLoginCredential(*host, context);
    EXPECT_EQ(test::readFile(dir / "target"), "keep");
    EXPECT_EQ(modeOf(credentialFile()), 0600u);

    // One pass after signing out deletes it.
    host->settings()->saveAuth("");
    LoginService::syncPass(*host, context);
    EXPECT_FALSE(fs::exists(credentialFile()));
}

TEST_F(LoginServiceTest, APassWritesOnlyWhileInstalledAndSwitchedOn) {
    host->settings()->saveAuth("tok");
    fs::create_directories(paths.userFolder(context.uid));
    struct Case {
        bool installed;
        bool setting;
        bool written;
    };
    const Case cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.installed) + std::to_string(c.setting));
        fs::remove(credentialFile());
        fs::remove(paths.heartbeat(context.uid));
        if (c.installed) installedTree();
        else fs::remove(paths.unit());
        host->settings()->set("lockService", c.setting);
        EXPECT_EQ(LoginService::lockServiceState(paths), c.installed ? "running" : "missing");
        LoginService::syncPass(*host, context);
        EXPECT_EQ(fs::exists(credentialFile()), c.written);
        EXPECT_EQ(fs::exists(paths.heartbeat(context.uid)), c.written);
    }
    // The heartbeat is the time, bare, and the agent finds it fresh.
    const std::string beat = test::readFile(paths.heartbeat(context.uid));
    EXPECT_EQ(beat, std::to_string(kNow));
    EXPECT_EQ(modeOf(paths.heartbeat(context.uid)) & 022, 0u);
    EXPECT_TRUE(LoginFiles::heartbeatFresh(*LoginFiles::parseHeartbeat(beat), kNow + 29));

    // The loop's first pass comes at once; a fired token ends it.
    fs::remove(credentialFile());
    std::stop_source stop;
    stop.request_stop();
    LoginService::loginWindowSyncLoop(*host, context, stop.get_token());
    EXPECT_TRUE(fs::exists(credentialFile()));
}

TEST_F(LoginServiceTest, InstallHandsPkexecTheProgramAsOneArgumentAndRecordsTheOutcome) {
    host->settings()->set("lockService", false);
    adminAnswers = false;
    const auto refused = LoginService::installLoginWindowService(*host, context);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "没装成（取消了授权，或者没有管理员权限）");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/pkexec", "/opt/it's a dir/qxvell", "--install-login-service"}));
    EXPECT_NE(log().find("[锁屏服务] 没装成（取消了授权，或者没有管理员权限）"), std::string::npos);
    EXPECT_FALSE(host->settings()->bool_("lockService", true));

    adminAnswers = true;
    host->settings()->saveAuth("tok");
    // The privileged step makes the user's folder; the credential follows at once.
    context.adminShell = [this](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        fs::create_directories(paths.userFolder(context.uid));
        return true;
    };
    EXPECT_TRUE(LoginService::installLoginWindowService(*host, context).ok);
    EXPECT_NE(log().find("[锁屏服务] 登录窗口服务装好了"), std::string::npos);
    EXPECT_TRUE(host->settings()->bool_("lockService", false));
    EXPECT_TRUE(fs::exists(credentialFile()));

    // Removal: the same program with the other flag, then the credential goes.
    LoginService::uninstallLoginWindowService(context);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"/usr/bin/pkexec", "/opt/it's a dir/qxvell", "--remove-login-service"}));
    EXPECT_FALSE(fs::exists(credentialFile()));
    EXPECT_NE(log().find("[锁屏服务] 登录窗口服务卸掉了"), std::string::npos);

    // A program a root service must not run is not offered to pkexec at all.
    calls.clear();
    context.programCheck = [](const std::string&) { return std::optional<std::string>("/opt 别的用户也能改"); };
    EXPECT_EQ(LoginService::installLoginWindowService(*host, context).text,
              "不装：/opt 别的用户也能改。服务以 root 身份启动 QXVell，它得装在只有管理员能改的位置");
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(log().find("[锁屏服务] 不装：/opt 别的用户也能改"), std::string::npos);
}

// Children of this process with the given command name, zombies included.
std::vector<pid_t> childrenNamed(const std::string& comm) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = test::readFile(entry.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        pid_t parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 || parent != ::getpid()) continue;
        if (stat.substr(open + 1, close - open - 1) == comm) found.push_back(std::stoi(stat));
    }
    return found;
}

// pkexec waiting on a prompt nobody answers, or on a privileged step that hangs, must not hold
// its caller (nor a host stop) for longer than the limit; the child that ignores being asked to
// end is killed and reaped all the same.
TEST_F(LoginServiceTest, AnAdminStepPastItsLimitOrStoppedIsEndedAndReportedAsNotInstalled) {
    const fs::path standIn = dir / "never-ends";
    test::writeFile(standIn, "#!/bin/sh\ntrap '' TERM\necho $$ > \"$0.pid\"\nwhile :; do sleep 0.1; done\n");
    ::chmod(standIn.c_str(), 0755);
    const fs::path pidFile = dir / "never-ends.pid";
    // Killed and reaped by the time the call returns: no zombie is left.
    const auto gone = [] { return childrenNamed("never-ends").empty(); };

    // Its own limit.
    EXPECT_FALSE(LoginService::runCommand({standIn.string()}, 300));
    EXPECT_TRUE(gone());

    // The host's stop, long before the limit, once the step runs.
    fs::remove(pidFile);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        return LoginService::runCommand({standIn.string()}, LoginService::kAdminLimitMs, stop.get_token());
    });
    for (int i = 0; i < 3000 && !fs::exists(pidFile); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(pidFile));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(gone());

    // The install reports it in its usual words.
    host->settings()->set("lockService", false);
    context.adminShell = [&](std::vector<std::string> argv) {
        argv[0] = standIn.string();
        return LoginService::runCommand(argv, 300);
    };
    LoginService::installLoginWindowService(*host, context);
    EXPECT_NE(log().find("[锁屏服务] 没装成（取消了授权，或者没有管理员权限）"), std::string::npos);
    EXPECT_FALSE(host->settings()->bool_("lockService", true));
    EXPECT_TRUE(gone());

    // A step that ends answers by its status.
    EXPECT_TRUE(LoginService::runCommand({"/bin/true"}, LoginService::kAdminLimitMs));
    EXPECT_FALSE(LoginService::runCommand({"/bin/false"}, LoginService::kAdminLimitMs));
}

// Past the password pkexec's child is root, and this user's signals do not reach it: the call
// still returns, and the child is reaped once it ends. The child here is a set-user-id copy of
// the Python interpreter that takes root in all three ids, started from a thread that gave up
// root for its signals (that thread alone: the process stays root).
TEST_F(LoginServiceTest, AChildThisUserMayNotSignalIsLeftBehindAndReapedWhenItEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "a child of root's from a thread of another user needs root";
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path rootChild = dir / "root-child";
    fs::copy_file(fs::canonical("/usr/bin/python3"), rootChild);
    ASSERT_EQ(::chown(rootChild.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(rootChild.c_str(), 04755), 0);
    const fs::path ready = dir / "ready";
    const std::vector<std::string> argv = {rootChild.string(), "-c",
                                           "import os, signal, sys, time\n"
                                           "os.setresuid(0, 0, 0)\n"
                                           "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                           "open(sys.argv[1], 'w').close()\n"
                                           "time.sleep(1000000)\n",
                                           ready.string()};
    std::stop_source stop;
    std::promise<bool> answer;
    auto answered = answer.get_future();
    std::thread caller([&] {
        // Files are still opened as root (this machine's /dev/null may be root's alone); signals
        // go as nobody.
        if (::syscall(SYS_setresuid, 65534, 65534, 0) != 0 || ::syscall(SYS_setfsuid, 0) != 65534) {
            answer.set_value(true);
            return;
        }
        answer.set_value(LoginService::runCommand(argv, LoginService::kAdminLimitMs, stop.get_token()));
    });
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) usleep(10000);
    EXPECT_TRUE(fs::exists(ready));
    stop.request_stop();
    const bool returned = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto left = childrenNamed("root-child");
    EXPECT_EQ(left.size(), 1u) << "the child should have outlived this user's signals";
    EXPECT_EQ(test::threadsNamed("login-reap"), returned ? 1u : 0u);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(answered.get());
    // Reaped once it ended, and the thread that waited for it is gone.
    EXPECT_TRUE(test::waitFor([] { return childrenNamed("root-child").empty() && test::threadsNamed("login-reap") == 0; }));
}

TEST(LoginServiceUnit, NamesTheProgramAsOneWordOrRefusesIt) {
    const auto unit = LoginService::unitText(R"(/opt/a b/it's "q"\x%h$HOME/qxvell)");
    ASSERT_TRUE(unit);
    EXPECT_NE(unit->find("\nExecStart=\"/opt/a b/it's \\\"q\\\"\\\\x%%h$$HOME/qxvell\" --login-agent\n"), std::string::npos)
        << *unit;
    for (const char* line : {"\nRestart=always\n", "\nStandardError=append:/var/log/qxvell/loginwindow.log\n",
                             "\nWantedBy=graphical.target\n"})
        EXPECT_NE(unit->find(line), std::string::npos) << line;
    // The agent writes where the platforms collect its log from.
    EXPECT_EQ(LoginPaths{}.log(), HeadlessHostPlatform::kLoginAgentLogPath);
    for (const char* bad : {"qxvell", "", "/opt/a\nExecStartPre=/bin/sh", "/opt/\x7f"})
        EXPECT_FALSE(LoginService::unitText(bad)) << bad;

    // The machine's context names the running program.
    const auto machine = LoginService::machine();
    EXPECT_EQ(machine.binary, fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(LoginService::unitText(machine.binary)->find(machine.binary), std::string::npos);
}

TEST(LoginServiceUnit, OnlyAProgramNobodyButRootCanChangeMayBeRun) {
    EXPECT_EQ(LoginService::unsafeProgramPath("/usr/bin/env"), std::nullopt);
    // The walk starts at the program: each case's first fault is named, wherever the tree lies.
    test::TempDir dir;
    const fs::path folder = dir / "bin";
    const fs::path program = folder / "qxvell";
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path path;
        std::string why;
    };
    const Case cases[] = {
        {"program writable by others", [&] { ::chmod(program.c_str(), 0757); }, program,
         program.string() + " 别的用户也能改"},
        {"folder writable by the group", [&] { ::chmod(folder.c_str(), 0775); }, program,
         folder.string() + " 别的用户也能改"},
        {"a link to a safe program", [&] { fs::create_symlink("/usr/bin/env", folder / "env"); }, folder / "env",
         (folder / "env").string() + " 是个链接"},
        {"a folder, not a program", [] {}, folder, folder.string() + " 类型不对"},
        {"missing", [] {}, folder / "none", (folder / "none").string() + " 查不到"},
        {"relative", [] {}, "bin/qxvell", "程序路径 bin/qxvell 不能写进服务"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        test::writeFile(program, "x");
        ::chmod(program.c_str(), 0755);
        c.plant();
        EXPECT_EQ(LoginService::unsafeProgramPath(c.path.string()).value_or(""), c.why);
    }
    // Somebody else's program, when this test may give it away.
    if (::geteuid() == 0) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        test::writeFile(program, "x");
        ::chmod(program.c_str(), 0755);
        ASSERT_EQ(::chown(program.c_str(), 4242, 4242), 0);
        EXPECT_EQ(LoginService::unsafeProgramPath(program.string()).value_or(""), program.string() + " 不归 root 所有");
    }
}

class LoginRootSideTest : public LoginServiceTest {
protected:
    LoginService::Command recorder() {
        return [this](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            return true;
        };
    }
    std::vector<std::vector<std::string>> commands;
};

TEST_F(LoginRootSideTest, InstallMakesTheFoldersRecordAndUnitThenTheAgentTakesTheCredential) {
    std::string why;
    ASSERT_TRUE(LoginService::installRootSide(paths, ::getuid(), ::getgid(), ::geteuid(), "/usr/bin/qx vell", recorder(),
                                              &why))
        << why;
    EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"/usr/bin/systemctl", "daemon-reload"},
                                                               {"/usr/bin/systemctl", "enable", "--now",
                                                                "qxvell-loginwindow.service"}}));
    EXPECT_EQ(test::readFile(paths.unit()), *LoginService::unitText("/usr/bin/qx vell"));
    EXPECT_EQ(test::readFile(paths.uidRecord()), std::to_string(::getuid()) + "\n");
    EXPECT_EQ(modeOf(paths.unit()), 0644u);
    EXPECT_EQ(modeOf(paths.uidRecord()), 0644u);
    EXPECT_EQ(modeOf(paths.sharedFolder()), 0755u);
    EXPECT_EQ(modeOf(paths.sharedFolder().parent_path()), 0755u);
    EXPECT_EQ(modeOf(paths.logFolder()), 0755u);
    EXPECT_EQ(modeOf(paths.userFolder(::getuid())), 0700u);
    EXPECT_TRUE(LoginService::installed(paths));

    // The desktop program's pass fills the user's folder; the agent takes it from there.
    host->settings()->saveAuth("tok-9");
    context.uid = ::getuid();
    LoginService::syncPass(*host, context);
    LoginAgent::Seams seams;
    seams.paths = paths;
    seams.self = ::geteuid();
    std::vector<std::string> errors;
    seams.errorLine = [&](const std::string& line) { errors.push_back(line); };
    seams.sleepMs = [](int64_t) {};
    seams.machineId = "m";
    auto agent = LoginAgent::prepare(seams);
    ASSERT_TRUE(agent) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(agent->credential().token, "tok-9");
    EXPECT_EQ(agent->credential().version, "4.5.6");
    agent.reset();

    // Removal takes the unit and the record, and leaves the user's folder to the user.
    commands.clear();
    EXPECT_TRUE(LoginService::removeRootSide(paths, recorder()));
    EXPECT_EQ(commands.front(),
              (std::vector<std::string>{"/usr/bin/systemctl", "disable", "--now", "qxvell-loginwindow.service"}));
    EXPECT_FALSE(fs::exists(paths.unit()));
    EXPECT_FALSE(fs::exists(paths.uidRecord()));
    EXPECT_TRUE(fs::exists(paths.userFolder(::getuid())));
}

TEST_F(LoginRootSideTest, InstallRefusesPlantedLinksAndFailedCommands) {
    // A link where the user's folder goes: root must not hand its target over.
    fs::create_directories(paths.sharedFolder());
    fs::create_directories(dir / "victim");
    ::chmod((dir / "victim").c_str(), 0751);
    fs::create_symlink(dir / "victim", paths.userFolder(4242));
    std::string why;
    EXPECT_FALSE(LoginService::installRootSide(paths, 4242, 4242, ::geteuid(), "/usr/bin/qxvell", recorder(), &why));
    EXPECT_NE(why.find("4242"), std::string::npos) << why;
    EXPECT_EQ(modeOf(dir / "victim"), 0751u);
    EXPECT_FALSE(fs::exists(paths.unit()));
    EXPECT_TRUE(commands.empty());

    // Root's folders that belong to somebody else are not used.
    if (::geteuid() == 0) {
        fs::remove(paths.userFolder(4242));
        ASSERT_EQ(::chown(paths.sharedFolder().c_str(), 4242, 4242), 0);
        EXPECT_FALSE(LoginService::installRootSide(paths, 4242, 4242, 0, "/usr/bin/qxvell", recorder(), &why));
        EXPECT_NE(why.find("不是 root 自己的文件夹"), std::string::npos) << why;
        ASSERT_EQ(::chown(paths.sharedFolder().c_str(), 0, 0), 0);
    }

    // The system refuses the unit: nothing is left that counts as installed, or the desktop
    // program would go on handing its credential to a service that never runs.
    for (const char* refused : {"daemon-reload", "enable"}) {
        SCOPED_TRACE(refused);
        commands.clear();
        const LoginService::Command failing = [&](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            return argv[1] != refused;
        };
        EXPECT_FALSE(LoginService::installRootSide(paths, ::getuid(), ::getgid(), ::geteuid(), "/usr/bin/qxvell", failing,
                                                   &why));
        EXPECT_NE(why.find("systemctl"), std::string::npos) << why;
        EXPECT_FALSE(LoginService::installed(paths));
        EXPECT_FALSE(fs::exists(paths.uidRecord()));
        EXPECT_EQ(commands.back(), (std::vector<std::string>{"/usr/bin/systemctl", "daemon-reload"}));
    }
}

TEST(LoginServiceProgram, ThePrivilegedStepsRefuseAnythingButRootUnderPkexec) {
    test::TempDir dir;
    const LoginPaths machine;
    const bool unitBefore = fs::exists(machine.unit());
    const bool foldersBefore = fs::exists(machine.sharedFolder());
    for (const char* flag : {"--install-login-service", "--remove-login-service"}) {
        test::ProgramOptions o;
        o.data = dir / "data";
        o.stderrFile = dir / "stderr";
        o.args = {flag};
        // As somebody who is not root, and claiming to be run by pkexec.
        o.env = {"PKEXEC_UID=" + std::to_string(::getuid()), "QXVELL_LOGIN_ROOT=" + (dir / "root").string()};
        if (::geteuid() == 0) o.user = 65534;
        test::Program program(o);
        const auto status = program.waitForExit(30000);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1) << flag;
        EXPECT_NE(test::readFile(dir / "stderr").find("[锁屏服务] 这一步只能经管理员授权（pkexec）以 root 身份运行"),
                  std::string::npos);
    }
    EXPECT_EQ(fs::exists(machine.unit()), unitBefore);
    EXPECT_EQ(fs::exists(machine.sharedFolder()), foldersBefore);
    EXPECT_FALSE(fs::exists(dir / "root"));
    EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace qxvell
