// The receiving end of a file transfer, driven message by message: where files land, what each
// refusal answers, and that nothing but a complete file ever carries a final name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "QXVellCore/foundation/Clock.h"
#include "support/TempDir.h"
#include "tools/FilePipe.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::Ack;
using test::dataBody;
using test::openBody;
using test::readFile;
using test::writeFile;

// Every entry below the folder, relative, part files included.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

size_t partFiles(const fs::path& root) {
    size_t n = 0;
    for (const auto& name : tree(root)) n += name.ends_with(".qxvpart");
    return n;
}

JSON::Value named(const std::string& name, int64_t size) {
    return JSON::Value::object({{"name", name}, {"size", size}});
}

class FileRecvTest : public ::testing::Test {
protected:
    // A whole file through the receiver; the final acknowledgement.
    std::optional<Ack> receive(const std::string& name, const std::string& bytes, uint32_t id = 1) {
        EXPECT_TRUE(pipe.rx.open(*pipe.near, openBody(id, named(name, int64_t(bytes.size()))), folder().string()));
        if (!bytes.empty()) {
            EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(id, 0, bytes)), int64_t(bytes.size()));
        }
        saved = pipe.rx.finish(*pipe.near, FileWire::endBody(id, true));
        return pipe.nextAck();
    }
    fs::path folder() const { return dir / "in"; }

    test::TempDir dir;
    test::FilePipe pipe;
    std::optional<std::string> saved;
};

TEST_F(FileRecvTest, SavesFilesUnderFreeNamesAndNeverReplacesOne) {
    // An empty file, made with its folder.
    auto ack = receive("empty.txt", "");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->state, 1);
    EXPECT_EQ(ack->bytes, 0u);
    EXPECT_EQ(*saved, (folder() / "empty.txt").string());
    EXPECT_EQ(readFile(folder() / "empty.txt"), "");

    // Subfolders and a second file of one name.
    ASSERT_EQ(receive("d/e/a.txt", "one")->state, 1);
    ASSERT_EQ(receive("d/e/a.txt", "two")->state, 1);
    EXPECT_EQ(*saved, (folder() / "d/e/a (2).txt").string());
    EXPECT_EQ(readFile(folder() / "d/e/a.txt"), "one");
    EXPECT_EQ(readFile(folder() / "d/e/a (2).txt"), "two");

    // A file that appears at the chosen name while the transfer runs is kept.
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(7, named("late.bin", 4)), folder().string()));
    EXPECT_EQ(pipe.rx.path, (folder() / "late.bin").string());
    writeFile(folder() / "late.bin", "mine");
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(7, 0, "data")), 4);
    saved = pipe.rx.finish(*pipe.near, FileWire::endBody(7, true));
    EXPECT_EQ(*saved, (folder() / "late (2).bin").string());
    EXPECT_EQ(readFile(folder() / "late.bin"), "mine");
    EXPECT_EQ(readFile(folder() / "late (2).bin"), "data");
    EXPECT_EQ(pipe.nextAck()->state, 1);
    EXPECT_EQ(partFiles(folder()), 0u);
}

TEST_F(FileRecvTest, OutOfOrderAndRepeatedDataCountOnce) {
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(2, named("x", 6)), folder().string()));
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(2, 3, "def")), 3);
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(2, 0, "abc")), 3);
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(2, 0, "abc")), 3);
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(2, 6, "")), 0);
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(3, 0, "a")), -1);  // another file: dropped
    EXPECT_EQ(pipe.rx.got, 6u);
    ASSERT_TRUE(pipe.rx.finish(*pipe.near, FileWire::endBody(2, true)));
    EXPECT_EQ(readFile(folder() / "x"), "abcdef");
}

struct Refusal {
    const char* what;
    JSON::Value open;
    std::string data;  // sent at offset 0 when not empty
    int end;           // -1 none, else the ok byte
    std::optional<std::string> text;  // the final acknowledgement's text; none for no answer
};

TEST_F(FileRecvTest, RefusalsAnswerTheirTextAndLeaveNoFile) {
    const std::vector<Refusal> cases = {
        {"parent", named("../x", 1), "", -1, "文件名不合法"},
        {"absolute", named("/etc/x", 1), "", -1, "文件名不合法"},
        {"dot", named("a/./b", 1), "", -1, "文件名不合法"},
        {"deep", named("a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", 1), "", -1, "文件名不合法"},
        {"no name", JSON::Value::object({{"size", 1}}), "", -1, "文件名不合法"},
        {"no size", JSON::Value::object({{"name", "n"}}), "x", -1, "数据越界"},
        {"negative size", named("n", -5), "x", -1, "数据越界"},
        {"past the size", named("n", 2), "xyz", -1, "数据越界"},
        {"short", named("n", 10), "abc", 1, "文件没收全"},
        {"sender gave up", named("n", 10), "abc", 0, std::nullopt},
        {"beyond the disk", named("n", int64_t(1) << 62), "", -1, "写不了文件（磁盘满或没有权限）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pipe.rx.open(*pipe.near, openBody(5, c.open), folder().string());
        if (!c.data.empty()) pipe.rx.write(*pipe.near, dataBody(5, 0, c.data));
        if (c.end >= 0) {
            EXPECT_FALSE(pipe.rx.finish(*pipe.near, FileWire::endBody(5, c.end == 1)));
        }
        auto ack = pipe.nextAck();
        ASSERT_EQ(ack.has_value(), c.text.has_value());
        if (ack) {
            EXPECT_EQ(ack->id, 5u);
            EXPECT_EQ(ack->state, 2);
            EXPECT_EQ(ack->text, *c.text);
        }
        EXPECT_FALSE(pipe.rx.receiving());
        for (const auto& name : tree(folder())) ADD_FAILURE() << name;
        // Later messages of the refused file are dropped without an answer.
        EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(5, 0, "")), -1);
        EXPECT_FALSE(pipe.rx.finish(*pipe.near, FileWire::endBody(5, true)));
        EXPECT_FALSE(pipe.nextAck());
    }
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"in"}));
}

TEST_F(FileRecvTest, ASecondOpenDropsTheFirstWithoutAnswer) {
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(1, named("first", 3)), folder().string()));
    pipe.rx.write(*pipe.near, dataBody(1, 0, "abc"));
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(2, named("second", 1)), folder().string()));
    EXPECT_FALSE(pipe.nextAck());
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(1, 0, "a")), -1);
    pipe.rx.write(*pipe.near, dataBody(2, 0, "z"));
    ASSERT_TRUE(pipe.rx.finish(*pipe.near, FileWire::endBody(2, true)));
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"second"}));
}

TEST_F(FileRecvTest, NeverWritesThroughALink) {
    test::TempDir outside;
    fs::create_directories(folder());
    fs::create_directory_symlink(outside.path(), folder() / "sub");
    fs::create_symlink(outside / "target", folder() / "x");
    fs::create_symlink(outside / "gone", folder() / "dangling");

    EXPECT_FALSE(pipe.rx.open(*pipe.near, openBody(1, named("sub/x", 1)), folder().string()));
    EXPECT_EQ(pipe.nextAck()->text, "建不了目录");
    EXPECT_FALSE(pipe.rx.open(*pipe.near, openBody(1, named("x/y", 1)), folder().string()));
    EXPECT_EQ(pipe.nextAck()->text, "建不了目录");

    ASSERT_EQ(receive("x", "1")->state, 1);
    EXPECT_EQ(*saved, (folder() / "x (2)").string());
    ASSERT_EQ(receive("dangling", "2")->state, 1);
    EXPECT_EQ(*saved, (folder() / "dangling (2)").string());
    EXPECT_TRUE(tree(outside.path()).empty());
    EXPECT_TRUE(fs::is_symlink(folder() / "x"));
}

TEST_F(FileRecvTest, EndOfSessionDiscardsThePartFile) {
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(1, named("a", 9)), folder().string()));
    EXPECT_EQ(partFiles(folder()), 1u);
    const std::string temp = pipe.rx.temp;
    EXPECT_TRUE(temp.starts_with((folder() / "a.").string()) && temp.ends_with(".qxvpart")) << temp;
    {
        std::lock_guard<std::mutex> guard(pipe.rx.lock);
        pipe.rx.discard();
    }
    EXPECT_TRUE(tree(folder()).empty());
    EXPECT_FALSE(pipe.nextAck());
}

// A pull in batches: each file is acknowledged at once so the sender goes on, but it keeps its
// part name, and is not handed to the owner, until one sync covers its batch.
TEST_F(FileRecvTest, ABatchIsSyncedOnceAndOnlyThenNamed) {
    {
        std::lock_guard<std::mutex> guard(pipe.rx.lock);
        pipe.rx.batched = true;
        pipe.rx.batchFiles = 3;
    }
    for (uint32_t id = 1; id <= 2; ++id) {
        const auto ack = receive("f" + std::to_string(id), "bytes " + std::to_string(id), id);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->state, 1);
        EXPECT_FALSE(saved);
    }
    EXPECT_EQ(pipe.rx.batchSyncs(), 0);
    EXPECT_EQ(partFiles(folder()), 2u);
    EXPECT_EQ(tree(folder()).size(), 2u);
    EXPECT_TRUE(pipe.rx.takeSaved().empty());

    // The third file fills the batch: one sync, of its own accord while later files may arrive,
    // then three final names, in the order they came.
    ASSERT_EQ(receive("d/f3", "bytes 3", 3)->state, 1);
    std::vector<std::string> named;
    for (int i = 0; i < 3000 && named.size() < 3; ++i) {
        for (auto& path : pipe.rx.takeSaved()) named.push_back(std::move(path));
        if (named.size() < 3) usleep(10000);
    }
    EXPECT_EQ(pipe.rx.batchSyncs(), 1);
    EXPECT_EQ(partFiles(folder()), 0u);
    EXPECT_EQ(named, (std::vector<std::string>{(folder() / "f1").string(), (folder() / "f2").string(),
                                               (folder() / "d/f3").string()}));
    EXPECT_EQ(readFile(folder() / "d/f3"), "bytes 3");
    EXPECT_TRUE(pipe.rx.takeSaved().empty());

    // The end of the transfer syncs what is left, once; with nothing left, no sync at all.
    ASSERT_EQ(receive("f1", "again", 4)->state, 1);
    EXPECT_TRUE(pipe.rx.syncSaved());
    EXPECT_EQ(pipe.rx.batchSyncs(), 2);
    EXPECT_EQ(pipe.rx.takeSaved(), std::vector<std::string>{(folder() / "f1 (2)").string()});
    EXPECT_TRUE(pipe.rx.syncSaved());
    EXPECT_EQ(pipe.rx.batchSyncs(), 2);
    EXPECT_EQ(readFile(folder() / "f1 (2)"), "again");
}

// A pull cut off before its batch reached the disk: no file of that batch is named or reported,
// none is left behind, and what an earlier batch saved stays.
TEST_F(FileRecvTest, ACutBatchLeavesNoFileReportedSaved) {
    {
        std::lock_guard<std::mutex> guard(pipe.rx.lock);
        pipe.rx.batched = true;
        pipe.rx.batchFiles = 2;
    }
    ASSERT_EQ(receive("kept1", "k", 1)->state, 1);
    ASSERT_EQ(receive("kept2", "k", 2)->state, 1);
    size_t kept = 0;
    for (int i = 0; i < 3000 && kept < 2; ++i) {
        kept += pipe.rx.takeSaved().size();
        if (kept < 2) usleep(10000);
    }
    ASSERT_EQ(kept, 2u);
    ASSERT_EQ(receive("cut1", "c", 3)->state, 1);
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(4, named("cut2", 4)), folder().string()));
    EXPECT_EQ(pipe.rx.write(*pipe.near, dataBody(4, 0, "ab")), 2);
    {
        std::lock_guard<std::mutex> guard(pipe.rx.lock);
        pipe.rx.discard();
    }
    EXPECT_TRUE(pipe.rx.takeSaved().empty());
    EXPECT_TRUE(pipe.rx.syncSaved());
    EXPECT_TRUE(pipe.rx.takeSaved().empty());
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"kept1", "kept2"}));
}

TEST_F(FileRecvTest, ProgressIsAcknowledgedAtMostEvery400Ms) {
    ASSERT_TRUE(pipe.rx.open(*pipe.near, openBody(1, named("p", 1 << 20)), folder().string()));
    const int64_t start = Clock::ms();
    uint64_t offset = 0;
    while (Clock::ms() - start < 1300) {
        ASSERT_EQ(pipe.rx.write(*pipe.near, dataBody(1, offset, "0123456789")), 10);
        offset += 10;
        usleep(2000);
    }
    const int64_t elapsed = Clock::ms() - start;
    pipe.near->send(Msg::ping, {}, Bytes{1});
    std::vector<Ack> acks;
    while (auto m = pipe.far->receive(10000)) {
        if (m->kind == Msg::ping) break;
        acks.push_back(test::parseAck(m->body));
    }
    ASSERT_FALSE(acks.empty());
    EXPECT_LE(int64_t(acks.size()), elapsed / 400);
    uint64_t last = 0;
    for (const auto& ack : acks) {
        EXPECT_EQ(ack.state, 3);
        EXPECT_GT(ack.bytes, last);
        last = ack.bytes;
    }
}

// A sender with several files in flight finds each one's final acknowledgement, however many came
// after it; a new transfer does not find the last one's.
TEST(FileAcksTest, KeepsTheFinalAcknowledgementsOfFilesInFlight) {
    FileAcks acks;
    acks.update(FileWire::ackBody(1, FileWire::kSaved, 10, ""));
    acks.update(FileWire::ackBody(2, FileWire::kFailed, 3, "nope"));
    acks.update(FileWire::ackBody(3, FileWire::kProgress, 5, ""));
    acks.update(FileWire::ackBody(3, FileWire::kSaved, 20, ""));
    const auto second = acks.waitAck(2, 0);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(second.state, FileWire::kFailed);
    EXPECT_EQ(second.text, "nope");
    const auto first = acks.waitAck(1, 0);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.state, FileWire::kSaved);
    EXPECT_EQ(first.got, 10u);
    // Taken once: waiting again for it finds only the latest record.
    EXPECT_EQ(acks.waitAck(1, 0).id, 3u);
    acks.forgetFinals();
    EXPECT_FALSE(FileAckSource::isFinal(acks.waitAck(4, 0), 4));
    EXPECT_EQ(acks.readAck().id, 3u);
}

TEST(FileAcksTest, StoresTheLatestAcknowledgement) {
    FileAcks acks;
    acks.update(FileWire::ackBody(9, 2, 77, "nope"));
    EXPECT_EQ(acks.readAck().text, "nope");
    Bytes shortBody = FileWire::ackBody(4, 3, 5, "");
    acks.update(ByteView(shortBody).first(12));
    EXPECT_EQ(acks.readAck().id, 9u);
    acks.update(shortBody);
    const auto ack = acks.readAck();
    EXPECT_EQ(ack.id, 4u);
    EXPECT_EQ(ack.state, 3);
    EXPECT_EQ(ack.got, 5u);
    EXPECT_EQ(ack.text, "");
    acks.resetAck();
    EXPECT_EQ(acks.readAck().id, 0u);
    EXPECT_EQ(acks.readAck().got, 5u);

    FileJob job;
    EXPECT_TRUE(job.setStateOnce("a"));
    EXPECT_FALSE(job.setStateOnce("b"));
    EXPECT_EQ(job.state, "a");
}

}  // namespace
}  // namespace qxvell
