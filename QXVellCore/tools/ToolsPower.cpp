// Remote power and update, viewer side: shutting down, restarting or updating another of this
// account's own devices, asked over a tool connection (kind 27) and answered within 12 s.
#include <algorithm>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

namespace {

JSON::Value refusal(const std::string& why) { return JSON::Value::object({{"success", false}, {"why", why}}); }

}  // namespace

void Tools::handlePowerRoute(const std::string& deviceId, const std::string& op, const std::string& action,
                             const Completion& completion) {
    host_.journal().add(journalEntry("Tools.handlePowerRoute", deviceId, op, action));
    if (!(op == "update" || (op == "power" && (action == "shutdown" || action == "restart")))) {
        completion(Router::reply(200, refusal("bad")));
        return;
    }
    // Only another device of the signed-in account; an id may be stored as a number.
    bool known = false;
    for (const auto& device : host_.account()->deviceList().elements()) {
        if (JSON::string(device, "id", "") == deviceId && !JSON::bool_(device, "self", false)) {
            known = true;
            break;
        }
    }
    if (!known || deviceId.empty()) {
        completion(Router::reply(200, refusal("guest")));
        return;
    }
    const bool started =
        host_.workers().start("remote-power", [this, deviceId, op, action, completion](std::stop_token stop) {
            JSON::Value answer = powerRequest(deviceId, op, action, stop);
            if (stop.stop_requested()) return;
            completion(Router::reply(200, answer));
        });
    if (!started) completion(Router::noThreadReply());
}

JSON::Value Tools::powerRequest(const std::string& deviceId, const std::string& op, const std::string& action,
                                const std::stop_token& stop) {
    auto [session, error] = connect(deviceId, stop);
    if (!session) return JSON::Value::object({{"success", false}, {"why", "offline"}, {"message", error}});
    if (host_.viewer()->guestGrant(deviceId) || session->lan) return refusal("guest");
    const auto caps = JSON::strings(session->welcome.get(), "caps");
    const std::string needed = op == "update" ? "update1" : "power1";
    if (std::find(caps.begin(), caps.end(), needed) == caps.end()) return refusal("old");
    int64_t rid = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        rid = ++nextRid;
    }
    auto wait = addWait(session, Msg::command, rid);
    auto link = session->link.get();
    const JSON::Value request =
        JSON::Value::object({{"id", std::to_string(rid)}, {"op", op}, {"action", action}});
    const bool sent = link && link->send(Msg::command, {}, JSON::encode(request));
    std::optional<JSON::Value> reply;
    if (sent) reply = awaitReply(wait, kPowerWaitMs, stop);
    removeWait(wait);
    if (!sent) return refusal("offline");
    if (!reply) return refusal("timeout");
    JSON::Value answer = *reply;
    answer.set("success", true);
    return answer;
}

}  // namespace qxvell
