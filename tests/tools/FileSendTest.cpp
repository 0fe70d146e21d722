// The sending end against a real receiver over an in-memory link: what arrives, and the texts of
// cancels, refusals and files that change while they are sent.
#include <gtest/gtest.h>

#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/tools/FileSend.h"
#include "support/TempDir.h"
#include "tools/FilePipe.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class FileSendTest : public ::testing::Test {
protected:
    FileSendTest() { pipe.start(dir / "in"); }

    std::string send(const fs::path& path, const std::string& name, const std::function<void()>& progress = {},
                     uint32_t id = 1, FileLinks links = FileLinks::follow) {
        return sendFile(*pipe.far, pipe.acks, job, path.string(), name, JSON::Value::object(), id, progress, links);
    }
    size_t entries() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir / "in")) ++n;
        return n;
    }

    test::TempDir dir;
    test::FilePipe pipe;
    FileJob job;
};

TEST_F(FileSendTest, DeliversFilesWholeAndCountsTheBytes) {
    writeFile(dir / "empty", "");
    EXPECT_EQ(send(dir / "empty", "e"), "");
    EXPECT_EQ(readFile(dir / "in/e"), "");

    const Bytes random = Random::bytes(3 * 65536 + 17);
    const std::string contents(random.begin(), random.end());
    writeFile(dir / "big", contents);
    int calls = 0;
    EXPECT_EQ(send(dir / "big", "sub/big.bin", [&] { ++calls; }, 2), "");
    EXPECT_EQ(readFile(dir / "in/sub/big.bin"), contents);
    EXPECT_GE(calls, 4);
    EXPECT_EQ(job.sentBytes(), contents.size());

    EXPECT_EQ(send(dir / "missing", "m"), "读不了 missing：不在了");
    // The receiver's own refusal comes back as it is.
    EXPECT_EQ(send(dir / "big", "../x"), "文件名不合法");
}

// Only regular files go: a pipe would wait for a writer, a device never ends or has no size.
TEST_F(FileSendTest, PipesDevicesAndLinksThatAreNotWantedAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    writeFile(dir / "real", "real");
    fs::create_symlink(dir / "real", dir / "to-real");
    const struct {
        fs::path path;
        FileLinks links;
        std::string result;
    } cases[] = {
        {dir / "fifo", FileLinks::follow, "读不了 fifo：是管道，不是普通文件"},
        {dir / "to-fifo", FileLinks::follow, "读不了 to-fifo：是管道，不是普通文件"},
        {"/dev/zero", FileLinks::follow, "读不了 zero：是设备，不是普通文件"},
        {dir.path(), FileLinks::follow, "读不了 " + dir.path().filename().string() + "：是文件夹"},
        {dir / "to-real", FileLinks::refuse, "读不了 to-real：是个链接，不跟着它读"},
        {dir / "to-real", FileLinks::follow, ""},
        {dir / "real", FileLinks::refuse, ""},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(send(c.path, "f" + std::to_string(id), {}, id, c.links), c.result);
        ++id;
    }
    EXPECT_EQ(entries(), 2u);

    // Errors without a name to look at, and the names a plain error leaves unexplained.
    const std::vector<std::tuple<int, std::optional<mode_t>, std::string>> reasons = {
        {EACCES, std::nullopt, "没有读它的权限"},
        {EPERM, mode_t(S_IFREG | 0600), "没有读它的权限"},
        {ENOENT, std::nullopt, "不在了"},
        {ELOOP, std::nullopt, "是个链接，不跟着它读"},
        {ENXIO, mode_t(S_IFSOCK | 0600), "是套接字，不是普通文件"},
        {EIO, std::nullopt, "打不开"},
        {0, mode_t(S_IFBLK | 0600), "是设备，不是普通文件"},
    };
    for (const auto& [err, mode, reason] : reasons) EXPECT_EQ(unreadableReason(err, mode), reason) << err;
}

TEST_F(FileSendTest, CancelEndsTheFileAndTheReceiverDropsIt) {
    writeFile(dir / "f", std::string(5 * 65536, 'c'));
    int chunks = 0;
    EXPECT_EQ(send(dir / "f", "f", [&] {
                  if (++chunks == 2) job.cancel();
              }),
              "已取消");
    EXPECT_EQ(chunks, 2);
    EXPECT_EQ(pipe.acks.readAck().state, 0);
    // The end message said "gave up": nothing is kept. A file after it is received once the
    // receiver has dealt with that end.
    writeFile(dir / "g", "g");
    FileJob next;
    EXPECT_EQ(sendFile(*pipe.far, pipe.acks, next, (dir / "g").string(), "g", JSON::Value::object(), 2), "");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(readFile(dir / "in/g"), "g");
}

TEST_F(FileSendTest, AFailureOfAnotherFileIsIgnored) {
    writeFile(dir / "f", std::string(3 * 65536, 'a'));
    bool once = false;
    EXPECT_EQ(send(dir / "f", "f", [&] {
                  if (!once) pipe.acks.update(FileWire::ackBody(99, 2, 0, "not yours"));
                  once = true;
              }),
              "");
    EXPECT_EQ(readFile(dir / "in/f").size(), 3u * 65536);
}

TEST_F(FileSendTest, AGrowingFileIsSentAsItWasAndAShrinkingOneFails) {
    const std::string start(2 * 65536 + 100, 'g');
    writeFile(dir / "grow", start);
    EXPECT_EQ(send(dir / "grow", "grow", [&] { std::ofstream(dir / "grow", std::ios::app) << std::string(70000, 'h'); }),
              "");
    EXPECT_EQ(readFile(dir / "in/grow"), start);

    writeFile(dir / "shrink", std::string(3 * 65536, 's'));
    EXPECT_EQ(send(dir / "shrink", "shrink", [&] { fs::resize_file(dir / "shrink", 10); }), "读文件出错");
    EXPECT_EQ(send(dir / "grow", "after"), "");
    EXPECT_FALSE(fs::exists(dir / "in/shrink"));
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FileSendTest, ALinkThatDiesGivesConnectionLost) {
    writeFile(dir / "f", std::string(3 * 65536, 'a'));
    EXPECT_EQ(send(dir / "f", "f", [&] { pipe.far->close(); }), "连接断了");
}

}  // namespace
}  // namespace qxvell
