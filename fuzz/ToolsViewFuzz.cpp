// A host's replies and tool messages into the viewer's tool table, on a file or view session of
// a viewer over fake platforms, with requests waiting for replies of every kind. Each input is a
// run of records, each a kind byte and a body (kind 0 with a body makes it a view session).
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"

using namespace qxvell;

namespace {

using Bench = fuzz::HostWorld;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = &fuzz::lastingWorld<Bench>();
    Tools& tools = *bench->host->tools();
    auto session = std::make_shared<ViewSession>();
    session->mode = "file";
    session->link = Link::closed();
    std::vector<std::shared_ptr<ToolWait>> waits;
    for (uint8_t kind : {Msg::command, Msg::files, Msg::termOpen, Msg::apps}) {
        for (int64_t rid : {0, 1, 12}) waits.push_back(tools.addWait(session, kind, rid));
    }
    // Terminal 1 shows its output at once; terminal 2 still waits for its open answer.
    auto term = std::make_shared<ToolTerm>();
    term->session = session;
    term->termId = 1;
    term->tid = "t1";
    term->window = "term-1";
    auto held = std::make_shared<ToolTerm>();
    held->session = session;
    held->termId = 2;
    held->tid = "t2";
    held->window = "main";
    held->held = true;
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        tools.terms.push_back(term);
        tools.terms.push_back(held);
    }
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t kind = (*record)[0];
        const Bytes body(record->begin() + 1, record->end());
        if (kind == 0) {
            session->mode = body.empty() ? "file" : "view";
            continue;
        }
        tools.handleViewMessage(*session, kind, body);
    }
    // Every reply stored is a JSON object with the id it was matched by (a missing id reads as 0).
    for (auto& wait : waits) {
        auto reply = tools.awaitReply(wait, 0);
        if (reply) {
            if (!reply->isObject()) __builtin_trap();
            const char* key = wait->kind == Msg::files || wait->kind == Msg::apps ? "rid" : "id";
            if (JSON::int_(*reply, key, 0) != wait->rid) __builtin_trap();
        }
        tools.removeWait(wait);
    }
    // A held terminal shows no output before its open answered; a terminal ends at most once and
    // shows nothing after its end.
    std::set<std::string> ended;
    for (const auto& event : bench->platform->events()) {
        if (!event.name.starts_with("term-")) continue;
        const std::string tid = JSON::string(event.payload, "tid", "");
        if (ended.contains(tid)) __builtin_trap();
        if (tid == "t1") {
            if (event.window != "term-1") __builtin_trap();
        } else if (tid != "t2" || event.window != "main" || event.name != "term-exit") {
            __builtin_trap();
        }
        if (event.name == "term-exit") ended.insert(tid);
        if (event.name == "term-data" && !Base64::decode(JSON::string(event.payload, "data", "?"))) __builtin_trap();
    }
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        for (const auto& chunk : held->pending) {
            if (!Base64::decode(chunk)) __builtin_trap();
        }
        tools.terms.clear();
        if (!tools.waits.empty()) __builtin_trap();
    }
    bench->platform->clearRecords();
    return 0;
}
