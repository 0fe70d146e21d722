// Dialing a registered LAN host over loopback: the proof it chooses, what it stores after success,
// the host's refusals and what they clear, a host that moved, and the parked-link rules.
#include <future>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "connect/LanResponder.h"
#include "support/LoopbackTcp.h"

namespace qxvell::test {
namespace {

using LanDialTest = LanPairFixture;

// The two ends carry bytes to each other.
void expectConnected(ByteStream& mine, ByteStream& theirs) {
    ASSERT_TRUE(mine.write(Data::view("ping")));
    const auto got = theirs.readExactly(4, 5000);
    ASSERT_TRUE(got);
    EXPECT_EQ(Data::string(*got), "ping");
}

TEST_F(LanDialTest, UnregisteredIdFailsAtOnceWithoutTraffic) {
    for (const char* mode : {"view", "file"}) {
        const LanDirect::LanDial dial = a->lan().dial(std::string(32, 'c'), mode);
        EXPECT_FALSE(dial.ok);
        EXPECT_EQ(dial.text, "没有这台设备");
        EXPECT_TRUE(dial.halt);
    }
    // A registered host that is not open for direct dialing is no different.
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[bId] = LanDirect::Peer{"Desk", "127.0.0.1", responder->port(), bCode, "", "", false, false};
    }
    EXPECT_EQ(a->lan().dial(bId, "view").text, "没有这台设备");
    EXPECT_EQ(responder->connections(), 0);
    EXPECT_EQ(responder->discoveryRequests(), 0);
}

TEST_F(LanDialTest, CodeFirstThenTheIssuedCredential) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, false), "");
    const LanDirect::LanDial first = a->lan().dial(bId, "view");
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_TRUE(responder->waitHandled(1, 10000));
    auto paired = responder->paired();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(first.sid, paired[0].accepted.sid);
    EXPECT_TRUE(LanDirect::isLowerHex(first.sid, 16));
    EXPECT_EQ(first.c2a, paired[0].accepted.c2a);
    EXPECT_EQ(first.a2c, paired[0].accepted.a2c);
    EXPECT_EQ(paired[0].accepted.mode, "view");
    expectConnected(*first.stream, *paired[0].stream);

    LanDirect::Peer peer = peerOf(*a, bId);
    EXPECT_EQ(peer.kid, paired[0].accepted.kid);
    EXPECT_TRUE(LanDirect::isLowerHex(peer.cred, 64));
    EXPECT_FALSE(a->lan().isKnown(bId)) << "not remembered: the credential lives in memory only";
    EXPECT_NE(logText().find("[局域网] 直连上了 Desk（view）"), std::string::npos);

    const LanDirect::LanDial second = a->lan().dial(bId, "file");
    ASSERT_TRUE(second.ok) << second.text;
    ASSERT_TRUE(responder->waitHandled(2, 10000));
    paired = responder->paired();
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[1].accepted.kid, peer.kid) << "the credential, not the code";
    EXPECT_EQ(paired[1].accepted.mode, "file");
    EXPECT_NE(second.sid, first.sid);
    EXPECT_EQ(peerOf(*a, bId).cred, peer.cred);
}

TEST_F(LanDialTest, RememberedCredentialOutlivesARestart) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, true), "");
    const LanDirect::LanDial first = a->lan().dial(bId, "view");
    ASSERT_TRUE(first.ok) << first.text;
    const auto known = knownOf(*a, bId);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->tcp, responder->port());
    EXPECT_EQ(known->name, "Desk");
    EXPECT_EQ(a->lan().openCredential(known->cred, LanDirect::knownContext(bId, known->kid)), peerOf(*a, bId).cred);
    EXPECT_EQ(a->platform->eventsNamed("lan").size(), 1u);
    first.stream->close();

    // A again on the same data folder: no peers, the known entry gives address and proof.
    a->host.reset();
    a = &make("a", std::string(32, '1'), "Laptop");
    a->lan().setInterfaces({});
    a->lan().setScanTargetsForTesting(std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(a->lan().dial(bId, "view").text, "没有这台设备");
    ASSERT_EQ(a->lan().validateConnect(bId, "", false), "");
    const LanDirect::LanDial again = a->lan().dial(bId, "view");
    ASSERT_TRUE(again.ok) << again.text;
    ASSERT_TRUE(responder->waitHandled(2, 10000));
    EXPECT_EQ(responder->paired()[1].accepted.kid, known->kid);
}

TEST_F(LanDialTest, WrongCodeIsClearedAndNamesTheTriesLeft) {
    seeB();
    const std::string wrong = bCode == "22222222" ? "33333333" : "22222222";
    ASSERT_EQ(a->lan().validateConnect(bId, wrong, false), "");
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    EXPECT_FALSE(dial.ok);
    EXPECT_EQ(dial.text, "连接码不对（还能试 4 次）");
    EXPECT_TRUE(dial.halt);
    // B's owner learns which machine guessed.
    const auto log = FileIO::read(Log::path());
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(Data::string(*log).find("[局域网] 有人用不对的连接码来连（还能错 4 次），来自 127.0.0.1"), std::string::npos);
    EXPECT_TRUE(peerOf(*a, bId).code.empty());
    const LanDirect::LanDial next = a->lan().dial(bId, "view");
    EXPECT_EQ(next.text, "要输对方屏幕上的局域网连接码");
    EXPECT_TRUE(next.halt);
    EXPECT_EQ(responder->paired().size(), 0u) << "no proof, no handshake";
}

// On a starved machine a code derivation takes longer than a handshake read's own wait. Each side
// derives while the other does, and a read that waits for the other's derivation is given what a
// derivation takes here: the host's answer still arrives, so a wrong code is named as one (not
// "can't reach", which would dial again and spend another try) and the right one pairs.
TEST_F(LanDialTest, DerivationsSlowerThanTheReadWaitStillEndInTheHostsAnswer) {
    constexpr int64_t kReadMs = 200;
    for (LanNode* node : {a, b}) {
        node->lan().handshakeReadMs = kReadMs;
        node->lan().beforeCodeDerivation.set([] { sleepMs(5 * kReadMs); });
    }
    seeB();
    const std::string wrong = bCode == "22222222" ? "33333333" : "22222222";
    ASSERT_EQ(a->lan().validateConnect(bId, wrong, false), "");
    const LanDirect::LanDial refused = a->lan().dial(bId, "view");
    EXPECT_EQ(refused.text, "连接码不对（还能试 4 次）");
    EXPECT_TRUE(refused.halt);

    ASSERT_EQ(a->lan().validateConnect(bId, bCode, false), "");
    const LanDirect::LanDial dialled = a->lan().dial(bId, "view");
    ASSERT_TRUE(dialled.ok) << dialled.text;
    ASSERT_TRUE(responder->waitHandled(2, 10000));
    const auto paired = responder->paired();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(dialled.c2a, paired[0].accepted.c2a);
    expectConnected(*dialled.stream, *paired[0].stream);
}

// The waits still end: a host that does not answer the proof (its derivation stalls here) is given
// up on after the read's wait and the controller's own derivation, and the dial may be tried again.
// The host finds the controller gone once it gets to the proof: that attempt spends no try of a
// wrong code and issues no credential.
TEST_F(LanDialTest, AHostThatDoesNotAnswerTheProofIsGivenUpOnAndTheAttemptCostsNothing) {
    a->lan().handshakeReadMs = 200;
    seeB();
    const std::string wrong = bCode == "22222222" ? "33333333" : "22222222";
    int handled = 0;
    for (const std::string& code : {wrong, bCode}) {
        SCOPED_TRACE(code == bCode ? "right code" : "wrong code");
        std::promise<void> release;
        b->lan().beforeCodeDerivation.set([released = release.get_future().share()] { released.wait(); });
        ASSERT_EQ(a->lan().validateConnect(bId, code, false), "");
        const LanDirect::LanDial stalled = a->lan().dial(bId, "view");
        release.set_value();
        EXPECT_FALSE(stalled.ok);
        EXPECT_EQ(stalled.text, "连不上这台电脑");
        EXPECT_FALSE(stalled.halt);
        EXPECT_EQ(peerOf(*a, bId).code, code) << "kept for the next dial";
        ASSERT_TRUE(responder->waitHandled(++handled, 60000));
        EXPECT_TRUE(responder->paired().empty());
        {
            std::lock_guard<std::mutex> guard(b->lan().lock);
            EXPECT_TRUE(b->lan().ephemeral.empty()) << "a credential for a controller that left";
        }

        b->lan().beforeCodeDerivation.set(nullptr);
        const LanDirect::LanDial again = a->lan().dial(bId, "view");
        ++handled;
        if (code == wrong) {
            EXPECT_EQ(again.text, "连接码不对（还能试 4 次）");
        } else {
            EXPECT_TRUE(again.ok) << again.text;
        }
    }
}

TEST_F(LanDialTest, RevokedControllerLosesCredentialAndCode) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, true), "");
    ASSERT_TRUE(a->lan().dial(bId, "view").ok);
    const std::string kid = peerOf(*a, bId).kid;
    b->lan().revoke(kid);

    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    EXPECT_FALSE(dial.ok);
    EXPECT_EQ(dial.text, "对方断开了你的连接");
    EXPECT_TRUE(dial.halt);
    const LanDirect::Peer peer = peerOf(*a, bId);
    EXPECT_TRUE(peer.kid.empty());
    EXPECT_TRUE(peer.cred.empty());
    EXPECT_TRUE(peer.code.empty());
    EXPECT_FALSE(a->lan().isKnown(bId));
}

TEST_F(LanDialTest, ForgottenCredentialFallsBackToTheCode) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, false), "");
    ASSERT_TRUE(a->lan().dial(bId, "view").ok);
    const std::string oldKid = peerOf(*a, bId).kid;
    {
        // B restarted: its memory of this controller is gone.
        std::lock_guard<std::mutex> guard(b->lan().lock);
        b->lan().ephemeral.clear();
    }
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    ASSERT_TRUE(dial.ok) << dial.text;
    ASSERT_TRUE(responder->waitHandled(3, 10000));
    const auto paired = responder->paired();
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(responder->connections(), 3);
    EXPECT_EQ(paired[1].accepted.sid, dial.sid) << "the retry keeps the session id";
    EXPECT_NE(paired[1].accepted.kid, oldKid);
    EXPECT_EQ(peerOf(*a, bId).kid, paired[1].accepted.kid);

    // Without a code left, the refusal ends the dial and the credential is gone.
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[bId].code.clear();
    }
    {
        std::lock_guard<std::mutex> guard(b->lan().lock);
        b->lan().ephemeral.clear();
    }
    const LanDirect::LanDial refused = a->lan().dial(bId, "view");
    EXPECT_EQ(refused.text, "要重新输对方屏幕上的局域网连接码");
    EXPECT_TRUE(refused.halt);
    EXPECT_FALSE(a->lan().hasCredential(bId));
}

TEST_F(LanDialTest, BusyHostKeepsTheCode) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, false), "");
    responder->refuseBusy();
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    EXPECT_EQ(dial.text, "对方连着的人太多了");
    EXPECT_FALSE(dial.halt);
    EXPECT_EQ(peerOf(*a, bId).code, bCode);
}

TEST_F(LanDialTest, HostThatMovedIsFoundByARescan) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, true), "");
    ASSERT_TRUE(a->lan().dial(bId, "view").ok);
    const int moved = deadPort();
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[bId].tcp = moved;
        a->lan().known[bId].tcp = moved;
    }
    const LanDirect::LanDial dial = a->lan().dial(bId, "view");
    ASSERT_TRUE(dial.ok) << dial.text;
    EXPECT_GE(responder->discoveryRequests(), 1);
    EXPECT_EQ(peerOf(*a, bId).tcp, responder->port());
    EXPECT_EQ(knownOf(*a, bId)->tcp, responder->port());

    // Nobody answers the rescan: the host is out of reach, and the viewer may try again.
    responder->closeListener();
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[bId].tcp = moved;
    }
    a->lan().setScanTargetsForTesting(std::vector<std::string>{});
    const LanDirect::LanDial lost = a->lan().dial(bId, "view");
    EXPECT_EQ(lost.text, "连不上这台电脑（它还在这个局域网里吗）");
    EXPECT_FALSE(lost.halt);
}

TEST_F(LanDialTest, ParkedLinkServesOnlyAFreshViewDial) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, false), "");
    auto park = [&](int64_t age) {
        auto [mine, theirs] = loopbackTcpPair();
        EXPECT_TRUE(mine && theirs);
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().parked[bId] = LanDirect::Parked{mine, "00112233445566ff", Bytes(32, 1), Bytes(32, 2), Clock::ms() - age};
        return std::make_pair(std::shared_ptr<ByteStream>(mine), theirs);
    };

    auto [fresh, freshFar] = park(2500);
    const LanDirect::LanDial file = a->lan().dial(bId, "file");
    ASSERT_TRUE(file.ok) << file.text;
    EXPECT_NE(file.stream, fresh) << "a file session never takes a parked link";
    EXPECT_FALSE(fresh->isClosed());
    {
        // The file dial's handshake took its time: the parked link is made 2500 ms old again.
        std::lock_guard<std::mutex> guard(a->lan().lock);
        ASSERT_EQ(a->lan().parked.count(bId), 1u);
        a->lan().parked[bId].at = Clock::ms() - 2500;
    }
    const LanDirect::LanDial view = a->lan().dial(bId, "view");
    ASSERT_TRUE(view.ok);
    EXPECT_EQ(view.stream, fresh);
    EXPECT_EQ(view.sid, "00112233445566ff");
    EXPECT_EQ(view.c2a, Bytes(32, 1));
    EXPECT_EQ(view.a2c, Bytes(32, 2));
    EXPECT_EQ(responder->connections(), 1);

    auto [stale, staleFar] = park(3100);
    const LanDirect::LanDial redial = a->lan().dial(bId, "view");
    ASSERT_TRUE(redial.ok) << redial.text;
    EXPECT_NE(redial.stream, stale);
    EXPECT_TRUE(stale->isClosed());
    EXPECT_EQ(responder->connections(), 2);
    std::lock_guard<std::mutex> guard(a->lan().lock);
    EXPECT_TRUE(a->lan().parked.empty());
}

}  // namespace
}  // namespace qxvell::test
