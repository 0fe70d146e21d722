#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "support/TempDir.h"

using namespace qxvell;
using qxvell::test::TempDir;

namespace {

namespace fs = std::filesystem;
using Status = FileIO::ReadStatus;
constexpr auto kRefuse = FileIO::Links::refuse;
constexpr auto kFollow = FileIO::Links::follow;

struct ReadCase {
    const char* name;
    // Makes what stands at the path; false skips the case (it cannot be made here).
    bool (*make)(const TempDir& dir, const fs::path& at);
    size_t maxBytes;
    FileIO::Links links;
    Status status;
    std::string text;  // expected when ok
};

bool regular(const TempDir&, const fs::path& at) {
    test::writeFile(at, "0123456789");
    return true;
}

bool empty(const TempDir&, const fs::path& at) {
    test::writeFile(at, "");
    return true;
}

bool linkToRegular(const TempDir& dir, const fs::path& at) {
    test::writeFile(dir / "target", "0123456789");
    fs::create_symlink(dir / "target", at);
    return true;
}

bool linkToNothing(const TempDir& dir, const fs::path& at) {
    fs::create_symlink(dir / "gone", at);
    return true;
}

bool fifo(const TempDir&, const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }

bool folder(const TempDir&, const fs::path& at) { return fs::create_directory(at); }

bool nothing(const TempDir&, const fs::path&) { return true; }

bool unreadable(const TempDir&, const fs::path& at) {
    if (::geteuid() == 0) return false;  // root reads it anyway
    test::writeFile(at, "0123456789");
    return ::chmod(at.c_str(), 0) == 0;
}

TEST(FileIOTest, ReadRegularTakesOnlyARegularFileWithinItsLimit) {
    const std::vector<ReadCase> cases = {
        {"regular", regular, 100, kRefuse, Status::ok, "0123456789"},
        {"exactly the limit", regular, 10, kRefuse, Status::ok, "0123456789"},
        {"empty", empty, 100, kRefuse, Status::ok, ""},
        {"over the limit", regular, 9, kRefuse, Status::tooLarge, ""},
        {"link refused", linkToRegular, 100, kRefuse, Status::notRegular, ""},
        {"link followed", linkToRegular, 100, kFollow, Status::ok, "0123456789"},
        {"dangling link followed", linkToNothing, 100, kFollow, Status::missing, ""},
        {"pipe", fifo, 100, kRefuse, Status::notRegular, ""},
        {"pipe, links followed", fifo, 100, kFollow, Status::notRegular, ""},
        {"folder", folder, 100, kRefuse, Status::notRegular, ""},
        {"missing", nothing, 100, kRefuse, Status::missing, ""},
        {"unreadable", unreadable, 100, kRefuse, Status::noAccess, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path at = dir / "file";
        if (!c.make(dir, at)) continue;
        // Something is there already: what the last read found must not survive a failed one.
        std::string text = "left over";
        // A pipe with no writer answers at once; a read that waited would hang the test here.
        EXPECT_EQ(FileIO::readRegular(at, c.maxBytes, text, c.links), c.status);
        EXPECT_EQ(text, c.text);
        Bytes bytes{1, 2};
        EXPECT_EQ(FileIO::readRegular(at, c.maxBytes, bytes, c.links), c.status);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
    }
    // A path through a file is no file, but not a missing one either.
    TempDir dir;
    test::writeFile(dir / "plain", "x");
    std::string text;
    EXPECT_EQ(FileIO::readRegular(dir / "plain" / "file", 100, text), Status::noAccess);
}

// The size a file shows when opened is not trusted: one that yields more than the limit while
// being read is refused, never cut short. A kernel file shows size 0 and reads longer.
TEST(FileIOTest, ReadRegularRefusesAFileThatReadsLongerThanItsSize) {
    std::string whole;
    ASSERT_EQ(FileIO::readRegular("/proc/self/status", FileIO::kNoLimit, whole, kFollow), Status::ok);
    ASSERT_GT(whole.size(), 16u);
    std::string text;
    EXPECT_EQ(FileIO::readRegular("/proc/self/status", 16, text, kFollow), Status::tooLarge);
    EXPECT_EQ(text, "");
}

TEST(FileIOTest, ReadRegularChecksTheOpenedFileBeforeReading) {
    TempDir dir;
    const fs::path at = dir / "file";
    test::writeFile(at, "0123456789");
    ASSERT_EQ(::chmod(at.c_str(), 0640), 0);

    FileIO::FileFacts seen;
    int calls = 0;
    const auto look = [&](bool answer) {
        return [&, answer](const FileIO::FileFacts& facts) {
            seen = facts;
            ++calls;
            return answer;
        };
    };
    std::string text;
    EXPECT_EQ(FileIO::readRegular(at, 4, text, kRefuse, look(false)), Status::refused);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.owner, ::geteuid());
    EXPECT_EQ(seen.mode, 0640u);
    EXPECT_EQ(seen.size, 10u);
    // Accepted, the limit still holds.
    EXPECT_EQ(FileIO::readRegular(at, 4, text, kRefuse, look(true)), Status::tooLarge);
    EXPECT_EQ(FileIO::readRegularText(at, 10, kRefuse, look(true)), "0123456789");

    // What is not a regular file never reaches the check.
    calls = 0;
    fs::create_symlink(at, dir / "link");
    EXPECT_EQ(FileIO::readRegular(dir / "link", 100, text, kRefuse, look(true)), Status::notRegular);
    EXPECT_EQ(FileIO::readRegularText(dir.path(), 100, kRefuse, look(true)), std::nullopt);
    EXPECT_EQ(calls, 0);
}

}  // namespace
