// The built program on a private desktop: its launch modes, its main window and page, closing
// and reopening, stop signals and the remembered frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "QXVell/DataFolder.h"
#include "QXVell/login/LoginPaths.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/Http.h"
#include "support/DesktopSession.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
constexpr int kWait = 60000;  // hang guard for a start under load

// A loopback listener that hears the first request a page sends it.
class RequestWitness {
public:
    RequestWitness() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RequestWitness() { close(fd_); }
    int port() const { return port_; }
    // The request line of the first request, without its line end.
    std::optional<std::string> firstRequest(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return std::nullopt;
        std::string text;
        char buf[512];
        pollfd c{conn, POLLIN, 0};
        while (text.find("\r\n") == std::string::npos && poll(&c, 1, timeoutMs) == 1) {
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(conn);
        const size_t end = text.find("\r\n");
        if (end == std::string::npos) return std::nullopt;
        return text.substr(0, end);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that nothing listened on a moment ago.
int unusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Something accepts connections on the loopback port.
bool listensOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class DesktopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        session = test::DesktopSession::start();
        ASSERT_TRUE(session);
    }

    // The program finds its data folder under XDG_DATA_HOME, as an installed copy does, so that it
    // holds its application id on the session bus.
    test::ProgramOptions options(std::vector<std::string> args = {}) {
        test::ProgramOptions o;
        o.stderrFile = root / ("stderr-" + std::to_string(++starts));
        o.args = std::move(args);
        o.env = session->environment();
        o.env.push_back("XDG_DATA_HOME=" + (root / "xdg").string());
        return o;
    }
    fs::path data() const { return root / "xdg" / "QXVell"; }
    fs::path log() const { return data() / "logs" / "QXVell.log"; }

    // A copy of the program whose bundled page reports its own address to the witness.
    fs::path programShowingWitness(const RequestWitness& witness) {
        const auto bin = root / "bin";
        fs::create_directories(bin / "ui");
        // The program finds its pages beside itself, wherever it lies.
        std::error_code ec;
        fs::create_hard_link(QXVELL_PROGRAM, bin / "qxvell", ec);
        if (ec) fs::copy_file(QXVELL_PROGRAM, bin / "qxvell");
        test::writeFile(bin / "ui" / "index.html",
                        "<!doctype html><title>witness</title><script>new Image().src='http://127.0.0.1:" +
                            std::to_string(witness.port()) + "/seen' + location.pathname + location.search;</script>");
        return bin / "qxvell";
    }

    static void endWithSigterm(test::Program& program) {
        program.signal(SIGTERM);
        const auto status = program.waitForExit(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    std::unique_ptr<test::DesktopSession> session;
    test::TempDir root;
    int starts = 0;
};

TEST_F(DesktopProgram, ScreenProbeAnswersFromTheDisplayAloneAndWritesNothing) {
    // A display no server listens on. A killed test server's number would do, but a server started
    // by another test meanwhile may take it over.
    const std::string dead = ":4999";
    struct Case {
        std::vector<std::string> args;
        std::string display;  // empty: unset
        int status;
    };
    const Case cases[] = {
        {{"--check-screen-access"}, session->display(), 0},
        {{"--login-agent", "x", "--check-screen-access"}, session->display(), 0},
        {{"--check-screen-access"}, "", 1},
        {{"--check-screen-access", "--login-agent"}, dead, 1},
    };
    for (const auto& c : cases) {
        auto o = options(c.args);
        o.data = root / "dev-data";
        o.env.push_back(c.display.empty() ? "DISPLAY" : "DISPLAY=" + c.display);
        test::Program program(o);
        const auto status = program.waitForExit(kWait);
        ASSERT_TRUE(status) << c.display;
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.display << " " << c.args[0];
    }
    EXPECT_FALSE(fs::exists(root / "dev-data"));
    EXPECT_FALSE(fs::exists(root / "xdg"));
    EXPECT_TRUE(session->windowsTitled("QXVell").empty());
}

// Help and the version only print: no host, no data folder, no window, not one socket (watched
// from outside by strace, which sees every socket the process or a thread of it asks for).
TEST_F(DesktopProgram, HelpAndVersionPrintAndOpenNoSocket) {
    const struct {
        std::string arg;
        std::string says;
    } cases[] = {{"--help", "用法：qxvell"}, {"--version", "QXVell "}, {"-h", "--version"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto o = options({"-f", "-qq", "-e", "trace=socket,socketpair", "-o", (root / "calls").string(),
                          QXVELL_PROGRAM, c.arg, "--login-agent"});
        o.program = "/usr/bin/strace";
        // The leak checker cannot run under a tracer (and there is nothing to leak here).
        o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        o.data = root / "dev-data";
        o.stdoutFile = root / "stdout";
        test::Program program(o);
        const auto status = program.waitForExit(kWait);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0) << test::readFile(o.stderrFile);
        EXPECT_NE(test::readFile(root / "stdout").find(c.says), std::string::npos) << test::readFile(root / "stdout");
        EXPECT_EQ(test::readFile(root / "calls").find("socket"), std::string::npos) << test::readFile(root / "calls");
    }
    EXPECT_FALSE(fs::exists(root / "dev-data"));
    EXPECT_FALSE(fs::exists(root / "xdg"));
    EXPECT_TRUE(session->windowsTitled("QXVell").empty());
}

// A hung X server holds the main loop in a reply that never comes: a stop signal still ends the
// program, and the server that does not answer is not taken for missing rights meanwhile.
TEST_F(DesktopProgram, ASigtermWhileTheXServerIsStoppedEndsTheProgram) {
    auto o = options();
    test::Program program(o);
    ASSERT_TRUE(session->waitForMapped("QXVell", kWait)) << test::readFile(o.stderrFile);
    ASSERT_TRUE(test::waitForLine(log(), "[界面] 界面地址 ", kWait));
    session->x().closeClient();  // the helper's own connection would wait for the stopped server
    ASSERT_EQ(::kill(session->x().pid(), SIGSTOP), 0);
    // The orderly stop takes the windows down, which waits for the server's replies.
    program.signal(SIGTERM);
    const auto status = program.waitForExit(kWait);
    ::kill(session->x().pid(), SIGCONT);
    ASSERT_TRUE(status) << "still running a minute after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status));
    const std::string text = test::readFile(log());
    // Either the orderly end got through, or the watchdog ended it and said why.
    if (WEXITSTATUS(*status) != 0) EXPECT_NE(text.find("直接退出"), std::string::npos) << text;
    EXPECT_EQ(text.find("打开授权引导"), std::string::npos) << text;
}

// The agent on a prepared tree, as the privileged install and a user's desktop program leave it:
// it serves the greeter's display while the greeter owns the seat, opens no window, and ends once
// a user session takes the seat.
TEST_F(DesktopProgram, LoginAgentServesTheGreeterUntilAUserSessionTakesTheSeat) {
    const LoginPaths paths{root / "login-root"};
    const uid_t self = ::geteuid();
    fs::create_directories(paths.uidRecord().parent_path());
    test::writeFile(paths.uidRecord(), std::to_string(self) + "\n");
    fs::create_directories(paths.userFolder(self));
    test::writeFile(paths.credential(self), R"({"installId":"0123456789abcdef0123456789abcdef","token":"tok"})");
    fs::permissions(paths.credential(self), fs::perms::owner_read | fs::perms::owner_write);
    auto* logind = session->logind();
    ASSERT_TRUE(logind->setSessionText(test::DesktopSession::kSessionId, "Class", "greeter"));
    ASSERT_TRUE(logind->setSessionText(test::DesktopSession::kSessionId, "Display", session->display()));

    auto o = options({"--login-agent"});
    o.env.push_back("QXVELL_LOGIN_ROOT=" + paths.root.string());
    test::Program program(o);
    auto logged = [&](const std::string& part) {
        const int64_t deadline = Clock::ms() + kWait;
        while (test::readFile(o.stderrFile).find(part) == std::string::npos) {
            if (Clock::ms() > deadline || !program.running()) return false;
            sleepMs(50);
        }
        return true;
    };
    ASSERT_TRUE(logged("[登录窗口] 上线（没人登录，这台机器停在登录窗口）")) << test::readFile(o.stderrFile);
    // The greeter's display is the one served.
    EXPECT_NE(test::readFile(o.stderrFile).find("没找到登录界面 " + session->display() + " 的 X 授权文件"),
              std::string::npos);
    EXPECT_EQ(test::readFile(o.stderrFile).find("打不开"), std::string::npos) << test::readFile(o.stderrFile);
    EXPECT_TRUE(fs::exists(paths.dataFolder() / "auth.bin"));

    ASSERT_FALSE(logind->addSession("2", true, false, self, "tester").empty());
    const auto status = program.waitForExit(kWait);
    ASSERT_TRUE(status) << test::readFile(o.stderrFile);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(test::readFile(o.stderrFile).find("[登录窗口] 下线（有人登录了 / DAde 在跑）"), std::string::npos);
    EXPECT_EQ(test::readFile(o.stderrFile).find("tok\""), std::string::npos);
    EXPECT_TRUE(session->windowsTitled("QXVell").empty());
    EXPECT_FALSE(fs::exists(root / "xdg"));

    // Started again while the user's session owns the seat, it waits, and stopping the unit
    // (SIGTERM) ends it with status 0.
    auto again = options({"--login-agent"});
    again.env.push_back("QXVELL_LOGIN_ROOT=" + paths.root.string());
    const size_t readsBefore = logind->sessionReads("2");
    test::Program waiting(again);
    // Two ticks have asked the seat: the agent has seen the user's session and stays quiet.
    const int64_t deadline = Clock::ms() + kWait;
    while (logind->sessionReads("2") < readsBefore + 2 && Clock::ms() < deadline && waiting.running()) sleepMs(50);
    ASSERT_GE(logind->sessionReads("2"), readsBefore + 2);
    ASSERT_TRUE(waiting.running()) << test::readFile(again.stderrFile);
    endWithSigterm(waiting);
    EXPECT_EQ(test::readFile(again.stderrFile).find("[登录窗口]"), std::string::npos) << test::readFile(again.stderrFile);
}

TEST_F(DesktopProgram, ShowsItsWindowWithTheMainPageAndEndsOnSigterm) {
    RequestWitness witness;
    ASSERT_GT(witness.port(), 0);
    auto o = options();
    o.program = programShowingWitness(witness);
    test::Program program(o);
    const auto window = session->waitForMapped("QXVell", kWait);
    ASSERT_TRUE(window) << test::readFile(o.stderrFile);
    EXPECT_EQ(window->width, 1360);
    EXPECT_EQ(window->height, 860);
    EXPECT_EQ(window->minWidth, 960);
    EXPECT_EQ(window->minHeight, 600);
    EXPECT_EQ(witness.firstRequest(kWait), "GET /seen/index.html?qxWindow=main HTTP/1.1");
    endWithSigterm(program);
    const std::string text = test::readFile(log());
    EXPECT_NE(text.find("[退出] 正常退出"), std::string::npos) << text;
}

TEST_F(DesktopProgram, AutostartLoadsThePageButNeverShowsTheWindow) {
    RequestWitness witness;
    ASSERT_GT(witness.port(), 0);
    auto o = options({"--autostart"});
    o.program = programShowingWitness(witness);
    test::Program program(o);
    ASSERT_EQ(witness.firstRequest(kWait), "GET /seen/index.html?qxWindow=main HTTP/1.1");
    // The page is up, so the launch is past the point where the window would have been shown.
    EXPECT_TRUE(session->waitForNoneMapped("QXVell", 0));
    endWithSigterm(program);
}

TEST_F(DesktopProgram, ClosingHidesTheWindowAndASecondStartBringsItBack) {
    auto o = options();
    test::Program program(o);
    const auto window = session->waitForMapped("QXVell", kWait);
    ASSERT_TRUE(window) << test::readFile(o.stderrFile);
    const auto address = test::waitForLine(log(), "[界面] 界面地址 ", kWait);
    ASSERT_TRUE(address);

    session->sendDelete(window->id);
    ASSERT_TRUE(session->waitForNoneMapped("QXVell", kWait));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(Http::request("GET", *address, {}, std::nullopt, 20).status, 200);

    auto second = options();
    test::Program again(second);
    const auto status = again.waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), DataFolder::kExitAlreadyRunning) << test::readFile(second.stderrFile);
    const auto back = session->waitForMapped("QXVell", kWait);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, window->id);
    endWithSigterm(program);
}

TEST_F(DesktopProgram, ASavedFrameIsRestoredAndOneOffEveryMonitorIsCentred) {
    {
        test::Program program(options());
        const auto window = session->waitForMapped("QXVell", kWait);
        ASSERT_TRUE(window);
        session->moveResize(window->id, 200, 150, 1000, 700);
        // Written once the moves settle.
        const int64_t deadline = Clock::ms() + kWait;
        while (test::readFile(data() / "settings.json").find(" 1000 700\"") == std::string::npos &&
               Clock::ms() < deadline) {
            sleepMs(50);
        }
        endWithSigterm(program);
    }
    const std::string settings = test::readFile(data() / "settings.json");
    const size_t at = settings.find("\"QXVellMain\"");
    ASSERT_NE(at, std::string::npos) << settings;
    {
        test::Program program(options());
        const auto window = session->waitForMapped("QXVell", kWait);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->width, 1000);
        EXPECT_EQ(window->height, 700);
        // The client area sits inside the manager's frame, whose corner is where it was left.
        EXPECT_NEAR(window->x, 200, 40);
        EXPECT_NEAR(window->y, 150, 40);
        endWithSigterm(program);
    }
    // A frame on no monitor (one since unplugged, say) is not used.
    std::string moved = test::readFile(data() / "settings.json");
    const size_t value = moved.find(':', moved.find("\"QXVellMain\"")) + 1;
    const size_t valueEnd = moved.find('"', moved.find('"', value) + 1) + 1;
    moved.replace(value, valueEnd - value, " \"5000 5000 1000 700\"");
    test::writeFile(data() / "settings.json", moved);
    {
        test::Program program(options());
        const auto window = session->waitForMapped("QXVell", kWait);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->width, 1360);
        EXPECT_EQ(window->height, 860);
        EXPECT_NEAR(window->x + window->width / 2, 1920 / 2, 40);
        EXPECT_NEAR(window->y + window->height / 2, 1080 / 2, 40);
        endWithSigterm(program);
    }
}

TEST_F(DesktopProgram, WebKitsInspectorVariablesOpenNoSocketWithoutTheDeveloperSwitch) {
    // The same start without the switch is what a release build does: every inspector variable
    // goes before WebKit starts. With it, the developer build's loopback inspector is there, which
    // shows that the probe would see one.
    for (const bool switched : {false, true}) {
        const int server = unusedPort();
        const int http = unusedPort();
        ASSERT_TRUE(server > 0 && http > 0 && server != http);
        auto o = options();
        const fs::path xdg = root / (switched ? "xdg-switched" : "xdg-plain");
        o.env.push_back("XDG_DATA_HOME=" + xdg.string());
        o.env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(server));
        o.env.push_back("WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http));
        if (switched) o.env.push_back("QXVELL_DEV_INSPECTOR=1");
        test::Program program(o);
        const fs::path log = xdg / "QXVell" / "logs" / "QXVell.log";
        ASSERT_TRUE(session->waitForMapped("QXVell", kWait)) << test::readFile(o.stderrFile);
        ASSERT_TRUE(test::waitForLine(log, "[界面] 界面地址 ", kWait)) << test::readFile(o.stderrFile);
        const std::string text = test::readFile(log);
        if (switched) {
            const int64_t deadline = Clock::ms() + kWait;
            while (!listensOn(http) && Clock::ms() < deadline) sleepMs(50);
            EXPECT_TRUE(listensOn(http));
            EXPECT_NE(text.find("[界面] 开发版：网页检查器开在 127.0.0.1:" + std::to_string(http)), std::string::npos) << text;
        } else {
            // The page is up: WebKit has long been running.
            EXPECT_FALSE(listensOn(server));
            EXPECT_FALSE(listensOn(http));
            for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"})
                EXPECT_NE(text.find(std::string("[界面] 不理会环境变量 ") + name), std::string::npos) << text;
        }
        endWithSigterm(program);
        ASSERT_TRUE(session->waitForNoneMapped("QXVell", kWait));
    }
}

}  // namespace
}  // namespace qxvell
