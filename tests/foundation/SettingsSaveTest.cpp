// Saving the settings while the disk stands still. This program's own fsync holds every caller
// for as long as a test keeps the disk held, so a save can be stopped in the middle of its write.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Settings.h"
#include "support/TempDir.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

// The disk: while held, every fsync waits; `waiting` counts the callers stopped so far.
struct Disk {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;

    void hold() {
        std::lock_guard<std::mutex> g(mu);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mu);
            held = false;
        }
        cv.notify_all();
    }
    bool waitForWriters(int count) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return waiting >= count; });
    }
};

Disk& disk() {
    static Disk instance;
    return instance;
}

constexpr auto kDeadline = std::chrono::seconds(10);

// Holds the disk for the life of the guard, and lets go however the test ends.
struct HeldDisk {
    HeldDisk() { disk().hold(); }
    ~HeldDisk() { disk().release(); }
};

}  // namespace

extern "C" int fsync(int fd) {
    Disk& d = disk();
    {
        std::unique_lock<std::mutex> g(d.mu);
        if (d.held) {
            ++d.waiting;
            d.cv.notify_all();
            d.cv.wait(g, [&] { return !d.held; });
            --d.waiting;
        }
    }
    return int(::syscall(SYS_fsync, fd));
}

// While one save waits for the disk, every read and the next changes go on; the file ends with
// the newest values, whichever waiting save reaches the disk first.
TEST(SettingsSave, ReadsAndChangesNeverWaitForTheDisk) {
    test::TempDir root;
    const fs::path dir = root / "data";
    Settings s(dir, "machine");
    const std::string id = s.installId();

    // Declared after the futures, so that however the test ends the disk is let go before any
    // of them is waited for.
    std::future<void> first, second, third, reads, changed, updated;
    std::optional<HeldDisk> held;
    held.emplace();

    first = std::async(std::launch::async, [&] { s.set("deviceName", "first"); });
    ASSERT_TRUE(disk().waitForWriters(1)) << "the first save reached fsync";

    reads = std::async(std::launch::async, [&] {
        EXPECT_EQ(s.string("deviceName", ""), "first");
        EXPECT_EQ(s.int_("wheelSpeed", 0), 100);
        EXPECT_TRUE(s.bool_("allowControl", false));
        EXPECT_EQ(JSON::string(s.snapshot(), "deviceName", ""), "first");
        EXPECT_EQ(s.installId(), id);
    });
    ASSERT_EQ(reads.wait_for(kDeadline), std::future_status::ready) << "reads waited for the disk";

    // Two more changes while the first is still on its way: both take their turn behind it.
    second = std::async(std::launch::async, [&] { s.set("deviceName", "second"); });
    changed = std::async(std::launch::async, [&] {
        while (s.string("deviceName", "") != "second") std::this_thread::yield();
    });
    ASSERT_EQ(changed.wait_for(kDeadline), std::future_status::ready) << "a change waited for the disk";
    third = std::async(std::launch::async, [&] {
        s.applyUpdate(JSON::Value::object({{"deviceName", "third"}, {"wheelSpeed", 150}}));
    });
    updated = std::async(std::launch::async, [&] {
        while (s.string("deviceName", "") != "third") std::this_thread::yield();
    });
    ASSERT_EQ(updated.wait_for(kDeadline), std::future_status::ready) << "an update waited for the disk";
    held.reset();
    first.get();
    second.get();
    third.get();

    Settings reread(dir, "machine");
    EXPECT_EQ(reread.string("deviceName", ""), "third");
    EXPECT_EQ(reread.int_("wheelSpeed", 0), 150);
    EXPECT_EQ(reread.installId(), id);
}
