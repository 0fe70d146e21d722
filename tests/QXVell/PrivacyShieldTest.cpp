// The privacy cover's switching with fake windows, a fake clock and streams on fake sources: the
// order that keeps it closed (windows mapped only after every stream left them out), the cached
// answers, the failures, the lock tick and the rebuild after a monitor change.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using Ids = std::set<uint32_t>;

// What the fake windows did and what they are told to answer; shared with the test.
struct Screen {
    std::mutex lock;
    std::condition_variable changed;
    int monitors = 2;
    int builds = 0, clears = 0, listings = 0;
    uint32_t nextId = 100;
    std::vector<uint32_t> windows;
    bool mapped = false;
    std::vector<bool> shows;  // every show, in order
    bool listAnswers = true;
    std::string listError = "BadWindow";
    int unlistedFor = 0;  // listings that miss the windows before they appear
    bool screenChange = false;
    bool woken = false;
    std::thread::id thread;  // where the window calls ran
    bool otherThread = false;

    void note() {
        if (thread == std::thread::id()) thread = std::this_thread::get_id();
        if (thread != std::this_thread::get_id()) otherThread = true;
    }
};

class FakeWindows : public PrivacyShield::Windows {
public:
    explicit FakeWindows(std::shared_ptr<Screen> s) : s_(std::move(s)) {}
    std::vector<uint32_t> build(const std::string&) override {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->note();
        ++s_->builds;
        s_->windows.clear();
        s_->mapped = false;
        for (int i = 0; i < s_->monitors; ++i) s_->windows.push_back(s_->nextId++);
        return s_->windows;
    }
    void show(bool opaque) override {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->note();
        s_->mapped = opaque;
        s_->shows.push_back(opaque);
        s_->changed.notify_all();
    }
    void clear() override {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->note();
        ++s_->clears;
        s_->windows.clear();
        s_->mapped = false;
    }
    bool empty() const override {
        std::lock_guard<std::mutex> guard(s_->lock);
        return s_->windows.empty();
    }
    Listing listed(const Ids&) override {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->note();
        ++s_->listings;
        Listing out;
        out.answered = s_->listAnswers;
        out.error = s_->listAnswers ? "" : s_->listError;
        out.all = s_->listAnswers && s_->unlistedFor <= 0;
        if (s_->unlistedFor > 0) --s_->unlistedFor;
        return out;
    }
    Events wait(int64_t ms) override {
        std::unique_lock<std::mutex> lock(s_->lock);
        s_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_->woken || s_->screenChange; });
        s_->woken = false;
        Events out;
        out.screenChanged = std::exchange(s_->screenChange, false);
        return out;
    }
    void wake() override {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->woken = true;
        s_->changed.notify_all();
    }

private:
    std::shared_ptr<Screen> s_;
};

// A grab that takes left-out windows as the test says, noting whether the cover was up then.
struct FilterSource : X11ScreenStream::Source {
    struct Log {
        std::mutex lock;
        std::vector<Ids> taken;
        std::string refuse;  // answered instead of taking
        bool sawCoverUp = false;
        Ids startedWith;
    };
    FilterSource(std::shared_ptr<Log> log, std::shared_ptr<Screen> screen) : log_(std::move(log)), screen_(std::move(screen)) {}
    void setTarget(int64_t, int64_t, int64_t) override {}
    void stop() override {}
    std::string exclude(const Ids& ids, int64_t) override {
        {
            std::lock_guard<std::mutex> guard(screen_->lock);
            if (screen_->mapped) log_->sawCoverUp = true;
        }
        std::lock_guard<std::mutex> guard(log_->lock);
        if (!log_->refuse.empty()) return log_->refuse;
        log_->taken.push_back(ids);
        return {};
    }

private:
    std::shared_ptr<Log> log_;
    std::shared_ptr<Screen> screen_;
};

class PrivacyShieldTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setPath((dir / "log.txt").string()); }
    void TearDown() override {
        shield.reset();
        Log::resetForTesting();
    }

    void make() {
        PrivacyShield::Hooks hooks;
        hooks.windows = std::make_unique<FakeWindows>(screen);
        hooks.clock = [this] { return clock.load(); };
        hooks.pause = [this](int64_t ms) { clock += ms; };
        hooks.locked = [this] { return locked.load(); };
        hooks.streams = [this] {
            std::lock_guard<std::mutex> guard(streamsLock);
            return streams;
        };
        shield = std::make_unique<PrivacyShield>(std::move(hooks));
    }

    std::shared_ptr<FilterSource::Log> addStream() {
        auto log = std::make_shared<FilterSource::Log>();
        X11ScreenStream::Hooks hooks;
        hooks.source = [log, s = screen](const X11ScreenStream::Setup& setup, std::string&) {
            log->startedWith = setup.excluded;
            return std::make_unique<FilterSource>(log, s);
        };
        hooks.shieldIds = [this] { return shield->ids.get(); };
        X11Displays::Info display{7, 0, 0, 640, 480, 60, "显示器 1", true};
        std::string error;
        auto stream = X11ScreenStream::openOn(StreamOptions{}, "", display, hooks, error);
        EXPECT_TRUE(stream) << error;
        std::lock_guard<std::mutex> guard(streamsLock);
        streams.push_back(stream);
        return log;
    }

    Ids windows() {
        std::lock_guard<std::mutex> guard(screen->lock);
        return Ids(screen->windows.begin(), screen->windows.end());
    }
    bool mapped() {
        std::lock_guard<std::mutex> guard(screen->lock);
        return screen->mapped;
    }
    int count(int Screen::*field) {
        std::lock_guard<std::mutex> guard(screen->lock);
        return (*screen).*field;
    }
    bool waitMapped(bool want) {
        std::unique_lock<std::mutex> lock(screen->lock);
        return screen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return screen->mapped == want; });
    }
    std::string log() { return test::readFile(dir / "log.txt"); }
    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    test::TempDir dir;
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    std::atomic<int64_t> clock{1000000};
    std::atomic<bool> locked{false};
    std::mutex streamsLock;
    std::vector<std::shared_ptr<X11ScreenStream>> streams;
    std::unique_ptr<PrivacyShield> shield;
};

TEST_F(PrivacyShieldTest, TheCoverGoesUpOnlyAfterEveryStreamLeftItOutAndComesDownWithTheirFilters) {
    make();
    auto first = addStream();
    auto second = addStream();
    EXPECT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    const Ids ids = windows();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(shield->ids.get(), ids);
    EXPECT_TRUE(mapped());
    for (const auto& s : {first, second}) {
        std::lock_guard<std::mutex> guard(s->lock);
        EXPECT_EQ(s->taken, std::vector<Ids>{ids});
        EXPECT_FALSE(s->sawCoverUp) << "mapped before a stream left the windows out";
    }
    // Asked again: the stored answer, nothing built.
    EXPECT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    EXPECT_EQ(count(&Screen::builds), 1);

    EXPECT_EQ(shield->set(false), (PrivacyResult{false, ""}));
    EXPECT_TRUE(shield->ids.get().empty());
    EXPECT_TRUE(windows().empty());
    {
        std::lock_guard<std::mutex> guard(first->lock);
        EXPECT_EQ(first->taken.back(), Ids{}) << "back on the plain grab";
    }
    const int clears = count(&Screen::clears);
    EXPECT_EQ(shield->set(false), (PrivacyResult{false, ""}));
    EXPECT_EQ(count(&Screen::clears), clears) << "off twice does no work";
    {
        std::lock_guard<std::mutex> guard(screen->lock);
        EXPECT_FALSE(screen->otherThread) << "every window call on the shield's own thread";
    }
    EXPECT_EQ(occurrences(log(), "防窥层没盖成"), 0u);
}

TEST_F(PrivacyShieldTest, AFailedSwitchOnNeverMapsLogsOnceAndIsTriedAgain) {
    struct Case {
        const char* name;
        std::function<void(Screen&, FilterSource::Log&)> arrange;
        std::string error;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"no monitor", [](Screen& s, FilterSource::Log&) { s.monitors = 0; }, "找不到屏幕", false},
        {"no listing", [](Screen& s, FilterSource::Log&) { s.listAnswers = false; }, "取不到窗口列表：BadWindow", true},
        {"never listed", [](Screen& s, FilterSource::Log&) { s.unlistedFor = 1000; }, "采集里还看不到防窥层的窗口", true},
        {"a stream refuses", [](Screen&, FilterSource::Log& l) { l.refuse = "屏幕采集换不了过滤器：BadMatch"; },
         "屏幕采集换不了过滤器：BadMatch", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen = std::make_shared<Screen>();
        {
            std::lock_guard<std::mutex> guard(streamsLock);
            streams.clear();
        }
        Log::setPath((dir / (std::string("log-") + std::to_string(&c - cases.data()) + ".txt")).string());
        make();
        auto stream = addStream();
        {
            std::lock_guard<std::mutex> guard(screen->lock);
            std::lock_guard<std::mutex> streamGuard(stream->lock);
            c.arrange(*screen, *stream);
        }
        const int64_t started = clock.load();
        EXPECT_EQ(shield->set(true), (PrivacyResult{false, c.error}));
        EXPECT_LE(clock.load() - started, PrivacyShield::kBudgetMs + 100) << "the listing's budget";
        EXPECT_TRUE(screen->shows.empty()) << "never mapped";
        EXPECT_TRUE(windows().empty());
        EXPECT_TRUE(shield->ids.get().empty());
        const std::string text = test::readFile(dir / (std::string("log-") + std::to_string(&c - cases.data()) + ".txt"));
        EXPECT_EQ(occurrences(text, "[被控] 防窥层没盖成：" + c.error), c.logged ? 1u : 0u) << text;
        // A failed switch-on is not the stored answer to the next one: it is tried again.
        EXPECT_EQ(shield->set(true), (PrivacyResult{false, c.error}));
        EXPECT_EQ(count(&Screen::builds), 2);
        shield.reset();
    }
}

TEST_F(PrivacyShieldTest, WindowsListedLateStillMakeItWithinTheBudget) {
    make();
    screen->unlistedFor = 3;
    EXPECT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    EXPECT_EQ(count(&Screen::listings), 4);
}

TEST_F(PrivacyShieldTest, WhileLockedTheWindowsStayUnmappedUntilTheTickSeesTheUnlock) {
    make();
    locked = true;
    EXPECT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    EXPECT_FALSE(mapped());
    locked = false;
    ASSERT_TRUE(waitMapped(true));
    locked = true;
    ASSERT_TRUE(waitMapped(false));
    EXPECT_EQ(shield->result(), (PrivacyResult{true, ""})) << "still up, only see-through";
}

TEST_F(PrivacyShieldTest, AMonitorChangeRebuildsAndAFailedRebuildTakesTheCoverDown) {
    make();
    auto stream = addStream();
    ASSERT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    const Ids before = windows();
    {
        std::lock_guard<std::mutex> guard(screen->lock);
        screen->monitors = 3;
        screen->screenChange = true;
        screen->changed.notify_all();
    }
    const int64_t deadline = Clock::ms() + 20000;
    while (Clock::ms() < deadline && !(count(&Screen::builds) == 2 && mapped())) sleepMs(5);
    ASSERT_EQ(count(&Screen::builds), 2);
    const Ids after = windows();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(shield->ids.get(), after);
    {
        std::lock_guard<std::mutex> guard(stream->lock);
        EXPECT_EQ(stream->taken.back(), after);
        EXPECT_FALSE(stream->sawCoverUp);
    }
    EXPECT_EQ(shield->result(), (PrivacyResult{true, ""}));

    // The monitors go away (the server with them): down, with the reason kept.
    {
        std::lock_guard<std::mutex> guard(screen->lock);
        screen->monitors = 0;
        screen->screenChange = true;
        screen->changed.notify_all();
    }
    while (Clock::ms() < deadline + 20000 && shield->result().active) sleepMs(5);
    EXPECT_EQ(shield->result(), (PrivacyResult{false, "找不到屏幕"}));
    EXPECT_TRUE(shield->ids.get().empty());
    EXPECT_EQ(occurrences(log(), "[被控] 屏幕变了，防窥层重建没成：找不到屏幕"), 1u);
    // Still wanted: the next switch-on tries again.
    {
        std::lock_guard<std::mutex> guard(screen->lock);
        screen->monitors = 1;
    }
    EXPECT_EQ(shield->set(true), (PrivacyResult{true, ""}));
}

TEST_F(PrivacyShieldTest, AStreamOpenedUnderTheCoverStartsWithItsWindowsLeftOut) {
    make();
    ASSERT_EQ(shield->set(true), (PrivacyResult{true, ""}));
    auto late = addStream();
    std::lock_guard<std::mutex> guard(late->lock);
    EXPECT_EQ(late->startedWith, windows());
    EXPECT_TRUE(late->taken.empty()) << "nothing to change after it started";
}

TEST(StreamFilter, AStreamThatJoinsAfterTheShieldWentThroughTheStreamsTakesTheNewSetBeforeItIsHandedOut) {
    auto taken = std::make_shared<FilterSource::Log>();
    auto screen = std::make_shared<Screen>();
    std::atomic<int> reads{0};
    X11ScreenStream::Hooks hooks;
    hooks.source = [taken, screen](const X11ScreenStream::Setup& setup, std::string&) {
        taken->startedWith = setup.excluded;
        return std::make_unique<FilterSource>(taken, screen);
    };
    // The cover's windows appear between the stream's start and its joining the live list.
    hooks.shieldIds = [&reads] { return reads++ == 0 ? Ids{} : Ids{41, 42}; };
    X11Displays::Info display{7, 0, 0, 640, 480, 60, "显示器 1", true};
    std::string error;
    auto stream = X11ScreenStream::openOn(StreamOptions{}, "", display, hooks, error);
    ASSERT_TRUE(stream) << error;
    EXPECT_EQ(taken->startedWith, Ids{});
    EXPECT_EQ(taken->taken, std::vector<Ids>{(Ids{41, 42})});
    // A closed stream takes nothing and reports nothing.
    stream->close();
    EXPECT_EQ(stream->updateFilter({1}), "");
    EXPECT_EQ(taken->taken.size(), 1u);
}

}  // namespace
}  // namespace qxvell
