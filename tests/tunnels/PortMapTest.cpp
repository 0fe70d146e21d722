// Port mappings on one host: the stored list and its cleaning, the route's operations and their
// refusals, listeners on loopback with their retry on an injected clock, the published status and
// the developer switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "tunnels/TunnelFixture.h"
#include "tunnels/TwoInstancesWaits.h"

namespace qxvell::test {
namespace {

using Obj = JSON::Value;
const std::string kDevice = "0123456789abcdef0123456789abcdef";

// A loopback TCP port nobody listens on right now.
int freePort() {
    auto probe = TunListener::open("127.0.0.1", 0);
    if (!probe.listener) return 0;
    std::lock_guard<std::mutex> guard(probe.listener->lock);
    return socketLocalPort(probe.listener->fd);
}

Obj stored(const std::string& id, int localPort, const std::string& proto = "tcp", bool on = false) {
    return Obj::object({{"id", id},
                        {"proto", proto},
                        {"localPort", localPort},
                        {"bind", "127.0.0.1"},
                        {"device", kDevice},
                        {"host", "127.0.0.1"},
                        {"port", 22},
                        {"on", on}});
}

class PortMapTest : public TunnelFixture {
protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        make(false, true);
    }
    void TearDown() override {
        if (host) host->portmap()->stop();
        TunnelFixture::TearDown();
    }
    PortMap& portmap() { return *host->portmap(); }
    Obj op(const Obj& body) { return portmap().handle("POST", body); }
    Obj addTcp(int localPort, bool on = true) {
        return op(Obj::object({{"op", "add"}, {"localPort", localPort}, {"device", kDevice}, {"port", 22}, {"on", on}}));
    }
    std::shared_ptr<PmMap> mapOf(const std::string& id) {
        std::lock_guard<std::mutex> guard(portmap().lock);
        return findUnlocked(id);
    }
    // With the service's lock held.
    std::shared_ptr<PmMap> findUnlocked(const std::string& id) {
        for (const auto& map : portmap().maps) {
            if (map->id == id) return map;
        }
        return nullptr;
    }
    template <class Body>
    auto locked(Body body) {
        std::lock_guard<std::mutex> guard(portmap().lock);
        return body();
    }
    static Obj firstMap(const Obj& reply) { return JSON::array(reply, "maps").at(0); }
    size_t events() { return platform->eventsNamed("portmap").size(); }
};

TEST_F(PortMapTest, TheStoredListIsCleanedAtStartAndWrittenBack) {
    Obj raw = Obj::array();
    // Kept: an upper-case protocol with a trailing blank, and a port given as text.
    raw.push(Obj::object({{"id", " A1 "}, {"proto", "TCP "}, {"localPort", "4000"}, {"device", kDevice}, {"port", 22}, {"on", false}}));
    // Dropped, each for a reason of its own.
    raw.push(Obj::object({{"id", "bad1"}, {"proto", "sctp"}, {"localPort", 4001}, {"device", kDevice}, {"port", 22}}));
    raw.push(Obj::object({{"id", "bad2"}, {"localPort", 4002}, {"device", kDevice}, {"host", "a b"}, {"port", 22}}));
    raw.push(Obj("not an object"));
    Obj sameKey = stored("b2", 4000);
    sameKey.set("bind", "0.0.0.0");
    raw.push(sameKey);
    raw.push(stored("a1", 4003));
    for (int i = 0; i < 60; ++i) raw.push(stored("m" + std::to_string(i), 5000 + i));
    host->settings()->set("portMaps", raw);

    portmap().start();
    const Obj kept = JSON::array(host->settings()->snapshot(), "portMaps");
    ASSERT_EQ(kept.size(), 50u);
    Obj first = stored("a1", 4000);
    EXPECT_EQ(kept.at(0), first);
    EXPECT_EQ(kept.at(1), stored("m0", 5000));
    EXPECT_EQ(kept.at(49), stored("m48", 5048));
    EXPECT_EQ(locked([&] { return portmap().maps.size(); }), 50u);
    const std::string text = log();
    EXPECT_EQ(countIn(text, "[端口映射] 设置里有 50 条"), 1u) << text;
    EXPECT_NE(text.find("（协议只能是 TCP 或 UDP）"), std::string::npos);
    EXPECT_NE(text.find("（目标地址不对）"), std::string::npos);
    EXPECT_EQ(countIn(text, "（重复了）"), 2u);
    EXPECT_NE(text.find("超过 50 条的 11 条"), std::string::npos);

    // A clean list is not rewritten: the restart keeps the file as it is.
    const auto file = data / "data" / "settings.json";
    const auto before = std::filesystem::last_write_time(file);
    portmap().stop();
    agent().stop();
    make(false, true);
    portmap().start();
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    EXPECT_EQ(JSON::array(host->settings()->snapshot(), "portMaps"), kept);
}

TEST_F(PortMapTest, EveryRefusalOfTheRouteInItsOwnWords) {
    portmap().start();
    ASSERT_TRUE(JSON::bool_(addTcp(freePort(), false), "success", false));
    const std::string taken = std::to_string(JSON::int_(firstMap(portmap().list()), "localPort", 0));
    const auto add = [&](Obj extra) {
        Obj body = Obj::object({{"op", "add"}, {"localPort", 7001}, {"device", kDevice}, {"port", 22}});
        for (const auto& key : extra.keys()) body.set(key, *extra.get(key));
        return body;
    };
    struct Case {
        const char* what;
        Obj body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no op", Obj::object(), "不认识的操作"},
        {"unknown op", Obj::object({{"op", "rename"}}), "不认识的操作"},
        {"empty add", Obj::object({{"op", "add"}}), "本机端口要在 1–65535 之间"},
        {"protocol", add(Obj::object({{"proto", "sctp"}})), "协议只能是 TCP 或 UDP"},
        {"local port", add(Obj::object({{"localPort", 65536}})), "本机端口要在 1–65535 之间"},
        {"bind", add(Obj::object({{"bind", "192.168.1.2"}})), "监听地址只能是 127.0.0.1 或 0.0.0.0"},
        {"no device", add(Obj::object({{"device", "0123"}})), "选一台设备"},
        {"host", add(Obj::object({{"host", "a;b"}})), "目标地址不对"},
        {"port", add(Obj::object({{"port", 0}})), "目标端口要在 1–65535 之间"},
        {"self", add(Obj::object({{"device", host->account()->deviceId()}})), "不能映射到本机"},
        {"duplicate", add(Obj::object({{"localPort", std::stoi(taken)}, {"bind", "0.0.0.0"}})),
         "本机 TCP " + taken + " 已经映射过了"},
        {"update unknown", Obj::object({{"op", "update"}, {"id", "nope"}, {"port", 80}}), "没有这一条"},
        {"toggle unknown", Obj::object({{"op", "toggle"}, {"id", "nope"}}), "没有这一条"},
    };
    const Obj before = portmap().list();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(op(c.body), Obj::object({{"success", false}, {"message", c.message}}));
    }
    EXPECT_EQ(portmap().list(), before);
    // A duplicate is refused on update too, and the refused update leaves the mapping as it was.
    const Obj second = addTcp(7002, false);
    const std::string id = JSON::string(second, "id", "");
    EXPECT_EQ(JSON::string(op(Obj::object({{"op", "update"}, {"id", id}, {"localPort", std::stoi(taken)}})), "message", ""),
              "本机 TCP " + taken + " 已经映射过了");
    EXPECT_EQ(locked([&] { return findUnlocked(id)->localPort; }), 7002);
    // Upper-case device ids are taken and kept in lower case; an id in the body is not.
    const Obj upper = op(Obj::object({{"op", "add"}, {"id", "mine"}, {"localPort", 7003}, {"device", "0123456789ABCDEF0123456789ABCDEF"},
                                      {"port", "22"}, {"on", false}}));
    ASSERT_TRUE(JSON::bool_(upper, "success", false)) << upper;
    EXPECT_NE(JSON::string(upper, "id", ""), "mine");
    EXPECT_EQ(JSON::string(upper, "id", "").size(), 8u);
    EXPECT_EQ(JSON::string(upper, "bind", ""), "127.0.0.1");
    EXPECT_EQ(locked([&] { return findUnlocked(JSON::string(upper, "id", ""))->device; }), kDevice);
    // Removing an id nobody has answers the list.
    EXPECT_EQ(op(Obj::object({{"op", "remove"}, {"id", "nope"}})), portmap().list());
}

TEST_F(PortMapTest, FiftyMappingsAtMost) {
    portmap().start();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(JSON::bool_(addTcp(8000 + i, false), "success", false)) << i;
    EXPECT_EQ(addTcp(9000, false), Obj::object({{"success", false}, {"message", "最多 50 条"}}));
    // Before any other check: an invalid body gets the same answer.
    EXPECT_EQ(JSON::string(op(Obj::object({{"op", "add"}})), "message", ""), "最多 50 条");
    // Every id is distinct.
    std::set<std::string> ids;
    for (const auto& map : JSON::array(portmap().list(), "maps").elements()) ids.insert(JSON::string(map, "id", ""));
    EXPECT_EQ(ids.size(), 50u);
}

TEST_F(PortMapTest, OperationsOpenAndCloseTheListenerAndKeepTheSetting) {
    portmap().start();
    const int port = freePort();
    const Obj added = addTcp(port);
    ASSERT_TRUE(JSON::bool_(added, "success", false)) << added;
    const std::string id = JSON::string(added, "id", "");
    EXPECT_TRUE(JSON::bool_(firstMap(added), "listening", false)) << added;
    EXPECT_EQ(TunListener::open("127.0.0.1", port).error, EADDRINUSE);
    EXPECT_EQ(JSON::string(firstMap(added), "name", ""), kDevice.substr(0, 8));
    EXPECT_FALSE(JSON::bool_(firstMap(added), "online", true));
    EXPECT_NE(log().find("[端口映射] 加了一条：本机 TCP 127.0.0.1:" + std::to_string(port) + " → 01234567 的 127.0.0.1:22"),
              std::string::npos);
    EXPECT_NE(log().find("[端口映射] 开始监听本机 TCP 127.0.0.1:" + std::to_string(port)), std::string::npos);
    ASSERT_EQ(events(), 1u);
    EXPECT_EQ(platform->eventsNamed("portmap").back().payload, portmap().list());

    // Toggle on while listening changes nothing and publishes nothing.
    EXPECT_TRUE(JSON::bool_(op(Obj::object({{"op", "toggle"}, {"id", id}, {"on", true}})), "success", false));
    EXPECT_EQ(events(), 1u);
    // Toggle without "on" flips: the port is free again.
    const Obj off = op(Obj::object({{"op", "toggle"}, {"id", id}}));
    EXPECT_FALSE(JSON::bool_(firstMap(off), "listening", true));
    EXPECT_FALSE(JSON::bool_(firstMap(off), "on", true));
    EXPECT_TRUE(TunListener::open("127.0.0.1", port).listener);
    EXPECT_EQ(events(), 2u);
    EXPECT_FALSE(JSON::bool_(JSON::array(host->settings()->snapshot(), "portMaps").at(0), "on", true));
    // Update with only "on" brings it back, then turns it off: the stored object follows.
    EXPECT_TRUE(JSON::bool_(firstMap(op(Obj::object({{"op", "update"}, {"id", id}, {"on", true}}))), "listening", false));
    const Obj updated = op(Obj::object({{"op", "update"}, {"id", id}, {"on", false}}));
    EXPECT_TRUE(JSON::bool_(updated, "success", false));
    EXPECT_FALSE(JSON::bool_(firstMap(updated), "listening", true));
    EXPECT_EQ(JSON::array(host->settings()->snapshot(), "portMaps").at(0), locked([&] { return findUnlocked(id)->json(); }));
    // An update moves the listener and keeps the id; the reply names the bind address (all
    // interfaces stay off here: tests listen on loopback only). Remove deletes the setting entry.
    const int moved = freePort();
    const Obj moving = op(Obj::object({{"op", "update"}, {"id", id}, {"localPort", moved}, {"bind", " 0.0.0.0 "}}));
    EXPECT_EQ(JSON::string(moving, "bind", ""), "0.0.0.0");
    EXPECT_EQ(JSON::string(firstMap(moving), "id", ""), id);
    EXPECT_FALSE(JSON::bool_(firstMap(moving), "listening", true));
    op(Obj::object({{"op", "update"}, {"id", id}, {"bind", "127.0.0.1"}, {"on", true}}));
    EXPECT_EQ(TunListener::open("127.0.0.1", moved).error, EADDRINUSE);
    EXPECT_EQ(op(Obj::object({{"op", "remove"}, {"id", id}})), Obj::object({{"success", true}, {"maps", Obj::array()}}));
    EXPECT_EQ(JSON::array(host->settings()->snapshot(), "portMaps"), Obj::array());
    EXPECT_TRUE(TunListener::open("127.0.0.1", moved).listener);
    EXPECT_NE(log().find("[端口映射] 删了一条：本机 TCP 127.0.0.1:" + std::to_string(moved)), std::string::npos);
}

TEST_F(PortMapTest, ABusyPortIsRetriedEveryRetryIntervalAndLoggedOnce) {
    portmap().start();
    const int port = freePort();
    auto holder = TunListener::open("127.0.0.1", port);
    ASSERT_TRUE(holder.listener);
    const Obj added = addTcp(port);
    const std::string id = JSON::string(added, "id", "");
    EXPECT_EQ(JSON::string(firstMap(added), "error", ""), "端口被占用");
    EXPECT_FALSE(JSON::bool_(firstMap(added), "listening", true));
    const std::string line = "[端口映射] 本机 TCP 127.0.0.1:" + std::to_string(port) + " 开不了：端口被占用（";
    EXPECT_EQ(countIn(log(), line), 1u) << log();

    const auto map = mapOf(id);
    const auto triedAt = [&] { return locked([&] { return map->triedAt; }); };
    const auto listening = [&] { return locked([&] { return map->listening; }); };
    const int64_t retry = portmap().retryMs;
    // Still busy at the next attempt: the same error, no second line.
    int64_t at = triedAt();
    ASSERT_TRUE(portmap().retryDue(at + retry));
    EXPECT_GT(triedAt(), at);
    EXPECT_EQ(countIn(log(), line), 1u);
    // Freed: not before the interval, then at once.
    holder.listener->close();
    at = triedAt();
    portmap().retryDue(at + retry - 1);
    EXPECT_FALSE(listening());
    EXPECT_EQ(triedAt(), at);
    portmap().retryDue(at + retry);
    EXPECT_TRUE(listening());
    EXPECT_EQ(locked([&] { return map->error; }), "");
    portmap().stop();
    EXPECT_FALSE(portmap().retryDue(at + 10 * retry));
}

TEST_F(PortMapTest, ChannelEndsAndOpenerFailuresShowOnListeningMappingsOnly) {
    portmap().start();
    const Obj added = addTcp(freePort());
    const std::string id = JSON::string(added, "id", "");
    const auto map = mapOf(id);
    const auto error = [&] { return locked([&] { return map->error; }); };
    portmap().channelEnded(id, "连接断了");
    EXPECT_EQ(error(), "");
    portmap().channelEnded(id, "127.0.0.1:22 拒绝连接（没有程序在听）");
    EXPECT_EQ(error(), "127.0.0.1:22 拒绝连接（没有程序在听）");
    op(Obj::object({{"op", "toggle"}, {"id", id}, {"on", false}}));
    portmap().channelEnded(id, "对方关掉了端口映射");
    EXPECT_EQ(error(), "");

    // A channel for a device id of the wrong length never leaves this host.
    auto chan = tunnels().newChan(id, "tcp", "127.0.0.1", 22, map->stat);
    tunnels().add(chan);
    recordEnds();
    EXPECT_EQ(portmap().openChannel(kDevice.substr(1), chan), "设备号不对");
    EXPECT_FALSE(chan->live);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(chan->parts, 0);
}

TEST_F(PortMapTest, DeveloperSwitchesAndWhereTheServiceIsOffered) {
    struct Case {
        std::optional<std::string> retry, capsOff;
        bool dev, loginWindow;
        std::string os;
        int64_t wantRetry;
        bool wantEnabled;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, false, "Linux test", 10000, true},
        {"50", "hevc1", true, false, "Linux test", 200, true},
        {"abc", std::nullopt, true, false, "Linux test", 10000, true},
        {"9999999", "x,portmap", true, false, "Linux test", 600000, false},
        {"+2500", std::nullopt, true, false, "Linux test", 2500, true},
        {"300", "portmap", false, false, "Linux test", 10000, true},
        {std::nullopt, std::nullopt, true, true, "Linux test", 10000, false},
        {std::nullopt, std::nullopt, true, false, "iOS 17.2", 10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry.value_or("-") + " " + c.capsOff.value_or("-") + " " + c.os);
        ScopedEnv retry("QXVELL_PORTMAP_RETRY_MS", c.retry);
        ScopedEnv off("QXVELL_CAPS_OFF", c.capsOff);
        platform->configure([&](auto& a) { a.osVersionText = c.os; });
        agent().stop();
        make(c.loginWindow, c.dev);
#ifdef QXVELL_DEV
        EXPECT_EQ(portmap().retryMs, c.wantRetry);
        EXPECT_EQ(portmap().enabled, c.wantEnabled);
#endif
        const auto caps = JSON::strings(Obj::object({{"c", host->router()->capabilities()}}), "c");
        EXPECT_EQ(std::find(caps.begin(), caps.end(), "portmap") != caps.end(), portmap().enabled);
        const size_t workers = host->workers().count();
        portmap().start();
        EXPECT_EQ(host->workers().count(), workers + (portmap().enabled ? 1 : 0));
        EXPECT_EQ(locked([&] { return portmap().started; }), portmap().enabled);
        portmap().stop();
    }
}

}  // namespace
}  // namespace qxvell::test
