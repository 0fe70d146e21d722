#include "QXVellCore/tools/Tools.h"

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

Tools::Tools(VellHost& host) : host_(host) { host_.journal().add("Tools.init"); }

void Tools::start() {
    host_.journal().add("Tools.start");
    running = true;
}

void Tools::stop() {
    host_.journal().add("Tools.stop");
    running = false;
}

JSON::Value Tools::call(const std::string& deviceId, int kind, const std::string& capability, const JSON::Value& request,
                        int64_t timeoutMs) {
    host_.journal().add(journalEntry("Tools.call", deviceId, kind, capability, request, timeoutMs));
    if (deviceId.size() != 32) {
        return JSON::Value::object({{"success", false}, {"error", "bad_request"}, {"message", "设备号不对"}});
    }
    return unsupportedAnswer();
}

void Tools::handlePowerRoute(const std::string& a0, const std::string& a1, const std::string& a2, const Completion& completion) {
    host_.journal().add(journalEntry("Tools.handlePowerRoute", a0, a1, a2));
    completion(Router::reply(200, unsupportedAnswer()));
}

JSON::Value Tools::handlePullRoute(const std::string& a0, const std::vector<std::string>& a1) {
    host_.journal().add(journalEntry("Tools.handlePullRoute", a0, a1));
    return unsupportedAnswer();
}

JSON::Value Tools::handleUploadRoute(const std::string& a0, const std::string& a1, const std::vector<std::string>& a2) {
    host_.journal().add(journalEntry("Tools.handleUploadRoute", a0, a1, a2));
    return unsupportedAnswer();
}

void Tools::openTerm(const std::string& deviceId, const std::string& resumeId, bool flag, const std::string& shell,
                     const std::string& windowId, int64_t columns, int64_t rows, const Completion& completion) {
    host_.journal().add(journalEntry("Tools.openTerm", deviceId, resumeId, flag, shell, windowId, columns, rows));
    completion(unsupportedAnswer());
}

JSON::Value Tools::handleTermInputRoute(const std::string& a0, const std::string& a1) {
    host_.journal().add(journalEntry("Tools.handleTermInputRoute", a0, a1));
    return unsupportedAnswer();
}
JSON::Value Tools::handleTermResizeRoute(const std::string& a0, int64_t a1, int64_t a2) {
    host_.journal().add(journalEntry("Tools.handleTermResizeRoute", a0, a1, a2));
    return unsupportedAnswer();
}
JSON::Value Tools::closeTerm(const std::string& a0) {
    host_.journal().add(journalEntry("Tools.closeTerm", a0));
    return unsupportedAnswer();
}

}  // namespace qxvell

namespace qxvell {

void Tools::handleAgentMessage(AgentSession&, uint8_t kind, const Bytes&) {
    host_.journal().add(journalEntry("Tools.handleAgentMessage", int(kind)));
}

void Tools::agentSessionEnded(AgentSession&) { host_.journal().add("Tools.agentSessionEnded"); }

void Tools::agentOfferClipFiles(AgentSession& session, const std::vector<std::string>& files, const JSON::Value& reply,
                                int64_t revision) {
    host_.journal().add(journalEntry("Tools.agentOfferClipFiles", files, reply, revision));
    if (!host_.settings()->bool_("clipboard", true)) return;
    // Without a file offer to follow, a reply of kind 3 would leave the viewer's paste waiting.
    JSON::Value answer = reply;
    answer.set("kind", 0);
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        link = session.link;
    }
    if (link) link->sendJSON(Msg::clipOp, answer);
}

}  // namespace qxvell
