// What a controlling device gets of this machine's update and power: the replies to its requests,
// the progress document, and how the download percentage is followed from the updater's events.
#include <gtest/gtest.h>

#include <vector>

#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/RemoteUpdate.h"
#include "QXVell/shell/update/Updater.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

JSON::Value obj(std::string_view text) { return JSON::parseText(text).value(); }
// The text a document has once written, whatever order its keys were given in.
std::string canonical(std::string_view text) { return JSON::text(obj(text)); }

JSON::Value downloaded(int64_t received, int64_t total = 100) {
    return JSON::Value::object({{"name", "app-update"}, {"received", received}, {"total", total}});
}

TEST(UpdateProgressTest, OnlyStepsOfMoreThanFourAndTheEndAreStoredAndAnnounced) {
    UpdateProgress progress;
    struct Step {
        int64_t received;
        int64_t stored;
        bool announced;
    } steps[] = {
        {0, 0, false}, {3, 0, false}, {5, 5, true}, {9, 5, false}, {10, 10, true},
        {97, 97, true}, {99, 97, false}, {100, 100, true}, {100, 100, false},
        {200, 100, false},  // more than the total is the whole
        {40, 40, true},     // a new attempt's lower figure counts too
    };
    int announced = 0;
    for (const auto& s : steps) {
        const bool due = progress.follow("boot-progress", downloaded(s.received));
        announced += due;
        EXPECT_EQ(due, s.announced) << s.received;
        EXPECT_EQ(progress.percent(), s.stored) << s.received;
    }
    EXPECT_EQ(announced, 5);

    // Other progress, no total, and other events change nothing.
    for (const auto& [name, payload] : std::vector<std::pair<std::string, JSON::Value>>{
             {"boot-progress", JSON::Value::object({{"name", "ui-pack"}, {"received", 1}, {"total", 2}})},
             {"boot-progress", downloaded(90, 0)},
             {"boot-progress", downloaded(90, -5)},
             {"boot-progress", JSON::Value("app-update")},
             {"window-state", downloaded(90)},
         }) {
        EXPECT_FALSE(progress.follow(name, payload)) << name << " " << JSON::text(payload);
        EXPECT_EQ(progress.percent(), 40);
    }

    // Every state change is announced; only the start of a download starts the figure again.
    EXPECT_TRUE(progress.follow("app-update-state", obj(R"({"state":"failed"})")));
    EXPECT_EQ(progress.percent(), 40);
    EXPECT_TRUE(progress.follow("app-update-state", JSON::Value()));
    EXPECT_TRUE(progress.follow("app-update-state", obj(R"({"state":"downloading"})")));
    EXPECT_EQ(progress.percent(), 0);
    // Figures far beyond a real download neither overflow nor go backwards.
    EXPECT_TRUE(progress.follow("boot-progress", downloaded(INT64_MAX / 2, INT64_MAX)));
    EXPECT_EQ(progress.percent(), 50);
}

TEST(RemoteUpdateTest, RepliesToPowerAndUpdateRequests) {
    struct Case {
        const char* what;
        const char* kind;
        bool updater;
        const char* checked;    // the check's status document
        const char* installed;  // the install's status document
        const char* reply;
        int installs;
    } cases[] = {
        {"power", "power", false, "{}", "{}", R"({"ok":true,"action":"restart"})", 0},
        {"check fails", "update", true, R"({"error":"网络不通","hasUpdate":true})", "{}",
         R"({"ok":false,"why":"check","message":"网络不通"})", 0},
        {"nothing new", "update", true, R"({"error":"","hasUpdate":false})", "{}",
         R"({"ok":true,"state":"latest","version":"1.2.3"})", 0},
        {"install starts", "update", true, R"({"hasUpdate":true})",
         R"({"state":"downloading","latestVersion":"2.0.0","error":""})",
         R"({"ok":true,"state":"downloading","version":"2.0.0","why":""})", 1},
        {"install refused", "update", true, R"({"hasUpdate":true})",
         R"({"state":"failed","latestVersion":"2.0.0","error":"磁盘满了"})",
         R"({"ok":false,"state":"failed","version":"2.0.0","why":"磁盘满了"})", 1},
        {"no updater", "update", false, "{}", "{}", R"({"ok":false,"why":"unsupported"})", 0},
        {"other kind", "wake", true, R"({"hasUpdate":true})", "{}", R"({"ok":false,"why":"unsupported"})", 0},
    };
    for (const auto& c : cases) {
        int installs = 0;
        std::vector<std::string> powered;
        std::optional<RemoteUpdate::UpdaterCalls> calls;
        if (c.updater) {
            calls = RemoteUpdate::UpdaterCalls{[&] { return obj(c.checked); },
                                               [&] {
                                                   ++installs;
                                                   return obj(c.installed);
                                               },
                                               "1.2.3"};
        }
        const auto power = [&](const std::string& action) {
            powered.push_back(action);
            return JSON::Value::object({{"ok", true}, {"action", action}});
        };
        EXPECT_EQ(JSON::text(RemoteUpdate::command(c.kind, "restart", power, calls)), canonical(c.reply)) << c.what;
        EXPECT_EQ(installs, c.installs) << c.what;
        EXPECT_EQ(powered.size(), std::string(c.kind) == "power" ? 1u : 0u) << c.what;
    }
}

TEST(RemoteUpdateTest, TheProgressDocumentSpeaksTheControllersLanguage) {
    struct Case {
        const char* status;
        int64_t percent;
        const char* document;
    } cases[] = {
        {"{}", 7, R"({"state":"idle","version":"","progress":7,"why":""})"},
        {R"({"state":"downloading","latestVersion":"2.0.0","error":""})", 42,
         R"({"state":"downloading","version":"2.0.0","progress":42,"why":""})"},
        {R"({"state":"failed","latestVersion":"2.0.0","error":"签名不对"})", 42,
         R"({"state":"error","version":"2.0.0","progress":42,"why":"签名不对"})"},
        {R"({"state":"restarting","latestVersion":"2.0.0"})", 97,
         R"({"state":"restarting","version":"2.0.0","progress":100,"why":""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSON::text(RemoteUpdate::progressDocument(obj(c.status), c.percent)), canonical(c.document)) << c.status;
}

TEST(RemoteUpdateTest, ThePlatformFollowsTheUpdatersEventsAndAdvertisesOnlyAnUpdaterThatIsOn) {
    test::TempDir dir;
    LinuxHostPlatform platform(nullptr, dir / "data", dir / "recv");
    EXPECT_FALSE(platform.supportsUpdate());
    platform.emit("boot-progress", downloaded(30));
    EXPECT_EQ(JSON::text(platform.remoteUpdateProgress()),
              canonical(R"({"state":"idle","version":"","progress":30,"why":""})"));

    Updater::Config config;
    config.current = "1.2.3";
    auto off = std::make_shared<Updater>(config, Updater::Hooks{});
    platform.setUpdater(off);
    EXPECT_FALSE(platform.supportsUpdate());
    // A switched-off updater finds nothing to install.
    EXPECT_EQ(JSON::text(platform.remoteUpdateCommand("update", "")),
              canonical(R"({"ok":true,"state":"latest","version":"1.2.3"})"));

    config.off = false;
    config.manifest = "https://updates.invalid/manifest.json";
    platform.setUpdater(std::make_shared<Updater>(config, Updater::Hooks{}));
    EXPECT_TRUE(platform.supportsUpdate());
}

}  // namespace
}  // namespace qxvell
