// The feedback routes: the chat token against a stand-in web service, captures through the fake
// platform's capture seam, and the message cache on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using Obj = JSON::Value;
using test::StandInResponse;

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
    }
    void TearDown() override {
        hosts.clear();
        server.stop();
        Log::resetForTesting();
    }

    VellHost& make(const std::string& apiBase, bool dev = false) {
        HostConfig cfg("0.1.0", apiBase, dev, "QXVell", data / "app-ui", "", "", "1.0");
        hosts.push_back(VellHost::create(std::move(cfg), platform, std::make_shared<test::FakeAgentPlatform>(),
                                         std::make_shared<test::RecordingJournal>()));
        VellHost& host = *hosts.back();
        host.feedback()->setClock([this] { return clock.load(); });
        return host;
    }
    VellHost& make() { return make(server.url("")); }
    static void signIn(VellHost& host, int64_t userId) {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "device-token";
        host.account()->userId = userId;
    }
    static void signOut(VellHost& host) {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token.clear();
        host.account()->userId = 0;
    }
    static Obj route(VellHost& host, const std::string& path, const Obj& body = Obj::object(),
                     const std::string& method = "POST", const Obj& query = Obj::object()) {
        return host.feedback()->handleRoute(method, path, query, body);
    }
    void grant(const std::string& token, int64_t expiresIn, const std::string& base = "") {
        Obj answer = Obj::object({{"success", true}, {"token", token}, {"expires_in", expiresIn}});
        if (!base.empty()) answer.set("base", base);
        server.on("/api/vell/chat/token", StandInResponse::json(200, JSON::text(answer)));
    }
    size_t tokenRequests() const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/vell/chat/token";
        return n;
    }
    std::string log() const { return test::readFile(Log::path()); }
    std::vector<test::FakeHostPlatform::Event> captureEvents() const { return platform->eventsNamed("feedback-capture"); }

    test::TempDir data;
    test::StandInHttpServer server;
    std::atomic<int64_t> clock{1'000'000};
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::vector<std::shared_ptr<VellHost>> hosts;
};

// ---- Chat token ----

TEST_F(FeedbackTest, TokenIsReusedUntilItsMarginAndFetchedAgainOnRefreshOrAnotherAccount) {
    VellHost& host = make();
    signIn(host, 7);
    grant("qxvc_0123456789abcdef0123", 2400, "https://chat.example");  // 40 min: the margin is 10 min

    Obj reply = route(host, "/api/feedback/token");
    EXPECT_EQ(reply, Obj::object({{"success", true},
                                  {"token", "qxvc_0123456789abcdef0123"},
                                  {"base", "https://chat.example"},
                                  {"expires_in", 2400}}));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(Data::string(sent.body), "{}");
    EXPECT_EQ(sent.header("Authorization").value_or(""), "Vell " + host.account()->deviceId() + ".device-token");

    clock += 1'800'000 - 1;  // one millisecond before the margin
    EXPECT_EQ(JSON::int_(route(host, "/api/feedback/token"), "expires_in", 0), 600);
    EXPECT_EQ(tokenRequests(), 1u);
    clock += 1;
    route(host, "/api/feedback/token");
    EXPECT_EQ(tokenRequests(), 2u);

    // Refresh asked by the body or by the query.
    route(host, "/api/feedback/token", Obj::object({{"refresh", true}}));
    EXPECT_EQ(tokenRequests(), 3u);
    route(host, "/api/feedback/token", Obj::object(), "GET", Obj::object({{"refresh", "1"}}));
    EXPECT_EQ(tokenRequests(), 4u);
    route(host, "/api/feedback/token", Obj::object(), "GET", Obj::object({{"refresh", "0"}}));
    EXPECT_EQ(tokenRequests(), 4u);

    // Another account on the same device.
    signIn(host, 8);
    route(host, "/api/feedback/token");
    EXPECT_EQ(tokenRequests(), 5u);

    // A 20 min token is reused until 5 min before its end; a lifetime of 0 means a day.
    grant("qxvc_short", 1200);
    route(host, "/api/feedback/token", Obj::object({{"refresh", true}}));
    clock += 900'000 - 1;
    route(host, "/api/feedback/token");
    EXPECT_EQ(tokenRequests(), 6u);
    clock += 1;
    grant("qxvc_day", 0);
    EXPECT_EQ(JSON::int_(route(host, "/api/feedback/token"), "expires_in", 0), 86400);
    EXPECT_EQ(tokenRequests(), 7u);
    EXPECT_EQ(log().find("qxvc_"), std::string::npos) << "the chat token is never logged";
}

TEST_F(FeedbackTest, TokenFailures) {
    VellHost& host = make();
    signIn(host, 7);
    grant("qxvc_first", 3600);
    route(host, "/api/feedback/token");

    signOut(host);
    EXPECT_EQ(route(host, "/api/feedback/token"),
              Obj::object({{"success", false}, {"error", "login"}, {"message", "先登录"}}));
    {
        std::lock_guard<std::mutex> guard(host.feedback()->lock);
        EXPECT_TRUE(host.feedback()->token.empty()) << "signing out forgets the token";
    }
    signIn(host, 7);
    server.on("/api/vell/chat/token",
              StandInResponse::json(403, R"({"success":false,"error":"denied\u001b[2J","message":"不给"})"));
    EXPECT_EQ(route(host, "/api/feedback/token"),
              Obj::object({{"success", false}, {"error", "denied [2J"}, {"message", "不给"}}));
    EXPECT_NE(log().find("[问题反馈] 换令牌失败：403 denied [2J"), std::string::npos) << log();

    server.on("/api/vell/chat/token", StandInResponse::json(500, "[1]"));
    EXPECT_EQ(route(host, "/api/feedback/token"),
              Obj::object({{"success", false}, {"error", "failed"}, {"message", "问题反馈暂时打不开（500）"}}));
    server.on("/api/vell/chat/token", StandInResponse::json(200, R"({"success":true,"token":""})"));
    EXPECT_EQ(JSON::string(route(host, "/api/feedback/token"), "error", ""), "failed");

    server.stop();
    EXPECT_EQ(route(host, "/api/feedback/token"),
              Obj::object({{"success", false}, {"error", "network"}, {"message", "连不上服务器，请检查网络"}}));
}

TEST_F(FeedbackTest, ChatBaseMustNotCarryTheTokenInClearText) {
    VellHost& host = make();
    signIn(host, 7);
    const std::string apiBase = server.url("");
    struct {
        const char* offered;
        std::string expected;
    } cases[] = {{"http://example.com", apiBase},
                 {"http://127.0.0.1:9", "http://127.0.0.1:9"},
                 {"https://chat.example/x", "https://chat.example/x"},
                 {"ftp://chat.example", apiBase},
                 {"", apiBase},
                 {"http://user@127.0.0.1", apiBase}};
    for (const auto& c : cases) {
        grant("qxvc_t", 3600, c.offered);
        EXPECT_EQ(JSON::string(route(host, "/api/feedback/token", Obj::object({{"refresh", true}})), "base", ""),
                  c.expected)
            << c.offered;
    }
    // A developer configuration may use a chat service on a test network.
    EXPECT_EQ(Feedback::chatBase("http://example.com", apiBase, true), "http://example.com");
}

// ---- Captures ----

TEST_F(FeedbackTest, OneCaptureAtATimeAbandonedAfterThreeMinutes) {
    platform->configure([](auto& a) { a.feedbackCaptureStarts = true; });
    VellHost& host = make();
    EXPECT_EQ(route(host, "/api/feedback/capture/begin", Obj::object({{"mode", "video"}})),
              Obj::object({{"success", false}, {"error", "bad_mode"}, {"message", "mode 只能是 shot / record"}}));

    const Obj first = route(host, "/api/feedback/capture/begin");  // "shot" by default
    ASSERT_TRUE(JSON::bool_(first, "success", false));
    const std::string firstId = JSON::string(first, "id", "");
    EXPECT_EQ(firstId.size(), 16u);
    const auto firstUpdate = platform->feedbackUpdate();

    clock += 10'000;
    EXPECT_EQ(route(host, "/api/feedback/capture/begin", Obj::object({{"mode", "record"}})),
              Obj::object({{"success", false}, {"error", "busy"}, {"message", "上一次截图或录屏还没结束"}}));
    clock += 171'000;
    const Obj second = route(host, "/api/feedback/capture/begin", Obj::object({{"mode", "record"}}));
    const std::string secondId = JSON::string(second, "id", "");
    ASSERT_TRUE(JSON::bool_(second, "success", false));
    EXPECT_NE(secondId, firstId);

    // The first capture's late report is dropped.
    firstUpdate("ok", Bytes(100, 1), 0, "");
    EXPECT_TRUE(captureEvents().empty());
    const auto update = platform->feedbackUpdate();
    update("recording", std::nullopt, 0, "");
    update("ok", Bytes(8, 1), 4000, "");  // 8 bytes hold no recording
    update("ok", Bytes(100, 1), 4000, "");  // after the end: ignored
    const auto events = captureEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, Obj::object({{"kind", "record"}, {"status", "recording"}, {"id", secondId}}));
    EXPECT_EQ(events[1].payload, Obj::object({{"kind", "record"},
                                              {"status", "error"},
                                              {"id", secondId},
                                              {"ms", 4000},
                                              {"error", "empty_recording"}}));
    EXPECT_EQ(JSON::string(route(host, "/api/feedback/capture/read", Obj::object({{"id", secondId}})), "error", ""), "gone");
    // Ended: a new capture starts at once.
    EXPECT_TRUE(JSON::bool_(route(host, "/api/feedback/capture/begin"), "success", false));
}

TEST_F(FeedbackTest, FinalReportsBecomeEventsAndAResultIsReadOnce) {
    platform->configure([](auto& a) { a.feedbackCaptureStarts = true; });
    VellHost& host = make();
    auto begin = [&](const char* mode) {
        return JSON::string(route(host, "/api/feedback/capture/begin", Obj::object({{"mode", mode}})), "id", "");
    };
    struct {
        const char* mode;
        const char* status;
        size_t bytes;
        const char* text;
        const char* eventStatus;
        const char* eventError;
        const char* logLine;
    } cases[] = {
        {"shot", "ok", 8, "", "error", "截图失败", "[问题反馈] shot error 截图失败"},
        {"shot", "error", 0, "", "error", "截图失败", "[问题反馈] shot error 截图失败"},
        {"record", "error", 0, "", "error", "录屏失败", "[问题反馈] record error 录屏失败"},
        {"record", "error", 0, "disk_full", "error", "disk_full", "[问题反馈] record error disk_full"},
        {"shot", "cancel", 0, "用户取消", "cancel", "", "[问题反馈] shot cancel 用户取消"},
        {"record", "ok", 3000, "", "ok", "", "[问题反馈] record ok 2 KB 12 秒"},
    };
    for (const auto& c : cases) {
        platform->clearRecords();
        const std::string id = begin(c.mode);
        platform->feedbackUpdate()(c.status, c.bytes ? std::optional<Bytes>(Bytes(c.bytes, 7)) : std::nullopt, 12'500,
                                   c.text);
        const auto events = captureEvents();
        ASSERT_EQ(events.size(), 1u) << c.mode << " " << c.status;
        EXPECT_EQ(JSON::string(events[0].payload, "status", ""), c.eventStatus);
        EXPECT_EQ(JSON::string(events[0].payload, "error", "?"), c.eventError);
        EXPECT_EQ(JSON::string(events[0].payload, "id", ""), id);
        EXPECT_NE(log().find(c.logLine), std::string::npos) << c.logLine;
    }
    // The recording of the last row is ready: another id leaves it, the right one takes it once.
    const std::string id = JSON::string(captureEvents()[0].payload, "id", "");
    EXPECT_EQ(JSON::string(route(host, "/api/feedback/capture/read", Obj::object({{"id", "0000000000000000"}})), "error", ""),
              "gone");
    const Obj read = route(host, "/api/feedback/capture/read", Obj::object({{"id", id}}));
    EXPECT_EQ(read, Obj::object({{"success", true},
                                 {"mime", "video/webm"},
                                 {"base64", Base64::encode(Bytes(3000, 7))},
                                 {"ms", 12'500}}));
    EXPECT_EQ(route(host, "/api/feedback/capture/read", Obj::object({{"id", id}})),
              Obj::object({{"success", false}, {"error", "gone"}, {"message", "截图已经读走了"}}));

    EXPECT_EQ(route(host, "/api/feedback/capture/stop"), Obj::object({{"success", true}}));
    EXPECT_EQ(platform->callsNamed("stopFeedbackCapture").size(), 1u);
}

TEST_F(FeedbackTest, WithoutACaptureToolShotsFallBackAndRecordingsAreRefused) {
    platform->configure([](auto& a) {
        a.feedbackCaptureStarts = false;
        a.screenshot = Bytes(64, 9);
    });
    VellHost& host = make();
    EXPECT_EQ(route(host, "/api/feedback/capture/begin", Obj::object({{"mode", "record"}})),
              Obj::object({{"success", false}, {"error", "unsupported"}, {"message", "这台设备不能录屏，先用截图"}}));
    const Obj shot = route(host, "/api/feedback/capture/begin", Obj::object({{"mode", "shot"}}));
    ASSERT_TRUE(JSON::bool_(shot, "success", false)) << "a refused recording leaves no capture running";
    const std::string id = JSON::string(shot, "id", "");
    const Obj read = route(host, "/api/feedback/capture/read", Obj::object({{"id", id}}));
    EXPECT_EQ(JSON::string(read, "mime", ""), "image/png");
    EXPECT_EQ(JSON::string(read, "base64", ""), Base64::encode(Bytes(64, 9)));

    platform->configure([](auto& a) { a.screenshot.reset(); });
    platform->clearRecords();
    route(host, "/api/feedback/capture/begin");
    const auto events = captureEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(JSON::string(events[0].payload, "status", ""), "error");
    EXPECT_EQ(JSON::string(events[0].payload, "error", ""), "这台设备不能截图");
}

// ---- Message cache ----

Obj message(int64_t id, const std::string& text = "hi") { return Obj::object({{"id", id}, {"text", text}}); }

std::vector<int64_t> idsOf(const Obj& list) {
    std::vector<int64_t> ids;
    for (const auto& m : list.elements()) ids.push_back(JSON::int_(m, "id", 0));
    return ids;
}

TEST_F(FeedbackTest, CacheKeepsTheNewestTwoThousandAndPagesBackwards) {
    VellHost& host = make();
    signIn(host, 42);
    Obj messages = Obj::array();
    for (int64_t id = 1; id <= 2001; ++id) messages.push(message(id));
    const Obj stored = route(host, "/api/feedback/cache", Obj::object({{"messages", messages}}));
    EXPECT_EQ(stored, Obj::object({{"success", true}, {"max_id", 2001}, {"count", 2000}}));

    const auto path = host.feedback()->cacheFile(42);
    EXPECT_EQ(path, data / "data" / "feedback-42.json");
    const auto onDisk = JSON::parseText(test::readFile(path));
    ASSERT_TRUE(onDisk && onDisk->isArray());
    const auto ids = idsOf(*onDisk);
    ASSERT_EQ(ids.size(), 2000u);
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 2001);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto list = [&](const char* before, const char* limit) {
        Obj query = Obj::object();
        if (before) query.set("before", before);
        if (limit) query.set("limit", limit);
        return route(host, "/api/feedback/cache", Obj::object(), "GET", query);
    };
    auto range = [](int64_t from, int64_t to) {
        std::vector<int64_t> out;
        for (int64_t i = from; i <= to; ++i) out.push_back(i);
        return out;
    };
    const Obj page = list(nullptr, nullptr);
    EXPECT_EQ(idsOf(JSON::array(page, "messages")), range(1952, 2001));
    EXPECT_EQ(JSON::int_(page, "max_id", 0), 2001);
    EXPECT_EQ(JSON::int_(page, "count", 0), 2000);
    EXPECT_EQ(idsOf(JSON::array(list("100", "50"), "messages")), range(50, 99));
    EXPECT_EQ(idsOf(JSON::array(list("0", "0"), "messages")), range(2001, 2001));
    EXPECT_EQ(idsOf(JSON::array(list("x", "500"), "messages")).size(), 200u);
    EXPECT_EQ(idsOf(JSON::array(list("-5", "junk"), "messages")).size(), 50u);
    EXPECT_EQ(idsOf(JSON::array(list("3", "10"), "messages")), range(2, 2));
}

TEST_F(FeedbackTest, CacheStoresMarkersDeletesAndFollowsTheAccount) {
    VellHost& host = make();
    signIn(host, 1);
    const Obj batch = Obj::array({message(7), message(8),
                                  Obj::object({{"kind", true}, {"id", 5}}),
                                  Obj::object({{"id", "12"}}),
                                  Obj::object({{"id", 0}}),
                                  Obj::object({{"text", "no id"}}),
                                  "not a message",
                                  Obj::object({{"kind", "delete"}, {"delete_id", 7}}),
                                  Obj::object({{"kind", "delete"}})});
    route(host, "/api/feedback/cache", Obj::object({{"messages", batch}}));
    auto listed = [&] { return idsOf(JSON::array(route(host, "/api/feedback/cache", Obj::object(), "GET"), "messages")); };
    EXPECT_EQ(listed(), (std::vector<int64_t>{5, 8, 12}));
    EXPECT_EQ(route(host, "/api/feedback/cache/delete", Obj::object({{"id", 8}})), Obj::object({{"success", true}}));
    EXPECT_EQ(listed(), (std::vector<int64_t>{5, 12}));

    // Another user sees only their own; the first one's come back with them.
    signIn(host, 2);
    EXPECT_TRUE(listed().empty());
    route(host, "/api/feedback/cache", Obj::object({{"messages", Obj::array({message(99)})}}));
    signIn(host, 1);
    EXPECT_EQ(listed(), (std::vector<int64_t>{5, 12}));

    // Signed out: nothing listed, nothing stored.
    signOut(host);
    EXPECT_EQ(route(host, "/api/feedback/cache", Obj::object(), "GET"),
              Obj::object({{"success", true}, {"messages", Obj::array()}, {"max_id", 0}, {"count", 0}}));
    EXPECT_EQ(route(host, "/api/feedback/cache", Obj::object({{"messages", Obj::array({message(3)})}})),
              Obj::object({{"success", true}}));

    signIn(host, 2);
    EXPECT_EQ(route(host, "/api/feedback/cache/clear"), Obj::object({{"success", true}}));
    EXPECT_FALSE(std::filesystem::exists(host.feedback()->cacheFile(2)));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(route(host, "/api/feedback/nothing"),
              Obj::object({{"success", false}, {"error", "not_found"}, {"message", "没有这个接口"}}));
}

TEST_F(FeedbackTest, ACorruptCacheReadsEmptyAndIsKeptAsideBeforeTheNextStore) {
    VellHost& host = make();
    std::filesystem::create_directories(data / "data");
    const auto path = host.feedback()->cacheFile(5);
    test::writeFile(path, "[{\"id\":1,\"text\":\"kept\"},");
    signIn(host, 5);
    EXPECT_EQ(JSON::int_(route(host, "/api/feedback/cache", Obj::object(), "GET"), "count", -1), 0);
    EXPECT_EQ(test::readFile(path.string() + ".bad"), "[{\"id\":1,\"text\":\"kept\"},");
    route(host, "/api/feedback/cache", Obj::object({{"messages", Obj::array({message(3)})}}));
    EXPECT_EQ(idsOf(*JSON::parseText(test::readFile(path))), std::vector<int64_t>{3});

    // A link in the file's place is not followed.
    std::filesystem::create_symlink(path, host.feedback()->cacheFile(6));
    signIn(host, 6);
    EXPECT_EQ(JSON::int_(route(host, "/api/feedback/cache", Obj::object(), "GET"), "count", -1), 0);
}

}  // namespace
}  // namespace qxvell
