// Pairing at once by a typed address or by id over loopback, the typed-address reader, the probe
// reply rule, and the small helpers around registered hosts.
#include "QXVellCore/foundation/Clock.h"
#include "connect/LanResponder.h"

namespace qxvell::test {
namespace {

using Address = LanDirect::Address;

TEST(LanAddress, Parse) {
    const struct {
        const char* text;
        std::optional<Address> address;
    } cases[] = {
        {"192.168.1.20", Address{"192.168.1.20", 0}},
        {"  192.168.1.20:40000\n", Address{"192.168.1.20", 40000}},
        {"[fe80::1]:5000", Address{"fe80::1", 5000}},
        {"[::1]", Address{"::1", 0}},
        {"desk.local:65535", Address{"desk.local", 65535}},
        {"Desk-PC:080", Address{"Desk-PC", 80}},
        {"192.168.1.20:", std::nullopt},
        {"192.168.1.20:0", std::nullopt},
        {"192.168.1.20:65536", std::nullopt},
        {"192.168.1.20:123456", std::nullopt},
        {"192.168.1.20:-1", std::nullopt},
        {"192.168.1.20:8x", std::nullopt},
        {"qxvell://192.168.1.20", std::nullopt},
        {"http://192.168.1.20:80", std::nullopt},
        {"192.168. 1.20", std::nullopt},
        {"192.168.1.20\t:80", std::nullopt},
        {"192.168.1.20/path", std::nullopt},
        {"192.168.1.20:80/", std::nullopt},
        {"192.168.1.20?x=1", std::nullopt},
        {"192.168.1.20#top", std::nullopt},
        {"user@192.168.1.20", std::nullopt},
        {"user:pw@192.168.1.20:80", std::nullopt},
        {"", std::nullopt},
        {" \r\n", std::nullopt},
        {":80", std::nullopt},
        {"[]:80", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"[fe80::1]x", std::nullopt},
        {"[desk]:80", std::nullopt},
        {"fe80::1", std::nullopt},
        {"a:b:c", std::nullopt},
        {"bad<host>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LanDirect::parseAddress(c.text), c.address) << "[" << c.text << "]";
}

TEST(LanAddress, TextAndProbeReplies) {
    EXPECT_EQ(LanDirect::addressText("192.168.1.20", 0), "192.168.1.20");
    EXPECT_EQ(LanDirect::addressText("192.168.1.20", 40000), "192.168.1.20:40000");
    EXPECT_EQ(LanDirect::addressText("fe80::1", 5000), "[fe80::1]:5000");
    EXPECT_EQ(LanDirect::addressText("fe80::1", 0), "[fe80::1]");

    const std::string big = R"({"t":"lan!","tcp":4000,"pad":")" + std::string(1000, 'x') + "\"}";
    const struct {
        std::string datagram;
        const char* sender;
        const char* host;
        std::optional<int> port;
    } cases[] = {
        {R"({"t":"lan!","tcp":4000})", "192.168.1.20", "192.168.1.20", 4000},
        {R"({"t":"lan!","tcp":"4000","v":1,"id":"x"})", "192.168.1.20", "192.168.1.20", 4000},
        {R"({"t":"lan!","tcp":4000})", "192.168.1.21", "192.168.1.20", std::nullopt},
        {R"({"t":"lan!","tcp":4000})", "192.168.1.20", "desk.local", std::nullopt},
        {R"({"t":"lan?","tcp":4000})", "192.168.1.20", "192.168.1.20", std::nullopt},
        {R"({"t":"lan!","tcp":0})", "192.168.1.20", "192.168.1.20", std::nullopt},
        {R"({"t":"lan!","tcp":65536})", "192.168.1.20", "192.168.1.20", std::nullopt},
        {R"({"t":"lan!"})", "192.168.1.20", "192.168.1.20", std::nullopt},
        {R"(["lan!",4000])", "192.168.1.20", "192.168.1.20", std::nullopt},
        {"", "192.168.1.20", "192.168.1.20", std::nullopt},
        {big, "192.168.1.20", "192.168.1.20", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanDirect::probeReplyPort(Data::view(c.datagram), c.sender, c.host), c.port)
            << c.datagram.substr(0, 60) << " from " << c.sender;
    }
}

class LanAttemptTest : public LanPairFixture {
protected:
    std::string address() const { return "127.0.0.1:" + std::to_string(responder->port()); }
    std::shared_ptr<ByteStream> parkedStream(LanNode& node, const std::string& id) {
        std::lock_guard<std::mutex> guard(node.lan().lock);
        const auto it = node.lan().parked.find(id);
        return it == node.lan().parked.end() ? nullptr : it->second.stream;
    }
};

TEST_F(LanAttemptTest, TypedAddressWithCodeParksTheLink) {
    std::string typed = bCode;
    typed.insert(4, " - ");
    for (char& c : typed) c = char(std::toupper(static_cast<unsigned char>(c)));
    const LanDirect::LanAttempt attempt = a->lan().connectAddress(address(), typed, false);
    ASSERT_TRUE(attempt.ok) << attempt.reason;
    EXPECT_EQ(attempt.auth, "code");
    EXPECT_EQ(attempt.id, bId);
    EXPECT_EQ(attempt.name, "Desk");
    EXPECT_EQ(attempt.ip, "127.0.0.1");
    EXPECT_EQ(attempt.tcp, responder->port());
    EXPECT_TRUE(attempt.error.empty());
    EXPECT_EQ(attempt.left, -1);

    ASSERT_TRUE(responder->waitHandled(1, 10000));
    const auto paired = responder->paired();
    ASSERT_EQ(paired.size(), 1u);
    const auto stream = parkedStream(*a, bId);
    ASSERT_TRUE(stream);
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        const LanDirect::Parked& parked = a->lan().parked[bId];
        EXPECT_EQ(parked.sid, paired[0].accepted.sid);
        EXPECT_EQ(parked.c2a, paired[0].accepted.c2a);
        EXPECT_EQ(parked.a2c, paired[0].accepted.a2c);
    }
    const LanDirect::Peer peer = peerOf(*a, bId);
    EXPECT_TRUE(peer.open);
    EXPECT_EQ(peer.code, bCode);
    EXPECT_EQ(peer.kid, paired[0].accepted.kid);
    EXPECT_EQ(peer.tcp, responder->port());
    EXPECT_FALSE(a->lan().isKnown(bId));
    EXPECT_NE(logText().find("[局域网] 认证好了 Desk，链路先放着"), std::string::npos);

    // The parked link is what the next view dial gets.
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    ASSERT_TRUE(dial.ok);
    EXPECT_EQ(dial.stream, stream);
    EXPECT_EQ(responder->connections(), 1);
}

TEST_F(LanAttemptTest, TypedAddressChecksAndTheProbe) {
    const struct {
        std::string address, code, reason;
    } refusals[] = {
        {"http://127.0.0.1", bCode, "地址格式不对，请填写 IP 或域名[:端口]"},
        {address(), "abc", "连接码是 8 位数字和小写字母"},
        // A name cannot be probed.
        {"localhost", bCode, "要写端口（地址:端口）"},
        {address(), "", "要输对方屏幕上的局域网连接码"},
    };
    for (const auto& r : refusals) {
        const LanDirect::LanAttempt attempt = a->lan().connectAddress(r.address, r.code, false);
        EXPECT_FALSE(attempt.ok);
        EXPECT_EQ(attempt.reason, r.reason) << r.address;
        EXPECT_TRUE(attempt.stop) << r.address;
        EXPECT_TRUE(attempt.error.empty());
    }
    EXPECT_EQ(responder->connections(), 0);

    // No port typed: the host's discovery answer names it.
    const LanDirect::LanAttempt probed = a->lan().connectAddress("127.0.0.1", bCode, false);
    ASSERT_TRUE(probed.ok) << probed.reason;
    EXPECT_EQ(probed.tcp, responder->port());
    EXPECT_GE(responder->discoveryRequests(), 1);

    const int dead = deadPort();
    const LanDirect::LanAttempt unreachable = a->lan().connectAddress("127.0.0.1:" + std::to_string(dead), bCode, false);
    EXPECT_EQ(unreachable.reason, "连不上 127.0.0.1:" + std::to_string(dead));
    EXPECT_FALSE(unreachable.stop);
}

TEST_F(LanAttemptTest, RememberWithACodeOffersNoStoredCredential) {
    ASSERT_TRUE(a->lan().connectAddress(address(), bCode, false).ok);
    const std::string firstKid = peerOf(*a, bId).kid;
    ASSERT_TRUE(LanDirect::isLowerHex(firstKid, 16));
    // The registered peer's credential alone pairs when no code is typed.
    const LanDirect::LanAttempt byCred = a->lan().connectAddress(address(), "", false);
    ASSERT_TRUE(byCred.ok) << byCred.reason;
    EXPECT_EQ(byCred.auth, "cred");

    const LanDirect::LanAttempt remembered = a->lan().connectAddress(address(), bCode, true);
    ASSERT_TRUE(remembered.ok) << remembered.reason;
    EXPECT_EQ(remembered.auth, "code");
    ASSERT_TRUE(responder->waitHandled(3, 10000));
    const auto paired = responder->paired();
    ASSERT_EQ(paired.size(), 3u);
    EXPECT_EQ(paired[1].accepted.kid, firstKid);
    EXPECT_NE(paired[2].accepted.kid, firstKid);
    const auto known = knownOf(*a, bId);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->kid, paired[2].accepted.kid);
    EXPECT_EQ(a->platform->eventsNamed("lan").size(), 1u);
    // Parking the newer links closed the older ones.
    EXPECT_FALSE(paired[0].stream->readSome(16, 5000)) << "the far end saw the stream end";
}

TEST_F(LanAttemptTest, RefusedStoredCredentialRetriesOnlyWithATypedCode) {
    ASSERT_TRUE(a->lan().connectAddress(address(), bCode, false).ok);
    const auto forgetOnB = [&] {
        std::lock_guard<std::mutex> guard(b->lan().lock);
        b->lan().ephemeral.clear();
    };
    forgetOnB();
    const LanDirect::LanAttempt retried = a->lan().connectAddress(address(), bCode, false);
    ASSERT_TRUE(retried.ok) << retried.reason;
    EXPECT_EQ(retried.auth, "code");
    EXPECT_EQ(responder->connections(), 3);

    forgetOnB();
    const LanDirect::LanAttempt refused = a->lan().connectAddress(address(), "", false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "nocred");
    EXPECT_EQ(refused.reason, "要重新输对方屏幕上的局域网连接码");
    EXPECT_TRUE(refused.stop);
    EXPECT_EQ(responder->connections(), 4);
    EXPECT_FALSE(a->lan().hasCredential(bId));
}

TEST_F(LanAttemptTest, ByIdChecksAndRefusals) {
    const int port = responder->port();
    const struct {
        std::string id, ip;
        int64_t tcp;
        std::string code, error, reason;
    } checks[] = {
        {bId.substr(1), "127.0.0.1", port, bCode, "gone", "没找到这台设备，先扫描一下"},
        {bId, "localhost", port, bCode, "gone", "没找到这台设备，先扫描一下"},
        {bId, "127.0.0.1", 0, bCode, "gone", "没找到这台设备，先扫描一下"},
        {bId, "127.0.0.1", 65536, bCode, "gone", "没找到这台设备，先扫描一下"},
        {bId, "127.0.0.1", port, "abc", "badcode", "连接码是 8 位数字和小写字母"},
        {bId, "127.0.0.1", port, "", "needcode", "要输对方屏幕上的局域网连接码"},
    };
    for (const auto& c : checks) {
        const LanDirect::LanAttempt attempt = a->lan().connectById(c.id, "Desk", c.ip, c.tcp, c.code, false, true);
        EXPECT_EQ(attempt.error, c.error) << c.ip << " " << c.tcp;
        EXPECT_EQ(attempt.reason, c.reason);
        EXPECT_TRUE(attempt.stop);
    }
    EXPECT_EQ(responder->connections(), 0);

    const std::string wrong = bCode == "22222222" ? "33333333" : "22222222";
    const LanDirect::LanAttempt wrongCode = a->lan().connectById(bId, "Desk", "127.0.0.1", port, wrong, false, true);
    EXPECT_EQ(wrongCode.error, "code");
    EXPECT_EQ(wrongCode.left, 4);
    EXPECT_EQ(wrongCode.wait, -1);
    EXPECT_TRUE(wrongCode.stop);

    // Another host answers at the address: the handshake's own check fails it.
    const LanDirect::LanAttempt stranger =
        a->lan().connectById(std::string(32, 'c'), "Desk", "127.0.0.1", port, bCode, false, true);
    EXPECT_EQ(stranger.error, "proto");
    EXPECT_EQ(stranger.reason, "对方回的东西不对");

    responder->refuseBusy();
    const LanDirect::LanAttempt busy = a->lan().connectById(bId, "Desk", "127.0.0.1", port, bCode, false, true);
    EXPECT_EQ(busy.error, "busy");
    EXPECT_EQ(busy.reason, "对方连着的人太多了");
    EXPECT_FALSE(busy.stop);
}

TEST_F(LanAttemptTest, ByIdRescansOpensThePeerAndLaterUsesTheStoredCredential) {
    const LanDirect::LanAttempt first = a->lan().connectById(bId, "Desk", "127.0.0.1", deadPort(), bCode, true, true);
    ASSERT_TRUE(first.ok) << first.reason;
    EXPECT_EQ(first.auth, "code");
    EXPECT_EQ(first.tcp, responder->port());
    EXPECT_GE(responder->discoveryRequests(), 1);
    EXPECT_TRUE(a->lan().peerOpen(bId));
    ASSERT_TRUE(a->lan().isKnown(bId));

    // Only the known entry is left: its credential proves, and the host is asked to remember.
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers.clear();
    }
    const LanDirect::LanAttempt again = a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), "", false, true);
    ASSERT_TRUE(again.ok) << again.reason;
    EXPECT_EQ(again.auth, "cred");
    EXPECT_TRUE(peerOf(*a, bId).remember);
    EXPECT_TRUE(a->lan().peerOpen(bId));
    const LanDirect::LanAttempt noStored = a->lan().connectById(bId, "Desk", "127.0.0.1", responder->port(), "", false, false);
    EXPECT_EQ(noStored.error, "needcode");

    // A host id nobody answers for, at an address that refuses: not on this network.
    const LanDirect::LanAttempt gone =
        a->lan().connectById(std::string(32, 'c'), "Other", "127.0.0.1", deadPort(), bCode, false, true);
    EXPECT_EQ(gone.error, "gone");
    EXPECT_EQ(gone.reason, "找不到这台电脑（不在同一个局域网，或者电脑没开局域网直连）");
    EXPECT_FALSE(gone.stop);
}

TEST_F(LanAttemptTest, RegisteredHostHelpers) {
    const std::string c(32, 'c');
    a->lan().registerPeer("C" + c.substr(1), "Nope", "10.0.0.1", 4000, bCode, true);
    a->lan().registerPeer(c, "Cabin", "10.0.0.1", 70000, " AB-CD 2345 ", true);
    LanDirect::Peer peer = peerOf(*a, c);
    EXPECT_EQ(peer.name, "Cabin");
    EXPECT_TRUE(peer.ip.empty()) << "a port out of range keeps no address";
    EXPECT_EQ(peer.code, "abcd2345");
    EXPECT_TRUE(peer.open);
    EXPECT_TRUE(peer.remember);
    a->lan().registerPeer(c, "", "10.0.0.1", 4000, "bad", false);
    peer = peerOf(*a, c);
    EXPECT_EQ(peer.name, "Cabin");
    EXPECT_EQ(peer.ip, "10.0.0.1");
    EXPECT_EQ(peer.code, "abcd2345");
    EXPECT_FALSE(peer.remember);
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        EXPECT_EQ(a->lan().peers.size(), 1u);
    }

    const std::string kid = "0123456789abcdef";
    const struct {
        std::string kid, cred;
        bool known, has;
    } proofs[] = {
        {kid, std::string(64, 'a'), false, true},
        {kid, std::string(63, 'a'), false, false},
        {"0123456789ABCDEF", std::string(64, 'a'), false, false},
        {"", "", true, true},
    };
    for (const auto& p : proofs) {
        {
            std::lock_guard<std::mutex> guard(a->lan().lock);
            a->lan().peers[c].kid = p.kid;
            a->lan().peers[c].cred = p.cred;
            a->lan().known.erase(c);
            if (p.known) a->lan().known[c] = LanDirect::Known{"Cabin", "10.0.0.1", 4000, kid, "", 1};
        }
        EXPECT_EQ(a->lan().hasCredential(c), p.has) << p.kid << " " << p.cred.size() << " " << p.known;
        EXPECT_EQ(a->lan().isKnown(c), p.known);
    }

    a->lan().forgetCredentials(c);
    peer = peerOf(*a, c);
    EXPECT_TRUE(peer.code.empty());
    EXPECT_TRUE(peer.kid.empty());
    EXPECT_FALSE(a->lan().isKnown(c));
    EXPECT_EQ(a->platform->eventsNamed("lan").size(), 1u);
    a->lan().forgetCredentials(c);
    EXPECT_EQ(a->platform->eventsNamed("lan").size(), 1u) << "nothing removed, nothing told";
}

TEST_F(LanAttemptTest, ScanForKeepsTheRowsAndTellsThePage) {
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().loadStore();
        a->lan().known[bId] = LanDirect::Known{"Desk", "127.0.0.1", 1, "0123456789abcdef", "", 1};
    }
    const auto rows = a->lan().scanFor(600);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(JSON::string(rows[0], "id", ""), bId);
    EXPECT_TRUE(JSON::bool_(rows[0], "known", false));
    const auto events = a->platform->eventsNamed("lan-scan");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, JSON::Value::object({{"scanning", false}, {"devices", JSON::Value::array({rows[0]})}}));
    std::lock_guard<std::mutex> guard(a->lan().lock);
    EXPECT_EQ(a->lan().scanRows, rows);
    EXPECT_FALSE(a->lan().scanning);
}

}  // namespace
}  // namespace qxvell::test
