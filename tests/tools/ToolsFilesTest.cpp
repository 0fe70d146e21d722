// Files over a live file session of this host: uploads and where they land, and pulls served to
// a controller that saves and acknowledges each file (or holds back, or cancels).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/tools/FileRecv.h"
#include "tools/FilePipe.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr const char* kSid = "b100000000000000";

struct Pulled {
    std::vector<JSON::Value> opens;
    std::map<std::string, std::string> files;  // acknowledged as saved
    JSON::Value done;
};

class ToolsFilesTest : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        platform->configure([&](auto& a) { a.receiveDirectory = dir / "recv"; });
    }

    // Runs a pull as a controller that saves and acknowledges every file.
    Pulled pull(test::TestController& c, int64_t rid, const std::vector<std::string>& paths) {
        waitIdle();
        JSON::Value list = JSON::Value::array();
        for (const auto& p : paths) list.push(p);
        EXPECT_TRUE(c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", rid}, {"paths", list}})));
        return collect(c);
    }

    Pulled collect(test::TestController& c) {
        Pulled out;
        std::string name, data;
        while (auto m = c.next(30000)) {
            if (m->kind == Msg::fileOpen) {
                auto open = JSON::parseObject(ByteView(m->body).subspan(4));
                out.opens.push_back(*open);
                name = JSON::string(*open, "name", "");
                data.clear();
            } else if (m->kind == Msg::fileData) {
                data += Data::string(ByteView(m->body).subspan(12));
            } else if (m->kind == Msg::fileEnd) {
                const uint32_t id = Data::readU32BE(m->body, 0);
                if (m->body[4] == 1) {
                    out.files[name] = data;
                    c.send(Msg::fileAck, FileWire::ackBody(id, 1, data.size(), ""));
                }
            } else if (m->kind == Msg::files) {
                out.done = *JSON::parseObject(m->body);
                if (JSON::string(out.done, "op", "") == "done") return out;
            }
        }
        ADD_FAILURE() << "no done reply";
        return out;
    }

    // The done reply goes out just before the served pull lets go of the session.
    void waitIdle() {
        auto record = tools().agentState(*session);
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(record->lock);
                if (!record->serving) return;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the pull still serves";
    }

    std::string p(const std::string& relative) { return (dir / relative).string(); }

    test::TempDir dir;
};

TEST_F(ToolsFilesTest, PullSendsFoldersByTheirNamesWithTheSelectionTotals) {
    make();
    auto& c = liveSession(kSid);
    fs::create_directories(dir / "Photos/2024");
    writeFile(dir / "Photos/2024/b.jpg", "jpeg");
    writeFile(dir / "Photos/.DS_Store", "junk");
    fs::create_symlink(dir / "Photos/2024/b.jpg", dir / "Photos/link.jpg");
    writeFile(dir / "a.txt", "hello");

    auto got = pull(c, 7, {p("Photos/"), p("a.txt")});
    EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"Photos/2024/b.jpg", "jpeg"}, {"a.txt", "hello"}}));
    ASSERT_EQ(got.opens.size(), 2u);
    for (const auto& open : got.opens) {
        EXPECT_EQ(JSON::int_(open, "fs", 0), 7);
        EXPECT_EQ(JSON::int_(open, "fsFiles", 0), 2);
        EXPECT_EQ(JSON::int_(open, "fsBytes", 0), 9);
    }
    EXPECT_EQ(got.done, JSON::Value::object({{"op", "done"}, {"rid", 7}, {"files", 2}, {"bytes", 9}, {"error", ""}}));

    // Fifteen levels below the chosen folder is sent, sixteen is not.
    fs::path deep = dir / "Deep";
    for (int level = 1; level <= 15; ++level) {
        deep /= "d";
        fs::create_directories(deep);
        if (level >= 14) writeFile(deep / ("f" + std::to_string(level + 1)), "x");
    }
    got = pull(c, 8, {p("Deep")});
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(std::count(got.files.begin()->first.begin(), got.files.begin()->first.end(), '/'), 15);
    EXPECT_TRUE(got.files.begin()->first.ends_with("/f15"));
}

TEST_F(ToolsFilesTest, PullRefusalsSendNothing) {
    make();
    auto& c = liveSession(kSid);
    fs::create_directories(dir / "many");
    for (int i = 0; i < 5001; ++i) writeFile(dir / "many" / std::to_string(i), "");
    // Sparse: 4 GiB and one byte without the disk space.
    for (const auto& [name, size] : {std::pair{"big1", 2147483648LL}, std::pair{"big2", 2147483649LL}}) {
        const int fd = ::open(p(name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    fs::create_directories(dir / "hollow/empty");
    fs::create_symlink(dir / "big1", dir / "hollow/link");
    writeFile(dir / "ok", "x");

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "没有选文件"},
        {{"relative/x"}, "路径不对"},
        {{"/"}, "不能整个盘拉过来，打开它选里面的"},
        {{p("ok"), p("nothing")}, "找不到 nothing"},
        {{p("many")}, "一次最多 5000 个文件，少选一些"},
        {{p("big1"), p("big2")}, "一次最多 4 GB，少选一些"},
        {{p("hollow")}, "选中的文件夹是空的"},
    };
    int64_t rid = 100;
    for (const auto& [paths, error] : cases) {
        SCOPED_TRACE(error);
        auto got = pull(c, ++rid, paths);
        EXPECT_TRUE(got.opens.empty());
        EXPECT_EQ(got.done, JSON::Value::object({{"op", "done"}, {"rid", rid}, {"files", 0}, {"bytes", 0}, {"error", error}}));
    }
    host->settings()->set("allowControl", false);
    EXPECT_EQ(JSON::string(pull(c, 1, {p("ok")}).done, "error", ""), "对方没有开启允许被控");
}

// Opening a named pipe for reading waits for a writer: a pull of one must be refused at once,
// or it would never end, block every later pull and keep the host from stopping.
TEST_F(ToolsFilesTest, PullsOfPipesDevicesSocketsAndLinksAreRefusedAtOnce) {
    make();
    auto& c = liveSession(kSid);
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    writeFile(dir / "real", "real");
    fs::create_symlink(dir / "real", dir / "to-real");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = p("sock");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_directories(dir / "mixed");
    ASSERT_EQ(::mkfifo(p("mixed/fifo").c_str(), 0600), 0);
    writeFile(dir / "mixed/plain", "plain");

    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {p("fifo"), "读不了 fifo：是管道，不是普通文件"},
        {"/dev/zero", "读不了 zero：是设备，不是普通文件"},
        {socketPath, "读不了 sock：是套接字，不是普通文件"},
        {p("to-fifo"), "读不了 to-fifo：是个链接，不跟着它读"},
        // A link the viewer picked is not followed, even to a plain file.
        {p("to-real"), "读不了 to-real：是个链接，不跟着它读"},
    };
    int64_t rid = 20;
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        auto got = pull(c, ++rid, {path});
        EXPECT_TRUE(got.files.empty());
        EXPECT_EQ(got.done, JSON::Value::object({{"op", "done"}, {"rid", rid}, {"files", 0}, {"bytes", 0}, {"error", error}}));
    }
    // Inside a chosen folder, only the plain file goes.
    auto got = pull(c, 30, {p("mixed")});
    EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"mixed/plain", "plain"}}));
    ::close(listener);

    // Nothing is left waiting on the pipe: the host's workers stop.
    host->workers().stop();
}

// The host sends files ahead of their acknowledgements; the viewer's cancel overtakes the
// acknowledgements of those in flight, which it still saves (one it refuses). The done reply
// waits for them all and counts exactly the files the viewer kept.
TEST_F(ToolsFilesTest, OnePullAtATimeAndCancelStopsTheCurrentFile) {
    make();
    auto& c = liveSession(kSid);
    constexpr int kFiles = 200;
    fs::create_directories(dir / "many");
    for (int i = 0; i < kFiles; ++i) {
        writeFile(dir / "many" / ("f" + std::to_string(1000 + i)), std::string(1000, 'a'));
    }

    JSON::Value list = JSON::Value::array({p("many")});
    ASSERT_TRUE(c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", 3}, {"paths", list}})));
    int opens = 0, whole = 0, saved = 0;
    std::optional<JSON::Value> busy, done;
    while (!done) {
        auto m = c.next(30000);
        if (!m) break;
        if (m->kind == Msg::fileOpen && ++opens == 3) {
            // Only the first two files are acknowledged so far. A second pull is refused, a
            // cancel of another pull does nothing, the pull's own cancel ends it.
            c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", 4}, {"paths", list}}));
            c.sendJSON(Msg::files, JSON::Value::object({{"op", "cancel"}, {"rid", 4}}));
            c.sendJSON(Msg::files, JSON::Value::object({{"op", "cancel"}, {"rid", 3}}));
        } else if (m->kind == Msg::fileEnd && m->body[4] == 1) {
            // A file cut off by the cancel ends "not ok" and is dropped unanswered.
            const uint32_t id = Data::readU32BE(m->body, 0);
            ++whole;
            if (id == 3) {
                c.send(Msg::fileAck, FileWire::ackBody(id, FileWire::kFailed, 0, "写入失败（磁盘满？）"));
            } else {
                c.send(Msg::fileAck, FileWire::ackBody(id, FileWire::kSaved, 1000, ""));
                ++saved;
            }
        } else if (m->kind == Msg::files) {
            auto reply = JSON::parseObject(m->body);
            ASSERT_TRUE(reply);
            (JSON::int_(*reply, "rid", 0) == 4 ? busy : done) = *reply;
        }
    }
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, JSON::Value::object({{"op", "done"}, {"rid", 4}, {"files", 0}, {"bytes", 0}, {"error", "上一批还没传完"}}));
    ASSERT_TRUE(done) << "no done reply";
    // The sending stopped, with the third file's acknowledgement at the latest.
    EXPECT_LT(opens, kFiles);
    EXPECT_GE(saved, 2);
    EXPECT_EQ(*done, JSON::Value::object({{"op", "done"}, {"rid", 3}, {"files", saved}, {"bytes", 1000 * whole}, {"error", "已取消"}}));
    // Idle again: the next pull is served.
    EXPECT_EQ(JSON::int_(pull(c, 5, {p("many/f1000")}).done, "files", 0), 1);
}

TEST_F(ToolsFilesTest, APullEndsWithItsSession) {
    make();
    auto& c = liveSession(kSid);
    writeFile(dir / "a", std::string(1000, 'a'));
    writeFile(dir / "b", "b");
    auto record = tools().agentState(*session);
    JSON::Value list = JSON::Value::array({p("a"), p("b")});
    ASSERT_TRUE(c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", 9}, {"paths", list}})));
    ASSERT_TRUE(c.nextOfKind(Msg::fileEnd, 10000));
    // The first file is never acknowledged: the controller goes away instead. The sender may see
    // the dead link before the session's end cancels its job: both are waited for.
    c.close();
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> guard(record->lock);
            if (!record->serving && record->pullJob && record->pullJob->isCanceled()) break;
        }
        usleep(10000);
    }
    std::lock_guard<std::mutex> guard(record->lock);
    EXPECT_FALSE(record->serving);
    EXPECT_EQ(record->pullRid, 0);
    ASSERT_TRUE(record->pullJob);
    EXPECT_TRUE(record->pullJob->isCanceled());
}

TEST_F(ToolsFilesTest, AStoppingHostCancelsThePullItServes) {
    make();
    auto& c = liveSession(kSid);
    writeFile(dir / "a", "a");
    JSON::Value list = JSON::Value::array({p("a")});
    ASSERT_TRUE(c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", 2}, {"paths", list}})));
    ASSERT_TRUE(c.nextOfKind(Msg::fileEnd, 10000));
    // Unacknowledged, the file would keep its sender waiting for a minute.
    const int64_t before = Clock::ms();
    host->workers().stop();
    EXPECT_LT(Clock::ms() - before, 30000);
    auto done = c.nextOfKind(Msg::files, 10000);
    ASSERT_TRUE(done);
    EXPECT_EQ(JSON::string(*JSON::parseObject(done->body), "error", ""), "已取消");
}

// The walk of a large tree is ended by the cancel or the stop that reaches it, not by its end.
TEST_F(ToolsFilesTest, ACancelOrAStoppingHostEndsThePullWhileItWalksTheTree) {
    fs::path tree = dir / "tree";
    for (int a = 0; a < 12; ++a) {
        for (int b = 0; b < 12; ++b) {
            const fs::path leaf = tree / std::to_string(a) / std::to_string(b);
            fs::create_directories(leaf);
            for (int f = 0; f < 4; ++f) writeFile(leaf / std::to_string(f), "x");
        }
    }
    make();
    auto& c = liveSession(kSid);
    auto record = tools().agentState(*session);
    // The cancel leaves the host serving; the stop comes last.
    const struct {
        const char* how;
        bool stopHost;
    } cases[] = {{"cancel", false}, {"stop", true}};
    for (const auto& [how, stopHost] : cases) {
        SCOPED_TRACE(how);
        std::promise<void> walking;
        std::atomic<int> checks{0};
        // The first check holds the walk until its job is cancelled; every later one is counted.
        tools().testWalkCheck.set([&] {
            if (checks++ > 0) return;
            walking.set_value();
            std::shared_ptr<FileJob> job;
            {
                std::lock_guard<std::mutex> guard(record->lock);
                job = record->pullJob;
            }
            for (int i = 0; i < 3000 && !job->isCanceled(); ++i) usleep(10000);
        });
        JSON::Value list = JSON::Value::array({p("tree")});
        ASSERT_TRUE(c.sendJSON(Msg::files, JSON::Value::object({{"op", "pull"}, {"rid", 6}, {"paths", list}})));
        ASSERT_EQ(walking.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (stopHost) {
            host->workers().stop();
        } else {
            c.sendJSON(Msg::files, JSON::Value::object({{"op", "cancel"}, {"rid", 6}}));
        }
        auto got = collect(c);
        EXPECT_TRUE(got.opens.empty());
        EXPECT_EQ(got.done, JSON::Value::object({{"op", "done"}, {"rid", 6}, {"files", 0}, {"bytes", 0}, {"error", "已取消"}}));
        // A walk that went on would check its cancel twice for each of the tree's 900 entries.
        EXPECT_LT(checks.load(), 5);
        waitIdle();
        tools().testWalkCheck.set(nullptr);
    }
}

TEST_F(ToolsFilesTest, UploadsLandInTheChosenFolderOnlyWhileControlIsAllowed) {
    make();
    auto& c = liveSession(kSid);
    fs::create_directories(dir / "chosen");
    const auto upload = [&](uint32_t id, const JSON::Value& open, const std::string& bytes) {
        c.send(Msg::fileOpen, test::openBody(id, open));
        c.send(Msg::fileData, test::dataBody(id, 0, bytes));
        c.send(Msg::fileEnd, FileWire::endBody(id, true));
        auto ack = c.nextOfKind(Msg::fileAck, 10000);
        EXPECT_TRUE(ack);
        return ack ? test::parseAck(ack->body) : test::Ack{};
    };
    EXPECT_EQ(upload(1, JSON::Value::object({{"name", "a"}, {"size", 1}, {"dest", p("chosen")}}), "1").state, 1);
    EXPECT_EQ(readFile(dir / "chosen/a"), "1");
    EXPECT_EQ(upload(2, JSON::Value::object({{"name", "b"}, {"size", 1}, {"dest", p("nowhere")}}), "2").state, 1);
    EXPECT_EQ(readFile(dir / "recv/b"), "2");
    host->settings()->set("allowControl", false);
    EXPECT_EQ(upload(3, JSON::Value::object({{"name", "c"}, {"size", 1}, {"dest", p("chosen")}}), "3").state, 1);
    EXPECT_EQ(readFile(dir / "recv/c"), "3");
    EXPECT_FALSE(fs::exists(dir / "chosen/c"));

    auto refused = upload(4, JSON::Value::object({{"name", "d"}, {"size", 1}, {"clip", "0123abcd"}}), "4");
    EXPECT_EQ(refused.state, 2);
    EXPECT_EQ(refused.text, "对方关了共享剪贴板");

    const auto events = platform->eventsNamed("agent-file");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload, JSON::Value::object({{"path", p("chosen/a")}, {"peer", kPeer}}));
    EXPECT_EQ(JSON::string(events[2].payload, "path", ""), p("recv/c"));
}

}  // namespace
}  // namespace qxvell
