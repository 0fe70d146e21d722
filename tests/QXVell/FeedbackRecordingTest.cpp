// A feedback recording on the fake desktop with a test clock: the bar, border and grab stream set
// up around the region, the recorder routes, the limits of the watch timer, the page's chunks and
// the file's check at the end.
#include <gtest/gtest.h>

#include "QXVell/feedback/FeedbackCapture.h"
#include "QXVell/feedback/RecordingFile.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "support/FakeFeedbackDesktop.h"
#include "support/TempDir.h"
#include "tests/QXVell/EnvGuard.h"

namespace qxvell {
namespace {

using Monitor = FeedbackCapture::Monitor;
using Rect = FeedbackCapture::Rect;

using Report = test::CaptureReport;

const Bytes kWebm = {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01};

class FeedbackRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        state->monitors = {{0, 0, 1920, 1080, 1}, {1920, 0, 1440, 900, 2}};
        state->grabber->picture = Bytes{0xFF, 0xD8, 0xFF, 0xD9};
        state->encoderOutput = kWebm;
        make(false);
    }
    void TearDown() override { Log::resetForTesting(); }

    void make(bool devBuild) {
        tool = std::make_shared<FeedbackCapture>(std::make_unique<test::FakeFeedbackDesktop>(state), devBuild,
                                                 [this] { return now; });
    }
    // A recording of the region on monitor `mon`, up to its running grab stream.
    void record(int64_t mon = 0, Rect r = {300, 200, 640, 360}) {
        tool->begin("record", [this](std::string status, std::optional<Bytes> data, int64_t ms, std::string code) {
            reports.push_back({std::move(status), std::move(data), ms, std::move(code)});
        });
        state->runPosted();
        if (!state->overlays.empty()) {
            pickCall("done", JSON::Value::object(
                                 {{"mon", mon}, {"x", r.x}, {"y", r.y}, {"w", r.width}, {"h", r.height}}));
        }
        state->runPosted();
        state->runWork();
        state->runPosted();
    }
    void pickCall(const std::string& name, JSON::Value body) {
        body.set("id", tool->id());
        JSON::Value request = JSON::Value::object({{"path", std::string(FeedbackCapture::kRegionPrefix) + name},
                                                   {"body", JSON::text(body)},
                                                   {"windowId", "feedback-region"}});
        state->overlays.back()->hook(request, [](JSON::Value) {});
    }
    // A recorder page call: its reply, once the workers and later turns have run.
    JSON::Value call(const std::string& name, JSON::Value body = JSON::Value::object(), bool withId = true) {
        if (withId && !JSON::has(body, "id")) body.set("id", tool->id());
        JSON::Value request = JSON::Value::object({{"path", std::string(FeedbackCapture::kRecorderPrefix) + name},
                                                   {"body", JSON::text(body)},
                                                   {"windowId", "feedback-recorder"}});
        std::optional<JSON::Value> envelope;
        EXPECT_TRUE(state->bar->hook(request, [&](JSON::Value v) { envelope = std::move(v); }));
        state->runWork();
        state->runPosted();
        if (!envelope) return JSON::Value::object({{"noReply", true}});
        EXPECT_EQ(JSON::int_(*envelope, "status", 0), 200) << name;
        return JSON::parseObjectText(JSON::string(*envelope, "body", "")).value_or(JSON::Value());
    }
    // A page that encodes itself, up to "started".
    void pageRecording() {
        record();
        call("state", JSON::Value::object({{"encoder", "page"}}));
        call("started");
    }
    JSON::Value chunk(const Bytes& bytes) {
        return call("chunk", JSON::Value::object({{"chunkBase64", Base64::encode(bytes)}}));
    }
    void tick(int64_t advance) {
        now += advance;
        ASSERT_TRUE(state->tick);
        state->tick();
    }
    std::string log() const { return test::readFile(dir / "log.txt"); }

    test::TempDir dir;
    int64_t now = 5000000;
    std::shared_ptr<test::FakeFeedbackDesktop::State> state = std::make_shared<test::FakeFeedbackDesktop::State>();
    std::shared_ptr<FeedbackCapture> tool;
    std::vector<Report> reports;
};

TEST_F(FeedbackRecordingTest, ARecordingFramesTheRegionEncodesAndHandsBackTheWebmOnce) {
    // A region on the second monitor (scale 2): device pixels 600,400 1280×720 are 300,200 640×360 points.
    record(1, {600, 400, 1280, 720});
    ASSERT_EQ(tool->stage(), "record");
    const auto file = state->file();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, "/memory/qxvell-feedback-" + tool->id() + ".webm");
    ASSERT_TRUE(state->bar);
    EXPECT_EQ(state->bar->page, "feedback-recorder.html");
    EXPECT_EQ(state->bar->query, "qxWindow=feedback-recorder&id=" + tool->id());
    EXPECT_EQ(tool->screenRect(), (Rect{1920 + 300, 200, 640, 360}));
    EXPECT_EQ(state->bar->frame, (Rect{1920 + 300 + 320 - 140, 200 + 360 + 3 + 6, 280, 52}));
    EXPECT_EQ(state->border, (Rect{1920 + 297, 197, 646, 366}));
    EXPECT_EQ(state->iconifies, 1);
    EXPECT_TRUE(tool->minimized());
    // The grab stream: the monitor in root device pixels, the region within it, the tool's own windows left out.
    const auto& g = *state->grabber;
    EXPECT_EQ(g.starts, 1);
    EXPECT_EQ(g.monitor, (Rect{3840, 0, 2880, 1800}));
    EXPECT_EQ(g.source, (Rect{600, 400, 1280, 720}));
    EXPECT_EQ(g.outWidth, 1280);
    EXPECT_EQ(g.outHeight, 720);
    EXPECT_EQ(g.exclude, (std::vector<unsigned long>{0x400001, 0x500001, 0x500002, 0x500003, 0x500004}));

    const auto size = call("state");
    EXPECT_EQ(JSON::text(size), R"({"frameRate":15,"height":720,"limitMs":60000,"success":true,"width":1280})");
    EXPECT_TRUE(tool->ready());
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(JSON::bool_(call("started"), "success", false));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "recording");
    ASSERT_EQ(state->encoders.size(), 1u);
    const auto& encoder = *state->encoders[0];
    EXPECT_EQ(encoder.path, file->path);
    EXPECT_EQ(std::tie(encoder.width, encoder.height, encoder.fps), std::make_tuple(1280, 720, 15));
    EXPECT_EQ(encoder.grabber, state->grabber);
    // A second "started" neither moves the time limit nor starts another encoder.
    const int64_t started = tool->startedAt();
    now += 1000;
    call("started");
    EXPECT_EQ(tool->startedAt(), started);
    EXPECT_EQ(state->encoders.size(), 1u);
    EXPECT_EQ(reports.size(), 1u);

    const auto frame = call("frame");
    EXPECT_EQ(JSON::string(frame, "status", ""), "ok");
    EXPECT_EQ(JSON::string(frame, "image", ""), "data:image/jpeg;base64,/9j/2Q==");
    // The page's own bytes do not go into the encoder's file.
    EXPECT_EQ(JSON::string(chunk(Bytes(10, 1)), "error", ""), "chunk_failed");

    EXPECT_TRUE(JSON::bool_(call("stopped", JSON::Value::object({{"ms", 3000}})), "success", false));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, "ok");
    EXPECT_EQ(reports[1].data, kWebm);
    EXPECT_EQ(reports[1].ms, 3000);
    EXPECT_EQ(encoder.finishes, 1);
    // Everything is gone and the main window is back.
    EXPECT_EQ(tool->stage(), "");
    EXPECT_FALSE(state->bar->open);
    EXPECT_FALSE(state->border);
    EXPECT_TRUE(g.stopped);
    EXPECT_FALSE(encoder.alive);
    EXPECT_TRUE(file->removed);
    EXPECT_TRUE(state->mainVisible);
    EXPECT_FALSE(state->tick);
    // Routes of the ended capture answer "missing".
    EXPECT_EQ(JSON::text(call("frame")), R"({"status":"missing","success":true})");
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(FeedbackRecordingTest, RecorderRoutesAnswerInTheirOrderAndStaleCallsAreMissing) {
    record();
    struct Case {
        std::string name;
        JSON::Value body;
        bool withId;
        JSON::Value reply;
    };
    const auto missing = JSON::Value::object({{"success", true}, {"status", "missing"}});
    auto notFound = [](const std::string& path) {
        return JSON::Value::object({{"success", false}, {"error", "not_found"}, {"message", path}});
    };
    const Case cases[] = {
        {"state", JSON::Value::object({{"id", "000000000000"}}), true, missing},
        {"frame", JSON::Value::object(), false, missing},
        {"stopped/x", JSON::Value::object(), true, notFound("/api/feedback/recorder/stopped/x")},
        {"", JSON::Value::object(), true, notFound("/api/feedback/recorder/")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.name, c.body, c.withId), c.reply) << c.name;
    EXPECT_FALSE(tool->ready()) << "nothing reached the state route";
    // The region page's routes are not the bar's.
    JSON::Value request = JSON::Value::object(
        {{"path", "/api/feedback/region/ready"}, {"body", JSON::text(JSON::Value::object({{"id", tool->id()}}))},
         {"windowId", "feedback-recorder"}});
    JSON::Value envelope;
    state->bar->hook(request, [&](JSON::Value v) { envelope = std::move(v); });
    EXPECT_EQ(JSON::int_(envelope, "status", 0), 404);
    request.set("windowId", "feedback-region");
    state->bar->hook(request, [&](JSON::Value v) { envelope = std::move(v); });
    EXPECT_EQ(JSON::int_(envelope, "status", 0), 403);

    // A frame without a picture says why, and the recording goes on.
    state->grabber->picture.reset();
    EXPECT_EQ(JSON::string(call("frame"), "message", ""), "截不到画面");
    state->grabber->failureText = "屏幕采集停了：断了";
    const auto failed = call("frame");
    EXPECT_EQ(JSON::string(failed, "error", ""), "capture_failed");
    EXPECT_EQ(JSON::string(failed, "message", ""), "屏幕采集停了：断了");
    EXPECT_EQ(tool->stage(), "record");
    // After a stop request a frame answers "stopping", even while pictures come; the first stop time stays.
    state->grabber->picture = Bytes{1, 2, 3};
    tool->requestStop();
    state->runPosted();
    const int64_t stopAt = tool->stopAt();
    EXPECT_EQ(stopAt, now);
    now += 500;
    tool->requestStop();
    state->runPosted();
    EXPECT_EQ(tool->stopAt(), stopAt);
    EXPECT_EQ(JSON::text(call("frame")), R"({"status":"stopping","success":true})");
}

TEST_F(FeedbackRecordingTest, TheWatchTimerEndsOrStopsARecordingOnTime) {
    struct Case {
        const char* what;
        bool ready, started;
        std::vector<int64_t> ticks;
        int64_t stopAfter;  // -1: no stop time expected
        std::string status, code;  // empty: still recording
        int64_t ms;
    };
    const Case cases[] = {
        {"page never loads", false, false, {8001}, -1, "error", "recorder_page_failed", 0},
        {"page loads in time", false, false, {8000}, -1, "", "", 0},
        {"never started", true, false, {16001}, -1, "error", "recorder_start_timeout", 0},
        {"started in time", true, false, {16000}, -1, "", "", 0},
        {"62 s forced stop", true, true, {62001}, 62001, "", "", 0},
        {"62 s not yet", true, true, {62000}, -1, "", "", 0},
        // The stop set by one tick is acted on by a later one, 8 s on; the duration is the tool's.
        {"silent after forced stop", true, true, {62001, 8000, 1}, 62001, "ok", "", 70002},
    };
    for (const Case& c : cases) {
        reports.clear();
        record();
        if (c.ready) call("state");
        if (c.started) call("started");
        const int64_t begun = now;
        for (const int64_t step : c.ticks) tick(step);
        if (c.stopAfter >= 0) {
            EXPECT_EQ(tool->stopAt(), begun + c.stopAfter) << c.what;
        } else if (c.status.empty()) {
            EXPECT_EQ(tool->stopAt(), 0) << c.what;
        }
        // The film ends at the stop, not when the page or the tool gets round to finishing.
        if (c.started) EXPECT_EQ(state->encoders.back()->picturesStopped, c.stopAfter >= 0) << c.what;
        if (c.status.empty()) {
            EXPECT_EQ(tool->stage(), "record") << c.what;
            if (c.stopAfter >= 0) {
                EXPECT_EQ(JSON::string(call("frame"), "status", ""), "stopping") << c.what;
            }
            tool->finish("cancel", std::nullopt, 0, "");
            continue;
        }
        ASSERT_FALSE(reports.empty()) << c.what;
        EXPECT_EQ(reports.back().status, c.status) << c.what;
        EXPECT_EQ(reports.back().code, c.code) << c.what;
        EXPECT_EQ(reports.back().ms, c.ms) << c.what;
        EXPECT_EQ(tool->stage(), "") << c.what;
    }
}

TEST_F(FeedbackRecordingTest, TheEncodersFileSizeStopsTheRecordingAtTheNextTickOrFrame) {
    for (const bool atFrame : {false, true}) {
        record();
        call("state");
        call("started");
        state->encoders.back()->bytes = FeedbackCapture::kMaxRecordingBytes;
        tick(1000);
        EXPECT_EQ(tool->stopAt(), 0);
        EXPECT_FALSE(state->encoders.back()->picturesStopped);
        state->encoders.back()->bytes = FeedbackCapture::kMaxRecordingBytes + 1;
        if (atFrame) {
            EXPECT_EQ(JSON::string(call("frame"), "status", ""), "stopping");
        } else {
            tick(1000);
        }
        EXPECT_EQ(tool->stopAt(), now) << atFrame;
        EXPECT_TRUE(state->encoders.back()->picturesStopped) << atFrame;
        tool->finish("cancel", std::nullopt, 0, "");
    }
}

TEST_F(FeedbackRecordingTest, AStopRequestEndsTheToolsFilmAtOnce) {
    // Whether the stop comes while recording or before the page said "started", the encoder takes
    // no picture after it, though the page hears of it only at its next frame.
    for (const bool beforeStart : {false, true}) {
        record();
        call("state");
        if (!beforeStart) call("started");
        tool->requestStop();
        state->runPosted();
        if (beforeStart) call("started");
        ASSERT_EQ(state->encoders.size(), 1u) << beforeStart;
        EXPECT_TRUE(state->encoders[0]->picturesStopped) << beforeStart;
        EXPECT_EQ(JSON::string(call("frame"), "status", ""), "stopping") << beforeStart;
        tool->finish("cancel", std::nullopt, 0, "");
        state->encoders.clear();
    }
}

TEST_F(FeedbackRecordingTest, FrameRequestsWaitingAtOnceAreFewAndTheRestAnsweredStraightAway) {
    record();
    call("state");
    call("started");
    std::vector<std::optional<JSON::Value>> replies(FeedbackCapture::kFramesInFlight + 2);
    auto ask = [&](std::optional<JSON::Value>& into) {
        JSON::Value request = JSON::Value::object(
            {{"path", std::string(FeedbackCapture::kRecorderPrefix) + "frame"},
             {"body", JSON::text(JSON::Value::object({{"id", tool->id()}}))},
             {"windowId", "feedback-recorder"}});
        state->bar->hook(request, [&into](JSON::Value v) {
            into = JSON::parseObjectText(JSON::string(v, "body", "")).value_or(JSON::Value());
        });
    };
    // The workers wait for a picture; the requests beyond the limit get no thread of their own.
    for (auto& reply : replies) ask(reply);
    EXPECT_EQ(state->jobs.size(), size_t(FeedbackCapture::kFramesInFlight));
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i < size_t(FeedbackCapture::kFramesInFlight)) {
            EXPECT_FALSE(replies[i]) << i;
        } else {
            ASSERT_TRUE(replies[i]) << i;
            EXPECT_EQ(JSON::text(*replies[i]), R"({"error":"capture_failed","message":"截不到画面","success":false})");
        }
    }
    state->runWork();
    state->runPosted();
    for (size_t i = 0; i < size_t(FeedbackCapture::kFramesInFlight); ++i) {
        ASSERT_TRUE(replies[i]) << i;
        EXPECT_EQ(JSON::string(*replies[i], "status", ""), "ok") << i;
    }
    // Back from their wait, they make room for the next request.
    EXPECT_EQ(JSON::string(call("frame"), "status", ""), "ok");
}

TEST_F(FeedbackRecordingTest, PageChunksGoIntoTheFileUpToTheSizeLimit) {
    struct Case {
        int64_t total;
        bool stops;
    };
    // Exactly 18 MiB passes the limit; one byte less does not.
    for (const Case c : {Case{18874368, true}, Case{18874367, false}}) {
        pageRecording();
        const Bytes head = kWebm;
        EXPECT_TRUE(JSON::bool_(chunk(head), "success", false));
        // The bulk straight into the routes, without the bridge's JSON text both ways.
        const Bytes rest(size_t(c.total) - head.size() - 1000, 7);
        JSON::Value reply;
        tool->handleRecorderRoute(
            std::string(FeedbackCapture::kRecorderPrefix) + "chunk",
            JSON::Value::object({{"id", tool->id()}, {"chunkBase64", Base64::encode(rest)}}),
            [&](JSON::Value envelope) { reply = std::move(envelope); });
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        EXPECT_EQ(JSON::string(reply, "body", ""), R"({"success":true})");
        EXPECT_EQ(tool->stopAt(), 0);
        // Not base64: refused, and the recording goes on.
        EXPECT_EQ(JSON::text(call("chunk", JSON::Value::object({{"chunkBase64", "AB$="}}))),
                  R"({"error":"chunk_failed","message":"写不进去","success":false})");
        EXPECT_TRUE(JSON::bool_(chunk(Bytes(1000, 8)), "success", false));
        EXPECT_EQ(tool->bytes(), c.total);
        EXPECT_EQ(tool->stopAt() != 0, c.stops) << c.total;
        EXPECT_EQ(JSON::string(call("frame"), "status", "") == "stopping", c.stops);
        // A stop request leaves the page its last chunks, until the file is past the limit.
        tool->requestStop();
        state->runPosted();
        EXPECT_EQ(JSON::bool_(chunk(Bytes(2, 9)), "success", false), !c.stops) << c.total;
        EXPECT_FALSE(JSON::bool_(chunk(Bytes(2, 9)), "success", false)) << c.total;
        EXPECT_TRUE(state->encoders.empty()) << "a page that encodes gets no encoder";
        reports.clear();
        call("stopped", JSON::Value::object({{"ms", 2500}}));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, "ok");
        ASSERT_TRUE(reports[0].data);
        EXPECT_EQ(int64_t(reports[0].data->size()), c.total + (c.stops ? 0 : 2));
    }
}

TEST_F(FeedbackRecordingTest, TheEndOfARecordingFollowsThePagesWordAndTheFile) {
    struct Case {
        const char* what;
        bool page;                   // the page encodes and sends `chunks`
        std::vector<Bytes> chunks;
        std::string route;           // "stopped" or "error"
        JSON::Value body;
        int64_t after;               // ms between "started" and the route
        std::string status, code;
        int64_t ms;
    };
    const Bytes mp4 = {0x00, 0x00, 0x00, 0x20, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6F, 0x6D};
    const Case cases[] = {
        {"webm chunks", true, {kWebm}, "stopped", JSON::Value::object({{"ms", 4200}}), 4300, "ok", "", 4200},
        {"mp4 chunks", true, {mp4}, "stopped", JSON::Value::object({{"ms", 4200}}), 4300, "error", "empty_recording", 4200},
        {"three bytes", true, {Bytes(kWebm.begin(), kWebm.begin() + 3)}, "stopped", JSON::Value::object(), 100, "error",
         "empty_recording", 100},
        {"nothing sent", true, {}, "stopped", JSON::Value::object(), 100, "error", "empty_recording", 100},
        {"ms 0 after 5 s", false, {}, "stopped", JSON::Value::object({{"ms", 0}}), 5000, "ok", "", 5000},
        {"negative ms", false, {}, "stopped", JSON::Value::object({{"ms", -40}}), 5000, "ok", "", 5000},
        {"empty error", false, {}, "error", JSON::Value::object({{"error", ""}}), 2000, "error", "record_failed", 2000},
        {"no error text", true, {kWebm}, "error", JSON::Value::object(), 2000, "error", "record_failed", 2000},
        {"page error", false, {}, "error", JSON::Value::object({{"error", "cancelled"}}), 2000, "error", "cancelled",
         2000},
    };
    for (const Case& c : cases) {
        reports.clear();
        if (c.page) {
            pageRecording();
        } else {
            record();
            call("state");
            call("started");
        }
        for (const auto& bytes : c.chunks) chunk(bytes);
        now += c.after;
        JSON::Value body = c.body;
        body.set("id", tool->id());
        JSON::Value request = JSON::Value::object({{"path", std::string(FeedbackCapture::kRecorderPrefix) + c.route},
                                                   {"body", JSON::text(body)},
                                                   {"windowId", "feedback-recorder"}});
        bool replied = false;
        state->bar->hook(request, [&](JSON::Value) { replied = true; });
        EXPECT_TRUE(replied) << c.what;
        ASSERT_EQ(reports.size(), 1u) << c.what << ": the end comes on a later turn";
        // Nothing more goes into the file once the page said its last word.
        if (c.page) EXPECT_EQ(JSON::string(chunk(kWebm), "error", ""), "chunk_failed") << c.what;
        state->runPosted();
        ASSERT_EQ(reports.size(), 2u) << c.what;
        EXPECT_EQ(reports[1].status, c.status) << c.what;
        EXPECT_EQ(reports[1].code, c.code) << c.what;
        EXPECT_EQ(reports[1].ms, c.ms) << c.what;
        EXPECT_EQ(reports[1].data.has_value(), c.status == "ok") << c.what;
        EXPECT_TRUE(state->file()->removed) << c.what;
    }
}

TEST_F(FeedbackRecordingTest, ARecordingThatCannotBeSetUpEndsWithItsCode) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string code;
        const char* line;
    };
    const Case cases[] = {
        {"no file", [&] { state->failFile = true; }, "写不了临时文件", "[问题反馈] 录屏临时文件：盘满了"},
        {"no bar", [&] { state->failBar = true; }, "recorder_page_failed", nullptr},
        {"grab fails", [&] { state->grabber->startFailure = "找不到这块屏"; }, "找不到这块屏",
         "[问题反馈] 录屏采不了画面：找不到这块屏"},
        {"no grab thread", [&] { state->failWork = true; }, "开不了屏幕采集：线程起不来", nullptr},
    };
    for (const Case& c : cases) {
        *state = test::FakeFeedbackDesktop::State{};
        state->monitors = {{0, 0, 1920, 1080, 1}};
        state->grabber->picture = Bytes{1};
        c.arrange();
        reports.clear();
        record();
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0].status, "error") << c.what;
        EXPECT_EQ(reports[0].code, c.code) << c.what;
        EXPECT_EQ(tool->stage(), "") << c.what;
        EXPECT_FALSE(state->border) << c.what;
        EXPECT_TRUE(state->mainVisible) << c.what;
        for (const auto& f : state->files) EXPECT_TRUE(f->removed) << c.what;
        if (c.line) EXPECT_NE(log().find(c.line), std::string::npos) << c.what;
    }
    // An encoder that cannot open ends the recording after the page's "started" is answered.
    *state = test::FakeFeedbackDesktop::State{};
    state->monitors = {{0, 0, 1920, 1080, 1}};
    state->failEncoder = true;
    reports.clear();
    record();
    call("state");
    EXPECT_TRUE(JSON::bool_(call("started"), "success", false));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "record_failed");
    EXPECT_NE(log().find("[问题反馈] 录屏编码开不了：没有编码器"), std::string::npos);
    // An encoder that cannot complete its file gives no result, though the file begins as WebM.
    state->failEncoder = false;
    reports.clear();
    record();
    call("state");
    call("started");
    state->encoders.back()->failFinish = true;
    call("stopped", JSON::Value::object({{"ms", 900}}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, "error");
    EXPECT_EQ(reports[1].code, "record_failed");
    EXPECT_NE(log().find("[问题反馈] 录屏编码收不了尾：写不完"), std::string::npos);
    // A grab failure that comes after its capture ended is dropped.
    tool->grabFailed("000000000000", "late");
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(FeedbackRecordingTest, TheBarGoesBelowTheRegionElseAboveElseInsideItsBottom) {
    const Monitor m{0, 0, 1920, 1080, 1};
    struct Case {
        const char* what;
        Monitor monitor;
        Rect region;
        Rect bar;
    };
    const Case cases[] = {
        {"below, centred", m, {800, 300, 320, 200}, {820, 509, 280, 52}},
        {"at the bottom: above", m, {800, 900, 320, 180}, {820, 839, 280, 52}},
        {"the whole screen: inside its bottom edge", m, {0, 0, 1920, 1080}, {820, 1022, 280, 52}},
        {"left edge", m, {0, 300, 100, 100}, {0, 409, 280, 52}},
        {"right edge", m, {1900, 300, 20, 20}, {1640, 329, 280, 52}},
        {"just fits below", m, {0, 0, 100, 1019}, {0, 1028, 280, 52}},
        {"second monitor", {1920, -200, 1280, 1024, 1}, {1920, -200, 1280, 900}, {2420, 709, 280, 52}},
    };
    for (const Case& c : cases) EXPECT_EQ(FeedbackCapture::barFrame(c.monitor, c.region), c.bar) << c.what;
}

TEST_F(FeedbackRecordingTest, DeveloperRecordingsShowNoBorderAndLeaveTheMainWindow) {
    test::EnvGuard env("QXVELL_FEEDBACK_REGION", "10,20,300,200");
    make(true);
    record();
    ASSERT_EQ(tool->stage(), "record");
    EXPECT_TRUE(state->overlays.empty());
    EXPECT_FALSE(state->border);
    EXPECT_EQ(state->iconifies, 0);
    EXPECT_EQ(state->grabber->exclude, (std::vector<unsigned long>{0x400001}));
    EXPECT_EQ(state->grabber->source, (Rect{10, 20, 300, 200}));
    call("state");
    call("started");
    call("stopped", JSON::Value::object({{"ms", 1000}}));
    ASSERT_EQ(reports.back().status, "ok");
    EXPECT_EQ(state->hides + state->shows, 0);
}

TEST_F(FeedbackRecordingTest, ASecondStartCancelsTheRecordingAndRemovesItsFile) {
    record();
    call("state");
    call("started");
    const auto first = state->file();
    const std::string firstId = tool->id();
    tool->begin("record", nullptr);
    state->runPosted();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, "cancel");
    EXPECT_TRUE(first->removed);
    EXPECT_FALSE(state->encoders[0]->alive);
    EXPECT_TRUE(state->grabber->stopped);
    EXPECT_EQ(tool->stage(), "pick");
    EXPECT_NE(tool->id(), firstId);
}

TEST(FeedbackRecordingFile, TheFileIsMadeNewNeverThroughALinkAndGoesWithItsObject) {
    test::TempDir dir;
    const auto path = recordingFilePath(dir.path().string(), "0123456789ab");
    EXPECT_EQ(path, (dir / "qxvell-feedback-0123456789ab.webm").string());
    // Someone's link in its place is removed, not followed.
    const auto target = dir / "target";
    ASSERT_TRUE(FileIO::replace(target, Bytes{1, 2, 3}, 0600));
    std::filesystem::create_symlink(target, path);
    std::string error;
    auto file = createRecordingFile(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(file->append(kWebm));
    EXPECT_TRUE(file->append(Bytes{7}));
    file->close();
    EXPECT_FALSE(file->append(Bytes{8}));
    Bytes expected = kWebm;
    expected.push_back(7);
    EXPECT_EQ(file->read(), expected);
    EXPECT_EQ(FileIO::read(target), (Bytes{1, 2, 3}));
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(createRecordingFile((dir / "missing" / "x.webm").string(), &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace qxvell
