// The window mask's cover filter over any property values, and the tracker's cache: when it
// refreshes, what a hidden or buried window reports, and what the privacy cover changes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "QXVell/shell/platform/MirrorWindowSet.h"
#include "QXVell/shell/platform/ScreenWindowRegistry.h"
#include "QXVell/shell/platform/WindowCovers.h"
#include "QXVell/shell/platform/X11MaskTracker.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell {
namespace {

using WindowCovers::Client;

constexpr uint32_t kPid = 4242;
const WindowCovers::Atoms kAtoms{301, 302};  // normal, hidden

Client plain() {
    Client c;
    c.viewable = true;
    c.pid = {kPid + 1};
    c.x = 10, c.y = 20, c.width = 300, c.height = 200;
    return c;
}

TEST(WindowCovers, OnlyOpaqueShownNormalWindowsOfOtherProcessesCount) {
    struct Case {
        const char* what;
        std::function<void(Client&)> change;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"another program's plain window", [](Client&) {}, true},
        {"no process named", [](Client& c) { c.pid.clear(); }, true},
        {"ours", [](Client& c) { c.pid = {kPid}; }, false},
        {"not shown", [](Client& c) { c.viewable = false; }, false},
        {"hidden by the window manager", [](Client& c) { c.states = {7, kAtoms.hidden}; }, false},
        {"a dock", [](Client& c) { c.types = {999}; }, false},
        {"normal among its types", [](Client& c) { c.types = {999, kAtoms.normal}; }, true},
        {"opacity 0.9", [](Client& c) { c.opacity = {uint32_t(0.9 * UINT32_MAX)}; }, false},
        {"opacity just below 0.95", [](Client& c) { c.opacity = {uint32_t(0.95 * UINT32_MAX) - 2}; }, false},
        {"opacity 0.95", [](Client& c) { c.opacity = {uint32_t(0.95 * UINT32_MAX) + 1}; }, true},
        {"opaque", [](Client& c) { c.opacity = {UINT32_MAX}; }, true},
        {"zero wide", [](Client& c) { c.width = 0; }, false},
        {"1×1", [](Client& c) { c.width = c.height = 1; }, true},
    };
    for (const auto& k : cases) {
        Client c = plain();
        k.change(c);
        EXPECT_EQ(WindowCovers::counts(c, kPid, kAtoms, 1), k.counts) << k.what;
    }
    // Two device pixels per point: a 1-pixel window is half a point.
    Client small = plain();
    small.width = 1;
    EXPECT_FALSE(WindowCovers::counts(small, kPid, kAtoms, 2));
}

TEST(WindowCovers, TheWindowsAboveOursFrontToBackAtMostSixtyFour) {
    EXPECT_EQ(WindowCovers::above({1, 2, 3, 4}, 2), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(WindowCovers::above({1, 2, 3, 4}, 4), std::vector<uint32_t>{});
    EXPECT_EQ(WindowCovers::above({1, 2, 3, 4}, 9), std::vector<uint32_t>{});

    std::vector<uint32_t> front;
    std::map<uint32_t, Client> clients;
    for (uint32_t id = 1; id <= 80; ++id) {
        front.push_back(id);
        Client c = plain();
        c.x = int(id);
        if (id == 3) c.pid = {kPid};
        clients[id] = c;
    }
    int reads = 0;
    const auto covers = WindowCovers::covers(
        front,
        [&](uint32_t id) -> std::optional<Client> {
            ++reads;
            if (id == 5) return std::nullopt;  // gone meanwhile
            return clients[id];
        },
        kPid, kAtoms, 2);
    ASSERT_EQ(covers.size(), WindowCovers::kMaxCovers);
    EXPECT_EQ(covers[0], (MaskRect{0.5, 10, 150, 100}));
    EXPECT_EQ(covers[2].x, 2);  // 3 and 5 left out
    EXPECT_EQ(covers.back().x, 66 / 2.0);
    EXPECT_EQ(reads, 66);  // nothing read past the 64th
}

TEST(WindowCovers, AViewIsObscuredOnlyWhenNoPieceOfItShows) {
    const MaskRect view{100, 100, 200, 100};
    EXPECT_FALSE(WindowCovers::obscured(view, {}));
    EXPECT_TRUE(WindowCovers::obscured(view, {{0, 0, 1000, 1000}}));
    EXPECT_TRUE(WindowCovers::obscured(view, {{100, 100, 100, 100}, {150, 50, 200, 200}}));
    EXPECT_FALSE(WindowCovers::obscured(view, {{100, 100, 100, 100}, {201, 100, 100, 100}}));
    EXPECT_FALSE(WindowCovers::obscured(view, {{90, 90, 220, 60}, {90, 160, 220, 60}}));
}

// A tracker whose window, covers, cover and clock are the test's.
struct FakeWindow {
    std::atomic<int64_t> now{1000};
    std::atomic<int> looks{0};
    std::atomic<bool> gone{false};
    std::atomic<bool> visible{true};
    std::atomic<bool> shield{false};
    std::atomic<int> coverReads{0};
    std::atomic<int> originX{40};  // changed to tell one refresh's answer from the last one
    std::vector<MaskRect> covers{{0, 0, 50, 50}};

    X11MaskTracker::Hooks hooks() {
        X11MaskTracker::Hooks h;
        h.observe = [this]() -> std::optional<X11MaskTracker::Seen> {
            ++looks;
            if (gone) return std::nullopt;
            X11MaskTracker::Seen s;
            s.number = 77;
            s.originX = originX, s.originY = 30, s.width = 400, s.height = 300, s.scale = 1.5;
            s.visible = visible;
            return s;
        };
        h.covers = [this](const X11MaskTracker::Seen&) {
            ++coverReads;
            return covers;
        };
        h.shieldUp = [this] { return bool(shield); };
        h.clock = [this] { return int64_t(now); };
        return h;
    }
};

// Asks, each time a refresh later, until a refresh has ended with an answer that passes.
std::optional<MaskPlacement> next(X11MaskTracker& tracker, FakeWindow& w,
                                  const std::function<bool(const std::optional<MaskPlacement>&)>& passes) {
    std::optional<MaskPlacement> seen;
    test::eventually([&] {
        w.now += X11MaskTracker::kRefreshMs;
        return passes(seen = tracker.placement());
    });
    return seen;
}

TEST(MaskTracker, AnswersFromItsCacheAndRefreshesAtMostEveryHundredMilliseconds) {
    FakeWindow w;
    X11MaskTracker tracker(w.hooks());
    EXPECT_FALSE(tracker.placement()) << "nothing before the first refresh";
    ASSERT_TRUE(test::eventually([&] { return tracker.placement().has_value(); }));
    const auto first = tracker.placement();
    EXPECT_EQ(*first, (MaskPlacement{40, 30, 1.5, true, {{0, 0, 50, 50}}}));
    EXPECT_EQ(w.looks, 1) << "the clock has not moved";

    // A thousand requests over one second of the tracker's clock.
    const int before = w.looks;
    for (int i = 0; i < 1000; ++i) {
        w.now += 1;
        tracker.placement();
    }
    EXPECT_LE(w.looks - before, 10);
    EXPECT_TRUE(test::eventually([&] { return w.looks - before >= 1; })) << "refreshed while asked";

    w.gone = true;
    EXPECT_FALSE(next(tracker, w, [](const auto& p) { return !p; })) << "a window gone has no placement";
}

TEST(MaskTracker, AHiddenOrBuriedWindowIsNotSeenUnlessThePrivacyCoverStands) {
    FakeWindow w;
    X11MaskTracker tracker(w.hooks());
    ASSERT_TRUE(next(tracker, w, [](const auto& p) { return p && p->visible; }));

    // Iconified: no covers are read, the origin and zoom are still there.
    w.visible = false;
    const int reads = w.coverReads;
    auto p = next(tracker, w, [](const auto& p) { return p && !p->visible; });
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (MaskPlacement{40, 30, 1.5, false, {}}));
    EXPECT_EQ(w.coverReads, reads);

    // Entirely under two other windows: not seen either.
    w.visible = true;
    w.covers = {{0, 0, 300, 400}, {200, 0, 400, 400}};
    w.originX = 41;
    p = next(tracker, w, [](const auto& p) { return p && p->originX == 41; });
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->visible);
    EXPECT_TRUE(p->covers.empty());

    // The privacy cover stands: the window counts as seen, its covers with it.
    w.shield = true;
    w.originX = 42;
    p = next(tracker, w, [](const auto& p) { return p && p->originX == 42; });
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->visible);
    EXPECT_EQ(p->covers.size(), 2u);
}

TEST(WindowPlacement, AtThePointerTheWindowStaysInsideTheWorkAreaItsTopAboveThePointer) {
    using R = ScreenWindowRegistry::Rect;
    const R area{1280, 30, 1280, 770};  // a panel above
    struct Case {
        const char* what;
        int px, py, w, h;
        R expected;
    } cases[] = {
        {"room all round", 1900, 300, 600, 400, {1600, 284, 600, 400}},
        {"near the bottom-right corner", 2555, 795, 600, 400, {1960, 400, 600, 400}},
        {"near the top-left corner", 1281, 31, 600, 400, {1280, 30, 600, 400}},
        {"larger than the work area", 2000, 400, 3000, 2000, {1280, 30, 1280, 770}},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenWindowRegistry::atPointer(c.px, c.py, area, c.w, c.h), c.expected) << c.what;
}

TEST(MirrorWindows, MonitorsAreOrderedLeftToRightThenTopToBottomAndOnlyMirrorNamesHaveAnIndex) {
    std::vector<Span::Rect> frames = {{1920, 0, 100, 100}, {0, 1080, 100, 100}, {0, 0, 100, 100}, {-500, 500, 10, 10}};
    std::sort(frames.begin(), frames.end(), MirrorWindowSet::screenOrder);
    EXPECT_EQ(frames, (std::vector<Span::Rect>{{-500, 500, 10, 10}, {0, 0, 100, 100}, {0, 1080, 100, 100}, {1920, 0, 100, 100}}));
    for (const auto& [name, index] : std::vector<std::pair<std::string, std::optional<int>>>{
             {"mirror-0", 0}, {"mirror-12", 12}, {"mirror-", std::nullopt}, {"mirror-x", std::nullopt},
             {"mirror-1x", std::nullopt}, {"screen-1", std::nullopt}, {"mirror-99999999999", std::nullopt}})
        EXPECT_EQ(MirrorWindowSet::indexOf(name), index) << name;
}

}  // namespace
}  // namespace qxvell
