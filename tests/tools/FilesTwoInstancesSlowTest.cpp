// Files between two instances of the program: A pulls from B and sends to B, over real file
// sessions through the rendezvous service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/Transfers.h"
#include "support/TwoInstances.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

bool waitFor(const std::function<bool()>& condition, int64_t timeoutMs = 60000) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!condition()) {
        if (Clock::ms() > due) return false;
        sleepMs(20);
    }
    return true;
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class FilesTwoInstancesSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<test::TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        pair->a().platform->configure([&](auto& a) { a.receiveDirectory = dir / "a-recv"; });
        pair->b().platform->configure([&](auto& a) { a.receiveDirectory = dir / "b-recv"; });
        const Bytes random = Random::bytes(3 * 1048576 + 5);
        big = std::string(random.begin(), random.end());
    }
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }

    test::TempDir dir;
    std::unique_ptr<test::TwoInstances> pair;
    std::string big;
};

TEST_F(FilesTwoInstancesSlowTest, APullBringsBsFilesIntoAsReceiveFolder) {
    fs::create_directories(dir / "b/Photos/2024");
    writeFile(dir / "b/Photos/2024/b.jpg", big);
    writeFile(dir / "b/Photos/.DS_Store", "x");
    writeFile(dir / "b/note.txt", "note");
    auto& tools = *pair->hostA().tools();
    const auto reply = tools.handlePullRoute(pair->b().deviceId, {(dir / "b/Photos").string(), (dir / "b/note.txt").string()});
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    JSON::Value last;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : pair->a().platform->eventsNamed("fs-pull")) {
            const auto state = JSON::string(e.payload, "state", "");
            if (state == "done" || state == "failed") last = e.payload;
        }
        return !last.isNull();
    }));
    EXPECT_EQ(JSON::string(last, "state", ""), "done") << last;
    EXPECT_EQ(JSON::string(last, "name", ""), "Photos 等 2 项");
    EXPECT_EQ(JSON::int_(last, "files", 0), 2);
    EXPECT_EQ(tree(dir / "a-recv"), (std::vector<std::string>{"Photos/2024/b.jpg", "note.txt"}));
    EXPECT_TRUE(readFile(dir / "a-recv/Photos/2024/b.jpg") == big);
}

TEST_F(FilesTwoInstancesSlowTest, SendsAndUploadsLandWhereBAllows) {
    fs::create_directories(dir / "a/folder/sub");
    writeFile(dir / "a/folder/sub/one", big);
    writeFile(dir / "a/folder/.hidden", "h");
    writeFile(dir / "a/single", "s");
    fs::create_directories(dir / "b-chosen");
    auto& transfers = *pair->hostA().transfers();
    const auto finished = [&](int64_t id) {
        JSON::Value target;
        EXPECT_TRUE(waitFor([&] {
            for (const auto& job : transfers.list().elements()) {
                if (JSON::int_(job, "id", 0) != id) continue;
                target = JSON::array(job, "targets").at(0);
                const auto state = JSON::string(target, "state", "");
                return state == "done" || state == "failed" || state == "canceled";
            }
            return false;
        }));
        return target;
    };
    auto reply = transfers.send({pair->b().deviceId}, {(dir / "a/folder").string()}, "");
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    auto target = finished(JSON::int_(reply, "id", 0));
    EXPECT_EQ(JSON::string(target, "state", ""), "done") << target;
    EXPECT_EQ(tree(dir / "b-recv"), (std::vector<std::string>{"folder/sub/one"}));
    EXPECT_TRUE(readFile(dir / "b-recv/folder/sub/one") == big);

    reply = pair->hostA().tools()->handleUploadRoute(pair->b().deviceId, (dir / "b-chosen").string(),
                                                     {(dir / "a/single").string()});
    EXPECT_EQ(JSON::string(finished(JSON::int_(reply, "id", 0)), "state", ""), "done");
    EXPECT_EQ(readFile(dir / "b-chosen/single"), "s");

    pair->hostB().settings()->set("allowControl", false);
    reply = pair->hostA().tools()->handleUploadRoute(pair->b().deviceId, (dir / "b-chosen").string(),
                                                     {(dir / "a/single").string()});
    target = finished(JSON::int_(reply, "id", 0));
    // A host that may not be controlled takes no session at all; the chosen folder stays as it
    // was. (A session whose control is switched off while it runs files into the receive folder.)
    EXPECT_EQ(JSON::string(target, "state", ""), "failed");
    EXPECT_EQ(JSON::string(target, "error", ""), "对方没有开启允许被控");
    EXPECT_EQ(tree(dir / "b-chosen"), (std::vector<std::string>{"single"}));
}

}  // namespace
}  // namespace qxvell
