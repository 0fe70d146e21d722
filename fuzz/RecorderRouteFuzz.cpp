// Recorder bar calls through the capture tool's bridge hook on a fake desktop with a memory file.
// Each input is a run of records: a selector byte (route, whether the call carries the capture's
// id, what the clock and the test do next) and the call's body. Every call is answered once with
// a JSON object, a capture ends at most once, nothing is written once the page has said its last
// word, the file never grows past the size limit by more than one chunk, and the tool's encoder
// takes no picture after a stop.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "QXVell/feedback/FeedbackCapture.h"
#include "support/FakeFeedbackDesktop.h"

using namespace qxvell;

namespace {

const char* const kRoutes[] = {"state", "started", "frame", "chunk", "stopped", "error", "other", ""};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto state = std::make_shared<test::FakeFeedbackDesktop::State>();
    state->monitors = {{0, 0, 1920, 1080, 1}};
    state->grabber->picture = Bytes{0xFF, 0xD8, 0xFF, 0xD9};
    state->encoderOutput = {0x1A, 0x45, 0xDF, 0xA3, 0x80};
    int64_t now = 1000;
    auto tool = std::make_shared<FeedbackCapture>(std::make_unique<test::FakeFeedbackDesktop>(state), false,
                                                  [&now] { return now; });
    std::vector<std::shared_ptr<int>> finals;
    auto start = [&] {
        auto count = std::make_shared<int>(0);
        finals.push_back(count);
        tool->begin("record", [count](std::string status, std::optional<Bytes>, int64_t, std::string) {
            if (status != "recording") ++*count;
        });
        state->runPosted();
        JSON::Value body = JSON::Value::object(
            {{"id", tool->id()}, {"mon", 0}, {"x", 100}, {"y", 100}, {"w", 640}, {"h", 360}});
        JSON::Value request = JSON::Value::object(
            {{"path", "/api/feedback/region/done"}, {"body", JSON::text(body)}, {"windowId", "feedback-region"}});
        state->overlays.back()->hook(request, [](JSON::Value) {});
        state->runPosted();
        state->runWork();
        state->runPosted();
    };
    start();
    bool pageDone = false;
    size_t largestChunk = 0;
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t selector = (*record)[0];
        const std::string bodyText(record->begin() + 1, record->end());
        JSON::Value body = JSON::parseObjectText(bodyText).value_or(JSON::Value::object());
        if ((selector & 0x80) == 0 && body.isObject()) body.set("id", tool->id());
        const std::string route = kRoutes[selector & 7];
        // Sizes: the encoder's file may be said to have grown to anything.
        if ((selector & 0x38) == 0x38 && !state->encoders.empty()) {
            state->encoders.back()->bytes = JSON::int_(body, "bytes", 0);
        }
        const auto file = state->file();
        const size_t appends = file ? file->appends : 0;
        if (route == "chunk") largestChunk = std::max(largestChunk, JSON::string(body, "chunkBase64", "").size());
        if (state->bar && state->bar->open) {
            JSON::Value request = JSON::Value::object({{"path", std::string(FeedbackCapture::kRecorderPrefix) + route},
                                                       {"body", JSON::text(body)},
                                                       {"windowId", "feedback-recorder"}});
            int replies = 0;
            check(state->bar->hook(request, [&replies](JSON::Value envelope) {
                ++replies;
                check(JSON::int_(envelope, "status", 0) == 200);
                check(JSON::parseObjectText(JSON::string(envelope, "body", "")).has_value());
            }));
            state->runWork();
            state->runPosted();
            check(replies == 1);
            const bool ours = (selector & 0x80) == 0;
            if (file && (pageDone || !file->open)) check(file->appends == appends);
            if (ours && tool->stage() == "record" && (route == "stopped" || route == "error")) pageDone = true;
        }
        if (file) check(int64_t(file->bytes.size()) <= FeedbackCapture::kMaxRecordingBytes + int64_t(largestChunk));
        if (selector & 0x40) {
            now += 3000 + (selector & 0x38) * 1000;
            if (state->tick) state->tick();
            state->runPosted();
        }
        for (const auto& count : finals) check(*count <= 1);
        // Once a stop is set the tool's encoder takes no more pictures.
        if (tool->stopAt() > 0 && !state->encoders.empty() && state->encoders.back()->alive)
            check(state->encoders.back()->picturesStopped);
        if (tool->stage().empty()) {
            start();
            pageDone = false;
        }
    }
    return 0;
}
