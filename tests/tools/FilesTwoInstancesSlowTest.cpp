// Files between instances of the program: A pulls from B and sends to B (and C), over real file
// sessions through the rendezvous service on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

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
    std::error_code error;
    for (auto e = fs::recursive_directory_iterator(root, error); !error && e != fs::recursive_directory_iterator();
         e.increment(error)) {
        if (!e->is_directory()) out.push_back(fs::relative(e->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// SHA-256 of a file's bytes, read in pieces (the files here are large).
std::string fileSha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        EVP_DigestUpdate(ctx, buffer.data(), size_t(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// A file of random bytes, written a mebibyte at a time.
void writeRandomFile(const fs::path& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    Bytes chunk(1 << 20);
    for (uint64_t left = size; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
        Random::fill(MutableByteView(chunk.data(), n));
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        left -= n;
    }
}

// Every file below root by its path relative to root, with its SHA-256.
std::map<std::string, std::string> digests(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& name : tree(root)) out[name] = fileSha256(root / name);
    return out;
}

class FilesTwoInstancesSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<test::TwoInstances>(withC);
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        pair->a().platform->configure([&](auto& a) { a.receiveDirectory = dir / "a-recv"; });
        pair->b().platform->configure([&](auto& a) { a.receiveDirectory = dir / "b-recv"; });
        if (withC) pair->c().platform->configure([&](auto& a) { a.receiveDirectory = dir / "c-recv"; });
        const Bytes random = Random::bytes(3 * 1048576 + 5);
        big = std::string(random.begin(), random.end());
    }
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }

    // The job's targets once every one of them has ended.
    JSON::Value finishedTargets(int64_t id, int64_t timeoutMs = 60000) {
        auto& transfers = *pair->hostA().transfers();
        JSON::Value targets;
        EXPECT_TRUE(waitFor(
            [&] {
                for (const auto& job : transfers.list().elements()) {
                    if (JSON::int_(job, "id", 0) != id) continue;
                    targets = JSON::array(job, "targets");
                    for (const auto& t : targets.elements()) {
                        const auto state = JSON::string(t, "state", "");
                        if (state != "done" && state != "failed" && state != "canceled") return false;
                    }
                    return true;
                }
                return false;
            },
            timeoutMs))
            << targets;
        return targets;
    }
    // The job as the last "vell-transfers" event showed it.
    JSON::Value lastPublished(int64_t id) {
        const auto events = pair->a().platform->eventsNamed("vell-transfers");
        if (events.empty()) return {};
        for (const auto& job : events.back().payload.elements()) {
            if (JSON::int_(job, "id", 0) == id) return job;
        }
        return {};
    }

    bool withC = false;
    test::TempDir dir;
    std::unique_ptr<test::TwoInstances> pair;
    std::string big;
};

class FilesThreeInstancesSlowTest : public FilesTwoInstancesSlowTest {
protected:
    void SetUp() override {
        withC = true;
        FilesTwoInstancesSlowTest::SetUp();
    }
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

// A cancel reaches B while it has files in flight: A keeps exactly the files its last event
// reports, each whole, under its final name and only after a sync, nothing half received stays,
// and B's report counts the same files.
TEST_F(FilesTwoInstancesSlowTest, ACancelledPullReportsExactlyTheFilesAKept) {
    constexpr int kFiles = 3000;
    fs::create_directories(dir / "b/many");
    const auto content = [](int i) {
        std::string text = std::to_string(i);
        text.resize(4096, char('a' + i % 26));
        return text;
    };
    for (int i = 0; i < kFiles; ++i) writeFile(dir / "b/many" / ("f" + std::to_string(10000 + i)), content(i));
    auto& tools = *pair->hostA().tools();
    const auto reply = tools.handlePullRoute(pair->b().deviceId, {(dir / "b/many").string()});
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    const int64_t rid = JSON::int_(reply, "rid", 0);
    std::shared_ptr<ViewTools> state;
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        auto found = tools.pulls.find(rid);
        ASSERT_NE(found, tools.pulls.end());
        state = Tools::viewState(*found->second);
    }
    ASSERT_TRUE(state && state->pull);
    // Some files arrived, so B is sending and later ones are on their way.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(state->pull->job->lock);
        return state->pull->job->sent >= 50 * 4096;
    }));
    tools.cancelPull(rid);
    JSON::Value last;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : pair->a().platform->eventsNamed("fs-pull")) {
            const auto s = JSON::string(e.payload, "state", "");
            if (s == "done" || s == "failed") last = e.payload;
        }
        return !last.isNull();
    }));
    EXPECT_EQ(JSON::string(last, "state", ""), "failed") << last;
    EXPECT_EQ(JSON::string(last, "error", ""), "已取消") << last;
    const int64_t files = JSON::int_(last, "files", -1);
    EXPECT_GT(files, 0);
    EXPECT_LT(files, kFiles);
    // The half-received file goes as the pull's receiver winds down, just after the last event.
    const auto partFiles = [&] {
        const auto names = tree(dir / "a-recv");
        return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".qxvpart"); });
    };
    EXPECT_TRUE(waitFor([&] { return partFiles() == 0; }));
    const auto kept = tree(dir / "a-recv");
    EXPECT_EQ(int64_t(kept.size()), files);
    for (const auto& name : kept) {
        const int i = std::stoi(fs::path(name).filename().string().substr(1)) - 10000;
        EXPECT_TRUE(name.starts_with("many/f") && readFile(dir / "a-recv" / name) == content(i)) << name;
    }
    EXPECT_GE(state->rx.batchSyncs(), 1);
    // B's report, as it logs it (just after its done reply), counts the files A kept.
    std::string report;
    waitFor([&] {
        std::ifstream log(Log::path());
        for (std::string line; std::getline(log, line);) {
            if (line.find("对方拉的文件没发完（") != std::string::npos && line.find("/3000）") != std::string::npos) {
                report = line;
            }
        }
        return !report.empty();
    });
    EXPECT_NE(report.find("对方拉的文件没发完（" + std::to_string(files) + "/3000）：已取消"), std::string::npos) << report;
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

TEST_F(FilesThreeInstancesSlowTest, ALargeFileAndAThousandSmallOnesReachBAndCWhole) {
    fs::create_directories(dir / "a");
    // Large enough for hundreds of chunks per target; bigger only adds disk time, which a busy
    // machine lacks more than anything.
    writeRandomFile(dir / "a/big.bin", 96ull << 20);
    for (int i = 0; i < 1000; ++i) {
        const fs::path sub = dir / "a/folder" / ("sub" + std::to_string(i % 10));
        fs::create_directories(sub);
        writeRandomFile(sub / ("f" + std::to_string(i) + ".dat"), uint64_t(i * 37 % 4096));
    }
    const auto sent = digests(dir / "a");
    ASSERT_EQ(sent.size(), 1001u);
    ASSERT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& e) { return e.first.starts_with("folder/sub"); }), 1000);

    auto& transfers = *pair->hostA().transfers();
    const int64_t started = Clock::ms();
    const auto reply = transfers.send({pair->b().deviceId, pair->c().deviceId},
                                      {(dir / "a/big.bin").string(), (dir / "a/folder").string()}, "");
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    const int64_t id = JSON::int_(reply, "id", 0);
    const auto targets = finishedTargets(id, 540000);
    const int64_t took = Clock::ms() - started;
    ASSERT_EQ(targets.size(), 2u);
    for (const auto& t : targets.elements()) EXPECT_EQ(JSON::string(t, "state", ""), "done") << t;
    // The page's last word on the job: both targets done with every file. A target's thread
    // publishes just after its state turns "done", so the last word may still be on its way.
    JSON::Value published;
    EXPECT_TRUE(waitFor([&] {
        published = lastPublished(id);
        const auto list = JSON::array(published, "targets").elements();
        return list.size() == 2 && std::all_of(list.begin(), list.end(), [](const JSON::Value& t) {
                   return JSON::string(t, "state", "") == "done";
               });
    }));
    ASSERT_EQ(JSON::array(published, "targets").size(), 2u) << published;
    for (const auto& t : JSON::array(published, "targets").elements()) {
        EXPECT_EQ(JSON::string(t, "state", ""), "done") << t;
        EXPECT_EQ(JSON::int_(t, "files", 0), 1001);
    }
    // Same names and bytes at both ends, and no part file left behind.
    for (const char* folder : {"b-recv", "c-recv"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(digests(dir / folder) == sent);
    }
    std::printf("[ measured ] 96 MiB + 1000 small files to two devices in %lld ms\n", static_cast<long long>(took));
}

TEST_F(FilesTwoInstancesSlowTest, ACancelMidFileEndsTheTargetAndRemovesBsPartFile) {
    fs::create_directories(dir / "a");
    // Large and sparse: the transfer is still in its first file when the cancel comes.
    fs::resize_file((std::ofstream(dir / "a/huge.bin"), dir / "a/huge.bin"), 2ull << 30);
    auto& transfers = *pair->hostA().transfers();
    const auto reply = transfers.send({pair->b().deviceId}, {(dir / "a/huge.bin").string()}, "");
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    const int64_t id = JSON::int_(reply, "id", 0);
    // B is writing its part file.
    ASSERT_TRUE(waitFor([&] {
        const auto files = tree(dir / "b-recv");
        std::error_code error;
        return files.size() == 1 && files[0].ends_with(".qxvpart") && fs::file_size(dir / "b-recv" / files[0], error) > 0;
    }));
    transfers.cancel(id);
    const auto targets = finishedTargets(id);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(JSON::string(targets.at(0), "state", ""), "canceled") << targets;
    EXPECT_EQ(JSON::string(JSON::array(lastPublished(id), "targets").at(0), "state", ""), "canceled");
    EXPECT_TRUE(waitFor([&] { return tree(dir / "b-recv").empty(); })) << tree(dir / "b-recv").at(0);
}

TEST_F(FilesTwoInstancesSlowTest, TwoPullsFromOneDeviceRunOnTwoSessions) {
    for (const char* name : {"p1", "p2"}) {
        fs::create_directories(dir / "b" / name / "in");
        writeRandomFile(dir / "b" / name / "in/large.bin", 24u << 20);
        writeFile(dir / "b" / name / "small.txt", name);
    }
    auto& tools = *pair->hostA().tools();
    struct Started {
        JSON::Value reply;
        std::shared_ptr<ViewSession> session;
    };
    const auto pull = [&](const char* name) {
        Started out;
        out.reply = tools.handlePullRoute(pair->b().deviceId, {(dir / "b" / name).string()});
        // The pull keeps its session until it ends, which is long after it started.
        std::lock_guard<std::mutex> guard(tools.lock);
        auto found = tools.pulls.find(JSON::int_(out.reply, "rid", 0));
        if (found != tools.pulls.end()) out.session = found->second;
        return out;
    };
    auto first = std::async(std::launch::async, pull, "p1");
    auto second = std::async(std::launch::async, pull, "p2");
    const Started pulls[] = {first.get(), second.get()};
    for (const auto& p : pulls) {
        ASSERT_TRUE(JSON::bool_(p.reply, "success", false)) << p.reply;
        ASSERT_TRUE(p.session) << "the pull ended before it could be looked at";
    }
    EXPECT_NE(pulls[0].session, pulls[1].session);
    // Both end well: neither was turned away as the second pull on one session would be.
    std::map<int64_t, JSON::Value> ended;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : pair->a().platform->eventsNamed("fs-pull")) {
            const auto state = JSON::string(e.payload, "state", "");
            if (state == "done" || state == "failed") ended[JSON::int_(e.payload, "rid", 0)] = e.payload;
        }
        return ended.size() == 2;
    }));
    for (const auto& [rid, last] : ended) EXPECT_EQ(JSON::string(last, "state", ""), "done") << last;
    EXPECT_TRUE(digests(dir / "a-recv") == digests(dir / "b"));
}

}  // namespace
}  // namespace qxvell
