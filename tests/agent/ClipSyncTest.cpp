// The clipboard service on its own: the limits and order of what it reads, the memory of what it
// wrote for a peer, its promises and their epochs, and when the watcher reads at all.
#include <functional>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "agent/AgentClipFixture.h"

namespace qxvell::test {
namespace {

class ClipSyncTest : public AgentClipTest {
protected:
    ClipSync& clip() { return *host->clip(); }

    void TearDown() override {
        if (host) host->clip()->running = false;
        AgentClipTest::TearDown();
    }

    // Waits until the watcher has completed `n` passes more than now; every one of them began
    // after this call, so the last saw the clipboard as it is now.
    bool watcherPasses(int64_t n) {
        const int64_t want = clip().watchPasses.load() + n + 1;
        const int64_t due = Clock::ms() + 10000;
        while (clip().watchPasses.load() < want) {
            if (Clock::ms() > due) return false;
            sleepMs(10);
        }
        return true;
    }
    size_t reads() {
        return platform->callsNamed("readClipboardFiles").size() + platform->callsNamed("readClipboardText").size() +
               platform->callsNamed("readClipboardImage").size();
    }
    // The clipboard ops that reach the controller before everything it sent by now is handled.
    std::vector<JSON::Value> opsOf(TestController& c) { return ops(settle(c)); }
};

TEST_F(ClipSyncTest, ReadingKeepsToTheLimitsAndTheOrderOfKinds) {
    const std::string longest(ClipSync::kTextMax, 'a');
    const Bytes image(64, 9);
    struct Case {
        const char* name;
        ClipContent clipboard;
        std::vector<ClipContent> also;
        ClipContent read;
    };
    const Case cases[] = {
        {"a text of 1 MiB", ClipContent::ofText(longest), {}, ClipContent::ofText(longest)},
        {"a text one byte longer, beside an image", ClipContent::ofText(longest + "a"), {ClipContent::ofImage(image)},
         ClipContent::none()},
        {"an image of 7 bytes", ClipContent::ofImage(Bytes(7, 1)), {}, ClipContent::none()},
        {"an image of 32 MiB", ClipContent::ofImage(Bytes(ClipSync::kImageMax, 1)), {},
         ClipContent::ofImage(Bytes(ClipSync::kImageMax, 1))},
        {"an image one byte larger", ClipContent::ofImage(Bytes(ClipSync::kImageMax + 1, 1)), {},
         ClipContent::none()},
        {"files beside a text", ClipContent::ofText("t"), {ClipContent::ofFiles({"/a", "/b"})},
         ClipContent::ofFiles({"/a", "/b"})},
        {"a text beside an image", ClipContent::ofImage(image), {ClipContent::ofText("t")}, ClipContent::ofText("t")},
        {"an empty text beside an image", ClipContent::ofText(""), {ClipContent::ofImage(image)},
         ClipContent::ofImage(image)},
    };
    for (const auto& c : cases) {
        platform->copy(c.clipboard, c.also);
        EXPECT_TRUE(clip().readLocal() == c.read) << c.name;
    }

    // The kind alone, or the content when the platform cannot tell.
    platform->copy(ClipContent::ofText("t"), {ClipContent::ofFiles({"/a", "/b"})});
    EXPECT_EQ(clip().peekLocal(), ClipContent::ofFiles({"", ""}));
    platform->configure([](auto& a) { a.clipboardKindsUnknown = true; });
    EXPECT_EQ(clip().peekLocal(), ClipContent::ofFiles({"/a", "/b"}));
}

TEST_F(ClipSyncTest, APromiseIsPlacedOncePerRevisionAndReadsAsNothing) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto v = viewer(true, true);

    clip().installDeferredForAgent(v.session, -1, 1, 1);
    EXPECT_TRUE(platform->callsNamed("offerPromisedClipboard").empty()) << "revision -1";

    clip().installDeferredForAgent(v.session, 9, 1, 1);
    clip().installDeferredForAgent(v.session, 9, 1, 1);
    EXPECT_EQ(platform->callsNamed("offerPromisedClipboard").size(), 1u);
    EXPECT_EQ(clip().readLocal(), ClipContent::none());
    EXPECT_EQ(clip().peekLocal(), ClipContent::none());

    // A fetch of that promise, overtaken by the next one, gives up as soon as it wakes.
    auto stale = platform->promisedFetch();
    ASSERT_TRUE(stale);
    std::optional<ClipContent> pasted;
    int64_t tookMs = -1;
    NamedThread paste("test-paste", [&] {
        const int64_t began = Clock::ms();
        pasted = stale();
        tookMs = Clock::ms() - began;
    });
    ASSERT_TRUE(v.controller->nextOfKind(Msg::clipOp, 10000)) << "the read";
    clip().installDeferredForAgent(v.session, 10, 1, 1);
    // The answer to the old read comes, and is not taken.
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, data(9, 1)));
    ASSERT_TRUE(v.controller->send(Msg::clipText, bytesOf("old")));
    paste.join();
    EXPECT_EQ(pasted, ClipContent::none());
    EXPECT_LT(tookMs, ClipSync::kFetchWaitMs / 2);
    EXPECT_EQ(platform->callsNamed("offerPromisedClipboard").size(), 2u);
}

TEST_F(ClipSyncTest, PeerTextIsNotHandedOnEvenWhenTheWatcherSamplesBeforeTheCountMoved) {
    auto sender = viewer(false, true);
    auto deferred = viewer(true, true);
    clip().start();
    ASSERT_TRUE(watcherPasses(1));

    // The write has reached the clipboard; the watcher looks at it before the count is noted.
    const size_t readsBefore = reads();
    clip().testAfterWrite.set([&] { EXPECT_TRUE(watcherPasses(2)); });
    ASSERT_TRUE(sender.controller->send(Msg::clipText, bytesOf("from a peer")));
    settle(*sender.controller);
    clip().testAfterWrite.set(nullptr);
    EXPECT_EQ(platform->answers().clipboard, ClipContent::ofText("from a peer"));
    EXPECT_GT(reads(), readsBefore) << "the watcher saw the change and read it";

    // The same text copied later goes nowhere either; another text is offered.
    platform->copy(ClipContent::ofText("from a peer"));
    ASSERT_TRUE(watcherPasses(1));
    platform->copy(ClipContent::ofText("something else"));
    const int64_t other = platform->answers().clipboardChangeCount;
    ASSERT_TRUE(watcherPasses(1));
    EXPECT_EQ(opsOf(*deferred.controller), std::vector<JSON::Value>{offer(other, 1, 1)});
}

TEST_F(ClipSyncTest, WithNobodyInterestedAChangeIsNotRead) {
    auto uninterested = viewer(false, true, false);
    clip().start();
    ASSERT_TRUE(watcherPasses(1));
    const size_t before = reads();
    platform->copy(ClipContent::ofText("nobody wants this"));
    ASSERT_TRUE(watcherPasses(2));
    EXPECT_EQ(reads(), before);

    // Once someone wants it, the next change is read and queued for them.
    ASSERT_TRUE(uninterested.controller->send(Msg::clipWant, Bytes{1}));
    settle(*uninterested.controller);
    platform->copy(ClipContent::ofText("now wanted"));
    auto pushed = uninterested.controller->nextOfKind(Msg::clipText, 10000);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(textOf(*pushed), "now wanted");
}

TEST_F(ClipSyncTest, TheWatcherDropsAPromiseWhenItsOwnerStopsControllingOrSyncIsOff) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto v = viewer(true, true);
    clip().start();
    const auto promised = [&] {
        std::lock_guard<std::mutex> guard(clip().deferredLock);
        return clip().deferredOwner != nullptr;
    };
    const auto waitDropped = [&] {
        const int64_t due = Clock::ms() + 10000;
        while (promised() && Clock::ms() < due) sleepMs(10);
        return !promised();
    };

    clip().installDeferredForAgent(v.session, 3, 1, 1);
    ASSERT_TRUE(promised());
    host->settings()->set("clipboard", false);
    EXPECT_TRUE(waitDropped());
    host->settings()->set("clipboard", true);

    clip().installDeferredForAgent(v.session, 4, 1, 1);
    ASSERT_TRUE(promised());
    ASSERT_TRUE(v.controller->send(Msg::control, Bytes{0}));
    EXPECT_TRUE(waitDropped());
}

TEST_F(ClipSyncTest, ARedeclaredPromiseStandsOnlyWhileNothingReplacedIt) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto v = viewer(true, true);
    int redeclared = 0;
    const auto redeclare = [&] {
        ++redeclared;
        platform->offerPromisedClipboard(1, 1, platform->promisedFetch());
    };
    EXPECT_FALSE(clip().reinstallDeferred(redeclare)) << "no promise";

    clip().installDeferredForAgent(v.session, 3, 1, 1);
    EXPECT_TRUE(clip().reinstallDeferred(redeclare));
    EXPECT_EQ(clip().readLocal(), ClipContent::none()) << "the promise put back is still ours";

    platform->copy(ClipContent::ofText("copied meanwhile"));
    EXPECT_FALSE(clip().reinstallDeferred(redeclare));
    EXPECT_EQ(redeclared, 1);
}

}  // namespace
}  // namespace qxvell::test
