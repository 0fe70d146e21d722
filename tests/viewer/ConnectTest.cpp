// The connect road of a view session between two instances signed in to one account at our own
// services: what the services are asked, the refusals they answer and the LAN dial.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/TwoInstances.h"
#include "support/WaitFor.h"

namespace qxvell::test {
namespace {

class ConnectTest : public ::testing::Test {
protected:
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }
    void start(bool startB = true) {
        pair = std::make_unique<TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn(startB)) << pair->error();
    }
    Viewer& viewerA() { return *pair->hostA().viewer(); }
    // A session of A to B that the test connects on its own thread.
    std::shared_ptr<ViewSession> sessionToB(const std::string& mode = "view") {
        return ViewSession::init(0, pair->b().deviceId, mode, JSON::Value::object(), -1);
    }
    int64_t connectsFromA() { return pair->services().rendezvous().received(pair->a().deviceId, "connect"); }

    std::unique_ptr<TwoInstances> pair;
};

TEST_F(ConnectTest, WithoutTheServiceOnlineNothingIsAsked) {
    start();
    pair->hostA().rendezvous()->stop();
    // The control connection's thread notices the stop and says so.
    ASSERT_TRUE(waitFor([&] { return pair->hostA().rendezvous()->state() == "off"; }));
    auto session = sessionToB();
    EXPECT_EQ(session->connect(viewerA()), "正在连接服务");
    EXPECT_EQ(connectsFromA(), 0);
}

TEST_F(ConnectTest, RefusalsGiveTheirTextsAndHaltOnlyWhatARetryCannotCure) {
    start();
    ASSERT_TRUE(pair->waitReady()) << pair->error();
    const struct {
        bool guest;
        const char* reason;
        const char* detail;
        const char* text;
        bool halted;
    } cases[] = {
        {false, "denied", "", "凭证不对或过期了，重新输入识别码和密码", false},
        {true, "denied", "", "凭证不对或过期了，重新输入识别码和密码", true},
        {true, "guest", "", "凭证不对或过期了，重新输入识别码和密码", true},
        {true, "old", "", "对方电脑的 DAde 太老，要更新到 1.4.0", true},
        {false, "old", "", "对方电脑的 DAde 太老，要更新到 1.4.0", false},
        {true, "rejected", "revoked", "对方断开了你的连接", true},
        {true, "rejected", "disabled", "对方没开「用识别码连接」", true},
        {false, "rejected", "revoked", "对方没有开启允许被控", false},
        {false, "rejected", "busy", "对方连着的会话太多了", false},
        {true, "denied", "busy", "对方连着的会话太多了", true},
        {false, "quota", "", "同时连接的设备太多了", false},
        {false, "offline", "", "设备不在线", false},
        {false, "timeout", "", "对方没有响应", false},
        {false, "something new", "", "连接失败", false},
    };
    int64_t asked = connectsFromA();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.guest ? "guest " : "account ") + c.reason + "/" + c.detail);
        pair->services().rendezvous().setRefusal(std::make_pair(std::string(c.reason), std::string(c.detail)));
        {
            std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
            viewerA().guests.clear();
            if (c.guest) {
                viewerA().guests[pair->b().deviceId] = JSON::Value::object(
                    {{"key", std::string(64, 'e')}, {"grant", "g"}, {"expires_at", Clock::unixSeconds() + 3600}});
            }
        }
        auto session = sessionToB();
        EXPECT_EQ(session->connect(viewerA()), c.text);
        EXPECT_EQ(session->halted.load(), c.halted);
        EXPECT_EQ(connectsFromA(), ++asked);
    }
}

TEST_F(ConnectTest, AnExpiredGrantOrAnUnknownDeviceIsNotAsked) {
    start();
    ASSERT_TRUE(pair->waitReady()) << pair->error();
    {
        std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
        viewerA().guests[pair->b().deviceId] = JSON::Value::object(
            {{"key", std::string(64, 'e')}, {"grant", "g"}, {"expires_at", Clock::unixSeconds()}});
    }
    auto session = sessionToB();
    EXPECT_EQ(session->connect(viewerA()), "凭证过期了，重新输入识别码和密码");
    EXPECT_TRUE(session->halted);
    auto unknown = ViewSession::init(0, std::string(32, 'f'), "view", JSON::Value::object(), -1);
    EXPECT_EQ(unknown->connect(viewerA()), "设备不在线");
    EXPECT_FALSE(unknown->halted);
    EXPECT_EQ(connectsFromA(), 0);
}

// Listens on one port of 127.0.0.1 to 127.0.0.7 and counts the connections that reach it.
struct CountingListener {
    CountingListener() {
        for (int i = 1; i <= 7; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            fds.push_back(fd);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(uint16_t(port));
            addr.sin_addr.s_addr = htonl(0x7F000000u + uint32_t(i));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return;
            socklen_t length = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
            port = ntohs(addr.sin_port);
        }
        ok = true;
        thread = NamedThread("test-accept", [this] {
            std::vector<pollfd> polled;
            for (int fd : fds) polled.push_back({fd, POLLIN, 0});
            while (!stop) {
                if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
                for (auto& p : polled) {
                    if (!(p.revents & POLLIN)) continue;
                    const int conn = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conn >= 0) {
                        ++accepted;
                        accepted_.push_back(conn);
                    }
                }
            }
        });
    }
    ~CountingListener() {
        stop = true;
        thread.join();
        for (int fd : fds) ::close(fd);
        for (int fd : accepted_) ::close(fd);
    }
    bool ok = false;
    int port = 0;
    std::vector<int> fds;
    std::vector<int> accepted_;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    NamedThread thread;
};

TEST_F(ConnectTest, TheLanDialTriesAtMostSixAddressesAndOneWins) {
    CountingListener listener;
    ASSERT_TRUE(listener.ok);
    std::vector<std::string> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back("127.0.0." + std::to_string(i));
    const auto winner = Viewer::dialLan(seven, listener.port);
    ASSERT_TRUE(winner);
    EXPECT_FALSE(winner->isClosed());
    ASSERT_TRUE(waitFor([&] { return listener.accepted.load() >= 6; }));
    sleepMs(300);
    EXPECT_EQ(listener.accepted.load(), 6);

    EXPECT_FALSE(Viewer::dialLan(seven, 0));
    EXPECT_FALSE(Viewer::dialLan({}, listener.port));
    // Nothing listens on port 1: every dial fails and the wait ends early. A wait run to its
    // limit takes all of it, so anything shorter tells the two apart with the most room for a
    // busy machine (a refused dial on loopback takes no time).
    const int64_t started = Clock::ms();
    EXPECT_FALSE(Viewer::dialLan({"127.0.0.1"}, 1));
    EXPECT_LT(Clock::ms() - started, Viewer::kLanDialAllMs);
}

}  // namespace
}  // namespace qxvell::test
