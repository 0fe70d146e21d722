// A pull as this viewer runs it on a file session: the request it sends, the files it takes or
// refuses, its "fs-pull" events, and how it ends (done reply, refusal, or a broken session).
#include <filesystem>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/tools/FileRecv.h"
#include "tools/FilePipe.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::readFile;

class ToolsPullTest : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        platform->configure([&](auto& a) { a.receiveDirectory = dir / "recv"; });
        make();
        pulling = viewSession("file");
        host_ = Link::init(far.back(), "relay", Bytes(32, 7), Bytes(32, 7));
    }

    // Starts a pull and reads the request the device gets.
    int64_t start(const std::vector<std::string>& paths) {
        const int64_t rid = tools().startPull(pulling, kPeer, paths);
        auto request = host_->receive(10000);
        EXPECT_TRUE(request && request->kind == Msg::files);
        if (request) {
            auto body = *JSON::parseObject(request->body);
            EXPECT_EQ(JSON::string(body, "op", ""), "pull");
            EXPECT_EQ(JSON::int_(body, "rid", 0), rid);
            EXPECT_EQ(JSON::strings(body, "paths"), paths);
        }
        return rid;
    }
    void deliver(uint8_t kind, const Bytes& body) { tools().handleViewMessage(*pulling, kind, body); }
    test::Ack ack() {
        auto m = host_->receive(10000);
        EXPECT_TRUE(m && m->kind == Msg::fileAck);
        return m ? test::parseAck(m->body) : test::Ack{};
    }
    // The last "fs-pull" event once the pull has ended.
    JSON::Value ended() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(tools().lock);
                if (tools().pulls.empty()) break;
            }
            usleep(10000);
        }
        EXPECT_TRUE(tools().pulls.empty());
        auto events = platform->eventsNamed("fs-pull");
        return events.empty() ? JSON::Value() : events.back().payload;
    }

    test::TempDir dir;
    std::shared_ptr<ViewSession> pulling;
    std::shared_ptr<Link> host_;
};

TEST(ToolsPullName, NamesThePullAfterItsFirstPath) {
    EXPECT_EQ(Tools::pullName({"/Users/me/Photos/"}), "Photos");
    EXPECT_EQ(Tools::pullName({"/Users/me/Photos/", "/a", "/b"}), "Photos 等 3 项");
    EXPECT_EQ(Tools::pullName({"C:\\Data\\Report.docx"}), "Report.docx");
    EXPECT_EQ(Tools::pullName({"/"}), "/");
}

TEST_F(ToolsPullTest, ReceivesTheFilesOfItsOwnPullUntilTheDoneReply) {
    const int64_t rid = start({"/x/Photos"});
    // Another pull's file, or one with no pull id, is refused and changes no totals.
    deliver(Msg::fileOpen, test::openBody(1, JSON::Value::object({{"name", "z"}, {"size", 1}, {"fs", rid + 1}})));
    EXPECT_EQ(ack().text, "不是要的那一批");
    deliver(Msg::fileOpen, test::openBody(1, JSON::Value::object(
                                              {{"name", "Photos/a"}, {"size", 3}, {"fs", rid}, {"fsBytes", 4}, {"fsFiles", 2}})));
    deliver(Msg::fileData, test::dataBody(1, 0, "abc"));
    deliver(Msg::fileEnd, FileWire::endBody(1, true));
    EXPECT_EQ(ack().state, 1);
    // Acknowledged at once, but named and counted only once its batch is on the disk: at the end.
    EXPECT_FALSE(fs::exists(dir / "recv/Photos/a"));
    deliver(Msg::files, Data::bytes(R"({"op":"done","rid":)" + std::to_string(rid + 5) + R"(,"error":"x"})"));
    EXPECT_FALSE(fs::exists(dir / "recv/Photos/a"));
    deliver(Msg::files, Data::bytes(R"({"op":"done","rid":)" + std::to_string(rid) + R"(,"files":1,"error":""})"));
    EXPECT_EQ(readFile(dir / "recv/Photos/a"), "abc");

    const auto last = ended();
    EXPECT_EQ(last, JSON::Value::object({{"peer", kPeer}, {"rid", rid}, {"state", "done"}, {"name", "Photos"},
                                         {"done", 3}, {"total", 4}, {"files", 1}, {"count", 2},
                                         {"dir", (dir / "recv").string()}, {"error", ""}}));
    EXPECT_FALSE(pulling->wanted);
    EXPECT_FALSE(pulling->link.get()->isAlive());
    // The session is no longer pulling.
    deliver(Msg::fileOpen, test::openBody(2, JSON::Value::object({{"name", "b"}, {"fs", rid}})));
    EXPECT_EQ(platform->eventsNamed("fs-pull").back().payload, last);
}

TEST_F(ToolsPullTest, ADeviceRefusalEndsThePullWithItsText) {
    const int64_t rid = start({"/x/a", "/x/b"});
    deliver(Msg::files, Data::bytes(R"({"op":"done","rid":)" + std::to_string(rid) + R"(,"error":"上一批还没传完"})"));
    const auto last = ended();
    EXPECT_EQ(JSON::string(last, "state", ""), "failed");
    EXPECT_EQ(JSON::string(last, "error", ""), "上一批还没传完");
    EXPECT_EQ(JSON::string(last, "name", ""), "a 等 2 项");
}

TEST_F(ToolsPullTest, ABrokenSessionKeepsSavedFilesAndDeletesTheHalfOne) {
    const int64_t rid = start({"/x/d"});
    const auto open = [&](uint32_t id, const std::string& name) {
        deliver(Msg::fileOpen, test::openBody(id, JSON::Value::object({{"name", name}, {"size", 4}, {"fs", rid}})));
    };
    open(1, "d/one");
    deliver(Msg::fileData, test::dataBody(1, 0, "1111"));
    deliver(Msg::fileEnd, FileWire::endBody(1, true));
    EXPECT_EQ(ack().state, 1);
    open(2, "d/two");
    deliver(Msg::fileData, test::dataBody(2, 0, "22"));
    // The session's receive loop closes the link when the stream fails.
    pulling->link.get()->close();

    const auto last = ended();
    EXPECT_EQ(JSON::string(last, "state", ""), "failed");
    EXPECT_EQ(JSON::string(last, "error", ""), "连接断了");
    EXPECT_EQ(JSON::int_(last, "files", 0), 1);
    // The half file goes as its receiver winds down, which may follow the last event by a moment.
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir / "recv")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> kept = {"d", "one"};
    for (int i = 0; i < 3000 && left() != kept; ++i) sleepMs(10);
    EXPECT_EQ(left(), kept);
}

TEST_F(ToolsPullTest, FilesOutsideAPullAreRefused) {
    auto view = viewSession("view");
    auto peer = Link::init(far.back(), "relay", Bytes(32, 7), Bytes(32, 7));
    tools().handleViewMessage(*view, Msg::fileOpen, test::openBody(3, JSON::Value::object({{"name", "a"}})));
    auto m = peer->receive(10000);
    ASSERT_TRUE(m);
    EXPECT_EQ(test::parseAck(m->body).text, "没有在拉文件");
    EXPECT_FALSE(fs::exists(dir / "recv/a"));
}

}  // namespace
}  // namespace qxvell
