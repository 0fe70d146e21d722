// Injected input as a client window on a private Xvfb (two monitors) receives it.
#include <gtest/gtest.h>
// After gtest: the X headers define names as macros.
#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "support/DesktopSession.h"
#include "support/FakeHostPlatform.h"
#include "support/InputRecords.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/TestController.h"
#include "support/X11InputRecorder.h"
#include "support/XvfbServer.h"

// Last: Xlib defines names as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qxvell {
namespace {

using Event = test::X11InputRecorder::Event;

using test::cat;
using test::rec;

Bytes key(uint16_t vk, bool down, uint8_t flags = 0, int32_t scan = 0) {
    return rec(1, static_cast<uint8_t>(flags | (down ? 1 : 0)), vk, scan);
}

Bytes press(uint16_t vk, uint8_t flags = 0, int32_t scan = 0) {
    return cat({key(vk, true, flags, scan), key(vk, false, flags, scan)});
}

struct KeyEv {
    bool down;
    uint32_t keysym;
    bool operator==(const KeyEv&) const = default;
};

std::ostream& operator<<(std::ostream& o, const KeyEv& k) {
    return o << (k.down ? "down " : "up ") << std::hex << k.keysym << std::dec;
}

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        server = test::XvfbServer::start(3840, 1080);
        ASSERT_TRUE(server) << "Xvfb did not start";
        ASSERT_TRUE(server->setMonitors({{"QXI-LEFT", 0, 0, 1920, 1080}, {"QXI-RIGHT", 1920, 0, 1920, 1080}}));
        recorder = test::X11InputRecorder::start(server->display(), 3840, 1080);
        ASSERT_TRUE(recorder);
        platform = LinuxAgentPlatform::create(server->display());
        ASSERT_TRUE(platform);
        monitors = platform->monitors();
        ASSERT_EQ(monitors.size(), 2u);
    }

    // Injects the records and then an Escape press: once the recorder has its release, everything
    // before it has arrived. Answers the events before the Escape (since the last call, or since
    // the recorder was cleared last when fresh is false).
    std::vector<Event> run(const Bytes& records, size_t monitor = 1, bool fresh = true) {
        if (fresh) recorder->clear();
        platform->inject(records, monitors[monitor]);
        platform->inject(press(27), monitors[monitor]);
        EXPECT_TRUE(recorder->waitForKeyUp(XK_Escape));
        std::vector<Event> out;
        for (const Event& e : recorder->events()) {
            if ((e.type == Event::KeyDown || e.type == Event::KeyUp) && e.keysym == XK_Escape) break;
            out.push_back(e);
        }
        return out;
    }

    static std::vector<KeyEv> keys(const std::vector<Event>& all) {
        std::vector<KeyEv> out;
        for (const Event& e : all)
            if (e.type == Event::KeyDown || e.type == Event::KeyUp) out.push_back({e.type == Event::KeyDown, e.keysym});
        return out;
    }

    static std::vector<std::pair<bool, uint32_t>> buttons(const std::vector<Event>& all) {
        std::vector<std::pair<bool, uint32_t>> out;
        for (const Event& e : all)
            if (e.type == Event::ButtonDown || e.type == Event::ButtonUp)
                out.emplace_back(e.type == Event::ButtonDown, e.button);
        return out;
    }

    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<test::X11InputRecorder> recorder;
    std::shared_ptr<LinuxAgentPlatform> platform;
    std::vector<MonitorInfo> monitors;
};

TEST_F(X11Input, KeysArriveAsTheKeysymsTheyName) {
    struct Case {
        const char* what;
        Bytes records;
        std::vector<KeyEv> expected;
    } cases[] = {
        {"a", press(65), {{true, XK_a}, {false, XK_a}}},
        {"shift scan 54", press(16, 0, 54), {{true, XK_Shift_R}, {false, XK_Shift_R}}},
        {"shift", press(16, 0, 42), {{true, XK_Shift_L}, {false, XK_Shift_L}}},
        {"extended control", press(17, 0x02), {{true, XK_Control_R}, {false, XK_Control_R}}},
        {"extended enter", press(13, 0x02), {{true, XK_KP_Enter}, {false, XK_KP_Enter}}},
        {"windows", press(91), {{true, XK_Super_L}, {false, XK_Super_L}}},
        {"mute", press(173), {{true, XF86XK_AudioMute}, {false, XF86XK_AudioMute}}},
        {"F13 on a scratch keycode", press(124), {{true, XK_F13}, {false, XK_F13}}},
        {"stop, 7, an unheld key-up", cat({press(178), press(7), key(66, false)}), {}},
        {"a held a again",
         cat({key(65, true), key(65, true), key(65, false)}),
         {{true, XK_a}, {false, XK_a}, {true, XK_a}, {false, XK_a}}},
    };
    for (const Case& c : cases) {
        const auto events = run(c.records);
        EXPECT_EQ(keys(events), c.expected) << c.what;
        // A key goes up on the keycode it went down on.
        std::map<uint32_t, int> down;
        for (const Event& e : events)
            if (e.type == Event::KeyDown || e.type == Event::KeyUp)
                down[e.keycode] += e.type == Event::KeyDown ? 1 : -1;
        for (const auto& [code, n] : down) EXPECT_EQ(n, 0) << c.what << " keycode " << code;
    }
    EXPECT_FALSE(recorder->anyKeyDown());
}

TEST_F(X11Input, CapsLockFollowsTheViewerThroughTheLockNotAKey) {
    ASSERT_FALSE(recorder->capsLocked());
    auto events = run(cat({key(65, true, 0x0C), key(65, false, 0x0C)}));
    ASSERT_EQ(keys(events), (std::vector<KeyEv>{{true, XK_A}, {false, XK_A}}));
    EXPECT_TRUE(events.front().state & LockMask);
    EXPECT_TRUE(recorder->capsLocked());
    events = run(key(20, true, 0x04));
    EXPECT_TRUE(keys(events).empty());
    EXPECT_FALSE(recorder->capsLocked());
    events = run(press(20));
    EXPECT_TRUE(keys(events).empty());
    EXPECT_TRUE(recorder->capsLocked());
    run(press(20));
}

TEST_F(X11Input, TextArrivesAsTypedCharacters) {
    // Without the Shift that types a keycode's second level.
    const auto keys = [](const std::vector<Event>& all) {
        std::vector<KeyEv> out;
        for (const KeyEv& k : X11Input::keys(all))
            if (k.keysym != XK_Shift_L) out.push_back(k);
        return out;
    };
    auto events =
        run(cat({rec(9, 0, 0xE9), rec(9, 0, 0x20AC), rec(9, 0, 0xD83D), rec(9, 0, 0xDE00), rec(9, 0, 0xDE00)}));
    EXPECT_EQ(keys(events), (std::vector<KeyEv>{{true, 0xE9},
                                                {false, 0xE9},
                                                {true, 0x010020AC},
                                                {false, 0x010020AC},
                                                {true, 0x0101F600},
                                                {false, 0x0101F600}}));
    // Distinct characters no key types, several times as many as the server has empty keycodes:
    // every scratch keycode is changed again while the text runs, and each arrives in order.
    Bytes text;
    std::vector<KeyEv> expected;
    for (uint16_t i = 0; i < 80; ++i) {
        text = cat({text, rec(9, 0, static_cast<uint16_t>(0x4E00 + i))});
        expected.push_back({true, 0x01004E00u + i});
        expected.push_back({false, 0x01004E00u + i});
    }
    EXPECT_EQ(keys(run(text)), expected);
}

// Distinct characters no key types, several batches' worth (each batch puts two characters on each
// empty keycode, the second typed with Shift): an Xlib client that reads the map through the
// keyboard extension and one that reads it through the core protocol type every one, in order,
// whether or not the host's user holds Control or Shift, and what the user holds stays held.
TEST_F(X11Input, ALongTextOfDistinctCharactersArrivesInOrderAndTheUsersModifiersStayHeld) {
    Display* user = XOpenDisplay(server->display().c_str());
    ASSERT_TRUE(user);
    struct Case {
        const char* what;
        KeySym held;
    } cases[] = {{"nothing held", NoSymbol}, {"Control held", XK_Control_L}, {"Shift held", XK_Shift_L}};
    uint16_t next = 0x4E00;
    // A client that answers pings sets the pace; one that does not is given the reuse time, and
    // one that says it answers and never does, a second for the first ping.
    using Pings = test::X11InputRecorder::Pings;
    for (const auto& [core, pings] : {std::pair{false, Pings::NotTaken}, {true, Pings::NotTaken}, {false, Pings::Answered},
                                      {true, Pings::Answered}, {false, Pings::Ignored}}) {
        recorder.reset();
        recorder = test::X11InputRecorder::start(server->display(), 3840, 1080, core, pings);
        ASSERT_TRUE(recorder);
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (core ? ", core client" : ", keyboard-extension client") +
                                     (pings == Pings::Answered ? ", answers pings"
                                      : pings == Pings::Ignored ? ", never answers pings"
                                                                : "");
            const KeyCode held = c.held != NoSymbol ? XKeysymToKeycode(user, c.held) : 0;
            if (held != 0) {
                XTestFakeKeyEvent(user, held, True, CurrentTime);
                XSync(user, False);
            }
            // As a viewer sends a paste: 60 characters a message, three bursts of keycodes.
            Bytes text;
            std::vector<uint32_t> expected;
            for (int i = 0; i < 100; ++i, ++next) {
                text = cat({text, rec(9, 0, next)});
                expected.push_back(0x01000000u + next);
            }
            recorder->clear();
            for (size_t at = 0; at < text.size(); at += 60 * 12)
                platform->inject(ByteView(text).subspan(at, std::min<size_t>(60 * 12, text.size() - at)), monitors[1]);
            const auto events = run({}, 1, false);
            std::vector<uint32_t> typed;
            std::string presses;  // keysym/keycode/state of every press, to tell what went wrong
            for (const Event& e : events) {
                if (e.type == Event::KeyDown && e.keysym != XK_Shift_L && e.keycode != held) {
                    typed.push_back(e.keysym);
                    presses += " " + std::to_string(e.keysym - 0x01000000u) + "/" + std::to_string(e.keycode) + "/" +
                               std::to_string(e.state);
                }
                if (held != 0) EXPECT_FALSE(e.type == Event::KeyUp && e.keycode == held) << what;
            }
            EXPECT_EQ(typed, expected) << what << ":" << presses;
            if (held != 0) {
                char down[32] = {};
                XQueryKeymap(user, down);
                EXPECT_TRUE(down[held / 8] & (1 << (held % 8))) << what;
                XTestFakeKeyEvent(user, held, False, CurrentTime);
                XSync(user, False);
            }
        }
        EXPECT_EQ(recorder->pongs() > 0, pings == Pings::Answered);
    }
    XCloseDisplay(user);
    EXPECT_FALSE(recorder->anyKeyDown());
}

// The same in a GTK application, which reads the map again as it translates the first key after a
// change: every character arrives, in order, with the Control the host's user holds.
TEST_F(X11Input, ALongTextArrivesWholeInAGtkApplication) {
    auto window = test::ChildProcess::start({QXVELL_KEY_WINDOW, "keys"},
                                            {"DISPLAY=" + server->display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}, "", true);
    ASSERT_TRUE(window);
    ASSERT_EQ(window->readLine(30000), std::optional<std::string>("ready"));
    Display* user = XOpenDisplay(server->display().c_str());
    ASSERT_TRUE(user);
    const KeyCode control = XKeysymToKeycode(user, XK_Control_L);
    XTestFakeKeyEvent(user, control, True, CurrentTime);
    XSync(user, False);
    constexpr int kCount = 240;
    Bytes text;
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
        text = cat({text, rec(9, 0, static_cast<uint16_t>(0x6000 + i))});
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", 0x01006000 + i);
        expected.push_back(std::string(hex) + " held");
    }
    for (size_t at = 0; at < text.size(); at += 60 * 12)
        platform->inject(ByteView(text).subspan(at, std::min<size_t>(60 * 12, text.size() - at)), monitors[1]);
    std::vector<std::string> typed;
    while (typed.size() < expected.size()) {
        const auto line = window->readLine(60000);
        if (!line) break;
        const unsigned long keyval = std::strtoul(line->c_str(), nullptr, 16);
        if (keyval >= XK_Shift_L && keyval <= XK_Hyper_R) continue;  // the Shift of a second level
        typed.push_back(*line);
    }
    EXPECT_EQ(typed, expected);
    char down[32] = {};
    XQueryKeymap(user, down);
    EXPECT_TRUE(down[control / 8] & (1 << (control % 8)));
    XTestFakeKeyEvent(user, control, False, CurrentTime);
    XCloseDisplay(user);
    window->stop();
}

// Two characters no key types in one message, as a viewer's input method commits a word, message
// after message: none is lost or mistyped. (An Xlib client that is still reading the map for one
// change when the next arrives forgets the next and types nothing for its keycode.)
TEST_F(X11Input, TwoCharactersInOneMessageBothArriveEveryTime) {
    uint16_t next = 0x5000;
    std::vector<uint32_t> expected;
    recorder->clear();
    for (int round = 0; round < 40; ++round, next += 2) {
        platform->inject(cat({rec(9, 0, next), rec(9, 0, static_cast<uint16_t>(next + 1))}), monitors[1]);
        expected.push_back(0x01000000u + next);
        expected.push_back(0x01000000u + next + 1);
    }
    std::vector<uint32_t> typed;
    std::string lost;
    for (const Event& e : run({}, 1, false)) {
        if (e.type == Event::KeyDown && e.keysym != XK_Shift_L) typed.push_back(e.keysym);
        if (e.type == Event::KeyDown && e.keysym == 0) lost += " " + std::to_string(e.keycode) + "/" + std::to_string(e.state);
    }
    EXPECT_EQ(typed, expected) << "typed as nothing (keycode/state):" << lost;
}

TEST_F(X11Input, TextTypesOnTheHostsKeysAndControlCharactersAsKeys) {
    const auto typed = [this](std::u16string text) {
        Bytes records;
        for (char16_t u : text) records = cat({records, rec(9, 0, static_cast<uint16_t>(u))});
        std::vector<uint32_t> out;
        for (const KeyEv& k : keys(run(records)))
            if (k.down && k.keysym != XK_Shift_L) out.push_back(k.keysym);
        return out;
    };
    EXPECT_EQ(typed(u"a\tb\n"), (std::vector<uint32_t>{XK_a, XK_Tab, XK_b, XK_Return}));
    EXPECT_EQ(typed(u"Hi, you!\r\n\b\x01\x7f"), (std::vector<uint32_t>{XK_H, XK_i, XK_comma, XK_space, XK_y, XK_o, XK_u,
                                                                     XK_exclam, XK_Return, XK_BackSpace}));
    // Caps Lock on the host turns letter keys over; the text still arrives as written.
    run(press(20));
    ASSERT_TRUE(recorder->capsLocked());
    EXPECT_EQ(typed(u"aB1"), (std::vector<uint32_t>{XK_a, XK_B, XK_1}));
    run(press(20));
    EXPECT_FALSE(recorder->anyKeyDown());
}

TEST_F(X11Input, AHeldKeyIsPressedOnceAndTheHostsRepeatComesBack) {
    const std::string before = recorder->repeatSettings();
    ASSERT_TRUE(recorder->repeats(38)) << before;  // "a" repeats on this server
    recorder->clear();
    platform->inject(key(65, true), monitors[1]);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Event>& all) { return !all.empty(); }));
    EXPECT_FALSE(recorder->repeats(38));
    // A stalled network: the key-up comes 1.5 s later, past the server's repeat delay.
    sleepMs(1500);
    const auto events = run(key(65, false), 1, false);
    EXPECT_EQ(keys(events), (std::vector<KeyEv>{{true, XK_a}, {false, XK_a}}));
    EXPECT_EQ(recorder->repeatSettings(), before);

    // Control ending with keys still down, or the program going, hands the settings back too.
    for (int way = 0; way < 2; ++way) {
        run(cat({key(65, true), key(16, true), key(81, true)}));
        EXPECT_NE(recorder->repeatSettings(), before);
        if (way == 0) {
            platform->releaseHeldKeys();
            run({});
        } else {
            platform.reset();  // its connection closes after the server took everything
        }
        EXPECT_EQ(recorder->repeatSettings(), before) << way;
        EXPECT_FALSE(recorder->anyKeyDown()) << way;
    }
}

TEST_F(X11Input, PointerMovesButtonsAndEdges) {
    auto events = run(rec(2, 0, 0, 32768, 32768));
    ASSERT_FALSE(events.empty());
    EXPECT_NEAR(events.back().x, 2880, 1);
    EXPECT_NEAR(events.back().y, 540, 1);
    events = run(cat({rec(2, 0, 0, 65000, 32768), rec(3, 0, 0, 500, 0), rec(3, 0, 0, 0, 5000)}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().x, 3839);
    EXPECT_EQ(events.back().y, 1079);

    events = run(cat({rec(4, 1, 0), rec(4, 1, 1), rec(4, 1, 2), rec(4, 1, 3), rec(4, 1, 4), rec(4, 1, 0), rec(4, 0, 0),
                      rec(4, 0, 1), rec(4, 0, 2), rec(4, 0, 3), rec(4, 0, 4), rec(4, 0, 4)}));
    using B = std::pair<bool, uint32_t>;
    EXPECT_EQ(buttons(events), (std::vector<B>{{true, 1},
                                               {true, 3},
                                               {true, 2},
                                               {true, 8},
                                               {true, 9},
                                               {false, 1},
                                               {false, 3},
                                               {false, 2},
                                               {false, 8},
                                               {false, 9}}));
}

TEST_F(X11Input, WheelAmountsBecomeClicks) {
    using B = std::pair<bool, uint32_t>;
    const auto clicks = [](uint32_t b, int n) {
        std::vector<B> out;
        for (int i = 0; i < n; ++i) {
            out.emplace_back(true, b);
            out.emplace_back(false, b);
        }
        return out;
    };
    EXPECT_EQ(buttons(run(rec(5, 0, 0, 240))), clicks(4, 2));
    EXPECT_EQ(buttons(run(rec(5, 0, 0, -120))), clicks(5, 1));
    EXPECT_EQ(buttons(run(rec(6, 0, 0, 120))), clicks(7, 1));
    EXPECT_EQ(buttons(run(cat({rec(5, 0, 0, 40), rec(5, 0, 0, 40), rec(5, 0, 0, 40)}))), clicks(4, 1));
    platform->setWheelSpeed(50);
    EXPECT_EQ(buttons(run(rec(5, 0, 0, 120))), clicks(4, 0));
    EXPECT_EQ(buttons(run(rec(5, 0, 0, 120))), clicks(4, 1));
}

TEST_F(X11Input, EverythingHeldIsReleased) {
    const Bytes hold = cat({key(16, true), key(65, true), rec(4, 1, 0), rec(4, 1, 2), rec(2, 0, 0, 100, 100)});
    for (int way = 0; way < 3; ++way) {
        run(hold);
        EXPECT_TRUE(recorder->anyKeyDown());
        EXPECT_NE(recorder->buttonMask(), 0u);
        if (way == 0) {
            run(rec(7, 0, 0));
        } else if (way == 1) {
            platform->releaseHeldKeys();
            run({});
        } else {
            platform.reset();
        }
        EXPECT_FALSE(recorder->anyKeyDown()) << way;
        EXPECT_EQ(recorder->buttonMask(), 0u) << way;
    }
}

TEST_F(X11Input, WheelSpeedIsClampedAndALostServerLogsOnce) {
    platform->setWheelSpeed(10);
    EXPECT_EQ(platform->wheelSpeed(), 20);
    platform->setWheelSpeed(1000);
    EXPECT_EQ(platform->wheelSpeed(), 300);

    run(press(65));
    test::TempDir dir;
    Log::setPath((dir / "log.txt").string());
    recorder.reset();
    server->kill();
    // Until the loss is logged (a hang guard), then past the connection check's cache, so that a
    // second try to reconnect fails too.
    const auto lost = [&] { return test::readFile(dir / "log.txt").find("键鼠丢掉") != std::string::npos; };
    for (const int64_t guard = Clock::ms() + 60000; !lost() && Clock::ms() < guard;) {
        platform->inject(press(65), monitors[1]);
        sleepMs(50);
    }
    const int64_t end = Clock::ms() + 2600;
    while (Clock::ms() < end) {
        platform->inject(press(65), monitors[1]);
        sleepMs(50);
    }
    const std::string log = test::readFile(dir / "log.txt");
    Log::resetForTesting();
    // Another test's X server may take the freed display number meanwhile and be connected to (its
    // own line); only the loss is counted.
    size_t lines = 0;
    for (size_t at = log.find("键鼠丢掉"); at != std::string::npos; at = log.find("键鼠丢掉", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("[被控] X 显示断了：键鼠丢掉"), std::string::npos) << log;
}

TEST_F(X11Input, AViewersInputMessageReachesTheWindow) {
    const std::string repeatBefore = recorder->repeatSettings();
    test::TempDir data;
    auto hostPlatform = std::make_shared<test::FakeHostPlatform>();
    hostPlatform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", data / "app-ui", "", "", "1.0"), hostPlatform,
                                 platform);
    host->agent()->running = true;  // serves a session without the listeners
    const std::string sid = "0123456789abcdef";
    const SessionKeys keys = test::TestController::keysFor(sid);
    {
        auto session = std::make_shared<AgentSession>(sid, std::string(32, 'a'), "view", keys.agentToController,
                                                      keys.controllerToAgent);
        std::lock_guard<std::mutex> guard(host->agent()->lock);
        host->agent()->sessions.push_back(session);
    }
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    std::shared_ptr<ByteStream> served = accepted;
    std::weak_ptr<Agent> weak = host->agent();
    NamedThread serve("test-serve", [weak, served] {
        if (auto a = weak.lock()) a->serveSession(served, "relay");
    });
    {
        test::TestController controller(dialled, keys);
        ASSERT_TRUE(controller.hello(sid));
        ASSERT_TRUE(controller.send(Msg::ping, Bytes{7}));
        ASSERT_TRUE(controller.nextOfKind(Msg::pong, 10000));
        // A press of "q" and an absolute move that names the second display (code 2).
        ASSERT_TRUE(controller.send(Msg::input, cat({press(81), rec(2, 0, 2, 32768, 32768)})));
        EXPECT_TRUE(recorder->waitFor([](const std::vector<Event>& all) {
            bool key = false, moved = false;
            for (const Event& e : all) {
                key = key || (e.type == Event::KeyUp && e.keysym == XK_q);
                moved = moved || (e.type == Event::Motion && std::abs(e.x - 2880) <= 1 && std::abs(e.y - 540) <= 1);
            }
            return key && moved;
        }));
        // The viewer goes away holding "w": the key comes up and the host's repeat is as it was.
        ASSERT_TRUE(controller.send(Msg::input, key(87, true)));
        EXPECT_TRUE(recorder->waitFor([](const std::vector<Event>& all) {
            return !all.empty() && all.back().type == Event::KeyDown && all.back().keysym == XK_w;
        }));
        EXPECT_NE(recorder->repeatSettings(), repeatBefore);
        controller.close();
    }
    EXPECT_TRUE(recorder->waitFor([](const std::vector<Event>& all) {
        return !all.empty() && all.back().type == Event::KeyUp && all.back().keysym == XK_w;
    }));
    // The repeat comes back before the release.
    EXPECT_EQ(recorder->repeatSettings(), repeatBefore);
    host->agent()->stop();
    serve.join();
    host.reset();
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
