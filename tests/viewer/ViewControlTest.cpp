// The viewer's input path and its control, option and guest operations, on sessions whose send
// queues the tests read directly.
#include <algorithm>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellServices/Services.h"
#include "ViewerFixture.h"

namespace qxvell::test {
namespace {

using Obj = JSON::Value;
using Strings = std::vector<std::string>;

Bytes record(uint8_t kind, uint8_t flags = 0, uint16_t code = 0) {
    Bytes out(12, 0);
    out[0] = kind;
    out[1] = flags;
    out[2] = uint8_t(code >> 8);
    out[3] = uint8_t(code);
    return out;
}
Bytes keyDown(uint16_t code) { return record(1, 1, code); }
Bytes keyUp(uint16_t code) { return record(1, 0, code); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes withKind(uint8_t kind, const Bytes& body) {
    Bytes out{kind};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> drain(ViewSession& session) {
    std::vector<Bytes> out;
    while (auto item = session.queue->tryPop()) out.push_back(*item);
    return out;
}

class ViewControlTest : public ViewerFixture {
protected:
    // A live session with its own send queue and a welcome listing the capabilities.
    std::shared_ptr<ViewSession> live(const std::string& peer, Strings caps = {}, int64_t aux = -1,
                                      size_t capacity = SendQueue::defaultCapacity) {
        auto session = put(peer, "view", aux);
        Obj list = Obj::array();
        for (const auto& cap : caps) list.push(cap);
        session->welcome.set(Obj::object({{"caps", list}}));
        session->queue = std::make_shared<SendQueue>(capacity);
        session->state = ViewSession::State::live;
        return session;
    }
    size_t journalCount(const std::string& entryStart) {
        const auto entries = journalOf(*host).entries();
        return size_t(std::count_if(entries.begin(), entries.end(),
                                    [&](const std::string& e) { return e.starts_with(entryStart); }));
    }
};

TEST_F(ViewControlTest, ControlledListSendsOneFlagEachAndReleasesWhatLeavesIt) {
    make();
    auto b = live(kDeviceB);
    auto c = live(kDeviceC);
    auto blocked = live("dddddddddddddddddddddddddddddddd");
    blocked->controlBlocked.set(true);

    viewer().applyControlPeers({kDeviceB, kDeviceC, blocked->peer});
    EXPECT_EQ(viewer().primary, kDeviceB);
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{{Msg::control, 1}}));
    EXPECT_EQ(drain(*c), (std::vector<Bytes>{{Msg::control, 1}}));
    EXPECT_FALSE(blocked->controlled);
    EXPECT_TRUE(drain(*blocked).empty());

    viewer().applyControlPeers({kDeviceB, kDeviceC, blocked->peer});
    EXPECT_TRUE(drain(*b).empty());
    EXPECT_TRUE(drain(*c).empty());

    viewer().applyControlPeers({kDeviceC});
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{withKind(Msg::input, record(7)), {Msg::control, 0}}));
    EXPECT_FALSE(b->controlled);
    EXPECT_TRUE(drain(*c).empty());

    viewer().applyControlPeers({});
    EXPECT_EQ(drain(*c), (std::vector<Bytes>{withKind(Msg::input, record(7)), {Msg::control, 0}}));
    EXPECT_EQ(viewer().primary, "");
}

TEST_F(ViewControlTest, InputReachesControlledLiveSessionsWhole) {
    make();
    auto b = live(kDeviceB);
    auto aux = live(kDeviceB, {}, 1);
    auto idle = live(kDeviceC);
    b->controlled = true;
    aux->controlled = true;

    viewer().sendInput(Bytes(11, 2));
    EXPECT_TRUE(drain(*b).empty());

    const Bytes two = join({record(2), record(3)});
    viewer().sendInput(two);
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{withKind(Msg::input, two)}));
    EXPECT_EQ(drain(*aux), (std::vector<Bytes>{withKind(Msg::input, two)}));
    EXPECT_TRUE(drain(*idle).empty());

    // To one device: only its main session, and only while controlled.
    EXPECT_TRUE(viewer().sendInputTo(kDeviceB, record(2)));
    EXPECT_EQ(drain(*b).size(), 1u);
    EXPECT_TRUE(drain(*aux).empty());
    EXPECT_FALSE(viewer().sendInputTo(kDeviceC, record(2)));
    EXPECT_FALSE(viewer().sendInputTo(kDeviceB, Bytes(11, 2)));
    // By slot: controlled or not, main sessions only.
    EXPECT_TRUE(viewer().sendInputAt(idle->slot, record(2)));
    EXPECT_EQ(drain(*idle).size(), 1u);
    EXPECT_FALSE(viewer().sendInputAt(aux->slot, record(2)));

    b->controlBlocked.set(true);
    viewer().releaseAllInput();
    EXPECT_TRUE(drain(*b).empty());
    EXPECT_EQ(drain(*aux), (std::vector<Bytes>{withKind(Msg::input, record(7))}));
}

TEST_F(ViewControlTest, LockedAppLetsOnlyABareReleaseAllThrough) {
    make();
    auto b = live(kDeviceB);
    b->controlled = true;
    auto& lock = *host->appLock();
    ASSERT_TRUE(JSON::bool_(lock.handle(Obj::object({{"action", "set"}, {"password", "right1"}}), "POST"), "success",
                            false));
    lock.lockNow();
    ASSERT_TRUE(lock.isLocked());
    // Locking lets go of control; this session is controlled again as another path would leave it.
    drain(*b);
    b->controlled = true;

    viewer().sendInput(record(2));
    viewer().sendInput(join({record(7), record(2)}));
    EXPECT_TRUE(drain(*b).empty());
    viewer().releaseAllInput();
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{withKind(Msg::input, record(7))}));
    // Acknowledgements are not input.
    viewer().ackFrame(b->slot, 0x01020304);
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{{Msg::frameAck, 1, 2, 3, 4}}));
}

TEST_F(ViewControlTest, PasteShortcutPushesTheClipboardFirst) {
    struct Case {
        const char* name;
        std::vector<Bytes> batches;
        bool paste;
    };
    const std::vector<Case> cases = {
        {"ctrl and V in one batch", {join({keyDown(17), keyDown(86)})}, true},
        {"right ctrl, then V", {keyDown(163), keyDown(86)}, true},
        {"windows key and V", {keyDown(91), keyDown(86)}, true},
        {"V after ctrl was released", {join({keyDown(17), keyUp(17)}), keyDown(86)}, false},
        {"shift and insert", {keyDown(160), keyDown(45)}, true},
        {"ctrl and insert", {keyDown(17), keyDown(45)}, false},
        {"release-all clears held keys", {keyDown(17), record(7), keyDown(86)}, false},
        {"V up is no paste", {keyDown(17), keyUp(86)}, false},
        {"V alone", {keyDown(86)}, false},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = live(kDeviceB, {"clip3"});
        session->controlled = true;
        journalOf(*host).clear();
        for (const auto& batch : c.batches) viewer().sendInputTo(kDeviceB, batch);
        EXPECT_EQ(journalCount("Viewer.offerClipboard"), c.paste ? 1u : 0u);
        // Every batch still went out.
        EXPECT_EQ(drain(*session).size(), c.batches.size());
        session->wanted = false;
        session->controlled = false;
    }

    // A host with only "clip1" gets the text itself; without the setting nothing is pushed.
    platform->configure([](auto& a) { a.clipboard = ClipContent::ofText("hello"); });
    auto old = live(kDeviceC, {"clip1"});
    old->controlled = true;
    journalOf(*host).clear();
    viewer().sendInputTo(kDeviceC, join({keyDown(17), keyDown(86)}));
    EXPECT_EQ(journalCount("Viewer.sendClipText"), 1u);
    host->settings()->set("clipboard", false);
    viewer().sendInputTo(kDeviceC, join({keyDown(17), keyDown(86)}));
    EXPECT_EQ(journalCount("Viewer.sendClipText"), 1u);
}

TEST_F(ViewControlTest, FullQueueMarksOnlyInputDropped) {
    make();
    auto b = live(kDeviceB, {}, -1, 2);
    b->controlled = true;
    ASSERT_TRUE(b->queue->push(Bytes{80}));
    ASSERT_TRUE(b->queue->push(Bytes{80}));
    viewer().ackFrame(b->slot, 7);
    viewer().sendDrawControl(b->slot, 129, Bytes{});
    EXPECT_FALSE(b->dropped);
    viewer().sendInput(record(2));
    EXPECT_TRUE(b->dropped);

    auto c = live(kDeviceC);
    viewer().sendDrawControl(c->slot, 121, Bytes(3, 0));
    EXPECT_TRUE(drain(*c).empty());
}

TEST_F(ViewControlTest, TakeoverAndAudioAnswers) {
    make();
    EXPECT_EQ(JSON::string(viewer().takeover(kDeviceB), "message", ""), "还没连上这台");
    EXPECT_EQ(JSON::string(viewer().setAudio(kDeviceB, true), "message", ""), "还没连上这台");
    EXPECT_EQ(JSON::string(viewer().selectDisplay(kDeviceB, Obj::object()), "message", ""), "还没连上这台");
    EXPECT_EQ(JSON::string(viewer().installPadDriver(kDeviceB), "message", ""), "还没连上这台");

    // Listed but blocked (another device held control): takeover unblocks and controls it; a
    // host without "control2" gets the flag through the queue only.
    auto b = live(kDeviceB);
    b->controlBlocked.set(true);
    host->setControlPeers({kDeviceB}, false, std::nullopt, std::nullopt);
    EXPECT_FALSE(b->controlled);
    drain(*b);
    EXPECT_EQ(viewer().takeover(kDeviceB), Obj::object({{"success", true}}));
    EXPECT_TRUE(b->controlled);
    EXPECT_FALSE(b->controlBlocked.get());
    EXPECT_EQ(drain(*b), (std::vector<Bytes>{{Msg::control, 1}}));

    // A device not in the list is only unblocked.
    auto c = live(kDeviceC);
    c->controlBlocked.set(true);
    EXPECT_EQ(viewer().takeover(kDeviceC), Obj::object({{"success", true}}));
    EXPECT_FALSE(c->controlled);
    EXPECT_FALSE(c->controlBlocked.get());

    EXPECT_EQ(JSON::string(viewer().setAudio(kDeviceB, true), "message", ""), "对方电脑要更新到 1.4.0 才有声音");
    EXPECT_TRUE(b->audioOn);
    b->state = ViewSession::State::connecting;
    EXPECT_EQ(viewer().setAudio(kDeviceB, true), Obj::object({{"success", true}}));
}

TEST_F(ViewControlTest, VideoDiagnosticsAreEmptyOutsideDeveloperBuilds) {
    make(false);
    live(kDeviceB);
    EXPECT_EQ(viewer().videoDebug("", std::nullopt), Obj::array());
}

// Guest access against our own account service, in-process on loopback: this viewer and the
// host whose code it dials are both signed in there, the host with a password of its own.
class GuestTest : public ViewControlTest {
protected:
    void SetUp() override {
        ViewControlTest::SetUp();
        services::Services::Options options;
        options.account.admin = true;  // keeps the requests it got
        services = std::make_unique<services::Services>(options);
        ASSERT_TRUE(services->start());
        const int64_t user = services->account().createUser("Ann", "ann@example.com");
        const std::string officeToken = services->account().createDevice(user, kOffice, "Office");
        ASSERT_FALSE(officeToken.empty());
        const auto asOffice = [&](const std::string& path, const Obj& body) {
            services::ServiceRequest r;
            r.method = "POST";
            r.target = r.path = path;
            r.headers["authorization"] = "Vell " + kOffice + "." + officeToken;
            r.body = JSON::encode(body);
            return JSON::parseObject(services->account().handle(r).body).value_or(Obj());
        };
        code = JSON::string(asOffice("/api/vell/access/refresh", Obj::object({{"ttl", "1d"}})), "code", "");
        ASSERT_EQ(code.size(), 9u);
        ASSERT_TRUE(JSON::bool_(asOffice("/api/vell/access/custom", Obj::object({{"password", "password"}})), "success", false));

        // This viewer signs in under the id it will present.
        make();
        const std::string mine = host->account()->deviceId();
        host->settings()->saveAuth(services->account().createDevice(user, mine, "Mine"));
        host->stop();
        HostConfig cfg("0.1.0", services->apiBase(), true, "QXVell", data / "app-ui", "", "", "1.0");
        host = VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<RecordingJournal>());
        ASSERT_EQ(host->account()->deviceId(), mine);
        services->account().clearRecorded();
    }
    void TearDown() override {
        ViewControlTest::TearDown();
        services.reset();
    }
    // The guest-connect requests the service got, in order.
    std::vector<Obj> connectRequests() {
        std::vector<Obj> out;
        for (const auto& r : services->account().recorded()) {
            if (r.path == "/api/vell/access/connect") out.push_back(JSON::parseObject(r.body).value_or(Obj()));
        }
        return out;
    }

    const std::string kOffice = std::string(32, 'e');
    std::unique_ptr<services::Services> services;
    std::string code;
};

TEST_F(GuestTest, CodeAndPasswordAreNormalisedAndTheReplyChecked) {
    // Too short a password is refused here, without a request.
    auto reply = viewer().connectGuest(code, "abc");
    EXPECT_EQ(JSON::string(reply, "code", ""), "wrong");
    EXPECT_TRUE(connectRequests().empty());

    // The code as a person types it, the password with capitals and blanks; a key one digit
    // short in the answer stores nothing.
    const std::string typed = " " + code.substr(0, 3) + "-" + code.substr(3, 3) + " " + code.substr(6) + "\t";
    services->account().setAccessConnectFields(Obj::object({{"key", std::string(63, 'f')}}));
    reply = viewer().connectGuest(typed, "  PassWord ");
    EXPECT_EQ(JSON::string(reply, "message", ""), "服务器回的东西不对");
    EXPECT_EQ(JSON::string(reply, "code", ""), "server");
    auto sent = connectRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(JSON::string(sent[0], "code", ""), code);
    EXPECT_EQ(JSON::string(sent[0], "password", ""), "password");
    EXPECT_TRUE(viewer().guests.empty());
    services->account().setAccessConnectFields(std::nullopt);

    reply = viewer().connectGuest(code, "wrong password");
    EXPECT_EQ(reply, Obj::object({{"success", false}, {"code", "bad_password"}, {"message", "设备码或密码不对"}}));
    EXPECT_TRUE(viewer().guests.empty());

    const size_t before = platform->eventsNamed("vell-guests").size();
    reply = viewer().connectGuest(typed, "  PassWord ");
    EXPECT_EQ(reply, Obj::object({{"success", true}, {"id", kOffice}, {"name", "Office"}}));
    const Obj grant = viewer().guestGrant(kOffice).value_or(Obj());
    EXPECT_EQ(JSON::string(grant, "name", ""), "Office");
    EXPECT_EQ(JSON::string(grant, "key", "").size(), 64u);
    EXPECT_FALSE(JSON::string(grant, "grant", "").empty());
    EXPECT_EQ(JSON::string(grant, "code", ""), code);
    const int64_t expires = JSON::int_(grant, "expires_at", 0);
    EXPECT_GT(expires, 0);
    const auto events = platform->eventsNamed("vell-guests");
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload,
              Obj::array({Obj::object({{"id", kOffice}, {"name", "Office"}, {"code", code}, {"expires_at", expires}})}));
    // The password is in no record of the program.
    for (const auto& entry : journalOf(*host).entries()) EXPECT_EQ(entry.find("password\":\"password"), std::string::npos);

    // A device paired on the local network is listed after the grants and outlives clearing them.
    const std::string lanId(32, '1');
    {
        std::lock_guard<std::mutex> guard(host->lan()->lock);
        LanDirect::Peer peer;
        peer.name = "Desk";
        peer.open = true;
        host->lan()->peers[lanId] = peer;
    }
    const Obj lanRow =
        Obj::object({{"id", lanId}, {"name", "Desk"}, {"code", ""}, {"expires_at", 0}, {"lan", true}});
    EXPECT_EQ(viewer().guestList().size(), 2u);
    viewer().clearGuests();
    EXPECT_TRUE(viewer().guests.empty());
    EXPECT_EQ(platform->eventsNamed("vell-guests").back().payload, Obj::array({lanRow}));

    // Forgetting a device drops its LAN entry too.
    viewer().forgetGuest(lanId);
    EXPECT_EQ(platform->eventsNamed("vell-guests").back().payload, Obj::array());

    services->stop();
    EXPECT_EQ(JSON::string(viewer().connectGuest(code, "password"), "code", ""), "network");
}

}  // namespace
}  // namespace qxvell::test
