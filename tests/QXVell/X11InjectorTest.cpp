// The injector's record handling against a recording sink: no X server, a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "QXVell/input/X11Injector.h"
#include "QXVell/input/X11KeyMap.h"
#include "QXVellCore/foundation/Data.h"
#include "support/InputRecords.h"
#include "support/RecordingInjectSink.h"

namespace qxvell {
namespace {

using Posted = test::RecordingInjectSink::Posted;

using test::cat;
using test::rec;

// The recording sink leaves keycodes 200..219 empty: the injector takes all of them.
constexpr int kScratch = 20;
static_assert(kScratch <= X11Injector::kScratchKeycodes);

class X11InjectorTest : public ::testing::Test {
protected:
    X11InjectorTest() {
        injector = std::make_unique<X11Injector>(std::make_unique<test::SharedInjectSink>(sink));
        monitor.platformId = 2;
    }
    void apply(const Bytes& b) { injector->apply(b, monitor); }
    std::vector<Posted> take() {
        auto out = sink->posted;
        sink->posted.clear();
        return out;
    }
    static std::vector<Posted> only(const std::vector<Posted>& all, char what) {
        std::vector<Posted> out;
        for (const Posted& p : all)
            if (p.what == what) out.push_back(Posted{p.what, p.a, p.b, 0});
        return out;
    }

    std::shared_ptr<test::RecordingInjectSink> sink = std::make_shared<test::RecordingInjectSink>();
    std::unique_ptr<X11Injector> injector;
    MonitorInfo monitor;
};

TEST(X11KeyMapTest, KeysymsOfKeys) {
    struct Case {
        uint32_t vk, scan;
        bool ext;
        uint32_t keysym;
    } cases[] = {
        {65, 0, false, 'a'},         {90, 0, false, 'z'},     {48, 0, false, '0'},    {16, 54, false, 0xffe2},
        {16, 42, false, 0xffe1},     {17, 0, true, 0xffe4},   {17, 0, false, 0xffe3}, {18, 0, true, 0xffea},
        {13, 0, true, 0xff8d},       {13, 0, false, 0xff0d},  {91, 0, false, 0xffeb}, {92, 0, false, 0xffec},
        {124, 0, false, 0xffca},     {131, 0, false, 0xffd1}, {19, 0, false, 0xff13}, {44, 0, false, 0xff61},
        {144, 0, false, 0xff7f},     {96, 0, false, 0xffb0},  {226, 0, false, '<'},   {173, 0, false, 0x1008ff12},
        {179, 0, false, 0x1008ff14}, {178, 0, false, 0},      {7, 0, false, 0},       {93, 0, false, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(X11KeyMap::keysym(c.vk, c.scan, c.ext), c.keysym) << c.vk;
    EXPECT_EQ(X11KeyMap::textKeysym(0xE9), 0xE9u);
    EXPECT_EQ(X11KeyMap::textKeysym(0x20AC), 0x010020ACu);
    EXPECT_EQ(X11KeyMap::textKeysym(0x1F600), 0x0101F600u);
    // Control characters: the four with a key become it, the rest and DEL are dropped.
    const std::pair<uint32_t, uint32_t> controls[] = {{0x0A, 0xff0d}, {0x0D, 0xff0d}, {0x09, 0xff09}, {0x08, 0xff08},
                                                      {0x00, 0},      {0x01, 0},      {0x1B, 0},      {0x1F, 0},
                                                      {0x7F, 0},      {0x20, 0x20}};
    for (const auto& [cp, keysym] : controls) EXPECT_EQ(X11KeyMap::textKeysym(cp), keysym) << cp;
}

TEST_F(X11InjectorTest, TwentyFiveBytesInjectTwoRecords) {
    Bytes b = cat({rec(1, 1, 65), rec(1, 0, 65)});
    b.push_back(1);
    apply(b);
    EXPECT_EQ(only(take(), 'k'), (std::vector<Posted>{{'k', 38, 1, 0}, {'k', 38, 0, 0}}));
    EXPECT_EQ(sink->flushes, 1);
}

TEST_F(X11InjectorTest, HeldKeysRepeatAsReleasePressAndUnheldReleasesPostNothing) {
    apply(
        cat({rec(1, 1, 65), rec(1, 1, 65), rec(1, 0, 66), rec(1, 1, 16), rec(1, 1, 16), rec(1, 0, 65), rec(1, 0, 16)}));
    EXPECT_EQ(
        only(take(), 'k'),
        (std::vector<Posted>{
            {'k', 38, 1, 0}, {'k', 38, 0, 0}, {'k', 38, 1, 0}, {'k', 50, 1, 0}, {'k', 38, 0, 0}, {'k', 50, 0, 0}}));
}

TEST_F(X11InjectorTest, CapsLockFollowsTheViewer) {
    // Down with the viewer's Caps Lock on while the host's is off: lock first, then the key.
    apply(rec(1, 0x0D, 65));
    auto p = take();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], (Posted{'c', 1, 0, 0}));
    EXPECT_EQ(p[1], (Posted{'k', 38, 1, 0}));
    // Caps Lock itself carrying the state is never a key; in line already, nothing at all.
    apply(cat({rec(1, 0x0D, 20), rec(1, 0x0C, 20)}));
    EXPECT_TRUE(take().empty());
    apply(rec(1, 0x05, 20));
    EXPECT_EQ(take(), (std::vector<Posted>{{'c', 0, 0, 0}}));
    // A plain Caps Lock press toggles through the lock, never as a key.
    apply(cat({rec(1, 0x01, 20), rec(1, 0x00, 20)}));
    EXPECT_EQ(take(), (std::vector<Posted>{{'c', 1, 0, 0}}));
}

TEST_F(X11InjectorTest, UnmappedKeysGoOnAScratchKeycodeUntilReleased) {
    apply(rec(1, 1, 124));  // F13
    auto p = take();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].what, 'r');
    const int64_t code = p[0].a;
    EXPECT_GE(code, 200);
    EXPECT_EQ(p[0].b, 0xffca);
    EXPECT_EQ(p[1], (Posted{'k', code, 1, 0}));
    // While F13 is held its keycode is not taken for text, even after every other one was used.
    sink->clock += 1000;
    Bytes text;
    for (uint16_t c = 0x100; c < 0x100 + 2 * kScratch; ++c) text = cat({text, rec(9, 0, c)});
    apply(text);
    for (const Posted& q : take()) {
        if (q.what == 'r' || q.what == 'k') {
            EXPECT_NE(q.a, code);
        }
    }
    apply(rec(1, 0, 124));
    EXPECT_EQ(take(), (std::vector<Posted>{{'k', code, 0, sink->clock}}));
}

TEST_F(X11InjectorTest, TextPairsSurrogatesAndWaitsBeforeReusingAKeycode) {
    apply(cat({rec(9, 0, 0xE9), rec(9, 0, 0xDE00), rec(9, 0, 0xD83D), rec(9, 0, 0xDE00)}));
    auto p = take();
    std::vector<int64_t> keysyms;
    for (const Posted& q : p)
        if (q.what == 'r') keysyms.push_back(q.b);
    EXPECT_EQ(keysyms, (std::vector<int64_t>{0xE9, 0x0101F600}));

    // More different characters than scratch keycodes: the first past them waits until 200 ms
    // after the first keycode's use, and so on.
    sink->clock = 10000;
    constexpr int kCount = 2 * kScratch + 10;
    Bytes text;
    for (uint16_t c = 0; c < kCount; ++c) text = cat({text, rec(9, 0, static_cast<uint16_t>(0x400 + c))});
    apply(text);
    p = take();
    std::vector<Posted> remaps = only(p, 'r');
    ASSERT_EQ(remaps.size(), size_t(kCount));
    std::vector<int64_t> at;
    for (const Posted& q : p)
        if (q.what == 'r') at.push_back(q.at);
    EXPECT_EQ(at[kScratch - 1], 10000);
    EXPECT_EQ(at[kScratch], 10000 + X11Injector::kScratchReuseMs);
    EXPECT_EQ(at[2 * kScratch], 10000 + 2 * X11Injector::kScratchReuseMs);
    for (size_t i = 0; i < remaps.size(); ++i) EXPECT_EQ(remaps[i].b, 0x01000400 + static_cast<int64_t>(i));
    // Typing the last one again reuses its keycode without remapping.
    apply(rec(9, 0, 0x400 + kCount - 1));
    EXPECT_TRUE(only(take(), 'r').empty());
}

// What a client that reads the map as it stands at each press sees typed: a key's first level, or
// its second while a Shift is down.
std::vector<int64_t> keysymsTypedBy(const std::vector<Posted>& posted) {
    const test::RecordingInjectSink fresh;
    std::map<int64_t, std::pair<int64_t, int64_t>> levels;
    for (const auto& [code, ks] : fresh.map) levels[code] = {ks, ks};
    for (const auto& [code, ks] : fresh.shifted) levels[code].second = ks;
    int shifts = 0;
    std::vector<int64_t> out;
    for (const Posted& p : posted) {
        if (p.what == 'r') levels[p.a] = {p.b, p.b};
        if (p.what == '2') levels[p.a].second = p.b;
        if (p.what != 'k') continue;
        if (p.a == 50 || p.a == 62) {
            shifts += p.b ? 1 : -1;
        } else if (p.b) {
            out.push_back(shifts > 0 ? levels[p.a].second : levels[p.a].first);
        }
    }
    return out;
}

std::vector<Posted> shiftHeldBefore(int64_t shift, const std::vector<Posted>& posted) {
    std::vector<Posted> out{{'k', shift, 1, 0}};
    out.insert(out.end(), posted.begin(), posted.end());
    return out;
}

Bytes textForKeysyms(const std::vector<int64_t>& keysyms) {
    Bytes out;
    for (int64_t ks : keysyms) out = cat({out, rec(9, 0, static_cast<uint16_t>(ks >= 0x01000000 ? ks - 0x01000000 : ks))});
    return out;
}

TEST_F(X11InjectorTest, DistinctCharactersGoTwoToAKeycodeAndABatchChangesTheMapOnce) {
    // More distinct characters without a case than the keycodes' two levels hold: a batch puts as
    // many as fit on the keycodes in one change, the later half on the second levels; the next
    // batch waits until the keycodes' last use is the reuse time old.
    sink->clock = 10000;
    std::vector<int64_t> cjk;
    for (int i = 0; i < 2 * kScratch + 6; ++i) cjk.push_back(0x01004E00 + i);
    apply(textForKeysyms(cjk));
    auto p = take();
    EXPECT_EQ(keysymsTypedBy(p), cjk);
    EXPECT_EQ(sink->mapCalls, 2);
    std::vector<int64_t> at;
    for (const Posted& q : p)
        if (q.what == 'r') at.push_back(q.at);
    ASSERT_EQ(at.size(), size_t(kScratch + 3));
    EXPECT_EQ(at[kScratch - 1], 10000);
    EXPECT_EQ(at[kScratch], 10000 + X11Injector::kScratchReuseMs);
    EXPECT_EQ(only(p, '2').size(), size_t(kScratch + 3));
    // The Shift went down once for each character of a second level, and nothing is left down.
    EXPECT_EQ(std::count(p.begin(), p.end(), Posted{'k', 50, 1, 10000}), kScratch);
    EXPECT_TRUE(sink->keysDown.empty());

    // Letters with a case get a keycode of their own (a pair would be a key Caps Lock turns over),
    // host keys and characters already on a keycode are typed where they are, in the text's order.
    sink->clock += 1000;
    const std::vector<int64_t> mixed = {0xE9, 0x01004E00 + 7, 'a', 0xC9, 0x01007000, 0x01004E00 + 7, 'B', 0x01007001};
    apply(textForKeysyms(mixed));
    const auto first = p;
    p = take();
    std::vector<Posted> both = first;
    both.insert(both.end(), p.begin(), p.end());
    std::vector<int64_t> all = cjk;
    all.insert(all.end(), mixed.begin(), mixed.end());
    EXPECT_EQ(keysymsTypedBy(both), all);
    EXPECT_EQ(sink->mapCalls, 3);
    for (const Posted& q : p)
        if (q.what == '2') EXPECT_NE(q.b, 0xC9);
    EXPECT_TRUE(sink->keysDown.empty());
}

TEST_F(X11InjectorTest, MessagesChangeTheMapInBurstsTheReuseTimeApart) {
    // Two characters of one message go on the map in one change; the next message's characters
    // wait until clients have read it, a character already on a keycode does not.
    sink->clock = 5000;
    apply(textForKeysyms({0x01004E16, 0x0100754C}));
    EXPECT_EQ(sink->mapCalls, 1);
    apply(textForKeysyms({0x0100754C, 0x01004E00}));
    apply(rec(1, 1, 124));  // F13, on a scratch keycode of its own
    apply(rec(1, 0, 124));
    const auto p = take();
    EXPECT_EQ(sink->mapCalls, 3);
    std::vector<int64_t> at;
    for (const Posted& q : p)
        if (q.what == 'r') at.push_back(q.at);
    EXPECT_EQ(at, (std::vector<int64_t>{5000, 5000 + X11Injector::kScratchReuseMs, 5000 + 2 * X11Injector::kScratchReuseMs}));
    EXPECT_EQ(keysymsTypedBy(p), (std::vector<int64_t>{0x01004E16, 0x0100754C, 0x0100754C, 0x01004E00, 0xffca}));
}

TEST_F(X11InjectorTest, WakingLateFromAWaitMakesTheNextWaitLonger) {
    // The clients that read the map are starved as the injector is: 30 ms late, the wait grows by
    // 4 x 30 ms, and the next burst waits as long.
    class Late : public test::SharedInjectSink {
    public:
        using SharedInjectSink::SharedInjectSink;
        void sleepUntil(int64_t ms) override { SharedInjectSink::sleepUntil(ms + 30); }
    };
    X11Injector inj(std::make_unique<Late>(sink));
    std::vector<int64_t> cjk;
    for (int i = 0; i < 4 * kScratch + 1; ++i) cjk.push_back(0x01004E00 + i);
    inj.apply(textForKeysyms(cjk), monitor);
    std::vector<int64_t> at;
    for (const Posted& q : sink->posted)
        if (q.what == 'r' && (at.empty() || at.back() != q.at)) at.push_back(q.at);
    const int64_t reuse = X11Injector::kScratchReuseMs;
    const int64_t longer = reuse + X11Injector::kLateFactor * 30 + 30;
    EXPECT_EQ(at, (std::vector<int64_t>{0, longer, 2 * longer}));
    EXPECT_EQ(keysymsTypedBy(sink->posted), cjk);
}

TEST_F(X11InjectorTest, AClientThatAnswersPingsSetsThePaceAndNoKeycodeChangesBeforeItHandledItsPress) {
    // After a burst's keys the injector pings the client that takes them; its answer says it has
    // handled them (and read the burst's change): the next burst goes at once, on every keycode.
    // A client that takes part but never answers is given kPingWaitMs once, then the reuse time
    // is the guess again, as for a client that does not take part.
    class Checked : public test::SharedInjectSink {
    public:
        Checked(std::shared_ptr<test::RecordingInjectSink> to) : SharedInjectSink(to), to_(std::move(to)) {}
        void key(uint32_t keycode, bool down) override {
            if (down) pressed[keycode] = {++calls, now()};
            SharedInjectSink::key(keycode, down);
        }
        uint64_t ping() override {
            const uint64_t token = SharedInjectSink::ping();
            if (token != 0) pings[token] = ++calls;
            return token;
        }
        void mapKeycodes(const std::vector<KeyMapping>& mappings) override {
            for (const KeyMapping& m : mappings) {
                const auto it = pressed.find(m.keycode);
                if (!checking || it == pressed.end()) continue;
                const bool waited = now() >= it->second.second + X11Injector::kScratchReuseMs;
                const bool answered = std::any_of(pings.begin(), pings.end(), [&](const auto& p) {
                    return p.second > it->second.first && to_->answered(p.first);
                });
                EXPECT_TRUE(waited || answered) << "keycode " << m.keycode << " changed before its press was handled";
            }
            widest = std::max(widest, mappings.size());
            SharedInjectSink::mapKeycodes(mappings);
        }
        std::map<uint32_t, std::pair<uint64_t, int64_t>> pressed;  // keycode -> (call, time) of its last press
        std::map<uint64_t, uint64_t> pings;                        // token -> call
        uint64_t calls = 0;
        bool checking = true;  // not the emptying at the end
        size_t widest = 0;

    private:
        std::shared_ptr<test::RecordingInjectSink> to_;
    };
    constexpr int64_t kNever = 1000000000;
    const int64_t reuse = X11Injector::kScratchReuseMs;
    struct Case {
        const char* what;
        std::optional<int64_t> pongAfterMs;
        std::vector<int64_t> burstsAt;
    } cases[] = {
        {"answers in 3 ms", 3, {0, 3, 6, 9, 12, 15}},
        {"takes part, never answers", kNever, {0, InjectSink::kPingWaitMs, InjectSink::kPingWaitMs + reuse,
                                               InjectSink::kPingWaitMs + 2 * reuse, InjectSink::kPingWaitMs + 3 * reuse,
                                               InjectSink::kPingWaitMs + 4 * reuse}},
        {"takes no part", std::nullopt, {0, reuse, 2 * reuse, 3 * reuse, 4 * reuse, 5 * reuse}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto shared = std::make_shared<test::RecordingInjectSink>();
        shared->pongAfterMs = c.pongAfterMs;
        auto checked = std::make_unique<Checked>(shared);
        Checked* raw = checked.get();
        X11Injector inj(std::move(checked));
        // Six bursts' worth: two characters on each keycode each time.
        std::vector<int64_t> cjk;
        for (int i = 0; i < 12 * kScratch; ++i) cjk.push_back(0x01004E00 + i);
        inj.apply(textForKeysyms(cjk), monitor);
        EXPECT_EQ(keysymsTypedBy(shared->posted), cjk);
        EXPECT_EQ(shared->changedAt, c.burstsAt);
        EXPECT_EQ(raw->widest, size_t(kScratch));
        EXPECT_TRUE(shared->keysDown.empty());
        raw->checking = false;
    }
}

TEST_F(X11InjectorTest, AShiftSomeoneHoldsKeepsEveryCharacterOnBothLevels) {
    // The viewer holds Shift: it is not lifted, and each character goes on both levels of a keycode.
    apply(rec(1, 1, 16));
    sink->levelsNow.shift = true;
    take();
    const std::vector<int64_t> cjk = {0x01004E16, 0x0100754C, 0x01004E00};
    apply(textForKeysyms(cjk));
    const auto p = take();
    EXPECT_TRUE(only(p, '2').empty());
    EXPECT_EQ(only(p, 'r').size(), 3u);
    EXPECT_EQ(sink->mapCalls, 1);
    for (const Posted& q : p) EXPECT_NE(q.a, 50) << q.what;
    EXPECT_EQ(keysymsTypedBy(shiftHeldBefore(50, p)), cjk);
    EXPECT_EQ(sink->keysDown, (std::set<uint32_t>{50}));

    // Typed again once Shift is up, a character on the first level of a two-level keycode is not
    // pressed while another Shift is down: it goes on a keycode of its own.
    apply(rec(1, 0, 16));
    take();
    sink->levelsNow.shift = false;
    sink->clock += 1000;
    apply(textForKeysyms({0x01005000, 0x01005001}));
    const auto pair = take();
    EXPECT_EQ(only(pair, '2').size(), 1u);
    sink->levelsNow.shift = true;
    apply(textForKeysyms({0x01005000, 0x01005001}));
    const auto again = take();
    std::vector<Posted> both = pair;
    both.push_back({'k', 62, 1, 0});
    both.insert(both.end(), again.begin(), again.end());
    EXPECT_EQ(keysymsTypedBy(both), (std::vector<int64_t>{0x01005000, 0x01005001, 0x01005000, 0x01005001}));
    EXPECT_EQ(only(again, 'r').size(), 1u);
}

TEST_F(X11InjectorTest, PointerMovesMapToTheMonitorAndStopAtTheEdges) {
    apply(rec(2, 0, 0, 32768, 32768));
    EXPECT_EQ(take(), (std::vector<Posted>{{'m', 2880, 540, 0}}));
    monitor.platformId = 99;  // unknown: the main monitor
    apply(rec(2, 0, 0, 65535, 0));
    EXPECT_EQ(take(), (std::vector<Posted>{{'m', 1919, 0, 0}}));
    sink->clock += 100;
    sink->pointerAt = {3830, 500};
    apply(cat({rec(3, 0, 0, 100, 0), rec(3, 0, 0, 5, 1000), rec(3, 0, 0, 0, 0)}));
    EXPECT_EQ(take(), (std::vector<Posted>{{'m', 3839, 500, 100}, {'m', 3839, 1079, 100}}));
}

TEST_F(X11InjectorTest, ButtonsMapToXNumbersAndAHeldButtonIsNotPressedAgain) {
    apply(cat({rec(4, 1, 0), rec(4, 1, 1), rec(4, 1, 2), rec(4, 1, 3), rec(4, 1, 4), rec(4, 1, 0), rec(4, 1, 5),
               rec(4, 0, 0), rec(4, 0, 0)}));
    EXPECT_EQ(take(),
              (std::vector<Posted>{
                  {'b', 1, 1, 0}, {'b', 3, 1, 0}, {'b', 2, 1, 0}, {'b', 8, 1, 0}, {'b', 9, 1, 0}, {'b', 1, 0, 0}}));
}

TEST_F(X11InjectorTest, WheelTurnsIntoClicks) {
    struct Case {
        int64_t pct;
        uint8_t kind;
        std::vector<int32_t> amounts;
        uint32_t button;
        size_t clicks;
    } cases[] = {
        {100, 5, {240}, 4, 2},     {100, 5, {-120}, 5, 1},    {100, 6, {120}, 7, 1},
        {100, 6, {-240}, 6, 2},    {100, 5, {40, 40}, 0, 0},  {100, 5, {40, 40, 40}, 4, 1},
        {50, 5, {120}, 0, 0},      {50, 5, {120, 120}, 4, 1}, {100, 5, {120 * 1000}, 4, X11Injector::kMaxWheelClicks},
        {100, 5, {1, 1, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        auto s = std::make_unique<test::RecordingInjectSink>();
        auto* raw = s.get();
        X11Injector inj(std::move(s));
        inj.setWheelSpeed(c.pct);
        for (int32_t a : c.amounts) inj.apply(rec(c.kind, 0, 0, a), monitor);
        const auto b = only(raw->posted, 'b');
        ASSERT_EQ(b.size(), 2 * c.clicks) << c.pct << " " << c.amounts.size();
        for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], (Posted{'b', c.button, i % 2 == 0, 0}));
    }
}

TEST_F(X11InjectorTest, ReleaseEverythingInOrder) {
    apply(cat({rec(1, 1, 16), rec(1, 1, 65), rec(1, 1, 173), rec(4, 1, 2), rec(4, 1, 0), rec(1, 1, 124)}));
    take();
    apply(rec(7, 0, 0));
    const auto p = take();
    ASSERT_EQ(p.size(), 6u);
    // Keys (F13 on its scratch keycode, "a"), the media key, buttons in ascending order, Shift last.
    EXPECT_EQ(p[2], (Posted{'k', 121, 0, 0}));
    EXPECT_EQ(p[3], (Posted{'b', 1, 0, 0}));
    EXPECT_EQ(p[4], (Posted{'b', 2, 0, 0}));
    EXPECT_EQ(p[5], (Posted{'k', 50, 0, 0}));
    EXPECT_TRUE(sink->keysDown.empty());
    EXPECT_TRUE(sink->buttonsDown.empty());
    EXPECT_TRUE(injector->holdsNothing());
}

TEST_F(X11InjectorTest, WithoutAConnectionRecordsAreDroppedAndItTriesAgainLater) {
    sink->available = false;
    apply(rec(1, 1, 65));
    EXPECT_TRUE(sink->posted.empty());
    sink->available = true;
    sink->clock += 1999;
    apply(rec(1, 1, 65));
    EXPECT_TRUE(sink->posted.empty());
    sink->clock += 1;
    apply(rec(1, 1, 66));
    EXPECT_EQ(take(), (std::vector<Posted>{{'k', 39, 1, 2000}}));
    // A lost connection is noticed at once; what it held is gone with it.
    sink->connected = false;
    sink->available = false;
    apply(rec(1, 0, 66));
    EXPECT_TRUE(sink->posted.empty());
}

TEST_F(X11InjectorTest, WheelSpeedIsClamped) {
    injector->setWheelSpeed(10);
    EXPECT_EQ(injector->wheelSpeed(), 20);
    injector->setWheelSpeed(1000);
    EXPECT_EQ(injector->wheelSpeed(), 300);
    injector->modifyWheelSpeed([](int64_t& v) { v -= 500; });
    EXPECT_EQ(injector->wheelSpeed(), 20);
}

TEST_F(X11InjectorTest, HeldKeysDoNotRepeatOnTheServerAndGetTheirRepeatBack) {
    sink->noRepeat = {50};  // the host's Shift never repeats
    apply(cat({rec(1, 1, 65), rec(1, 1, 16)}));
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{38, 50}));
    // The viewer's own repeat goes through; the server's stays off.
    apply(rec(1, 1, 65));
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{38, 50}));
    apply(cat({rec(1, 0, 65), rec(1, 0, 16)}));
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{50}));
    // Whichever way control ends, the host's settings are back as they were.
    const Bytes hold = cat({rec(1, 1, 66), rec(1, 1, 173), rec(1, 1, 124)});
    apply(hold);
    EXPECT_EQ(sink->noRepeat.size(), 4u);
    apply(rec(7, 0, 0));
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{50}));
    apply(hold);
    injector->releaseAll();
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{50}));
    apply(hold);
    injector.reset();
    EXPECT_EQ(sink->noRepeat, (std::set<uint32_t>{50}));
}

TEST_F(X11InjectorTest, TextTypesOnTheHostsKeysWithTheShiftItNeeds) {
    using L = InjectSink::Levels;
    constexpr int64_t S = 50;  // Shift_L
    struct Case {
        const char* what;
        L levels;
        std::u16string text;
        std::vector<Posted> keys;  // 'r' when it goes on a scratch keycode
    } cases[] = {
        {"plain", L{}, u"aA1!",
         {{'k', 38, 1, 0}, {'k', 38, 0, 0}, {'k', S, 1, 0}, {'k', 38, 1, 0}, {'k', 38, 0, 0}, {'k', S, 0, 0},
          {'k', 10, 1, 0}, {'k', 10, 0, 0}, {'k', S, 1, 0}, {'k', 10, 1, 0}, {'k', 10, 0, 0}, {'k', S, 0, 0}}},
        {"caps lock turns letters over only", L{false, true, false}, u"aA1",
         {{'k', S, 1, 0}, {'k', 38, 1, 0}, {'k', 38, 0, 0}, {'k', S, 0, 0}, {'k', 38, 1, 0}, {'k', 38, 0, 0},
          {'k', 10, 1, 0}, {'k', 10, 0, 0}}},
        {"shift held elsewhere", L{true, false, false}, u"Aa",
         {{'k', 38, 1, 0}, {'k', 38, 0, 0}, {'r', 200, 'a', 0}, {'k', 200, 1, 0}, {'k', 200, 0, 0}}},
        {"another level or group", L{false, false, true}, u"a", {{'r', 200, 'a', 0}, {'k', 200, 1, 0}, {'k', 200, 0, 0}}},
        {"line ends, tabs, backspace; other controls dropped", L{}, u"\t\r\n\n\b\x01\x7f",
         {{'k', 23, 1, 0}, {'k', 23, 0, 0}, {'k', 36, 1, 0}, {'k', 36, 0, 0}, {'k', 36, 1, 0}, {'k', 36, 0, 0},
          {'k', 22, 1, 0}, {'k', 22, 0, 0}}},
    };
    for (const Case& c : cases) {
        auto s = std::make_unique<test::RecordingInjectSink>();
        auto* raw = s.get();
        raw->levelsNow = c.levels;
        X11Injector inj(std::move(s));
        Bytes text;
        for (char16_t u : c.text) text = cat({text, rec(9, 0, static_cast<uint16_t>(u))});
        inj.apply(text, monitor);
        std::vector<Posted> got;
        for (const Posted& p : raw->posted) got.push_back(Posted{p.what, p.a, p.b, 0});
        EXPECT_EQ(got, c.keys) << c.what;
        // The keyboard's levels are read once for the whole run of text.
        EXPECT_LE(raw->levelReads, 1) << c.what;
        EXPECT_TRUE(raw->keysDown.empty()) << c.what;
    }
    // A key the viewer holds is not pressed again for text: its character takes a scratch keycode.
    apply(cat({rec(1, 1, 65), rec(9, 0, 'a')}));
    EXPECT_EQ(only(take(), 'r'), (std::vector<Posted>{{'r', 200, 'a', 0}}));
}

TEST_F(X11InjectorTest, WaitingForAScratchKeycodeLeavesTheLockFree) {
    // The sink's clock moves on only when the injector waits for a keycode; meanwhile another
    // thread must get through.
    class Probe : public test::SharedInjectSink {
    public:
        using SharedInjectSink::SharedInjectSink;
        X11Injector* injector = nullptr;
        int through = 0, waits = 0;
        void sleepUntil(int64_t ms) override {
            ++waits;
            auto other = std::async(std::launch::async, [this] { return injector->wheelSpeed(); });
            if (other.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++through;
            SharedInjectSink::sleepUntil(ms);
        }
    };
    auto probe = std::make_unique<Probe>(sink);
    Probe* raw = probe.get();
    X11Injector inj(std::move(probe));
    raw->injector = &inj;
    Bytes text;
    for (uint16_t c = 0; c < 2 * kScratch + 1; ++c)
        text = cat({text, rec(9, 0, static_cast<uint16_t>(0x400 + c))});
    inj.apply(text, monitor);
    EXPECT_EQ(raw->waits, 2);
    EXPECT_EQ(raw->through, raw->waits);
    EXPECT_EQ(only(sink->posted, 'r').size(), 2 * kScratch + 1u);
}

TEST_F(X11InjectorTest, TheEndReleasesAndEmptiesScratchKeycodes) {
    apply(cat({rec(1, 1, 65), rec(9, 0, 0xE9)}));
    const int64_t scratch = only(take(), 'r').at(0).a;
    injector.reset();
    EXPECT_EQ(take(), (std::vector<Posted>{{'k', 38, 0, 0}, {'r', scratch, 0, 0}}));
    EXPECT_TRUE(sink->ours.empty());
}

}  // namespace
}  // namespace qxvell
