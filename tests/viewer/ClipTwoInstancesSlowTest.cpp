// Clipboard sync between two instances, A controlling B through the services on loopback: pushed
// content when B cannot hold promises, offers and pastes on demand when both can.
#include "ConnectRoadFixture.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/ClipSync.h"
#include "support/InputRecords.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/host/HostPlatform.h"

namespace qxvell::test {
namespace {

class ClipTwoInstancesSlowTest : public ConnectRoadTest {
protected:
    FakeHostPlatform& platformA() { return *pair->a().platform; }
    FakeHostPlatform& platformB() { return *pair->b().platform; }
    ClipSync& clipA() { return *pair->hostA().clip(); }
    ClipSync& clipB() { return *pair->hostB().clip(); }

    // A controls B, whose session from A has stated its clipboard mode; `promises` is what both
    // platforms can hold.
    bool controlB(bool promises) {
        platformA().configure([&](auto& a) { a.supportsClipboardFiles = promises; });
        platformB().configure([&](auto& a) { a.supportsClipboardFiles = promises; });
        session = openB();
        if (!session || session->state != ViewSession::State::live) return false;
        pair->hostA().setControlPeers({pair->b().deviceId}, false, std::nullopt, std::nullopt);
        return waitFor([&] {
            auto s = sessionOnB();
            if (!s || !s->clipWant.load()) return false;
            std::lock_guard<std::mutex> guard(s->clipLock);
            return s->clipDeferred == promises && s->clipImage;
        });
    }
    std::shared_ptr<AgentSession> sessionOnB() {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s && s->peer == pair->a().deviceId && s->mode == "view" && s->controlling) return s;
        }
        return nullptr;
    }
    // Waits for A's next promise of B's clipboard after `seen` earlier ones; its fetch.
    std::function<ClipContent()> nextPromiseOnA(size_t seen) {
        if (!waitFor([&] { return platformA().callsNamed("offerPromisedClipboard").size() > seen; })) return nullptr;
        return platformA().promisedFetch();
    }
    size_t promisesOnA() { return platformA().callsNamed("offerPromisedClipboard").size(); }
    // Waits until the watcher has completed `n` passes that all began after this call.
    static bool passes(ClipSync& clip, int64_t n) {
        const int64_t want = clip.watchPasses.load() + n + 1;
        return waitFor([&] { return clip.watchPasses.load() >= want; });
    }

    // Stops the watcher and waits until its thread has seen it (no pass for two periods).
    static bool stopWatcher(ClipSync& clip) {
        clip.running = false;
        return waitFor([&] {
            const int64_t before = clip.watchPasses.load();
            sleepMs(3 * ClipSync::kWatchMs);
            return clip.watchPasses.load() == before;
        });
    }

    std::shared_ptr<ViewSession> session;
};

TEST_F(ClipTwoInstancesSlowTest, PushedTextReachesTheViewerAndAPasteSendsTheViewersFirst) {
    ASSERT_TRUE(controlB(false));
    EXPECT_FALSE(session->peerHas("clip3"));
    EXPECT_FALSE(session->peerHas("clip4"));

    platformB().copy(ClipContent::ofText("copied on B"));
    ASSERT_TRUE(waitFor([&] { return platformA().answers().clipboard == ClipContent::ofText("copied on B"); }));
    ASSERT_TRUE(passes(clipA(), 2));
    ASSERT_TRUE(passes(clipB(), 2));
    EXPECT_TRUE(platformB().callsNamed("writeClipboardText").empty()) << "not back onto B";
    EXPECT_EQ(platformA().callsNamed("writeClipboardText").size(), 1u);

    // Ctrl+V on A: the text goes first, so B holds it when the keystroke arrives.
    platformA().copy(ClipContent::ofText("copied on A"));
    const Bytes v = rec(1, 1, 86);
    viewerA().sendInput(cat({rec(1, 1, 17), v}));
    ASSERT_TRUE(waitFor([&] {
        const auto records = pair->b().agentPlatform->injected();
        return std::find(records.begin(), records.end(), v) != records.end();
    })) << "B injected no V";
    const auto writes = platformB().callsNamed("writeClipboardText");
    ASSERT_EQ(writes.size(), 1u) << "B had the text before the key";
    EXPECT_EQ(writes[0].args, JSON::Value::array({"copied on A"}));
}

TEST_F(ClipTwoInstancesSlowTest, AnOfferIsFetchedWhenAPastesAndAStaleReadGetsAFreshOffer) {
    ASSERT_TRUE(controlB(true));
    platformB().copy(ClipContent::ofText("deferred text"));
    auto fetch = nextPromiseOnA(0);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(platformA().callsNamed("offerPromisedClipboard").back().args, JSON::Value::array({1, 1}));
    EXPECT_EQ(fetch(), ClipContent::ofText("deferred text"));
    EXPECT_TRUE(platformA().callsNamed("writeClipboardText").empty());
    EXPECT_TRUE(platformB().callsNamed("writeClipboardText").empty());

    // B copies again before A reads, unseen by B's watcher: the read is answered with nothing and
    // a fresh offer.
    ASSERT_TRUE(stopWatcher(clipB()));
    const size_t promised = promisesOnA();
    platformB().copy(ClipContent::ofText("newer"));
    const int64_t began = Clock::ms();
    EXPECT_EQ(fetch(), ClipContent::none());
    EXPECT_LT(Clock::ms() - began, ClipSync::kFetchWaitMs / 2);
    auto fresh = nextPromiseOnA(promised);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh(), ClipContent::ofText("newer"));
}

TEST_F(ClipTwoInstancesSlowTest, APasteEndsWithNothingWhenAnswerOrClipboardSaySo) {
    ASSERT_TRUE(controlB(true));

    // B holds a text it cannot send, unseen by its watcher: the stale read brings an offer of it,
    // and reading that is answered with kind 0, which ends the paste at once.
    platformB().copy(ClipContent::ofText("from B"));
    auto stale = nextPromiseOnA(0);
    ASSERT_TRUE(stale);
    ASSERT_TRUE(stopWatcher(clipB()));
    size_t promised = promisesOnA();
    platformB().copy(ClipContent::ofText(std::string(ClipSync::kTextMax + 1, 'x')));
    EXPECT_EQ(stale(), ClipContent::none());
    auto tooLong = nextPromiseOnA(promised);
    ASSERT_TRUE(tooLong);
    int64_t began = Clock::ms();
    EXPECT_EQ(tooLong(), ClipContent::none());
    EXPECT_LT(Clock::ms() - began, ClipSync::kFetchWaitMs / 2);
    clipB().start();

    // A copy on A while the paste waits: B's answer is refused and the paste gets nothing.
    promised = promisesOnA();
    platformB().copy(ClipContent::ofText("from B again"));
    auto fetch = nextPromiseOnA(promised);
    ASSERT_TRUE(fetch);
    platformB().holdCalls("readClipboardText", 3000);
    std::optional<ClipContent> pasted;
    int64_t tookMs = -1;
    NamedThread paste("test-paste", [&] {
        const int64_t start = Clock::ms();
        pasted = fetch();
        tookMs = Clock::ms() - start;
    });
    ASSERT_TRUE(platformB().waitForHeldCall(10000)) << "B never read for the paste";
    platformA().copy(ClipContent::ofText("copied on A meanwhile"));
    paste.join();
    platformB().holdCalls("", 0);
    EXPECT_EQ(pasted, ClipContent::none());
    EXPECT_LE(tookMs, ClipSync::kFetchWaitMs + 5000);
    EXPECT_TRUE(platformA().callsNamed("writeClipboardText").empty());
    EXPECT_EQ(platformA().answers().clipboard, ClipContent::ofText("copied on A meanwhile"));

    // A offered its new clipboard to B, which holds it as a promise until B copies again.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(clipB().deferredLock);
        return clipB().deferredInstalledCount == platformB().answers().clipboardChangeCount;
    }));

    // Sync switched off on A: its watcher drops the promise at its next pass.
    promised = promisesOnA();
    platformB().copy(ClipContent::ofText("last"));
    ASSERT_TRUE(nextPromiseOnA(promised));
    {
        std::lock_guard<std::mutex> guard(clipA().deferredLock);
        ASSERT_NE(clipA().deferredOwner, nullptr);
    }
    pair->hostA().settings()->set("clipboard", false);
    ASSERT_TRUE(passes(clipA(), 1));
    std::lock_guard<std::mutex> guard(clipA().deferredLock);
    EXPECT_EQ(clipA().deferredOwner, nullptr);
}

}  // namespace
}  // namespace qxvell::test

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

// Copied files between the two instances; both keep their batch folders below one staging folder
// of the test.
class ClipFilesTwoInstancesSlowTest : public ClipTwoInstancesSlowTest {
protected:
    void SetUp() override {
        ::setenv("QXVELL_CLIP_DIR", (files.path() / "staging").c_str(), 1);
        ClipTwoInstancesSlowTest::SetUp();
    }
    void TearDown() override {
        ClipTwoInstancesSlowTest::TearDown();
        ::unsetenv("QXVELL_CLIP_DIR");
    }
    static std::string digest(const fs::path& path) { return Hash::sha256Hex(readFile(path)); }
    // The paths a paste of the promise gives, waiting for the promise first.
    std::vector<std::string> paste(FakeHostPlatform& platform, size_t promisedBefore) {
        if (!waitFor([&] { return platform.callsNamed("offerPromisedClipboard").size() > promisedBefore; })) return {};
        auto fetch = platform.promisedFetch();
        if (!fetch) return {};
        const ClipContent pasted = fetch();
        return pasted.kind == ClipContent::Kind::files ? pasted.files : std::vector<std::string>{};
    }
    std::vector<JSON::Value> clipEvents(FakeHostPlatform& platform) {
        std::vector<JSON::Value> out;
        for (const auto& e : platform.eventsNamed("clip-files")) out.push_back(e.payload);
        return out;
    }

    TempDir files;
};

TEST_F(ClipFilesTwoInstancesSlowTest, AFolderCopiedOnBIsPulledWhenAPastes) {
    ASSERT_TRUE(controlB(true));
    const fs::path pics = files.path() / "b" / "pics";
    fs::create_directories(pics / "deeper");
    writeFile(pics / "one.jpg", std::string(300000, 'a'));
    writeFile(pics / "two.jpg", "two");
    writeFile(pics / "deeper" / "three.jpg", std::string(70000, 'c'));
    fs::create_directories(files.path() / "b" / "empty");
    platformB().copy(ClipContent::ofFiles({pics.string() + "/", (files.path() / "b" / "empty").string()}));
    // B's watcher has handed the copy on: a read before that would meet a batch it then drops.
    ASSERT_TRUE(passes(clipB(), 2));

    const auto pasted = paste(platformA(), 0);
    ASSERT_EQ(pasted.size(), 2u);
    const fs::path batch = fs::path(pasted[0]).parent_path();
    EXPECT_EQ(batch.parent_path(), files.path() / "staging");
    EXPECT_EQ(batch.filename().string().size(), 8u);
    EXPECT_EQ(pasted[0], (batch / "pics").string());
    EXPECT_EQ(pasted[1], (batch / "empty").string());
    for (const char* name : {"one.jpg", "two.jpg", "deeper/three.jpg"}) {
        EXPECT_EQ(digest(batch / "pics" / name), digest(pics / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(batch / "empty"));
    EXPECT_TRUE(fs::is_empty(batch / "empty"));
    // The paste has its files as soon as they are applied; the job's last event follows.
    std::vector<JSON::Value> events;
    ASSERT_TRUE(waitFor([&] {
        events = clipEvents(platformA());
        return !events.empty() && JSON::string(events.back(), "state", "") == "done";
    }));
    EXPECT_EQ(JSON::string(events.front(), "state", ""), "receiving");
    EXPECT_EQ(JSON::string(events.back(), "dir", ""), "in");
    EXPECT_TRUE(clipEvents(platformB()).empty()) << "the host publishes nothing";
}

TEST_F(ClipFilesTwoInstancesSlowTest, FilesCopiedOnAArePushedWhenBPastes) {
    ASSERT_TRUE(controlB(true));
    const fs::path a = files.path() / "a";
    fs::create_directories(a);
    writeFile(a / "report.pdf", std::string(3 * 1048576 + 7, 'r'));
    writeFile(a / "notes.txt", "notes");
    const int64_t began = Clock::ms();
    platformA().copy(ClipContent::ofFiles({(a / "report.pdf").string(), (a / "notes.txt").string()}));
    // A's watcher has handed the copy on, so the push belongs to this clipboard state.
    ASSERT_TRUE(passes(clipA(), 2));

    const auto pasted = paste(platformB(), 0);
    ASSERT_EQ(pasted.size(), 2u);
    EXPECT_EQ(fs::path(pasted[0]).filename(), "report.pdf");
    EXPECT_EQ(digest(pasted[0]), digest(a / "report.pdf"));
    EXPECT_EQ(digest(pasted[1]), digest(a / "notes.txt"));
    EXPECT_EQ(fs::path(pasted[0]).parent_path().parent_path(), files.path() / "staging");

    // One unforced progress event per 300 ms at most, besides the first and the last.
    std::vector<JSON::Value> events;
    ASSERT_TRUE(waitFor([&] {
        events = clipEvents(platformA());
        return !events.empty() && JSON::string(events.back(), "state", "") == "done";
    }));
    const int64_t tookMs = Clock::ms() - began;
    EXPECT_EQ(JSON::string(events.front(), "state", ""), "sending");
    EXPECT_EQ(JSON::string(events.front(), "dir", ""), "out");
    EXPECT_LE(int64_t(events.size()) - 2, tookMs / Tools::kClipEventEveryMs + 1);
    EXPECT_TRUE(clipEvents(platformB()).empty());
}

}  // namespace
}  // namespace qxvell::test

namespace qxvell::test {
namespace {

class ClipFilesFailSlowTest : public ClipFilesTwoInstancesSlowTest {
protected:
    // A's "clip-files" event that ended its job.
    // A's last clipboard batch event once it ended. A whole push of the big file between two
    // sanitizer builds has taken over 30 s beside a CPU hog: the deadline only guards a hang.
    std::optional<JSON::Value> endOfA() {
        std::optional<JSON::Value> end;
        waitFor(
            [&] {
                for (const auto& e : clipEvents(platformA())) {
                    const std::string state = JSON::string(e, "state", "");
                    if (state == "done" || state == "failed") end = e;
                }
                return end.has_value();
            },
            300000);
        return end;
    }
    // A file large enough that a push of it is still running when the test acts.
    std::string bigFile() {
        const fs::path p = files.path() / "a" / "big.bin";
        fs::create_directories(p.parent_path());
        writeFile(p, "");
        fs::resize_file(p, 480 * 1048576);
        return p.string();
    }
    bool fileSessionsGone() {
        return waitFor([&] {
            {
                std::lock_guard<std::recursive_mutex> guard(viewerA().lock);
                for (const auto& s : viewerA().sessions) {
                    if (s && s->mode == "file" && s->state == ViewSession::State::live) return false;
                }
            }
            auto& agent = *pair->hostB().agent();
            std::lock_guard<std::mutex> guard(agent.lock);
            for (const auto& s : agent.sessions) {
                if (s && s->mode == "file" && s->state == AgentSession::State::live) return false;
            }
            return true;
        });
    }
    bool sending() {
        for (const auto& e : clipEvents(platformA())) {
            if (JSON::string(e, "state", "") == "sending" && JSON::int_(e, "done", 0) > 0) return true;
        }
        return false;
    }
};

TEST_F(ClipFilesFailSlowTest, CopyingAgainDuringAPushStopsItAndClosesItsSession) {
    ASSERT_TRUE(controlB(true));
    platformA().copy(ClipContent::ofFiles({bigFile()}));
    // A's watcher has handed the copy on, so the push belongs to this clipboard state.
    ASSERT_TRUE(passes(clipA(), 2));
    ASSERT_TRUE(waitFor([&] { return platformB().promisedFetch() != nullptr; }));
    auto fetch = platformB().promisedFetch();
    std::optional<ClipContent> pasted;
    NamedThread paste("test-paste", [&] { pasted = fetch(); });
    ASSERT_TRUE(waitFor([&] { return sending(); })) << "the push never got going";
    platformA().copy(ClipContent::ofText("something else"));
    const auto end = endOfA();
    paste.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(JSON::string(*end, "state", ""), "failed");
    EXPECT_EQ(JSON::string(*end, "error", ""), "又复制了别的，没有接着发");
    EXPECT_NE(pasted.value_or(ClipContent::ofText("unset")).kind, ClipContent::Kind::files);
    EXPECT_TRUE(platformB().callsNamed("writeClipboardFiles").empty());
    EXPECT_TRUE(fileSessionsGone());
}

TEST_F(ClipFilesFailSlowTest, AHostWithSharingOffRefusesThePushedFiles) {
    ASSERT_TRUE(controlB(false));
    writeFile(files.path() / "note.txt", "note");
    pair->hostB().settings()->set("clipboard", false);
    pair->hostA().tools()->viewOfferClipFiles({(files.path() / "note.txt").string()}, true, pair->b().deviceId,
                                               std::nullopt);
    const auto end = endOfA();
    ASSERT_TRUE(end);
    EXPECT_EQ(JSON::string(*end, "error", ""), "对方关了共享剪贴板");
    EXPECT_TRUE(fileSessionsGone());
}

TEST_F(ClipFilesFailSlowTest, ABatchThatArrivesAfterTheHostsClipboardChangedIsNotPutOnIt) {
    ASSERT_TRUE(controlB(false));
    pair->hostA().tools()->viewOfferClipFiles({bigFile()}, true, pair->b().deviceId, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return sending(); }));
    // Something reaches B's clipboard while the files are on their way.
    clipB().writeText("written meanwhile");
    const auto end = endOfA();
    ASSERT_TRUE(end);
    EXPECT_EQ(JSON::string(*end, "state", ""), "done");
    ASSERT_TRUE(waitFor([&] {
        return readFile(pair->hostB().platform()->dataDirectory() / "logs" / "QXVell.log")
                   .find("[剪贴板] 控制端复制的文件收到了，没放进剪贴板：这期间本机剪贴板换过") != std::string::npos;
    }));
    EXPECT_TRUE(platformB().callsNamed("writeClipboardFiles").empty());
    EXPECT_EQ(platformB().answers().clipboard, ClipContent::ofText("written meanwhile"));
}

}  // namespace
}  // namespace qxvell::test
