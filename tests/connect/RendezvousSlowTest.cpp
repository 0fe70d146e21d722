// The control connection against a service played by the test, and the connect time-out against
// our own services: real waits of several seconds each.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ConnectFixture.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/connect/RendezvousWire.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {
namespace {

namespace Rec = RendezvousRecord;
const std::string kChannel = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One control connection as the service sees it.
struct ServiceEnd {
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<Cipher> cipher;
    uint64_t sent = 0;
    uint64_t received = 0;

    std::optional<std::pair<uint8_t, Bytes>> read(int64_t timeoutMs) {
        const auto header = socket->readExact(4, timeoutMs);
        const auto length = header ? Rec::length(*header, 1, Rec::kRecordMax) : std::nullopt;
        const auto body = length ? socket->readExact(*length, timeoutMs) : std::nullopt;
        if (!body) return std::nullopt;
        return std::make_pair((*body)[0], Bytes(body->begin() + 1, body->end()));
    }
    // The next sealed message from the device; none when the connection ended.
    std::optional<JSON::Value> message(int64_t timeoutMs) {
        const auto record = read(timeoutMs);
        if (!record || record->first != Rec::kSealed) return std::nullopt;
        const auto opened = Rec::open(*cipher, Rec::kClientTag, record->second, received);
        if (!opened) return std::nullopt;
        received = opened->counter;
        return JSON::parseObject(opened->plaintext);
    }
    bool sendSealed(const JSON::Value& message, uint64_t counter) {
        return socket->write(*Rec::seal(*cipher, Rec::kServiceTag, counter, message));
    }
    bool send(const JSON::Value& message) { return sendSealed(message, ++sent); }
    // Waits until the device drops the connection.
    bool ended(int64_t timeoutMs) {
        const int64_t deadline = Clock::ms() + timeoutMs;
        while (Clock::ms() < deadline) {
            if (!read(deadline - Clock::ms())) return true;
        }
        return false;
    }
};

class RendezvousSlowTest : public ConnectFixture {
protected:
    void TearDown() override {
        for (auto& host : hosts) {
            host->rendezvous()->stop();
            stopLoops(*host);
        }
        ConnectFixture::TearDown();
    }

    // A host signed in with a fresh ticket for the service this test plays.
    VellHost& hostFor(int port) {
        auto& host = makeHost();
        auto& account = *host.account();
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "token";
        account.ticketText = "ticket";
        account.channelKeyHex = kChannel;
        account.hostsList = {"127.0.0.1:" + std::to_string(port)};
        account.ticketAt = Clock::ms();
        return host;
    }

    // Accepts a connection, answers its hello and reads the info that follows.
    std::optional<ServiceEnd> accept(TcpListener& listener) {
        ServiceEnd end;
        end.socket = listener.accept(20000);
        if (!end.socket) return std::nullopt;
        const auto hello = end.read(10000);
        if (!hello || hello->first != Rec::kHello) return std::nullopt;
        const auto fields = JSON::parseObject(hello->second);
        const std::string sn = Random::hex(16);
        end.socket->write(Rec::plain(Rec::kServerNonce, JSON::Value::object({{"sn", sn}})));
        const auto cn = Hex::decode(JSON::string(*fields, "cn", ""));
        if (!cn || cn->size() != 16 || JSON::string(*fields, "ticket", "") != "ticket") return std::nullopt;
        end.cipher = Cipher::create(Rec::connectionKey(*Hex::decode(kChannel), *cn, *Hex::decode(sn)));
        const auto info = end.message(10000);
        if (!info || JSON::string(*info, "t", "") != "info" || end.received != 1) return std::nullopt;
        return end;
    }

    bool welcome(ServiceEnd& end, VellHost& host) {
        end.send(JSON::Value::object({{"t", "welcome"}, {"probe", Random::hex(16)}, {"online", JSON::Value::array()}}));
        return waitFor([&] { return host.rendezvous()->state() == "online"; });
    }

    size_t logCount(const std::string& text) { return test::occurrences(test::readFile(logPath), text); }

    std::string logPath;
};

TEST_F(RendezvousSlowTest, ReplayedCounterDropsTheConnectionAndReconnectFollows) {
    auto listener = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(listener);
    auto& host = hostFor(listener->port());
    host.rendezvous()->start();
    auto first = accept(*listener);
    ASSERT_TRUE(first) << "hello, key and a first sealed info with counter 1";
    ASSERT_TRUE(welcome(*first, host));
    // Counter 1 again: the device must end the connection at once.
    ASSERT_TRUE(first->sendSealed(JSON::Value::object({{"t", "online"}, {"online", JSON::Value::array()}}), 1));
    ASSERT_TRUE(first->ended(10000));
    const int64_t droppedAt = Clock::ms();
    auto second = accept(*listener);
    ASSERT_TRUE(second);
    // It had come online, so the wait before the next attempt is the shortest, 1000 ms.
    EXPECT_GE(Clock::ms() - droppedAt, 900);
    EXPECT_EQ(host.rendezvous()->state(), "connecting");
    ASSERT_TRUE(welcome(*second, host));
}

TEST_F(RendezvousSlowTest, SilentServiceAfterAProbeIsLeftAndRejoinedAtOnce) {
    auto listener = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(listener);
    auto& host = hostFor(listener->port());
    logPath = (data / "rv.log").string();
    Log::setPath(logPath);
    host.rendezvous()->start();
    auto first = accept(*listener);
    ASSERT_TRUE(first);
    ASSERT_TRUE(welcome(*first, host));

    const int64_t probedAt = Clock::ms();
    host.rendezvous()->probeAlive(true, "测试");
    const auto ping = first->message(10000);
    ASSERT_TRUE(ping);
    EXPECT_EQ(JSON::string(*ping, "t", ""), "ping");
    // No answer: dropped some 6 s later, and the next connection comes without the usual wait.
    ASSERT_TRUE(first->ended(20000));
    const int64_t droppedAt = Clock::ms();
    EXPECT_GE(droppedAt - probedAt, 5500);
    EXPECT_LE(droppedAt - probedAt, 6500 + 5000) << "about 6.5 s, with room for a busy machine";
    auto second = accept(*listener);
    ASSERT_TRUE(second);
    EXPECT_LT(Clock::ms() - droppedAt, 900 + 5000);
    EXPECT_EQ(logCount("[会合] 测试：探一下控制连接还活着没有"), 1u);
    EXPECT_EQ(logCount("[会合] 控制连接没回音，断开重连"), 1u);
}

TEST_F(RendezvousSlowTest, ConnectWithoutAnAnswerTimesOut) {
    int64_t user = 0;
    auto& a = makeSignedIn(&user);
    auto platform2 = std::make_shared<FakeHostPlatform>();
    platform2->configure([&](auto& c) {
        c.dataDirectory = data / "data2";
        c.machineId = "fedcba9876543210fedcba9876543210";
    });
    Settings settings(data / "data2", platform2->machineId());
    const std::string idB = Hash::sha256Hex(platform2->machineId() + "|" + settings.installId()).substr(0, 32);
    settings.saveAuth(service->account().createDevice(user, idB, "second"));
    HostConfig cfg("0.1.0", service->apiBase(), true, "QXVell", data / "app-ui2", "", "", "1.0");
    hosts.push_back(VellHost::create(std::move(cfg), platform2, std::make_shared<FakeAgentPlatform>(),
                                     std::make_shared<RecordingJournal>()));
    auto& b = *hosts.back();
    for (VellHost* h : {&a, &b}) {
        startAccountLoop(*h);
        h->rendezvous()->start();
        ASSERT_TRUE(waitFor([&] { return h->rendezvous()->state() == "online"; }, 30000));
    }
    ASSERT_TRUE(waitFor([&] { return a.rendezvous()->isOnline(idB); }));
    // B's agent drops a session id of 15 characters without a word.
    const int64_t began = Clock::ms();
    const JSON::Value reply =
        a.rendezvous()->connect(idB, Random::hex(8).substr(0, 15), std::string(130, 'a'), "view", "", false);
    EXPECT_EQ(JSON::string(reply, "t", ""), "connect_fail");
    EXPECT_EQ(JSON::string(reply, "reason", ""), "timeout");
    EXPECT_GE(Clock::ms() - began, 13000);
}

}  // namespace
}  // namespace qxvell::test
