// Clipboard file batches: what an offer holds, the limits of what a viewer sends or fetches, the
// ids a message may carry, the batch folders and putting a received batch on the clipboard.
#include <sys/stat.h>

#include <filesystem>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/Viewer.h"
#include "tools/ToolsFixture.h"
#include "support/WaitFor.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

class ClipFilesTest : public ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        env = std::make_unique<ScopedEnv>("QXVELL_CLIP_DIR", (data / "staging").string());
        make();
    }
    void TearDown() override {
        ToolsFixture::TearDown();
        env.reset();
    }
    fs::path staging() { return data / "staging"; }
    // A controlled main view session of a host listing `caps`, in the viewer's list, whose queued
    // messages the test reads.
    std::shared_ptr<ViewSession> controlledHost(std::vector<std::string> caps = {"clip1", "clip2", "clip3"}) {
        auto s = viewSession("view");
        JSON::Value list = JSON::Value::array();
        for (const auto& c : caps) list.push(c);
        s->welcome.set(JSON::Value::object({{"caps", list}}));
        s->controlled = true;
        s->queue = std::make_shared<SendQueue>();
        auto& viewer = *host->viewer();
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        viewer.sessions.push_back(s);
        viewer.primary = s->peer;
        return s;
    }
    static std::vector<Bytes> queued(ViewSession& s) {
        std::vector<Bytes> out;
        while (auto m = s.queue->pop(0)) out.push_back(*m);
        return out;
    }
    // `n` empty files in a folder of their own; their paths.
    std::vector<std::string> manyFiles(const std::string& folder, int n) {
        std::vector<std::string> out;
        fs::create_directories(data / folder);
        for (int i = 0; i < n; ++i) {
            const fs::path p = data / folder / ("f" + std::to_string(i));
            writeFile(p, "");
            out.push_back(p.string());
        }
        return out;
    }
    std::vector<JSON::Value> events(const std::string& state) {
        std::vector<JSON::Value> out;
        for (const auto& e : platform->eventsNamed("clip-files")) {
            if (JSON::string(e.payload, "state", "") == state) out.push_back(e.payload);
        }
        return out;
    }

    size_t tooLargeLines() {
        const std::string text = logText();
        size_t n = 0;
        for (size_t at = text.find("复制的文件太多 / 太大（"); at != std::string::npos; at = text.find("复制的文件太多 / 太大（", at + 1)) ++n;
        return n;
    }

    std::unique_ptr<ScopedEnv> env;
};

TEST_F(ClipFilesTest, AnOfferNamesEachCopiedPathThatStillExists) {
    fs::create_directories(data / "pics" / "deep");
    writeFile(data / "pics" / "a.jpg", "aaa");
    writeFile(data / "pics" / "deep" / "b.jpg", "bb");
    writeFile(data / "pics" / ".DS_Store", "x");
    writeFile(data / "note.txt", "n");
    const ClipOffer offer =
        ClipOffer::init({(data / "pics").string() + "//", (data / "gone.txt").string(), (data / "note.txt").string()});
    EXPECT_EQ(offer.id.size(), 8u);
    EXPECT_EQ(offer.names, (std::vector<std::string>{"pics", "note.txt"}));
    ASSERT_EQ(offer.files.size(), 3u);
    EXPECT_EQ(offer.files[0].name, "pics/a.jpg");
    EXPECT_EQ(offer.files[1].name, "pics/deep/b.jpg");
    EXPECT_EQ(offer.total, 6u);
    EXPECT_EQ(offer.message(),
              JSON::Value::object({{"bytes", 6},
                                   {"files", 3},
                                   {"id", offer.id},
                                   {"items", JSON::Value::array({JSON::Value::object({{"bytes", 5}, {"dir", true}, {"name", "pics"}}),
                                                                 JSON::Value::object({{"bytes", 1}, {"dir", false}, {"name", "note.txt"}})})},
                                   {"op", "offer"}}));

    const ClipOffer nothing = ClipOffer::init({(data / "gone.txt").string()});
    EXPECT_EQ(JSON::int_(nothing.message(), "files", -1), 0);
    EXPECT_EQ(JSON::array(nothing.message(), "items").size(), 0u);
}

TEST_F(ClipFilesTest, AViewerSendsAtMost2000FilesAnd500MiB) {
    auto s = controlledHost();
    const JSON::Value data3 = JSON::Value::object({{"id", 7}, {"kind", 3}, {"op", "data"}});
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool tooLarge;
    };
    fs::create_directories(data / "big");
    const auto sized = [&](const char* name, uint64_t size) {
        const fs::path p = data / "big" / name;
        writeFile(p, "");
        fs::resize_file(p, size);
        return std::vector<std::string>{p.string()};
    };
    const Case cases[] = {
        {"2000 files", manyFiles("two-thousand", 2000), false},
        {"2001 files", manyFiles("one-more", 2001), true},
        {"500 MiB", sized("exact", Tools::kClipBytesMax), false},
        {"a byte more", sized("over", Tools::kClipBytesMax + 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform->clearRecords();
        const size_t linesBefore = tooLargeLines();
        tools().viewOfferClipFiles(c.paths, true, s->peer, data3);
        const auto sent = queued(*s);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0][0], Msg::clipOp);
        const auto answer = JSON::parseObject(ByteView(sent[0]).subspan(1));
        ASSERT_TRUE(answer);
        EXPECT_EQ(JSON::int_(*answer, "kind", -1), c.tooLarge ? 0 : 3) << "the paste hears at once";
        EXPECT_EQ(sent.size(), c.tooLarge ? 1u : 2u);
        EXPECT_EQ(events("toolarge").size(), c.tooLarge ? 1u : 0u);
        EXPECT_EQ(tooLargeLines() - linesBefore, c.tooLarge ? 1u : 0u);
    }
    EXPECT_NE(logText().find("[剪贴板] 复制的文件太多 / 太大（2001 个、0 MB，上限 2000 个、500 MB），不同步"), std::string::npos);
    EXPECT_NE(logText().find("[剪贴板] 复制的文件太多 / 太大（1 个、500 MB，上限 2000 个、500 MB），不同步"), std::string::npos);
    host->workers().stop();
}

TEST_F(ClipFilesTest, AViewerFetchesAtMost2000FilesAnd500MiB) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = false; });
    auto s = controlledHost({"clip1", "clip2"});
    struct Case {
        int64_t files;
        int64_t bytes;
        bool tooLarge;
    };
    const Case cases[] = {{2000, 10, false}, {2001, 10, true}, {3, 524288000, false}, {3, 524288001, true}};
    for (const auto& c : cases) {
        platform->clearRecords();
        tools().handleViewMessage(*s, Msg::clipFiles,
                                  JSON::encode(JSON::Value::object({{"bytes", c.bytes},
                                                                    {"files", c.files},
                                                                    {"id", "0a1b2c3d"},
                                                                    {"items", JSON::Value::array({JSON::Value::object({{"name", "pics"}})})},
                                                                    {"op", "offer"}})));
        if (c.tooLarge) {
            const auto large = events("toolarge");
            ASSERT_EQ(large.size(), 1u) << c.files << " " << c.bytes;
            EXPECT_EQ(JSON::string(large[0], "dir", ""), "in");
            EXPECT_EQ(JSON::string(large[0], "name", ""), "pics");
        } else {
            // The pull starts: its first event is "receiving".
            ASSERT_TRUE(waitFor([&] { return !events("receiving").empty(); })) << c.files << " " << c.bytes;
            EXPECT_TRUE(events("toolarge").empty());
        }
    }
    host->workers().stop();
}

TEST_F(ClipFilesTest, OnlyWellFormedIdsAreAnswered) {
    auto& c = liveSession("00000000000000f1", "file");
    for (const char* id : {"0A1B2C3D", "0a1b2c3", "0a1b2c3d9", "0a1b2c3g"}) {
        ASSERT_TRUE(c.sendJSON(Msg::clipFiles, JSON::Value::object({{"id", id}, {"op", "pull"}})));
    }
    ASSERT_TRUE(c.sendJSON(Msg::clipFiles, JSON::Value::object({{"id", "0a1b2c3d"}, {"op", "pull"}})));
    auto answer = c.nextOfKind(Msg::clipFiles, 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*JSON::parseObject(answer->body), JSON::Value::object({{"id", "0a1b2c3d"}, {"op", "gone"}}));
}

TEST_F(ClipFilesTest, AppliedBatchesKeepToTheirFolder) {
    const std::string folder = tools().clipBatchDir("0a1b2c3d");
    ASSERT_EQ(folder, (staging() / "0a1b2c3d").string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(fs::path(folder) / "pics");
    writeFile(fs::path(folder) / "pics" / "a.jpg", "a");
    const JSON::Value offer = JSON::Value::object(
        {{"items", JSON::Value::array({JSON::Value::object({{"dir", "true"}, {"name", "empty"}}),
                                       JSON::Value::object({{"dir", false}, {"name", "missing.txt"}})})}});
    const auto done = [](JSON::Value items) { return JSON::Value::object({{"id", "0a1b2c3d"}, {"items", items}}); };

    EXPECT_EQ(tools().applyClipBatch("0a1b2c3d", done(JSON::Value::array({"missing.txt", "pics/a.jpg", "../pics"})),
                                     offer, kPeer, std::nullopt, nullptr),
              "没有收到文件");
    EXPECT_TRUE(platform->callsNamed("writeClipboardFiles").empty());
    EXPECT_EQ(tools().applyClipBatch("0a1b2c3d", done(JSON::Value::array({"pics", "empty"})), offer, kPeer, 5, nullptr),
              "粘贴请求已经取消");

    int64_t gen = 0;
    {
        std::lock_guard<std::mutex> guard(tools().clipLock);
        gen = tools().gen;
    }
    EXPECT_EQ(tools().applyClipBatch("0a1b2c3d", done(JSON::Value::array({"pics", 3, "empty"})), offer, kPeer,
                                     std::nullopt, nullptr),
              "");
    const auto writes = platform->callsNamed("writeClipboardFiles");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].args, JSON::Value::array({folder + "/pics", folder + "/empty"}));
    EXPECT_TRUE(fs::is_directory(fs::path(folder) / "empty"));
    std::lock_guard<std::mutex> guard(tools().clipLock);
    EXPECT_EQ(tools().gen, gen + 1);
}

TEST_F(ClipFilesTest, OnlyTheThreeNewestBatchFoldersRemainAndALinkIsNeverOne) {
    for (const char* id : {"00000001", "00000002", "00000003"}) ASSERT_FALSE(tools().clipBatchDir(id).empty());
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(staging() / "00000001", past - std::chrono::minutes(2));
    fs::last_write_time(staging() / "00000002", past - std::chrono::minutes(1));
    fs::last_write_time(staging() / "00000003", past);
    ASSERT_FALSE(tools().clipBatchDir("00000004").empty());
    EXPECT_FALSE(fs::exists(staging() / "00000001"));
    for (const char* id : {"00000002", "00000003", "00000004"}) EXPECT_TRUE(fs::is_directory(staging() / id)) << id;

    fs::create_directories(data / "elsewhere");
    fs::create_directory_symlink(data / "elsewhere", staging() / "deadbeef");
    EXPECT_EQ(tools().clipBatchDir("deadbeef"), "");
    EXPECT_EQ(tools().clipBatchDir("../../x"), "");
}

TEST_F(ClipFilesTest, ABatchIsServedOnlyToTheDevicesItWasOfferedToAndOneAtATime) {
    writeFile(data / "copied.bin", std::string(200000, 'x'));
    const std::vector<std::string> paths = {(data / "copied.bin").string()};
    platform->copy(ClipContent::ofFiles(paths));
    auto offer = std::make_shared<ClipOffer>(ClipOffer::init(paths));
    offer->peers = {std::string(32, 'f')};
    {
        std::lock_guard<std::mutex> guard(tools().clipLock);
        tools().current = offer;
    }
    auto& c = liveSession("00000000000000f2", "file");
    const auto pull = [&] { return c.sendJSON(Msg::clipFiles, JSON::Value::object({{"id", offer->id}, {"op", "pull"}})); };
    const JSON::Value gone = JSON::Value::object({{"id", offer->id}, {"op", "gone"}});

    ASSERT_TRUE(pull());
    auto answer = c.nextOfKind(Msg::clipFiles, 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*JSON::parseObject(answer->body), gone) << "not offered to this device";

    offer->peers.push_back(kPeer);
    ASSERT_TRUE(pull());
    ASSERT_TRUE(c.nextOfKind(Msg::fileOpen, 10000)) << "the serve began";
    ASSERT_TRUE(pull());
    answer = c.nextOfKind(Msg::clipFiles, 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*JSON::parseObject(answer->body), gone) << "one serve at a time";
    host->workers().stop();
}

TEST_F(ClipFilesTest, APullTheHostAnswersGoneFailsWithItsText) {
    auto s = viewSession("file");
    auto state = std::make_shared<ViewTools>();
    state->clipPull = "0a1b2c3d";
    state->clipJob = std::make_shared<ClipJob>();
    state->clipJob->dir = "in";
    state->clipJob->peer = kPeer;
    s->toolState = state;
    tools().handleViewMessage(*s, Msg::clipFiles, JSON::encode(JSON::Value::object({{"id", "0a1b2c3e"}, {"op", "gone"}})));
    EXPECT_TRUE(events("failed").empty()) << "another batch";
    tools().handleViewMessage(*s, Msg::clipFiles, JSON::encode(JSON::Value::object({{"id", "0a1b2c3d"}, {"op", "gone"}})));
    tools().handleViewMessage(*s, Msg::clipFiles, JSON::encode(JSON::Value::object({{"id", "0a1b2c3d"}, {"op", "gone"}})));
    const auto failed = events("failed");
    ASSERT_EQ(failed.size(), 1u) << "a job ends once";
    EXPECT_EQ(JSON::string(failed[0], "error", ""), "对方的剪贴板已经换了");
    EXPECT_FALSE(s->link.get()->isAlive());
}

TEST_F(ClipFilesTest, ProgressEventsComeAtMostEvery300MsUnlessForced) {
    ClipJob job;
    job.dir = "out";
    job.peer = kPeer;
    tools().clipPublish(job, "sending", "", true);
    tools().clipPublish(job, "sending", "", false);
    tools().clipPublish(job, "sending", "", false);
    EXPECT_EQ(events("sending").size(), 1u);
    tools().clipFinish(job, "");
    tools().clipFinish(job, "late");
    EXPECT_EQ(events("done").size(), 1u);
    EXPECT_TRUE(events("failed").empty());

    ClipJob serve;  // the host's: no direction, no events
    tools().clipPublish(serve, "sending", "", true);
    tools().clipFinish(serve, "");
    EXPECT_EQ(platform->eventsNamed("clip-files").size(), 2u);
}

}  // namespace
}  // namespace qxvell::test
