// Request bodies of the feedback page through both handlers, and capture reports of any kind
// from the platform. Each input is a run of records: a selector byte and a JSON body. Every reply
// is a dictionary with a boolean "success", a failure carries an error and a message, the diag
// routes answer 200, 403 or 404, and a capture result is never handed out twice.
#include <string>

#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Data.h"

using namespace qxvell;

namespace {

struct World : fuzz::HostWorld {
    World() : fuzz::HostWorld([](test::FakeHostPlatform::Answers& a) { a.feedbackCaptureStarts = true; }) {}
};

const char* const kPaths[] = {"/api/feedback/token",        "/api/feedback/capture/begin", "/api/feedback/capture/read",
                              "/api/feedback/capture/stop", "/api/feedback/cache",         "/api/feedback/cache/delete",
                              "/api/feedback/cache/clear",  "/api/feedback/other"};
const char* const kDiagPaths[] = {"/api/feedback/diag/read", "/api/feedback/diag/clean", "/api/feedback/diag/x"};
const char* const kStatuses[] = {"recording", "ok", "cancel", "error", ""};

void checkReply(const JSON::Value& reply) {
    if (!reply.isObject() || !JSON::isBool(reply.get("success").value_or(JSON::Value()))) __builtin_trap();
    if (!JSON::bool_(reply, "success", false) &&
        (JSON::string(reply, "error", "").empty() || JSON::string(reply, "message", "").empty())) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World& world = fuzz::lastingWorld<World>();
    Feedback& feedback = *world.host->feedback();
    {
        std::lock_guard<std::mutex> guard(world.host->account()->lock);
        world.host->account()->userId = 3;  // signed in for the cache, no token for the web service
    }
    std::string lastRead;
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t selector = (*record)[0];
        const ByteView rest = record->subspan(1);
        const JSON::Value body = JSON::parseObject(rest).value_or(JSON::Value::object());
        switch (selector % 3) {
            case 0: {
                const std::string path = kPaths[(selector >> 2) % 8];
                const JSON::Value query = JSON::parseObject(rest).value_or(JSON::Value::object());
                const JSON::Value reply = feedback.handleRoute((selector & 0x80) ? "POST" : "GET", path, query, body);
                checkReply(reply);
                if (path == "/api/feedback/capture/read" && JSON::bool_(reply, "success", false)) {
                    const std::string id = JSON::string(body, "id", "");
                    if (id == lastRead) __builtin_trap();  // read twice
                    lastRead = id;
                }
                break;
            }
            case 1: {
                const std::string window = (selector & 0x40) ? Data::string(rest.first(std::min<size_t>(rest.size(), 8))) : "main";
                const JSON::Value reply = feedback.handleDiagRoute(kDiagPaths[(selector >> 2) % 3], body, window);
                const int64_t status = JSON::int_(reply, "status", 0);
                if (status != 200 && status != 403 && status != 404) __builtin_trap();
                checkReply(JSON::parseText(JSON::string(reply, "body", "")).value_or(JSON::Value()));
                break;
            }
            default: {
                const auto update = world.platform->feedbackUpdate();
                if (!update) break;
                std::optional<Bytes> bytes;
                if (selector & 0x80) bytes = Bytes(rest.begin(), rest.end());
                update(kStatuses[(selector >> 2) % 5], bytes, int64_t(rest.size()) * 100, Data::string(rest));
                break;
            }
        }
        std::lock_guard<std::mutex> guard(feedback.lock);
        if (feedback.captured && (feedback.capturedId.empty() || feedback.captured->size() <= Feedback::kMinCaptureBytes)) {
            __builtin_trap();
        }
    }
    world.platform->clearRecords();
    return 0;
}
