// Sending to several devices, up to where a file session would open: what a send collects and
// refuses, its title, the jobs the UI sees, and cancel and clear.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/tools/Transfers.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

// A page that is slow to take the first held "vell-transfers" event: it waits (up to 500 ms) for
// another one to be recorded before it records its own.
class SlowTransferEvents : public test::FakeHostPlatform {
public:
    void emit(const std::string& name, const JSON::Value& payload) override {
        if (name != "vell-transfers") return FakeHostPlatform::emit(name, payload);
        std::unique_lock<std::mutex> guard(mu_);
        if (!hold_) {
            guard.unlock();
            FakeHostPlatform::emit(name, payload);
            guard.lock();
            ++recorded_;
            cv_.notify_all();
            return;
        }
        hold_ = false;
        held_ = true;
        const int before = recorded_;
        cv_.notify_all();
        cv_.wait_for(guard, std::chrono::milliseconds(500), [&] { return recorded_ > before; });
        guard.unlock();
        FakeHostPlatform::emit(name, payload);
    }
    void holdNext() {
        std::lock_guard<std::mutex> guard(mu_);
        hold_ = true;
        held_ = false;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> guard(mu_);
        return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return held_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool held_ = false;
    int recorded_ = 0;
};

class TransfersTest : public test::ToolsFixture {
protected:
    Transfers& transfers() { return *host->transfers(); }
    std::string p(const std::string& relative) { return (dir / relative).string(); }
    // The job's first target once it reached a final state.
    JSON::Value finalTarget(int64_t id) {
        for (int i = 0; i < 3000; ++i) {
            for (const auto& job : transfers().list().elements()) {
                if (JSON::int_(job, "id", 0) != id) continue;
                auto target = JSON::array(job, "targets").at(0);
                const auto state = JSON::string(target, "state", "");
                if (state == "done" || state == "failed" || state == "canceled") return target;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "no final state";
        return JSON::Value();
    }
    test::TempDir dir;
};

TEST_F(TransfersTest, CollectsFoldersByNameUpToTheLimitAndSkipsDotFiles) {
    fs::create_directories(dir / "big/sub");
    fs::create_directories(dir / "big/.hidden");
    // Bare creates: through streams, 25000 files take over a minute on a loaded machine.
    for (int i = 0; i < 25000; ++i) {
        const int fd = ::open((dir / "big/sub" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<TransferFile> list;
    Transfers::collectFiles(p("big/"), list);
    EXPECT_EQ(list.size(), 20000u);
    for (const auto& f : list) ASSERT_TRUE(f.name.starts_with("big/sub/f")) << f.name;

    fs::create_directories(dir / "small");
    writeFile(dir / "small/.DS_Store", "x");
    writeFile(dir / "small/a", "abc");
    fs::create_directories(dir / "small/.cfg");
    writeFile(dir / "small/.cfg/b", "de");
    // A pipe inside would hold its sender: it is left out.
    ASSERT_EQ(::mkfifo(p("small/fifo").c_str(), 0600), 0);
    list.clear();
    EXPECT_EQ(Transfers::collectFiles(p("small"), list), 5u);
    std::vector<std::string> names;
    for (const auto& f : list) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"small/.cfg/b", "small/a"}));
    EXPECT_EQ(Transfers::collectFiles(p("none"), list), 0u);

    EXPECT_EQ(Transfers::title({"/x/a.txt"}, 1), "a.txt");
    EXPECT_EQ(Transfers::title({"/x/Photos/"}, 1), "Photos");
    EXPECT_EQ(Transfers::title({"/x/Photos"}, 3), "Photos 等 3 个文件");
    EXPECT_EQ(Transfers::title({"/x/a", "/x/b"}, 2), "a 等 2 个文件");
}

TEST_F(TransfersTest, RefusesWhatCannotBeSent) {
    make();
    writeFile(dir / "a", "a");
    const auto message = [](const JSON::Value& reply) {
        EXPECT_FALSE(JSON::bool_(reply, "success", true));
        return JSON::string(reply, "message", "");
    };
    EXPECT_EQ(message(transfers().send({}, {p("a")}, "")), "没有选设备或文件");
    EXPECT_EQ(message(transfers().send({kOther}, {p("nothing")}, "")), "没有可以发的文件");
    EXPECT_EQ(message(transfers().send({host->account()->deviceId(), "short"}, {p("a")}, "")), "没有可以发的设备");
    EXPECT_EQ(message(tools().handleUploadRoute("short", "/tmp", {p("a")})), "设备号不对");
    EXPECT_EQ(transfers().list().size(), 0u);
}

TEST_F(TransfersTest, AJobShowsItsTargetsAndClearHidesFinishedOnes) {
    make();
    writeFile(dir / "a", "abc");
    const auto reply = transfers().send({kOther}, {p("a")}, "  /dest \n");
    ASSERT_TRUE(JSON::bool_(reply, "success", false)) << reply;
    const int64_t id = JSON::int_(reply, "id", 0);
    auto job = transfers().list().at(0);
    EXPECT_EQ(JSON::string(job, "title", ""), "a");
    EXPECT_EQ(JSON::int_(job, "total", 0), 3);
    EXPECT_EQ(JSON::int_(job, "fileCount", 0), 1);
    EXPECT_EQ(transfers().jobs.front()->dest, "/dest");
    EXPECT_TRUE(platform->waitForEvent("vell-transfers", 10000));

    // No device answers here: the target fails with the viewer's reason.
    const auto target = finalTarget(id);
    EXPECT_EQ(JSON::string(target, "peer", ""), kOther);
    EXPECT_EQ(JSON::string(target, "state", ""), "failed");
    EXPECT_FALSE(JSON::string(target, "error", "").empty());

    transfers().cancel(id);
    EXPECT_TRUE(JSON::bool_(transfers().list().at(0), "canceled", false));
    EXPECT_EQ(JSON::string(JSON::array(transfers().list().at(0), "targets").at(0), "state", ""), "failed");
    transfers().clear();
    EXPECT_EQ(transfers().list().size(), 0u);
    EXPECT_EQ(platform->eventsNamed("vell-transfers").back().payload, JSON::Value::array());
}

TEST_F(TransfersTest, EventsLeaveInTheOrderTheirStatesWereTaken) {
    auto page = std::make_shared<SlowTransferEvents>();
    platform = page;
    make();
    auto job = std::make_shared<TransferJob>();
    job->id = 7;
    job->targets.push_back(std::make_shared<TransferTarget>());
    {
        std::lock_guard<std::mutex> guard(transfers().lock);
        transfers().jobs.push_back(job);
    }
    // One thread's event (not canceled) is on its way out while another thread cancels.
    page->holdNext();
    auto first = std::async(std::launch::async, [&] { transfers().publish(true); });
    ASSERT_TRUE(page->waitHeld());
    transfers().cancel(7);
    first.get();
    const auto events = page->eventsNamed("vell-transfers");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(JSON::bool_(events[0].payload.at(0), "canceled", true));
    EXPECT_TRUE(JSON::bool_(events[1].payload.at(0), "canceled", false)) << "the page was left with a stale state";
}

}  // namespace
}  // namespace qxvell
