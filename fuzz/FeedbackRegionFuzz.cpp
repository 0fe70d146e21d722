// Region page calls through the capture tool's bridge hook on a fake desktop. Each input is a run
// of records: a selector byte (route, window, monitor and what the test does next) and the call's
// body. Every reply is an envelope with a JSON object, a capture ends at most once, and a picked
// region always lies inside its monitor with even sides of at least 16 pixels.
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "QXVell/feedback/FeedbackCapture.h"
#include "support/FakeFeedbackDesktop.h"

using namespace qxvell;

namespace {

const char* const kPaths[] = {"/api/feedback/region/ready", "/api/feedback/region/done",
                              "/api/feedback/region/cancel", "/api/feedback/region/x",
                              "/api/feedback/recorder/frame", "/api/feedback/region/"};
const char* const kWindows[] = {"feedback-region", "feedback-recorder", "main", ""};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto state = std::make_shared<test::FakeFeedbackDesktop::State>();
    state->monitors = {{0, 0, 1920, 1080, 1}, {1920, 0, 1440, 900, 2}, {-800, -600, 800, 600, 1}};
    int64_t now = 0;
    auto tool = std::make_shared<FeedbackCapture>(std::make_unique<test::FakeFeedbackDesktop>(state), false,
                                                  [&now] { return now; });
    // The final reports of each capture so far.
    std::vector<std::shared_ptr<int>> finals;
    size_t shots = 0;
    auto start = [&] {
        auto count = std::make_shared<int>(0);
        finals.push_back(count);
        tool->begin("shot", [count](std::string, std::optional<Bytes>, int64_t, std::string) { ++*count; });
        state->runPosted();
    };
    start();
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t selector = (*record)[0];
        const std::string bodyText(record->begin() + 1, record->end());
        JSON::Value body = JSON::parseObjectText(bodyText).value_or(JSON::Value::object());
        // Most calls carry the capture's id, so that the routes past the id check are reached.
        if ((selector & 0x80) == 0 && body.isObject()) body.set("id", tool->id());
        const std::string path = kPaths[selector % 6];
        const std::string window = kWindows[(selector >> 3) % 4];
        if (!state->overlays.empty()) {
            const auto& overlay = state->overlays[(selector >> 5) % state->overlays.size()];
            JSON::Value request = JSON::Value::object({{"path", path}, {"body", JSON::text(body)}, {"windowId", window}});
            bool replied = false;
            check(overlay->hook(request, [&replied](JSON::Value envelope) {
                replied = true;
                const int64_t status = JSON::int_(envelope, "status", 0);
                check(status == 200 || status == 403 || status == 404);
                check(JSON::parseObjectText(JSON::string(envelope, "body", "")).has_value());
            }));
            check(replied);
        }
        state->runPosted();
        if (state->shots.size() > shots) {
            shots = state->shots.size();
            const auto& m = tool->monitor();
            const auto& r = tool->region();
            const int64_t pw = int64_t{m.width} * m.scale, ph = int64_t{m.height} * m.scale;
            check(r.x >= 0 && r.y >= 0 && r.x + r.width <= pw && r.y + r.height <= ph);
            check(r.width >= 16 && r.height >= 16 && r.width % 2 == 0 && r.height % 2 == 0);
            check(tool->outWidth() <= 1920 && tool->outHeight() <= 1920);
            check(tool->outWidth() % 2 == 0 && tool->outHeight() % 2 == 0);
            const auto shot = tool->shotRect();
            check(shot.x >= m.x * m.scale && shot.y >= m.y * m.scale && shot.x + shot.width <= m.x * m.scale + pw &&
                  shot.y + shot.height <= m.y * m.scale + ph);
        }
        if (selector % 7 == 6) {
            now += 9000;
            if (state->tick) state->tick();
        }
        for (const auto& count : finals) check(*count <= 1);
        if (tool->stage().empty() || (selector & 0x40)) start();
    }
    return 0;
}
